#include "app/daemon.h"

#include <iostream>

#include "base/file_util.h"
#include "base/log.h"
#include "base/service_notify.h"
#include "app/version.h"

namespace lokmar {

Daemon::Daemon(const Timings& timings) : timings_(timings) {}

Daemon::~Daemon() { Shutdown(); }

int Daemon::Start(const std::string& work_dir) {
    // The reason on standard output, the verdict on standard error: each a line of its own, so
    // that neither runs into the other where both streams meet (a terminal, the journal).
    if (auto err = configs_.Init(work_dir); !err.empty()) {
        std::cout << err << std::endl;
        std::cerr << "Can't copy config file." << std::endl;
        return 2;
    }
    if (auto err = configs_.LoadFromFile(); !err.empty()) {
        std::cout << err << std::endl;
        std::cerr << "Can't load config file." << std::endl;
        return 2;
    }
    // Start-up reads its own copy: once started, the router may change the live record from its
    // thread (cmd.config.extended_set, cmd.log.set_level).
    const Configs cfg = configs_;
    logging_set_up_ = true;
    if (auto err = logx::Setup(cfg.LogFile, cfg.LogLevel, cfg.LogFormat); !err.empty())
        std::cerr << "Can't use log file: " << err << std::endl;

    logx::Info(BuildLine(), " starting");
    logx::Info("------------------Logging config ------------------");
    logx::Info("Work directory : ", work_dir);
    logx::Info("Loaded config from path: see path below");
    logx::Info(cfg.LogString());
    logx::Info("--------------Starting qorva-lokmar----------------");

    lifecycle_.PublishEvent("CONFIGURING", "main");

    // Configured and logging: the service manager may count the daemon as started (a broker that
    // is down or not yet installed must not hold `systemctl start` for its minutes of attempts).
    // The status says what the daemon is waiting for from the first broker attempt on; each
    // failed attempt then replaces it with its reason, and proves the start alive to the watchdog
    // until the bridge's loop feeds it.
    svc::Service().FeedWatchdogOnStatus(true);
    svc::Service().Ready("connecting to the broker at " + cfg.MqttServerURI);
    bus::BusSettings settings;
    settings.uri = cfg.MqttServerURI;
    settings.client_id = cfg.MqttClientIDPrefix;
    settings.username = cfg.MqttUsername;
    settings.password = cfg.MqttPassword;
    bus_ = std::make_unique<bus::BusClient>(settings, timings_);
    Started({"bus client", [this] { bus_->Interrupt(); }, [this] { bus_->Stop(); }});
    const std::string bus_error = bus_->Connect();
    // A stop ends start-up at the step it reached: every later step is left out, unlogged.
    if (StopRequested()) return 0;
    if (bus_error.empty())
        logx::Info("--------------Connected to broker----------------");
    else
        logx::Error("Can't connect to broker. Error:", bus_error);

    discovery_ = std::make_unique<bus::DiscoveryResponder>(*bus_, "pt:j1/mt:cmd/rt:discovery",
                                                           "pt:j1/mt:evt/rt:discovery", bus::DiscoveryRecord());
    discovery_->Start();
    Started({"discovery responder", [] {}, [this] { discovery_->Stop(); }});

    router_ = std::make_unique<FromHubRouter>(*bus_, lifecycle_, configs_);
    router_->Start();
    Started({"router", [] {}, [this] { router_->Stop(); }});

    for (const auto& topic : bridge::LokmarHandler::Topics()) bus_->Subscribe(topic);
    if (StopRequested()) return 0;

    lifecycle_.SetAppState("RUNNING");
    lifecycle_.SetConnectionState("CONNECTING");

    hub_api_ = std::make_unique<bus::HubApiClient>(cfg.MqttClientIDPrefix, *bus_, true, timings_);
    if (StopRequested()) return 0;
    logx::Info("IsCacheEmpty: ", hub_api_->IsCacheEmpty() ? "true" : "false");

    // The hub side is up and answers discovery. The cloud session comes after, however long the
    // cloud takes.
    svc::Service().SetStatus(svc::ServiceNotifier::Part::Cloud,
                             cfg.DebugMode ? "cloud link off (debug mode)" : "opening the cloud session");
    svc::Service().SetStatus(svc::ServiceNotifier::Part::Broker,
                             bus_error.empty() ? "Connected to the broker at " + cfg.MqttServerURI
                                               : "Broker at " + cfg.MqttServerURI + " not reachable yet (" + bus_error +
                                                     "), retrying in the background");

    const std::string store_dir = JoinPath(cfg.WorkDir, "data", "db");
    handler_ = std::make_unique<bridge::LokmarHandler>(*bus_, store_dir, cfg.DebugMode, cfg.ServerURI,
                                                       cfg.SecurityKey, lifecycle_, *hub_api_, timings_);
    handler_->SetLogFile(cfg.LogFile);
    // The bridge's loop feeds the watchdog from here on.
    svc::Service().FeedWatchdogOnStatus(false);
    // Listed before its long start-up, so that a stop reaches it there. The cloud hears a normal
    // closure before anything else stops.
    Started({"bridge", [this] { handler_->RequestStop(); }, [this] { handler_->Stop(); }});
    if (StopRequested()) return 0;
    // May take long: an unreachable cloud service holds start-up here.
    handler_->Init();
    if (StopRequested()) return 0;
    handler_->Start(cfg.PollTimeSec);
    return 0;
}

void Daemon::Run() {
    while (!StopRequested()) {
        if (!lifecycle_.WaitForState("main", "RUNNING")) break;
        if (!lifecycle_.WaitForState("main", "NOT_CONFIGURED")) break;
    }
}

void Daemon::Started(Running part) {
    std::lock_guard l(objects_mu_);
    running_.push_back(std::move(part));
    if (StopRequested()) running_.back().request_stop();
}

void Daemon::RequestStop() {
    stop_requested_ = true;
    lifecycle_.Interrupt();
    std::lock_guard l(objects_mu_);
    for (auto it = running_.rbegin(); it != running_.rend(); ++it) it->request_stop();
}

void Daemon::Shutdown() {
    if (shut_down_ || !logging_set_up_) return;
    shut_down_ = true;
    svc::Service().Stopping();
    RequestStop();
    std::lock_guard l(objects_mu_);
    for (auto it = running_.rbegin(); it != running_.rend(); ++it) {
        logx::Debug("Stopping the ", it->name);
        it->stop();
    }
    logx::Info("qorva-lokmar stopped");
    logx::Shutdown();
}

}  // namespace lokmar
