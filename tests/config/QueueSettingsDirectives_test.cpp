/*
 * Runs single domain directives through QueueSettings::set() and checks the stored value, its
 * default and inherited marks, the warnings and the exceptions. A value lands in a member of the
 * record, a reference to a named object goes to a checker and a warning to a sink, and both of
 * these just record what they get. The fixture's set() builds up state in one record, while
 * error() uses a fresh one unless given another, so a refused value leaves nothing behind for the
 * next case. Many tests are tables whose rows pair a directive with a member pointer and the
 * expected result.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "config/ArgListFixture.h"
#include "config/QueueSettings.h"
#include "lang/Exception.h"

namespace {

using argfix::RecordingChecker;
using argfix::RecordingSink;
using argfix::str;

// gtest makes a new fixture for each test, so the record, the references seen and the warnings
// start afresh. Inside a test they add up.
class DomainDirectivesTest : public ::testing::Test {
protected:
    // Applies one directive; a null value gives a line without arguments.
    void set(const char* name, const char* value)
    {
        ArgList args;
        if (value)
            argfix::appendValues(args, {value});
        s.set(name, args, checker, sink);
    }
    // The exception of one directive on a fresh record as "<kind>: <message>",
    // empty when it is accepted.
    std::string error(const char* name, const char* value, QueueSettings* record = nullptr)
    {
        // The record passed in matters when a directive depends on earlier ones, such as
        // file-format on the type, or when the test looks at what a refused directive left behind.
        QueueSettings fresh;
        QueueSettings& target = record ? *record : fresh;
        ArgList args;
        if (value)
            argfix::appendValues(args, {value});
        return argfix::errorText([&] { target.set(name, args, checker, sink); });
    }

    QueueSettings s;
    Ptr<RecordingChecker> checker{new RecordingChecker()};
    Ptr<RecordingSink> sink{new RecordingSink()};
};

using Flag = SettingValue<bool> QueueSettings::*;

TEST_F(DomainDirectivesTest, FlagsAcceptYesTrueNoFalseInAnyCase)
{
    // Directive and member names cannot be derived from each other by one rule:
    // "421-means-mx-unavailable" belongs to smtp421MeansMxUnavailable. The table therefore spells
    // out each pair. Since each flag is tried with both true and false, a directive that wrote to
    // another member would fail for one of them.
    const std::pair<const char*, Flag> flags[] = {
        {"allow-cancel-during-transfer", &QueueSettings::allowCancelDuringTransfer},
        {"assume-delivery-upon-data-termination-timeout", &QueueSettings::assumeDeliveryUponDataTerminationTimeout},
        {"bounce-upon-5xx-greeting", &QueueSettings::bounceUpon5xxGreeting},
        {"bounce-upon-no-mx", &QueueSettings::bounceUponNoMx},
        {"bounce-upon-transfer-failure", &QueueSettings::bounceUponTransferFailure},
        {"bounce-upon-pix-transfer-failure", &QueueSettings::bounceUponPixTransferFailure},
        {"deliver-local-dsn", &QueueSettings::deliverLocalDsn},
        {"pix-bug-workaround", &QueueSettings::pixBugWorkaround},
        {"retry-upon-new-mail", &QueueSettings::retryUponNewMail},
        {"ignore-8bitmime", &QueueSettings::ignore8BitMime},
        {"ignore-chunking", &QueueSettings::ignoreChunking},
        {"use-starttls", &QueueSettings::useStartTls},
        {"require-starttls", &QueueSettings::requireStartTls},
        {"verify-starttls-peer", &QueueSettings::verifyStartTlsPeer},
        {"use-unencrypted-plain-auth", &QueueSettings::useUnencryptedPlainAuth},
        {"log-resolution", &QueueSettings::logResolution},
        {"log-connections", &QueueSettings::logConnections},
        {"log-messages", &QueueSettings::logMessages},
        {"log-commands", &QueueSettings::logCommands},
        {"log-data", &QueueSettings::logData},
        {"log-transfer-failures", &QueueSettings::logTransferFailures},
        {"allow-priority-interruption", &QueueSettings::allowPriorityInterruption},
        {"allow-priority-interruption-during-transfer", &QueueSettings::allowPriorityInterruptionDuringTransfer},
        {"backoff-to-normal-after-delivery", &QueueSettings::backoffToNormalAfterDelivery},
        {"check-mfrom-outbound", &QueueSettings::checkMfromOutbound},
        {"check-pra-outbound", &QueueSettings::checkPraOutbound},
        {"dkim-sign", &QueueSettings::dkimSign},
        {"dk-sign", &QueueSettings::dkSign},
        {"imprinting-errors-permanent", &QueueSettings::imprintingErrorsPermanent},
        {"always-send-ehlo-after-auth", &QueueSettings::alwaysSendEhloAfterAuth},
        {"add-gm-token", &QueueSettings::addGmToken},
        {"kvss-sign", &QueueSettings::kvssSign},
        {"remove-sender-header", &QueueSettings::removeSenderHeader},
        {"421-means-mx-unavailable", &QueueSettings::smtp421MeansMxUnavailable},
        {"smtp-553-means-invalid-mailbox", &QueueSettings::smtp553MeansInvalidMailbox},
    };
    const std::pair<const char*, bool> values[] = {{"yes", true}, {"NO", false}, {"True", true}, {"false", false}};
    for (const auto& [name, member] : flags) {
        SCOPED_TRACE(name);
        for (const auto& [text, expected] : values) {
            QueueSettings record;
            // Sends the record through inheritance first; after the directive neither mark may be
            // set, so that the value counts as given in this block.
            record.inheritFrom(QueueSettings());
            ArgList args;
            args.append(StringDsc(), text);
            record.set(name, args, checker, sink);
            EXPECT_EQ(expected, (record.*member).value);
            EXPECT_FALSE((record.*member).isDefault);
            EXPECT_FALSE((record.*member).isInherited);
        }
        // A word that is no flag gives the same message as a missing argument.
        EXPECT_EQ("Parse: boolean value missing", error(name, "maybe"));
        EXPECT_EQ("Parse: boolean value missing", error(name, nullptr));
    }
}

using Number = SettingValue<int32_t> QueueSettings::*;

TEST_F(DomainDirectivesTest, CountsLimitsAndTimesAreStoredInSeconds)
{
    // Times add up by unit: 1d2h is 86400 + 7200 = 93600, and in 2m30 the number without a unit
    // counts as seconds, 120 + 30 = 150. 3550w is 2147040000, the last whole number of weeks below
    // the 32-bit limit of 2147483647. "unlimited" and "never" are stored as -1. A 0 also becomes
    // -1 for max-msg-per-connection, but stays 0 for max-errors-per-connection. Two directive
    // names write to maxRcptPerMessage.
    const struct {
        const char* name;
        const char* value;
        Number member;
        int32_t expected;
    } cases[] = {
        {"max-smtp-out", "7", &QueueSettings::maxSmtpOut, 7},
        {"max-smtp-out", "2147483647", &QueueSettings::maxSmtpOut, 2147483647},
        {"min-smtp-out", "0", &QueueSettings::minSmtpOut, 0},
        {"mx-connection-attempts", "3", &QueueSettings::mxConnectionAttempts, 3},
        {"max-rcpt-per-message", "1", &QueueSettings::maxRcptPerMessage, 1},
        {"max-rcpt-per-transaction", "50", &QueueSettings::maxRcptPerMessage, 50},
        {"default-smtp-port", "65535", &QueueSettings::defaultSmtpPort, 65535},
        {"default-smtp-port", "1", &QueueSettings::defaultSmtpPort, 1},
        {"queue-priority", "100", &QueueSettings::queuePriority, 100},
        {"queue-priority", "0", &QueueSettings::queuePriority, 0},
        {"max-msg-per-connection", "0", &QueueSettings::maxMsgPerConnection, -1},
        {"max-msg-per-connection", "unlimited", &QueueSettings::maxMsgPerConnection, -1},
        {"max-msg-per-connection", "12", &QueueSettings::maxMsgPerConnection, 12},
        {"max-errors-per-connection", "UNLIMITED", &QueueSettings::maxErrorsPerConnection, -1},
        {"max-errors-per-connection", "0", &QueueSettings::maxErrorsPerConnection, 0},
        {"max-gm-imprinter", "4", &QueueSettings::maxGmImprinter, 4},
        {"bounce-after", "1d2h", &QueueSettings::bounceAfter, 93600},
        {"bounce-after", "90", &QueueSettings::bounceAfter, 90},
        {"bounce-after", "2m30", &QueueSettings::bounceAfter, 150},
        {"bounce-after", "3550w", &QueueSettings::bounceAfter, 2147040000},
        {"bounce-after", "0", &QueueSettings::bounceAfter, 0},
        {"retry-after", "1s", &QueueSettings::retryAfter, 1},
        {"backoff-retry-after", "2H", &QueueSettings::backoffRetryAfter, 7200},
        {"rate-limit-max-wait", "1m", &QueueSettings::rateLimitMaxWait, 60},
        {"check-expiration-every", "never", &QueueSettings::checkExpirationEvery, -1},
        {"check-expiration-every", "NEVER", &QueueSettings::checkExpirationEvery, -1},
        {"check-expiration-every", "1h", &QueueSettings::checkExpirationEvery, 3600},
        {"backoff-to-normal-after", "never", &QueueSettings::backoffToNormalAfter, -1},
        {"backoff-to-normal-after", "30m", &QueueSettings::backoffToNormalAfter, 1800},
        {"skip-imprinting-after", "1w", &QueueSettings::skipImprintingAfter, 604800},
        {"Retry-After", "5m", &QueueSettings::retryAfter, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        QueueSettings record;
        ArgList args;
        args.append(StringDsc(), c.value);
        record.set(c.name, args, checker, sink);
        EXPECT_EQ(c.expected, (record.*c.member).value);
        EXPECT_FALSE((record.*c.member).isDefault);
    }
    set("max-events-recorded", "4294967295");
    // This setting goes up to 4294967295, about twice what the settings in the table can take. It
    // is checked apart from them because the table's member pointers are for int32_t values.
    EXPECT_EQ(4294967295u, s.maxEventsRecorded.value);
    // Covers the whole table as well, since the sink is shared: none of these values may cause a
    // warning.
    EXPECT_TRUE(sink->lines.empty());
}

TEST_F(DomainDirectivesTest, NumbersOutOfRangeOrMalformedAreRefused)
{
    // The prefix tells the two kinds of refusal apart. "Parse" is for text that is no number, has
    // trailing characters or is too large to store. "Config" is for a value that was read well but
    // is outside what the directive allows, such as port 65536 or priority 101. 3551w is
    // 2147644800, just past the limit, where 3550w still fits. "0m" is judged by the seconds it
    // stands for, so it is as low as "0".
    const struct {
        const char* name;
        const char* value;
        const char* error;
    } cases[] = {
        // Values that do not fit the signed 32-bit setting are refused,
        // never wrapped into negative ones.
        {"max-smtp-out", "4294967295", "Parse: number too large"},
        {"max-smtp-out", "2147483648", "Parse: number too large"},
        {"max-smtp-out", "4294967296", "Parse: number too large"},
        {"max-msg-per-connection", "3000000000", "Parse: number too large"},
        {"max-cold-vmta-msg", "2147483648/d", "Parse: number too large"},
        {"bounce-after", "5000w", "Parse: time interval too large"},
        {"bounce-after", "3551w", "Parse: time interval too large"},
        {"retry-after", "2147483648", "Parse: time interval too large"},
        {"check-expiration-every", "4294967295", "Parse: time interval too large"},
        {"max-events-recorded", "4294967296", "Parse: number too large"},
        {"max-smtp-out", "-1", "Parse: unsigned number expected"},
        // A count is read whole.
        {"max-smtp-out", "12abc", "Parse: trailing characters after value"},
        {"max-smtp-out", "1,000", "Parse: trailing characters after value"},
        {"max-errors-per-connection", "unlimited5", "Parse: number missing"},
        {"max-events-recorded", "10k", "Parse: trailing characters after value"},
        {"max-smtp-out", "", "Parse: number missing"},
        {"max-smtp-out", nullptr, "Parse: number missing"},
        {"max-gm-imprinter", "lots", "Parse: number missing"},
        {"bounce-after", "", "Parse: time interval missing"},
        {"bounce-after", "4x", "Parse: unexpected character in time interval"},
        {"skip-imprinting-after", "nev", "Parse: unexpected character in time interval"},
        {"max-rcpt-per-message", "0", "Config: must allow at least one recipient per message"},
        {"max-rcpt-per-transaction", "0", "Config: must allow at least one recipient per message"},
        {"default-smtp-port", "0", "Config: invalid value for default-smtp-port"},
        {"default-smtp-port", "65536", "Config: invalid value for default-smtp-port"},
        {"queue-priority", "101", "Config: Invalid priority: out of range"},
        {"retry-after", "0", "Config: retry-after value too low"},
        {"retry-after", "0m", "Config: retry-after value too low"},
        {"backoff-retry-after", "0s", "Config: backoff-retry-after value too low"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.value ? c.value : "(none)"));
        // A null value becomes a directive without arguments, which max-smtp-out refuses with the
        // same message as an empty text.
        EXPECT_EQ(c.error, error(c.name, c.value));
    }
}

TEST_F(DomainDirectivesTest, ShortTimeoutsWarnWithTheNameAsWrittenAndAreStored)
{
    const std::string one = " is set below the recommended value of 1 minute.\nThis may cause connectivity problems";
    const std::string five = " is set below the recommended value of 5 minutes.\nThis may cause connectivity problems";
    const std::string three = " is set below the recommended value of 3 minutes.\nThis may cause connectivity problems";
    const std::string ten =
        " is set below the recommended value of 10 minutes.\nThis may cause connectivity problems and/or message "
        "duplicates";
    // Each limit is tried from both sides, as only values below it warn: 59s does and 1m does not,
    // 299 seconds do and 5m does not. The column for the stored value is filled in for the warning
    // rows too, because a warning does not stop the value from being used.
    const struct {
        const char* name;
        const char* value;
        Number member;
        int32_t stored;
        std::string warning;  // empty: none
    } cases[] = {
        {"Connect-Timeout", "30", &QueueSettings::connectTimeout, 30, "Connect-Timeout" + one},
        {"connect-timeout", "59s", &QueueSettings::connectTimeout, 59, "connect-timeout" + one},
        {"connect-timeout", "1m", &QueueSettings::connectTimeout, 60, ""},
        {"smtp-greeting-timeout", "299", &QueueSettings::smtpGreetingTimeout, 299, "smtp-greeting-timeout" + five},
        {"smtp-greeting-timeout", "5m", &QueueSettings::smtpGreetingTimeout, 300, ""},
        {"data-send-timeout", "2m", &QueueSettings::dataSendTimeout, 120, "data-send-timeout" + three},
        {"data-send-timeout", "3m", &QueueSettings::dataSendTimeout, 180, ""},
        {"SMTP-data-termination-timeout", "9m", &QueueSettings::smtpDataTerminationTimeout, 540,
         "SMTP-data-termination-timeout" + ten},
        {"smtp-data-termination-timeout", "10m", &QueueSettings::smtpDataTerminationTimeout, 600, ""},
        {"smtp-default-timeout", "4m59s", &QueueSettings::smtpDefaultTimeout, 299, "smtp-default-timeout" + five},
        {"smtp-default-timeout", "1h", &QueueSettings::smtpDefaultTimeout, 3600, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        // The sink belongs to the fixture, so lines from the row before would otherwise be counted
        // here.
        sink->lines.clear();
        QueueSettings record;
        ArgList args;
        args.append(StringDsc(), c.value);
        record.set(c.name, args, checker, sink);
        EXPECT_EQ(c.stored, (record.*c.member).value);
        // Compares the whole list, so a second warning or one that should not be there fails too.
        EXPECT_EQ(c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning}, sink->lines);
    }
}

TEST_F(DomainDirectivesTest, RatesAreCheckedAndStoredWithoutBlanksAroundTheComma)
{
    using Text = SettingValue<String> QueueSettings::*;
    const struct {
        const char* name;
        Text member;
    } names[] = {
        {"max-connect-rate", &QueueSettings::maxConnectRate},
        {"max-msg-rate", &QueueSettings::maxMsgRate},
        {"backoff-max-connect-rate", &QueueSettings::backoffMaxConnectRate},
        {"backoff-max-msg-rate", &QueueSettings::backoffMaxMsgRate},
    };
    // Every value is tried with each of the four directives. A null in the second column marks a
    // refused value, whose message is in the third. A plain "0" and "unlimited" need no unit.
    // "10/h,0s" is well formed but its interval is zero, so it has a message of its own, while an
    // interval missing after the comma or an unknown unit such as "week" is a syntax error.
    const struct {
        const char* value;
        const char* stored;  // null: refused with error
        const char* error;
    } values[] = {
        {"100/h", "100/h", ""},
        {"100/h,10m", "100/h,10m", ""},
        {"100/h, 10m", "100/h,10m", ""},
        {"100/h ,10m", "100/h", ""},
        {"5/min", "5/min", ""},
        {"unlimited", "unlimited", ""},
        {"0", "0", ""},
        {"fast", nullptr, "Parse: syntax error in rate limit"},
        {"", nullptr, "Parse: syntax error in rate limit"},
        {"10/h,0s", nullptr, "Parse: rate limit granularity too low"},
        {"10/h,", nullptr, "Parse: syntax error in rate limit"},
        {"10/week", nullptr, "Parse: syntax error in rate limit"},
    };
    for (const auto& n : names) {
        for (const auto& v : values) {
            SCOPED_TRACE(std::string(n.name) + " " + v.value);
            if (!v.stored) {
                EXPECT_EQ(v.error, error(n.name, v.value));
                continue;
            }
            QueueSettings record;
            ArgList args;
            args.append(StringDsc(), v.value);
            record.set(n.name, args, checker, sink);
            EXPECT_EQ(v.stored, str((record.*n.member).value));
            EXPECT_FALSE((record.*n.member).isDefault);
        }
    }
}

TEST_F(DomainDirectivesTest, TextsAreStoredWholeAndChecked)
{
    set("command", "/usr/bin/procmail -d $user");
    set("auth-username", "user name");
    set("auth-password", "s3cret pass");
    set("route", "a.example.com:2525, b.example.com;[192.0.2.1]");
    set("queue-to", "queue.example.com");
    set("backoff-notify", "ops@example.com, noc@example.org");
    set("dkim-identity", "Sender-Or-From");
    set("dkim-identity-fallback", "@example.com");
    EXPECT_EQ("/usr/bin/procmail -d $user", str(s.command.value));
    EXPECT_EQ("user name", str(s.authUsername.value));
    EXPECT_EQ("s3cret pass", str(s.authPassword.value));
    EXPECT_FALSE(s.authPassword.isDefault);
    // The route is parsed to check it but kept as written, with the blank after the comma; a rate,
    // in contrast, loses that blank.
    EXPECT_EQ("a.example.com:2525, b.example.com;[192.0.2.1]", str(s.route.value));
    EXPECT_EQ("queue.example.com", str(s.queueTo.value));
    EXPECT_EQ("Sender-Or-From", str(s.dkimIdentity.value));
    EXPECT_EQ("@example.com", str(s.dkimIdentityFallback.value));

    // An empty value replaces what a wider pattern would pass on.
    set("route", "");
    set("queue-to", nullptr);
    EXPECT_EQ("", str(s.route.value));
    EXPECT_FALSE(s.route.isDefault);
    // A missing argument counts as an empty one, so queue-to without a value clears the earlier
    // queue.example.com.
    EXPECT_EQ("", str(s.queueTo.value));

    // The word before the colon names the kind of exception: a domain without a dot is
    // "Unqualified", a malformed one "Domain", an address lacking a part "Address". route reports
    // "Parse" even where queue-to does not, as with "relay" and "intranet". The file directives
    // fail because the record is fresh and its type is not file. In a command the program may not
    // hold a variable, with or without quotes around it; the arguments may, as in "-d $user"
    // above.
    const struct {
        const char* name;
        const char* value;
        const char* error;
    } errors[] = {
        {"route", "a.example.com;", "Parse: Syntax error: dangling ';'"},
        {"route", "a.example.com,,b.example.com", "Parse: Error in \"\": domain not specified"},
        {"route", "a.example.com:smtp", "Parse: Invalid port number: number missing"},
        {"route", "a.example.com:65536", "Parse: Invalid port number (65536)"},
        {"route", "relay", "Parse: Error in \"relay\": domain not fully qualified"},
        {"queue-to", "intranet", "Unqualified: Error in \"intranet\": domain not fully qualified"},
        {"queue-to", "bad..example.com", "Domain: Error in \"bad..example.com\": two dots with no domain element in between"},
        {"backoff-notify", "ops@example.com, bob", "Domain: Error in \"bob\": domain not specified"},
        {"backoff-notify", "ops@", "Address: unable to parse \"ops@\": domain missing"},
        {"backoff-notify", "@example.com", "Address: unable to parse \"@example.com\": mailbox missing"},
        {"backoff-notify", "ops@intranet", "Unqualified: Error in \"intranet\": domain not fully qualified"},
        {"dkim-identity", "example.com", "Address: unable to parse \"example.com\": '@' missing"},
        {"dkim-identity", "a@b", "Unqualified: Error in \"b\": domain not fully qualified"},
        {"dkim-identity-fallback", "a@b_c!.com", "Domain: Error in \"b_c!.com\": invalid character ('!', 0x21) in domain"},
        {"file-destination", "/var/mail/x", "Config: file-destination is only allowed for file delivery domains"},
        {"file-format", "append-mbox", "Config: file-format is only allowed for file delivery domains"},
        {"command", "/usr/lib/$user/deliver x", "Config: the program of a command cannot contain a variable"},
        {"command", "\"${prog}\" -d $user", "Config: the program of a command cannot contain a variable"},
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(std::string(e.name) + " " + e.value);
        EXPECT_EQ(e.error, error(e.name, e.value));
    }
    // backoff-notify is stored before its addresses are checked.
    QueueSettings record;
    // The record is passed in so that it can be looked at after the exception, which comes from
    // the text that follows the first address.
    EXPECT_NE("", error("backoff-notify", "a@example.com bob", &record));
    EXPECT_EQ("a@example.com bob", str(record.backoffNotify.value));
}

TEST_F(DomainDirectivesTest, NamedReferencesGoToTheChecker)
{
    set("smtp-pattern-list", "spl");
    set("reroute-to-vmta", "vmta1");
    set("Reroute-To-Virtual-MTA", "vmta2");
    set("backoff-reroute-to-vmta", "");
    set("backoff-reroute-to-virtual-mta", "vmta3");
    // Both spellings of a reroute directive report the same kind, "vmta". An empty name is handed
    // on as well, so it is the checker that has to deal with it. The order is that of the
    // directives.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"smtpPatternList", "spl"}, {"vmta", "vmta1"}, {"vmta", "vmta2"}, {"vmta", ""}, {"vmta", "vmta3"}};
    EXPECT_EQ(expected, checker->seen);
    EXPECT_EQ("spl", str(s.smtpPatternList.value));
    // Both spellings write to one member, so the later value, vmta2, stays.
    EXPECT_EQ("vmta2", str(s.rerouteToVirtualMta.value));
    EXPECT_EQ("vmta3", str(s.backoffRerouteToVirtualMta.value));
}

TEST_F(DomainDirectivesTest, TypeAndFileSettings)
{
    // For files the beginning "file" decides and the rest is ignored, while "smtpx" below shows
    // that smtp has to match whole.
    const std::pair<const char*, QueueSettings::Type> types[] = {
        {"smtp", QueueSettings::TYPE_SMTP},   {"PIPE", QueueSettings::TYPE_PIPE},
        {"discard", QueueSettings::TYPE_DISCARD}, {"file", QueueSettings::TYPE_FILE},
        {"File-anything", QueueSettings::TYPE_FILE},
    };
    for (const auto& [text, type] : types) {
        QueueSettings record;
        ArgList args;
        args.append(StringDsc(), text);
        record.set("type", args, checker, sink);
        EXPECT_EQ(type, record.type.value) << text;
    }
    EXPECT_EQ("Config: invalid domain type", error("type", "gm-imprinter"));
    EXPECT_EQ("Config: invalid domain type", error("type", "smtpx"));

    set("type", "file");
    set("file-destination", "/var/spool/out");
    set("file-format", "APPEND-MBOX");
    EXPECT_EQ("/var/spool/out", str(s.fileDestination.value));
    EXPECT_EQ(QueueSettings::FORMAT_APPEND_MBOX, s.fileFormat.value);
    set("file-format", "newfile-pickup");
    EXPECT_EQ(QueueSettings::FORMAT_NEWFILE_PICKUP, s.fileFormat.value);
    // s is passed because its type is already file, which file-format requires.
    EXPECT_EQ("Config: Unknown file-format, choose one of append-mbox, newfile-plain, or newfile-pickup",
              error("file-format", "mbox", &s));
}

TEST_F(DomainDirectivesTest, NonSmtpTypesMakeMessageRatesUnlimitedUnlessSetInTheBlock)
{
    // No rate: "unlimited" and explicit, so a wider pattern's rate stays out.
    QueueSettings wider;
    wider.maxMsgRate.set("10/h");
    wider.backoffMaxMsgRate.set("5/h");
    wider.maxConnectRate.set("3/h");
    set("type", "pipe");
    // Inheritance runs after the directive, as it does when blocks are resolved. It fills only
    // settings that are still default: "unlimited" is explicit and keeps 10/h and 5/h out, while
    // the untouched connection rate takes 3/h.
    s.inheritFrom(wider);
    EXPECT_EQ("unlimited", str(s.maxMsgRate.value));
    EXPECT_FALSE(s.maxMsgRate.isDefault);
    EXPECT_FALSE(s.maxMsgRate.isInherited);
    EXPECT_EQ("unlimited", str(s.backoffMaxMsgRate.value));
    EXPECT_EQ("3/h", str(s.maxConnectRate.value));  // connection rates are left alone

    // A rate set earlier stays; a later one replaces the "unlimited".
    QueueSettings earlier;
    ArgList rate, type;
    rate.append(StringDsc(), "20/h");
    type.append(StringDsc(), "discard");
    // The order is the point here: the type comes after one rate and before the other. It finds
    // max-msg-rate set and leaves 20/h, fills in only the backoff rate, and that one is then
    // replaced by the explicit 20/h.
    earlier.set("max-msg-rate", rate, checker, sink);
    earlier.set("type", type, checker, sink);
    EXPECT_EQ("20/h", str(earlier.maxMsgRate.value));
    EXPECT_EQ("unlimited", str(earlier.backoffMaxMsgRate.value));
    earlier.set("backoff-max-msg-rate", rate, checker, sink);
    EXPECT_EQ("20/h", str(earlier.backoffMaxMsgRate.value));

    // An inherited rate counts as not set here.
    QueueSettings inherited;
    // Here inheritance comes first, so the record holds 10/h marked as inherited. The type
    // directive overwrites it and clears the mark, just as if no rate had been there.
    inherited.inheritFrom(wider);
    ArgList file;
    file.append(StringDsc(), "file");
    inherited.set("type", file, checker, sink);
    EXPECT_EQ("unlimited", str(inherited.maxMsgRate.value));
    EXPECT_FALSE(inherited.maxMsgRate.isInherited);

    // smtp leaves the rates alone.
    QueueSettings smtp;
    ArgList smtpType;
    smtpType.append(StringDsc(), "smtp");
    smtp.set("type", smtpType, checker, sink);
    // Both stay default, so a wider pattern can still pass its rates on.
    EXPECT_TRUE(smtp.maxMsgRate.isDefault);
    EXPECT_TRUE(smtp.backoffMaxMsgRate.isDefault);
}

TEST_F(DomainDirectivesTest, DsnFormatAndColdVirtualMtaLimit)
{
    set("dsn-format", "plain-text");
    EXPECT_TRUE(s.dsnFormatPlainText.value);
    set("dsn-format", "STANDARD");
    EXPECT_FALSE(s.dsnFormatPlainText.value);
    // The mark matters as much as the value: "standard" has to count as set, so that it can
    // override plain-text from a wider pattern.
    EXPECT_FALSE(s.dsnFormatPlainText.isDefault);
    set("dsn-format", "plain-text-please");
    // The text after "plain-text" is not looked at.
    EXPECT_TRUE(s.dsnFormatPlainText.value);
    EXPECT_EQ("Config: invalid value for dsn-format", error("dsn-format", "html"));

    // The unit has to be a day, in any case of letters and in short or long form. Zero is the
    // exception: it passes without a unit or with another one, as in "0/hour".
    const struct {
        const char* value;
        int32_t stored;
    } accepted[] = {{"200/day", 200}, {"200/d", 200}, {"200/DAY", 200}, {"0", 0}, {"0/hour", 0}};
    for (const auto& a : accepted) {
        for (const char* name : {"max-cold-virtual-mta-msg", "max-cold-vmta-msg"}) {
            QueueSettings record;
            ArgList args;
            args.append(StringDsc(), a.value);
            record.set(name, args, checker, sink);
            EXPECT_EQ(a.stored, record.maxColdVirtualMtaMsg.value) << name << " " << a.value;
        }
    }
    EXPECT_EQ("Parse: syntax error", error("max-cold-vmta-msg", "200"));
    // The slash must follow the number directly, so a blank before it is an error.
    EXPECT_EQ("Parse: syntax error", error("max-cold-vmta-msg", "200 /d"));
    EXPECT_EQ("Config: only daily limits supported", error("max-cold-virtual-mta-msg", "200/h"));
    // An empty unit is not a syntax error but is refused like "h", as not being daily.
    EXPECT_EQ("Config: only daily limits supported", error("max-cold-virtual-mta-msg", "200/"));
}

TEST_F(DomainDirectivesTest, RetiredDirectives)
{
    set("max-msg-per-hour", "500");
    // The old directive is translated into the new setting: the count gets "/h" appended, so 500
    // becomes "500/h". "unlimited" is passed on without a unit.
    EXPECT_EQ("500/h", str(s.maxMsgRate.value));
    EXPECT_FALSE(s.maxMsgRate.isDefault);
    set("backoff-max-msg-per-hour", "unlimited");
    EXPECT_EQ("unlimited", str(s.backoffMaxMsgRate.value));
    EXPECT_FALSE(s.backoffMaxMsgRate.isDefault);
    set("backoff-max-msg-per-hour", "7");
    EXPECT_EQ("7/h", str(s.backoffMaxMsgRate.value));

    QueueSettings untouched;
    ArgList args;
    args.append(StringDsc(), "1m");
    untouched.set("rate-limit-min-granularity", args, checker, sink);
    // Counts settings that lost their default mark; 0 shows that the directive was accepted and
    // changed none of them.
    int explicitCount = 0;
#define COUNT_EXPLICIT(type_, member_, default_) explicitCount += untouched.member_.isDefault ? 0 : 1;
    OV_QUEUE_SETTINGS(COUNT_EXPLICIT)
#undef COUNT_EXPLICIT
    EXPECT_EQ(0, explicitCount);

    // Each use warns, so the backoff directive, used twice, is listed twice. The comparison comes
    // before the error() calls below because they share the same sink.
    std::vector<std::string> expected = {
        "max-msg-per-hour deprecated, please use max-msg-rate instead",
        "backoff-max-msg-per-hour deprecated, please use backoff-max-msg-rate instead",
        "backoff-max-msg-per-hour deprecated, please use backoff-max-msg-rate instead",
        "rate-limit-min-granularity is no longer supported; the granularity is now set automatically if not "
        "specified along with max-msg-rate / backoff-max-msg-rate",
    };
    EXPECT_EQ(expected, sink->lines);

    // Unlike the retired directives above, this one is refused with an exception; its number is
    // not carried over to queue-priority.
    EXPECT_EQ("Config: delivery-priority is no longer supported; please use queue-priority instead, in which 0 is "
              "the lowest priority and 100 the highest",
              error("delivery-priority", "5"));
    EXPECT_EQ("Parse: number missing", error("max-msg-per-hour", "many"));
}

TEST_F(DomainDirectivesTest, DkimPrefixReachesTheDkimOptions)
{
    set("dkim-algorithm", "rsa-sha256");
    set("DKIM-Body-Canon", "simple");
    set("dkim-expire-after", "2d");
    // What follows "dkim-" selects the DKIM option, in any case of letters; 2d is 2 * 86400 =
    // 172800 seconds.
    EXPECT_EQ(DKIMOptions::RSA_SHA256, s.dkimOptions.algorithm.value);
    EXPECT_FALSE(s.dkimOptions.algorithm.isDefault);
    EXPECT_EQ(DKIMOptions::SIMPLE, s.dkimOptions.bodyCanon.value);
    EXPECT_EQ(172800, s.dkimOptions.expireAfter.value);
    // The exact "dkim-" directives are not options.
    set("dkim-sign", "yes");
    // dkim-sign shares the prefix but sets a member of the record itself, so exact names have to
    // take precedence over the prefix.
    EXPECT_TRUE(s.dkimSign.value);
    // An unknown name behind the prefix gives another kind of exception, with the full directive
    // name in it, unlike the plain "unknown directive" of other names.
    EXPECT_EQ("Config: Unknown directive \"dkim-foo\"", error("dkim-foo", "x"));
    EXPECT_EQ("Config: Unknown algorithm", error("dkim-algorithm", "md5"));
}

TEST_F(DomainDirectivesTest, ArgumentsAndUnknownNames)
{
    // Only the first argument counts, positional or named.
    ArgList args;
    // The first argument has a name and the second has none, yet 9 is stored: the name is not
    // looked at and the extra argument is not refused.
    args.append("name", "9");
    args.append(StringDsc(), "11");
    s.set("max-smtp-out", args, checker, sink);
    EXPECT_EQ(9, s.maxSmtpOut.value);
    set("command", nullptr);
    EXPECT_EQ("", str(s.command.value));
    EXPECT_FALSE(s.command.isDefault);

    // Names are compared whole; one letter more makes the name unknown.
    EXPECT_EQ("Parse: unknown directive", error("max-smtp-outs", "1"));
    // The other KVSS queue settings keep their defaults: no directive.
    EXPECT_EQ("Parse: unknown directive", error("max-kvss-signer", "1"));
    EXPECT_EQ("Parse: unknown directive", error("kvss-errors-permanent", "no"));
    EXPECT_EQ("Parse: unknown directive", error("", "1"));
}

TEST_F(DomainDirectivesTest, EveryDirectiveNameIsKnownInAnyCase)
{
    // Written out by hand, so a new directive is checked only after it is added here. Retired and
    // refused directives such as delivery-priority belong in it too, because their names are still
    // known.
    const char* names[] = {
        "max-events-recorded", "max-smtp-out", "min-smtp-out", "max-rcpt-per-message",
        "max-rcpt-per-transaction", "max-msg-per-connection", "allow-cancel-during-transfer", "assume-delivery-upon-data-termination-timeout",
        "bounce-after", "bounce-upon-5xx-greeting", "bounce-upon-no-mx", "bounce-upon-transfer-failure",
        "bounce-upon-pix-transfer-failure", "check-expiration-every", "command", "default-smtp-port",
        "deliver-local-dsn", "dsn-format", "pix-bug-workaround", "retry-after",
        "retry-upon-new-mail", "ignore-8bitmime", "ignore-chunking", "use-starttls",
        "require-starttls", "use-unencrypted-plain-auth", "log-resolution", "log-connections",
        "log-messages", "log-commands", "log-data", "log-transfer-failures",
        "connect-timeout", "smtp-greeting-timeout", "data-send-timeout", "smtp-data-termination-timeout",
        "smtp-default-timeout", "max-msg-per-hour", "max-connect-rate", "max-msg-rate",
        "rate-limit-min-granularity", "rate-limit-max-wait", "mx-connection-attempts", "route",
        "type", "file-destination", "file-format", "smtp-pattern-list",
        "delivery-priority", "queue-priority", "allow-priority-interruption", "allow-priority-interruption-during-transfer",
        "auth-username", "auth-password", "backoff-retry-after", "backoff-max-msg-per-hour",
        "backoff-max-connect-rate", "backoff-max-msg-rate", "backoff-notify", "backoff-reroute-to-virtual-mta",
        "backoff-reroute-to-vmta", "backoff-to-normal-after", "backoff-to-normal-after-delivery", "check-mfrom-outbound",
        "check-pra-outbound", "dkim-sign", "dkim-identity", "dkim-identity-fallback",
        "dk-sign", "skip-imprinting-after", "max-gm-imprinter", "imprinting-errors-permanent",
        "always-send-ehlo-after-auth", "add-gm-token", "queue-to", "max-cold-virtual-mta-msg",
        "max-cold-vmta-msg", "max-errors-per-connection", "remove-sender-header", "421-means-mx-unavailable",
        "smtp-553-means-invalid-mailbox", "reroute-to-virtual-mta", "reroute-to-vmta",
        "verify-starttls-peer", "kvss-sign",
    };
    for (const char* name : names) {
        std::string upper(name);
        // The cast to unsigned char is needed because toupper() is undefined for negative values
        // other than EOF, which a plain char can have.
        for (char& c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        for (const std::string& n : {std::string(name), upper}) {
            SCOPED_TRACE(n);
            QueueSettings record;
            // With type file the file-destination and file-format directives get past their type
            // check.
            record.type.set(QueueSettings::TYPE_FILE);
            // "1" is no valid value for many of them, such as dsn-format, so other errors are
            // allowed; only the name lookup is under test.
            EXPECT_NE("Parse: unknown directive", error(n.c_str(), "1", &record));
        }
    }
}

}  // namespace
