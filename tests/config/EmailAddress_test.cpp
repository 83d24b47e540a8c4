/*
 * Exercises address parsing, domain and local-part checks, the exceptions they throw, and the SMTP
 * user's password and source settings. The text constructor only splits an address into a local
 * part and a domain; judging those parts is left to separate calls such as checkValidDomain,
 * checkDomainLength and checkValidLocalPart, so most tests construct first and check afterwards.
 * The two-argument constructor and setDomain store what they are given without scanning it. Tests
 * are mostly tables of input and exact expected message, and the thrown type matters as much as
 * the text. The SMTP user tests pass in a small recording checker to see which references a
 * setting reports.
 */
#include "config/EmailAddress.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/CfgChecker.h"
#include "config/SmtpUser.h"
#include "net/IllegalEmailArgumentException.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// "<kind>: <message>" of the domain check, empty when the domain passes.
std::string domainError(const char* domain)
{
    // The order of the handlers matters: UnqualifiedDomainException derives from
    // EmailDomainException, so with the general handler first "mailhost" would be reported as
    // "Domain" and the two kinds could not be told apart.
    try {
        EmailAddress::checkValidDomain(domain);
    } catch (const UnqualifiedDomainException& e) {
        return "Unqualified: " + str(e.getMessage());
    } catch (const EmailDomainException& e) {
        return "Domain: " + str(e.getMessage());
    }
    return "";
}

TEST(EmailAddressTest, CheckValidDomainReasons)
{
    // The rows also fix which complaint wins when several apply. "..a" has both a leading dot and
    // an empty element, and the leading dot is reported. A lone "[" is reported for its missing
    // bracket, while "[]" gets as far as the address and fails there. Underscores, a leading
    // hyphen and a one-letter last element are accepted.
    const std::pair<const char*, const char*> cases[] = {
        {"example.com", ""},
        {"mail-1_x.Example.COM", ""},
        {"_x.Mixed-Case.d", ""},
        {"-x.d", ""},
        {"[192.0.2.1]", ""},
        {"", "Domain: Error in \"\": domain not specified"},
        {".example.com", "Domain: Error in \".example.com\": domain begins or ends with a dot"},
        {"example.com.", "Domain: Error in \"example.com.\": domain begins or ends with a dot"},
        {"..a", "Domain: Error in \"..a\": domain begins or ends with a dot"},
        {"a..com", "Domain: Error in \"a..com\": two dots with no domain element in between"},
        {"a b", "Domain: Error in \"a b\": invalid character (' ', 0x20) in domain"},
        {"ex\x01.com", "Domain: Error in \"ex\x01.com\": invalid character (0x01) in domain"},
        {"b@c", "Domain: Error in \"b@c\": invalid character ('@', 0x40) in domain"},
        {"[192.0.2.1", "Domain: Error in \"[192.0.2.1\": domain does not end in closing \"]\" bracket"},
        {"[", "Domain: Error in \"[\": domain does not end in closing \"]\" bracket"},
        {"[]", "Domain: Error in \"[]\": invalid IP address"},
        {"[mail]", "Domain: Error in \"[mail]\": invalid IP address"},
        {"[192.0.2.256]", "Domain: Error in \"[192.0.2.256]\": invalid IP address"},
        {"mailhost", "Unqualified: Error in \"mailhost\": domain not fully qualified"},
    };
    for (const auto& [domain, expected] : cases) {
        SCOPED_TRACE(domain);
        EXPECT_EQ(expected, domainError(domain));
    }
}

// What DNS can carry: 253 characters (255 octets in wire form), elements of
// at most 63; address literals are not names.
TEST(EmailAddressTest, CheckDomainLengthLimits)
{
    // Hides the function of the same name above and calls the length check instead. Only
    // EmailDomainException is caught, so a different exception type would escape and fail the
    // test.
    auto domainError = [](const char* domain) -> std::string {
        try {
            EmailAddress::checkDomainLength(domain);
        } catch (const EmailDomainException& e) {
            return "Domain: " + str(e.getMessage());
        }
        return "";
    };
    // One element exactly at the limit and one just past it. The l64 rows put the long element
    // first, in the middle and last, so an element ended by the end of the text is measured as
    // well as one ended by a dot.
    const std::string l63(63, 'a'), l64(64, 'b');
    // 4 x 63 + 3 dots = 255; cut to 253 and 254.
    const std::string four = l63 + "." + l63 + "." + l63 + "." + l63;
    // The first three elements with their dots take 192 characters, so the cuts leave a last
    // element of 61 or 62 letters. Both are below 63, which means only the total length can decide
    // between these two rows.
    const std::string at253 = four.substr(0, 253), at254 = four.substr(0, 254);
    // Breaks both limits, with 6005 characters in total and an element of 6000. The expected
    // message names the total, so that limit has to be tested before the elements.
    const std::string huge = std::string(6000, 'x') + ".test";
    // The bracketed row is 257 characters long with its brackets and still passes, which shows
    // that the brackets switch off the length limits. This check does not ask whether the content
    // is an IP address.
    const std::pair<std::string, std::string> cases[] = {
        {l63 + ".test", ""},
        {at253, ""},
        {at254, "Domain: Error in \"" + at254 + "\": domain longer than 253 characters"},
        {huge, "Domain: Error in \"" + huge + "\": domain longer than 253 characters"},
        {"x." + l64 + ".test", "Domain: Error in \"x." + l64 + ".test\": domain element longer than 63 characters"},
        {l64 + ".test", "Domain: Error in \"" + l64 + ".test\": domain element longer than 63 characters"},
        {"test." + l64, "Domain: Error in \"test." + l64 + "\": domain element longer than 63 characters"},
        {"[127.0.0.9]", ""},
        {"[" + four + "]", ""},
    };
    for (const auto& [domain, expected] : cases) {
        // Traces the size rather than the text, since one of the domains runs to thousands of
        // characters.
        SCOPED_TRACE(domain.size());
        EXPECT_EQ(expected, domainError(domain.c_str()));
    }
}

TEST(EmailAddressTest, ParsesLocalPartAndDomainAsWritten)
{
    // The printed form equals the input except for the source route "@r1.a,@r2.a:", which is
    // dropped on parsing. Quotes and backslashes stay in the local part as written. In "a@b@c" the
    // first bare "@" splits, and the rest, "b@c", becomes the domain even though checkValidDomain
    // would refuse it.
    const struct {
        const char* text;
        const char* local;
        const char* domain;
        const char* printed;
    } cases[] = {
        {"user@Example.COM", "user", "Example.COM", "user@Example.COM"},
        {"\"joe@home\"@a.b", "\"joe@home\"", "a.b", "\"joe@home\"@a.b"},
        {"joe\\@home@a.b", "joe\\@home", "a.b", "joe\\@home@a.b"},
        {"\"a\\\"@b\"@c.d", "\"a\\\"@b\"", "c.d", "\"a\\\"@b\"@c.d"},
        {"@r1.a,@r2.a:joe@a.b", "joe", "a.b", "joe@a.b"},
        {"a@b@c", "a", "b@c", "a@b@c"},
        {"joe", "joe", "", "joe"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EmailAddress a{StringDsc(c.text)};
        EXPECT_EQ(c.local, str(a.getLocalPart()));
        EXPECT_EQ(c.domain, str(a.getDomain()));
        EXPECT_EQ(c.printed, str(a.toString()));
        EXPECT_EQ(*c.domain != '\0', a.hasDomain());
        // The start values prove that parse overwrites both outputs on success, even with nothing:
        // for "joe" the domain must change from "untouched" to an empty string.
        String local("untouched"), domain("untouched");
        // The static parse has to agree with the constructor on the same text, but reports through
        // its return value and output strings.
        EXPECT_TRUE(EmailAddress::parse(local, domain, c.text));
        EXPECT_EQ(c.local, str(local));
        EXPECT_EQ(c.domain, str(domain));
    }
}

TEST(EmailAddressTest, ParseErrorsNameTheWholeText)
{
    // Each message quotes the input from its first character, including a source route, and not
    // just the part where parsing stopped.
    const std::pair<const char*, const char*> errors[] = {
        {"@a.b", "unable to parse \"@a.b\": mailbox missing"},
        {"@r1.a:@a.b", "unable to parse \"@r1.a:@a.b\": mailbox missing"},
        {"joe@", "unable to parse \"joe@\": domain missing"},
        {"\"joe@a.b", "unable to parse \"\"joe@a.b\": unbalanced quotes"},
        {"\"joe\\", "unable to parse \"\"joe\\\": unbalanced quotes"},
        {"joe\\", "unable to parse \"joe\\\": dangling backslash"},
    };
    for (const auto& [text, message] : errors) {
        SCOPED_TRACE(text);
        try {
            // The braces are needed: with parentheses this line would declare a function taking a
            // parameter named text, and nothing would be parsed.
            EmailAddress a{StringDsc(text)};
            ADD_FAILURE() << "parsed";
        } catch (const EmailDomainException&) {
            ADD_FAILURE() << "a subclass was thrown";
        } catch (const EmailAddressException& e) {
            EXPECT_EQ(message, str(e.getMessage()));
        }
        // On failure parse returns false instead of throwing and leaves both outputs alone, so a
        // caller keeps its earlier values.
        String local("l"), domain("d");
        EXPECT_FALSE(EmailAddress::parse(local, domain, text));
        EXPECT_EQ("l", str(local));
        EXPECT_EQ("d", str(domain));
    }
}

// An address from outside holds no control byte in its local part, quoted or
// not; the text constructor alone still takes one as written.
TEST(EmailAddressTest, LocalPartsFromOutsideHoldNoControlBytes)
{
    using namespace std::string_literals;
    // The byte follows as two upper-case hex digits, for example "1B" for the escape character.
    const std::string refused = "invalid character (0x";
    // The s suffix on the first row keeps the text past its zero byte; a plain literal would
    // shrink to "b". Splitting "\xb6" from "e" stops the hex escape from swallowing the letter.
    // Bytes from 0x80 up and a quoted space pass, while a quoted tab is refused.
    const std::pair<std::string, std::string> cases[] = {
        {"b\0@src.test"s, "unable to parse \"b\0@src.test\": "s + refused + "00) in local part"},
        {"b\x01@a.b", "unable to parse \"b\x01@a.b\": " + refused + "01) in local part"},
        {"b\x1b[31m@dst.test", "unable to parse \"b\x1b[31m@dst.test\": " + refused + "1B) in local part"},
        {"b\x1f", "unable to parse \"b\x1f\": " + refused + "1F) in local part"},
        {"b\x7f@a.b", "unable to parse \"b\x7f@a.b\": " + refused + "7F) in local part"},
        {"\"a\x01 b\"@a.b", "unable to parse \"\"a\x01 b\"@a.b\": " + refused + "01) in local part"},
        {"\"a\tb\"@a.b", "unable to parse \"\"a\tb\"@a.b\": " + refused + "09) in local part"},
        {"joe@a.b", ""},
        {"\"joe smith\"@a.b", ""},
        {"j\xc3\xb6" "e@a.b", ""},
        // the domain is checked by checkValidDomain
        {"joe@dst\x1b.test", ""},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        // The length is given explicitly because a descriptor made from a C string could not carry
        // the zero byte into the address.
        StringDsc written(text.data(), static_cast<int32_t>(text.size()));
        EmailAddress address(written);
        // Shows that the constructor accepted the control byte and returns it unchanged, so the
        // refusal below comes from checkValidLocalPart alone.
        EXPECT_EQ(text, str(address.toString()));
        try {
            address.checkValidLocalPart();
            // Reached only when nothing was thrown, and therefore fails for a row that expects a
            // message.
            EXPECT_EQ("", message);
        } catch (const EmailDomainException&) {
            ADD_FAILURE() << "a subclass was thrown";
        } catch (const EmailAddressException& e) {
            EXPECT_EQ(message, str(e.getMessage()));
        }
    }
}

TEST(EmailAddressTest, UserStopsAtTheFirstBarePlus)
{
    // The quoted and the escaped plus do not count as separators. In "joe\+x+y" the first plus is
    // escaped and skipped, the second one ends the user, and the backslash stays in the result. A
    // plus at the very start leaves an empty user.
    const std::pair<const char*, const char*> cases[] = {
        {"joe+news@a.b", "joe"},
        {"\"joe+news\"@a.b", "\"joe+news\""},
        {"joe\\+x+y@a.b", "joe\\+x"},
        {"joe@a.b", "joe"},
        {"+x@a.b", ""},
    };
    for (const auto& [text, user] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(user, str(EmailAddress(StringDsc(text)).getUser()));
    }
    // Only a local part that was never scanned can be malformed.
    try {
        // The two-argument constructor stores the open quote unscanned, so it is getUser that
        // first walks over it. The error is then a ParseException carrying only the reason,
        // without the "unable to parse" text that the constructor adds.
        EmailAddress("\"x", "a.b").getUser();
        ADD_FAILURE();
    } catch (const ParseException& e) {
        EXPECT_EQ("unbalanced quotes", str(e.getMessage()));
    }
}

TEST(EmailAddressTest, SetAndQualifyDomain)
{
    EmailAddress a("joe@mailhost");
    // The suffix is joined with a dot: "mailhost" and "a.b" give "mailhost.a.b".
    a.qualifyDomain("a.b");
    EXPECT_EQ("joe@mailhost.a.b", str(a.toString()));
    // A domain that already has a dot and an address literal both count as qualified and stay as
    // they are.
    for (const char* text : {"joe@x.y", "joe@[192.0.2.1]"}) {
        EmailAddress b{StringDsc(text)};
        b.qualifyDomain("a.b");
        EXPECT_EQ(text, str(b.toString()));
    }
    EmailAddress c("joe@mailhost");
    // An empty suffix adds nothing, not even the joining dot.
    c.qualifyDomain("");
    EXPECT_EQ("joe@mailhost", str(c.toString()));

    // An address without a domain is a caller error for qualifyDomain, not a silent no-op. The
    // object stays usable, as the setDomain call below shows.
    EmailAddress bare("joe");
    try {
        bare.qualifyDomain("a.b");
        ADD_FAILURE();
    } catch (const IllegalStateException& e) {
        EXPECT_EQ("Can't further qualify empty domain", str(e.getMessage()));
    }
    bare.setDomain("any thing");  // verbatim, unchecked
    EXPECT_EQ("joe@any thing", str(bare.toString()));

    // An empty text parses without error, but the result can't be given a domain, since that would
    // produce an address with nothing before the "@". The refused call leaves the domain unset.
    EmailAddress empty("");
    try {
        empty.setDomain("a.b");
        ADD_FAILURE();
    } catch (const IllegalStateException& e) {
        EXPECT_EQ("Can't set domain if address has no local part", str(e.getMessage()));
    }
    EXPECT_FALSE(empty.hasDomain());

    // Neither part is looked at here: the unbalanced quote and the spaces come back joined by "@".
    EmailAddress parts("\"odd part", "not checked");
    EXPECT_EQ("\"odd part@not checked", str(parts.toString()));
}

TEST(EmailAddressTest, DkimIdentity)
{
    EmailAddress id = EmailAddress::fromDkimId("sign@example.com");
    EXPECT_EQ("sign", str(id.getLocalPart()));
    EXPECT_EQ("example.com", str(id.getDomain()));
    // Unlike the text constructor, which refuses "@a.b" as lacking a mailbox, fromDkimId accepts
    // an empty local part.
    EmailAddress noLocal = EmailAddress::fromDkimId("@a.b");
    EXPECT_EQ("", str(noLocal.getLocalPart()));
    EXPECT_EQ("a.b", str(noLocal.getDomain()));
    // Quotes are not considered: the first "@" splits.
    EXPECT_THROW(EmailAddress::fromDkimId("\"a@b\"@c.d"), EmailDomainException);
    // A missing "@" is a syntax error of the base type. The subclasses are kept for domains that
    // were found but are invalid, as in the calls before and after this one.
    try {
        EmailAddress::fromDkimId("joe");
        ADD_FAILURE();
    } catch (const EmailDomainException&) {
        ADD_FAILURE() << "a subclass was thrown";
    } catch (const EmailAddressException& e) {
        EXPECT_EQ("unable to parse \"joe\": '@' missing", str(e.getMessage()));
    }
    EXPECT_THROW(EmailAddress::fromDkimId("a@localhost"), UnqualifiedDomainException);
}

// The handlers in the tests above rely on these relations: a subclass must be catchable as its
// base, and the argument error must pass by a handler for address errors.
TEST(EmailAddressTest, ExceptionFamily)
{
    EXPECT_EQ("email address empty or missing", str(EmptyEmailAddressException().getMessage()));
    EXPECT_THROW(throw EmptyEmailAddressException(), EmailAddressException);
    EXPECT_THROW(throw UnqualifiedDomainException("x"), EmailDomainException);
    // The argument error is no address error.
    EXPECT_THROW(throw IllegalEmailArgumentException("x"), IllegalArgumentException);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_FALSE((std::is_base_of_v<EmailAddressException, IllegalEmailArgumentException>));
}

// Records each reference it is told about as "kind=name", in call order, and judges none of them.
// A test can thus tell a reported source from one that was merely stored.
class Refs : public CfgChecker {
public:
    void check(const CString& kind, const StringDsc& name) override { seen.push_back(str(kind) + "=" + str(name)); }
    std::vector<std::string> seen;
};

TEST(SmtpUserTest, SetsPasswordAndSourceAndRecordsTheSource)
{
    Ptr<Refs> refs(new Refs());
    Ptr<SmtpUser> user(new SmtpUser("pw", "{auth}"));
    user->set("PASSWORD", "new", refs);
    // Setting the password leaves the source from the constructor in place. That source is not
    // reported to the checker either, since the recorded list below starts with "auth-src".
    EXPECT_EQ("{auth}", str(user->getSource()));
    user->set("Source", "auth-src", refs);
    user->set("sOURCE", "second", refs);
    user->set("other", "x", refs);
    EXPECT_EQ("new", str(user->getPassword()));
    EXPECT_EQ("second", str(user->getSource()));
    // The kind is recorded as lower-case "source" however the directive was written. A replaced
    // source stays in the record, and the name "other" is passed over without an error or an
    // entry.
    EXPECT_EQ((std::vector<std::string>{"source=auth-src", "source=second"}), refs->seen);
    // Without a checker (outside a load) the source is only stored.
    user->set("source", "other-src", nullptr);
    EXPECT_EQ("other-src", str(user->getSource()));
}

TEST(SmtpUserTest, OnlyTheExactNonEmptyPasswordLogsIn)
{
    // The wrong answers cover an empty text, a cut-off prefix, a trailing space and a change of
    // case at the first or last letter, so a comparison by prefix or one that ignores case would
    // fail.
    Ptr<SmtpUser> user(new SmtpUser("secret", ""));
    EXPECT_TRUE(user->canLogIn());
    EXPECT_TRUE(user->checkPassword("secret"));
    for (const char* wrong : {"", "secre", "secret ", "Secret", "secreT"})
        EXPECT_FALSE(user->checkPassword(wrong)) << wrong;

    // An empty password never logs in, not even with an empty answer.
    Ptr<SmtpUser> empty(new SmtpUser("", ""));
    EXPECT_FALSE(empty->canLogIn());
    EXPECT_FALSE(empty->checkPassword(""));
}

}  // namespace
