#pragma once
// The daemon's long-lived objects, built in their start-up order and torn down in reverse.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/configs.h"
#include "base/lifecycle.h"
#include "bridge/lokmar_handler.h"
#include "bus/bus_client.h"
#include "bus/discovery.h"
#include "bus/hub_api_client.h"
#include "router/from_hub_router.h"
#include "util/timings.h"

namespace lokmar {

class Daemon {
public:
    explicit Daemon(const Timings& timings = Timings::Production());
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Runs start-up for the work directory. Returns 0 when the daemon is up (or a stop was asked
    // for meanwhile), or the process exit status when its configuration cannot be prepared; the
    // reason has then been written to standard output and standard error.
    int Start(const std::string& work_dir);
    // The main loop: waits on the app state until a stop is asked for.
    void Run();
    // Asks everything to stop; safe from any thread, including a signal-handling one.
    void RequestStop();
    // Stops the tasks, disconnects from the broker and flushes the log.
    void Shutdown();

    Lifecycle& lifecycle() { return lifecycle_; }
    Configs& configs() { return configs_; }

private:
    bool StopRequested() const { return stop_requested_.load(); }

    // One long-lived part: asked to stop from any thread, then stopped (its threads joined).
    struct Running {
        const char* name;
        std::function<void()> request_stop;
        std::function<void()> stop;
    };
    // Adds a part that has been made, under objects_mu_; asks it to stop at once when a stop came first.
    void Started(Running part);

    const Timings timings_;
    Lifecycle lifecycle_;
    Configs configs_;
    std::mutex objects_mu_;  // guards running_ against RequestStop from another thread
    std::unique_ptr<bus::BusClient> bus_;
    std::unique_ptr<bus::DiscoveryResponder> discovery_;
    std::unique_ptr<FromHubRouter> router_;
    std::unique_ptr<bus::HubApiClient> hub_api_;
    std::unique_ptr<bridge::LokmarHandler> handler_;
    std::vector<Running> running_;  // in start order; stopped in reverse
    std::atomic<bool> stop_requested_{false};
    bool logging_set_up_ = false;
    bool shut_down_ = false;
};

}  // namespace lokmar
