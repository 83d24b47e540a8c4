/*
 * Checks the traffic counters behind five figures reported together: running totals, the last
 * minute and hour, and the highest minute and hour. Most tests feed counts through addInbound and
 * addOutbound, close a sample with update(), then read one of the five results through a small
 * helper. Totals move as soon as traffic is added, whereas the windows are filled sample by
 * sample. The last two tests cover the edges: refused input must leave the totals at zero, and
 * counts taken from an accounting XML tree depend on exact element names.
 */
#include "runtime/TrafficStats.h"

#include <gtest/gtest.h>

#include <string>

#include "lang/Exception.h"
#include "xml/XmlNode.h"

namespace {

OvTrafficData minuteOf(TrafficStats& stats, int which)
{
    OvTrafficData r[5];
    stats.getStats(r[0], r[1], r[2], r[3], r[4]);
    return r[which];
}

// The values index the array in minuteOf, so their order must match the arguments of getStats
// there.
enum { Totals, LastMinute, TopMinute, LastHour, TopHour };

MessageTraffic traffic(int32_t rcpts, int32_t msgs, int64_t bytes)
{
    MessageTraffic t;
    t.recipients = rcpts;
    t.messages = msgs;
    t.bytes = bytes;
    return t;
}

TEST(TrafficStatsTest, CountsAndResets)
{
    TrafficStats stats;
    for (int which : {Totals, LastMinute, TopMinute, LastHour, TopHour}) {
        OvTrafficData d = minuteOf(stats, which);
        EXPECT_EQ(0, d.inMessages + d.inRecipients + d.outMessages + d.outRecipients + d.gmImprinted);
    }
    stats.addInbound(traffic(3, 1, 2048));
    stats.addOutbound(2, 1, 512);
    stats.addGmImprinted();
    stats.addKvssSigned();
    OvTrafficData t = minuteOf(stats, Totals);
    EXPECT_EQ(3, t.inRecipients);
    EXPECT_EQ(1, t.inMessages);
    EXPECT_DOUBLE_EQ(2.0, t.inKB);
    EXPECT_EQ(2, t.outRecipients);
    EXPECT_EQ(1, t.outMessages);
    EXPECT_DOUBLE_EQ(0.5, t.outKB);
    EXPECT_EQ(1, t.gmImprinted);

    // Taking a sample before the reset puts the traffic into the windows as well, so the checks
    // below show that reset() empties them too.
    stats.update();
    stats.reset();
    for (int which : {Totals, LastMinute, TopMinute, LastHour, TopHour}) {
        OvTrafficData d = minuteOf(stats, which);
        EXPECT_EQ(0, d.inMessages + d.outMessages + d.gmImprinted) << which;
        EXPECT_EQ(0.0, d.inKB) << which;
    }
}

// One inbound message before each sample: the windows hold as many messages
// as samples they span.
TEST(TrafficStatsTest, WindowsSpanTwelveAndSevenHundredTwentySamples)
{
    TrafficStats stats;
    struct Case {
        int samples;
        int minute;
        int hour;
    };
    // Carries over from case to case, so the statistics keep growing and the cases must list their
    // sample counts in ascending order. Going from 12 to 13 adds a single sample: the minute drops
    // its oldest and stays at 12 while the hour reaches 13.
    int taken = 0;
    for (Case c : {Case{3, 3, 3}, Case{12, 12, 12}, Case{13, 12, 13}, Case{720, 12, 720}, Case{721, 12, 720},
                   Case{1500, 12, 720}}) {
        for (; taken < c.samples; ++taken) {
            stats.addInbound(traffic(2, 1, 1024));
            stats.update();
        }
        EXPECT_EQ(c.minute, minuteOf(stats, LastMinute).inMessages) << c.samples;
        EXPECT_EQ(2 * c.minute, minuteOf(stats, LastMinute).inRecipients) << c.samples;
        EXPECT_DOUBLE_EQ(c.minute, minuteOf(stats, LastMinute).inKB) << c.samples;
        EXPECT_EQ(c.hour, minuteOf(stats, LastHour).inMessages) << c.samples;
    }
}

TEST(TrafficStatsTest, TopRecordsKeepEachFieldsHighest)
{
    TrafficStats stats;
    for (int i = 0; i < 12; ++i) {
        stats.addInbound(traffic(5, 1, 0));
        stats.update();
    }
    // Twice a minute's worth of outbound samples pushes the inbound ones out of the last minute,
    // but 12 + 24 = 36 samples still fit in the hour.
    for (int i = 0; i < 24; ++i) {
        stats.addOutbound(1, 1, 100);
        stats.update();
    }
    OvTrafficData top = minuteOf(stats, TopMinute);
    EXPECT_EQ(60, top.inRecipients);  // from the first minute
    EXPECT_EQ(12, top.outMessages);   // from a later one
    EXPECT_EQ(0, minuteOf(stats, LastMinute).inMessages);
    EXPECT_EQ(12, minuteOf(stats, TopHour).inMessages);
    EXPECT_EQ(24, minuteOf(stats, TopHour).outMessages);
}

TEST(TrafficStatsTest, InvalidTrafficIsRefusedWithoutCounting)
{
    TrafficStats stats;
    struct Case {
        bool inbound;
        int32_t rcpt, msg;
        int64_t bytes;
        const char* details;
    } cases[] = {
        {true, 0, 1, 10, "rcp=0, msg=1, bytes=10"},
        {true, 1, 0, 10, "rcp=1, msg=0, bytes=10"},
        {true, 1, 1, -1, "rcp=1, msg=1, bytes=-1"},
        {false, 0, 1, 10, "rcp=0, msg=1, bytes=10"},
        {false, 2, 1, -5, "rcp=2, msg=1, bytes=-5"},
    };
    for (const Case& c : cases) {
        // Reaching ADD_FAILURE means nothing was thrown; it records the failure and lets the loop
        // go on to the next case.
        try {
            if (c.inbound)
                stats.addInbound(traffic(c.rcpt, c.msg, c.bytes));
            else
                stats.addOutbound(c.rcpt, c.msg, static_cast<int32_t>(c.bytes));
            ADD_FAILURE() << c.details;
        } catch (const AssertionError& e) {
            std::string text = e.toString().c_str();
            // The two methods name their parameters differently, so the quoted condition tells
            // which check fired.
            EXPECT_NE(std::string::npos, text.find(c.inbound ? "`t.recipients > 0 && t.messages > 0 && t.bytes >= 0' false"
                                                             : "`rcp > 0 && msg > 0 && bytes >= 0' false"))
                << text;
            EXPECT_NE(std::string::npos, text.find(c.details)) << text;
        }
    }
    OvTrafficData t = minuteOf(stats, Totals);
    EXPECT_EQ(0, t.inRecipients + t.inMessages + t.outRecipients + t.outMessages);
}

XmlNode* child(XmlNode* parent, const char* name, const char* data = nullptr)
{
    XmlNode* node = new XmlNode(StringDsc(name));
    if (data)
        node->setData(StringDsc(data));
    parent->adopt(node);
    return node;
}

TEST(TrafficStatsTest, CountInboundReadsReceiptsOfTheAccountingTree)
{
    XmlTree tree(new XmlNode(SSTR("acct")));
    XmlNode* first = child(tree.getRoot(), "receipt");
    child(first, "size", "100");
    child(first, "perRcptStat");
    XmlNode* second = child(tree.getRoot(), "receipt");
    child(second, "size", "200");
    child(second, "perRcptStat");
    child(second, "perRcptStat");
    // The capital P keeps this node from being counted, just as the capital R does for the whole
    // element below: 1 + 2 = 3 recipients, and 100 + 200 = 300 bytes without the 999.
    child(second, "PerRcptStat");
    XmlNode* ignored = child(tree.getRoot(), "Receipt");
    child(ignored, "size", "999");
    child(ignored, "perRcptStat");

    MessageTraffic t = MessageTraffic::countInbound(&tree);
    EXPECT_EQ(3, t.recipients);
    EXPECT_EQ(2, t.messages);
    EXPECT_EQ(300, t.bytes);

    MessageTraffic none = MessageTraffic::countInbound(nullptr);
    EXPECT_EQ(0, none.recipients + none.messages + none.bytes);

    XmlTree bad(new XmlNode(SSTR("acct")));
    // A size with trailing characters is an error and isn't read as 12.
    child(child(bad.getRoot(), "receipt"), "size", "12x");
    EXPECT_THROW(MessageTraffic::countInbound(&bad), ParseException);
}

}  // namespace
