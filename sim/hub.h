#pragma once
// The simulated hub: a Z-Wave adapter with virtual locks, the hub core's device list and site,
// the cloud bridge's diagnostics and the system service's report, all on a real MQTT broker.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hmp.h"
#include "timers.h"

namespace sim {

inline constexpr const char* kLockModel = "zw_270_9_1";

struct UserSlot {
    std::string user_id, alias, code, status = "disabled";
};

struct ScheduleEntry {
    int slot = 1;
    std::map<std::string, std::int64_t> fields;  // year_start ... minute_end
};

enum class LockMode { Normal, Jammed, Opposite };

struct VirtualDevice {
    int node = 0;
    int channel = 0;
    std::string name;
    std::string model = kLockModel;
    int room = 1;
    std::int64_t id = 0;
    LockMode mode = LockMode::Normal;
    int delay_ms = 0;
    bool locked = false;
    int battery = 100;
    std::string last_report;  // as the hub core gives it
    std::map<int, UserSlot> slots;
    std::map<int, ScheduleEntry> schedules;  // by user slot

    bool IsLock() const { return model == kLockModel; }
    std::string Address() const { return std::to_string(node) + "_" + std::to_string(channel); }
};

// "7", "7:Front door", "9:Cellar door:jammed", "15:Gate:opposite:800", "21:Hall sensor:sensor".
std::optional<VirtualDevice> ParseDeviceSpec(const std::string& spec, std::string* error);
std::vector<VirtualDevice> DefaultDevices();
const char* ModeName(LockMode m);

struct HubOptions {
    std::string broker_host = "127.0.0.1";
    int broker_port = 1883;
    std::string hub_id = "sim-hub-0001";
    std::string site_id = "sim-site-0001";
    std::string mac = "02:5e:00:10:20:01";
    int default_delay_ms = 250;
};

// One HMP command the adapter, the hub core or the cloud bridge received.
struct SeenCommand {
    std::string type, address;
    Json val;
    Clock::time_point at;
};

class Hub {
public:
    Hub(HubOptions options, std::vector<VirtualDevice> devices);
    ~Hub();
    std::string Start();

    // What a person does at the door: the lock moves and reports its new state.
    bool Turn(const std::string& address, bool locked);
    // Sets how a lock behaves from now on.
    bool SetMode(const std::string& address, LockMode mode);
    bool SetDelay(const std::string& address, int ms);
    bool SetBattery(const std::string& address, int percent);
    void PublishSystemReport();
    void PublishDiscoveryRequest();

    std::optional<VirtualDevice> Device(const std::string& address) const;
    std::vector<VirtualDevice> Devices() const;
    // The locks of the supported model, as the cloud should see them, in device-list order.
    Json ExpectedLockInfo(const std::string& address) const;  // null when there is no such lock
    Json ExpectedLockList() const;
    void PrintDevices() const;

    // Commands received so far, and waiting for one of a type (and address, unless empty).
    std::size_t CountSeen(const std::string& type, const std::string& address = "") const;
    bool WaitSeen(const std::string& type, const std::string& address, std::size_t count, std::chrono::milliseconds timeout);
    // The number of commands seen so far, and waiting for one seen after that many.
    std::size_t SeenTotal() const;
    bool WaitSeenAfter(const std::string& type, const std::string& address, std::size_t index, std::chrono::milliseconds timeout);
    std::optional<SeenCommand> LastSeen(const std::string& type, const std::string& address = "") const;
    // Discovery reports the application sent.
    std::vector<Json> DiscoveryReports() const;

    const HubOptions& options() const { return options_; }

private:
    void OnMessage(const HubMessageIn& in);
    void Record(const std::string& type, const std::string& address, const Json& val);
    void OnDoorLock(const std::string& type, const std::string& address, const Json& msg);
    void OnUserCode(const std::string& type, const std::string& address, const Json& msg);
    void OnSchedule(const std::string& type, const std::string& address, const Json& msg);
    void OnCore(const Json& msg);
    void OnCloudBridge(const Json& msg);
    void ReportLock(const std::string& address);
    void SendUsersReport(const VirtualDevice& d);
    Json CoreDevice(const VirtualDevice& d) const;
    VirtualDevice* Find(const std::string& address);
    const VirtualDevice* Find(const std::string& address) const;

    HubOptions options_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<VirtualDevice> devices_;
    std::vector<SeenCommand> seen_;
    std::vector<Json> discovery_reports_;
    Timers timers_;
    std::unique_ptr<MqttLink> link_;
};

}  // namespace sim
