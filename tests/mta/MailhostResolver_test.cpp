/*
 * Checks the parser for mail host lists. Each text is parsed, and the resulting entries or the
 * parse error are flattened into strings, so that one comparison per table row covers hosts,
 * ports, order and failures.
 */
#include "MailhostResolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lang/Exception.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// The entries as "host:port", or "error: <message>".
std::vector<std::string> parse(const char* text)
{
    std::vector<std::string> out;
    try {
        Ptr<MailhostList> list = MailhostResolver::parseHostList(text);
        for (MailhostList::Entry* e = list->first(); e; e = list->next(e))
            out.push_back(str(e->host) + ":" + std::to_string(e->port));
    } catch (const ParseException& e) {
        // Replaces the whole result, so a refused text yields this single line and no entries.
        out = {"error: " + str(e.getMessage())};
    }
    return out;
}

TEST(MailhostResolverTest, ParsesHostListsAndRefusesMalformedOnes)
{
    // Port 0 in a result means that the text gave no port, which is why an explicit "a:0" is
    // refused; 65535 is the highest accepted. Commas and semicolons may be mixed, and blank text
    // is an empty list.
    const struct {
        const char* text;
        std::vector<std::string> result;
    } cases[] = {
        {"", {}},
        {"  ", {}},
        {"mx.example.com", {"mx.example.com:0"}},
        {"a.example.com:2525, b.example.com ; [192.0.2.1]:25", {"a.example.com:2525", "b.example.com:0", "[192.0.2.1]:25"}},
        {"a;b,c", {"a:0", "b:0", "c:0"}},
        {"a.example.com;", {"error: Syntax error: dangling ';'"}},
        {"a.example.com, ", {"error: Syntax error: dangling ','"}},
        {"a,,b", {"error: Syntax error: invalid list continuation"}},
        {",a", {"error: Syntax error: invalid list continuation"}},
        {"a b", {"error: Syntax error: invalid list continuation"}},
        {"a:smtp", {"error: Invalid port number: smtp"}},
        {"a:", {"error: Invalid port number: "}},
        {"a:0", {"error: Invalid port number: 0"}},
        {"a:65536", {"error: Invalid port number: 65536"}},
        {"a:65535", {"a:65535"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.result, parse(c.text));
    }
}

}  // namespace
