/*
 * Keeps the application, connection, auth and config states and fans system events out to named
 * listeners, with busMux_ guarding both the states and the listener table. A change of application
 * state goes through SetAppState, which stores it and offers a STATE event to each subscribed
 * queue; the other three setters only store. Publish sends an EVENT first and, for some names,
 * then drives the application state itself. WaitForState is built on the same queues, and
 * Interrupt closes them for shutdown.
 */
#include "base/lifecycle.h"

#include "base/log.h"

namespace lokmar {

nlohmann::ordered_json AppStatesJson(const AppStates& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["app"] = s.App;
    j["connection"] = s.Connection;
    j["config"] = s.Config;
    j["auth"] = s.Auth;
    j["last_error_text"] = s.LastErrorText;
    j["last_error_code"] = s.LastErrorCode;
    return j;
}

State Lifecycle::AppState() const {
    std::lock_guard l(busMux_);
    return appState_;
}
State Lifecycle::PreviousAppState() const {
    std::lock_guard l(busMux_);
    return previousAppState_;
}
State Lifecycle::ConnectionState() const {
    std::lock_guard l(busMux_);
    return connectionState_;
}
State Lifecycle::AuthState() const {
    std::lock_guard l(busMux_);
    return authState_;
}
State Lifecycle::ConfigState() const {
    std::lock_guard l(busMux_);
    return configState_;
}
void Lifecycle::SetConnectionState(const State& s) {
    std::lock_guard l(busMux_);
    connectionState_ = s;
}
void Lifecycle::SetAuthState(const State& s) {
    std::lock_guard l(busMux_);
    authState_ = s;
}
void Lifecycle::SetConfigState(const State& s) {
    std::lock_guard l(busMux_);
    configState_ = s;
}

// One lock covers all four reads, so the states belong to the same moment, which separate getter
// calls would not ensure. The error text and code are left empty here.
AppStates Lifecycle::GetAllStates() const {
    std::lock_guard l(busMux_);
    return AppStates{appState_, connectionState_, configState_, authState_, "", ""};
}

// Publishers never wait for listeners: a full queue misses the event.
void Lifecycle::OfferLocked(const SystemEvent& e, const char* what) {
    // The caller must hold busMux_, since the table is walked here without locking.
    for (auto& [name, ch] : systemEventBus_) {
        if (!ch->TryPush(e)) logx::Warn("<sysEvt> ", what, " listener ", name, " is busy , event dropped");
    }
}

void Lifecycle::SetAppState(const State& s, std::optional<Params> params) {
    std::lock_guard l(busMux_);
    previousAppState_ = appState_;
    appState_ = s;
    logx::Debug("<sysEvt> New system state = ", s);
    OfferLocked(SystemEvent{"STATE", "", s, "sys", std::move(params)}, "State");
}

// Type, State and Params of the passed event are overwritten, so parameters must come through the
// argument.
void Lifecycle::Publish(SystemEvent event, const std::string& /*source*/, std::optional<Params> params) {
    {
        std::lock_guard l(busMux_);
        event.Type = "EVENT";
        event.State = appState_;
        event.Params = std::move(params);
        OfferLocked(event, "Event");
    }
    // The lock is released by now because SetAppState takes it itself. From IN_PROGRESS,
    // "CONFIGURED" gives a listener three entries: the EVENT still carrying IN_PROGRESS, then
    // STATE CONFIGURED, then STATE RUNNING; the previous state ends as CONFIGURED.
    if (event.Name == "CONFIGURED") {
        SetAppState("CONFIGURED");
        SetAppState("RUNNING");
    } else if (event.Name == "CONF_ERROR") {
        SetAppState("NOT_CONFIGURED");
    } else if (event.Name == "CONFIGURING") {
        SetAppState("IN_PROGRESS");
    }
}

void Lifecycle::PublishEvent(const std::string& name, const std::string& source, std::optional<Params> params) {
    SystemEvent e;
    e.Name = name;
    Publish(std::move(e), source, std::move(params));
}

std::shared_ptr<SystemEventChannel> Lifecycle::Subscribe(const std::string& listener, std::size_t capacity) {
    auto ch = std::make_shared<SystemEventChannel>(capacity);
    std::lock_guard l(busMux_);
    // A subscriber arriving after Interrupt gets an already closed queue, as Interrupt could not
    // have reached it.
    if (interrupted_) ch->Close();
    systemEventBus_[listener] = ch;
    return ch;
}

void Lifecycle::Unsubscribe(const std::string& listener) {
    std::lock_guard l(busMux_);
    systemEventBus_.erase(listener);
}

bool Lifecycle::WaitForState(const std::string& listener, const State& wanted) {
    logx::Debug("<sysEvt> Waiting for state = ", wanted, " , current state = ", AppState());
    // Subscribe before checking, so a change in between is still seen on the queue.
    auto ch = Subscribe(listener, 5);
    {
        std::lock_guard l(busMux_);
        if (appState_ == wanted) {
            systemEventBus_.erase(listener);
            return true;
        }
    }
    bool reached = false;
    // Matches the queued states, not the current one, so a state that was passed through briefly
    // still counts. An empty Pop ends the wait with false.
    while (auto e = ch->Pop()) {
        if (e->Type == "STATE" && e->State == wanted) {
            reached = true;
            break;
        }
    }
    std::lock_guard l(busMux_);
    // A later subscription under the same name may have replaced ours: remove only our own.
    auto it = systemEventBus_.find(listener);
    if (it != systemEventBus_.end() && it->second == ch) systemEventBus_.erase(it);
    return reached;
}

void Lifecycle::Interrupt() {
    std::lock_guard l(busMux_);
    // Stays set: nothing here clears it, so later subscriptions are closed too.
    interrupted_ = true;
    for (auto& [name, ch] : systemEventBus_) ch->Close();
}

}  // namespace lokmar
