// The lock's users report and access report, which can also answer pending set and clear requests.
// The access report's "identification" can be the code typed at the keypad: it is never logged.
#include "base/log.h"
#include "bridge/user_codes.h"
#include "cloud/cloud_message.h"
#include "util/json_read.h"

namespace lokmar::bridge {
namespace {

// Received values: members are read by key, never in order.
using Json = bus::Value;

struct UsersReportPin {
    std::string alias;
    bool isEnabled = false;
    std::int64_t slot = 0;
    std::string userId;
};

struct UsersReport {
    std::int64_t device_id = 0;
    std::vector<UsersReportPin> pin;
};

Error DecodeUsersReport(const bus::HubMessage& msg, UsersReport& out) {
    const Json doc = Json::parse(msg.raw_value, nullptr, false);
    if (doc.is_discarded()) return "cannot decode the users report: the value is not JSON";
    if (doc.is_null()) return "";
    if (!doc.is_object()) return "cannot decode the users report: the value is not an object";
    std::string err;
    const json::Members<Json> m(doc, "", &err);
    m.Integer("device_id", out.device_id);
    if (const Json* pins = m.Typed("pin", &Json::is_array, "an array")) {
        for (std::size_t i = 0; i < pins->size(); ++i) {
            UsersReportPin p;
            if (const Json& e = (*pins)[i]; !e.is_null()) {
                const json::Members<Json> pm(e, "pin[" + std::to_string(i) + "]", &err);
                pm.Text("alias", p.alias);
                pm.Bool("isEnabled", p.isEnabled);
                pm.Integer("slot", p.slot);
                pm.Text("userId", p.userId);
            }
            out.pin.push_back(std::move(p));
        }
    }
    return err.empty() ? "" : "cannot decode " + err;
}

std::string Describe(const UsersReport& r) {
    std::string s = "{" + std::to_string(r.device_id) + " [";
    for (std::size_t i = 0; i < r.pin.size(); ++i) {
        const auto& p = r.pin[i];
        s += (i ? " {" : "{") + p.alias + " " + (p.isEnabled ? "true" : "false") + " " + std::to_string(p.slot) + " " +
             p.userId + "}";
    }
    return s + "]}";
}

struct AccessReport {
    std::string serv, type, val_t, src, ver, uid, topic;
    std::string alias, event, id_type, identification, permission, slot;
};

Error DecodeAccessReport(const bus::HubMessage& msg, AccessReport& out) {
    out.serv = msg.service;
    out.type = msg.type;
    out.val_t = msg.value_type;
    out.src = msg.source;
    out.ver = msg.version;
    out.uid = msg.uid;
    // The envelope has no topic member: it stays empty.
    const Json val = bus::ReceivedValue(msg);
    if (val.is_null()) return "";
    std::string err;
    const json::Members<Json> m(val, "val", &err);
    m.Text("alias", out.alias);
    m.Text("event", out.event);
    m.Text("id_type", out.id_type);
    m.Text("identification", out.identification);
    m.Text("permission", out.permission);
    m.Text("slot", out.slot);
    return err.empty() ? "" : "cannot decode " + err;
}

// Everything but the identification.
std::string Describe(const AccessReport& r) {
    return "{" + r.serv + " " + r.type + " " + r.val_t + " " + r.src + " " + r.ver + " " + r.uid + " " + r.topic +
           " {" + r.alias + " " + r.event + " " + r.id_type + " " + r.permission + " " + r.slot + "}}";
}

// The answer to one entry; the entry leaves its list as MoveLastInto takes it out.
template <typename Entry>
PendingAnswer UserCodeAnswer(const Entry& e, const std::string& task, int code, const std::string& reason) {
    return PendingAnswer{AnswerTo(e, task, code, reason).Serialize(), {Ref(e, true)}, true};
}

// The answered entry's place is taken by the last one, so the order of the rest may change.
template <typename T>
void MoveLastInto(std::vector<T>& list, std::size_t i) {
    if (i + 1 != list.size()) list[i] = std::move(list.back());
    list.pop_back();
}

}  // namespace

void UserCodes::EvtUserCodeUsersReport(const bus::HubMessage& msg) {
    UsersReport rep;
    if (const std::string err = DecodeUsersReport(msg, rep); !err.empty()) logx::Error(err);
    logx::Info(Describe(rep));
    const std::string lock_address = std::to_string(rep.device_id) + "_0";

    // Worked out on a copy, removals included, so each answer is matched against the list as it
    // will be once the answers before it left.
    answers_.Answer([&](store::AllRequests& all) {
        std::vector<PendingAnswer> answers;
        if (all.CmdUsercodeSet) {
            auto& sets = *all.CmdUsercodeSet;
            for (const auto& user : rep.pin) {
                for (std::size_t i = 0; i < sets.size(); ++i) {
                    if (sets[i].corid != user.userId) continue;
                    answers.push_back(UserCodeAnswer(sets[i], "cmd.usercode.set", 200, "OK"));
                    MoveLastInto(sets, i);
                    break;
                }
            }
        }
        if (all.CmdUsercodeClear) {
            auto& clears = *all.CmdUsercodeClear;
            // No increment after a removal: the entry moved into the gap is looked at next.
            for (std::size_t i = 0; i < clears.size();) {
                if (clears[i].address != lock_address) {
                    ++i;
                    continue;
                }
                int code = 200;
                std::string reason = "OK";
                for (const auto& user : rep.pin) {
                    if (user.slot == clears[i].slot) {
                        logx::Error("Error: PIN deletion failed, slot not cleared.");
                        code = 500;
                        reason = "Deletion Failed";
                    } else {
                        logx::Info("slot cleared successfully");
                    }
                }
                answers.push_back(UserCodeAnswer(clears[i], "cmd.usercode.clear", code, reason));
                MoveLastInto(clears, i);
            }
        }
        return answers;
    });
}

void UserCodes::EvtUserCodeAccessReport(const bus::HubMessage& msg) {
    AccessReport rep;
    if (const std::string err = DecodeAccessReport(msg, rep); !err.empty()) logx::Info(err);
    logx::Info(Describe(rep));
    logx::Info(rep.event);
    if (rep.event != "code_added") return;

    answers_.Answer([&](store::AllRequests& all) -> std::vector<PendingAnswer> {
        if (!all.CmdUsercodeSet || all.CmdUsercodeSet->empty()) return {};
        const auto& oldest = all.CmdUsercodeSet->front();
        // Only the oldest set request is looked at, and only its slot: the report names no lock.
        if (std::to_string(oldest.slot) != rep.slot) return {};
        return {UserCodeAnswer(oldest, "cmd.usercode.set", 200, "OK")};
    });
}

}  // namespace lokmar::bridge
