// "cmd.lock.set" end to end, beside the floor of the same peers. One run measures:
//  - the floor: a WebSocket echo with its own fake cloud, and lock commands through the same broker
//    to the same lock, one at a time and with 32 outstanding;
//  - the daemon (a child process, the real broker, a lock that reports at once, the cloud on
//    loopback): one command at a time, then 32 in flight, then 10,000 more to watch its memory;
//  - from /proc: the daemon's CPU and storage writes per answer, its threads idle and under load,
//    its memory idle and after the run, and an idle mosquitto_sub's memory on the same broker.
// It prints a table against the targets; a missed target is reported, not failed. Run by hand:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOKMAR_BENCH=ON
//   cmake --build build-bench --target lock_set_bench qorva-lokmar
//   build-bench/bench/lock_set_bench [N [DAEMON]]
// N (default 1000) is the number of commands in each measured phase; DAEMON (or the environment
// variable LOKMAR_BENCH_DAEMON) names the daemon binary to measure instead of the one built here.
// LOKMAR_BENCH_WORKDIR names the directory to keep the daemon's files in (default /tmp), to
// compare storage.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <stdlib.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fake_cloud.h"
#include "floor.h"
#include "proc_stats.h"
#include "test_support.h"

using namespace lokmar::test;
using namespace lokmar::bench;

namespace {

constexpr int kWindow = 32;
constexpr int kSoak = 10000;
// Locks are reused round-robin: a hub has a handful, and no two commands in flight may share one,
// since a report completes every pending request for its lock and state.
constexpr int kLocks = 1024;

std::string LockSet(int i) {
    return R"({"resp_to":"bench-)" + std::to_string(i) + R"(","timeout":60000,"message":{"task":"cmd.lock.set","parameters":{"address":")" +
           std::to_string(i % kLocks) + R"(_0","lockState":)" + (i % 2 ? "true" : "false") + "}}}";
}

// The command an answer belongs to (its "bench-N" correlation), or -1.
int AnswerIndex(const std::string& text) {
    const auto at = text.find("bench-");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 6);
}

struct Phase {
    bool ok = false;
    int answers = 0;
    double per_s = 0;
    Latencies latency;
    double cpu_s = 0;
    long long written = 0;
};

// Sends `count` commands numbered from `first`, keeping `window` unanswered, and times each one
// from its send to its answer's arrival; CPU and storage writes of process `pid` are taken around it.
Phase Drive(FakeWsServer& shard, int pid, int first, int count, int window) {
    Phase p;
    const std::size_t base = shard.Frames(0).size();
    std::vector<Clock::time_point> sent(static_cast<std::size_t>(count)), arrived(static_cast<std::size_t>(count));
    const double cpu0 = CpuSeconds(pid);
    const long long written0 = WriteBytes(pid);
    const auto t0 = Clock::now();
    int out = 0, got = 0;
    while (got < count) {
        for (; out < count && out - got < window; ++out) {
            sent[static_cast<std::size_t>(out)] = Clock::now();
            if (!shard.SendText(LockSet(first + out), 0)) {
                std::cerr << "could not send command " << first + out << "\n";
                return p;
            }
        }
        if (!shard.WaitFrames(0, base + static_cast<std::size_t>(got) + 1, std::chrono::seconds(30))) {
            std::cerr << "no answer after " << got << " of " << count << " (from " << first << ")\n";
            return p;
        }
        arrived[static_cast<std::size_t>(got++)] = Clock::now();
    }
    // Frames that answer none of these commands (the daemon's own messages) were counted as
    // answers above: wait for as many more, so every command has its answer.
    auto frames = shard.Frames(0);
    for (std::size_t seen = 0; seen != frames.size();) {
        seen = frames.size();
        std::size_t others = 0;
        for (std::size_t k = base; k < frames.size(); ++k) {
            const int i = AnswerIndex(frames[k].data) - first;
            if (frames[k].opcode != 1 || i < 0 || i >= count) ++others;
        }
        if (others == 0 || !shard.WaitFrames(0, base + static_cast<std::size_t>(count) + others, std::chrono::seconds(30))) break;
        frames = shard.Frames(0);
    }
    p.per_s = count / std::chrono::duration<double>(Clock::now() - t0).count();
    p.cpu_s = CpuSeconds(pid) - cpu0;
    p.written = WriteBytes(pid) - written0;
    // Answers can overtake each other: the k-th to arrive is matched to its command by correlation.
    for (std::size_t k = base, nth = 0; k < frames.size() && nth < arrived.size(); ++k) {
        const int i = AnswerIndex(frames[k].data) - first;
        if (frames[k].opcode != 1 || i < 0 || i >= count) continue;
        p.latency.Add(arrived[nth++] - sent[static_cast<std::size_t>(i)]);
    }
    p.latency.Sort();
    p.answers = count;
    p.ok = p.latency.ms.size() == static_cast<std::size_t>(count);
    if (!p.ok) std::cerr << "only " << p.latency.ms.size() << " of " << count << " answers matched their commands\n";
    return p;
}

// Samples a process's thread count until stopped.
class ThreadSampler {
public:
    explicit ThreadSampler(int pid)
        : worker_([this, pid] {
              while (!stop_) {
                  const long long t = Threads(pid);
                  if (t > 0) {
                      min_ = min_ < 0 ? t : std::min<long long>(min_, t);
                      max_ = std::max<long long>(max_, t);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~ThreadSampler() { Stop(); }
    void Stop() {
        stop_ = true;
        if (worker_.joinable()) worker_.join();
    }
    long long min() const { return min_; }
    long long max() const { return max_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long long> min_{-1}, max_{-1};
    std::thread worker_;
};

const char* Mark(bool met) { return met ? "met" : "MISSED"; }

// The daemon's directory, made under `parent` so the storage it writes to can be chosen.
class WorkDir {
public:
    explicit WorkDir(const std::string& parent) {
        std::string tmpl = parent + "/lokmar-bench-XXXXXX";
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a directory in " + parent);
        path_ = tmpl;
    }
    ~WorkDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::stoi(argv[1]) : 1000;
    std::string daemon_binary = LOKMAR_BINARY;
    if (const char* env = std::getenv("LOKMAR_BENCH_DAEMON"); env && *env) daemon_binary = env;
    if (argc > 2) daemon_binary = argv[2];
    if (n < 100) {
        std::cerr << "use at least 100 commands per phase\n";
        return 2;
    }

    const std::string load_before = LoadAverage();
    Broker broker;
    FakeHttpServer http;
    FakeWsServer shard;
    http.Route("/hub/getKey", {{200, "bench-key"}});
    http.Route("/hub/getShardUrl", {{200, shard.Url()}});

    // The hub: its cloud bridge, an empty site for the inventory, and locks that report at once.
    RawPeer hub(broker.port());
    hub.Subscribe("pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1");
    hub.Subscribe("pt:j1/mt:cmd/rt:app/rn:vinculum/ad:1");
    hub.Subscribe("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:door_lock/#");
    hub.OnMessage([&](const RawMessage& m) {
        const auto req = nlohmann::json::parse(m.payload, nullptr, false);
        if (req.is_discarded()) return;
        const std::string type = req.value("type", "");
        const std::string uid = req.value("uid", "");
        if (type == "cmd.clbridge.get_diagnostics" || m.topic.find("clbridge") != std::string::npos) {
            hub.Publish(req.value("resp_to", ""), R"({"type":"evt.clbridge.diagnostics_report","serv":"clbridge","val_t":"object","val":{"hubid":"bench-hub","siteid":"bench-site"},"corid":")" + uid + "\"}");
        } else if (type == "cmd.pd7.request") {
            hub.Publish(req.value("resp_to", ""), R"({"type":"evt.pd7.response","serv":"vinculum","val_t":"object","val":{"param":{"device":[],"thing":[],"room":[],"area":[]},"success":true},"corid":")" + uid + "\"}");
        } else if (type == "cmd.lock.set") {
            const std::string address = m.topic.substr(m.topic.rfind("ad:") + 3);
            hub.Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/ad:" + address,
                        std::string(R"({"type":"evt.lock.report","serv":"door_lock","val_t":"object","val":{"is_secured":)") +
                            (req["val"].get<bool>() ? "true" : "false") + R"(},"corid":"","uid":"r"})");
        }
    });

    // The floor, before the daemon starts, so nothing else is on the broker.
    const Latencies ws_floor = WsEchoFloor(n, LockSet(0));
    const Latencies mqtt_floor = MqttFloor(broker.port(), n, 1'000'000);
    const Rate mqtt_window = MqttFloorWindow(broker.port(), n, kWindow, 2'000'000);
    if (ws_floor.ms.empty() || mqtt_floor.ms.empty() || mqtt_window.latency.ms.empty()) return 1;

    // The smallest client of the same broker, idle: what the daemon's memory is held against.
    Process sub({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", "bench/idle"});
    {
        RawPeer poke(broker.port());
        if (!WaitUntil([&] {
                poke.Publish("bench/idle", "ready");
                return sub.Stdout().find("ready") != std::string::npos;
            }, std::chrono::seconds(10))) {
            std::cerr << "mosquitto_sub did not start\n" << sub.Stderr();
            return 1;
        }
    }
    const Memory sub_idle = MemoryOf(sub.pid());

    const char* parent = std::getenv("LOKMAR_BENCH_WORKDIR");
    WorkDir work(parent && *parent ? parent : "/tmp");
    std::filesystem::create_directories(work / "data");
    std::filesystem::copy(LOKMAR_SOURCE_DIR "/defaults", work / "defaults", std::filesystem::copy_options::recursive);
    WriteText(work / "data/config.json",
              nlohmann::json{{"mqtt_server_uri", broker.uri()}, {"mqtt_client_id_prefix", "bench"}, {"log_file", (work / "daemon.log")},
                             {"log_level", "info"}, {"log_format", "text"}, {"poll_time_sec", 30}, {"server_uri", http.BaseUrl()},
                             {"debug_mode", false}}
                  .dump());
    Process daemon({daemon_binary, "-c", work.path()});
    if (!shard.WaitConnections(1, std::chrono::seconds(60))) {
        std::cerr << "the daemon did not connect\n" << daemon.Stderr();
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let start-up settle before measuring
    const int pid = daemon.pid();
    const Memory idle = MemoryOf(pid);
    const long long threads_idle = Threads(pid);

    const Phase single = Drive(shard, pid, 0, n, 1);
    ThreadSampler sampler(pid);
    const Phase window = Drive(shard, pid, n, n, kWindow);
    const long long rss_before_soak = RssKb(pid);
    const Phase soak = Drive(shard, pid, 2 * n, kSoak, kWindow);
    sampler.Stop();
    const long long rss_after_soak = RssKb(pid);
    const long long rss_peak = KeyedNumber(ProcPath(pid, "status"), "VmHWM");
    daemon.Signal(SIGTERM);
    daemon.Wait(std::chrono::seconds(10));
    sub.Signal(SIGTERM);
    sub.Wait(std::chrono::seconds(5));
    if (!single.ok || !window.ok || !soak.ok) return 1;

    const double floor_p50 = ws_floor.P50() + mqtt_floor.P50();
    const double floor_p99 = ws_floor.P99() + mqtt_floor.P99();
    const int answers = single.answers + window.answers + soak.answers;
    const double cpu_us = 1e6 * (single.cpu_s + window.cpu_s + soak.cpu_s) / answers;
    const double written = static_cast<double>(single.written + window.written + soak.written) / answers;
    const long long growth = rss_after_soak - rss_before_soak;
    // Page-sized noise is not growth: allow 64 KiB over the 10,000 commands.
    const bool no_growth = growth <= 64;

    std::printf("daemon: %s (its files in %s)\n", daemon_binary.c_str(), work.path().c_str());
    std::printf("load average: %s before, %s after (%u cores)\n", load_before.c_str(), LoadAverage().c_str(), std::thread::hardware_concurrency());
    std::printf("floor (same broker and lock, %d each):\n", n);
    std::printf("  WebSocket echo, one at a time      p50 %7.3f ms  p99 %7.3f ms\n", ws_floor.P50(), ws_floor.P99());
    std::printf("  MQTT QoS 1 command + report        p50 %7.3f ms  p99 %7.3f ms\n", mqtt_floor.P50(), mqtt_floor.P99());
    std::printf("  floor latency (sum)                p50 %7.3f ms  p99 %7.3f ms\n", floor_p50, floor_p99);
    std::printf("  MQTT with %d outstanding           %7.0f /s     p50 %7.3f ms\n", kWindow, mqtt_window.per_s, mqtt_window.latency.P50());
    std::printf("daemon, cmd.lock.set:\n");
    std::printf("  one at a time (%d)                p50 %7.3f ms  p99 %7.3f ms  (%.0f /s)\n", n, single.latency.P50(), single.latency.P99(),
                single.per_s);
    std::printf("  %d in flight (%d)                 %7.0f /s     p50 %7.3f ms  p99 %7.3f ms\n", kWindow, n, window.per_s, window.latency.P50(),
                window.latency.P99());
    std::printf("  %d in flight (%d more)           %7.0f /s     p50 %7.3f ms  p99 %7.3f ms\n", kWindow, kSoak, soak.per_s, soak.latency.P50(),
                soak.latency.P99());
    std::printf("  CPU per answer: one at a time %.0f us, %d in flight %.0f us, %d more %.0f us; all %.0f us\n",
                1e6 * single.cpu_s / single.answers, kWindow, 1e6 * window.cpu_s / window.answers, kSoak, 1e6 * soak.cpu_s / soak.answers,
                cpu_us);
    std::printf("  storage writes per answer: %.0f bytes (one at a time %.0f, in flight %.0f, %d more %.0f)\n", written,
                static_cast<double>(single.written) / single.answers, static_cast<double>(window.written) / window.answers, kSoak,
                static_cast<double>(soak.written) / soak.answers);
    std::printf("  threads: idle %lld, under load %lld..%lld\n", threads_idle, sampler.min(), sampler.max());
    std::printf("  memory idle: RSS %lld kB, PSS %lld kB, anonymous %lld kB (mosquitto_sub idle: RSS %lld kB, PSS %lld kB, anonymous %lld kB)\n",
                idle.rss_kb, idle.pss_kb, idle.anon_kb, sub_idle.rss_kb, sub_idle.pss_kb, sub_idle.anon_kb);
    std::printf("  RSS before %d commands %lld kB, after %lld kB (%+lld kB); peak %lld kB\n", kSoak, rss_before_soak, rss_after_soak, growth,
                rss_peak);

    std::printf("\n%-44s %-22s %-22s %s\n", "target", "wanted", "measured", "");
    char wanted[64], got[64];
    auto row = [&](const char* what, bool met) { std::printf("%-44s %-22s %-22s %s\n", what, wanted, got, Mark(met)); };
    std::snprintf(wanted, sizeof wanted, "<= %.3f ms", 1.5 * floor_p50);
    std::snprintf(got, sizeof got, "%.3f ms (%.2fx)", single.latency.P50(), single.latency.P50() / floor_p50);
    row("p50 one at a time <= 1.5x floor", single.latency.P50() <= 1.5 * floor_p50);
    std::snprintf(wanted, sizeof wanted, "<= %.3f ms", 2 * floor_p99);
    std::snprintf(got, sizeof got, "%.3f ms (%.2fx)", single.latency.P99(), single.latency.P99() / floor_p99);
    row("p99 one at a time <= 2x floor", single.latency.P99() <= 2 * floor_p99);
    std::snprintf(wanted, sizeof wanted, ">= %.0f /s", 0.8 * mqtt_window.per_s);
    std::snprintf(got, sizeof got, "%.0f /s (%.2fx)", window.per_s, window.per_s / mqtt_window.per_s);
    row("32 in flight >= 0.8x floor's rate", window.per_s >= 0.8 * mqtt_window.per_s);
    std::snprintf(wanted, sizeof wanted, "<= 100 us");
    std::snprintf(got, sizeof got, "%.0f us", cpu_us);
    row("daemon CPU per answer", cpu_us <= 100);
    std::snprintf(wanted, sizeof wanted, "<= %lld kB", 2 * sub_idle.rss_kb);
    std::snprintf(got, sizeof got, "%lld kB (%.2fx)", idle.rss_kb, static_cast<double>(idle.rss_kb) / static_cast<double>(sub_idle.rss_kb));
    row("idle RSS <= 2x mosquitto_sub", idle.rss_kb <= 2 * sub_idle.rss_kb);
    std::snprintf(wanted, sizeof wanted, "<= +64 kB");
    std::snprintf(got, sizeof got, "%+lld kB", growth);
    row("no RSS growth over 10,000 commands", no_growth);
    std::snprintf(wanted, sizeof wanted, "<= 6, idle = load");
    std::snprintf(got, sizeof got, "%lld; %lld..%lld", threads_idle, sampler.min(), sampler.max());
    row("threads with a cloud session", threads_idle <= 6 && sampler.min() == threads_idle && sampler.max() == threads_idle);
    return 0;
}
