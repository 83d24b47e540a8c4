// A command worker over the registry's queues with the registry's test
// configuration; the queues are emptied and the schedules cleared after each
// test.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "control/CommandTestSupport.h"
#include "control/CommandThread.h"
#include "queue/QueueFixture.h"
#include "queue/RegistryFixture.h"

class CommandQueueTest : public testing::Test {
protected:
    void TearDown() override
    {
        takeAllQueued([](ConcreteEmailQueue*, Recipient*) {});
        clearAllSchedules();
    }

    std::string run(Ptr<StringObject> (CommandThread::*handler)(const ArgList&),
                    std::initializer_list<std::pair<const char*, const char*>> pairs)
    {
        return cmdtest::runHandler(*_thread, handler, pairs);
    }

    KeepMainLog _log;
    ConfigDir _dir;
    PublishedConfig _config{loadTestConfig(_dir, registryConfigText())};
    Ptr<CommandThread> _thread{new CommandThread(nullptr)};
};
