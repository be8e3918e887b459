#pragma once
// The daemon under test as a child process of the simulator, so that a scenario can restart it.
#include <string>
#include <sys/types.h>

#include "out.h"

namespace sim {

struct DaemonOptions {
    std::string binary;    // the daemon's executable
    std::string work_dir;  // given with -c
    std::string output;    // its standard output and error are appended here
};

// The daemon's configuration for a run against the simulator: broker, cloud, a short poll period,
// its log in a file of the work directory, debug mode off. Written owner-only, since it holds
// the security key. Returns an error text, empty on success.
std::string WriteDaemonConfig(const std::string& work_dir, const std::string& broker_uri, const std::string& server_uri,
                              const std::string& security_key, int poll_time_sec);

class DaemonProcess {
public:
    explicit DaemonProcess(DaemonOptions options) : options_(std::move(options)) {}
    ~DaemonProcess() { Stop(10s); }

    std::string Start();
    bool Running();
    // SIGTERM, then SIGKILL when it has not ended within `grace`. Returns its exit status
    // (128 + signal when it was killed, -1 when it was not running).
    int Stop(std::chrono::milliseconds grace);
    pid_t pid() const { return pid_; }

private:
    DaemonOptions options_;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace sim
