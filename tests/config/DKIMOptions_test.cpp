/*
 * Checks how the DKIM options take directives by name, pass from a general level to a more
 * specific one and are written out as XML events. Values go in as text through `set`, which either
 * stores the parsed value and clears that option's default flag, or throws. The flags then decide
 * what `inheritFrom` carries over, so the tests look at flags as well as values. Refusals are
 * compared by their full text, and the XML is compared as the recorder's flat list of events.
 */
#include "config/DKIMOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lang/Exception.h"
#include "support/ThrownText.h"

namespace {

// Copies by length, so the text needs no terminating zero.
std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Starts from fresh options on each call, so one refused value cannot colour the next case.
std::string error(const char* name, const char* value)
{
    DKIMOptions o;
    return thrownText([&] { o.set(name, value); });
}

TEST(DKIMOptionsTest, SetsEachOptionAndClearsItsFlags)
{
    DKIMOptions o;
    EXPECT_EQ(DKIMOptions::RSA_SHA1, o.algorithm.value);
    EXPECT_EQ(DKIMOptions::RELAXED, o.headersCanon.value);
    EXPECT_EQ(DKIMOptions::RELAXED, o.bodyCanon.value);
    EXPECT_EQ(-1, o.expireAfter.value);
    EXPECT_EQ("sender-or-from", str(DKIMOptions::ID_SENDER_OR_FROM));

    // Names and values are given in mixed case on purpose: both are matched without regard to
    // case.
    o.set("dkim-algorithm", "RSA-SHA256");
    o.set("dkim-headers-canon", "simple");
    o.set("dkim-body-canon", "Simple");
    o.set("dkim-add-body-limit", "yes");
    o.set("Dkim-Add-Timestamp", "true");
    // One second is the shortest interval accepted; "0" and "0s" are refused in the table of bad
    // values below.
    o.set("dkim-expire-after", "1s");
    EXPECT_EQ(DKIMOptions::RSA_SHA256, o.algorithm.value);
    EXPECT_EQ(DKIMOptions::SIMPLE, o.headersCanon.value);
    EXPECT_EQ(DKIMOptions::SIMPLE, o.bodyCanon.value);
    EXPECT_TRUE(o.addBodyLimit.value);
    EXPECT_TRUE(o.addTimestamp.value);
    EXPECT_EQ(1, o.expireAfter.value);
    for (bool isDefault : {o.algorithm.isDefault, o.headersCanon.isDefault, o.bodyCanon.isDefault,
                           o.addBodyLimit.isDefault, o.addTimestamp.isDefault, o.expireAfter.isDefault})
        EXPECT_FALSE(isDefault);
    o.set("dkim-expire-after", "1h");
    EXPECT_EQ(3600, o.expireAfter.value);
    // An explicit "never" stores -1, the same number as an untouched option. Only the cleared flag
    // tells the two apart, hence the check of `isDefault` after it.
    o.set("dkim-expire-after", "NEVER");
    EXPECT_EQ(-1, o.expireAfter.value);
    EXPECT_FALSE(o.expireAfter.isDefault);
}

TEST(DKIMOptionsTest, EnumerationValuesAndTexts)
{
    EXPECT_EQ(0, DKIMOptions::RSA_SHA1);
    EXPECT_EQ(1, DKIMOptions::RSA_SHA256);
    EXPECT_EQ(0, DKIMOptions::SIMPLE);
    EXPECT_EQ(1, DKIMOptions::NOWSP);
    EXPECT_EQ(2, DKIMOptions::RELAXED);
    EXPECT_EQ("rsa-sha1", str(DKIMOptions::alg2String(DKIMOptions::RSA_SHA1)));
    EXPECT_EQ("rsa-sha256", str(DKIMOptions::alg2String(DKIMOptions::RSA_SHA256)));
    EXPECT_EQ("???", str(DKIMOptions::alg2String(static_cast<DKIMOptions::ALG>(2))));
    EXPECT_EQ("simple", str(DKIMOptions::canon2String(DKIMOptions::SIMPLE)));
    // `nowsp` has a text here, yet `set` refuses it as a value for dkim-body-canon, as the table
    // of bad values shows.
    EXPECT_EQ("nowsp", str(DKIMOptions::canon2String(DKIMOptions::NOWSP)));
    EXPECT_EQ("relaxed", str(DKIMOptions::canon2String(DKIMOptions::RELAXED)));
    EXPECT_EQ("???", str(DKIMOptions::canon2String(static_cast<DKIMOptions::CANON>(3))));
    EXPECT_EQ(DKIMOptions::RSA_SHA256, DKIMOptions::string2alg("RSA-SHA256"));
    EXPECT_EQ(DKIMOptions::RELAXED, DKIMOptions::string2canon("Relaxed"));
}

TEST(DKIMOptionsTest, RefusesBadValuesAndNames)
{
    const std::string interval =
        "CE Invalid DKIM expiration interval: must be either \"never\" or a time interval of at least one second";
    // The two large intervals fail differently in 32-bit arithmetic. 5000w is 3,024,000,000
    // seconds, which would wrap to a negative number; 8000w is 4,838,400,000, which would wrap to
    // the positive 543,432,704, so a test of the sign alone would let it through. Unknown names
    // are quoted back in the spelling given.
    const struct {
        const char* name;
        const char* value;
        std::string error;
    } cases[] = {
        {"dkim-algorithm", "rsa-md5", "CE Unknown algorithm"},
        {"dkim-algorithm", "rsa-sha256x", "CE Unknown algorithm"},
        {"dkim-algorithm", "sha256", "CE Unknown algorithm"},
        {"dkim-headers-canon", "loose", "CE Unknown canonicalization"},
        {"dkim-body-canon", "", "CE Unknown canonicalization"},
        {"dkim-body-canon", "nowsp", "CE Unknown canonicalization"},
        {"dkim-expire-after", "0", interval},
        {"dkim-expire-after", "0s", interval},
        {"dkim-expire-after", "soon", "PE unexpected character in time interval"},
        {"dkim-expire-after", "", "PE time interval missing"},
        {"dkim-expire-after", "5000w", "PE time interval too large"},
        {"dkim-expire-after", "8000w", "PE time interval too large"},
        {"dkim-add-timestamp", "maybe", "PE boolean value missing"},
        {"dkim-selector", "x", "CE Unknown directive \"dkim-selector\""},
        {"Dkim-Foo", "x", "CE Unknown directive \"Dkim-Foo\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `c.error` is the expected text, while the call goes to the helper above.
        EXPECT_EQ(c.error, error(c.name, c.value));
    }
}

TEST(DKIMOptionsTest, InheritsExplicitAndInheritedOptionsOnly)
{
    DKIMOptions general, middle, specific;
    general.set("dkim-algorithm", "rsa-sha256");
    general.set("dkim-add-timestamp", "yes");
    general.expireAfter.value = 5;  // still flagged default: stays behind
    // The order matters: `middle` must have taken its values before `specific` inherits from it,
    // since the algorithm travels through both steps.
    middle.inheritFrom(general);
    // Set before inheriting, so the explicit "no" has to survive the "yes" that comes down from
    // `general`.
    specific.set("dkim-add-timestamp", "no");
    specific.inheritFrom(middle);
    EXPECT_EQ(DKIMOptions::RSA_SHA256, specific.algorithm.value);
    // The value was itself inherited in `middle`, which shows that an inherited option is passed
    // on just like an explicit one.
    EXPECT_TRUE(specific.algorithm.isInherited);
    EXPECT_FALSE(specific.addTimestamp.value);
    EXPECT_FALSE(specific.addTimestamp.isInherited);
    EXPECT_EQ(-1, middle.expireAfter.value);
    EXPECT_TRUE(middle.expireAfter.isDefault);
    EXPECT_TRUE(specific.headersCanon.isDefault);
}

}  // namespace

#include "xml/XmlRecorder.h"

namespace {

TEST(DKIMOptionsTest, SerializeWritesSixElementsInOrder)
{
    DKIMOptions o;
    o.set("dkim-algorithm", "rsa-sha256");
    o.set("dkim-headers-canon", "simple");
    o.set("dkim-add-timestamp", "yes");
    // Equals 90,000 seconds; the output is expected to give it back in units, as "1d1h".
    o.set("dkim-expire-after", "1d1h");
    XmlRecorder xml;
    o.serialize(xml);
    std::vector<std::string> expected;
    // The order is that of the output, not of the calls above: the body canonicalization comes
    // before the headers one. Options left unset are written too, with their defaults.
    for (auto [name, text] : std::vector<std::pair<std::string, std::string>>{{"dkim-algorithm", "rsa-sha256"},
                                                                             {"dkim-body-canon", "relaxed"},
                                                                             {"dkim-headers-canon", "simple"},
                                                                             {"dkim-add-body-limit", "no"},
                                                                             {"dkim-add-timestamp", "yes"},
                                                                             {"dkim-expire-after", "1d1h"}}) {
        expected.push_back("B:" + name + "(null)");
        expected.push_back("D:" + text);
        expected.push_back("E:" + name);
    }
    EXPECT_EQ(expected, xml.events);

    XmlRecorder never;
    DKIMOptions().serialize(never);
    // Six elements of three events each make 18. The last element starts at 15, so its text is at
    // 16; the assertion stops the test before that index could run past the end.
    ASSERT_EQ(18u, never.events.size());
    EXPECT_EQ("D:never", never.events[16]);
}

}  // namespace
