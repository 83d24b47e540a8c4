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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        StringParser parser(c.text);
        EXPECT_EQ(c.first, next(parser));
        EXPECT_EQ(c.after, parser.getPosition());
    }
    EXPECT_EQ("x@y.z", str(AddressListParser::extractAddress("x@y.z, a@b.c").toString()));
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

}  // namespace
