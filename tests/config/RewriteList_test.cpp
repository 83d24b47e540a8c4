/*
 * Checks the rewriting of sender domains by an ordered list of pattern and replacement pairs.
 * Rules are added through set in line order, and the same list is then applied to envelope senders
 * and to From header values. In both uses an empty result means that nothing was rewritten, so
 * callers can keep the original text. The last test covers the errors raised while a list is
 * built, which differ in type between the constructor and set.
 */
#include "config/RewriteList.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Adds the rules in the order given, which matters because the first match wins. Each rule is two
// arguments with an empty name, the pattern and then the new domain.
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
    // "[*.]example.com" covers the domain itself and its subdomains, so the second rule is never
    // reached. "*.org" needs a label in front, which is why "joe@org" stays unmatched.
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
        // Adds the input to a failure message, since the expectation line is the same for all
        // cases.
        SCOPED_TRACE(sender);
        EXPECT_EQ(expected, str(list->rewriteMailFrom(sender)));
    }
}

TEST(RewriteListTest, NullSenderIsNeverRewrittenEvenByACatchAllRule)
{
    // "*" matches even "joe", which has no domain. The null sender therefore needs its own check
    // before the rules are tried; rewriting it would give bounces a sender address.
    Ptr<RewriteList> list = makeList({{"*", "all.example"}});
    EXPECT_EQ("", str(list->rewriteMailFrom("")));
    EXPECT_EQ("joe@all.example", str(list->rewriteMailFrom("joe")));
    EXPECT_EQ("joe@all.example", str(list->rewriteMailFrom("joe@any.where")));
    // An empty local part counts as the null sender even when a domain is present.
    EXPECT_EQ("", str(list->rewriteFromDomain(EmailAddress("", "any.where"))));
}

TEST(RewriteListTest, FromHeaderChangesOnlyTheMatchedAddresses)
{
    Ptr<RewriteList> list = makeList({{"[*.]old.example", "new.example"}});
    // Only the domain of a matching address is replaced. Display names, comments, spacing and
    // folded line breaks must come back unchanged, as must addresses that match no rule. An
    // unclosed "<" does not prevent the rewrite, and a value without a match gives an empty
    // result, not a copy.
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
        {" group: a@old.example, b@old.example;", " group: a@new.example, b@new.example;"},
        {" Team: Ann <ann@a.example>, <joe@old.example>;\r\n", " Team: Ann <ann@a.example>, <joe@new.example>;\r\n"},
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
    // The whole header name has to match: "From-Alias" is longer than "From" and "Fro" is shorter.
    for (const char* name : {"Sender", "Reply-To", "From-Alias", "Fro"})
        EXPECT_EQ("", str(list->rewriteHeader(name, " joe@old.example")));
}

TEST(RewriteListTest, BuildErrors)
{
    // The name is checked in the constructor, which throws ConfigurationException, while set
    // throws ParseException. Both helpers return an empty string when nothing was thrown.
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
    // With one argument the replacement is missing and is reported as an empty domain.
    EXPECT_EQ("Invalid domain name: Error in \"\": domain not specified", parseError("from-domain", {"a.b"}));
    // A replacement must contain more than one label, though "*" alone is a valid pattern.
    EXPECT_EQ("Invalid domain name: Error in \"new\": domain not fully qualified", parseError("from-domain", {"*", "new"}));
    EXPECT_EQ("Invalid domain name: Error in \"a..b\": two dots with no domain element in between",
              parseError("from-domain", {"a..b", "new.example"}));
    EXPECT_EQ("Invalid domain name: Error in \"*.[1.2.3.4]\": invalid domain pattern",
              parseError("from-domain", {"*.[1.2.3.4]", "new.example"}));
    EXPECT_EQ("", parseError("from-domain", {"[192.0.2.0/24]", "[192.0.2.9]", "ignored"}));
    // Also shows that the failed calls stored nothing: a rule left over from one of the "*"
    // attempts would come first and catch this address.
    EXPECT_EQ("joe@[192.0.2.9]", str(list->rewriteMailFrom("joe@[192.0.2.77]")));
}

}  // namespace
