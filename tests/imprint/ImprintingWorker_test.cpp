// What the signing and the imprinting worker share, for each of them: the
// resources declared, the thread's name, the state with and without an
// assignment, and an email of another kind failed for good.
#include "imprint/ImprintingWorker.h"

#include <gtest/gtest.h>

#include <string>

#include "delivery/SmtpClientPeers.h"
#include "imprint/ImprintFixture.h"
#include "imprint/KvssSignerThread.h"
#include "imprint/VuRevirirerThread.h"
#include "queue/StubQueue.h"

namespace {

using impfix::txt;
using smtpclient::RecordingEmail;

// Holds both worker kinds to the same behaviour by calling their methods directly, on workers
// built with a null argument. The first test reaches them through ImprintingWorker pointers and a
// table of expected texts; the second calls sign and imprint, which differ in their arguments, and
// expects one identical failure from both.
TEST(ImprintingWorker, EachKindDeclaresAThreadTheSpoolFileAndTheConnectionAndNamesItsActivity)
{
    KvssSignerThread signer(nullptr);
    VuRevirirerThread imprinter(nullptr);
    const struct {
        ImprintingWorker* worker;
        const char* name;
        const char* queue;
        const char* state;
    } cases[] = {
        {&signer, "KvssSigner", "{kvssSigner}", "signing {kvssSigner}"},
        {&imprinter, "vuRevirirer", "{vuRevirirer}", "imprinting {vuRevirirer}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Resources r = c.worker->getMaxResources();
        EXPECT_EQ(Resources(1, 2, 1).nofile.value(), r.nofile.value());
        EXPECT_EQ(Resources(1, 2, 1).threads.value(), r.threads.value());
        EXPECT_EQ(c.name, txt(c.worker->getName()));
        // Must be read before assignWork, as the state changes once a queue is assigned.
        EXPECT_EQ("idle", txt(c.worker->getState()));
        // The queue's name is what appears after the verb in the expected state.
        c.worker->assignWork(Ptr<EmailQueue>(new StubQueue(c.queue)), 0, nullptr);
        EXPECT_EQ(c.state, txt(c.worker->getState()));
    }
}

TEST(ImprintingWorker, EmailOfAnotherKindFailsForGood)
{
    const char* const kFailed = "fail 05000000 x-orvn;internal error: invalid email type";
    {
        KvssSignerThread signer(nullptr);
        Ptr<RecordingEmail> email(new RecordingEmail({"u@sig.test"}, ""));
        // RecordingEmail is not a kind the signer accepts, so the failure must be reported through
        // the email itself, here for its single recipient.
        signer.sign(email, nullptr, QueueSettings());
        EXPECT_EQ(kFailed, email->outcome[0]);
    }
    {
        VuRevirirerThread imprinter(nullptr);
        Ptr<RecordingEmail> email(new RecordingEmail({"u@imp.test"}, ""));
        imprinter.imprint(email, QueueSettings());
        EXPECT_EQ(kFailed, email->outcome[0]);
    }
}

}  // namespace
