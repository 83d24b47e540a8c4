// Helpers of the alias queue and alias thread tests: a fake clock, and a
// spool with stored messages plus a published routing configuration with an
// aliases file, whose expansions the test runs on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "queue/AliasQueue.h"
#include "queue/QueueDomainFixture.h"
#include "queue/QueueFixture.h"
#include "queue/Queues.h"
#include "queue/RegistryFixture.h"
#include "spool/SpoolFileWriter.h"
#include "spool/SpoolFixture.h"
#include "support/TestThread.h"

namespace aliasfix {

inline std::string text(const StringDsc& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

class FakeTime {
public:
    explicit FakeTime(int64_t t) { set(t); }
    ~FakeTime() { BinaryTime::clearFakeTime(); }
    void set(int64_t t) { BinaryTime::setFakeTime(BinaryTime(t)); }
};

// A spool with one stored message and the routing configuration with an
// aliases file, published; the alias thread's expansion runs on the test's
// thread.
class AliasExpansionTest : public ::testing::Test {
protected:
    AliasExpansionTest()
        : config(loadTestConfig(dir, std::string(registryConfigText()) + "trace-alias-expansion yes\n",
                                "joe: ann, bob@remote.test\nann2: ann\n")),
          published(config), trace(new RecordingTrace()), thread(AliasQueue::getInstance())
    {
        thread.setLogSink(Ptr<TraceSink>(trace));
    }
    void SetUp() override { ASSERT_TRUE(env.start()) << env.error; }
    ~AliasExpansionTest() override
    {
        clearAllSchedules();
        drainRegistry();
    }

    // Stores a message from sender@origin.test to the addresses.
    Ptr<SpoolFileWriter::RecipientList> store(std::initializer_list<const char*> addresses)
    {
        SpoolFileWriter writer;
        message = gSpool.newMessage(0);
        writer.open(message);
        writer.setOriginator(SSTR("sender@origin.test"));
        for (const char* a : addresses) {
            Recipient* r = writer.newRecipient();
            r->address = a;
            writer.addRecipient(r);
            delete r;
        }
        writer.writeln(SSTR("Subject: test"));
        writer.writeln(SSTR(""));
        writer.writeln(SSTR("body"));
        return writer.close(nullptr, nullptr);
    }
    // Enters the stored recipients and takes their group from the queue.
    void enterAndTake(Ptr<SpoolFileWriter::RecipientList> stored, List<Recipient>& group)
    {
        Queues::enter(stored->list, Ptr<const OvConfig>(config), 0);
        ASSERT_TRUE(stored->list.IsEmpty());
        AliasQueue::getInstance()->getRecipients(group);
    }
    // "queue:address" of every recipient in gQueues, taken out.
    std::vector<std::string> drainRegistry()
    {
        std::vector<std::string> out;
        takeAllQueued([&](ConcreteEmailQueue* q, Recipient* r) {
            std::string entry = text(q->getQueueName()) + ":" + text(r->address);
            if (r->isReport)
                entry += " report " + text(r->reportData().formatStatus());
            out.push_back(entry);
        });
        clearAllSchedules();
        gQueues.purge();
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> traced(const char* prefix)
    {
        std::vector<std::string> out;
        for (const std::string& l : trace->taken())
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }

    KeepMainLog keepLog;
    spoolfix::SpoolEnv env;
    ConfigDir dir;
    Ptr<OvConfig> config;
    PublishedConfig published;
    Ptr<RecordingTrace> trace;
    AliasThread thread;
    Ptr<Message> message;
};

}  // namespace aliasfix
