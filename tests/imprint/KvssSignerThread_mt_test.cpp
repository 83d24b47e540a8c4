// Several signing workers on one signing queue at once, each with its own
// session: every recipient is signed exactly once.
#include "imprint/KvssSignerThread.h"

#include <gtest/gtest.h>

#include <string>

#include "delivery/DeliveryFixture.h"
#include "imprint/ImprintFixture.h"
#include "imprint/WorkerFixture.h"

namespace {

using dlvfix::DeliveryEnv;
using impfix::KvssServer;

TEST(KvssSignerThreadMt, WorkersShareAQueueAndSignEachRecipientOnce)
{
    KvssServer server;
    DeliveryEnv env("<kvss>\nport " + std::to_string(server.port()) + "\n</kvss>\n"
                    "<domain sig.test>\ntype discard\nkvss-sign yes\n</domain>\n");
    constexpr int kMessages = 24;
    constexpr int kWorkers = 4;
    dlvfix::StoreOptions o;
    o.lines = {"From: s@x.example", "Date: Mon, 1 Jan 2024 10:00:00 +0000", "", "body"};
    for (int i = 0; i < kMessages; ++i) {
        std::string a = "u" + std::to_string(i) + "@sig.test";
        env.store({a.c_str()}, o);
    }
    ASSERT_EQ(kMessages, env.queued("{kvssSigner}"));
    Ptr<EmailQueue> queue = env.queue("{kvssSigner}");
    ASSERT_TRUE(queue);

    impfix::runWorkersAtOnce<KvssSignerThread>(queue, kWorkers);

    impfix::expectEachCopiedOnce("sig.test", [](Recipient* r) { return r->wasKvssSigned(); }, kMessages);
    EXPECT_EQ(static_cast<size_t>(kMessages), server.events("\"line\": \".F\"").size());
    // One session per assignment, none per message.
    EXPECT_EQ(static_cast<size_t>(kWorkers), server.connections());
}

}  // namespace
