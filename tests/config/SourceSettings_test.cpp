/*
 * Checks a record of source settings: its defaults, the directives that change it, inheritance
 * between records, and the combination of several blocks into one record for a name and an
 * address. A setting carries a value plus the flags isDefault and isInherited, and the tests look
 * at the flags as closely as at the value, because inheritFrom decides by them. The helpers build
 * on each other: fields lists a record as text, changes compares that list with a fresh record,
 * and error runs one directive and returns its exception as text. The combination tests fill their
 * blocks through the SourceCombination fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/ArgListFixture.h"
#include "config/SourceSettings.h"
#include "config/SourceSettingsObject.h"
#include "lang/Exception.h"
#include "util/StringMap.h"

namespace {

using argfix::RecordingChecker;
using argfix::RecordingSink;
using argfix::str;

// The overloads let the macro in fields call show on members of different types. The two date
// enums appear by name, but dsn-return-default appears as its number, so "full" is expected as 128
// in the tables. A setting of a further type needs an overload here.
std::string show(bool v) { return v ? "true" : "false"; }
std::string show(uint32_t v) { return std::to_string(v); }
std::string show(int32_t v) { return std::to_string(v); }
// The quotes make an empty value and outer blanks visible in the expected texts, as in "  x-job
// ".
std::string show(const String& v) { return "\"" + str(v) + "\""; }
std::string show(SourceSettings::DateHeaderAction v) { return str(SourceSettings::dateHeaderAction2String(v)); }
std::string show(SourceSettings::DateHeaderTime v) { return str(SourceSettings::dateHeaderTime2String(v)); }

// Holding the value as text lets settings of different types share one list and be compared in one
// loop.
struct Field {
    std::string member;
    std::string value;
    bool isDefault;
    bool isInherited;
};

// Every setting of a record as member name, shown value and flags.
std::vector<Field> fields(const SourceSettings& s)
{
    std::vector<Field> out;
// Expanded once for each setting the record's macro lists. Only the member name is used, both as
// text and for access; default and directive are left out on purpose of this list, so the tables
// below state them independently.
#define OV_TEST_FIELD(type_, member_, default_, directive_, syntax_) \
    out.push_back({#member_, show(s.member_.value), s.member_.isDefault, s.member_.isInherited});
    // The list follows the order of this macro, and the defaults test compares by position, so
    // reordering the macro means reordering that table.
    OV_SOURCE_SETTINGS(OV_TEST_FIELD)
#undef OV_TEST_FIELD
    return out;
}

// The settings that differ from a fresh record, as "member=value".
std::vector<std::string> changes(const SourceSettings& s)
{
    // Both lists come from the same macro, so equal positions are the same setting.
    std::vector<Field> now = fields(s);
    std::vector<Field> fresh = fields(SourceSettings());
    std::vector<std::string> out;
    for (size_t i = 0; i < now.size(); ++i) {
        // The flags count as a difference too. Setting max-message-size to 0 on a fresh record
        // leaves the value as it was but clears isDefault, and so it is reported as
        // "maxMessageSize=0".
        if (now[i].value != fresh[i].value || now[i].isDefault != fresh[i].isDefault ||
            now[i].isInherited != fresh[i].isInherited)
            out.push_back(now[i].member + "=" + now[i].value);
    }
    return out;
}

// The exception of one directive on a record as "<kind>: <message>"; empty
// when the line is accepted. No directive of the record writes a warning.
std::string error(SourceSettings& s, const char* name, const char* value, Ptr<CfgChecker> checker = nullptr)
{
    // A new sink for each call, so that its lines can come from this one directive only.
    Ptr<RecordingSink> sink(new RecordingSink());
    // The check sits in a destructor so that it runs after the directive, when the function is
    // left with its result already formed. The guard is declared after sink and therefore
    // destroyed before it, which keeps its reference valid.
    struct NoWarnings {
        RecordingSink& sink;
        ~NoWarnings() { EXPECT_TRUE(sink.lines.empty()); }
    } noWarnings{*sink};
    // The record is the caller's own, so the caller can examine afterwards what a failed directive
    // left in it.
    return argfix::errorText([&] { s.set(name, value, checker, sink); });
}

// The expected values are written out here instead of being taken from the macro, so an accidental
// change of a default there is noticed.
TEST(SourceSettings, DefaultsOfEveryFieldInRecordOrder)
{
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"logConnections", "false"},
        {"logCommands", "false"},
        {"logData", "false"},
        {"autoQualifyDomain", "true"},
        {"maxMessageSize", "0"},
        {"maxRcptPerMessage", "0"},
        {"tooManyRcptsFailsMessage", "false"},
        {"hideMessageSource", "false"},
        {"processXVirtualMta", "false"},
        {"processXEnvid", "false"},
        {"processXJob", "false"},
        {"retainXVirtualMta", "false"},
        {"retainXJob", "false"},
        {"smtpService", "true"},
        {"alwaysAllowRelaying", "false"},
        {"disconnectOnTransientError", "false"},
        {"defaultVirtualMta", "\"\""},
        {"patternList", "\"\""},
        {"removeReceivedHeaders", "false"},
        {"addMessageIdHeader", "false"},
        {"addReceivedHeader", "true"},
        {"allowMailmerge", "false"},
        {"oldMailmergeProtocol", "false"},
        {"allowAuth", "true"},
        {"allowUnencryptedPlainAuth", "false"},
        {"brokenAuthClients", "true"},
        {"requireAuth", "false"},
        {"jobidHeader", "\"\""},
        {"jobIdPrefix", "\"\""},
        {"checkMfromInbound", "false"},
        {"checkMfromInboundBestGuess", "\"\""},
        {"rejectMfromCheckTemperror", "true"},
        {"rejectMfromCheckPermerror", "true"},
        {"rejectMfromCheckFail", "true"},
        {"checkDomainkeysInbound", "false"},
        {"checkDkimInbound", "false"},
        {"checkPraInbound", "false"},
        {"checkPraInboundBestGuess", "\"\""},
        {"traceMfromCheck", "false"},
        {"tracePraCheck", "false"},
        {"traceDomainkeysCheck", "false"},
        {"traceDkimCheck", "false"},
        {"maxMessageHops", "100"},
        {"rewriteList", "\"\""},
        {"dsnReturnDefault", "1"},
        {"verpDefault", "false"},
        {"resetUponQuit", "false"},
        {"addDateHeader", "no"},
        {"dateHeaderTime", "reception"},
        {"removeHeader", "\"\""},
        {"sourceGroup", "\"\""},
        {"alwaysAllowApiSubmission", "false"},
        {"acceptInvalidRecipients", "false"},
        {"bcc", "\"\""},
    };
    std::vector<Field> actual = fields(SourceSettings());
    // Stops before the loop, which uses one index for both lists. A new setting needs a row at its
    // place in the table above, a higher count here, and a row and count in the directive test
    // below.
    ASSERT_EQ(actual.size(), 54u);
    for (size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(actual[i].member, expected[i].first);
        EXPECT_EQ(actual[i].value, expected[i].second);
        EXPECT_TRUE(actual[i].isDefault);
        EXPECT_FALSE(actual[i].isInherited);
    }
}

// Each directive, written in mixed case, changes exactly its own setting and
// clears both flags.
TEST(SourceSettings, EveryDirectiveSetsItsOwnField)
{
    // The change column is the text that changes produces, not the text of the directive: "yes" is
    // stored as true, and "full" as 128.
    const struct {
        const char* directive;
        const char* value;
        const char* change;
    } cases[] = {
        {"Log-Connections", "yes", "logConnections=true"},
        {"log-commands", "true", "logCommands=true"},
        {"log-data", "YES", "logData=true"},
        {"auto-qualify-domain", "no", "autoQualifyDomain=false"},
        {"max-message-size", "10485760", "maxMessageSize=10485760"},
        {"max-rcpt-per-message", "4294967295", "maxRcptPerMessage=4294967295"},
        {"too-many-rcpts-fails-message", "yes", "tooManyRcptsFailsMessage=true"},
        {"hide-message-source", "yes", "hideMessageSource=true"},
        {"process-x-virtual-mta", "yes", "processXVirtualMta=true"},
        {"process-x-envid", "yes", "processXEnvid=true"},
        {"process-x-job", "yes", "processXJob=true"},
        {"retain-x-virtual-mta", "yes", "retainXVirtualMta=true"},
        {"retain-x-job", "yes", "retainXJob=true"},
        {"smtp-service", "false", "smtpService=false"},
        {"always-allow-relaying", "yes", "alwaysAllowRelaying=true"},
        {"disconnect-on-transient-error", "yes", "disconnectOnTransientError=true"},
        {"default-virtual-mta", "Pool1", "defaultVirtualMta=\"Pool1\""},
        {"pattern-list", "pl", "patternList=\"pl\""},
        {"remove-received-headers", "yes", "removeReceivedHeaders=true"},
        {"add-message-id-header", "yes", "addMessageIdHeader=true"},
        {"add-received-header", "no", "addReceivedHeader=false"},
        {"allow-mailmerge", "yes", "allowMailmerge=true"},
        {"old-mailmerge-protocol", "yes", "oldMailmergeProtocol=true"},
        {"allow-auth", "no", "allowAuth=false"},
        {"allow-unencrypted-plain-auth", "yes", "allowUnencryptedPlainAuth=true"},
        {"broken-auth-clients", "no", "brokenAuthClients=false"},
        {"require-auth", "yes", "requireAuth=true"},
        {"jobid-header", "X-Job", "jobidHeader=\"X-Job\""},
        {"job-id-prefix", "J-", "jobIdPrefix=\"J-\""},
        {"check-mfrom-inbound", "yes", "checkMfromInbound=true"},
        {"check-mfrom-inbound-best-guess", "v=spf1 a -all", "checkMfromInboundBestGuess=\"v=spf1 a -all\""},
        {"reject-mfrom-check-temperror", "no", "rejectMfromCheckTemperror=false"},
        {"reject-mfrom-check-permerror", "no", "rejectMfromCheckPermerror=false"},
        {"reject-mfrom-check-fail", "no", "rejectMfromCheckFail=false"},
        {"check-domainkeys-inbound", "yes", "checkDomainkeysInbound=true"},
        {"check-dkim-inbound", "yes", "checkDkimInbound=true"},
        {"check-pra-inbound", "yes", "checkPraInbound=true"},
        {"check-pra-inbound-best-guess", "Guess", "checkPraInboundBestGuess=\"Guess\""},
        {"trace-mfrom-check", "yes", "traceMfromCheck=true"},
        {"trace-pra-check", "yes", "tracePraCheck=true"},
        {"trace-domainkeys-check", "yes", "traceDomainkeysCheck=true"},
        {"trace-dkim-check", "yes", "traceDkimCheck=true"},
        {"max-message-hops", "30", "maxMessageHops=30"},
        {"rewrite-list", "rw", "rewriteList=\"rw\""},
        {"dsn-return-default", "full", "dsnReturnDefault=128"},
        {"verp-default", "yes", "verpDefault=true"},
        {"reset-upon-quit", "yes", "resetUponQuit=true"},
        {"add-date-header", "yes", "addDateHeader=yes"},
        {"date-header-time", "delivery", "dateHeaderTime=delivery"},
        {"remove-header", "X-Secret", "removeHeader=\"X-Secret\""},
        {"source-group", "grp", "sourceGroup=\"grp\""},
        {"always-allow-api-submission", "yes", "alwaysAllowApiSubmission=true"},
        {"accept-invalid-recipients", "yes", "acceptInvalidRecipients=true"},
        {"bcc", "Archive@Example.COM", "bcc=\"Archive@Example.COM\""},
    };
    // Expects one row for each of the 54 settings counted in the defaults test, so a directive
    // without a row is noticed.
    ASSERT_EQ(std::size(cases), 54u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directive);
        SourceSettings s;
        // Passing no checker and no sink has to work for valid lines, including the directives
        // that refer to other objects by name, such as pattern-list.
        s.set(c.directive, c.value, nullptr, nullptr);
        // Comparing the whole list also catches a directive that changes a second setting besides
        // its own.
        EXPECT_EQ(changes(s), std::vector<std::string>{c.change});
        for (const Field& f : fields(s)) {
            // Picks out the changed setting by its text; the flags of the others were already
            // compared with a fresh record by changes.
            if (c.change == f.member + "=" + f.value) {
                EXPECT_FALSE(f.isDefault);
                EXPECT_FALSE(f.isInherited);
            }
        }
    }
}

// Values and their exact error texts; "" means accepted, then the stored
// value is compared.
TEST(SourceSettings, ValueSyntaxAndErrorTexts)
{
    // A null change marks a line that must fail. The limit for counts is 4294967295, the largest
    // 32-bit unsigned number; one more is "number too large". The word "unlimited" is stored as 0
    // and must stand alone: "unlimited2" is read as a number and fails with "number missing". For
    // add-date-header, a word other than "override" is read as a boolean, hence the boolean error
    // for "always".
    const struct {
        const char* directive;
        const char* value;
        const char* errorText;
        const char* change;
    } cases[] = {
        // booleans: the first word decides, the rest is not examined
        {"log-data", "yes-please", "", "logData=true"},
        {"log-data", "TRUE", "", "logData=true"},
        {"smtp-service", "No", "", "smtpService=false"},
        {"smtp-service", "falsehood", "", "smtpService=false"},
        {"log-data", "", "Parse: boolean value missing", nullptr},
        {"log-data", "1", "Parse: boolean value missing", nullptr},
        {"log-data", " yes", "Parse: boolean value missing", nullptr},
        // counts with "unlimited"
        {"max-message-size", "UNLIMITED", "", "maxMessageSize=0"},
        {"max-rcpt-per-message", "Unlimited", "", "maxRcptPerMessage=0"},
        {"max-message-size", "0", "", "maxMessageSize=0"},
        {"max-message-size", "4294967295", "", "maxMessageSize=4294967295"},
        {"max-message-size", "10m", "Parse: trailing characters after value", nullptr},
        {"max-message-size", "12 ", "Parse: trailing characters after value", nullptr},
        {"max-message-size", "unlimited2", "Parse: number missing", nullptr},
        {"max-message-size", "4294967296", "Parse: number too large", nullptr},
        {"max-rcpt-per-message", "99999999999999999999", "Parse: number too large", nullptr},
        {"max-message-size", "-1", "Parse: unsigned number expected", nullptr},
        {"max-message-size", "", "Parse: number missing", nullptr},
        // plain count
        {"max-message-hops", "0", "", "maxMessageHops=0"},
        {"max-message-hops", "unlimited", "Parse: number missing", nullptr},
        {"max-message-hops", "4294967296", "Parse: number too large", nullptr},
        {"max-message-hops", "25x", "Parse: trailing characters after value", nullptr},
        // DSN return type
        {"dsn-return-default", "Headers", "", "dsnReturnDefault=129"},
        {"dsn-return-default", "FULL", "", "dsnReturnDefault=128"},
        {"dsn-return-default", "system", "", "dsnReturnDefault=1"},
        {"dsn-return-default", "none", "Config: invalid value", nullptr},
        {"dsn-return-default", "headers-only", "Config: invalid value", nullptr},
        // Date header
        {"add-date-header", "override", "", "addDateHeader=override"},
        {"add-date-header", "OVERRIDE", "", "addDateHeader=override"},
        {"add-date-header", "no", "", "addDateHeader=no"},
        {"add-date-header", "true", "", "addDateHeader=yes"},
        {"add-date-header", "always", "Parse: boolean value missing", nullptr},
        {"date-header-time", "Reception", "", "dateHeaderTime=reception"},
        {"date-header-time", "DELIVERY", "", "dateHeaderTime=delivery"},
        {"date-header-time", "arrival",
         "Config: invalid date-header-time value, use 'reception' or 'delivery'", nullptr},
        // texts are kept as written
        {"jobid-header", "  x-job  ", "", "jobidHeader=\"  x-job  \""},
        {"remove-header", "", "", "removeHeader=\"\""},
        // bcc
        {"bcc", "archive@example.com", "", "bcc=\"archive@example.com\""},
        {"bcc", "archive", "Domain: Error in \"archive\": domain not specified", nullptr},
        {"bcc", "archive@localhost", "Unqualified: Error in \"localhost\": domain not fully qualified", nullptr},
        {"bcc", "archive@ex ample.com",
         "Domain: Error in \"ex ample.com\": invalid character (' ', 0x20) in domain", nullptr},
        {"bcc", "@example.com", "Address: unable to parse \"@example.com\": mailbox missing", nullptr},
        {"bcc", "archive@", "Address: unable to parse \"archive@\": domain missing", nullptr},
        // unknown names
        {"max-smtp-out", "5", "Parse: unknown directive", nullptr},
        {"log-data-x", "yes", "Parse: unknown directive", nullptr},
        {"", "yes", "Parse: unknown directive", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.directive) + " " + c.value);
        // A fresh record for each row, so that changes shows the effect of this line alone.
        SourceSettings s;
        EXPECT_EQ(error(s, c.directive, c.value), c.errorText);
        // For a failing line the list must be empty, flags included. A cleared isDefault without a
        // stored value would be enough to keep the setting from being inherited later.
        if (c.change)
            EXPECT_EQ(changes(s), std::vector<std::string>{c.change});
        else
            EXPECT_TRUE(changes(s).empty()) << "a failing line stored something";
    }
}

// A value must be accepted completely before it is stored, so a bad line can't damage what an
// earlier one set.
TEST(SourceSettings, FailingLineKeepsEarlierValueAndRepeatedLineOverwrites)
{
    SourceSettings s;
    s.set("max-message-size", "5000", nullptr, nullptr);
    // The text starts with a valid number. If it were stored before the rest is examined, the
    // record would now hold 10 instead of 5000.
    EXPECT_EQ(error(s, "max-message-size", "10m"), "Parse: trailing characters after value");
    EXPECT_EQ(s.maxMessageSize.value, 5000u);
    EXPECT_FALSE(s.maxMessageSize.isDefault);

    s.set("dsn-return-default", "full", nullptr, nullptr);
    // The same rule for a value picked from a set of words, which fails with another kind of
    // exception.
    EXPECT_EQ(error(s, "dsn-return-default", "none"), "Config: invalid value");
    EXPECT_EQ(s.dsnReturnDefault.value, 128);

    // A later valid line replaces 5000 with 0. The cleared flag matters because it lets an
    // explicit "unlimited" hold against a limit from a more general record.
    s.set("max-message-size", "unlimited", nullptr, nullptr);
    EXPECT_EQ(s.maxMessageSize.value, 0u);
    EXPECT_FALSE(s.maxMessageSize.isDefault);  // an explicit 0 is not the default
}

// Directives that refer to another object pass its name and kind to the checker, since the object
// may not be known yet when the line is read.
TEST(SourceSettings, NamesAreRecordedForLaterChecksWithTheirKinds)
{
    Ptr<RecordingChecker> checker(new RecordingChecker());
    SourceSettings s;
    // This value is stored like a name but isn't recorded, so no object of that name is looked for
    // later.
    s.set("default-virtual-mta", "By-Smtp-Source-IP", checker, nullptr);
    EXPECT_EQ(str(s.defaultVirtualMta.value), "By-Smtp-Source-IP");
    EXPECT_TRUE(checker->seen.empty());

    s.set("default-virtual-mta", "Pool-A", checker, nullptr);
    s.set("pattern-list", "PL", checker, nullptr);
    s.set("rewrite-list", "RW", checker, nullptr);
    s.set("source-group", "Grp", checker, nullptr);
    s.set("jobid-header", "X-Job", checker, nullptr);  // not a name
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"vmtaOrPool", "Pool-A"}, {"patternList", "PL"}, {"rewriteList", "RW"}, {"sourceGroup", "Grp"}};
    // The references are expected in the order of the lines and spelled as written. The
    // default-virtual-mta entry has a kind covering both a VMTA and a pool.
    EXPECT_EQ(checker->seen, expected);
    EXPECT_EQ(str(s.defaultVirtualMta.value), "Pool-A");
    EXPECT_EQ(str(s.sourceGroup.value), "Grp");

    // A failing line records no reference.
    EXPECT_EQ(error(s, "max-message-hops", "x", checker), "Parse: number missing");
    EXPECT_EQ(checker->seen.size(), 4u);
}

// Inheritance is decided by flags: a setting is taken when it is still default here and not
// default in the other record. The three records cover a value only the other has, a value both
// have, and an explicit value equal to the default.
TEST(SourceSettings, InheritFromFillsOnlyStillDefaultSettingsFromNonDefaultOnes)
{
    SourceSettings general;
    general.set("log-data", "yes", nullptr, nullptr);
    general.set("max-message-size", "1000", nullptr, nullptr);
    general.set("bcc", "a@example.com", nullptr, nullptr);

    SourceSettings specific;
    specific.set("max-message-size", "2000", nullptr, nullptr);
    // Leaves the value at true but clears isDefault. Without the flag, the "no" from the record
    // other would replace it below.
    specific.set("smtp-service", "true", nullptr, nullptr);  // same as the default, but explicit

    SourceSettings other;
    other.set("smtp-service", "no", nullptr, nullptr);

    specific.inheritFrom(general);
    specific.inheritFrom(other);

    EXPECT_TRUE(specific.logData.value);
    EXPECT_TRUE(specific.logData.isInherited);
    // Inheriting clears isDefault as well, which closes the setting to later inheritFrom calls.
    // The order of those calls is therefore an order of precedence.
    EXPECT_FALSE(specific.logData.isDefault);
    EXPECT_EQ(specific.maxMessageSize.value, 2000u);
    // Both records set this one, so it keeps its own 2000 and isn't marked as inherited.
    EXPECT_FALSE(specific.maxMessageSize.isInherited);
    EXPECT_EQ(str(specific.bcc.value), "a@example.com");
    EXPECT_TRUE(specific.bcc.isInherited);
    EXPECT_TRUE(specific.smtpService.value);  // explicit here, not replaced
    EXPECT_FALSE(specific.smtpService.isInherited);
    EXPECT_TRUE(specific.autoQualifyDomain.isDefault);  // nobody set it
    EXPECT_TRUE(specific.autoQualifyDomain.value);

    // An inherited value passes on; a default does not.
    SourceSettings third;
    third.inheritFrom(specific);
    EXPECT_TRUE(third.logData.value);
    // The flag says that the value came from another record, not from which one: general set it,
    // and it arrived here by way of specific.
    EXPECT_TRUE(third.logData.isInherited);
    EXPECT_TRUE(third.autoQualifyDomain.isDefault);
    EXPECT_FALSE(third.autoQualifyDomain.isInherited);
}

// The record is given settings of its own, an inherited one and untouched defaults, so the copy is
// tested with the flag states that occur.
TEST(SourceSettings, CopyKeepsValuesAndFlags)
{
    SourceSettings general;
    general.set("jobid-header", "X-Job-Id", nullptr, nullptr);
    SourceSettings s;
    s.set("remove-header", "X-Internal", nullptr, nullptr);
    s.set("add-date-header", "override", nullptr, nullptr);
    s.inheritFrom(general);

    SourceSettings copy(s);
    std::vector<Field> a = fields(s);
    std::vector<Field> b = fields(copy);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(a[i].member);
        EXPECT_EQ(a[i].value, b[i].value);
        EXPECT_EQ(a[i].isDefault, b[i].isDefault);
        EXPECT_EQ(a[i].isInherited, b[i].isInherited);
    }
    EXPECT_TRUE(copy.jobidHeader.isInherited);
    EXPECT_FALSE(copy.removeHeader.isDefault);
    // The copy owns its strings.
    s.removeHeader.set("other");
    EXPECT_EQ(str(copy.removeHeader.value), "X-Internal");

    // Building the object form from a record must carry over the flags as well, since inheritance
    // from a block depends on them.
    SourceSettingsObject object(s);
    EXPECT_TRUE(object.jobidHeader.isInherited);
    EXPECT_EQ(object.addDateHeader.value, SourceSettings::DATE_HEADER_OVERRIDE);
}

// The helper show uses these texts, so the tables above depend on them too. A value outside the
// named constants gives "?" and no exception.
TEST(SourceSettings, DateHeaderTexts)
{
    EXPECT_EQ(str(SourceSettings::dateHeaderAction2String(SourceSettings::DATE_HEADER_NO)), "no");
    EXPECT_EQ(str(SourceSettings::dateHeaderAction2String(SourceSettings::DATE_HEADER_YES)), "yes");
    EXPECT_EQ(str(SourceSettings::dateHeaderAction2String(SourceSettings::DATE_HEADER_OVERRIDE)), "override");
    EXPECT_EQ(str(SourceSettings::dateHeaderAction2String(static_cast<SourceSettings::DateHeaderAction>(3))), "?");
    EXPECT_EQ(str(SourceSettings::dateHeaderTime2String(SourceSettings::DATE_HEADER_TIME_RECEPTION)), "reception");
    EXPECT_EQ(str(SourceSettings::dateHeaderTime2String(SourceSettings::DATE_HEADER_TIME_DELIVERY)), "delivery");
    EXPECT_EQ(str(SourceSettings::dateHeaderTime2String(static_cast<SourceSettings::DateHeaderTime>(-1))), "?");
}

// The source blocks of one configuration, as the tag handler leaves them.
class SourceCombination : public ::testing::Test {
protected:
    // The block is registered while still empty and then returned. Map and caller share one
    // object, so directives set on it afterwards are seen by combine.
    Ptr<SourceSettingsObject> named(const char* name)
    {
        Ptr<SourceSettingsObject> object(new SourceSettingsObject());
        namedBlocks->put(name, object);
        return object;
    }
    // Blocks are appended in the order of the calls, and that order decides which one wins when
    // several ranges hold an address.
    Ptr<SourceSettingsObject> range(const char* cidr)
    {
        Ptr<SourceSettingsObject> object(new SourceSettingsObject());
        ranges.Append(new CIDRItem(CIDR(StringDsc(cidr)), object));
        return object;
    }
    // An empty name asks for the address blocks alone; any other name must exist among the named
    // blocks, or an exception is thrown.
    SourceSettings combine(const char* name, const char* address)
    {
        return combineSourceSettings(*namedBlocks, ranges, name, IpAddress(StringDsc(address)));
    }

    // The test framework makes a new fixture object for each test, so both containers start empty
    // and no block carries over.
    Ptr<StringMap> namedBlocks{new StringMap()};
    List<CIDRItem> ranges;
};

TEST_F(SourceCombination, NamedBlockOutranksAddressBlocksAndFirstAddressBlockWins)
{
    // The two ranges overlap on purpose: both set max-message-size and bcc, while log-data is set
    // by this one alone and log-commands by the narrower one alone. That shows the winner and the
    // filling of gaps in a single result.
    Ptr<SourceSettingsObject> wide = range("10.0.0.0/8");
    wide->set("max-message-size", "1000", nullptr, nullptr);
    wide->set("log-data", "yes", nullptr, nullptr);
    wide->set("bcc", "wide@example.com", nullptr, nullptr);
    Ptr<SourceSettingsObject> narrow = range("10.1.2.0/24");
    narrow->set("max-message-size", "2000", nullptr, nullptr);
    narrow->set("log-commands", "yes", nullptr, nullptr);
    narrow->set("bcc", "narrow@example.com", nullptr, nullptr);
    Ptr<SourceSettingsObject> elsewhere = range("192.0.2.0/24");
    elsewhere->set("require-auth", "yes", nullptr, nullptr);
    Ptr<SourceSettingsObject> auth = named("{Auth}");
    // This block sets bcc against both ranges, and log-data to "no" against the "yes" of the wide
    // one. It leaves max-message-size open, so that value must still come from a range.
    auth->set("bcc", "auth@example.com", nullptr, nullptr);
    auth->set("log-data", "no", nullptr, nullptr);

    // Both ranges hold the address: the one written first (the wider) wins
    // where both set a setting; the narrower still supplies the rest.
    SourceSettings s = combine("", "10.1.2.3");
    // The wide block is applied first and supplies 1000. The setting is then no longer default, so
    // the 2000 of the narrow block is passed over, although its range is the closer fit.
    EXPECT_EQ(s.maxMessageSize.value, 1000u);
    EXPECT_TRUE(s.logData.value);
    EXPECT_TRUE(s.logCommands.value);
    EXPECT_EQ(str(s.bcc.value), "wide@example.com");
    EXPECT_FALSE(s.requireAuth.value);  // the other range does not hold it
    EXPECT_TRUE(s.requireAuth.isDefault);
    // In the combined record even a value that a block sets explicitly counts as inherited.
    EXPECT_TRUE(s.maxMessageSize.isInherited);

    // Only the wide range holds this one.
    s = combine("", "10.9.9.9");
    EXPECT_FALSE(s.logCommands.value);
    EXPECT_EQ(str(s.bcc.value), "wide@example.com");

    // The named block (name compared without regard to case) outranks both.
    s = combine("{auth}", "10.1.2.3");
    EXPECT_EQ(str(s.bcc.value), "auth@example.com");
    // The value alone would look like the default; the cleared flag on the next check shows that
    // the named block's "no" really held against the "yes" of the range.
    EXPECT_FALSE(s.logData.value);
    EXPECT_FALSE(s.logData.isDefault);
    EXPECT_EQ(s.maxMessageSize.value, 1000u);
    EXPECT_TRUE(s.logCommands.value);

    // Outside every range and without a name: the defaults.
    s = combine("", "172.16.0.1");
    // Flags are compared too, so nothing may be marked as set or inherited when no block applies.
    EXPECT_TRUE(changes(s).empty());

    // The blocks themselves are unchanged.
    EXPECT_EQ(narrow->maxMessageSize.value, 2000u);
    // If the blocks were merged into each other instead of into a separate record, the "yes" of
    // the wide block would appear here and affect later combinations.
    EXPECT_FALSE(narrow->logData.value);
    EXPECT_TRUE(narrow->logData.isDefault);
}

// Two blocks for one range stay separate entries, neither replacing the other. The prefix length 0
// fixes no address bits, so "0/0" holds any IPv4 address, and both blocks apply to the one used
// here.
TEST_F(SourceCombination, SameRangeTwiceTheLaterSuppliesOnlyWhatTheEarlierLeavesUnset)
{
    Ptr<SourceSettingsObject> first = range("0/0");
    first->set("max-rcpt-per-message", "10", nullptr, nullptr);
    Ptr<SourceSettingsObject> second = range("0/0");
    second->set("max-rcpt-per-message", "20", nullptr, nullptr);
    second->set("dsn-return-default", "full", nullptr, nullptr);

    SourceSettings s = combine("", "203.0.113.7");
    // The first block supplies 10, so the 20 is passed over; the second block still supplies
    // dsn-return-default, where "full" is 128.
    EXPECT_EQ(s.maxRcptPerMessage.value, 10u);
    EXPECT_EQ(s.dsnReturnDefault.value, 128);
    EXPECT_TRUE(s.dsnReturnDefault.isInherited);
}

TEST_F(SourceCombination, UnknownNameIsAnErrorAndLookupReturnsACopy)
{
    Ptr<SourceSettingsObject> pickup = named("{pickup}");
    pickup->set("hide-message-source", "yes", nullptr, nullptr);

    // A name that isn't found must not fall back to the address blocks or the defaults, unlike an
    // empty name. The FAIL line is reached only if combine returns normally.
    try {
        combine("{nosuch}", "10.0.0.1");
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(str(e.getMessage()), "Requested \"{nosuch}\" source settings does not exist");
    }
    // The direct lookup reports the same text with the name as requested, so the message doesn't
    // depend on the way the lookup is reached.
    try {
        lookupSourceSettings(*namedBlocks, "other");
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(str(e.getMessage()), "Requested \"other\" source settings does not exist");
    }

    SourceSettings copy = lookupSourceSettings(*namedBlocks, "{PICKUP}");
    EXPECT_TRUE(copy.hideMessageSource.value);
    EXPECT_FALSE(copy.hideMessageSource.isInherited);  // a copy, not an inheritance
    // Changes the returned record and then reads the registered block. If both shared their
    // settings, one user's change would alter the configuration for the next lookup.
    copy.hideMessageSource.set(false);
    EXPECT_TRUE(pickup->hideMessageSource.value);
}

}  // namespace
