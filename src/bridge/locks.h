#pragma once
// Locking, unlocking and reading a door lock: the cloud's lock commands and the locks' reports.
// Runs on the bridge's executor.
#include <string>

#include "bridge/pending_answers.h"
#include "bus/bus_client.h"
#include "store/pending_store.h"

namespace lokmar::bridge {

class Locks {
public:
    Locks(store::PendingStore& pending, bus::BusClient& bus, PendingAnswers& answers)
        : pending_(pending), mqt_(bus), answers_(answers) {}
    Locks(const Locks&) = delete;
    Locks& operator=(const Locks&) = delete;

    // Records the request, then sends the lock its command; the lock's report answers it.
    void CmdLockSet(const cloud::Command& cmd);
    // Records the request, then asks the hub core for its device list, which answers it.
    void CmdLockGet(const cloud::Command& cmd);
    void EvtLockReport(const bus::InboundMessage& in);

private:
    store::PendingStore& pending_;
    bus::BusClient& mqt_;
    PendingAnswers& answers_;
};

}  // namespace lokmar::bridge
