// Several imprinting workers on one imprinting queue at once, each with its
// own multiplexer connection: every recipient is imprinted exactly once.
#include "imprint/VuRevirirerThread.h"

#include <gtest/gtest.h>

#include <string>

#include "delivery/DeliveryFixture.h"
#include "imprint/ImprintFixture.h"
#include "imprint/WorkerFixture.h"

namespace {

using dlvfix::DeliveryEnv;
using impfix::Multiplexer;

TEST(VuRevirirerThreadMt, WorkersShareAQueueAndImprintEachRecipientOnce)
{
    Multiplexer mux;
    DeliveryEnv env("<gm-imprinter>\naccount-id 11\nimprinter-id 22\nimprinter-password secret\n"
                    "multiplexer-port " + std::to_string(mux.port()) + "\n</gm-imprinter>\n"
                    "<domain imp.test>\ntype discard\nadd-gm-token yes\n</domain>\n");
    constexpr int kMessages = 24;
    constexpr int kWorkers = 4;
    for (int i = 0; i < kMessages; ++i) {
        std::string a = "u" + std::to_string(i) + "@imp.test";
        env.store({a.c_str()});
    }
    ASSERT_EQ(kMessages, env.queued("{vuRevirirer}"));
    Ptr<EmailQueue> queue = env.queue("{vuRevirirer}");
    ASSERT_TRUE(queue);

    impfix::runWorkersAtOnce<VuRevirirerThread>(queue, kWorkers);

    impfix::expectEachCopiedOnce("imp.test", [](Recipient* r) { return r->wasGmImprinted(); }, kMessages);
    EXPECT_EQ(static_cast<size_t>(kMessages), mux.events("\"event\": \"token\"").size());
    // One connection per worker, none per message.
    EXPECT_EQ(static_cast<size_t>(kWorkers), mux.events("\"event\": \"connect\"").size());
}

}  // namespace
