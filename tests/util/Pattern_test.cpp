/*
 * Checks regular expression search and replacement through Pattern and Matcher, mostly from tables
 * of inputs and expected results. A Matcher already stands on the first match when a Pattern hands
 * it out, and find, group, start and interpolate work from there. A search that exceeds a resource
 * limit counts as no match, raises a counter and writes a line to the sink set on the Pattern
 * class. Several patterns share that sink and counter, so the test compares counter differences
 * and detaches the sink.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "io/TraceSink.h"
#include "lang/Exception.h"
#include "support/RecordingSink.h"
#include "util/Pattern.h"

// pcre2.h needs the code unit width before it is included; 8 selects the byte-based functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace {

std::string str(const String& s) { return std::string(s.pointer, s.length); }

Ptr<Matcher> matcherOf(const char* regex, const char* text, int flags = 0) {
    // This handle ends on return while callers go on using the matcher, so the tests need a
    // Matcher to stay valid without its caller holding the Pattern.
    Ptr<Pattern> p(new Pattern(CString(regex), flags));
    return p->matcher(StringDsc(text));
}

struct ReplaceCase {
    const char* regex;
    const char* text;
    const char* replacement;
    const char* expected;
};

template <size_t N>
void expectReplacements(const ReplaceCase (&cases)[N]) {
    for (const ReplaceCase& c : cases)
        EXPECT_EQ(str(matcherOf(c.regex, c.text)->replaceAll(StringDsc(c.replacement))), c.expected)
            << c.regex << " " << c.text << " " << c.replacement;
}

TEST(Pattern, MatchesAnywhereWithFlags) {
    struct {
        const char* regex;
        int flags;
        const char* text;
        bool expected;
    } cases[] = {
        {"b+", 0, "abbbc", true},
        {"^b", 0, "abc", false},
        {"B", 0, "abc", false},
        {"B", Pattern::CASE_INSENSITIVE, "abc", true},
        {"a.c", 0, "a\nc", false},
        {"a.c", Pattern::DOTALL, "a\nc", true},
        {"^c$", 0, "a\nc", false},
        {"^c$", Pattern::MULTILINE, "a\nc", true},
        {"x$", 8, "ax", true},  // unknown bits are ignored
    };
    for (const auto& c : cases) {
        Ptr<Pattern> p(new Pattern(CString(c.regex), c.flags));
        EXPECT_EQ(p->matches(StringDsc(c.text)), c.expected) << c.regex << " " << c.text;
        EXPECT_EQ(p->matcher(StringDsc(c.text))->matches(), c.expected) << c.regex << " " << c.text;
    }
    EXPECT_TRUE(Pattern::matches(SSTR("^[a-z]+\\.log$"), SSTR("acct.log")));
    EXPECT_EQ(str(Pattern(SSTR("a(b)"), 0).pattern()), "a(b)");
}

TEST(Pattern, SyntaxErrorCarriesTheCompilerText) {
    try {
        Pattern p(SSTR("("), 0);
        FAIL();
    } catch (const PatternSyntaxException& e) {
        EXPECT_EQ(str(e.getMessage()), "missing closing parenthesis");
        EXPECT_EQ(str(e.getPattern()), "(");
    }
    EXPECT_THROW(Pattern(SSTR("a{2,1}"), 0), IllegalArgumentException);
}

TEST(Matcher, GroupsOfTheFirstMatch) {
    // No find is needed before group. The match covers offsets 2 to 7, the end being exclusive.
    // Group numbers the expression does not have, even negative ones, read as empty instead of
    // throwing.
    Ptr<Matcher> m = matcherOf("(\\d+)-(\\d+)(x)?", "x 12-34 y");
    EXPECT_EQ(str(m->group(0)), "12-34");
    EXPECT_EQ(str(m->group(1)), "12");
    EXPECT_EQ(str(m->group(2)), "34");
    EXPECT_EQ(str(m->group(3)), "");  // did not take part
    EXPECT_EQ(m->start(3), -1);
    EXPECT_EQ(str(m->group(26)), "");
    EXPECT_EQ(str(m->group(-1)), "");
    EXPECT_EQ(m->start(), 2);
    EXPECT_EQ(m->end(), 7);
}

TEST(Matcher, FindWalksAndWrapsAround) {
    Ptr<Matcher> m = matcherOf("\\d", "a1b2");
    EXPECT_EQ(str(m->group(0)), "1");
    // The matcher starts on the 1, so the first find moves to the 2. The failed find clears the
    // match, and the one after it begins again at the start of the text.
    EXPECT_TRUE(m->find());
    EXPECT_EQ(str(m->group(0)), "2");
    EXPECT_FALSE(m->find());
    EXPECT_EQ(str(m->group(0)), "");
    EXPECT_TRUE(m->find());
    EXPECT_EQ(str(m->group(0)), "1");
    m->reset();
    EXPECT_TRUE(m->find());
    EXPECT_EQ(str(m->group(0)), "1");
}

TEST(Matcher, EmptyMatchesMoveOn) {
    // Every position of the text is visited once; the loop ends.
    Ptr<Matcher> m = matcherOf("x*", "axb");
    std::vector<std::pair<int, int>> found;
    // Without reset the first find would step past the match that creation found, and {0, 0} would
    // be missing. The size check bounds the loop should find stop advancing.
    m->reset();
    while (m->find() && found.size() < 10)
        found.emplace_back(m->start(), m->end());
    std::vector<std::pair<int, int>> expected = {{0, 0}, {1, 2}, {2, 2}, {3, 3}};
    EXPECT_EQ(found, expected);

    // For x* in axb the four matches above become four dashes: one before a, one for x, one before
    // b and one at the end, giving -a--b-.
    const ReplaceCase cases[] = {
        {"x*", "axb", "-", "-a--b-"},
        {"", "abc", "-", "-a-b-c-"},
        {"", "", "-", "-"},
        {"^", "abc", ">", ">abc"},
        {"$", "abc", "<", "abc<"},
        {"(?=b)", "abab", "|", "a|ba|b"},
    };
    expectReplacements(cases);
}

TEST(Matcher, ReplaceAllAndInterpolate) {
    // A group number can follow a dollar sign, with or without braces, or a backslash; a backslash
    // before $ or another backslash makes that character literal. Group 26 does not exist and
    // inserts nothing, so [$0$1$26] gives [aa].
    const ReplaceCase cases[] = {
        {"(a)", "banana", "<$1>", "b<a>n<a>n<a>"},
        {"(a)", "banana", "\\$1", "b$1n$1n$1"},
        {"(a)(n)", "banana", "${2}${1}", "bnanaa"},
        {"(a)(n)", "banana", "\\2\\1", "bnanaa"},
        {"(a)", "banana", "[$0$1$26]", "b[aa]n[aa]n[aa]"},
        {"(a)", "banana", "<${1", "b<an<an<a"},  // no "}": to the end
        {"(\\w+)@(\\w+)", "x joe@host y", "$2!$1", "x host!joe y"},
        {"n", "banana", "\\\\", "ba\\a\\a"},
        {"z", "banana", "$x", "banana"},  // never interpolated without a match
        {"a", "banana", "NN", "bNNnNNnNN"},
        {"ana", "banana", "-", "b-na"},  // no overlap
    };
    expectReplacements(cases);

    struct {
        const char* replacement;
        const char* message;
    } errors[] = {
        {"$x", "number missing"},
        {"a$", "number missing"},
        {"${}", "number missing"},
        {"${1x}", "trailing characters after value"},
    };
    // interpolate works on the current match, so this one matcher, standing on the first a, serves
    // all the bad templates.
    Ptr<Matcher> m = matcherOf("(a)", "banana");
    for (const auto& e : errors) {
        try {
            m->interpolate(StringDsc(e.replacement));
            ADD_FAILURE() << e.replacement;
        } catch (const ParseException& x) {
            EXPECT_EQ(str(x.getMessage()), e.message) << e.replacement;
        }
    }
    try {
        m->interpolate(SSTR("x\\"));
        FAIL();
    } catch (const IllegalStateException& x) {
        EXPECT_EQ(str(x.getMessage()), "string too short");
    }
}

// The message of the RuntimeException that text's search throws, or "none".
std::string searchError(const Pattern& pattern, const std::string& text) {
    try {
        pattern.matches(StringDsc(text.c_str()));
        // The search result is dropped: "none" only says that nothing was thrown, so the caller
        // checks for no match separately.
        return "none";
    } catch (const RuntimeException& e) {
        return str(e.getMessage());
    }
}

TEST(Pattern, HostileSearchesEndAsNoMatchWithALogLine) {
    Ptr<RecordingSink> sink(new RecordingSink);
    Pattern::setLimitSink(sink);
    uint64_t before = Pattern::getLimitHits();

    std::string text(40, 'a');
    text += "!";
    auto started = std::chrono::steady_clock::now();
    Ptr<Pattern> hostile(new Pattern(SSTR("^(a+)+$"), 0));
    EXPECT_EQ(searchError(*hostile, text), "none");
    EXPECT_FALSE(hostile->matches(StringDsc(text.c_str())));
    // The matcher searches at once and finds nothing.
    Ptr<Matcher> none = hostile->matcher(StringDsc(text.c_str()));
    EXPECT_EQ(str(none->group(0)), "");
    // An abandoned find leaves no match behind; the next find starts afresh.
    Ptr<Pattern> lines(new Pattern(SSTR("^(a+)+$"), Pattern::MULTILINE));
    // The joined text is a temporary that is gone after this statement, so the calls below rely on
    // the matcher having its own copy. Creation finds aa on the first line; the find then runs
    // into the 40 a's and the limit.
    Ptr<Matcher> m = lines->matcher(StringDsc(("aa\n" + text).c_str()));
    EXPECT_EQ(str(m->group(0)), "aa");
    EXPECT_FALSE(m->find());
    EXPECT_EQ(str(m->group(0)), "");
    // The work space released after the abandoned search is set up again.
    EXPECT_TRUE(hostile->matches(SSTR("aaa")));

    // Deep nesting ends at the depth or heap limit.
    std::string deep(300000, 'a');
    deep += "dc";
    // Without a limit the final c would match with zero repetitions. False shows that reaching the
    // limit ends the whole search, not just the attempt at one start position.
    EXPECT_FALSE(Pattern(SSTR("(a|b)*c"), 0).matches(StringDsc(deep.c_str())));

    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The five abandoned searches are searchError, matches, the creation of none, the find on m,
    // and the deep text.
    EXPECT_EQ(Pattern::getLimitHits() - before, 5u);
    ASSERT_EQ(sink->lines.size(), 5u);
    EXPECT_EQ(sink->lines[0], "Regular expression search abandoned (match limit reached), taken as no match: ^(a+)+$");
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(sink->lines[i], sink->lines[0]);
    // Which limit stops the deep search is left open, so only the text around its name is checked.
    EXPECT_EQ(sink->lines[4].rfind("Regular expression search abandoned (", 0), 0u) << sink->lines[4];
    EXPECT_NE(sink->lines[4].find("limit reached), taken as no match: (a|b)*c"), std::string::npos) << sink->lines[4];
    Pattern::setLimitSink(nullptr);

    // Benign work well beyond a small text stays within the limits.
    std::string big(100000, 'x');
    big += "needle";
    EXPECT_TRUE(Pattern(SSTR("ne+dle$"), 0).matches(StringDsc(big.c_str())));
    EXPECT_EQ(str(matcherOf("x", big.c_str())->replaceAll(SSTR(""))), "needle");
}

}  // namespace

// Groups the expression does not have read as empty, also after an earlier
// match that set them through another pattern's match data.
TEST(Pattern, GroupsBeyondTheExpressionAreEmpty) {
    Ptr<Pattern> wide(new Pattern(SSTR("(a)(b)(c)"), 0));
    Ptr<Matcher> first = wide->matcher(SSTR("abc"));
    EXPECT_EQ(str(first->group(3)), "c");
    Ptr<Pattern> narrow(new Pattern(SSTR("(x)"), 0));
    Ptr<Matcher> m = narrow->matcher(SSTR("zzxzz"));
    EXPECT_EQ(str(m->group(1)), "x");
    // narrow has only group 1, so the loop starts at 2; GROUPS is the exclusive upper bound.
    for (int i = 2; i < Matcher::GROUPS; ++i) {
        EXPECT_EQ(str(m->group(i)), "") << i;
        EXPECT_EQ(m->start(i), -1) << i;
    }
}
