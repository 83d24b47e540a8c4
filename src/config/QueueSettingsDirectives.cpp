// QueueSettings::set: the directives of a domain block.
#include <cstdint>

#include "config/ConfigValues.h"
#include "config/EmailAddress.h"
#include "config/DirectiveTable.h"
#include "config/MailhostList.h"
#include "config/QueueSettings.h"
#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"
#include "lang/StringParser.h"
#include "util/RateLimit.h"

namespace {

using Flag = SettingValue<bool> QueueSettings::*;
using Number = SettingValue<int32_t> QueueSettings::*;
using Text = SettingValue<String> QueueSettings::*;

// One on/off directive. set finds the row by name, reads the value with scanBoolean and stores it
// through the member pointer, so a row needs no code of its own.
struct FlagDirective {
    const char* name;
    Flag member;
};

// A new flag takes one row here; directiveNames lists this same table, so the name becomes known
// there at once. It appears in the settings XML only after QueueSettings::serialize writes it too.
const FlagDirective flagDirectives[] = {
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

// TIME_NOT_ZERO: a time that 0 would make useless, a time-out that would end
// its wait at once or a retry at once.
enum Form { COUNT, LIMIT, TIME, TIME_NOT_ZERO, NEVER_OR_TIME };

// What applyNumber does with the converted number before storing it. The recipient, port and
// priority checks throw, ZERO_IS_UNLIMITED changes the number, and the WARN_ checks only report:
// the value is stored all the same. Their limits are compared in seconds.
enum Check {
    NONE,
    AT_LEAST_ONE_RECIPIENT,
    PORT_RANGE,
    PRIORITY_RANGE,
    ZERO_IS_UNLIMITED,
    WARN_BELOW_1_MINUTE,
    WARN_BELOW_5_MINUTES,
    WARN_BELOW_3_MINUTES,
    WARN_BELOW_10_MINUTES,
};

// One numeric directive: form says how the text becomes an int32_t, check what is asked of the
// result. Example: a smtp-greeting-timeout of two minutes is read by TIME_NOT_ZERO as 120, falls
// below the 300 of WARN_BELOW_5_MINUTES, causes a warning and is stored as 120.
struct NumberDirective {
    const char* name;
    Number member;
    Form form;
    Check check;
};

// max-rcpt-per-message and max-rcpt-per-transaction share one member, so the one given last wins,
// and both rows have to keep the same form and check.
const NumberDirective numberDirectives[] = {
    {"max-smtp-out", &QueueSettings::maxSmtpOut, COUNT, NONE},
    {"min-smtp-out", &QueueSettings::minSmtpOut, COUNT, NONE},
    {"mx-connection-attempts", &QueueSettings::mxConnectionAttempts, COUNT, NONE},
    {"max-rcpt-per-message", &QueueSettings::maxRcptPerMessage, COUNT, AT_LEAST_ONE_RECIPIENT},
    {"max-rcpt-per-transaction", &QueueSettings::maxRcptPerMessage, COUNT, AT_LEAST_ONE_RECIPIENT},
    {"default-smtp-port", &QueueSettings::defaultSmtpPort, COUNT, PORT_RANGE},
    {"queue-priority", &QueueSettings::queuePriority, COUNT, PRIORITY_RANGE},
    {"max-msg-per-connection", &QueueSettings::maxMsgPerConnection, LIMIT, ZERO_IS_UNLIMITED},
    {"max-errors-per-connection", &QueueSettings::maxErrorsPerConnection, LIMIT, NONE},
    {"max-gm-imprinter", &QueueSettings::maxGmImprinter, LIMIT, NONE},
    {"bounce-after", &QueueSettings::bounceAfter, TIME, NONE},
    {"retry-after", &QueueSettings::retryAfter, TIME_NOT_ZERO, NONE},
    {"backoff-retry-after", &QueueSettings::backoffRetryAfter, TIME_NOT_ZERO, NONE},
    {"rate-limit-max-wait", &QueueSettings::rateLimitMaxWait, TIME, NONE},
    // A connect time-out of 0 waits as long as the system lets a connection
    // attempt take.
    {"connect-timeout", &QueueSettings::connectTimeout, TIME, WARN_BELOW_1_MINUTE},
    {"smtp-greeting-timeout", &QueueSettings::smtpGreetingTimeout, TIME_NOT_ZERO, WARN_BELOW_5_MINUTES},
    {"data-send-timeout", &QueueSettings::dataSendTimeout, TIME_NOT_ZERO, WARN_BELOW_3_MINUTES},
    {"smtp-data-termination-timeout", &QueueSettings::smtpDataTerminationTimeout, TIME_NOT_ZERO,
     WARN_BELOW_10_MINUTES},
    {"smtp-default-timeout", &QueueSettings::smtpDefaultTimeout, TIME_NOT_ZERO, WARN_BELOW_5_MINUTES},
    {"check-expiration-every", &QueueSettings::checkExpirationEvery, NEVER_OR_TIME, NONE},
    {"backoff-to-normal-after", &QueueSettings::backoffToNormalAfter, NEVER_OR_TIME, NONE},
    {"skip-imprinting-after", &QueueSettings::skipImprintingAfter, NEVER_OR_TIME, NONE},
};

// The kind of configuration object a text names. applyText hands such a name to the CfgChecker
// after storing it.
enum Reference { NO_REFERENCE, SMTP_PATTERN_LIST, VMTA };

// How applyText tests the text itself. Apart from ADDRESS_LIST these tests run before the text is
// stored, so an exception from one of them leaves the member as it was.
enum TextCheck { ANY_TEXT, COMMAND, FILE_TYPE_ONLY, HOST_LIST, DOMAIN, ADDRESS_LIST, DKIM_IDENTITY };

struct TextDirective {
    const char* name;
    Text member;
    TextCheck check;
    Reference reference;
};

// The "vmta" spellings point at the same members as the "virtual-mta" ones, so a later line with
// either spelling replaces the earlier value. The check and reference of such a pair must agree.
const TextDirective textDirectives[] = {
    {"command", &QueueSettings::command, COMMAND, NO_REFERENCE},
    {"auth-username", &QueueSettings::authUsername, ANY_TEXT, NO_REFERENCE},
    {"auth-password", &QueueSettings::authPassword, ANY_TEXT, NO_REFERENCE},
    {"file-destination", &QueueSettings::fileDestination, FILE_TYPE_ONLY, NO_REFERENCE},
    {"route", &QueueSettings::route, HOST_LIST, NO_REFERENCE},
    {"queue-to", &QueueSettings::queueTo, DOMAIN, NO_REFERENCE},
    {"smtp-pattern-list", &QueueSettings::smtpPatternList, ANY_TEXT, SMTP_PATTERN_LIST},
    {"backoff-reroute-to-virtual-mta", &QueueSettings::backoffRerouteToVirtualMta, ANY_TEXT, VMTA},
    {"backoff-reroute-to-vmta", &QueueSettings::backoffRerouteToVirtualMta, ANY_TEXT, VMTA},
    {"reroute-to-virtual-mta", &QueueSettings::rerouteToVirtualMta, ANY_TEXT, VMTA},
    {"reroute-to-vmta", &QueueSettings::rerouteToVirtualMta, ANY_TEXT, VMTA},
    {"backoff-notify", &QueueSettings::backoffNotify, ADDRESS_LIST, NO_REFERENCE},
    {"dkim-identity", &QueueSettings::dkimIdentity, DKIM_IDENTITY, NO_REFERENCE},
    {"dkim-identity-fallback", &QueueSettings::dkimIdentityFallback, DKIM_IDENTITY, NO_REFERENCE},
};

// One rate directive. The member stays a text: scanRate checks its form but keeps the characters,
// including a granularity after the comma.
struct RateDirective {
    const char* name;
    Text member;
};

const RateDirective rateDirectives[] = {
    {"max-connect-rate", &QueueSettings::maxConnectRate},
    {"max-msg-rate", &QueueSettings::maxMsgRate},
    {"backoff-max-connect-rate", &QueueSettings::backoffMaxConnectRate},
    {"backoff-max-msg-rate", &QueueSettings::backoffMaxMsgRate},
};

// Callers rely on this not returning: applyType reads its local type after a chain of branches,
// the last of which calls this and assigns nothing.
[[noreturn]] void configError(const char* text)
{
    throw ConfigurationException(StringDsc(text));
}

// Reads a time in seconds. The scanner's result is unsigned; a value above 2147483647 would turn
// negative in the cast and could be taken for the -1 that means "never", so it is refused.
int32_t scanTime(StringParser& parser)
{
    uint32_t seconds = parser.scanTimeInterval();
    if (seconds > static_cast<uint32_t>(INT32_MAX))
        throw ParseException(SSTR("time interval too large"));
    return static_cast<int32_t>(seconds);
}

// Gives -1 for "never" in upper or lower case, otherwise the seconds of scanTime, which are 0 or
// more. The two results therefore cannot collide.
int32_t scanNeverOrTime(StringParser& parser)
{
    if (parser.remaining().startsWithIgnoreCase(SSTR("never"))) {
        parser.advance(5);
        return -1;
    }
    return scanTime(parser);
}

// Joins name and text into one message, which is why a text that follows a name begins with a
// blank. Handlers whose text is already complete pass an empty name. Without a sink the warning is
// dropped, and the caller goes on as usual.
void warn(const Ptr<TraceSink>& sink, const StringDsc& name, const char* text)
{
    if (!sink)
        return;
    String message(name);
    message.append(text);
    sink->writeLines(message);
}

// Converts by form, then applies check, and stores only at the end, so an exception from either
// step leaves the setting untouched. Warnings use the name passed to set, while nonZero is given
// the name from the table.
void applyNumber(QueueSettings& settings, const NumberDirective& d, const StringDsc& name, const StringDsc& value,
                 const Ptr<TraceSink>& sink)
{
    // Counts are read whole; times, as everywhere, only up to their unit.
    StringParser parser(value);
    int32_t n = 0;
    switch (d.form) {
    case COUNT:
        n = cfgvalue::countValue(value);
        break;
    case LIMIT:
        n = cfgvalue::limitValue(value);
        break;
    case TIME:
        n = scanTime(parser);
        break;
    case TIME_NOT_ZERO:
        n = cfgvalue::nonZero(d.name, scanTime(parser));
        break;
    case NEVER_OR_TIME:
        n = scanNeverOrTime(parser);
        break;
    }
    switch (d.check) {
    case NONE:
        break;
    case AT_LEAST_ONE_RECIPIENT:
        if (n == 0)
            configError("must allow at least one recipient per message");
        break;
    case PORT_RANGE:
        // Both ends are valid ports: 1 and 65535 pass, 0 and 65536 throw.
        if (n < 1 || n > 65535)
            configError("invalid value for default-smtp-port");
        break;
    case PRIORITY_RANGE:
        // Both ends are allowed; 0 is the lowest priority and 100 the highest, so 101 throws.
        if (n < 0 || n > 100)
            configError("Invalid priority: out of range");
        break;
    case ZERO_IS_UNLIMITED:
        // A limit below 0 means unlimited, as hourlyRate reads it too. max-msg-per-connection 0 is
        // thus stored as -1, while the other LIMIT directives have no such check and keep the
        // number they were given.
        if (n == 0)
            n = -1;
        break;
    case WARN_BELOW_1_MINUTE:
        // Exactly 60 seconds passes in silence, 59 warns. A connect-timeout of 0 is accepted as a
        // time but is below 60 as well, so it also warns.
        if (n < 60)
            warn(sink, name, " is set below the recommended value of 1 minute.\nThis may cause connectivity problems");
        break;
    case WARN_BELOW_5_MINUTES:
        if (n < 300)
            warn(sink, name, " is set below the recommended value of 5 minutes.\nThis may cause connectivity problems");
        break;
    case WARN_BELOW_3_MINUTES:
        if (n < 180)
            warn(sink, name, " is set below the recommended value of 3 minutes.\nThis may cause connectivity problems");
        break;
    case WARN_BELOW_10_MINUTES:
        if (n < 600)
            warn(sink, name,
                 " is set below the recommended value of 10 minutes.\n"
                 "This may cause connectivity problems and/or message duplicates");
        break;
    }
    (settings.*d.member).set(n);
}

// Parses the identity only for the exception a malformed one raises; the result is dropped and
// applyText stores the text as written. The special value ID_SENDER_OR_FROM, in any case, skips
// the parsing.
void checkDkimIdentity(const StringDsc& value)
{
    if (!value.equalsIgnoreCase(DKIMOptions::ID_SENDER_OR_FROM))
        EmailAddress::fromDkimId(value);
}

// "file-destination \"<value>\" is not an absolute path".
[[noreturn]] void relativeDestination(const StringDsc& value)
{
    String message("file-destination \"");
    message.append(value).append(SSTR("\" is not an absolute path"));
    throw ConfigurationException(message);
}

// Tests the text, stores it, and then makes the tests that follow storing: the addresses of
// backoff-notify and the names handed to the checker.
void applyText(QueueSettings& settings, const TextDirective& d, const StringDsc& value, const Ptr<CfgChecker>& checker)
{
    switch (d.check) {
    case ANY_TEXT:
        break;
    case COMMAND:
        // Variables are filled into the arguments, never into the program.
        cfgvalue::checkProgram(value, true);
        break;
    case FILE_TYPE_ONLY:
        // Looks at the type the record has at this moment. Unless it is a file record already,
        // "type file" has to come before file-destination in the block; in the opposite order this
        // throws.
        if (settings.type.value != QueueSettings::TYPE_FILE)
            configError("file-destination is only allowed for file delivery domains");
        // An empty destination is accepted, and the test for it must come first because value[0]
        // needs a character to look at. "spool/out" is refused, "/spool/out" passes.
        if (!value.isEmpty() && value[0] != '/')
            relativeDestination(value);
        break;
    case HOST_LIST:
        // The parsed list is dropped; the call is made for its errors only. An empty route skips
        // it, as an empty queue-to does below.
        if (!value.isEmpty())
            MailhostList::parseHostList(value);
        break;
    case DOMAIN:
        if (!value.isEmpty())
            EmailAddress::checkValidDomain(value);
        break;
    case ADDRESS_LIST:
        break;  // checked after storing
    case DKIM_IDENTITY:
        checkDkimIdentity(value);
        break;
    }
    (settings.*d.member).set(String(value));
    if (d.check == ADDRESS_LIST) {
        // The entries are taken from the record and not from value, so this has to follow set.
        // When an address is refused here, the new text is already stored.
        Ptr<LinkedList> entries = settings.getBackoffNotify();
        for (int i = 0; i < entries->size(); ++i) {
            Ptr<StringObject> entry(entries->get(i));
            cfgvalue::mailAddressValue(entry->getString());
        }
    }
    // A caller that passes no checker gets the text stored with the name in it unchecked.
    if (!checker)
        return;
    switch (d.reference) {
    case NO_REFERENCE:
        break;
    case SMTP_PATTERN_LIST:
        checker->check(SSTR("smtpPatternList"), value);
        break;
    case VMTA:
        checker->check(SSTR("vmta"), value);
        break;
    }
}

// A rate: one token up to blank, tab or comma; after a comma a second token
// (the granularity) up to white space.
String scanRate(const StringDsc& value)
{
    // The slash is not a stop, so "500/h" is one token.
    static constexpr CharSet firstStops(" \t,");
    StringParser parser(value);
    String rate = parser.scanToken(firstStops);
    // The comma is put back between the two parts so that the check and the stored text see one
    // string. "500/h,1m note" gives the tokens "500/h" and "1m", joined to "500/h,1m"; the word
    // after the blank is not read.
    if (parser.current() == ',') {
        parser.advance();
        rate.append(',').append(parser.scanToken(whiteSpace));
    }
    try {
        RateLimit::Config::check(rate);
    } catch (const ParseException& e) {
        // The check's own scanners may report a missing number; a rate
        // directive answers with the rate texts only.
        if (e.getMessage().equals(SSTR("rate limit granularity too low")))
            throw;
        throw ParseException(SSTR("syntax error in rate limit"));
    }
    return rate;
}

// The hourly limit of the retired max-msg-per-hour as a rate text.
String hourlyRate(const StringDsc& value)
{
    // A limit of 500 becomes "500/h", and a negative one, which stands for no limit, becomes
    // "unlimited". The hourly directives can thus fill the same text members as the rate
    // directives.
    int32_t limit = cfgvalue::limitValue(value);
    if (limit < 0)
        return String(SSTR("unlimited"));
    String rate;
    rate.append(static_cast<int>(limit)).append(SSTR("/h"));
    return rate;
}

// A rate that was given explicitly stays as it is; a default or inherited one gives way to
// "unlimited".
void setUnlimitedUnlessExplicit(SettingValue<String>& rate)
{
    if (rate.isDefault || rate.isInherited)
        rate.set(String(SSTR("unlimited")));
}

// Sets the delivery kind and lifts the message rates of kinds other than SMTP. A rate line may
// stand on either side of the type line: given before, it is kept as explicit; given after, it
// replaces the "unlimited" set here.
void applyType(QueueSettings& settings, const StringDsc& value, const Ptr<TraceSink>&)
{
    QueueSettings::Type type;
    if (value.equalsIgnoreCase("smtp"))
        type = QueueSettings::TYPE_SMTP;
    else if (value.equalsIgnoreCase("pipe"))
        type = QueueSettings::TYPE_PIPE;
    else if (value.equalsIgnoreCase("discard"))
        type = QueueSettings::TYPE_DISCARD;
    else if (value.startsWithIgnoreCase(SSTR("file")))
        type = QueueSettings::TYPE_FILE;
    else
        configError("invalid domain type");
    settings.type.set(type);
    // Only the two message rates change. The connect rates stay as they are, and serialize writes
    // those for SMTP alone.
    if (type != QueueSettings::TYPE_SMTP) {
        setUnlimitedUnlessExplicit(settings.maxMsgRate);
        setUnlimitedUnlessExplicit(settings.backoffMaxMsgRate);
    }
}

// As with file-destination, the record must already have the file type, so the type line comes
// first in the block. The format names are compared whole, ignoring case.
void applyFileFormat(QueueSettings& settings, const StringDsc& value, const Ptr<TraceSink>&)
{
    if (settings.type.value != QueueSettings::TYPE_FILE)
        configError("file-format is only allowed for file delivery domains");
    if (value.equalsIgnoreCase("append-mbox"))
        settings.fileFormat.set(QueueSettings::FORMAT_APPEND_MBOX);
    else if (value.equalsIgnoreCase("newfile-plain"))
        settings.fileFormat.set(QueueSettings::FORMAT_NEWFILE_PLAIN);
    else if (value.equalsIgnoreCase("newfile-pickup"))
        settings.fileFormat.set(QueueSettings::FORMAT_NEWFILE_PICKUP);
    else
        configError("Unknown file-format, choose one of append-mbox, newfile-plain, or newfile-pickup");
}

// Kept as one flag, true for plain text, which serialize turns back into the two words. Only the
// start of the value is compared, so anything after the word is ignored.
void applyDsnFormat(QueueSettings& settings, const StringDsc& value, const Ptr<TraceSink>&)
{
    if (value.startsWithIgnoreCase(SSTR("plain-text")))
        settings.dsnFormatPlainText.set(true);
    else if (value.startsWithIgnoreCase(SSTR("standard")))
        settings.dsnFormatPlainText.set(false);
    else
        configError("invalid value for dsn-format");
}

// Reads a number per day. For "100/day" scanCount takes 100, skipChar the slash, and the rest need
// only begin with "d" in either case; "100/h" throws. A count of 0 needs no unit.
void applyMaxColdVmtaMsg(QueueSettings& settings, const StringDsc& value, const Ptr<TraceSink>&)
{
    StringParser parser(value);
    int32_t count = cfgvalue::scanCount(parser);
    if (count != 0) {
        if (!parser.skipChar('/'))
            throw ParseException(SSTR("syntax error"));
        if (!parser.remaining().startsWithIgnoreCase(SSTR("d")))
            configError("only daily limits supported");
    }
    settings.maxColdVirtualMtaMsg.set(count);
}

// The directives with a handler of their own: the delivery kind and formats,
// the deprecated hourly limits and the retired settings.
using OtherDirective =
    NamedDirective<void (*)(QueueSettings& settings, const StringDsc& value, const Ptr<TraceSink>& sink)>;

// Handlers get the record, the value and the sink but no CfgChecker, so a directive that refers to
// another object by name belongs in textDirectives. The lambdas must capture nothing, or they
// would not convert to the plain function pointer of OtherDirective.
const OtherDirective otherDirectives[] = {
    {"max-events-recorded",
     [](QueueSettings& settings, const StringDsc& value, const Ptr<TraceSink>&) {
         // Read as an unsigned number, a form the rows of numberDirectives do not offer.
         settings.maxEventsRecorded.set(cfgvalue::unsignedValue(value));
     }},
    {"type", applyType},
    {"file-format", applyFileFormat},
    {"dsn-format", applyDsnFormat},
    {"max-cold-virtual-mta-msg", applyMaxColdVmtaMsg},
    {"max-cold-vmta-msg", applyMaxColdVmtaMsg},
    {"max-msg-per-hour",
     [](QueueSettings& settings, const StringDsc& value, const Ptr<TraceSink>& sink) {
         warn(sink, StringDsc(), "max-msg-per-hour deprecated, please use max-msg-rate instead");
         // Writes the same member as max-msg-rate, so of the two the one given last wins.
         // "max-msg-per-hour 500" is stored as "500/h".
         settings.maxMsgRate.set(hourlyRate(value));
     }},
    {"backoff-max-msg-per-hour",
     [](QueueSettings& settings, const StringDsc& value, const Ptr<TraceSink>& sink) {
         warn(sink, StringDsc(), "backoff-max-msg-per-hour deprecated, please use backoff-max-msg-rate instead");
         settings.backoffMaxMsgRate.set(hourlyRate(value));
     }},
    {"rate-limit-min-granularity",
     [](QueueSettings&, const StringDsc&, const Ptr<TraceSink>& sink) {
         // Neither the value nor the record is touched: the directive is reported and otherwise
         // ignored, so it does not stop the rest from being read.
         warn(sink, StringDsc(),
              "rate-limit-min-granularity is no longer supported; the granularity is now set automatically if not "
              "specified along with max-msg-rate / backoff-max-msg-rate");
     }},
    {"delivery-priority",
     [](QueueSettings&, const StringDsc&, const Ptr<TraceSink>&) {
         // Throws whatever the value is; nothing is carried over to queue-priority.
         configError("delivery-priority is no longer supported; please use queue-priority instead, in which 0 is the "
                     "lowest priority and 100 the highest");
     }},
};

}  // namespace

// Applies one directive to this record. The tables are tried in turn and the first that holds the
// name settles it, so a name must stand in one table only. What is left goes to the signing
// options if it begins with "dkim-", and is an unknown directive otherwise.
void QueueSettings::set(const StringDsc& name, const ArgList& args, Ptr<CfgChecker> checker, Ptr<TraceSink> sink)
{
    const ArgList::Arg* arg = args.first();
    // Only the first argument is used. Without one the value is an empty text, and it is up to the
    // directive's own parsing whether that is an error.
    const StringDsc value = arg ? StringDsc(arg->value) : StringDsc();

    if (const FlagDirective* d = findDirective(flagDirectives, name)) {
        StringParser parser(value);
        (this->*d->member).set(parser.scanBoolean());
        return;
    }
    if (const NumberDirective* d = findDirective(numberDirectives, name)) {
        applyNumber(*this, *d, name, value, sink);
        return;
    }
    if (const TextDirective* d = findDirective(textDirectives, name)) {
        applyText(*this, *d, value, checker);
        return;
    }
    if (const RateDirective* d = findDirective(rateDirectives, name)) {
        (this->*d->member).set(scanRate(value));
        return;
    }
    if (const OtherDirective* d = findDirective(otherDirectives, name)) {
        d->apply(*this, value, sink);
        return;
    }
    // Every exact "dkim-" directive was matched above.
    if (!name.startsWithIgnoreCase(SSTR("dkim-")))
        throw ParseException(SSTR("unknown directive"));
    // The signing options get the full name, prefix included, and the value up to the first white
    // space. Whether the rest of the name exists is left to them.
    StringParser parser(value);
    dkimOptions.set(name, parser.scanToken(whiteSpace));
}

// Built from the tables that set searches, so a new row needs no change here, but a new table has
// to be added in both places. Aliases and retired directives are listed too, even
// delivery-priority, which set answers with an error.
std::vector<std::string_view> QueueSettings::directiveNames()
{
    std::vector<std::string_view> names;
    appendDirectiveNames(names, flagDirectives);
    appendDirectiveNames(names, numberDirectives);
    appendDirectiveNames(names, textDirectives);
    appendDirectiveNames(names, rateDirectives);
    appendDirectiveNames(names, otherDirectives);
    // The other "dkim-" names go on to the signing options.
    for (std::string_view name : DKIMOptions::directiveNames())
        names.push_back(name);
    return names;
}
