/*
 * Checks how a list of reply patterns turns rule lines into a numeric result and how it reports
 * lines it can't use. A rule enters through set with the expression as first argument and the mode
 * as second; mkResult turns the mode into a number, and match adds up the numbers of the rules
 * that decide for a reply. Errors are compared as complete text from thrownText, apart from the
 * regex message, so a changed wording or prefix shows up here.
 */
#include "config/SmtpPatternList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ThrownText.h"

namespace {

// Copies by length, so the text needs no terminating zero and the result doesn't depend on the
// lifetime of s.
std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

struct RuleLine {
    const char* regex;
    const char* argName;
    const char* argValue;
};

// A list built from rule lines as the reader hands them over.
Ptr<SmtpPatternList> makeList(const std::vector<RuleLine>& lines)
{
    // The name has to pass the constructor's own check, or no list would come into being; its text
    // plays no part in matching.
    Ptr<SmtpPatternList> list(new SmtpPatternList(SSTR("sp")));
    for (const RuleLine& line : lines) {
        ArgList args;
        // Order matters: the expression comes first, as a value without a name, and the mode
        // argument follows it.
        args.append(StringDsc(), StringDsc(line.regex));
        args.append(StringDsc(line.argName), StringDsc(line.argValue));
        list->set(SSTR("reply"), args);
    }
    return list;
}

// Names and mode values match in full and in any case, while a value after skip-mx or bounce-queue
// is ignored. The results 1, 2, 4 and 8 are separate bits, so match can combine them without loss.
TEST(SmtpPatternListTest, ModeArgumentsGiveTheirValuesOrExactErrors)
{
    struct Case {
        const char* name;
        const char* value;
        int mode;
        const char* error;
    } cases[] = {
        {"mode", "backoff", 1, ""},
        {"mode", "normal", 2, ""},
        {"bounce-queue", "", 4, ""},
        {"skip-mx", "", 8, ""},
        {"MODE", "BACKOFF", 1, ""},
        {"Mode", "Normal", 2, ""},
        {"Skip-MX", "", 8, ""},
        {"BOUNCE-QUEUE", "", 4, ""},
        {"skip-mx", "yes", 8, ""},
        {"bounce-queue", "no", 4, ""},
        {"mode", "back", 0, "invalid mode \"back\""},
        {"mode", "backoffx", 0, "invalid mode \"backoffx\""},
        {"mode", "", 0, "invalid mode \"\""},
        {"mode", "Skip-MX", 0, "invalid mode \"Skip-MX\""},
        {"Bounce", "", 0, "unknown directive \"Bounce\""},
        {"skip-mxx", "", 0, "unknown directive \"skip-mxx\""},
        {"backoff", "", 0, "unknown directive \"backoff\""},
        // What the reader hands over for a line without a mode.
        {"", "", 0, "unknown directive \"\""},
    };
    for (const Case& c : cases) {
        ArgList args;
        args.append(StringDsc(c.name), StringDsc(c.value));
        // An empty error text marks a row that must succeed. In the other rows mode is a filler
        // and isn't compared.
        if (*c.error) {
            EXPECT_EQ(thrownText([&] { SmtpPatternList::mkResult(args.first()); }), "PE " + std::string(c.error))
                << c.name << "=" << c.value;
        } else {
            EXPECT_EQ(SmtpPatternList::mkResult(args.first()), c.mode) << c.name << "=" << c.value;
        }
    }
    // Null is the case of a line that ends after its expression; set gives the same text for such
    // a line further down.
    EXPECT_EQ(thrownText([] { SmtpPatternList::mkResult(nullptr); }), "PE mode missing");
}

// A missing name and a bad character differ in prefix. A blank is shown both quoted and in hex,
// the control characters in hex alone.
TEST(SmtpPatternListTest, NameIsChecked)
{
    EXPECT_EQ(thrownText([] { SmtpPatternList l{StringDsc()}; }), "CE SMTP pattern list name missing");
    struct Case {
        const char* name;
        const char* error;
    } cases[] = {
        {"a b", "PE invalid character (' ', 0x20) in SMTP pattern list name"},
        {"a\tb", "PE invalid character (0x09) in SMTP pattern list name"},
        {"a\rb", "PE invalid character (0x0D) in SMTP pattern list name"},
        {"ab\n", "PE invalid character (0x0A) in SMTP pattern list name"},
        {"some-list.1/x", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(thrownText([&] { SmtpPatternList l{StringDsc(c.name)}; }), c.error) << c.name;
}

TEST(SmtpPatternListTest, SetRefusesBadLinesAndLeavesTheListUnchanged)
{
    Ptr<SmtpPatternList> list = makeList({{"x", "mode", "backoff"}});
    ArgList good;
    good.append(StringDsc(), SSTR("y"));
    good.append(SSTR("skip-mx"), StringDsc());
    // One name is longer than the directive and one shorter, so a comparison by prefix in either
    // direction would fail here.
    EXPECT_EQ(thrownText([&] { list->set(SSTR("replies"), good); }), "PE unknown directive");
    EXPECT_EQ(thrownText([&] { list->set(SSTR("rep"), good); }), "PE unknown directive");
    EXPECT_EQ(thrownText([&] { list->set(SSTR("mode"), good); }), "PE unknown directive");

    ArgList badRegex;
    badRegex.append(StringDsc(), SSTR("a(b"));
    badRegex.append(SSTR("skip-mx"), StringDsc());
    std::string error = thrownText([&] { list->set(SSTR("reply"), badRegex); });
    // Searching from index 0 makes this a prefix test. The detail after the prefix is only
    // required to exist, its wording being left open.
    EXPECT_EQ(error.rfind("PE Invalid regular expression: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("PE Invalid regular expression: ").size());

    ArgList noMode;
    noMode.append(StringDsc(), SSTR("y"));
    EXPECT_EQ(thrownText([&] { list->set(SSTR("REPLY"), noMode); }), "PE mode missing");

    // Nothing of the refused lines was added.
    EXPECT_EQ(list->match(SSTR("y")), 0);
    EXPECT_EQ(list->match(SSTR("x")), 1);

    // Directive name in any case; arguments after the mode are ignored.
    good.append(SSTR("extra"), SSTR("1"));
    list->set(SSTR("Reply"), good);
    EXPECT_EQ(list->match(SSTR("y")), 8);

    // No argument at all: the empty expression, then "mode missing".
    ArgList none;
    EXPECT_EQ(thrownText([&] { list->set(SSTR("reply"), none); }), "PE mode missing");
}

// The modes backoff (1) and normal (2) form one group, bounce-queue (4) and skip-mx (8) the other.
// In the first row skip-mx gives 8 and backoff gives 1, which makes 9; the normal rule matches
// too, but its group is already decided.
TEST(SmtpPatternListTest, FirstMatchingRuleOfEachGroupDecides)
{
    struct Case {
        std::vector<RuleLine> rules;
        const char* reply;
        int result;
        const char* modeRule;
    } cases[] = {
        {{{"x", "skip-mx", ""}, {"x", "mode", "backoff"}, {"x", "mode", "normal"}}, "reply x", 9, "x"},
        {{{"a", "mode", "normal"}, {"b", "mode", "backoff"}}, "a and b", 2, "a"},
        {{{"a", "mode", "normal"}, {"b", "mode", "backoff"}}, "only b", 1, "b"},
        {{{"a", "mode", "normal"}, {"b", "mode", "backoff"}}, "nothing", 0, "(no matching rule)"},
        {{}, "anything", 0, "(no matching rule)"},
        // A skip-mx or bounce-queue rule never names the mode rule.
        {{{"4\\.2\\.", "bounce-queue", ""}, {"quota", "mode", "backoff"}}, "452 4.2.2 Quota exceeded", 5, "quota"},
        {{{"4\\.2\\.", "bounce-queue", ""}}, "452 4.2.2 Quota exceeded", 4, "(no matching rule)"},
        {{{"a", "bounce-queue", ""}, {"a", "skip-mx", ""}, {"b", "mode", "normal"}}, "a b", 6, "b"},
        {{{"a", "skip-mx", ""}, {"a", "bounce-queue", ""}}, "A", 8, "(no matching rule)"},
        // Case-insensitive and unanchored; anchors keep their meaning.
        {{{"TRY LATER", "mode", "backoff"}}, "421 please try later", 1, "TRY LATER"},
        {{{"^421", "mode", "backoff"}}, "550 see 421", 0, "(no matching rule)"},
        {{{"^421", "mode", "backoff"}}, "421 busy", 1, "^421"},
        // The empty expression matches every reply, the empty one too.
        {{{"", "mode", "normal"}}, "", 2, ""},
        {{{"", "skip-mx", ""}, {"z", "mode", "backoff"}}, "250 ok", 8, "(no matching rule)"},
    };
    for (const Case& c : cases) {
        // A new list for each row keeps the rules of earlier rows from matching.
        Ptr<SmtpPatternList> list = makeList(c.rules);
        EXPECT_EQ(list->match(StringDsc(c.reply)), c.result) << c.reply;
        // An empty text here means that the empty expression decided the mode, which is why the
        // no-match case has a text of its own.
        EXPECT_EQ(str(list->getModeRuleMatching(StringDsc(c.reply))), c.modeRule) << c.reply;
    }
}

}  // namespace
