/*
 * Drives a RecipientQueue through its public calls and checks the order in which recipients come
 * out and the recipient, group and byte counts. Recipients are built into a list and handed over
 * by enter, then taken out by get, getAll, getAllOld or getAllMatching. What was taken either goes
 * back through putBackForRetry or is reported to updateRemoved before being dropped, since taking
 * alone leaves the counts unchanged. Results are compared as text, with commas between recipients,
 * semicolons between transactions and bars between groups.
 */
#include "queue/RecipientQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "lang/Exception.h"
#include "queue/QueueFixture.h"
#include "queue/RecipientFilter.h"

namespace {

std::string str(const String& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Takes transactions until the queue is empty: "a,b;c;d".
std::string drain(RecipientQueue& q, int max)
{
    std::string out;
    List<Recipient> t;
    // get returns false once nothing is left, which ends the loop. It also asserts that t is empty
    // on entry, so each pass has to end with the Drop.
    while (q.get(t, false, max)) {
        if (!out.empty())
            out += ";";
        out += addressesOf(t);
        // The counts fall only here, so this runs while t still holds the recipients to be
        // counted.
        q.updateRemoved(t);
        t.Drop();
    }
    return out;
}

// Takes one transaction and puts it back as tried, as a failed attempt does.
void tryAndPutBack(RecipientQueue& q, int max)
{
    List<Recipient> t;
    // A fatal assertion leaves only this helper, not the calling test, and needs a void return
    // type.
    ASSERT_TRUE(q.get(t, false, max));
    List2<Recipient> back;
    // Linking moves the recipients over and leaves t empty; back then holds them as its single
    // group.
    back.LinkAfter(nullptr, t);
    // No updateRemoved here: recipients that are out for delivery are still counted, so putting
    // them back must not change the totals.
    q.putBackForRetry(back);
}

// Frees every group taken out of the queue, as finished deliveries do.
void freeAll(RecipientQueue& q, List2<Recipient>& groups)
{
    for (List<Recipient> g; groups.UnlinkFirst(g);) {
        q.updateRemoved(g);
        g.Drop();
    }
}

// Parts of one message share a group, while its report recipient gets a group of its own.
TEST(RecipientQueueTest, EnterGroupsByMessageAndReportFlag)
{
    RecipientQueue q;
    Ptr<Message> m = makeMessage(1000, 3);
    List<Recipient> l;
    addRecipients(l, m, {"a@x", "b@x", "c@x"});
    q.enter(l);
    EXPECT_TRUE(l.IsEmpty());
    EXPECT_EQ(1, q.getRcptGroupCount());
    // The file now holds more records than are entered: join the new group.
    m->spoolFile.fileRecipients = 6;
    addRecipients(l, m, {"d@x", "e@x"});
    q.enter(l);
    EXPECT_EQ(1, q.getRcptGroupCount());
    addRecipients(l, m, {"r@x"}, 1700000000, true);
    q.enter(l);
    EXPECT_EQ(2, q.getRcptGroupCount());
    EXPECT_EQ(6, q.getRcptCount());
    // The message size counts once per recipient: 6 recipients of 1000 bytes each make 6000.
    EXPECT_EQ(6000, q.getByteCount());
    // The limit of 10 would hold all six, so the break before r@x comes from the group boundary
    // alone.
    EXPECT_EQ("a@x,b@x,c@x,d@x,e@x;r@x", drain(q, 10));
    EXPECT_EQ(0, q.getRcptCount());
    EXPECT_EQ(0, q.getByteCount());
}

// Four recipients of one message are drained under different limits and flags. In "second with
// headers" the limit is 2: a is taken, b is passed over because it must travel alone, and c fills
// the transaction, giving a,c. Then b goes by itself and d is left for last. Merge, verp and
// reports with their own destination force one recipient per transaction even at limit 10.
TEST(RecipientQueueTest, TransactionsFollowTheLimitAndPerRecipientRules)
{
    struct Case {
        const char* name;
        int max;
        bool merge;
        bool verp;
        int headersAt;   // index with header changes, -1 none
        bool reportWithOwnDestination;
        const char* transactions;
    } cases[] = {
        {"all in one", 10, false, false, -1, false, "a,b,c,d"},
        {"limit 2", 2, false, false, -1, false, "a,b;c,d"},
        {"first with headers", 10, false, false, 0, false, "a;b,c,d"},
        {"second with headers", 2, false, false, 1, false, "a,c;b;d"},
        {"mail merge", 10, true, false, -1, false, "a;b;c;d"},
        {"verp", 10, false, true, -1, false, "a;b;c;d"},
        {"report with destination", 10, false, false, -1, true, "a;b;c;d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecipientQueue q;
        Ptr<Message> m = makeMessage(10, 4);
        m->merge = c.merge;
        m->verp = c.verp;
        List<Recipient> l;
        const char* names[] = {"a", "b", "c", "d"};
        for (int i = 0; i < 4; ++i) {
            RcptSpec s{names[i]};
            // With headersAt at -1 the comparison fails for every i, so no recipient gets header
            // changes.
            s.headers = i == c.headersAt;
            s.report = c.reportWithOwnDestination;
            Recipient* r = makeRecipient(m, s);
            if (c.reportWithOwnDestination)
                r->setReportRecipient("dest@x");
            l.Append(r);
        }
        q.enter(l);
        EXPECT_EQ(c.transactions, drain(q, c.max));
    }
}

// Follows three messages through the new and the tried groups. At the end o1, o2 and o3 share one
// tried group, s has its own, and f is still new.
TEST(RecipientQueueTest, NewGroupsBeforeTriedAndPutBackJoinsTriedGroups)
{
    RecipientQueue q;
    Ptr<Message> old = makeMessage(10, 3);
    Ptr<Message> single = makeMessage(10, 1);
    Ptr<Message> fresh = makeMessage(10, 1);
    List<Recipient> l;
    addRecipients(l, old, {"o1", "o2", "o3"}, 1000);
    q.enter(l);
    List<Recipient> t;
    ASSERT_TRUE(q.get(t, false, 1));
    EXPECT_EQ("o1", addressesOf(t));
    List2<Recipient> back;
    back.LinkAfter(nullptr, t);
    q.putBackForRetry(back);
    EXPECT_TRUE(back.IsEmpty());
    // o2 comes out rather than o1, because o1 now sits in a tried group and new groups are served
    // first.
    ASSERT_TRUE(q.get(t, false, 1));
    EXPECT_EQ("o2", addressesOf(t));
    back.LinkAfter(nullptr, t);
    q.putBackForRetry(back);   // joins the tried group of the same message
    // The entry time 500 is older than the 1000 of o3, yet s still comes out after it below: new
    // groups go in the order they were entered, not by age.
    addRecipients(l, single, {"s"}, 500);
    q.enter(l);
    for (const char* expected : {"o3", "s"}) {
        ASSERT_TRUE(q.get(t, false, 1));
        EXPECT_EQ(expected, addressesOf(t));
        back.LinkAfter(nullptr, t);
        q.putBackForRetry(back);
    }
    // A message with a single stored recipient always makes a new tried group.
    addRecipients(l, fresh, {"f"}, 2000);
    q.enter(l);
    EXPECT_EQ(3, q.getRcptGroupCount());   // new: f; tried: o1,o2,o3 | s
    // New groups first, whatever their age; then the tried groups in order.
    EXPECT_EQ("f;o1,o2,o3;s", drain(q, 10));
}

// After each operation that takes recipients out of a group, or groups out
// of a chain, a later part of the same message still joins the group that is
// left, and a message whose groups are all gone starts a new one.
TEST(RecipientQueueTest, LaterRecipientsJoinWhatIsLeftOfTheirGroup)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing;
        // they work only on the queue they are given.
        void (*reshape)(RecipientQueue& q);
        const char* expected;   // drain(q, 10) after a2 and b enter
    };
    auto enter = [](RecipientQueue& q, const Ptr<Message>& m, std::initializer_list<const char*> addresses,
                    int64_t entry = 1000) {
        List<Recipient> l;
        addRecipients(l, m, addresses, entry);
        q.enter(l);
    };
    const Case cases[] = {
        {"one transaction taken, the rest at the front",
         [](RecipientQueue& q) {
             List<Recipient> t;
             // The limit of 1 takes a0 and leaves a1 at the front, so a2 later joins a1 ahead of
             // o.
             ASSERT_TRUE(q.get(t, false, 1));
             EXPECT_EQ("a0", addressesOf(t));
             q.updateRemoved(t);
             t.Drop();
         },
         "a1,a2;o;b"},
        {"the whole group taken",
         [](RecipientQueue& q) {
             List<Recipient> t;
             // The limit of 10 empties the group of a, so a2 has nothing to join and starts a new
             // group behind o.
             ASSERT_TRUE(q.get(t, false, 10));
             q.updateRemoved(t);
             t.Drop();
         },
         "o;a2;b"},
        {"old recipients taken",
         [](RecipientQueue& q) {
             List2<Recipient> old;
             // The cut-off of 600 catches o, entered at 500, and leaves a0 and a1, entered at
             // 1000.
             ASSERT_TRUE(q.getAllOld(old, BinaryTime(600)));
             EXPECT_EQ("o", groupsOf(old));
             freeAll(q, old);
         },
         "a0,a1,a2;b"},
        {"the first recipients matched",
         [](RecipientQueue& q) {
             ArgList args;
             args.append(StringDsc("rcpt"), StringDsc("a0"));
             List2<Recipient> out;
             // Only a0 matches, so the group is split: a0 moves to out and a1 stays queued for a2
             // to join.
             q.getAllMatching(out, RecipientFilter(args));
             EXPECT_EQ("a0", groupsOf(out));
             freeAll(q, out);
         },
         "a1,a2;o;b"},
        {"everything taken",
         [](RecipientQueue& q) {
             List2<Recipient> all;
             // Both groups leave the queue, so a2 opens the first group and b the second.
             q.getAll(all);
             freeAll(q, all);
         },
         "a2;b"},
        {"tried and put back",
         [](RecipientQueue& q) { tryAndPutBack(q, 10); },
         "o;a2;b;a0,a1"},
    };
    // In the last case a0 and a1 have become a tried group, which a newly entered a2 does not
    // join. It opens a new group behind o, and since new groups drain first the result is
    // o;a2;b;a0,a1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecipientQueue q;
        // Nine stored recipients are more than any case enters, so these messages stay clear of
        // the special rule for a single stored recipient.
        Ptr<Message> a = makeMessage(10, 9);
        Ptr<Message> other = makeMessage(10, 9);
        Ptr<Message> b = makeMessage(10, 9);
        enter(q, a, {"a0", "a1"});
        enter(q, other, {"o"}, 500);
        c.reshape(q);
        enter(q, a, {"a2"});
        enter(q, b, {"b"});
        EXPECT_EQ(c.expected, drain(q, 10));
        // Reaching zero shows that the recipients removed by the reshaping and those drained
        // afterwards were each counted down exactly once.
        EXPECT_EQ(0, q.getRcptCount());
    }

    // Put back into the tried groups: the second part joins the first.
    RecipientQueue q;
    Ptr<Message> m = makeMessage(10, 2);
    enter(q, m, {"x"});
    enter(q, m, {"y"});
    // The first pass puts back x; the second takes y, not x again, because new groups go before
    // tried ones.
    for (int i = 0; i < 2; ++i)
        tryAndPutBack(q, 1);
    EXPECT_EQ(1, q.getRcptGroupCount());
    EXPECT_EQ("x,y", drain(q, 10));
}

// Entering a part of a message, or putting one back, costs the same with
// 20,000 other messages queued as with none: the median time of one call in
// the last 2,000 is close to that in the first 2,000.
TEST(RecipientQueueTest, APartOfAMessageJoinsAtTheSameCostAtAnyQueueLength)
{
    using Clock = std::chrono::steady_clock;
    const int messages = 20000;
    const int block = 2000;
    // Takes the vector by value because nth_element reorders it, and needs at least one element. A
    // median keeps a few calls delayed by the system from deciding the result.
    auto median = [](std::vector<Clock::duration> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    for (bool putBack : {false, true}) {
        SCOPED_TRACE(putBack ? "put back" : "entered");
        RecipientQueue q;
        std::vector<Ptr<Message>> kept;
        std::vector<Clock::duration> first;
        std::vector<Clock::duration> last;
        for (int i = 0; i < messages; ++i) {
            // One of the message's two recipients; the other is elsewhere.
            Ptr<Message> m = makeMessage(10, 2);
            kept.push_back(m);
            List<Recipient> l;
            addRecipients(l, m, {"a@x"});
            List2<Recipient> back;
            if (putBack)
                back.LinkAfter(nullptr, l);
            // The message and the lists are built before the clock starts, so only the queue call
            // itself is measured.
            Clock::time_point start = Clock::now();
            if (putBack)
                q.putBackForRetry(back);
            else
                q.enter(l);
            Clock::duration took = Clock::now() - start;
            if (i < block)
                first.push_back(took);
            else if (i >= messages - block)
                last.push_back(took);
        }
        // Each message forms its own group, so the last calls really run against a queue of about
        // 20,000 groups.
        EXPECT_EQ(messages, q.getRcptGroupCount());
        // The factor and the fixed part leave room for timing noise: with a first median of 1
        // microsecond, the last must stay below 5.
        EXPECT_LT(median(last), median(first) * 3 + std::chrono::microseconds(2));
        List2<Recipient> all;
        q.getAll(all);
        all.Drop();
    }
}

// An ordinary group leaves as a whole when its first recipient is old enough, while report
// recipients are judged singly and may split their group.
TEST(RecipientQueueTest, GetAllOldJudgesOrdinaryGroupsByFirstAndReportsOneByOne)
{
    RecipientQueue q;
    Ptr<Message> m1 = makeMessage(10, 2);
    Ptr<Message> m2 = makeMessage(10, 3);
    List<Recipient> l;
    l.Append(makeRecipient(m1, RcptSpec{"a", 100}));
    l.Append(makeRecipient(m1, RcptSpec{"b", 900}));
    q.enter(l);
    l.Append(makeRecipient(m2, RcptSpec{"r1", 300, true}));
    l.Append(makeRecipient(m2, RcptSpec{"r2", 200, true}));
    l.Append(makeRecipient(m2, RcptSpec{"r3", 700, true}));
    q.enter(l);
    List2<Recipient> old;
    // The cut-off lies one second before the earliest entry, so nothing is taken and old stays
    // empty for the next call.
    EXPECT_FALSE(q.getAllOld(old, BinaryTime(99)));
    EXPECT_EQ(BinaryTime(100), q.getEarliestEntry());
    // Exactly at the cut-off counts as old.
    EXPECT_TRUE(q.getAllOld(old, BinaryTime(300)));
    // The entry time 100 of a takes b along despite its 900. Of the reports, r1 at 300 and r2 at
    // 200 leave, and r3 at 700 stays.
    EXPECT_EQ("a,b|r1,r2", groupsOf(old));
    // The earliest entry is worked out again from what is still queued, which is only r3.
    EXPECT_EQ(BinaryTime(700), q.getEarliestEntry());
    EXPECT_EQ(5, q.getRcptCount());   // counts change only by updateRemoved
    EXPECT_EQ("r3", drain(q, 10));
}

TEST(RecipientQueueTest, GetAllMatchingMovesMatchesAndLosesNothingWhenTheFilterThrows)
{
    RecipientQueue q;
    Ptr<Message> m1 = makeMessage(10, 3);
    Ptr<Message> m2 = makeMessage(10, 2);
    List<Recipient> l;
    l.Append(makeRecipient(m1, RcptSpec{"a@x", 1, false, false, "J1"}));
    l.Append(makeRecipient(m1, RcptSpec{"b@x", 1, false, false, "J2"}));
    // The lower-case job id checks that jobId matching ignores case: c@x must be selected together
    // with a@x.
    l.Append(makeRecipient(m1, RcptSpec{"c@x", 1, false, false, "j1"}));
    q.enter(l);
    l.Append(makeRecipient(m2, RcptSpec{"d@x", 1, false, false, "J1"}));
    l.Append(makeRecipient(m2, RcptSpec{"broken@", 1, false, false, "J1"}));
    q.enter(l);

    ArgList byJob;
    byJob.append(StringDsc("jobId"), StringDsc("J1"));
    List2<Recipient> out;
    q.getAllMatching(out, RecipientFilter(byJob));
    // Selecting by job id takes broken@ without an exception, as its address plays no part in that
    // match.
    EXPECT_EQ("a@x,c@x|d@x,broken@", groupsOf(out));
    List2<Recipient> none;
    q.getAll(none);
    EXPECT_EQ("b@x", groupsOf(none));
    q.putBackForRetry(none);
    q.putBackForRetry(out);

    // Matching by recipient parses each destination; the bad one throws
    // half-way through the second group.
    ArgList byRcpt;
    byRcpt.append(StringDsc("rcpt"), StringDsc("D@X"));
    List2<Recipient> got;
    EXPECT_ANY_THROW(q.getAllMatching(got, RecipientFilter(byRcpt)));
    // d@x matches before broken@ throws, yet it must not be left in the output list; the check
    // below finds it still queued.
    EXPECT_TRUE(got.IsEmpty());
    List2<Recipient> all;
    q.getAll(all);
    // Only the presence of each address is checked, as the order after the failed call does not
    // matter here.
    std::string everything = groupsOf(all);
    for (const char* a : {"a@x", "b@x", "c@x", "d@x", "broken@"})
        EXPECT_NE(std::string::npos, everything.find(a)) << a;
}

TEST(RecipientQueueTest, UpdateRemovedCountsDownAndRefusesToGoBelowZero)
{
    RecipientQueue q;
    Ptr<Message> m = makeMessage(2048, 2);
    List<Recipient> l;
    addRecipients(l, m, {"a", "b"});
    q.enter(l);
    List<Recipient> empty;
    // An empty list is accepted and changes nothing.
    q.updateRemoved(empty);
    EXPECT_EQ(2, q.getRcptCount());
    List<Recipient> t;
    ASSERT_TRUE(q.get(t, false, 5));
    // The extra recipient was never entered, so the list holds 3 while the queue counts 2.
    t.Append(makeRecipient(m, RcptSpec{"extra"}));
    try {
        q.updateRemoved(t);
        FAIL() << "no assertion";
    } catch (const AssertionError& e) {
        std::string file = e.getFile();
        // Only the last 22 characters, the length of the expected text, are compared, so the
        // leading directories may differ between builds.
        EXPECT_EQ("src/RecipientQueue.cpp", file.substr(file.size() - 22));
        EXPECT_NE(std::string::npos, str(e.getMessage()).find("_rcptCount=2 count=3"));
    }
    // The assertion comes before any subtraction, so the count is still intact after the
    // exception.
    EXPECT_EQ(2, q.getRcptCount());
    List<Recipient> empty2;
    EXPECT_THROW(q.get(t, false, 1), AssertionError);   // result list not empty
    t.Drop();
    // A limit of 0 is refused even though the result list is now empty.
    EXPECT_THROW(q.get(t, false, 0), AssertionError);
}

// Records what listQueue reports and says it is full once max addresses are stored. The limit must
// not be negative, as the cast to size_t would turn it into a huge one.
class RecordingLister : public RecipientQueue::RecipientLister {
public:
    explicit RecordingLister(int max) : _max(max) {}
    bool listMore() const override { return listed.size() < static_cast<size_t>(_max); }
    void list(const Recipient* r) override { listed.push_back(r->address.c_str()); }
    // A counter rather than a flag, so that a repeated signal would show up in the test.
    void signalQueueBusy() override { busy++; }
    std::vector<std::string> listed;
    int busy = 0;

private:
    int _max;
};

TEST(RecipientQueueTest, ListingSignalsBusyOnceAndStopsWhenTheListerIsFull)
{
    RecipientQueue q;
    Ptr<Message> m = makeMessage(10, 3);
    Ptr<Message> m2 = makeMessage(10, 1);
    List<Recipient> l;
    addRecipients(l, m, {"a", "b", "c"});
    q.enter(l);
    addRecipients(l, m2, {"d"});
    q.enter(l);
    RecordingLister all(100);
    q.listQueue(all);
    // Nothing has been taken out yet, so the queue must not signal that it is busy.
    EXPECT_EQ(0, all.busy);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), all.listed);

    List<Recipient> t;
    ASSERT_TRUE(q.get(t, false, 1));   // "a" is out for delivery
    RecordingLister two(2);
    q.listQueue(two);
    EXPECT_EQ(1, two.busy);
    // Three recipients are still queued, but listing ends after two because listMore turns false;
    // d is never passed on.
    EXPECT_EQ((std::vector<std::string>{"b", "c"}), two.listed);
    List2<Recipient> back;
    back.LinkAfter(nullptr, t);
    q.putBackForRetry(back);
}

TEST(RecipientQueueTest, DebugTexts)
{
    RecipientQueue empty;
    EXPECT_EQ("rcpts=0 kb=0.0 new=0 tried=0 earliestEntry=infinite", str(empty.dbgGetSummary()));
    EXPECT_EQ("    --- new (0) ---\n    --- tried (0) ---\n", str(empty.dbgListQueue()));

    RecipientQueue q;
    // The size is chosen for the summary: 2 recipients of 1536 bytes make 3072, shown as 3.0 kb.
    Ptr<Message> m = makeMessage(1536, 2, "s@o.test", "0000ABCD");
    List<Recipient> l;
    l.Append(makeRecipient(m, RcptSpec{"a@x", 1700000100, false, false, "J7"}));
    q.enter(l);
    // r is read again further down, after enter; that works because the recipient stays queued
    // until the test ends.
    Recipient* r = makeRecipient(m, RcptSpec{"s@o.test", 1700000200, true});
    r->setReportData(ReportData(0x05010100, StringDsc("mx.x"), StringDsc("smtp;550 no")));
    l.Append(r);
    q.enter(l);
    // The expected times go through formatLocal as well, so the texts match in any time zone.
    std::string t1 = str(BinaryTime(1700000100).formatLocal());
    std::string t2 = str(BinaryTime(1700000200).formatLocal());
    std::string tm = str(BinaryTime(1700000000).formatLocal());
    EXPECT_EQ("rcpts=2 kb=3.0 new=2 tried=0 earliestEntry=" + t1, str(q.dbgGetSummary()));
    std::string status = str(r->reportData().formatStatus());
    // Group lines begin with N for ordinary recipients or R for reports, then the number of
    // recipients; tm is the message's time. The indented lines show each recipient's own entry
    // time, and for the report also its status, host and diagnostic text.
    EXPECT_EQ("    --- new (2) ---\n"
              "    N 1 s@o.test " + tm + " 0000ABCD\n"
              "      a@x " + t1 + " jobid=J7\n"
              "    R 1 s@o.test " + tm + " 0000ABCD\n"
              "      s@o.test " + t2 + " " + status + " mx.x smtp;550 no jobid=\n"
              "    --- tried (0) ---\n",
              str(q.dbgListQueue()));
}

}  // namespace
