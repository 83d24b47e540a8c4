/*
 * Checks how the status and diagnostic of a bounce are turned into a category by an ordered list
 * of regular expressions. A lookup joins the first word of the status and the diagnostic with a
 * semicolon, replaces addresses with "...@...", and gives the category of the first rule found in
 * that key, or null. Rules enter one by one or as a whole list, and a category name is checked
 * before its rule is stored. The tests build their lists with one helper and read results and
 * exceptions as text.
 */
#include "config/BounceCategoryPatterns.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/ThrownText.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// The category, or "(null)".
std::string category(const BounceCategoryPatterns& list, const char* status, const char* diagnostic)
{
    // The result is a null pointer when no rule matches, so it is tested before its string is
    // read.
    Ptr<StringObject> c = list.getBounceCategory(StringDsc(status), StringDsc(diagnostic));
    return c ? str(c->getString()) : "(null)";
}

// Adds the rules in the order given, which matters because an earlier rule hides later ones that
// match the same key.
Ptr<BounceCategoryPatterns> makeList(const std::vector<std::pair<const char*, const char*>>& rules)
{
    Ptr<BounceCategoryPatterns> list(new BounceCategoryPatterns());
    for (const auto& rule : rules)
        list->addPattern(StringDsc(rule.first), StringDsc(rule.second));
    return list;
}

TEST(BounceCategoryPatternsTest, CategoryNamesAreChecked)
{
    struct Case {
        const char* name;
        // The expected exception text; empty means the name is accepted.
        const char* error;
    } cases[] = {
        {"", "PE Empty bounce category missing"},
        {"bad mailbox", "PE invalid character (' ', 0x20) in bounce category name"},
        {"bad/mailbox", "PE invalid character ('/', 0x2F) in bounce category name"},
        {"bad:mailbox", "PE invalid character (':', 0x3A) in bounce category name"},
        {"tab\there", "PE invalid character (0x09) in bounce category name"},
        {"mailbox-full_2.x", ""},
        {"AZaz09-_.", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrownText([&] { BounceCategoryPatterns::mkCategory(StringDsc(c.name)); }), c.error) << c.name;
        // Accepted names must also come back unchanged, with letter case and punctuation kept.
        if (!*c.error) {
            EXPECT_EQ(str(BounceCategoryPatterns::mkCategory(StringDsc(c.name))->getString()), c.name);
        }
    }
}

TEST(BounceCategoryPatternsTest, FailedAddLeavesTheListUnchanged)
{
    Ptr<BounceCategoryPatterns> list = makeList({{"quota", "quota-issues"}});
    std::string error = thrownText([&] { list->addPattern(SSTR("a(b"), SSTR("fine")); });
    // Finding the prefix at position 0 is a starts-with test. The size check after it demands some
    // detail behind the prefix without fixing its wording.
    EXPECT_EQ(error.rfind("PE Invalid regular expression: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("PE Invalid regular expression: ").size());
    // The expression is compiled first, so a bad expression is reported even
    // with a bad category.
    error = thrownText([&] { list->addPattern(SSTR("a(b"), SSTR("")); });
    EXPECT_EQ(error.rfind("PE Invalid regular expression: ", 0), 0u) << error;
    // The expression is valid and would match any key, so had the failed call stored its rule, the
    // lookup of "anything" below would no longer give null.
    EXPECT_EQ(thrownText([&] { list->addPattern(SSTR(".*"), SSTR("x y")); }),
              "PE invalid character (' ', 0x20) in bounce category name");
    EXPECT_EQ(list->size(), 1u);
    EXPECT_EQ(category(*list, "5.0.0", "smtp;550 anything"), "(null)");
    EXPECT_EQ(category(*list, "4.2.2", "smtp;452 Quota"), "quota-issues");
}

TEST(BounceCategoryPatternsTest, FirstRuleFoundInTheGeneralisedKeyWins)
{
    // Several rules overlap on purpose. The key for the first case starts with "5.1.1;" and
    // matches both of the first two rules, so the earlier one wins; with status 5.0.0 and 5.1.1 in
    // the diagnostic, just the second matches. The john@example rule can't match because the
    // address is already "...@..." in the key.
    Ptr<BounceCategoryPatterns> list = makeList({
        {"^5\\.1\\.1;", "bad-mailbox"},
        {"5\\.1\\.1", "bad-mailbox-diag"},
        {"mailbox full", "quota-issues"},
        {";smtp;550 ...@... unknown", "generic-unknown"},
        {"john@example\\.com", "never-matches"},
        {"^\\.\\.\\.@\\.\\.\\. x$", "bare-address"},
        {"^4\\.0\\.0\\tsoft;", "tab-kept"},
        {"^5\\.7\\.1;x-orvn;", "orvn-own"},
    });
    // For the bare address the joined key is "5.0.0;smtp@host x". Everything up to the blank
    // counts as one address, status included, which leaves "...@... x" and satisfies the rule
    // anchored at both ends.
    struct Case {
        const char* status;
        const char* diagnostic;
        const char* expected;
    } cases[] = {
        {"5.1.1 (bad destination mailbox address)", "smtp;550 5.1.1 <a@b.com>... User unknown", "bad-mailbox"},
        {"5.0.0 (other)", "smtp;550 5.1.1 mailbox unavailable", "bad-mailbox-diag"},
        {"4.2.2 (mailbox full)", "smtp;452 Mailbox Full", "quota-issues"},
        // Addresses differ, the key is the same.
        {"5.0.0", "smtp;550 john@example.com unknown", "generic-unknown"},
        {"5.0.0", "smtp;550 jane@other.org unknown", "generic-unknown"},
        // A bare address as diagnostic takes the status word with it.
        {"5.0.0 (x)", "smtp@host x", "bare-address"},
        // A status without a space is used whole; a tab does not end the word.
        {"4.0.0\tsoft", "smtp;421 try again", "tab-kept"},
        {"5.7.1", "x-orvn;policy", "orvn-own"},
        {"2.0.0 (success)", "smtp;250 ok", "(null)"},
        {"", "", "(null)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(category(*list, c.status, c.diagnostic), c.expected) << c.status << " / " << c.diagnostic;

    BounceCategoryPatterns empty;
    EXPECT_EQ(category(empty, "5.1.1", "smtp;550 5.1.1 unknown"), "(null)");
}

TEST(BounceCategoryPatternsTest, AddAllAppendsSharedRulesAfterTheOwnOnes)
{
    Ptr<BounceCategoryPatterns> defaults = makeList({{"unknown", "from-defaults"}, {"spam", "spam-related"}});
    // "User Unknown" matches both this rule and the shorter "unknown" of the defaults, so the
    // category shows which list is searched first.
    Ptr<BounceCategoryPatterns> config = makeList({{"user unknown", "from-config"}});
    config->addAll(*defaults);

    // One own rule plus two appended ones; the source list keeps its two.
    EXPECT_EQ(config->size(), 3u);
    EXPECT_EQ(defaults->size(), 2u);
    EXPECT_EQ(category(*config, "5.1.1", "smtp;550 User Unknown"), "from-config");
    EXPECT_EQ(category(*config, "5.1.1", "smtp;550 host unknown"), "from-defaults");
    EXPECT_EQ(category(*config, "5.7.1", "smtp;554 spam"), "spam-related");

    // The copies share the expression and the category objects.
    Ptr<StringObject> a = defaults->getBounceCategory(SSTR("5.7.1"), SSTR("spam"));
    Ptr<StringObject> b = config->getBounceCategory(SSTR("5.7.1"), SSTR("spam"));
    EXPECT_EQ(a.get(), b.get());

    // Adding a list to itself doubles it once.
    defaults->addAll(*defaults);
    // Two rules become four: the copying has to stop at the size the list had at the start, as
    // following the growing list would not end.
    EXPECT_EQ(defaults->size(), 4u);
    EXPECT_EQ(category(*defaults, "5.7.1", "spam"), "spam-related");
}

}  // namespace
