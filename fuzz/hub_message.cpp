// A message from any local process on the hub's broker, read the way the daemon reads it: the
// bus's edge bounds, the topic, the envelope, then every decoder the bridge and the router apply
// to a received message.
//
// Input: "<topic>\n<payload>" when it starts with "pt:", else the whole input is the payload of a
// lock's door_lock event topic.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/configs.h"
#include "base/lifecycle.h"
#include "base/log.h"
#include "bridge/lokmar_handler.h"
#include "bus/bus_client.h"
#include "bus/hub_api_client.h"
#include "bus/hub_address.h"
#include "bus/hub_message.h"
#include "cloud/socket.h"
#include "fuzz_support.h"
#include "util/json_limits.h"
#include "util/json_write.h"

namespace {

using namespace lokmar;

constexpr std::string_view kDefaultTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/ad:7_0";

// Pending requests every report can be matched against, so the matching code after the decoders
// runs too. The handler's socket never connects, so no answer is sent and nothing is removed: the
// file stays as written and every input meets the same state.
constexpr char kPending[] = R"({
  "GetAllDevices": [{"corid": "c-devices", "timeout": 5000, "timestamp": 1, "parameters": {"device_type": "lock"}}],
  "CmdLockSet": [{"corid": "c-lockset", "timeout": 5000, "timestamp": 1, "address": "7_0", "lockState": true}],
  "CmdLockGet": [{"corid": "c-lockget", "timeout": 5000, "timestamp": 1, "address": "7_0"}],
  "CmdUsercodeSet": [{"corid": "c-set", "timeout": 5000, "timestamp": 1, "address": "7_0", "slot": 3, "pin": "", "userstatus": "enabled"}],
  "CmdUsercodeGet": [{"corid": "c-get", "timeout": 5000, "timestamp": 1, "address": "7_0", "slot": 4}],
  "CmdUsercodeClear": [{"corid": "c-clear", "timeout": 5000, "timestamp": 1, "address": "7_0", "slot": 5}],
  "CmdScheduleEntrySet": null, "CmdScheduleEntryGet": null, "CmdScheduleEntryClear": null
})";

// The bridge handler as the daemon builds it, minus the cloud: debug mode (no reconnects), a bus
// client that is never connected, a store in the scratch directory. Built once; never destroyed,
// as its threads may outlive static destruction.
struct World {
    bus::BusClient bus{bus::BusSettings{"tcp://127.0.0.1:1", "fuzz", "", "", true, 1, 1}};
    bus::HubApiClient api{"fuzz", bus, false};
    Lifecycle lifecycle;
    bridge::LokmarHandler handler;

    World()
        : handler(bus, fuzz::ScratchDir() + "/db", /*debugmode=*/true, "http://127.0.0.1:1",
                  "fuzz-key", lifecycle, api) {}
};

World* g_world = nullptr;

// The router's own decoders (its handlers are private and reply over the bus): the configuration
// object of "cmd.config.extended_set" and the level name of "cmd.log.set_level".
void RouterDecoders(const bus::HubMessage& m) {
    if (m.type == "cmd.config.extended_set") {
        const auto received = nlohmann::json::parse(m.raw_value, nullptr, false);
        Configs checked;
        if (!received.is_discarded() && received.is_object() && checked.FromJson(received).empty())
            (void)checked.LogString(false);
    } else if (m.type == "cmd.log.set_level" && m.value.is_string()) {
        logx::Level level;
        (void)logx::ParseLevel(m.value.get<std::string>(), level);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Quiet();
    fuzz::WriteScratch("db/Requests/list.json", kPending);
    g_world = new World;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view topic = kDefaultTopic;
    std::string_view payload = input;
    if (input.substr(0, 3) == "pt:") {
        const auto nl = input.find('\n');
        if (nl == std::string_view::npos) return 0;
        topic = input.substr(0, nl);
        payload = input.substr(nl + 1);
    }
    // The bus's edge: oversized or too deeply nested messages are dropped before decoding.
    if (payload.size() > json::kMaxMessageBytes || !json::DepthWithin(payload)) return 0;

    const auto address = bus::HubAddress::Parse(topic);
    if (!address) return 0;
    (void)address->Topic();
    auto message = std::make_shared<const bus::HubMessage>(bus::HubMessage::FromBytes(payload));
    const bus::HubMessage& m = *message;

    // What the handlers do with a received envelope before reading it.
    try {
        (void)bus::HubMessage::FromBytes(m.Serialize());
    } catch (const json::WriteError&) {
    }
    (void)bus::ReceivedValue(m);

    // Every decoder the bridge applies, through its own dispatch on the message type.
    g_world->handler.routeHubMessage(bus::InboundMessage{std::string(topic), *address, message});
    // The hub cloud bridge's diagnostics answer (read from a reply rather than routed).
    bridge::CloudBridgeDiagnostics diag;
    (void)bridge::ParseCloudBridgeDiagnostics(m.raw_value, diag);
    RouterDecoders(m);
    return 0;
}
