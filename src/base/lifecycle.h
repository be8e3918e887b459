#pragma once
// The application's four status values and a small in-process event bus for state changes and
// named system events.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/bounded_queue.h"

namespace lokmar {

using State = std::string;
using Params = std::map<std::string, std::string>;

struct SystemEvent {
    std::string Type;  // "STATE" or "EVENT"
    std::string Name;
    lokmar::State State;
    std::string Info;
    std::optional<lokmar::Params> Params;
};

using SystemEventChannel = BoundedQueue<SystemEvent>;

struct AppStates {
    std::string App, Connection, Config, Auth, LastErrorText, LastErrorCode;
};

// {"app","connection","config","auth","last_error_text","last_error_code"}, in that order.
nlohmann::ordered_json AppStatesJson(const AppStates& s);

class Lifecycle {
public:
    Lifecycle() = default;

    State AppState() const;
    State PreviousAppState() const;
    State ConnectionState() const;
    State AuthState() const;
    State ConfigState() const;
    void SetConnectionState(const State& s);
    void SetAuthState(const State& s);
    void SetConfigState(const State& s);
    void SetAppState(const State& s, std::optional<Params> params = std::nullopt);
    AppStates GetAllStates() const;

    void Publish(SystemEvent event, const std::string& source, std::optional<Params> params = std::nullopt);
    void PublishEvent(const std::string& name, const std::string& source, std::optional<Params> params = std::nullopt);

    std::shared_ptr<SystemEventChannel> Subscribe(const std::string& listener, std::size_t capacity);
    void Unsubscribe(const std::string& listener);
    // Blocks until the app state is `wanted`. Returns false only when interrupted by Interrupt().
    bool WaitForState(const std::string& listener, const State& wanted);
    // Ends every wait in progress and every later one, for shutdown.
    void Interrupt();

private:
    void OfferLocked(const SystemEvent& e, const char* what);

    mutable std::mutex busMux_;
    std::map<std::string, std::shared_ptr<SystemEventChannel>> systemEventBus_;
    State appState_ = "STARTING";
    State previousAppState_;
    State connectionState_ = "NA";
    State authState_ = "NA";
    State configState_ = "NOT_CONFIGURED";
    bool interrupted_ = false;
};

}  // namespace lokmar
