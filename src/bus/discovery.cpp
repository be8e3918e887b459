/*
 * Builds a fixed discovery record and publishes it as a report for each message its handler gets
 * on the request topic. Start subscribes first and then registers the handler, which runs on the
 * bus client's dispatch thread. Stop removes the handler, and the destructor calls it, so the
 * handler does not outlive the object it captured.
 */
#include "bus/discovery.h"

#include "base/log.h"

namespace lokmar::bus {

Json DiscoveryRecord() {
    Json adapter = Json::object();
    adapter["fw_version"] = "all";
    adapter["technology"] = "qorva-lokmar";
    adapter["hw_dependency"] = nullptr;
    adapter["network_management_type"] = "";

    Json r = Json::object();
    r["resource_name"] = "qorva-lokmar";
    r["resource_type"] = "app";
    r["resource_full_name"] = "";
    r["description"] = "";
    r["author"] = LOKMAR_AUTHOR;
    r["version"] = "1";
    r["package_name"] = "qorva-lokmar";
    r["state"] = "";
    r["app_info"] = Json::object();
    r["adapter_info"] = adapter;
    r["config_required"] = false;
    r["configs"] = nullptr;
    r["props"] = nullptr;
    r["doc_url"] = "";
    r["is_instance_configurable"] = false;
    r["instance_id"] = "1";
    return r;
}

DiscoveryResponder::DiscoveryResponder(BusClient& bus, std::string request_topic, std::string report_topic, Json record)
    : bus_(bus),
      request_topic_(std::move(request_topic)),
      report_topic_(std::move(report_topic)),
      record_(std::move(record)) {}

DiscoveryResponder::~DiscoveryResponder() { Stop(); }

void DiscoveryResponder::Start() {
    bus_.Subscribe(request_topic_);
    // Any message on the request topic is a request, whatever its type, service or content.
    // Answered where the bus client dispatches: publishing only hands the report over.
    bus_.RegisterHandler(kChannelName, [this](const InboundMessage&) {
        logx::Debug("New responder request");
        // The record is copied into a new message with its own uid. No request is passed to New,
        // so the report's corid stays empty.
        HubMessage report = HubMessage::New("evt.discovery.report", "system", "object", record_);
        if (const auto err = bus_.PublishToTopic(report_topic_, report); !err.empty()) logx::Error(err);
    }, ChannelFilter{request_topic_, "*", "*"});
    started_ = true;
}

void DiscoveryResponder::Stop() {
    // Clearing the flag while reading it lets the destructor follow an explicit Stop, or a Start
    // that never came, without unregistering twice.
    if (!std::exchange(started_, false)) return;
    bus_.UnregisterHandler(kChannelName);
}

}  // namespace lokmar::bus
