// The recipient budget: what reservations take and give back, what a
// recipient weighs, and how reception and batch files meet its bounds.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/status.h"
#include "spool/RecipientBudget.h"
#include "spool/SpoolFileWriter.h"
#include "spool/SpoolFixture.h"

namespace {

using namespace spoolfix;

TEST(RecipientBudgetTest, ReservationsTakeUpToEachBoundAndGiveBackWhenDestroyed)
{
    RecipientBudget budget;
    budget.setBounds(5, 10 * RecipientBudget::assumedBytes);
    budget.enterQueued(2);
    {
        RecipientBudget::Reservation a(budget);
        EXPECT_TRUE(a.tryAdd(2, 2 * RecipientBudget::assumedBytes));
        RecipientBudget::Reservation b(budget);
        EXPECT_TRUE(b.tryAdd(1, RecipientBudget::assumedBytes));
        // The count is at its bound: nothing more, however small.
        EXPECT_FALSE(b.tryAdd(1, 1));
        EXPECT_EQ(5, budget.count());
        EXPECT_EQ(1, b.count());
        a.releaseAll();
        EXPECT_EQ(3, budget.count());
        // The bytes bound holds on its own: 8 bytes' worth is past it.
        EXPECT_FALSE(b.tryAdd(1, 8 * RecipientBudget::assumedBytes));
        EXPECT_EQ(3, budget.count());
        EXPECT_EQ(3 * RecipientBudget::assumedBytes, budget.bytes());
        EXPECT_TRUE(b.tryAdd(2, 7 * RecipientBudget::assumedBytes));
    }
    EXPECT_EQ(2, budget.count());
    EXPECT_EQ(2 * RecipientBudget::assumedBytes, budget.bytes());
    budget.leaveQueued(2);
    EXPECT_EQ(0, budget.count());
    EXPECT_EQ(0, budget.bytes());

    // Queued recipients are counted whatever the bounds; off bounds refuse
    // nothing.
    budget.enterQueued(9);
    EXPECT_FALSE(budget.tryReserve(1, 1));
    budget.setBounds(-1, -1);
    EXPECT_TRUE(budget.tryReserve(1000, int64_t(1) << 40));
    budget.release(1000, int64_t(1) << 40);
    budget.leaveQueued(9);
}

TEST(RecipientBudgetTest, ARecipientWeighsItsRecordAtLeastTheAssumedSize)
{
    EXPECT_EQ(1398, RecipientBudget::assumedBytes);
    // The automatic count and the bytes bound agree for recipients of the
    // assumed size.
    EXPECT_EQ(2048 * 750 * RecipientBudget::assumedBytes, RecipientBudget::bytesForMemory(2048));

    Ptr<Message> m(new Message());
    Recipient small(m);
    small.address = "a@b.example";
    EXPECT_EQ(RecipientBudget::assumedBytes, RecipientBudget::weigh(small));
    Recipient large(m);
    large.address = "a@b.example";
    large.origRecipient = String(std::string(8000, 'o').c_str());
    int64_t withOrcpt = RecipientBudget::weigh(large);
    EXPECT_GT(withOrcpt, 8000);
    EXPECT_LT(withOrcpt, 8100);
    large.defineVariable(SSTR("v"), StringDsc(std::string(5000, 'x').c_str()));
    EXPECT_GT(RecipientBudget::weigh(large), withOrcpt + 5000);
}

TEST(RecipientBudgetTest, AnExpansionIsCountedBesideTheRecipientsWaitingForIt)
{
    RecipientBudget budget;
    budget.setBounds(10, -1);
    // Ten recipients waiting to be expanded fill the count; the expansion
    // of one of them still has room beside them.
    budget.enterQueued(10);
    RecipientBudget::Reservation room(budget);
    EXPECT_FALSE(room.tryAdd(4, 0));
    EXPECT_TRUE(room.tryAddBeside(4, 0, 10, 0));
    // With six others held (four queued, two being received), four more
    // still fit beside the ten waiting, five do not.
    room.releaseAll();
    budget.enterQueued(4);
    budget.reserve(2, 0);
    EXPECT_FALSE(room.tryAddBeside(5, 0, 10, 0));
    EXPECT_TRUE(room.tryAddBeside(4, 0, 10, 0));
    room.releaseAll();
    // An expansion larger than the bound alone waits until nothing else is
    // held, then is taken.
    EXPECT_FALSE(budget.fitsAlone(25, 0));
    EXPECT_FALSE(room.tryAddBeside(25, 0, 10, 0));
    budget.release(2, 0);
    budget.leaveQueued(4);
    EXPECT_TRUE(room.tryAddBeside(25, 0, 10, 0));
    room.releaseAll();
    budget.leaveQueued(10);
    EXPECT_EQ(0, budget.count());
}

class BudgetWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.set("spool-max-recipients", {"5"});
        ASSERT_TRUE(env.start()) << env.error;
        before = RecipientBudget::shared().count();
        ASSERT_EQ(0, before);
    }

    static void open(SpoolFileWriter& w)
    {
        w.open(gSpool.newMessage(0));
        w.setOriginator(SSTR("s@x.example"));
    }

    // Adds n recipients to w's message; the number added before a refusal,
    // with its text in refusal.
    int add(SpoolFileWriter& w, int n, std::string* refusal = nullptr, int orcpt = 0)
    {
        for (int i = 0; i < n; ++i) {
            std::unique_ptr<Recipient> r(w.newRecipient());
            r->address = StringDsc(("r" + std::to_string(next++) + "@y.example").c_str());
            if (orcpt > 0)
                r->origRecipient = String(std::string(orcpt, 'o').c_str());
            try {
                w.addRecipient(r.get());
            } catch (const SpoolFileIOException& e) {
                EXPECT_EQ(StatusSpoolAtMaxRcpts, e.getStatus());
                if (refusal)
                    *refusal = text(e);
                return i;
            }
        }
        return n;
    }

    static std::string text(const Exception& e)
    {
        return std::string(e.getMessage().pointer, static_cast<size_t>(e.getMessage().length));
    }

    SpoolEnv env;
    int64_t before = 0;
    int next = 0;
};

// Two messages received at once share the bound: the second sees the
// first's recipients, and has their room once the first is given up.
TEST_F(BudgetWriterTest, MessagesStillBeingReceivedCountAgainstEachOther)
{
    SpoolFileWriter a;
    SpoolFileWriter b;
    open(a);
    open(b);
    EXPECT_EQ(3, add(a, 3));
    std::string refusal;
    EXPECT_EQ(2, add(b, 3, &refusal));
    EXPECT_EQ("Maximum number of recipients reached (5 in queue)", refusal);
    EXPECT_EQ(5, RecipientBudget::shared().count());
    a.abort();
    EXPECT_EQ(2, RecipientBudget::shared().count());
    EXPECT_EQ(3, add(b, 3));

    // A stored message's recipients are held until its list is given up
    // (the queues count them from then on).
    b.writeln(SSTR("Subject: t"));
    Ptr<SpoolFileWriter::RecipientList> stored = b.close(nullptr, nullptr);
    EXPECT_EQ(5u, stored->list.Count());
    EXPECT_EQ(5, RecipientBudget::shared().count());
    stored = nullptr;
    EXPECT_EQ(0, RecipientBudget::shared().count());

    // A writer destroyed with its message open gives its recipients back.
    {
        SpoolFileWriter c;
        open(c);
        EXPECT_EQ(4, add(c, 4));
        EXPECT_EQ(4, RecipientBudget::shared().count());
    }
    EXPECT_EQ(0, RecipientBudget::shared().count());
}

// Recipients far larger than the assumed size count for their size.
TEST_F(BudgetWriterTest, LargeRecipientsMeetTheBytesBound)
{
    RecipientBudget::shared().setBounds(1000, 4 * RecipientBudget::assumedBytes + 100);
    SpoolFileWriter a;
    open(a);
    std::string refusal;
    EXPECT_EQ(2, add(a, 3, &refusal, 2000));
    EXPECT_EQ("Maximum number of recipients reached (2 in queue)", refusal);
    EXPECT_EQ(0, add(a, 1, nullptr, 2000));
    EXPECT_EQ(1, add(a, 1));
    a.abort();
    EXPECT_EQ(0, RecipientBudget::shared().bytes());
}

// A batch file's writer counts the recipients past the budget, and close
// refuses the message: whether they could ever fit is then known.
TEST_F(BudgetWriterTest, AFileCountsItsRecipientsPastTheBudget)
{
    struct Case {
        int queued;
        int recipients;
        bool fitsAlone;
    };
    for (const Case& c : {Case{1, 6, false}, Case{1, 5, true}, Case{4, 2, true}}) {
        RecipientBudget::shared().enterQueued(c.queued);
        SpoolFileWriter w;
        open(w);
        w.setCountPastBudget(true);
        EXPECT_EQ(c.recipients, add(w, c.recipients));
        EXPECT_EQ(5 - c.queued, w.getRecipientCount());
        EXPECT_EQ(c.fitsAlone, w.recipientsFitAlone()) << c.recipients;
        w.writeln(SSTR("Subject: t"));
        try {
            w.close(nullptr, nullptr);
            ADD_FAILURE() << "stored";
        } catch (const SpoolFileIOException& e) {
            EXPECT_EQ(StatusSpoolAtMaxRcpts, e.getStatus());
            EXPECT_EQ("Maximum number of recipients reached (5 in queue)", text(e));
        }
        w.abort();
        RecipientBudget::shared().leaveQueued(c.queued);
        EXPECT_EQ(0, RecipientBudget::shared().count());
    }
}

}  // namespace
