#include "bridge/devices.h"

#include <charconv>

#include "app/log.h"
#include "bridge/lock_address.h"
#include "cloud/cloud_message.h"
#include "util/result.h"

namespace lokmar::bridge {

namespace {

const char* const kLockModel = "zw_270_9_1";

// One device of the hub core's device list, as far as it is used here.
struct Pd7Device {
    std::string name, fimpAddress, fimpGroup, model, lockState, timestamp;
    std::int64_t id = 0, batteryPercentage = 0, room = 0;
};

// Reads members of the wrong JSON type as zero values and notes the first such member in *error.
class DeviceReader {
public:
    explicit DeviceReader(std::string* error) : error_(error) {}

    // A missing member and a null one both keep the zero value.
    static const bus::Json* Member(const bus::Json& obj, const char* key) {
        if (!obj.is_object()) return nullptr;
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) return nullptr;
        return &*it;
    }
    void Text(const bus::Json& obj, const char* key, std::string& out, const std::string& where) {
        if (const auto* v = Member(obj, key)) {
            if (v->is_string()) out = v->get<std::string>();
            else Fail(where + "\"" + key + "\" is not a text");
        }
    }
    void Int(const bus::Json& obj, const char* key, std::int64_t& out, const std::string& where) {
        if (const auto* v = Member(obj, key)) {
            if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)) out = v->get<std::int64_t>();
            else Fail(where + "\"" + key + "\" is not a 64-bit integer");
        }
    }
    const bus::Json& Object(const bus::Json& obj, const char* key, const std::string& where) {
        static const bus::Json kEmpty = bus::Json::object();
        const auto* v = Member(obj, key);
        if (!v) return kEmpty;
        if (v->is_object()) return *v;
        Fail(where + "\"" + key + "\" is not an object");
        return kEmpty;
    }
    void Fail(const std::string& what) {
        if (error_ && error_->empty()) *error_ = what;
    }

private:
    std::string* error_;
};

std::vector<Pd7Device> ReadDevices(const bus::Json& list, std::string* error) {
    std::vector<Pd7Device> devices;
    DeviceReader r(error);
    if (list.is_null()) return devices;
    if (!list.is_array()) {
        r.Fail("the device list is not a list");
        return devices;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        const bus::Json& d = list[i];
        const std::string where = "device " + std::to_string(i) + ": ";
        Pd7Device dev;
        if (!d.is_object()) {
            if (!d.is_null()) r.Fail(where + "not an object");
            devices.push_back(dev);
            continue;
        }
        r.Text(r.Object(d, "client", where), "name", dev.name, where);
        const bus::Json& fimp = r.Object(d, "fimp", where);
        r.Text(fimp, "address", dev.fimpAddress, where);
        r.Text(fimp, "group", dev.fimpGroup, where);
        r.Int(d, "id", dev.id, where);
        r.Text(d, "model", dev.model, where);
        const bus::Json& param = r.Object(d, "param", where);
        r.Int(param, "batteryPercentage", dev.batteryPercentage, where);
        r.Text(param, "lockState", dev.lockState, where);
        r.Text(param, "timestamp", dev.timestamp, where);
        r.Int(d, "room", dev.room, where);
        devices.push_back(std::move(dev));
    }
    return devices;
}

// The devices of a hub core response's value: "param" -> "device".
std::vector<Pd7Device> ReadResponseDevices(const bus::HubMessage& msg, std::string* error) {
    bus::Json value = msg.value;
    if (!msg.raw_value.empty()) value = bus::Json::parse(msg.raw_value, nullptr, false);
    if (value.is_discarded() || (!value.is_object() && !value.is_null())) {
        *error = "the response's value is not an object";
        return {};
    }
    DeviceReader r(error);
    const bus::Json& param = r.Object(value, "param", "");
    auto it = param.find("device");
    return ReadDevices(it == param.end() ? bus::Json() : *it, error);
}

// A whole signed decimal number; 0 when the text is not one.
std::int64_t DecimalOrZero(const std::string& s) {
    std::string_view v = s;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return (ec == std::errc() && end == v.data() + v.size() && !v.empty()) ? n : 0;
}

cloud::LockInfo MakeLockInfo(const Pd7Device& d) {
    cloud::LockInfo info;
    info.Name = d.name;
    info.Room = std::to_string(d.room);
    info.ID = d.id;
    info.Address = DecimalOrZero(d.fimpAddress);
    info.Channel = DecimalOrZero(d.fimpGroup);
    info.LockState = d.lockState == "locked";
    info.BatteryPercentage = std::to_string(d.batteryPercentage);
    info.Timestamp = d.timestamp;
    return info;
}

}  // namespace

bus::HubMessage DeviceListRequest(const std::string& corid) {
    bus::Json value = bus::Json::object();
    value["cmd"] = "get";
    value["component"] = nullptr;
    value["id"] = nullptr;
    value["param"] = bus::Json{{"components", bus::Json::array({"device"})}};
    // A fixed request id and creation time: the hub core answers by corid and reads neither.
    value["requestId"] = 7294;
    bus::HubMessage m;
    m.type = "cmd.pd7.request";
    m.service = "vinculum";
    m.value_type = "object";
    m.value = std::move(value);
    m.props = bus::Props{};
    m.version = "1";
    m.uid = corid;
    m.response_to = "pt:j1/mt:rsp/rt:app/rn:lokmar/ad:response";
    m.source = "lokmar";
    m.ctime = "2019-09-04 17:36:31 +0200";
    return m;
}

void Devices::CmdHubGetAllDevices(const std::string& text) {
    if (cloud::ReadString(text, {"message", "parameters", "device_type"}) != "lock") return;
    if (const auto addresses = cloud::ReadRaw(text, {"message", "parameters", "address"})) {
        const auto list = nlohmann::json::parse(*addresses, nullptr, false);
        bool texts = list.is_array();
        if (texts)
            for (const auto& a : list) texts = texts && a.is_string();
        if (!texts) {
            logx::Error("Can't read the address list ", *addresses, ": not a list of texts");
            return;
        }
    }
    store::GetAllDevicesEntry entry;
    entry.corid = cloud::ReadString(text, {"resp_to"});
    entry.timeout = cloud::ReadInt(text, {"timeout"});
    const bus::HubMessage request = DeviceListRequest(entry.corid);
    entry.timestamp = cloud::NowUnix();
    entry.parameters.device_type = "lock";
    const Error err = pending_.Update([&](store::AllRequests& all) {
        store::Append(all.GetAllDevices, entry);
        return true;
    });
    if (!err.empty()) logx::Error(err);
    if (const auto sent = mqt_.PublishToTopic(kHubCoreTopic, request); !sent.empty()) logx::Error(sent);
    logx::Info(">GetAllDevices");
}

void Devices::EvtPd7Response(const bus::InboundMessage& in) {
    std::string parse_error;
    const std::vector<Pd7Device> devices = ReadResponseDevices(*in.message, &parse_error);
    if (!parse_error.empty()) logx::Info("Can't fully read the hub core's device list: ", parse_error);
    const std::string& corid = in.message->correlation_id;

    // Answers that did not leave keep their requests pending until the sweep drops them.
    answers_.Answer([&](store::AllRequests& all) {
        std::vector<PendingAnswer> out;
        auto answer_each = [&](auto& list, auto make_answer) {
            bool matched = false;
            if (!list) return matched;
            for (const auto& e : *list) {
                if (e.corid != corid) continue;
                matched = true;
                logx::Info("Corid match!");
                std::string json = make_answer(e).Serialize();
                logx::Info(json);
                out.push_back(PendingAnswer{std::move(json), {Ref(e)}});
            }
            return matched;
        };

        const bool lock_read = answer_each(all.CmdLockGet, [&](const store::CmdLockGetEntry& e) {
            const std::string node = e.address.substr(0, e.address.find('_'));
            cloud::LockInfo found;
            for (const auto& d : devices)
                if (d.fimpAddress == node && d.model == kLockModel) found = MakeLockInfo(d);
            cloud::CloudResponse answer = AnswerTo(e, "cmd.lock.get");
            if (found.Address == 0) {
                answer.Code = 404;
                answer.Reason = "Device not found";
                answer.Data = nlohmann::ordered_json(nullptr);
            } else {
                answer.Data = found.ToJson();
            }
            return answer;
        });
        if (!lock_read) {
            answer_each(all.GetAllDevices, [&](const store::GetAllDevicesEntry& e) {
                nlohmann::ordered_json locks = nlohmann::ordered_json::array();
                if (e.parameters.device_type == "lock")
                    for (const auto& d : devices)
                        if (d.model == kLockModel) locks.push_back(MakeLockInfo(d).ToJson());
                // A hub without such locks answers with an empty list.
                cloud::CloudResponse answer = AnswerTo(e, "cmd.hub.get_all_devices");
                answer.Data = std::move(locks);
                return answer;
            });
        }
        return out;
    });
}

void Devices::PollLocks() {
    std::string err;
    const auto list = apiClient_.FetchDevices(&err);
    if (!list) logx::Error(err);
    if (!list || list->empty()) return;
    std::string parse_error;
    const std::vector<Pd7Device> devices = ReadDevices(*list, &parse_error);
    logx::Info("<cron> Polling locks");
    for (const auto& d : devices) {
        if (d.model != kLockModel) continue;
        const std::string address = d.fimpAddress + "_0";
        if (LockAddressRefused(address)) {
            logx::Error("<cron> Not polling the lock at address \"", d.fimpAddress, "\": it can't be part of a topic");
            continue;
        }
        bus::HubMessage poll;
        poll.type = "cmd.lock.get_report";
        poll.service = "door_lock";
        poll.value_type = "null";
        poll.props = bus::Props{};
        poll.source = "-";
        if (const auto err = mqt_.Publish(LockService("door_lock", address), poll); !err.empty()) logx::Error("<cron> ", err);
    }
}

}  // namespace lokmar::bridge
