/*
 * Gives tests real surroundings: files in a temporary directory, raw sockets, a mosquitto broker
 * and other programs as child processes, an MQTT client and a log sink. Broker and Process keep
 * their files in a TempDir of their own and poll with WaitUntil, since a child's progress shows
 * only in its exit status, its output or its port. RawPeer and LogCapture are filled from
 * callbacks instead, so they guard their records with a mutex and wake waiters through a condition
 * variable.
 */
#include "test_support.h"

#include <mosquitto.h>
#include <boost/asio/io_context.hpp>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bus/hub_address.h"

namespace lokmar::test {

TempDir::TempDir() {
    char tmpl[] = "/tmp/lokmar-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as empty text. Broker::Start relies on this while the log
// does not exist yet.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The mask drops the file type: a regular file's 0100600 comes back as 0600.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep. It runs on the caller's thread, without any lock held here.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A read may go past the blank line; what follows it stays in *head, and the caller has to split
// it off.
bool ReadHttpHead(int fd, std::string* head) {
    char buf[4096];
    while (head->find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        head->append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool WriteAll(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        // send may take a part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
        // gone into an error return; otherwise SIGPIPE would end the test program.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The port in the zeroed address is 0, which lets the kernel choose; getsockname then tells which
// one it took. The caller owns the descriptor.
int BindLoopback(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int FreeLoopbackPort() {
    int port = 0;
    ::close(BindLoopback(&port));
    return port;
}

static bool PortOpen(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

Broker::Broker(const std::vector<std::pair<std::string, std::string>>& users) : port_(FreeLoopbackPort()) {
    access_ = "allow_anonymous true\n";
    if (!users.empty()) {
        const std::string file = dir_ / "passwords";
        // Without its create option, mosquitto_passwd adds to a file that must already exist, so
        // an empty one is made first.
        WriteText(file, "");
        for (const auto& [name, password] : users) {
            // The broker's own tool hashes the password; -b takes it on the command line (a test's only).
            const std::string cmd = "mosquitto_passwd -b '" + file + "' '" + name + "' '" + password + "' >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
        }
        // Started by root, the broker would read the file as its own user, who cannot enter our
        // directory: it stays who we are.
        const passwd* me = ::getpwuid(::getuid());
        access_ = "allow_anonymous false\npassword_file " + file + "\n" + (me ? "user " + std::string(me->pw_name) + "\n" : "");
    }
    Start();
}

Broker::~Broker() { Stop(); }

// Each attempt ends in one of three ways. If the broker is up, the loop is left. If it is alive
// but not ready after 10 seconds, it is stopped and the start fails at once. If it ended by
// itself, a first start tries a new port, up to five attempts in all, while a restart fails.
void Broker::Start() {
    if (pid_ > 0) return;
    // A free port can be taken by another test between its choice and the broker's bind; the broker
    // then ends at once, while the port may still answer for the other test. A first start tries
    // another port; a restart must keep its port.
    for (int attempt = 1;; ++attempt) {
        // Written anew on each attempt, because port_ may have changed since the last one.
        const std::string conf = dir_ / "mosquitto.conf";
        const std::string log = dir_ / "mosquitto.log";
        // A client that falls behind (a sanitizer build, a loaded machine) must not lose messages
        // at the broker, whose default queue per client is 1,000: the tests count what the
        // daemon's own bounds drop.
        WriteText(conf, "listener " + std::to_string(port_) +
                            " 127.0.0.1\n" + access_ + "set_tcp_nodelay true\nmax_queued_messages 100000\n");
        pid_ = fork();
        if (pid_ == 0) {
            // Opening with "w" empties the log, so that a " running" line from before a restart
            // does not stay there to be matched below.
            FILE* f = freopen(log.c_str(), "w", stderr);
            (void)f;
            execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
            // Reached when the search through PATH found no broker to run; /usr/sbin is often not
            // in an ordinary user's PATH.
            execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        bool ended = false;
        const bool up = WaitUntil(
            [&] {
                int st = 0;
                // This also reaps a broker that has ended, so there is no process left to stop in
                // that case and pid_ is just reset.
                ended = ::waitpid(pid_, &st, WNOHANG) == pid_;
                // "running" comes once every listener is bound.
                return ended || (ReadText(log).find(" running") != std::string::npos && PortOpen(port_));
            },
            10s);
        if (up && !ended) break;
        if (!ended) Stop();
        pid_ = -1;
        if (!ended || started_ || attempt == 5) throw std::runtime_error("mosquitto did not start");
        port_ = FreeLoopbackPort();
    }
    started_ = true;
}

// Waits until the broker is gone, so its port is released on return. port_, access_ and the
// directory stay, which is what lets Start bring it back at the same address. A second call does
// nothing.
void Broker::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
}

RawPeer::RawPeer(int port) {
    mosquitto_lib_init();
    // A null client id requires a clean session. The library hands this pointer back to Handle, so
    // the peer must stay where it was built.
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(mosq_, &RawPeer::Handle);
    if (const int rc = mosquitto_connect(mosq_, "127.0.0.1", port, 30); rc != MOSQ_ERR_SUCCESS)
        throw std::runtime_error(std::string("peer connect failed: ") + mosquitto_strerror(rc) + " errno " + std::to_string(errno));
    mosquitto_loop_start(mosq_);
}

RawPeer::~RawPeer() {
    // The disconnect lets the network thread finish, and the unforced stop waits for it.
    // Destroying comes last, as that thread uses both mosq_ and this object.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void RawPeer::Handle(mosquitto*, void* self, const struct mosquitto_message* m) {
    auto* p = static_cast<RawPeer*>(self);
    RawMessage msg{m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen))};
    std::function<void(const RawMessage&)> handler;
    {
        std::lock_guard l(p->mu_);
        // The handler is copied and then called without the lock, so it may itself use Publish,
        // Received or OnMessage. The message is recorded afterwards: once WaitFor counts it, its
        // handler has returned.
        handler = p->handler_;
    }
    if (handler) handler(msg);
    std::lock_guard l(p->mu_);
    p->received_.push_back(std::move(msg));
    p->cv_.notify_all();
}

void RawPeer::Subscribe(const std::string& topic) {
    // A round trip through the broker makes sure the subscription is in place before returning.
    int mid = 0;
    mosquitto_subscribe(mosq_, &mid, topic.c_str(), 1);
    // The broker takes one client's packets in order, so when the probe comes back, the earlier
    // subscription has been handled too. The pointer and message id keep probes of different calls
    // apart. The probe stays in received_ and counts for a pattern that matches it.
    const std::string probe = "test/probe/" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "/" + std::to_string(mid);
    mosquitto_subscribe(mosq_, nullptr, probe.c_str(), 1);
    mosquitto_publish(mosq_, nullptr, probe.c_str(), 1, "x", 1, false);
    WaitFor(probe, 1, 5s);
}

void RawPeer::Publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
}

std::vector<RawMessage> RawPeer::Received(const std::string& pattern) const {
    std::lock_guard l(mu_);
    std::vector<RawMessage> out;
    for (const auto& m : received_)
        if (bus::TopicMatches(pattern, m.topic)) out.push_back(m);
    return out;
}

// Messages recorded before the call count as well; use Clear first to wait for new ones.
bool RawPeer::WaitFor(const std::string& pattern, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
        std::size_t n = 0;
        for (const auto& m : received_)
            if (bus::TopicMatches(pattern, m.topic)) ++n;
        return n >= count;
    });
}

void RawPeer::Clear() {
    std::lock_guard l(mu_);
    received_.clear();
}

void RawPeer::OnMessage(std::function<void(const RawMessage&)> handler) {
    std::lock_guard l(mu_);
    handler_ = std::move(handler);
}

// The sink uses the other three members. sink_ is declared after them, so it is built last and
// destroyed first.
LogCapture::LogCapture()
    : sink_([this](logx::Level, const std::string& msg) {
          std::lock_guard l(mu_);
          lines_.push_back(msg);
          cv_.notify_all();
      }) {}

// Lines captured before the call also satisfy it, so a line logged early is not missed.
bool LogCapture::WaitFor(const std::string& substring, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
        for (const auto& line : lines_)
            if (line.find(substring) != std::string::npos) return true;
        return false;
    });
}

bool LogCapture::Contains(const std::string& substring) const { return Count(substring) > 0; }

std::size_t LogCapture::Count(const std::string& substring) const {
    std::lock_guard l(mu_);
    std::size_t n = 0;
    for (const auto& line : lines_)
        if (line.find(substring) != std::string::npos) ++n;
    return n;
}

std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard l(mu_);
    return lines_;
}

Process::Process(const std::vector<std::string>& argv, const std::string& cwd, const std::string& input) {
    const std::string out = dir_ / "stdout", err = dir_ / "stderr";
    pid_ = fork();
    if (pid_ == 0) {
        // Opened before the chdir, so a relative input path is taken from the test's directory,
        // while a relative argv[0] is taken from cwd. A failed preparation exits with 126, a
        // failed execv with 127.
        if (!input.empty() && !freopen(input.c_str(), "r", stdin)) _exit(126);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv must hold at least the program's path.
        execv(args[0], args.data());
        _exit(127);
    }
}

Process::~Process() {
    if (Running()) {
        ::kill(pid_, SIGKILL);
        Wait(5s);
    }
}

// Asking also reaps: the first call after the exit stores the status and sets pid_ to -1. A child
// ended by SIGKILL, signal 9, gives 128 + 9 = 137.
bool Process::Running() {
    if (pid_ <= 0) return false;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
        return false;
    }
    return r == 0;
}

// A time-out returns -1, but the kill is still reaped into status_, so a second Wait would return
// 137.
int Process::Wait(std::chrono::milliseconds timeout) {
    if (!WaitUntil([&] { return !Running(); }, timeout)) {
        ::kill(pid_, SIGKILL);
        WaitUntil([&] { return !Running(); }, 5s);
        return -1;
    }
    return status_;
}

void Process::Signal(int sig) {
    // A child that has exited but is not yet reaped keeps its pid, so the signal cannot reach
    // another process.
    if (pid_ > 0) ::kill(pid_, sig);
}

std::string Process::Stdout() const { return ReadText(dir_ / "stdout"); }
std::string Process::Stderr() const { return ReadText(dir_ / "stderr"); }

Timings FastTimings() {
    // A field not set below keeps its default wait, so one added to Timings needs a line here to
    // be fast in tests.
    Timings t;
    t.connect_retry_unit = 10ms;
    t.connect_timeout = 2s;
    t.reconnect_min = 20ms;
    t.reconnect_max = 200ms;
    t.subscribe_timeout = 2s;
    t.channel_offer_timeout = 200ms;
    t.site_load_timeout = 300ms;
    t.site_load_pause_unit = 10ms;
    t.device_list_timeout = 300ms;
    t.cloud_backoff_unit = 10ms;
    t.hub_info_timeout = 300ms;
    t.hub_info_pause = 10ms;
    t.poll_unit = 10ms;
    t.http_connect_timeout = 2s;
    t.http_total_timeout = 3s;
    t.dial_timeout = 2s;
    t.daily_job_check = 10ms;
    t.usercode_clear_readback = 50ms;
    t.schedule_report_wait = 15ms;
    t.schedule_timeout = 300ms;
    return t;
}

HttpOutcome HttpGetNow(const std::string& url, const std::map<std::string, std::string>& headers,
                       const cloud::HttpTimeouts& timeouts) {
    boost::asio::io_context loop;
    HttpOutcome out;
    bool told = false;
    cloud::HttpGet(loop, nullptr, url, headers, timeouts, [&](Result<cloud::HttpAnswer> r) {
        told = true;
        if (!r) {
            out.error = r.error();
            return;
        }
        // An answer whose body fails keeps its status: a 200 cut short has status 200, an error
        // and body_error set. Without an answer, status stays 0.
        out.status = r->status;
        if (r->body) {
            out.body = *r->body;
        } else {
            out.error = r->body.error();
            out.body_error = true;
        }
    });
    // Returns when the loop has no work left. The callback refers to locals of this function, so
    // it must have run by then; if it has not, the outcome says so.
    loop.run();
    if (!told) out.error = "never told";
    return out;
}

}  // namespace lokmar::test
