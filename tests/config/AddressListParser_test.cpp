#include "config/AddressListParser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// "<start>-<end> <address>" of the next item, or "!<message>".
std::string next(StringParser& parser)
{
    try {
        AddressListParser::ExtractedAddress a = AddressListParser::extractAddress(parser);
        return std::to_string(a.start) + "-" + std::to_string(a.end) + " " + str(a.address.toString());
    } catch (const EmailAddressException& e) {
        return "!" + str(e.getMessage());
    }
}

TEST(AddressListParserTest, ExtractAddressItems)
{
    const struct {
        const char* text;
        const char* first;
        int after;  // parser position after the item
    } cases[] = {
        {"joe@a.b", "0-7 joe@a.b", 7},
        {"joe @ a.b (x)", "0-9 joe@a.b", 13},
        {"Joe Doe <joe@a.b>, ann@c.d", "9-16 joe@a.b", 17},  // stops after ">"
        {"\"Doe, Joe\" <joe@a.b>", "12-19 joe@a.b", 20},
        {"(c) joe@a.b, ann@c.d", "4-11 joe@a.b", 12},
        {"a <<b@c.d>", "!Illegal address syntax: nested '<'", 4},
        {"(open joe@a.b", "!Illegal address syntax: unbalanced '('", 13},
        {") joe@a.b", "!Illegal address syntax: unbalanced ')'", 1},
        {"\"open joe@a.b", "!Illegal address syntax: unbalanced '\"'", 13},
        {"(x\\", "!Illegal address syntax: dangling backslash", 3},
        {"Joe <>", "!email address empty or missing", 6},
        {"joe@a..b, x@y.z", "!Error in \"a..b\": two dots with no domain element in between", 9},
        {"@x.y", "!unable to parse \"@x.y\": mailbox missing", 4},
        {"joe (no domain)", "0-3 joe", 15},  // an empty domain passes
        {"joe@localhost", "!Error in \"localhost\": domain not fully qualified", 13},
        // Inside angle brackets the span starts at the address itself.
        {"< (c) joe@a.b >", "6-13 joe@a.b", 15},
        // A quoted string in an address is kept whole (more below); of a
        // fold inside it the CR LF goes, the blank stays.
        {"\"a\r\n b\"@x.y", "0-11 \"a b\"@x.y", 11},
        {"<\"a,b\"@x.y>, c@d.e", "1-10 \"a,b\"@x.y", 11},
        {"\"a b\" @ x.y, c@d.e", "0-11 \"a b\"@x.y", 12},
        // Still a display name when no "@" or "." follows.
        {"\"John\" john@x.y", "7-15 john@x.y", 15},
        {"\"John Doe\"", "!email address empty or missing", 10},
        // A quote that never closes: the address fails as before, and the
        // rest of the text is inside that quote.
        {"ab\"@x.y, c@d.e", "!unable to parse \"ab\"@x.y\": unbalanced quotes", 14},
        {"Jo \"e <j@x.y>, c@d.e", "7-12 j@x.y", 20},
        {"\"a b@x.y", "!Illegal address syntax: unbalanced '\"'", 8},
        {"\"a\" (b@x.y", "!Illegal address syntax: unbalanced '('", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        StringParser parser(c.text);
        EXPECT_EQ(c.first, next(parser));
        EXPECT_EQ(c.after, parser.getPosition());
    }
    EXPECT_EQ("x@y.z", str(AddressListParser::extractAddress("x@y.z, a@b.c").toString()));
    EXPECT_EQ("\"a b\"@x.y", str(AddressListParser::extractOnlyAddress("<\"a b\"@x.y> (c)").toString()));
    EXPECT_EQ("x@y.z", str(AddressListParser::extractOnlyAddress("<x@y.z> (c (d)) (open").toString()));
    EXPECT_EQ("x@y.z", str(AddressListParser::extractOnlyAddress("x@y.z (c) ,").toString()));
    for (const char* text : {"x@y.z, a@b.c", "<x@y.z>,", "<x@y.z> junk"}) {
        try {
            AddressListParser::extractOnlyAddress(text);
            ADD_FAILURE() << text;
        } catch (const EmailAddressException& e) {
            EXPECT_EQ("syntax error: too many addresses?", str(e.getMessage())) << text;
        }
    }
}

// Group syntax: the group's name and colon are no address; each member is
// an item of its own, the last ended by the semicolon.
TEST(AddressListParserTest, GroupMembersAreItems)
{
    const struct {
        const char* text;
        const char* items;
    } cases[] = {
        {"group: a@old.test, b@old.test;", "7-17 a@old.test|19-29 b@old.test"},
        {"The \"x\" team: A <a@x.y>;, c@d.e", "17-22 a@x.y|!email address empty or missing|!email address empty or missing|26-31 c@d.e"},
        {"\"Grp\": a@x.y; b@c.d", "7-12 a@x.y|14-19 b@c.d"},
        {"undisclosed-recipients:;", "!email address empty or missing"},
        // a colon after an "@" is part of the domain
        {"a@[IPv6:1::2], b@c.d", "!Error in \"[IPv6:1::2]\": invalid IP address|15-20 b@c.d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        StringParser parser(c.text);
        std::string items;
        while (!parser.atEnd())
            items += (items.empty() ? "" : "|") + next(parser);
        EXPECT_EQ(c.items, items);
    }
}

// Inside a quoted string every character and each quoted pair stays as
// written; only the CR LF of a folded line goes. Each local part comes bare,
// in angle brackets and after display names.
TEST(AddressListParserTest, QuotedLocalPartsAreKept)
{
    const char* const localParts[] = {
        "\"a b\"", "\"r, s\"", "\"c d\"", "\"e>f\"", "\"t, u\"", "\"g)h\"", "\"a<b\"", "\"a(b\"",
        "\"john\"", "\"j.q\"", "\"x\\\"y\"", "\"p\\\\\"", "\"a b\".c",
    };
    for (const char* local : localParts) {
        const std::string address = std::string(local) + "@tmp.test";
        const int length = static_cast<int>(address.size());
        const struct {
            std::string text;
            int start;
        } forms[] = {
            {address, 0},
            {"<" + address + ">", 1},
            {"John <" + address + ">", 6},
            {"\"Doe, John\" <" + address + ">", 13},
            {"\"x\" (c) \"y, z\" <" + address + ">", 16},
            {"(c) " + address + " (d)", 4},
        };
        for (const auto& f : forms) {
            SCOPED_TRACE(f.text);
            StringParser parser(StringDsc(f.text.c_str(), static_cast<int32_t>(f.text.size())));
            EXPECT_EQ(std::to_string(f.start) + "-" + std::to_string(f.start + length) + " " + address, next(parser));
            EXPECT_TRUE(parser.atEnd());
        }
    }
}

}  // namespace
