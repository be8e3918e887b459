// qorva-lokmar: links the hub's door locks to the maker's cloud.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "app/cli.h"
#include "app/config_check.h"
#include "app/daemon.h"
#include "app/diagnose.h"
#include "base/log.h"
#include "app/version.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string message;
    auto cl = lokmar::ParseCommandLine(argc > 0 ? argv[0] : "qorva-lokmar", args, &message);
    if (!cl) {
        std::cerr << message;
        return 2;
    }
    if (cl->version) {
        std::cout << lokmar::VersionText() << std::flush;
        return 0;
    }
    std::string work_dir = cl->work_dir;
    // A check is not a start: it prints only what it finds.
    if (cl->check) return lokmar::RunConfigurationCheck(work_dir.empty() ? "./" : work_dir, std::cout, std::cerr);
    // Nor is a diagnosis: it tries what a start needs and changes nothing.
    if (cl->diagnose) return lokmar::RunDiagnosis(work_dir.empty() ? "./" : work_dir, cl->json, std::cout);
    if (!work_dir.empty())
        std::cout << "Work dir  " << work_dir << std::endl;
    else
        work_dir = "./";

    // SIGTERM, SIGINT and SIGHUP are taken by one thread of ours, so every other thread runs
    // undisturbed and shutdown happens in order.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    lokmar::Daemon daemon;
    std::atomic<bool> exiting{false};
    std::thread signal_thread([&] {
        bool stopping = false;
        for (;;) {
            int sig = 0;
            if (sigwait(&signals, &sig) != 0) continue;
            if (exiting) return;
            if (sig == SIGHUP) {
                // An outside rotation moved the log file away.
                lokmar::logx::Reopen();
                continue;
            }
            // Later stop signals find the shutdown under way; they are taken here and change nothing.
            if (stopping) continue;
            stopping = true;
            lokmar::logx::Info("Signal ", sig, " received, shutting down");
            daemon.RequestStop();
        }
    });
    auto stop_signal_thread = [&] {
        exiting = true;
        pthread_kill(signal_thread.native_handle(), SIGTERM);
        signal_thread.join();
    };

    const int status = daemon.Start(work_dir);
    if (status != 0) {
        stop_signal_thread();
        return status;
    }
    daemon.Run();
    daemon.Shutdown();
    stop_signal_thread();
    return 0;
}
