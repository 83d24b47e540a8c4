// The queue settings XML: element sequence per queue type, value forms, the
// elements written only when set, and the typed value serializer.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/DomainBlockLoader.h"
#include "config/QueueSettings.h"
#include "config/XmlSerializer.h"
#include "net/IpAddress.h"
#include "util/BinaryTime.h"

namespace {

using Elements = std::vector<std::pair<std::string, std::string>>;

// Runs the record through serialize() and hands back the recorder for inspection. The malformed
// check is a non-fatal expectation, so a malformed result fails the calling test, yet the recorded
// elements still reach that test's own comparisons.
ElementRecorder xmlOf(const QueueSettings& settings)
{
    ElementRecorder xml;
    settings.serialize(xml);
    EXPECT_FALSE(xml.malformed);
    return xml;
}

// Assigns the type and nothing else, so whatever the XML then contains follows from the type and
// the remaining defaults.
QueueSettings ofType(QueueSettings::Type type)
{
    QueueSettings s;
    s.type.set(type);
    return s;
}

TEST(QueueSettingsXml, FreshRecordWritesTheSmtpSequence)
{
    // Compared as one vector, so order counts as much as content: log-connections stands before
    // log-commands, and 421-means-mx-unavailable comes last. An element newly written by a fresh
    // record has to be added here at its exact place, and the 56 in the next test has to change
    // with it. The values also pin the spelling of defaults: 345600 seconds appear as 4d, while -1
    // is "never" for a time but "unlimited" for a count.
    const Elements expected = {
        {"type", "smtp"},
        {"add-gm-token", "no"},
        {"allow-cancel-during-transfer", "yes"},
        {"allow-priority-interruption", "yes"},
        {"allow-priority-interruption-during-transfer", "no"},
        {"assume-delivery-upon-data-termination-timeout", "no"},
        {"auth-username", ""},
        {"backoff-max-connect-rate", "unlimited"},
        {"backoff-max-msg-rate", "unlimited"},
        {"backoff-notify", ""},
        {"backoff-reroute-to-virtual-mta", ""},
        {"backoff-retry-after", "1h"},
        {"backoff-to-normal-after", "never"},
        {"backoff-to-normal-after-delivery", "no"},
        {"bounce-after", "4d"},
        {"bounce-upon-5xx-greeting", "yes"},
        {"bounce-upon-no-mx", "no"},
        {"bounce-upon-pix-transfer-failure", "no"},
        {"bounce-upon-transfer-failure", "no"},
        {"check-mfrom-outbound", "no"},
        {"check-pra-outbound", "no"},
        {"connect-timeout", "2m"},
        {"data-send-timeout", "3m"},
        {"default-smtp-port", "25"},
        {"deliver-local-dsn", "yes"},
        {"dk-sign", "no"},
        {"dkim-identity", "sender-or-from"},
        {"dkim-sign", "no"},
        {"ignore-8bitmime", "no"},
        {"ignore-chunking", "no"},
        {"log-connections", "no"},
        {"log-commands", "no"},
        {"log-data", "no"},
        {"log-resolution", "no"},
        {"log-transfer-failures", "no"},
        {"max-events-recorded", "10"},
        {"max-cold-virtual-mta-msg", "0/day"},
        {"max-errors-per-connection", "unlimited"},
        {"max-msg-per-connection", "unlimited"},
        {"max-connect-rate", "unlimited"},
        {"max-msg-rate", "unlimited"},
        {"max-rcpt-per-message", "1000"},
        {"max-smtp-out", "20"},
        {"pix-bug-workaround", "yes"},
        {"queue-priority", "50"},
        {"require-starttls", "yes"},
        {"retry-after", "10m"},
        {"retry-upon-new-mail", "no"},
        {"route", ""},
        {"smtp-data-termination-timeout", "10m"},
        {"smtp-greeting-timeout", "5m"},
        {"smtp-pattern-list", ""},
        {"smtp-553-means-invalid-mailbox", "no"},
        {"use-starttls", "no"},
        {"use-unencrypted-plain-auth", "no"},
        {"421-means-mx-unavailable", "no"},
    };
    EXPECT_EQ(expected, xmlOf(QueueSettings()).elements);
}

// None of the nine elements checked first occurs in the fresh sequence above, although a fresh
// record holds the same values. Comparing a value with its default would therefore be the wrong
// condition for writing them.
TEST(QueueSettingsXml, ExplicitOnlyElementsFollowTheFlagNotTheValue)
{
    QueueSettings s;
    // Each set to its default value: the cleared flag alone makes it appear.
    s.alwaysSendEhloAfterAuth.set(false);
    s.checkExpirationEvery.set(600);
    s.dsnFormatPlainText.set(false);
    // An empty fallback is still written, as an element without text, whereas an empty
    // rerouteToVirtualMta further down is not written at all.
    s.dkimIdentityFallback.set(String());
    s.minSmtpOut.set(1);
    s.mxConnectionAttempts.set(1);
    s.rateLimitMaxWait.set(10);
    s.removeSenderHeader.set(false);
    s.smtpDefaultTimeout.set(600);
    ElementRecorder xml = xmlOf(s);
    const std::pair<const char*, const char*> shown[] = {
        {"always-send-ehlo-after-auth", "no"}, {"check-expiration-every", "10m"}, {"dsn-format", "standard"},
        {"dkim-identity-fallback", ""},        {"min-smtp-out", "1"},             {"mx-connection-attempts", "1"},
        {"rate-limit-max-wait", "10s"},        {"remove-sender-header", "no"},    {"smtp-default-timeout", "10m"},
    };
    // The name is streamed into the message because a bare value such as "1" or "no" would not
    // tell which element differs.
    for (const auto& [name, value] : shown)
        EXPECT_EQ(value, xml.get(name)) << name;
    // 56 is the length of the fresh sequence. Exactly nine more means that the assignments brought
    // out their own elements and displaced no others.
    EXPECT_EQ(56u + 9u, xml.elements.size());

    // Inherited counts as explicit too.
    QueueSettings general;
    // Both values differ from their defaults, unlike those above, so the output proves that
    // inheriting carries the value over and does not merely clear the flag.
    general.dsnFormatPlainText.set(true);
    general.checkExpirationEvery.set(-1);
    QueueSettings inheriting;
    inheriting.inheritFrom(general);
    ElementRecorder inherited = xmlOf(inheriting);
    EXPECT_EQ("plain-text", inherited.get("dsn-format"));
    EXPECT_EQ("never", inherited.get("check-expiration-every"));

    // reroute-to-virtual-mta depends on the text, not the flag.
    QueueSettings reroute;
    // set() clears the default flag here as well, so the missing element can only be due to the
    // empty text. The same record then gets a non-empty value, and the element appears.
    reroute.rerouteToVirtualMta.set(String());
    EXPECT_EQ("(absent)", xmlOf(reroute).get("reroute-to-virtual-mta"));
    reroute.rerouteToVirtualMta.set(String("west"));
    EXPECT_EQ("west", xmlOf(reroute).get("reroute-to-virtual-mta"));
}

TEST(QueueSettingsXml, OtherQueueTypesWriteTheirOwnElements)
{
    const std::vector<std::string> common = {
        "backoff-notify", "backoff-reroute-to-virtual-mta", "backoff-retry-after", "backoff-to-normal-after",
        "backoff-to-normal-after-delivery", "bounce-after"};
    // Builds an expected sequence as head, the six shared backoff and bounce names, then tail. The
    // head is taken by value, so extending it touches no other case. For the pipe type this gives
    // 4 + 6 + 12 = 22 names.
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), common.begin(), common.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        QueueSettings::Type type;
        const char* text;
        std::vector<std::string> names;
    };
    // The heads carry part of the difference between types: the imprinter and signer queues have
    // no add-gm-token, and the bounce and feedback loop processors lack backoff-max-msg-rate too.
    // The shared six names stand in the same place for all of these types.
    const Case cases[] = {
        {QueueSettings::TYPE_PIPE, "pipe",
         with({"type", "add-gm-token", "allow-priority-interruption", "backoff-max-msg-rate"},
              {"command", "deliver-local-dsn", "dk-sign", "dkim-identity", "dkim-sign", "log-commands",
               "max-events-recorded", "max-cold-virtual-mta-msg", "max-msg-rate", "queue-priority", "retry-after",
               "retry-upon-new-mail"})},
        {QueueSettings::TYPE_DISCARD, "discard",
         with({"type", "add-gm-token", "allow-priority-interruption", "backoff-max-msg-rate"},
              {"deliver-local-dsn", "dk-sign", "dkim-identity", "dkim-sign", "max-events-recorded",
               "max-cold-virtual-mta-msg", "max-msg-rate", "queue-priority", "retry-after", "retry-upon-new-mail"})},
        {QueueSettings::TYPE_FILE, "file",
         with({"type", "add-gm-token", "allow-priority-interruption", "backoff-max-msg-rate"},
              {"deliver-local-dsn", "dk-sign", "dkim-identity", "dkim-sign", "file-destination", "file-format",
               "max-events-recorded", "max-cold-virtual-mta-msg", "max-msg-rate", "max-rcpt-per-message",
               "queue-priority", "retry-after", "retry-upon-new-mail"})},
        {QueueSettings::TYPE_GM_IMPRINTER, "gm-imprinter",
         with({"type", "allow-priority-interruption", "backoff-max-msg-rate"},
              {"imprinting-errors-permanent", "log-connections", "log-messages", "log-data", "max-events-recorded",
               "max-gm-imprinter", "max-msg-rate", "queue-priority", "retry-after", "retry-upon-new-mail",
               "skip-imprinting-after"})},
        {QueueSettings::TYPE_KVSS_SIGNER, "kvss-signer",
         with({"type", "allow-priority-interruption", "backoff-max-msg-rate"},
              {"log-data", "max-events-recorded", "max-msg-rate", "queue-priority", "retry-after",
               "retry-upon-new-mail"})},
        {QueueSettings::TYPE_BOUNCE_PROCESSOR, "bounce-processor",
         with({"type", "allow-priority-interruption"},
              {"log-messages", "max-events-recorded", "queue-priority", "retry-after", "retry-upon-new-mail"})},
        {QueueSettings::TYPE_FBL_PROCESSOR, "feedback-loop-processor",
         with({"type", "allow-priority-interruption"},
              {"log-messages", "max-events-recorded", "queue-priority", "retry-after", "retry-upon-new-mail"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ElementRecorder xml = xmlOf(ofType(c.type));
        // The full ordered list is compared, so an element that belongs to another type fails the
        // case just as a missing one does.
        EXPECT_EQ(c.names, xml.names());
        EXPECT_EQ(c.text, xml.get("type"));
    }

    ElementRecorder file = xmlOf(ofType(QueueSettings::TYPE_FILE));
    EXPECT_EQ("newfile-plain", file.get("file-format"));
    ElementRecorder imprinter = xmlOf(ofType(QueueSettings::TYPE_GM_IMPRINTER));
    // Both settings default to -1, yet the text depends on the kind of setting: a count without
    // limit is "unlimited", a time that does not come is "never".
    EXPECT_EQ("unlimited", imprinter.get("max-gm-imprinter"));
    EXPECT_EQ("never", imprinter.get("skip-imprinting-after"));
    EXPECT_EQ("yes", imprinter.get("imprinting-errors-permanent"));

    // kvss-sign has a directive but no element, set or not.
    QueueSettings signing;
    signing.kvssSign.set(true);
    const std::vector<std::string> names = xmlOf(signing).names();
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "kvss-sign"));
    // Equality with a fresh record's names goes further than the search above: setting the flag
    // neither adds, removes nor moves an element.
    EXPECT_EQ(xmlOf(QueueSettings()).names(), names);
}

TEST(QueueSettingsXml, DkimOptionsFollowOnlyWhileSigning)
{
    QueueSettings s;
    s.dkimSign.set(true);
    // The names are kept in a local vector because the iterators used below point into it;
    // searching a temporary would leave them dangling.
    std::vector<std::string> names = xmlOf(s).names();
    auto sign = std::find(names.begin(), names.end(), "dkim-sign");
    ASSERT_NE(names.end(), sign);
    const std::vector<std::string> options = {"dkim-algorithm",      "dkim-body-canon",    "dkim-headers-canon",
                                              "dkim-add-body-limit", "dkim-add-timestamp", "dkim-expire-after"};
    // The range is half open, so sign + 1 to sign + 7 covers exactly the six options directly
    // behind dkim-sign.
    EXPECT_EQ(options, std::vector<std::string>(sign + 1, sign + 7));
    // In the fresh sequence ignore-8bitmime follows dkim-sign immediately. Finding it again right
    // behind the sixth option shows that no further option was written.
    EXPECT_EQ("ignore-8bitmime", *(sign + 7));
    ElementRecorder xml = xmlOf(s);
    EXPECT_EQ("rsa-sha1", xml.get("dkim-algorithm"));
    EXPECT_EQ("relaxed", xml.get("dkim-body-canon"));
    EXPECT_EQ("no", xml.get("dkim-add-timestamp"));
    EXPECT_EQ("never", xml.get("dkim-expire-after"));

    s.dkimIdentityFallback.set(String("fallback@example.com"));
    // Assigning a new list invalidates the old iterator, so the position has to be searched again.
    names = xmlOf(s).names();
    sign = std::find(names.begin(), names.end(), "dkim-identity-fallback");
    ASSERT_NE(names.end(), sign);
    // The explicit fallback takes the place directly before the first option, where dkim-sign
    // stood without it.
    EXPECT_EQ("dkim-algorithm", *(sign + 1));

    // A non-signing file queue has no options, a signing discard queue has.
    QueueSettings discard = ofType(QueueSettings::TYPE_DISCARD);
    EXPECT_EQ("(absent)", xmlOf(discard).get("dkim-algorithm"));
    // Only dkimSign changes between the two checks on this record, so the options depend on
    // signing and not on the SMTP type.
    discard.dkimSign.set(true);
    EXPECT_EQ("rsa-sha1", xmlOf(discard).get("dkim-algorithm"));
}

TEST(QueueSettingsXml, ValueForms)
{
    QueueSettings s;
    s.maxMsgPerConnection.set(7);
    // Zero is a real limit and is written as "0"; the fresh record shows that -1 is the value that
    // turns into "unlimited".
    s.maxErrorsPerConnection.set(0);
    s.maxColdVirtualMtaMsg.set(200);
    // 90061 = 86400 + 3600 + 60 + 1, one of each unit from days down to seconds, hence 1d1h1m1s.
    s.bounceAfter.set(90061);
    s.route.set(String("mx.example.com"));
    s.requireStartTls.set(false);
    // Above 2147483647, so passing the value through a signed 32-bit integer on its way to the
    // text would make it negative.
    s.maxEventsRecorded.set(4000000000u);
    ElementRecorder xml = xmlOf(s);
    EXPECT_EQ("7", xml.get("max-msg-per-connection"));
    EXPECT_EQ("0", xml.get("max-errors-per-connection"));
    EXPECT_EQ("200/day", xml.get("max-cold-virtual-mta-msg"));
    EXPECT_EQ("1d1h1m1s", xml.get("bounce-after"));
    EXPECT_EQ("mx.example.com", xml.get("route"));
    EXPECT_EQ("no", xml.get("require-starttls"));
    EXPECT_EQ("4000000000", xml.get("max-events-recorded"));
}

TEST(XmlSettingsWriter, TimeForms)
{
    // Weeks are the largest unit, and units with a zero count are skipped, as in 604801, which
    // becomes 1w1s. Zero itself still needs a unit and gives 0s. The last case is the largest
    // int32_t: 3550 weeks take 2147040000 seconds and leave 443647, which is 5 days, 3 hours, 14
    // minutes and 7 seconds.
    const std::pair<int32_t, const char*> cases[] = {
        {-1, "never"}, {0, "0s"},     {59, "59s"},      {60, "1m"},        {61, "1m1s"},
        {600, "10m"},  {3600, "1h"}, {345600, "4d"},  {604800, "1w"},    {90061, "1d1h1m1s"},
        {604801, "1w1s"}, {1209600 + 7200, "2w2h"}, {2147483647, "3550w5d3h14m7s"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(text, std::string(XmlSettingsWriter::formatTime(seconds).c_str())) << seconds;
        // A new recorder for each case keeps the expected list at one element; a shared one would
        // collect the earlier cases too.
        ElementRecorder xml;
        XmlSerializer out(xml);
        XmlSettingsWriter::writeTime(out, SSTR("t"), seconds);
        EXPECT_EQ((Elements{{"t", text}}), xml.elements);
    }
}

TEST(XmlSerializer, TypedValuesBecomeOneElementEach)
{
    ElementRecorder xml;
    XmlSerializer out(xml);
    out.handleString(SSTR("s"), "text");
    // At this level booleans become 1 and 0. The yes and no seen in the queue settings are not
    // produced by handleBool.
    out.handleBool(SSTR("b1"), true);
    out.handleBool(SSTR("b0"), false);
    out.handleOctet(SSTR("o"), 255);
    out.handleUint32(SSTR("u"), 4294967295u);
    // The largest values of both unsigned widths, 2^32 - 1 and 2^64 - 1, show that neither is cut
    // off or treated as signed.
    out.handleUint64(SSTR("u64"), 18446744073709551615ull);
    // One decimal is kept. 2.25 is exact in binary and lies halfway between 2.2 and 2.3, and the
    // even digit wins. For -0.04 the digits round to zero but the sign stays, giving -0.0.
    out.handleDouble1(SSTR("d"), 2.25);
    out.handleDouble1(SSTR("dn"), -0.04);
    out.handleIpAddress(SSTR("ip"), IpAddress(SSTR("192.0.2.7")));
    // The expected text is taken from formatLocal() on the same object, because local time depends
    // on the zone of the machine running the test.
    BinaryTime when(1700000000);
    out.handleTime(SSTR("t"), when);
    const Elements expected = {{"s", "text"},         {"b1", "1"},
                               {"b0", "0"},           {"o", "255"},
                               {"u", "4294967295"},   {"u64", "18446744073709551615"},
                               {"d", "2.2"},          {"dn", "-0.0"},
                               {"ip", "192.0.2.7"},   {"t", when.formatLocal().c_str()}};
    EXPECT_EQ(expected, xml.elements);
    EXPECT_FALSE(xml.malformed);
}

}  // namespace
