// "cmd.lock.set" end to end: the real daemon as a child process, a real broker, a simulated lock
// that reports the requested state at once, and the cloud side on loopback. Prints commands per
// second, the latency distribution, and the daemon's resident memory. Run by hand:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOKMAR_BENCH=ON
//   cmake --build build-bench --target lock_set_bench && build-bench/bench/lock_set_bench [N]
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_cloud.h"
#include "test_support.h"

using namespace lokmar::test;
using Clock = std::chrono::steady_clock;

namespace {

std::string ProcStatus(int pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", key.size() + 1));
    return "?";
}

// One lock per command: a report completes every pending request for its lock and state, so
// commands in flight together must not share a lock.
std::string LockSet(int i) {
    return R"({"resp_to":"bench-)" + std::to_string(i) + R"(","timeout":60000,"message":{"task":"cmd.lock.set","parameters":{"address":")" + std::to_string(i) +
           R"(_0","lockState":)" +
           (i % 2 ? "true" : "false") + "}}}";
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::stoi(argv[1]) : 1000;
    Broker broker;
    FakeHttpServer http;
    FakeWsServer shard;
    http.Route("/hub/getKey", {{200, "bench-key"}});
    http.Route("/hub/getShardUrl", {{200, shard.Url()}});

    // The hub: its cloud bridge, an empty site for the inventory, and one lock that reports at once.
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

    TempDir work;
    std::filesystem::create_directories(work / "data");
    std::filesystem::copy(LOKMAR_SOURCE_DIR "/defaults", work / "defaults", std::filesystem::copy_options::recursive);
    WriteText(work / "data/config.json",
              nlohmann::json{{"mqtt_server_uri", broker.uri()}, {"mqtt_client_id_prefix", "bench"}, {"log_file", (work / "daemon.log")},
                             {"log_level", "info"}, {"log_format", "text"}, {"poll_time_sec", 30}, {"server_uri", http.BaseUrl()},
                             {"debug_mode", false}}
                  .dump());
    Process daemon({LOKMAR_BINARY, "-c", work.path()});
    if (!shard.WaitConnections(1, std::chrono::seconds(60))) {
        std::cerr << "the daemon did not connect\n" << daemon.Stderr();
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let start-up settle before measuring
    const std::string rss_idle = ProcStatus(daemon.pid(), "VmRSS");

    // One at a time: the latency of each command, from the cloud's send to the answer's arrival.
    std::vector<double> ms;
    ms.reserve(n);
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        shard.SendText(LockSet(i));
        if (!shard.WaitFrames(0, static_cast<std::size_t>(i) + 1, std::chrono::seconds(10))) {
            std::cerr << "no answer to command " << i << "\n";
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const std::string rss_seq = ProcStatus(daemon.pid(), "VmRSS");

    // Back to back: throughput with many commands in flight.
    const auto t0 = Clock::now();
    for (int i = n; i < 2 * n; ++i) shard.SendText(LockSet(i));
    if (!shard.WaitFrames(0, 2 * static_cast<std::size_t>(n), std::chrono::seconds(120))) {
        std::cerr << "answers missing in the burst\n";
        return 1;
    }
    const double burst_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::string rss_burst = ProcStatus(daemon.pid(), "VmRSS");
    const std::string hwm = ProcStatus(daemon.pid(), "VmHWM");

    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
    double sum = 0;
    for (double v : ms) sum += v;
    std::printf("cmd.lock.set end to end, %d commands each way\n", n);
    std::printf("  one at a time: %.0f commands/s; latency ms: min %.3f  p50 %.3f  p90 %.3f  p99 %.3f  max %.3f  mean %.3f\n",
                1000.0 * n / sum, ms.front(), pct(0.5), pct(0.9), pct(0.99), ms.back(), sum / n);
    std::printf("  back to back:  %.0f commands/s (%d in %.2f s)\n", n / burst_s, n, burst_s);
    std::printf("  daemon RSS: idle %s, after one-at-a-time %s, after burst %s, peak %s\n", rss_idle.c_str(), rss_seq.c_str(),
                rss_burst.c_str(), hwm.c_str());
    daemon.Signal(SIGTERM);
    daemon.Wait(std::chrono::seconds(10));
    return 0;
}
