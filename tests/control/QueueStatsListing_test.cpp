// The queue statistics listing: the top-N list over offered records (sort
// orders, filters, maxItems), the XML of one record byte for byte, and
// showQueues and showDomains over the registry with their messages.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/CommandTestSupport.h"
#include "control/CommandThread.h"
#include "control/SortedQueueStatsList.h"
#include "io/LogFile.h"
#include "queue/QueueFixture.h"
#include "queue/RegistryFixture.h"
#include "support/TextOutput.h"
#include "xml/StreamXmlProcessor.h"

namespace {

using cmdtest::argsOf;
using cmdtest::failureOf;
using cmdtest::str;

// Checks the statistics listing at two levels. First, hand-made records are offered to a
// SortedQueueStatsList, whose sorting, filters, size limit and XML can then be compared exactly.
// Then doShowQueues and doShowDomains fill such a list from the global registry, and the names
// kept are compared together with the reply message. The list counts each record that passes its
// filters but keeps no more than the limit, so the kept names and the match count are checked
// separately.
struct Rec {
    const char* name;
    int rcpts;
    int64_t bytes = 0;
    int conn = 0;
    bool paused = false;
    bool backoff = false;
};

// Makes a record on the heap for a list's add; the tests do not delete it afterwards.
QueueStats* record(const Rec& r)
{
    QueueStats* s = new QueueStats(true, StringDsc(r.name));
    s->rcpts = r.rcpts;
    s->bytes = r.bytes;
    s->connections = r.conn;
    s->paused = r.paused;
    s->backoff = r.backoff;
    return s;
}

// Joins the names in list order, so one comparison checks both which records were kept and how
// they are sorted.
std::string namesOf(const SortedQueueStatsList& list)
{
    std::string out;
    for (int i = 0; i < list.size(); ++i)
        out += (i ? "," : "") + str(list.get(i)->name);
    return out;
}

std::string xmlOf(const SortedQueueStatsList& list)
{
    TextOutput text;
    StreamXmlProcessor out(text);
    list.serialize(out);
    return text.text;
}

// q50b and Q50a tie on recipients and bytes and differ in letter case, so their places show how
// ties are broken and that case is ignored. One record is paused, another is in backoff, and two
// have connections, which gives each filter something to keep and something to drop.
const std::vector<Rec> kFive = {
    {"q10.example", 10, 300}, {"q50b.example", 50, 100, 1}, {"q20.example", 20, 900, 0, true},
    {"Q50a.example", 50, 100}, {"q5.example", 5, 50, 2, false, true},
};

TEST(SortedQueueStatsListTest, SortFilterAndMaxItems)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> settings;  // setter name, value
        std::string kept;
        // Counts the records that pass the filters, before the limit: with max 3 the list keeps
        // three names but still reports 5 matches.
        int matches;
    };
    // Names sort as text, not by number: q20 comes before q5, and "q5." before "Q50" because a dot
    // sorts before a digit. An empty "connected" acts like "yes".
    const Case cases[] = {
        {{}, "q10.example,q20.example,q5.example,Q50a.example,q50b.example", 5},
        {{{"sort", "RCPT"}, {"max", "3"}}, "Q50a.example,q50b.example,q20.example", 5},
        {{{"sort", "size"}}, "q20.example,q10.example,Q50a.example,q50b.example,q5.example", 5},
        {{{"sort", "name"}, {"max", "2"}}, "q10.example,q20.example", 5},
        {{{"connected", "yes"}}, "q5.example,q50b.example", 2},
        {{{"connected", ""}}, "q5.example,q50b.example", 2},
        {{{"connected", "no"}}, "q10.example,q20.example,Q50a.example", 3},
        {{{"connected", "both"}, {"paused", "yes"}}, "q20.example", 1},
        {{{"paused", "no"}, {"mode", "normal"}}, "q10.example,Q50a.example,q50b.example", 3},
        {{{"mode", "backoff"}}, "q5.example", 1},
        {{{"mode", "ANY"}, {"max", "1"}}, "q10.example", 5},
    };
    for (const Case& c : cases) {
        SortedQueueStatsList list;
        for (const auto& [setter, value] : c.settings) {
            std::string s = setter;
            StringDsc v(value);
            // A setter name other than the four tested here is taken as the mode.
            if (s == "sort")
                list.setSortBy(v);
            else if (s == "max")
                list.setMaxItems(std::stoi(value));
            else if (s == "connected")
                list.setShowConnected(v);
            else if (s == "paused")
                list.setShowPaused(v);
            else
                list.setShowMode(v);
        }
        for (const Rec& r : kFive)
            list.add(record(r));
        // The default case has no settings, so it needs a label of its own; reading settings[0]
        // there would be out of range.
        std::string label = c.settings.empty() ? "defaults" : std::string(c.settings[0].first) + "=" + c.settings[0].second;
        EXPECT_EQ(c.kept, namesOf(list)) << label;
        EXPECT_EQ(c.matches, list.matchCount()) << label;
    }

    // A prefix comes first; exact ties: newer first under rcpt, last by name.
    SortedQueueStatsList byName;
    for (const char* n : {"ab", "a", "AB", "Beta", "alpha"})
        byName.add(record({n, 1}));
    // "ab" and "AB" are equal when case is ignored, so they stay in the order they were added,
    // while "a" moves ahead of both as their prefix.
    EXPECT_EQ("a,ab,AB,alpha,Beta", namesOf(byName));
    SortedQueueStatsList byRcpt;
    byRcpt.setSortBy(SSTR("rcpt"));
    QueueStats* first = record({"same", 3});
    QueueStats* second = record({"same", 3});
    byRcpt.add(first);
    byRcpt.add(second);
    // Compares pointers, since the two records have the same name and count and could not be told
    // apart otherwise.
    EXPECT_EQ(second, byRcpt.get(0));

    // Shrinking drops the records beyond; a huge N allocates nothing ahead.
    byName.setMaxItems(2);
    EXPECT_EQ("a,ab", namesOf(byName));
    SortedQueueStatsList huge;
    huge.setMaxItems(INT32_MAX);
    huge.add(record({"one", 1}));
    EXPECT_EQ(1, huge.size());

    struct Bad {
        std::function<void(SortedQueueStatsList&)> set;
        const char* text;
    };
    // Each criterion has its own set of words: "any" is a mode but not a pause criterion, and an
    // empty text, accepted for "connected", is refused for sort and mode. A shortened word such as
    // "rcp" does not match either.
    const Bad bad[] = {
        {[](SortedQueueStatsList& l) { l.setMaxItems(0); }, "Invalid maxItems"},
        {[](SortedQueueStatsList& l) { l.setSortBy(SSTR("rcp")); }, "Invalid sort criteria"},
        {[](SortedQueueStatsList& l) { l.setSortBy(SSTR("")); }, "Invalid sort criteria"},
        {[](SortedQueueStatsList& l) { l.setShowConnected(SSTR("maybe")); }, "Invalid connection criteria"},
        {[](SortedQueueStatsList& l) { l.setShowPaused(SSTR("any")); }, "Invalid pause criteria"},
        {[](SortedQueueStatsList& l) { l.setShowMode(SSTR("")); }, "Invalid mode criteria"},
    };
    for (const Bad& b : bad) {
        SortedQueueStatsList l;
        try {
            b.set(l);
            ADD_FAILURE() << b.text << " not raised";
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ(b.text, str(e.getMessage()));
        }
    }
}

TEST(SortedQueueStatsListTest, RecordXmlByteForByte)
{
    BinaryTime t1(1300000000);
    BinaryTime t2(1300000100);
    SortedQueueStatsList list;
    // 1536 bytes are written as 1.5, in units of 1024. The ampersand in the name has to come out
    // escaped.
    QueueStats* q = record({"a&b.example/v1", 3, 1536, 2, true, true});
    q->events = new LinkedList();
    // Events are written in the order of this linked list, so the newer one is put in first.
    q->events->addLast(Ptr<Object>(new MemLog::Entry(t2, SSTR("newer <x>"))));
    q->events->addLast(Ptr<Object>(new MemLog::Entry(t1, SSTR("older"))));
    list.add(q);
    // Zero recipients are still written, unlike the -1 of the next record.
    list.add(record({"b.example", 0}));
    // A recipient count of -1 stands for a paused name without a queue: the recipient, size and
    // connection elements are left out.
    list.add(record({"c.example/v2", -1, 0, 0, true}));
    QueueStats* d = record({"d.example", 1, 0});
    // Turns the record into a domain, which gets a different element and carries neither pause
    // state nor mode.
    d->queue = false;
    list.add(d);
    // The times are formatted by the same call the expected text uses, so the comparison holds in
    // whatever time zone the test runs.
    std::string expected = "<queue><name>a&amp;b.example/v1</name><rcp>3</rcp><kb>1.5</kb><conn>2</conn>"
                           "<event><type>error</type><time>" + str(t2.formatLocal()) +
                           "</time><text>newer &lt;x&gt;</text></event>"
                           "<event><type>error</type><time>" + str(t1.formatLocal()) +
                           "</time><text>older</text></event><paused>yes</paused><mode>backoff</mode></queue>"
                           "<queue><name>b.example</name><rcp>0</rcp><kb>0.0</kb><conn>0</conn>"
                           "<paused>no</paused><mode>normal</mode></queue>"
                           "<queue><name>c.example/v2</name><paused>yes</paused><mode>normal</mode></queue>"
                           "<domain><name>d.example</name><rcp>1</rcp><kb>0.0</kb><conn>0</conn></domain>";
    EXPECT_EQ(expected, xmlOf(list));
}

// Fixture for listings over the registry. Its TearDown also lifts pauses, because a name paused in
// the registry would otherwise show up in the listings of later tests.
class ShowQueuesTest : public testing::Test {
protected:
    void TearDown() override
    {
        takeAllQueued([](ConcreteEmailQueue*, Recipient*) {});
        // Two patterns are needed, since "*" alone stands for the queues without a virtual MTA.
        gQueues.resumeQueues(QueueName(SSTR("*/*")));
        gQueues.resumeQueues(QueueName(SSTR("*")));
        clearAllSchedules();
    }

    // Returns the names and the message with a bar between them, so an empty listing reads "|0 of
    // 0 matching queues.".
    std::string show(std::initializer_list<std::pair<const char*, const char*>> pairs, bool domains = false)
    {
        SortedQueueStatsList list;
        std::unique_ptr<ArgList> args = argsOf(pairs);
        Ptr<StringObject> text =
            domains ? CommandThread::doShowDomains(list, *args) : CommandThread::doShowQueues(list, *args);
        std::string names = namesOf(list);
        return names + "|" + str(text->getString());
    }

    KeepMainLog _log;
    ConfigDir _dir;
    PublishedConfig _config{loadTestConfig(_dir, registryConfigText())};
};

TEST_F(ShowQueuesTest, QueuesAndDomainsWithTheirMessages)
{
    EXPECT_EQ("|0 of 0 matching queues.", show({{"queue", "*.none.test/*"}}));
    fillQueue("a.show.test", "v1", 10, 100);
    fillQueue("b.show.test", "v1", 50, 10);
    fillQueue("c.show.test", "v1", 20, 1000);
    fillQueue("d.show.test", "v2", 50, 10);
    fillQueue("e.show.test", "", 5, 10);
    // Makes a sixth queue that has no recipients but one open connection. It is the one the
    // "connected" cases find, and it must be ended again at the close of the test.
    gQueues.getQueue(SSTR("a.show.test"), SSTR("v2"))->signalDlvBegin();

    struct Case {
        std::vector<std::pair<const char*, const char*>> args;
        std::string expected;
    };
    // In the first case b and d tie at 50 recipients and come in name order, followed by c with
    // 20; six queues match but three are kept. A limit of "1x" is read by its leading digits, as
    // 1.
    const Case cases[] = {
        {{{"queue", "*.show.test/*"}, {"sort", "rcpt"}, {"maxItems", "3"}},
         "b.show.test/v1,d.show.test/v2,c.show.test/v1|3 of 6 matching queues."},
        {{{"queue", "*.show.test/v1"}, {"sort", "SIZE"}, {"maxItems", "1x"}}, "c.show.test/v1|1 of 3 matching queues."},
        {{{"queue", "*.show.test/*"}, {"connected", ""}}, "a.show.test/v2|1 of 1 matching queue."},
        {{{"queue", "*.show.test"}}, "e.show.test|1 of 1 matching queue."},
        {{{"queue", "[*.]show.test/v2"}, {"connected", "no"}}, "d.show.test/v2|1 of 1 matching queue."},
    };
    for (const Case& c : cases) {
        SortedQueueStatsList list;
        std::unique_ptr<ArgList> args = argsOf(c.args);
        Ptr<StringObject> text = CommandThread::doShowQueues(list, *args);
        EXPECT_EQ(c.expected, namesOf(list) + "|" + str(text->getString())) << c.expected;
    }

    // Paused names without a queue come with paused=yes only.
    gQueues.pauseQueues(QueueName(SSTR("c.show.test/v1")));
    // No queue exists under this name, so the listings below can know it from the registry's
    // pauses alone.
    gQueues.pauseQueues(QueueName(SSTR("z.show.test/v1")));
    EXPECT_EQ("c.show.test/v1,z.show.test/v1|2 of 2 matching queues.",
              show({{"queue", "*/v1"}, {"paused", "yes"}}));
    // With "both" the paused name z is not counted: the three matches are the v1 queues of a, b
    // and c.
    EXPECT_EQ("a.show.test/v1|1 of 3 matching queues.",
              show({{"queue", "*.show.test/v1"}, {"paused", "both"}, {"maxItems", "1"}}));
    SortedQueueStatsList pausedList;
    CommandThread::doShowQueues(pausedList, *argsOf({{"queue", "*/v1"}, {"paused", ""}}));
    EXPECT_EQ("<queue><name>z.show.test/v1</name><paused>yes</paused><mode>normal</mode></queue>",
              [&] {
                  TextOutput text;
                  StreamXmlProcessor out(text);
                  // Index 1 is z, as c sorts before it. It has no queue, so its XML lacks the
                  // recipient, size and connection elements.
                  pausedList.get(1)->serialize(out);
                  return text.text;
              }());
    // A view never makes a queue.
    EXPECT_EQ(nullptr, gQueues.findQueue(SSTR("z.show.test"), SSTR("v1")).get());

    // Domains: the first form when all match, the second otherwise.
    std::string all = show({{"domain", "*"}, {"maxItems", "2"}, {"sort", "rcpt"}}, true);
    // Checked in pieces because the registry is global and may hold domains of other tests, which
    // makes the total unknown here.
    EXPECT_NE(std::string::npos, all.find("|2 of ")) << all;
    EXPECT_NE(std::string::npos, all.find(" domains.")) << all;
    EXPECT_EQ(std::string::npos, all.find("matching")) << all;
    std::string some = show({{"domain", "*.show.test"}, {"vmta", "v1"}, {"sort", "rcpt"}}, true);
    // Restricted to v1, the order is b with 50 recipients, c with 20 and a with 10. The text after
    // "matching, " is left open.
    EXPECT_EQ(0u, some.find("b.show.test,c.show.test,a.show.test|3 of 3 matching, ")) << some;
    SortedQueueStatsList one;
    CommandThread::doShowDomains(one, *argsOf({{"domain", "a.show.test"}}));
    ASSERT_EQ(1, one.size());
    // A domain record adds up its queues: the 10 recipients come from v1, the single connection
    // from the delivery open on v2.
    EXPECT_EQ(10, one.get(0)->rcpts);
    EXPECT_EQ(1, one.get(0)->connections);
    EXPECT_FALSE(one.get(0)->queue);
    // Ends the delivery begun at the start of the test; TearDown does not do it.
    gQueues.getQueue(SSTR("a.show.test"), SSTR("v2"))->signalDlvEnd();
}

TEST_F(ShowQueuesTest, ArgumentFailuresInTheirOrder)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> args;
        bool domains;
        const char* failure;
    };
    // Where a case holds two bad arguments, the expected text shows which is checked first. For
    // queues the sort order goes before the queue name, and the connection filter before the pause
    // filter. For domains the name pattern and the virtual MTA go first, so "a..b" is reported
    // ahead of the bad sort order. A virtual MTA of "*" is accepted, which lets the last case get
    // as far as its connection filter.
    const Case cases[] = {
        {{{"queue", "*/*"}, {"maxItems", "0"}}, false, "Invalid maxItems"},
        {{{"queue", "*/*"}, {"maxItems", "-5"}}, false, "Invalid maxItems"},
        {{{"queue", "*/*"}, {"maxItems", "abc"}}, false, "Invalid maxItems"},
        {{{"queue", "bad..name"}, {"sort", "x"}}, false, "Invalid sort criteria"},
        {{{"queue", "*/*"}, {"mode", ""}}, false, "Invalid mode criteria"},
        {{{"queue", "*/*"}, {"paused", "x"}, {"connected", "x"}}, false, "Invalid connection criteria"},
        {{{"maxItems", "3"}}, false, "Queue name missing"},
        {{}, true, "Domain name missing"},
        {{{"domain", "a..b"}, {"sort", "x"}}, true, "Invalid domain name pattern: "},
        {{{"domain", "*"}, {"vmta", "-bad!"}}, true, "Invalid virtual MTA name: "},
        {{{"domain", "*"}, {"vmta", "*"}, {"connected", "x"}}, true, "Invalid connection criteria"},
    };
    for (const Case& c : cases) {
        SortedQueueStatsList list;
        std::unique_ptr<ArgList> args = argsOf(c.args);
        std::string failure = failureOf([&] {
            if (c.domains)
                CommandThread::doShowDomains(list, *args);
            else
                CommandThread::doShowQueues(list, *args);
        });
        // Compares the beginning only, since some messages go on with details after the colon.
        EXPECT_EQ(0u, failure.find(c.failure)) << failure;
        EXPECT_FALSE(failure.empty()) << c.failure;
        // A refused call must fail before it puts records into the list.
        EXPECT_EQ(0, list.size());
    }
    // Beyond a 32-bit count: capped, not refused.
    SortedQueueStatsList capped;
    CommandThread::doShowQueues(capped, *argsOf({{"queue", "*/*"}, {"maxItems", "99999999999999999999"}}));
    // The twenty-digit number is cut to the largest 32-bit value, 2147483647, so the listing runs
    // as if it had no limit.
    EXPECT_EQ(INT32_MAX, capped.maxItems());
}

}  // namespace
