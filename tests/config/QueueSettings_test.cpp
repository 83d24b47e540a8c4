/*
 * Checks the queue settings record without any XML: its defaults, how settings travel from general
 * to specific records, copying, and the values derived from several settings. A setting carries
 * its value together with isDefault and isInherited; set() clears the first, and inheritFrom()
 * uses it to decide what may be filled in. Most tests therefore look at flags as well as values,
 * with countFlags() summing them over the whole record to catch side effects on settings a test
 * does not name. Records are merged from the nearest to the widest, and that order decides which
 * value wins.
 */
#include "config/QueueSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lang/StringObject.h"

namespace {

// Copies exactly length bytes, so the comparison does not rely on a terminating zero.
std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Counts settings by their flags, DKIM options included.
struct FlagCount {
    // An inherited setting is no longer default, so stillDefault and inherited count disjoint
    // groups. What remains of total was set on the record itself.
    int total = 0, stillDefault = 0, inherited = 0;
};

// The list macro expands to one add() call per setting, so a setting added to that list is counted
// without a change here. The six DKIM options live in a nested object outside the list and are
// added by hand; a new option needs its own line.
FlagCount countFlags(const QueueSettings& s)
{
    FlagCount c;
    auto add = [&c](bool isDefault, bool isInherited) {
        ++c.total;
        c.stillDefault += isDefault ? 1 : 0;
        c.inherited += isInherited ? 1 : 0;
    };
#define COUNT_FLAGS(type_, member_, default_) add(s.member_.isDefault, s.member_.isInherited);
    OV_QUEUE_SETTINGS(COUNT_FLAGS)
#undef COUNT_FLAGS
    const DKIMOptions& d = s.dkimOptions;
    add(d.algorithm.isDefault, d.algorithm.isInherited);
    add(d.headersCanon.isDefault, d.headersCanon.isInherited);
    add(d.bodyCanon.isDefault, d.bodyCanon.isInherited);
    add(d.addBodyLimit.isDefault, d.addBodyLimit.isInherited);
    add(d.addTimestamp.isDefault, d.addTimestamp.isInherited);
    add(d.expireAfter.isDefault, d.expireAfter.isInherited);
    return c;
}

TEST(QueueSettingsTest, NewRecordHoldsTheDefaultsAllStillDefault)
{
    QueueSettings s;
    EXPECT_EQ(QueueSettings::TYPE_SMTP, s.type.value);
    EXPECT_EQ(20, s.getMaxWorkers());
    EXPECT_EQ(1, s.getMinWorkers());
    FlagCount c = countFlags(s);
    // 79 settings from the macro list plus the 6 DKIM options. This number has to change whenever
    // a setting is added or removed.
    EXPECT_EQ(85, c.total);
    EXPECT_EQ(c.total, c.stillDefault);
    EXPECT_EQ(0, c.inherited);

    // A sample of the defaults that differ from zero, empty and "no".
    EXPECT_EQ(QueueSettings::FORMAT_NEWFILE_PLAIN, s.fileFormat.value);
    EXPECT_EQ(1000, s.maxRcptPerMessage.value);
    EXPECT_EQ(-1, s.maxMsgPerConnection.value);
    EXPECT_EQ(345600, s.bounceAfter.value);
    EXPECT_EQ(600, s.checkExpirationEvery.value);
    EXPECT_EQ(600, s.retryAfter.value);
    EXPECT_TRUE(s.bounceUpon5xxGreeting.value);
    EXPECT_TRUE(s.pixBugWorkaround.value);
    EXPECT_EQ(10u, s.maxEventsRecorded.value);
    EXPECT_TRUE(s.allowCancelDuringTransfer.value);
    EXPECT_EQ(120, s.connectTimeout.value);
    EXPECT_EQ(300, s.smtpGreetingTimeout.value);
    EXPECT_EQ(180, s.dataSendTimeout.value);
    EXPECT_EQ(600, s.smtpDataTerminationTimeout.value);
    EXPECT_EQ(600, s.smtpDefaultTimeout.value);
    EXPECT_EQ("unlimited", str(s.maxConnectRate.value));
    EXPECT_EQ("unlimited", str(s.maxMsgRate.value));
    EXPECT_EQ(10, s.rateLimitMaxWait.value);
    EXPECT_TRUE(s.requireStartTls.value);
    EXPECT_EQ(50, s.queuePriority.value);
    EXPECT_TRUE(s.allowPriorityInterruption.value);
    EXPECT_EQ("sender-or-from", str(s.dkimIdentity.value));
    EXPECT_EQ(-1, s.skipImprintingAfter.value);
    EXPECT_EQ(-1, s.maxGmImprinter.value);
    EXPECT_TRUE(s.imprintingErrorsPermanent.value);
    EXPECT_EQ(-1, s.maxKvssSigner.value);
    EXPECT_TRUE(s.kvssErrorsPermanent.value);
    EXPECT_EQ(3600, s.backoffRetryAfter.value);
    EXPECT_EQ("unlimited", str(s.backoffMaxConnectRate.value));
    EXPECT_EQ("unlimited", str(s.backoffMaxMsgRate.value));
    EXPECT_EQ(-1, s.backoffToNormalAfter.value);
    EXPECT_TRUE(s.deliverLocalDsn.value);
    EXPECT_EQ(25, s.defaultSmtpPort.value);
    EXPECT_EQ(0, s.maxColdVirtualMtaMsg.value);
    EXPECT_EQ(-1, s.maxErrorsPerConnection.value);
    EXPECT_EQ(DKIMOptions::RSA_SHA1, s.dkimOptions.algorithm.value);
    EXPECT_EQ(-1, s.dkimOptions.expireAfter.value);
}

TEST(QueueSettingsTest, InheritFromFillsOnlyStillDefaultSettingsFromNonDefaultOnes)
{
    QueueSettings general;
    general.maxSmtpOut.set(5);
    general.route.set("relay.example.com");
    general.type.set(QueueSettings::TYPE_PIPE);
    general.dkimOptions.set("dkim-algorithm", "rsa-sha256");
    // A value that differs from the default but is still flagged default
    // must not travel: a default does not propagate.
    general.retryAfter.value = 1;

    QueueSettings specific;
    // Clears the default flag on the specific record, so the 5 from the general one is refused and
    // the 7 is not marked as inherited.
    specific.maxSmtpOut.set(7);
    specific.inheritFrom(general);

    EXPECT_EQ(7, specific.maxSmtpOut.value);
    EXPECT_FALSE(specific.maxSmtpOut.isInherited);
    EXPECT_EQ("relay.example.com", str(specific.route.value));
    EXPECT_TRUE(specific.route.isInherited);
    EXPECT_FALSE(specific.route.isDefault);
    EXPECT_EQ(QueueSettings::TYPE_PIPE, specific.type.value);
    EXPECT_TRUE(specific.type.isInherited);
    EXPECT_EQ(DKIMOptions::RSA_SHA256, specific.dkimOptions.algorithm.value);
    EXPECT_TRUE(specific.dkimOptions.algorithm.isInherited);
    // Still the built-in 600 and not the 1 from the general record, as the flag of the source
    // decides.
    EXPECT_EQ(600, specific.retryAfter.value);
    EXPECT_TRUE(specific.retryAfter.isDefault);
    FlagCount c = countFlags(specific);
    // The three are route, type and the DKIM algorithm. Together with maxSmtpOut, which the record
    // set itself, four of the 85 settings have left their default, so 81 remain.
    EXPECT_EQ(3, c.inherited);
    EXPECT_EQ(c.total - 4, c.stillDefault);

    // An inherited value passes on to the next level.
    QueueSettings third;
    // Only the middle record is passed in, so the route arrives here through two steps. The 7 was
    // set explicitly in the middle record but counts as inherited in this one.
    third.inheritFrom(specific);
    EXPECT_EQ(7, third.maxSmtpOut.value);
    EXPECT_EQ("relay.example.com", str(third.route.value));
    EXPECT_TRUE(third.maxSmtpOut.isInherited);
}

TEST(QueueSettingsTest, NearestGeneralRecordAppliedFirstWins)
{
    QueueSettings nearer, wider, s;
    nearer.bounceAfter.set(100);
    wider.bounceAfter.set(200);
    wider.logData.set(true);
    // The first call stores 100 and clears the default flag, so the second finds bounceAfter taken
    // and cannot put 200 there. Swapping the two calls would change the result. logData is still
    // default after the first call and is filled by the second.
    s.inheritFrom(nearer);
    s.inheritFrom(wider);
    EXPECT_EQ(100, s.bounceAfter.value);
    EXPECT_TRUE(s.logData.value);
    EXPECT_TRUE(s.logData.isInherited);
}

TEST(QueueSettingsTest, CopiesAreIndependent)
{
    QueueSettings source;
    source.command.set("/usr/bin/deliver");
    source.maxMsgRate.set("10/h");
    source.dkimOptions.set("dkim-body-canon", "simple");
    // The source value is itself a default, so nothing is taken over and queuePriority keeps its
    // flag.
    source.queuePriority.inheritFrom(SettingValue<int32_t>());  // stays default
    QueueSettings general;
    general.useStartTls.set(true);
    // Gives the source one inherited setting, so the copies are tested with default, explicit and
    // inherited flags at once.
    source.inheritFrom(general);

    QueueSettings copy(source);
    // Default-constructed first so that the next line runs the assignment operator and not the
    // copy constructor; both have to carry over the nested DKIM options.
    QueueSettings assigned;
    assigned = source;
    for (QueueSettings* c : {&copy, &assigned}) {
        EXPECT_EQ("/usr/bin/deliver", str(c->command.value));
        EXPECT_FALSE(c->command.isDefault);
        EXPECT_TRUE(c->useStartTls.value);
        EXPECT_TRUE(c->useStartTls.isInherited);
        EXPECT_EQ(DKIMOptions::SIMPLE, c->dkimOptions.bodyCanon.value);
        EXPECT_FALSE(c->dkimOptions.bodyCanon.isDefault);
        // The totals cover the settings not looked at one by one: a single flag lost in copying
        // would shift a count.
        FlagCount a = countFlags(*c), b = countFlags(source);
        EXPECT_EQ(b.stillDefault, a.stillDefault);
        EXPECT_EQ(b.inherited, a.inherited);
    }
    // Appending changes the string in place, unlike set(), so it would show up in the source if
    // both records shared the same text buffer.
    copy.command.value.append("-x");
    copy.maxMsgRate.set("20/h");
    copy.dkimOptions.set("dkim-body-canon", "relaxed");
    EXPECT_EQ("/usr/bin/deliver", str(source.command.value));
    EXPECT_EQ("10/h", str(source.maxMsgRate.value));
    EXPECT_EQ(DKIMOptions::SIMPLE, source.dkimOptions.bodyCanon.value);
}

TEST(QueueSettingsTest, WorkerLimitsDependOnType)
{
    struct Case {
        QueueSettings::Type type;
        int32_t max, min;
    } cases[] = {
        {QueueSettings::TYPE_SMTP, 33, 4},
        {QueueSettings::TYPE_PIPE, -1, 0},
        {QueueSettings::TYPE_DISCARD, -1, 0},
        {QueueSettings::TYPE_FILE, -1, 0},
        {QueueSettings::TYPE_GM_IMPRINTER, 6, 0},
        {QueueSettings::TYPE_KVSS_SIGNER, -1, 0},
        {QueueSettings::TYPE_BOUNCE_PROCESSOR, -1, 0},
        {QueueSettings::TYPE_FBL_PROCESSOR, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QueueSettings::typeToText(c.type));
        QueueSettings s;
        // Each type gets the same three limits, so the results differ only by which of them the
        // type uses. SMTP takes 33 and 4, the imprinter takes 6 as its maximum, and the rest
        // report -1 with a minimum of 0.
        s.type.set(c.type);
        s.maxSmtpOut.set(33);
        s.minSmtpOut.set(4);
        s.maxGmImprinter.set(6);
        EXPECT_EQ(c.max, s.getMaxWorkers());
        EXPECT_EQ(c.min, s.getMinWorkers());
    }
    QueueSettings imprinter;
    imprinter.type.set(QueueSettings::TYPE_GM_IMPRINTER);
    // With no limit set, the default -1 passes through unchanged.
    EXPECT_EQ(-1, imprinter.getMaxWorkers());
}

TEST(QueueSettingsTest, TextForms)
{
    const char* types[] = {"smtp", "pipe", "discard", "file", "gm-imprinter", "kvss-signer",
                           "bounce-processor", "feedback-loop-processor", "???"};
    for (int i = 0; i <= 8; ++i)
        EXPECT_STREQ(types[i], QueueSettings::typeToText(static_cast<QueueSettings::Type>(i)));
    EXPECT_STREQ("???", QueueSettings::typeToText(static_cast<QueueSettings::Type>(-1)));
    const char* formats[] = {"append-mbox", "newfile-plain", "newfile-pickup", "???"};
    for (int i = 0; i <= 3; ++i)
        EXPECT_STREQ(formats[i], QueueSettings::fileFormatToText(static_cast<QueueSettings::FileFormatType>(i)));
}

TEST(QueueSettingsTest, BackoffNotifySplitsOnBlanksTabsAndCommas)
{
    struct Case {
        const char* text;
        std::vector<std::string> entries;
    } cases[] = {
        {"", {}},
        {"  \t ", {""}},
        {"a@x.com, ", {"a@x.com", ""}},
        {"a@x.com ", {"a@x.com"}},
        {"a@x.com", {"a@x.com"}},
        {"a@x.com, b@y.com", {"a@x.com", "b@y.com"}},
        {"a@x.com,b@x.com c@x.com ,d@x.com", {"a@x.com", "b@x.com", "c@x.com", "d@x.com"}},
        {"a@x.com, b@x.com\tc@x.com , d@x.com,", {"a@x.com", "b@x.com", "c@x.com", "d@x.com"}},
        {"a@x.com,,b@x.com", {"a@x.com", "", "b@x.com"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QueueSettings s;
        s.backoffNotify.set(c.text);
        Ptr<LinkedList> list = s.getBackoffNotify();
        std::vector<std::string> got;
        for (int i = 0; i < list->size(); ++i)
            got.push_back(Ptr<StringObject>(list->get(i))->c_str());
        EXPECT_EQ(c.entries, got);
    }
}

}  // namespace
