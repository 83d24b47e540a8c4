// Running a DNS query dispatcher on a test or benchmark thread.
#pragma once

#include <exception>

#include "dns/QueryDispatcher.h"
#include "lang/Exception.h"

// Runs the dispatcher until its thread is interrupted; any other failure is
// handed to onError and the dispatcher runs on.
template <class OnError>
void runDispatcher(dns::QueryDispatcher& dispatcher, OnError onError)
{
    for (;;) {
        try {
            dispatcher.run();
        } catch (const InterruptedException&) {
            return;
        } catch (const std::exception& e) {
            onError(e);
        }
    }
}
