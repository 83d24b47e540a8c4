#include "config/RewriteList.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "spool/AbstractHeaderFilter.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

Ptr<RewriteList> makeList(std::initializer_list<std::pair<const char*, const char*>> rules)
{
    Ptr<RewriteList> list(new RewriteList("senders"));
    for (const auto& [pattern, domain] : rules) {
        ArgList args;
        args.append(StringDsc(), pattern);
        args.append(StringDsc(), domain);
        list->set("From-Domain", args, nullptr);
    }
    return list;
}

TEST(RewriteListTest, EnvelopeSenderFirstRuleInLineOrder)
{
    Ptr<RewriteList> list = makeList({{"[*.]example.com", "new.example"}, {"mail.example.com", "never.example"},
                                      {"*.org", "org.example"}});
    EXPECT_EQ("senders", str(list->getName()));
    const std::pair<const char*, const char*> cases[] = {
        {"joe@example.com", "joe@new.example"},
        {"Joe.Doe@MAIL.Example.COM", "Joe.Doe@new.example"},  // earlier rule wins
        {"\"j o\"@sub.org", "\"j o\"@org.example"},            // local part as parsed
        {"joe@org", ""},
        {"joe@other.net", ""},
        {"joe", ""},
        {"", ""},           // the null sender stays empty
        {"joe@", ""},       // not an address
        {"\"joe@a.b", ""},  // not an address
    };
    for (const auto& [sender, expected] : cases) {
        SCOPED_TRACE(sender);
        EXPECT_EQ(expected, str(list->rewriteMailFrom(sender)));
    }
}

TEST(RewriteListTest, NullSenderIsNeverRewrittenEvenByACatchAllRule)
{
    Ptr<RewriteList> list = makeList({{"*", "all.example"}});
    EXPECT_EQ("", str(list->rewriteMailFrom("")));
    EXPECT_EQ("joe@all.example", str(list->rewriteMailFrom("joe")));
    EXPECT_EQ("joe@all.example", str(list->rewriteMailFrom("joe@any.where")));
    EXPECT_EQ("", str(list->rewriteFromDomain(EmailAddress("", "any.where"))));
}

TEST(RewriteListTest, FromHeaderChangesOnlyTheMatchedAddresses)
{
    Ptr<RewriteList> list = makeList({{"[*.]old.example", "new.example"}});
    const std::pair<const char*, const char*> cases[] = {
        {" joe@old.example\r\n", " joe@new.example\r\n"},
        {" \"Doe, Joe\" <joe@mail.old.example> (work)\r\n", " \"Doe, Joe\" <joe@new.example> (work)\r\n"},
        {" ann@a.example,\r\n\t Joe  <joe@old.example>\r\n", " ann@a.example,\r\n\t Joe  <joe@new.example>\r\n"},
        {" joe@old.example, ann@OLD.example", " joe@new.example, ann@new.example"},
        {" <  joe@old.example  >", " <  joe@new.example  >"},
        {" <(work)\r\n joe@old.example>", " <(work)\r\n joe@new.example>"},
        {" joe@old.example (Joe)", " joe@new.example (Joe)"},
        {" <joe@old.example", " <joe@new.example"},
        {" bad@@x, joe@old.example", " bad@@x, joe@new.example"},  // a bad item is skipped
        {" ann@a.example", ""},
        {" <>, ,", ""},
        {"", ""},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(expected, str(list->rewriteHeader("From", value)));
    }
    for (const char* name : {"from", "FROM"})
        EXPECT_EQ(" joe@new.example", str(list->rewriteHeader(name, " joe@old.example")));
    for (const char* name : {"Sender", "Reply-To", "From-Alias", "Fro"})
        EXPECT_EQ("", str(list->rewriteHeader(name, " joe@old.example")));
}

TEST(RewriteListTest, BuildErrors)
{
    auto configError = [](const char* name) -> std::string {
        try {
            RewriteList list(name);
        } catch (const ConfigurationException& e) {
            return str(e.getMessage());
        }
        return "";
    };
    EXPECT_EQ("invalid rewrite list name", configError(""));
    EXPECT_EQ("rewrite list name may not include white space", configError("a b"));
    EXPECT_EQ("rewrite list name may not include white space", configError("a\tb"));

    Ptr<RewriteList> list(new RewriteList("l"));
    auto parseError = [&](const char* directive, std::initializer_list<const char*> values) -> std::string {
        ArgList args;
        for (const char* v : values)
            args.append(StringDsc(), v);
        try {
            list->set(directive, args, nullptr);
        } catch (const ParseException& e) {
            return str(e.getMessage());
        }
        return "";
    };
    EXPECT_EQ("unknown directive", parseError("to-domain", {"*", "a.b"}));
    EXPECT_EQ("Invalid domain name: Error in \"\": domain not specified", parseError("from-domain", {"a.b"}));
    EXPECT_EQ("Invalid domain name: Error in \"new\": domain not fully qualified", parseError("from-domain", {"*", "new"}));
    EXPECT_EQ("Invalid domain name: Error in \"a..b\": two dots with no domain element in between",
              parseError("from-domain", {"a..b", "new.example"}));
    EXPECT_EQ("Invalid domain name: Error in \"*.[1.2.3.4]\": invalid domain pattern",
              parseError("from-domain", {"*.[1.2.3.4]", "new.example"}));
    EXPECT_EQ("", parseError("from-domain", {"[192.0.2.0/24]", "[192.0.2.9]", "ignored"}));
    EXPECT_EQ("joe@[192.0.2.9]", str(list->rewriteMailFrom("joe@[192.0.2.77]")));
}

// "<start>-<end> <address>" of the next item, or "!<message>".
std::string next(StringParser& parser)
{
    try {
        AbstractHeaderFilter::ExtractedAddress a = AbstractHeaderFilter::extractAddress(parser);
        return std::to_string(a.start) + "-" + std::to_string(a.end) + " " + str(a.address.toString());
    } catch (const EmailAddressException& e) {
        return "!" + str(e.getMessage());
    }
}

TEST(AbstractHeaderFilterTest, ExtractAddressItems)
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
    EXPECT_EQ("x@y.z", str(AbstractHeaderFilter::extractAddress("x@y.z, a@b.c").toString()));
    EXPECT_EQ("x@y.z", str(AbstractHeaderFilter::extractOnlyAddress("<x@y.z> (c (d)) (open").toString()));
    EXPECT_EQ("x@y.z", str(AbstractHeaderFilter::extractOnlyAddress("x@y.z (c) ,").toString()));
    for (const char* text : {"x@y.z, a@b.c", "<x@y.z>,", "<x@y.z> junk"}) {
        try {
            AbstractHeaderFilter::extractOnlyAddress(text);
            ADD_FAILURE() << text;
        } catch (const EmailAddressException& e) {
            EXPECT_EQ("syntax error: too many addresses?", str(e.getMessage())) << text;
        }
    }
}

}  // namespace
