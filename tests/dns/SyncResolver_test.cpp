// Blocking lookups over the asynchronous resolvers, and the record of the
// DNS data a check used.
#include <gtest/gtest.h>

#include "dns/AsyncToSyncResolver.h"
#include "dns/ConcreteAsyncResolver.h"
#include "dns/DnsTestUtil.h"
#include "lib/status.h"
#include "support/TestThread.h"

using namespace dns;

namespace {

// Answers every lookup at once with what the test put in next, or fails it,
// or keeps it for later.
class ScriptedResolver : public AsyncResolver {
public:
    // Both typed lookups end in lookup(), which ignores type and name: what the test has set
    // decides the outcome.
    void lookupMx(const StringDsc& n, Ptr<TraceSink> t, const Ptr<Notifier<DnsInfo>>& k) override { lookup(15, n, t, k); }
    void lookupA(const StringDsc& n, Ptr<TraceSink> t, const Ptr<Notifier<DnsInfo>>& k) override { lookup(1, n, t, k); }
    void lookup(int, const StringDsc&, Ptr<TraceSink>, const Ptr<Notifier<DnsInfo>>& k) override
    {
        // hold goes before next. With hold off, the notifier is called inside the lookup, so the
        // blocking resolver already has its answer before it can begin to wait.
        if (hold) {
            held = k;
        } else if (next) {
            k->notifySuccess(next);
        } else {
            k->notifyFailure(RuntimeException(SSTR("no response")));
        }
    }
    Ptr<DnsInfo> next;
    bool hold = false;
    Ptr<Notifier<DnsInfo>> held;
};

Ptr<DnsInfo> generic(std::vector<Record*> records, uint32_t status = 0)
{
    Ptr<GenericDnsInfo> g(new GenericDnsInfo(status));
    for (Record* r : records)
        g->_records.Append(r);
    return Ptr<DnsInfo>(g);
}

}  // namespace

TEST(SyncResolver, LookupsAndTheirRecord)
{
    // Three layers, each using the one before it: the scripted answers, the blocking resolver, and
    // the recorder around it. Declared in this order, they are destroyed from the outside in.
    ScriptedResolver async;
    AsyncToSyncResolver sync(async);
    RecordingSyncResolver rec(sync);
    struct Case {
        int type;
        const char* name;
        Ptr<DnsInfo> answer;   // null: the lookup fails
        uint32_t status;
        std::string line;
    };
    // A plain DnsInfo, not a generic one, so the first case also checks that lookup() turns it
    // into a GenericDnsInfo with the same status.
    Ptr<DnsInfo> nx(new DnsInfo(StatusDnsNameError));
    nx->SetTtl(60);
    const std::vector<Case> cases = {
        {16, "gone.test", nx, StatusDnsNameError, "    gone.test. TXT (NXDOMAIN)\n"},
        {1, "down.test", nullptr, StatusDnsQueryFailed, "    down.test. A (StatusDnsQueryFailed)\n"},
        {15, "empty.test", generic({}), 0, "    empty.test. MX (no records)\n"},
        {12, "p.test", generic({}, StatusDnsQueryFailed), StatusDnsQueryFailed, "    p.test. PTR (StatusDnsQueryFailed)\n"},
        {16, "t.test",
         generic({new TxtRecord("t.test", 5, "a"), new TxtRecord("t.test", 5, "b"), new TxtRecord("t.test", 5, "c")}),
         0, "    t.test. 5 IN TXT \"a\"\n    t.test. 5 IN TXT \"b\"\n    t.test. 5 IN TXT \"c\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        async.next = c.answer;
        // A failed lookup is returned as a status and not thrown: the null answer of down.test
        // arrives as StatusDnsQueryFailed.
        Ptr<const DnsInfo> got = rec.lookup(c.type, c.name);
        ASSERT_TRUE(dynamic_cast<const GenericDnsInfo*>(got.get()));
        EXPECT_EQ(got->GetStatus(), c.status);
        // The expected text holds this case's lines alone, so taking the record has to empty it;
        // otherwise the second case would still show gone.test. The check after the loop finds the
        // heading without lines for the same reason.
        EXPECT_EQ(str(rec.getRecord()->getString()), "DNS record(s):\n" + c.line);
    }
    EXPECT_EQ(str(rec.getRecord()->getString()), "DNS record(s):\n");
    async.next = nx;
    // The TTL has to survive the change into a generic answer.
    EXPECT_EQ(sync.lookup(16, "gone.test")->GetTtl(), 60u);
    EXPECT_THROW(rec.LookupA("x"), UnsupportedOperationException);
    async.next = new ADnsInfo();
    // Unlike the plain nx, an address answer of its own class is refused by the general lookup().
    EXPECT_THROW(sync.lookup(1, "x"), AssertionError);
}

TEST(SyncResolver, InterruptedLookup)
{
    ScriptedResolver async;
    async.hold = true;
    std::string thrown, record;
    // thrown and record are written by this thread and read by the test after join(), which puts
    // the writes before the reads.
    Ptr<FnThread> t = startThread([&] {
        AsyncToSyncResolver sync(async);
        RecordingSyncResolver rec(sync);
        try {
            rec.lookup(16, "slow.test");
        } catch (const InterruptedIOException& e) {
            thrown = e.what();
        }
        // Taken after the exception: the interrupted lookup must leave its line in the record
        // although it returned nothing.
        record = str(rec.getRecord()->getString());
    });
    ASSERT_TRUE(waitFor([&] { return static_cast<bool>(async.held); }));
    // held shows that the lookup has been handed over; the short sleep gives the thread time to go
    // on from there into its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t->interrupt();
    t->join();
    EXPECT_EQ(thrown, "I/O interrupted");
    EXPECT_EQ(record, "DNS record(s):\n    slow.test. TXT (I/O interrupted)\n");
}

TEST(SyncResolver, NamesThatCannotBeAskedNeverThrow)
{
    Ptr<ConcreteAsyncResolver> core(new ConcreteAsyncResolver(nullptr));
    AsyncToSyncResolver sync(*core);
    // A DNS label may have 63 bytes, so 64 is the shortest one that is too long.
    std::string bad = std::string(64, 'x') + ".test";
    // The core has no servers and no dispatcher here, so a name that was queued would block this
    // call; the status has to come back without a query being made.
    EXPECT_EQ(sync.LookupA(bad.c_str())->GetStatus(), StatusDnsLabelTooLong);
    EXPECT_EQ(sync.LookupMx(bad.c_str())->GetStatus(), StatusDnsLabelTooLong);
    Ptr<const DnsInfo> g = sync.lookup(16, bad.c_str());
    EXPECT_EQ(g->GetStatus(), StatusDnsLabelTooLong);
    EXPECT_TRUE(dynamic_cast<const GenericDnsInfo*>(g.get()));
    EXPECT_EQ(core->getCurrentQueryCount(), 0);
}
