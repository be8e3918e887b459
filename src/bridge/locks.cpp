/*
 * Carries out the cloud's commands to set and to read a door lock, and answers the set commands
 * once a lock reports its state. Both commands record a pending entry first and then send on the
 * bus, so the answer comes later from another event. A set is completed in EvtLockReport by lock
 * address and state, because the match makes no use of a correlation id. A read is completed from
 * the hub core's device list, requested under the command's own corid.
 */
#include "bridge/locks.h"

#include "base/log.h"
#include "bridge/devices.h"
#include "bridge/lock_address.h"
#include "cloud/cloud_message.h"

namespace lokmar::bridge {

namespace {

const char* const kAddressRefused = "String does not containt both device address and channel. Example '7_0'";

// Go-style boolean texts, as the locks' firmware writes them.
std::optional<bool> ParseBoolText(const std::string& s) {
    // Whole texts are compared with regard to case, so "tRUE" or "yes" gives nullopt, which
    // EvtLockReport logs and takes as not secured.
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
        if (s == t) return true;
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
        if (s == f) return false;
    return std::nullopt;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

void Locks::CmdLockSet(const cloud::Command& cmd) {
    store::CmdLockSetEntry entry;
    entry.corid = cmd.resp_to;
    entry.timeout = cmd.timeout;
    const auto address = cmd.Param("address");
    // Checked before anything is recorded, because the address becomes a topic segment: "7" and
    // "7_0/x" are both refused. A missing address passes and is stored as an empty text.
    if (LockAddressRefused(address)) {
        logx::Info(kAddressRefused);
        return;
    }
    if (const std::string refused = PendingFieldsRefused("cmd.lock.set", cmd.resp_to, address); !refused.empty()) {
        logx::Error(refused);
        return;
    }
    entry.address = address.value_or("");
    entry.lockState = cmd.ParamBool("lockState");
    entry.timestamp = cloud::NowUnix();
    // The send step copies the address and the state, so it does not depend on the entry.
    // EvtLockReport later compares a report with these same two values.
    RecordThenSend(
        pending_, [&](store::AllRequests& all) { store::Append(all.CmdLockSet, entry); },
        [this, address = entry.address, lockState = entry.lockState] {
            const auto command = bus::HubMessage::New("cmd.lock.set", "door_lock", "bool", lockState);
            if (const auto sent = mqt_.Publish(LockService("door_lock", address), command); !sent.empty()) logx::Error(sent);
            logx::Info(">CmdLockSet - Address: ", address, ", lockState: ", Bool(lockState));
        });
}

void Locks::CmdLockGet(const cloud::Command& cmd) {
    const auto address = cmd.Param("address");
    // Only lengths are checked here: the address is compared with the device list and never
    // becomes part of a topic.
    if (const std::string refused = PendingFieldsRefused("cmd.lock.get", cmd.resp_to, address); !refused.empty()) {
        logx::Error(refused);
        return;
    }
    if (address) logx::Info(*address);
    store::CmdLockGetEntry entry;
    entry.corid = cmd.resp_to;
    entry.timeout = cmd.timeout;
    entry.address = address.value_or("");
    entry.timestamp = cloud::NowUnix();
    RecordThenSend(
        pending_, [&](store::AllRequests& all) { store::Append(all.CmdLockGet, entry); },
        [this, request = DeviceListRequest(entry.corid)] {
            if (const auto sent = mqt_.PublishToTopic(kHubCoreTopic, request); !sent.empty()) logx::Error(sent);
            logx::Info(">CmdLockGet");
        });
}

void Locks::EvtLockReport(const bus::InboundMessage& in) {
    bool secured = false;
    // The value as received (an object value as the lock wrote it); is_secured as its JSON text,
    // a string's without the quotes, so "true", true and 1 all read as secured.
    std::optional<std::string> raw;
    const bus::Value value = bus::ReceivedValue(*in.message);
    const bus::Value* is_secured = nullptr;
    if (value.is_object()) {
        if (const auto it = value.find("is_secured"); it != value.end()) is_secured = &*it;
    }
    if (is_secured) {
        try {
            const std::string text = is_secured->dump();
            // A string dumps with its quotes, so "true" loses its first and last character, while
            // true and 1 are used as dumped.
            raw = is_secured->is_string() ? text.substr(1, text.size() - 2) : text;
        } catch (const std::exception& e) {  // a string that is not UTF-8
            // raw stays empty after this, so the report counts as not secured.
            logx::Error(e.what());
        }
    }
    if (raw) {
        if (const auto parsed = ParseBoolText(*raw)) {
            secured = *parsed;
        } else {
            logx::Error("Can't parse is_secured \"", *raw, "\" as a boolean; taken as not secured");
        }
    }
    const std::string& address = in.address.service_address;

    // An answer that did not leave keeps its requests pending, so a later report can still
    // complete them before they time out.
    answers_.Answer([&](store::AllRequests& all) -> std::vector<PendingAnswer> {
        if (!all.CmdLockSet) return {};
        std::optional<store::CmdLockSetEntry> answered;
        std::vector<EntryRef> matches;  // the newer ones leave with the oldest, unanswered
        for (const auto& e : *all.CmdLockSet) {
            // Both must agree: a report of "7_0" as locked leaves a pending unlock of "7_0" in
            // place.
            if (e.address != address || e.lockState != secured) continue;
            logx::Info("Found cmd.lock.set request matching evt.lock.report response");
            logx::Info("corid: ", e.corid, ", timeout: ", e.timeout, ", timestamp: ", e.timestamp, ", address: ", e.address,
                       ", lockState: ", Bool(e.lockState));
            // The first match in the list gives the answer its corid. With two equal requests for
            // "7_0" waiting, one answer goes out and the references to both entries go with it.
            if (!answered) answered = e;
            matches.push_back(Ref(e));
        }
        if (!answered) return {};

        std::string json = AnswerTo(*answered, "cmd.lock.set").SerializeCompact();
        logx::Info(json);
        return {PendingAnswer{std::move(json), std::move(matches)}};
    });
}

}  // namespace lokmar::bridge
