/*
 * Checks how the text of a queue name, a domain with an optional virtual MTA after a slash, is
 * split, printed, refused and matched. The tests run cases through QueueName and compare its
 * String results as std::string by way of str. Refusals while parsing go through parseError, which
 * turns a ParseException into plain text so that success and failure can be compared alike.
 */
#include "queue/QueueName.h"

#include <gtest/gtest.h>

#include <string>

#include "lang/Exception.h"

namespace {

std::string str(const String& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// "PE <message>" when the text does not parse, else "".
std::string parseError(const char* text)
{
    try {
        // The braces matter: with parentheses this line would declare a function named n taking a
        // StringDsc, and nothing would be parsed.
        QueueName n{StringDsc(text)};
    } catch (const ParseException& e) {
        return "PE " + str(e.getMessage());
    }
    return "";
}

TEST(QueueNameTest, SplitsPrintsAndClassifiesNames)
{
    struct Case {
        const char* text;
        const char* domain;
        const char* vmta;
        const char* printed;
        bool wildcard;
    } cases[] = {
        {"example.com", "example.com", "", "example.com", false},
        {"example.com/", "example.com", "", "example.com", false},
        {"example.com/mta-1", "example.com", "mta-1", "example.com/mta-1", false},
        {"Example.COM/MTA-1", "Example.COM", "MTA-1", "Example.COM/MTA-1", false},
        {"{bounce}", "{bounce}", "", "{bounce}", false},
        {"[10.1.2.3]/a", "[10.1.2.3]", "a", "[10.1.2.3]/a", false},
        {"[10.1.0.0/16]/mta-1", "[10.1.0.0/16]", "mta-1", "[10.1.0.0/16]/mta-1", true},
        {"[10.1.0.0/16]", "[10.1.0.0/16]", "", "[10.1.0.0/16]", true},
        {"*", "*", "", "*", true},
        {"*/mta-1", "*", "mta-1", "*/mta-1", true},
        {"*.example.com", "*.example.com", "", "*.example.com", true},
        {"[*.]example.com/x", "[*.]example.com", "x", "[*.]example.com/x", true},
        {"example.com/*", "example.com", "*", "example.com/*", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QueueName n{StringDsc(c.text)};
        EXPECT_EQ(c.domain, str(n.domain()));
        EXPECT_EQ(c.vmta, str(n.vmta()));
        EXPECT_EQ(c.printed, str(n.asString()));
        EXPECT_EQ(c.wildcard, n.isWildcard());
    }
}

TEST(QueueNameTest, RefusesBadPartsWithTheirTexts)
{
    EXPECT_EQ(0u, parseError("").find("PE Invalid domain name: "));
    EXPECT_EQ(0u, parseError("bad domain!/x").find("PE Invalid domain name: "));
    // A range without its closing bracket is taken whole as the domain.
    EXPECT_EQ(0u, parseError("[10.1.0.0/16").find("PE Invalid domain name: "));
    // Only the first slash splits here, which leaves "a/b" as the virtual MTA and makes its slash
    // the invalid character.
    EXPECT_EQ(0u, parseError("example.com/a/b").find("PE Invalid virtual MTA name: invalid character ('/'"));
    // "*" alone is a valid virtual MTA, as in the test above, but not as part of a longer name.
    EXPECT_EQ(0u, parseError("example.com/mta*").find("PE Invalid virtual MTA name: "));
    EXPECT_EQ("", parseError("example.com/a.b_c-d"));
}

TEST(QueueNameTest, MatchesConcreteNamesAsSelector)
{
    struct Case {
        const char* selector;
        const char* queue;
        bool matches;
    } cases[] = {
        {"example.com", "example.com", true},
        {"example.com", "example.com/mta-1", false},
        {"example.com/*", "example.com", true},
        {"example.com/*", "example.com/mta-1", true},
        {"*/mta-1", "other.org/MTA-1", true},
        {"*/mta-1", "other.org/mta-2", false},
        {"Example.COM/MTA-1", "example.com/mta-1", true},
        {"[*.]example.com/*", "a.example.com/x", true},
        {"*.example.com", "example.com", false},
        {"*", "x.org", true},
        {"*", "x.org/v", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.selector) + " ~ " + c.queue);
        EXPECT_EQ(c.matches, QueueName(StringDsc(c.selector)).matches(QueueName(StringDsc(c.queue))));
    }
    try {
        // The selector is concrete, so the exception comes from the wildcard in the argument:
        // matches needs a concrete name there.
        QueueName(StringDsc("example.com")).matches(QueueName(StringDsc("*/x")));
        FAIL() << "no exception";
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ("Wildcard passed for matching in QueueName(\"example.com\")::matches(\"*/x\")", str(e.getMessage()));
    }
}

}  // namespace
