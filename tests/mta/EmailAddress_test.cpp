/*
 * Checks how mail addresses are split, printed and validated, and how an SMTP user takes its
 * settings. Address cases are mostly table rows pairing an input with the exact text expected, and
 * exceptions are caught so that their messages can be compared as well. The last test hands a
 * recording checker to the user and looks at which settings reach it.
 */
#include "EmailAddress.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "CfgChecker.h"
#include "SmtpUser.h"

namespace {

// Copies by the stored length, so nothing here relies on a terminating zero, and the result stays
// valid after the exception or object behind the descriptor is gone.
std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// "<kind>: <message>" of the domain check, empty when the domain passes.
std::string domainError(const char* domain)
{
    try {
        EmailAddress::checkValidDomain(domain);
    } catch (const UnqualifiedDomainException& e) {
        // Handlers are tried in order, so the more specific type has to stand before any base
        // class of it, or the "Unqualified" prefix would be lost.
        return "Unqualified: " + str(e.getMessage());
    } catch (const EmailDomainException& e) {
        return "Domain: " + str(e.getMessage());
    }
    return "";
}

TEST(EmailAddressTest, CheckValidDomainReasons)
{
    // An empty second string means the domain passes. A bad printable character is reported with
    // its hex code, as (' ', 0x20), a control character by the code alone. An address literal
    // needs the closing bracket and four parts of at most 255.
    const std::pair<const char*, const char*> cases[] = {
        {"example.com", ""},
        {"mail-1_x.Example.COM", ""},
        {"[192.0.2.1]", ""},
        {"", "Domain: Error in \"\": domain not specified"},
        {".example.com", "Domain: Error in \".example.com\": domain begins or ends with a dot"},
        {"example.com.", "Domain: Error in \"example.com.\": domain begins or ends with a dot"},
        {"a..com", "Domain: Error in \"a..com\": two dots with no domain element in between"},
        {"ex ample.com", "Domain: Error in \"ex ample.com\": invalid character (' ', 0x20) in domain"},
        {"ex\x01.com", "Domain: Error in \"ex\x01.com\": invalid character (0x01) in domain"},
        {"[192.0.2.1", "Domain: Error in \"[192.0.2.1\": domain does not end in closing \"]\" bracket"},
        {"[192.0.2.256]", "Domain: Error in \"[192.0.2.256]\": invalid IP address"},
        {"[192.0.2]", "Domain: Error in \"[192.0.2]\": invalid IP address"},
        {"localhost", "Unqualified: Error in \"localhost\": domain not fully qualified"},
    };
    for (const auto& [domain, expected] : cases) {
        SCOPED_TRACE(domain);
        EXPECT_EQ(expected, domainError(domain));
    }
}

TEST(EmailAddressTest, ParsesLocalPartAndDomain)
{
    // An '@' inside quotes does not split the address, a leading "@relay.example:" route is
    // dropped even from the printed form, and a bare name is accepted with an empty domain and
    // printed without '@'.
    const struct {
        const char* text;
        const char* local;
        const char* domain;
        const char* printed;
    } cases[] = {
        {"user@example.com", "user", "example.com", "user@example.com"},
        {"\"a@b\"@example.com", "\"a@b\"", "example.com", "\"a@b\"@example.com"},
        {"@relay.example:user@example.com", "user", "example.com", "user@example.com"},
        {"postmaster", "postmaster", "", "postmaster"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EmailAddress a{StringDsc(c.text)};
        EXPECT_EQ(c.local, str(a.getLocalPart()));
        EXPECT_EQ(c.domain, str(a.getDomain()));
        EXPECT_EQ(c.printed, str(a.toString()));
    }
    const std::pair<const char*, const char*> errors[] = {
        {"@example.com", "unable to parse \"@example.com\": mailbox missing"},
        {"user@", "unable to parse \"user@\": domain missing"},
    };
    for (const auto& [text, message] : errors) {
        try {
            // The braces make this a variable. With parentheses the line would declare a function
            // with a parameter called text, and nothing would be parsed.
            EmailAddress a{StringDsc(text)};
            ADD_FAILURE() << text;
        } catch (const EmailAddressException& e) {
            EXPECT_EQ(message, str(e.getMessage()));
        }
    }
}

TEST(EmailAddressTest, DkimIdentity)
{
    EmailAddress id = EmailAddress::fromDkimId("sign@example.com");
    EXPECT_EQ("sign", str(id.getLocalPart()));
    EXPECT_EQ("example.com", str(id.getDomain()));
    // The rules differ from those of the constructor: here an empty local part is fine but the '@'
    // is required, while the constructor refuses "@example.com" and accepts "postmaster".
    EXPECT_EQ("", str(EmailAddress::fromDkimId("@example.com").getLocalPart()));
    try {
        EmailAddress::fromDkimId("example.com");
        ADD_FAILURE();
    } catch (const EmailAddressException& e) {
        EXPECT_EQ("'@' missing", str(e.getMessage()));
    }
    EXPECT_THROW(EmailAddress::fromDkimId("a@localhost"), UnqualifiedDomainException);
}

// Records each check call as "kind=name", in call order, so a test can compare the whole sequence
// at once.
class Refs : public CfgChecker {
public:
    void check(const CString& kind, const StringDsc& name) override { seen.push_back(str(kind) + "=" + str(name)); }
    std::vector<std::string> seen;
};

TEST(SmtpUserTest, SetsPasswordAndSourceAndRecordsTheSource)
{
    Ptr<Refs> refs(new Refs());
    Ptr<SmtpUser> user(new SmtpUser("pw", ""));
    user->set("PASSWORD", "new", refs);
    user->set("Source", "auth-src", refs);
    user->set("other", "x", refs);
    EXPECT_EQ("new", str(user->getPassword()));
    EXPECT_EQ("auth-src", str(user->getSource()));
    // Exactly one entry: neither the password nor the unknown name reaches the checker, and the
    // kind is lower case although the setting was written "Source".
    EXPECT_EQ(std::vector<std::string>{"source=auth-src"}, refs->seen);
    // Without a checker (outside a load) the source is only stored.
    user->set("source", "other-src", nullptr);
    EXPECT_EQ("other-src", str(user->getSource()));
}

}  // namespace
