// The user code commands and the lock's configuration report that answers all three.
#include "bridge/user_codes.h"

#include <map>

#include "base/log.h"
#include "bridge/lock_address.h"
#include "cloud/cloud_message.h"

namespace lokmar::bridge {
namespace {

using Json = nlohmann::ordered_json;

// The lock commands carry this fixed time, not the time they were sent.
constexpr char kUserCodeCtime[] = "2019-04-30T10:42:45+0200";

struct UserCodeRequest {
    std::string corid;
    std::int64_t timeout = 0;
    std::optional<std::string> address;  // nullopt when the command has none
    std::int64_t slot = 0;
};

UserCodeRequest ReadUserCodeRequest(const cloud::Command& cmd) {
    UserCodeRequest r;
    r.corid = cmd.resp_to;
    r.timeout = cmd.timeout;
    r.address = cmd.Param("address");
    r.slot = cmd.ParamInt("slot");
    return r;
}

// Logs why the request cannot be kept, if it cannot.
bool FieldsRefused(const std::string& task, const UserCodeRequest& r) {
    const std::string refused = PendingFieldsRefused(task, r.corid, r.address);
    if (!refused.empty()) logx::Error(refused);
    return !refused.empty();
}

template <typename Entry>
Entry PendingFrom(const UserCodeRequest& r) {
    Entry e;
    e.corid = r.corid;
    e.timeout = r.timeout;
    e.timestamp = cloud::NowUnix();
    e.address = r.address.value_or("");
    e.slot = r.slot;
    return e;
}

// The lock's configuration of one user slot. Only these fields are read: the code the slot holds
// is not, so it cannot end up anywhere.
struct ConfigReport {
    std::string ctime;
    std::map<std::string, std::string> props;
    std::string serv;
    std::vector<std::string> tags;
    std::string type, val_t;
    std::string alias, slot, user_id, user_status;
};

// Takes what it can and reports the first value of the wrong type.
Error DecodeConfigReport(const bus::HubMessage& msg, ConfigReport& out) {
    out.ctime = msg.ctime;
    out.serv = msg.service;
    out.type = msg.type;
    out.val_t = msg.value_type;
    if (msg.props) out.props = *msg.props;
    if (msg.tags) out.tags = *msg.tags;
    const bus::Value val = bus::ReceivedValue(msg);
    if (val.is_null()) return "";
    std::string first_error;
    const json::Members<bus::Value> m(val, "val", &first_error);
    m.Text("alias", out.alias);
    m.Text("slot", out.slot);
    m.Text("user_id", out.user_id);
    m.Text("user_status", out.user_status);
    return first_error.empty() ? "" : "cannot decode " + first_error;
}

std::string Describe(const ConfigReport& r) {
    std::string props = "map[";
    bool first = true;
    for (const auto& [k, v] : r.props) {
        props += (first ? "" : " ") + k + ":" + v;
        first = false;
    }
    props += "]";
    std::string tags = "[";
    for (std::size_t i = 0; i < r.tags.size(); ++i) tags += (i ? " " : "") + r.tags[i];
    tags += "]";
    return "{" + r.ctime + " " + props + " " + r.serv + " " + tags + " " + r.type + " " + r.val_t + " {" + r.alias +
           " " + r.slot + " " + r.user_id + " " + r.user_status + "}}";
}

}  // namespace

void UserCodes::PublishUserCodeCommand(const std::string& type, const std::string& address, const Json& val) {
    // The lock's wire form: no "ver", empty ids, "props" an empty object, a fixed ctime. Values are
    // JSON strings escaped by the writer, so no request value can add or change a key.
    bus::HubMessage msg;
    msg.type = type;
    msg.service = "user_code";
    msg.value_type = "str_map";
    msg.value = val;
    msg.props = bus::Props{};
    msg.ctime = kUserCodeCtime;
    const bus::HubAddress target = LockService("user_code", address);
    // The error names the topic only: the command itself may hold a PIN.
    if (const auto err = mqt_.Publish(target, msg); !err.empty()) logx::Error("Can't send ", type, ": ", err);
}

void UserCodes::CmdUsercodeSet(const cloud::Command& cmd) {
    const UserCodeRequest r = ReadUserCodeRequest(cmd);
    if (LockAddressRefused(r.address)) {
        logx::Error("Address provided does not contain an underscore followed by a number e.g. '41_0'. The first "
                    "number being the address followed by the channel.");
        return;
    }
    if (FieldsRefused("cmd.usercode.set", r)) return;
    auto entry = PendingFrom<store::CmdUsercodeSetEntry>(r);
    entry.pin = "";
    entry.userstatus = "enabled";
    Json val = Json::object();
    val["slot"] = std::to_string(r.slot);  // a decimal text: the user_code service takes string maps
    val["user_id"] = r.corid;
    val["id_type"] = "pin";
    val["user_status"] = "enabled";
    val["code"] = cmd.ParamText("pin");
    val["alias"] = "Pin " + std::to_string(r.slot);
    RecordThenSend(
        pending_, [&](store::AllRequests& all) { store::Append(all.CmdUsercodeSet, entry); },
        [this, address = entry.address, slot = r.slot, val = std::move(val)] {
            PublishUserCodeCommand("cmd.usercode.set", address, val);
            logx::Info(">CmdUsercodeSet - Address: ", address, " Slot: ", slot);
        });
}

void UserCodes::CmdUsercodeGet(const cloud::Command& cmd, const std::string& task) {
    const UserCodeRequest r = ReadUserCodeRequest(cmd);
    if (LockAddressRefused(r.address)) return;
    if (FieldsRefused("cmd.usercode.get", r)) return;
    const auto entry = PendingFrom<store::CmdUsercodeGetEntry>(r);
    auto send = [this, task, address = entry.address, slot = r.slot] {
        Json val = Json::object();
        val["slot"] = std::to_string(slot);
        PublishUserCodeCommand("cmd.usercode.get", address, val);
        logx::Info(">CmdUsercodeGet - Task: ", task, " Address: ", address, " Slot: ", slot);
    };
    // The read-back of a clear is not recorded: it leaves at once.
    if (task != "get") return send();
    RecordThenSend(
        pending_, [&](store::AllRequests& all) { store::Append(all.CmdUsercodeGet, entry); }, std::move(send));
}

void UserCodes::CmdUsercodeClear(const std::shared_ptr<const cloud::Command>& cmd) {
    const UserCodeRequest r = ReadUserCodeRequest(*cmd);
    if (LockAddressRefused(r.address)) return;
    if (FieldsRefused("cmd.usercode.clear", r)) return;
    const auto entry = PendingFrom<store::CmdUsercodeClearEntry>(r);
    RecordThenSend(
        pending_, [&](store::AllRequests& all) { store::Append(all.CmdUsercodeClear, entry); },
        [this, cmd, address = entry.address, slot = r.slot] {
            Json val = Json::object();
            val["slot"] = std::to_string(slot);
            val["id_type"] = "pin";
            PublishUserCodeCommand("cmd.usercode.clear", address, val);
            logx::Info(">CmdUsercodeClear - sent to address: ", address, " at slot: ", slot);

            // The lock's own report may not tell whether the slot was emptied: read it back. A stop
            // meanwhile drops the read-back.
            executor_.PostAfter(timings_.usercode_clear_readback, [this, cmd] {
                logx::Info("Checking if CmdUsercodeClear was a success");
                CmdUsercodeGet(*cmd, "clear");
            });
        });
}

void UserCodes::EvtUsercodeConfigReport(const bus::HubMessage& msg, const bus::HubAddress& address) {
    ConfigReport rep;
    if (const std::string err = DecodeConfigReport(msg, rep); !err.empty()) logx::Info(err);
    logx::Info(Describe(rep));
    const std::int64_t rep_slot = json::ParseDecimal(rep.slot).value_or(0);
    const std::string& rep_address = address.service_address;

    answers_.Answer([&](store::AllRequests& all) -> std::vector<PendingAnswer> {
        std::optional<cloud::CloudResponse> res;
        std::optional<EntryRef> answered;
        if (all.CmdUsercodeGet) {
            auto& list = *all.CmdUsercodeGet;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->corid != rep.user_id) continue;
                logx::Info("Corid match! CmdUsercodeGet");
                res = AnswerTo(*it, "cmd.usercode.get", 200, "OK");
                res->Data = cloud::UserCodeData{rep.alias, rep.slot, rep.user_id, rep.user_status}.ToJson();
                answered = Ref(*it);
                break;
            }
        }
        if (!res && all.CmdUsercodeSet) {
            auto& list = *all.CmdUsercodeSet;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->corid != rep.user_id) continue;
                logx::Info("Corid match! CmdUsercodeSet");
                logx::Info("Req: user_status: ", it->userstatus, ", slot: ", it->slot, ", address: ", it->address);
                logx::Info("Res: user_status: ", rep.user_status, ", slot: ", rep_slot, ", address: ", rep_address);
                if (rep_slot == it->slot && rep_address == it->address) {
                    res = rep.user_status == it->userstatus
                              ? AnswerTo(*it, "cmd.usercode.set", 200, "OK")
                              : AnswerTo(*it, "cmd.usercode.set", 500,
                                          "Error: 'user_status' in response is set to: " + rep.user_status);
                } else {
                    // The lock holds our id in another slot or on another lock: the code asked for
                    // is not where it was asked to be. Told to the cloud rather than left to time out.
                    res = AnswerTo(*it, "cmd.usercode.set", 500,
                                    "Error: slot or address in response does not match the request");
                }
                answered = Ref(*it);
                break;
            }
        }
        if (!res && all.CmdUsercodeClear) {
            auto& list = *all.CmdUsercodeClear;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->slot != rep_slot || it->address != rep_address) continue;
                logx::Info("Slot and address match! CmdUsercodeClear");
                res = rep.user_status == "disabled" ? AnswerTo(*it, "cmd.usercode.clear", 200, "OK")
                                                    : AnswerTo(*it, "cmd.usercode.clear", 500, "Code has not been cleared.");
                answered = Ref(*it);
                break;
            }
        }
        if (!res) return {};
        return {PendingAnswer{res->Serialize(), {*answered}, true}};
    });
}

}  // namespace lokmar::bridge
