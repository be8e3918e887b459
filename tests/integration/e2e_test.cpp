// The daemon against the simulator, both as processes on a real broker, real HTTP and a real
// WebSocket: the simulator's end-to-end scenario must pass, and no PIN code it handed out may turn
// up in anything either program printed or wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace lokmar::test {
namespace {

namespace fs = std::filesystem;

// Every section runs; LOKMAR_E2E_SKIP names sections to leave out when trying one part by hand.
std::string SkippedSections() {
    const char* env = std::getenv("LOKMAR_E2E_SKIP");
    return env ? env : "";
}

TEST(EndToEnd, SimulatorScenarioPassesAgainstTheDaemon) {
    Broker broker;
    TempDir work;
    fs::copy(fs::path(LOKMAR_SOURCE_DIR) / "defaults", work / "defaults", fs::copy_options::recursive);
    const std::vector<std::string> pins = {"73519264", "40962731"};
    std::vector<std::string> argv = {LOKMAR_SIM_BINARY, "--broker", "127.0.0.1:" + std::to_string(broker.port()),
                                     "--daemon", LOKMAR_BINARY, "--workdir", work.path(),
                                     "--scenario", "e2e", "--heartbeat", "2000", "--timeout", "5000", "--poll", "1",
                                     "--delay", "100", "--pins", pins[0] + "," + pins[1], "--no-color"};
    if (const std::string skip = SkippedSections(); !skip.empty()) {
        argv.push_back("--skip");
        argv.push_back(skip);
    }
    Process sim(argv);
    const int status = sim.Wait(240s);
    const std::string printed = sim.Stdout() + sim.Stderr();
    EXPECT_EQ(status, 0) << "simulator:\n" << printed << "\ndaemon's log:\n" << ReadText(work / "lokmar.log")
                         << "\ndaemon's output:\n" << ReadText(work / "daemon.out");
    EXPECT_NE(printed.find("scenario e2e: everything as expected"), std::string::npos);

    // Nothing the daemon still waits for: every request was answered or swept.
    const auto list = nlohmann::json::parse(ReadText(work / "data/db/Requests/list.json"), nullptr, false);
    ASSERT_TRUE(list.is_object()) << ReadText(work / "data/db/Requests/list.json");
    for (const auto& [name, entries] : list.items()) {
        if (name.rfind("CmdScheduleEntry", 0) == 0) continue;
        EXPECT_TRUE(entries.is_null() || entries.empty()) << name << ": " << entries.dump();
    }

    std::vector<std::pair<std::string, std::string>> texts = {{"the simulator's output", printed}};
    for (const auto& e : fs::recursive_directory_iterator(work.path()))
        if (e.is_regular_file()) texts.emplace_back(e.path().string(), ReadText(e.path().string()));
    ASSERT_FALSE(ReadText(work / "lokmar.log").empty());
    for (const auto& pin : pins)
        for (const auto& [where, text] : texts) EXPECT_EQ(text.find(pin), std::string::npos) << "a PIN code in " << where;
}

// Whether the simulator printed an answer to `task` that it took for right.
bool AnsweredAsExpected(const std::string& printed, const std::string& task) {
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" ok    <= 200 ") != std::string::npos && line.find("  " + task) != std::string::npos) return true;
    return false;
}

// The demo as scripts/run.sh runs it: the shipped defaults, the simulator's own random PINs and
// its default waits, the console kept open and then closed by the end of its input. Every step must
// run and pass: none skipped, none refused by the console.
TEST(EndToEnd, DemoRunsEveryStepAsTheRunScriptDoes) {
    Broker broker;
    TempDir work;
    fs::copy(fs::path(LOKMAR_SOURCE_DIR) / "defaults", work / "defaults", fs::copy_options::recursive);
    WriteText(work / "console", "hub\n");
    Process sim({LOKMAR_SIM_BINARY, "--broker", "127.0.0.1:" + std::to_string(broker.port()), "--daemon", LOKMAR_BINARY,
                 "--workdir", work.path(), "--scenario", "demo", "--console", "--no-color"},
                "", work / "console");
    const int status = sim.Wait(240s);
    const std::string printed = sim.Stdout() + sim.Stderr();
    const std::string context = "simulator:\n" + printed + "\ndaemon's log:\n" + ReadText(work / "lokmar.log");
    EXPECT_EQ(status, 0) << context;
    EXPECT_NE(printed.find("scenario demo: everything as expected"), std::string::npos) << context;
    EXPECT_EQ(printed.find("FAIL"), std::string::npos) << context;
    EXPECT_EQ(printed.find("(skipped)"), std::string::npos) << context;
    // Each kind of step reached the daemon and came back as expected, the PIN codes included.
    for (const char* task : {"cmd.hub.get_all_devices", "cmd.lock.set", "cmd.lock.get", "cmd.usercode.set",
                             "cmd.schedule_entry.set", "cmd.usercode.get", "cmd.usercode.clear", "cmd.system.dump_log"})
        EXPECT_TRUE(AnsweredAsExpected(printed, task)) << task << "\n" << context;
    EXPECT_NE(printed.find("end of input: stopping"), std::string::npos) << context;
}

}  // namespace
}  // namespace lokmar::test
