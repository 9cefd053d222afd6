// FixConnChecker: the process-wide watchdog of the messaging client. Every
// tick (one second; tests may shorten it through GData::checker_tick_ms) it
// fails asynchronous requests that waited past their timeout (-507); every
// tenth tick it sends heartbeats to silent connections, closes those silent
// for longer than "checklan-timeout", and writes the slow-callback
// statistics. With "fixapi-nocheck" it does nothing.
//
// Created and started by the globals' start-up, stopped and joined by their
// shut-down. It visits connections without holding the connection-list lock
// while it calls back, so a reply callback may use any call, Fix_Close
// included.
#pragma once

#include "qzcom/runtime/qz_event.h"
#include "qzcom/runtime/qz_thread.h"

namespace fixapi {

class GData;

class FixConnChecker : public qzbaselib::CQzThread {
public:
    explicit FixConnChecker(GData* globals);
    ~FixConnChecker() override;

    unsigned Run() override;
    // Sets the stop request, wakes the thread and joins it.
    void StopAndJoin();

private:
    GData* m_globals;
    qzbaselib::CQzEvent m_event;
};

}  // namespace fixapi
