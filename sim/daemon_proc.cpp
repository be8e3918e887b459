/*
 * Writes the configuration a daemon reads from its work directory, then runs that daemon as a
 * child process and follows it to its end. Start forks and execs; Running polls without blocking
 * and is also where an ended child is reaped and its status kept, so Stop relies on it both to
 * wait and to learn the result. Failures of setup come back as text, with an empty string for
 * success.
 */
#include "daemon_proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace sim {

std::string WriteDaemonConfig(const std::string& work_dir, const std::string& broker_uri, const std::string& server_uri,
                              const std::string& security_key, int poll_time_sec) {
    namespace fs = std::filesystem;
    // With an error code passed in, a directory that already exists is no error, and a real
    // failure is returned as text, not thrown.
    std::error_code ec;
    fs::create_directories(fs::path(work_dir) / "data", ec);
    if (ec) return "cannot create " + work_dir + "/data: " + ec.message();
    Json c;
    c["instance_address"] = "1";
    c["mqtt_server_uri"] = broker_uri;
    c["mqtt_server_username"] = "";
    c["mqtt_server_password"] = "";
    c["mqtt_client_id_prefix"] = "qorva_lokmar";
    c["log_file"] = (fs::absolute(fs::path(work_dir)) / "lokmar.log").lexically_normal().string();
    c["log_level"] = "info";
    c["log_format"] = "text";
    c["poll_time_sec"] = poll_time_sec;
    c["server_uri"] = server_uri;
    c["security_key"] = security_key;
    c["configured_at"] = "";
    c["configured_by"] = "lokmar-sim";
    c["debug_mode"] = false;
    const std::string path = (fs::path(work_dir) / "data" / "config.json").string();
    const std::string text = c.dump();
    // The mode given here counts only when the file is created; the fchmod below also narrows one
    // left from an earlier run, since the file holds the security key.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
    ::fchmod(fd, 0600);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok ? "" : "cannot write " + path;
}

std::string DaemonProcess::Start() {
    if (Running()) return "";
    // Appending keeps the output of earlier runs across restarts. The close-on-exec flag does not
    // pass to the dup2 copies, so descriptors 1 and 2 survive the exec.
    const int out = ::open(options_.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) return "cannot open " + options_.output + ": " + std::strerror(errno);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out);
        return std::string("fork: ") + std::strerror(errno);
    }
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::close(0);
        ::open("/dev/null", O_RDONLY);
        // Its own process group: a Ctrl-C on the terminal reaches the simulator, which stops it.
        ::setpgid(0, 0);
        // The cloud is on loopback: never through a proxy from the environment.
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        // args points into these strings, so argv must stay alive and unchanged until execv.
        std::vector<std::string> argv = {options_.binary, "-c", options_.work_dir};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        // Reached only when execv fails. Start has then already succeeded in the parent, and the
        // failure shows up later as status 127 from Running.
        _exit(127);
    }
    ::close(out);
    pid_ = pid;
    out::Line(Side::Sim, "daemon started (pid " + std::to_string(pid) + "): " + options_.binary + " -c " + options_.work_dir);
    return "";
}

bool DaemonProcess::Running() {
    if (pid_ <= 0) return false;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // A death by signal is mapped as shells do: SIGTERM, 15, gives 143.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
        out::Line(Side::Sim, "daemon ended with status " + std::to_string(status_));
        return false;
    }
    // Zero means the child exists but has not ended.
    return r == 0;
}

int DaemonProcess::Stop(std::chrono::milliseconds grace) {
    // Gives -1 when there is nothing to stop, including a daemon that ended by itself and is
    // reaped by this very call.
    if (!Running()) return -1;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (Running() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (Running()) {
        out::Line(Side::Fail, "daemon did not end within " + std::to_string(grace.count()) + " ms of SIGTERM; killing it");
        ::kill(pid_, SIGKILL);
        while (Running()) std::this_thread::sleep_for(20ms);
    }
    return status_;
}

}  // namespace sim
