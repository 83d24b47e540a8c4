// The queues, configuration and run state the console pages read, for the
// page tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "queue/QueueFixture.h"
#include "queue/RegistryFixture.h"
#include "runtime/TrafficStats.h"
#include "runtime/ov.h"

// The run state as start-up and shutdown set it.
inline void setRunState(bool started, bool stopping = false, int64_t startTime = 1277856000)
{
    Monitor::Synchronizer sync(gRunState);
    gRunState.starting = started;
    gRunState.running = false;
    gRunState.stopping = stopping;
    gRunState.startTime = BinaryTime(startTime);
}

// A started daemon with no traffic yet; the queues are emptied afterwards.
class PagesFixture : public testing::Test {
protected:
    void SetUp() override
    {
        gTrafficStats.reset();
        setRunState(true);
    }
    void TearDown() override
    {
        takeAllQueued([](ConcreteEmailQueue*, Recipient*) {});
        clearAllSchedules();
        setRunState(false);
        gTrafficStats.reset();
    }

    KeepMainLog _log;
    ConfigDir _dir;
    PublishedConfig _config{loadTestConfig(_dir, registryConfigText())};
};
