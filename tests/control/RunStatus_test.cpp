// The run status: the snapshot taken from its sources, the refusal before
// start-up, the queue sums, and the "mta" and "status" elements.
#include "control/CommandThread.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "config/QueueSettings.h"
#include "daemon/DaemonFixture.h"
#include "lang/Exception.h"
#include "queue/Queues.h"
#include "runtime/TrafficStats.h"
#include "support/TextOutput.h"
#include "util/NumericTime.h"
#include "xml/StreamXmlProcessor.h"

namespace {

// Checks the run status from the process-wide sources to the XML text. setStarted() writes the run
// state under its monitor, with a fixed start time that a test can compare, and
// CommandThread::getRunStatus then copies that state, the traffic statistics and the queue totals
// into an OvRunStatus. Some tests go through those globals, which the fixture puts back
// afterwards. Others fill an OvRunStatus by hand to check the sums and the rendering alone. The
// build date conversion is tested apart from all this.
void setStarted(bool starting, bool stopping = false)
{
    Monitor::Synchronizer sync(gRunState);
    gRunState.starting = starting;
    gRunState.stopping = stopping;
    gRunState.startTime = BinaryTime(1277856000);
}

class RunStatusTest : public testing::Test {
protected:
    void SetUp() override { gTrafficStats.reset(); }
    void TearDown() override
    {
        // Back to "not started", which the refusal test relies on whatever the order of the tests.
        setStarted(false);
        gTrafficStats.reset();
        // Drops the configuration that a test published, so the next one does not find settings
        // from a directory of this one.
        OvConfig::setCurrent(nullptr);
    }
};

TEST_F(RunStatusTest, RefusedBeforeStartUpAfterTheMtaElement)
{
    try {
        // No setStarted(true) has run in this test, so the snapshot must be refused.
        CommandThread::getRunStatus();
        FAIL() << "no exception";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ("Oravane not yet started", e.getMessage().c_str());
    }
    TextOutput out;
    StreamXmlProcessor xml(out);
    // The mta element is written before the snapshot is taken. The exception therefore comes with
    // output already there, and a caller has to expect that.
    EXPECT_THROW(CommandThread::serializeRunStatus(xml), IllegalStateException);
    EXPECT_EQ(0u, out.text.find("<mta><product><name>Oravane</name>")) << out.text;
    // "</mta>" has six characters, so its first occurrence must also be the end of the text.
    EXPECT_EQ(out.text.size() - 6, out.text.find("</mta>")) << "nothing after the mta element";
    EXPECT_EQ(std::string::npos, out.text.find("<status>"));
}

TEST_F(RunStatusTest, SnapshotOfTheSources)
{
    // Both flags are set: starting lets the snapshot through, stopping must appear in it as
    // shuttingDown.
    setStarted(true, true);
    MessageTraffic in;
    in.recipients = 3;
    in.messages = 1;
    in.bytes = 2048;
    gTrafficStats.addInbound(in);
    gTrafficStats.addOutbound(2, 1, 1024);
    // The last-minute and top-rate figures are checked below, so the added traffic has to be taken
    // up by update() before the snapshot.
    gTrafficStats.update();
    // Recipients of the pipe, alias and bounce-processor queues.
    gQueues.getTotals(QueueSettings::TYPE_PIPE).add(4, 512, 0);
    gQueues.getTotals(Queues::aliasTotals).add(1, 1024, 0);
    gQueues.getTotals(QueueSettings::TYPE_BOUNCE_PROCESSOR).add(9, 1024, 0);

    // The snapshot holds its own values, so the totals can be taken back right after it. The
    // fixture does not reset them, and a leftover would reach later tests.
    OvRunStatus s = CommandThread::getRunStatus();
    gQueues.getTotals(QueueSettings::TYPE_PIPE).subtract(4, 512, 4);
    gQueues.getTotals(Queues::aliasTotals).subtract(1, 1024, 1);
    gQueues.getTotals(QueueSettings::TYPE_BOUNCE_PROCESSOR).subtract(9, 1024, 9);

    // The clock is read twice, once for the snapshot and once here, so a difference of up to five
    // seconds is accepted.
    EXPECT_LE(std::abs(BinaryTime::now().getValue() - s.timeNow.getValue()), 5);
    EXPECT_EQ(1277856000, s.startupTime.getValue());
    EXPECT_TRUE(s.shuttingDown);
    EXPECT_EQ(3, s.total.inRecipients);
    EXPECT_EQ(1, s.total.inMessages);
    // 2048 bytes divided by 1024 give 2.0.
    EXPECT_DOUBLE_EQ(2.0, s.total.inKB);
    EXPECT_EQ(2, s.total.outRecipients);
    EXPECT_EQ(2, s.lastMin.outRecipients);
    EXPECT_EQ(3, s.topPerHr.inRecipients);
    EXPECT_EQ(0u, s.namesCached) << "no resolver";
    EXPECT_EQ(0u, s.queriesPending);
    EXPECT_EQ(4u, s.pipe.rcp);
    EXPECT_EQ(1u, s.pipe.dom);
    // The size passed to add() counts per recipient: 4 recipients of 512 bytes make 2048 bytes, or
    // 2.0 KB.
    EXPECT_DOUBLE_EQ(2.0, s.pipe.kb);
    EXPECT_EQ(1u, s.alias.rcp);
    EXPECT_EQ(0u, s.smtp.rcp);
    OvQueueTotals sum = CommandThread::getQueueTotals(s);
    // 4 from pipe and 1 from alias make 5. Including the 9 of the bounce processor would give 14.
    EXPECT_EQ(5u, sum.rcp) << "the bounce processor's queue is not counted";
    EXPECT_EQ(2u, sum.dom);
    // 2.0 KB from pipe and 1.0 KB from alias.
    EXPECT_DOUBLE_EQ(3.0, sum.kb);
}

TEST_F(RunStatusTest, QueueSumsOverTheSixKinds)
{
    OvRunStatus s;
    OvQueueTotals* kinds[] = {&s.smtp, &s.pipe, &s.discard, &s.file, &s.vuRevirirer, &s.alias};
    // Each kind gets a different recipient count, 1 to 6, so a kind left out or counted in place
    // of another changes the sum of 21. The sizes run from 0 to 2.5 and add up to 7.5.
    for (int i = 0; i < 6; ++i)
        *kinds[i] = OvQueueTotals{static_cast<uint32_t>(i + 1), 1, 0.5 * i};
    OvQueueTotals sum = CommandThread::getQueueTotals(s);
    EXPECT_EQ(21u, sum.rcp);
    EXPECT_EQ(6u, sum.dom);
    EXPECT_DOUBLE_EQ(7.5, sum.kb);
}

TEST_F(RunStatusTest, StatusElementRendersEveryField)
{
    OvRunStatus s;
    // Parsed as local time and rendered as local time, so the text comes back the same in any time
    // zone.
    s.timeNow = BinaryTime::fromLocal(NumericTime::parse(SSTR("2024-03-09 08:05:07")));
    s.startupTime = BinaryTime::fromLocal(NumericTime::parse(SSTR("2024-03-09 08:00:00")));
    // The outbound recipients, messages and KB come first, then the inbound ones, then
    // gmImprinted. Sizes are rendered with one decimal: 2.25 becomes "2.2".
    s.total = {3, 2, 2.25, 5, 4, 10.0, 1};
    s.smtpInMax = 100;
    s.namesCached = 12;
    s.file = {6, 1, 1.5};
    s.spoolInitPct = 100;
    s.spoolFilesTotal = 4096;
    TextOutput out;
    StreamXmlProcessor xml(out);
    XmlSerializer serializer(xml);
    serializeOvRunStatus(serializer, s);
    // The groups not filled above must render as zeros, which also checks the defaults of a new
    // OvRunStatus.
    const std::string zero = "<out><rcp>0</rcp><msg>0</msg><kb>0.0</kb></out><in><rcp>0</rcp><msg>0</msg><kb>0.0</kb>"
                             "</in><gmImprinted>0</gmImprinted>";
    const std::string queue = "<rcp>0</rcp><dom>0</dom><kb>0.0</kb>";
    // Comparing the whole text fixes the order and nesting of the elements too, so a new or moved
    // field has to be entered here.
    EXPECT_EQ("<status><timeNow>2024-03-09 08:05:07</timeNow><startupTime>2024-03-09 08:00:00</startupTime>"
              "<shuttingDown>0</shuttingDown><traffic><total><out><rcp>3</rcp><msg>2</msg><kb>2.2</kb></out>"
              "<in><rcp>5</rcp><msg>4</msg><kb>10.0</kb></in><gmImprinted>1</gmImprinted></total>"
              "<lastHr>" + zero + "</lastHr><lastMin>" + zero + "</lastMin><topPerHr>" + zero + "</topPerHr>"
              "<topPerMin>" + zero + "</topPerMin></traffic>"
              "<conn><smtpIn><cur>0</cur><max>100</max><top>0</top></smtpIn>"
              "<smtpOut><cur>0</cur><max>0</max><top>0</top></smtpOut></conn>"
              "<resolver><namesCached>12</namesCached><queriesPending>0</queriesPending></resolver>"
              "<queue><smtp>" + queue + "</smtp><pipe>" + queue + "</pipe><discard>" + queue + "</discard>"
              "<file><rcp>6</rcp><dom>1</dom><kb>1.5</kb></file><vuRevirirer>" + queue + "</vuRevirirer>"
              "<alias>" + queue + "</alias></queue>"
              "<spool><initPct>100</initPct><dirs>0</dirs><files><inUse>0</inUse><recycled>0</recycled>"
              "<total>4096</total></files></spool></status>",
              out.text);
}

TEST_F(RunStatusTest, MtaElementDescribesTheInstallation)
{
    ConfigDir dir;
    // The user string contains < and > to show that configuration text is escaped on its way into
    // the element.
    OvConfig::setCurrent(loadTestConfig(dir, "host-name mta.example.com\nuser-string \"Our <MTA>\"\nspool " +
                                                 dir.root + "/spool\nlog-file " + dir.root + "/orvn.log\n"));
    // Without this the call below would throw after the mta element and the status part would be
    // missing.
    setStarted(true);
    TextOutput out;
    StreamXmlProcessor xml(out);
    CommandThread::serializeRunStatus(xml);
    std::smatch m;
    // Host-dependent values are matched by shape only, though the CPU count and the memory size
    // may not be zero. The check must be fatal, because m[1] is read afterwards.
    ASSERT_TRUE(std::regex_search(
        out.text, m,
        std::regex("^<mta><product><name>Oravane</name><version>([^<]+)</version><buildDate>"
                   "(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)</buildDate></product><os><name>Linux</name>"
                   "<version>[^<]+</version><build>[^<]*</build></os><cpu><type>[^<]+</type><count>[1-9]\\d*</count>"
                   "</cpu><ram><real>[1-9]\\d*</real></ram><fullHostName>mta.example.com</fullHostName>"
                   "<userString>Our &lt;MTA&gt;</userString></mta><status><timeNow>")))
        << out.text;
    // The match points into out.text, so the version has to be read before the text is cleared
    // below.
    EXPECT_EQ(gOvVersionText, m[1].str());
    EXPECT_EQ(out.text.size() - 9, out.text.rfind("</status>"));

    // The same settings without user-string: the element must stay, but empty.
    OvConfig::setCurrent(loadTestConfig(
        dir, "host-name mta.example.com\nspool " + dir.root + "/spool\nlog-file " + dir.root + "/orvn.log\n"));
    out.text.clear();
    CommandThread::serializeRunStatus(xml);
    EXPECT_NE(std::string::npos, out.text.find("<userString></userString></mta>")) << out.text;
}

// The input form pads a one-digit day with a blank, as in "Mar  9", and the result has a zero
// there. Text that does not fit comes back unchanged: a date already in numeric form, an unknown
// month name, or anything after the time.
TEST(BuildDateTest, CompilerFormToDateAndTime)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Mar  9 2024 08:05:07", "2024-03-09 08:05:07"},
        {"Dec 18 2026 23:59:59", "2026-12-18 23:59:59"},
        {"2024-03-09 08:05:07", "2024-03-09 08:05:07"},
        {"Foo  9 2024 08:05:07", "Foo  9 2024 08:05:07"},
        {"Mar  9 2024 08:05:07 extra", "Mar  9 2024 08:05:07 extra"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.second, formatBuildDate(CString(c.first)).c_str()) << c.first;
}

}  // namespace
