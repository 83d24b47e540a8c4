/*
 * Feeds texts with $name and ${name} references to interpolate and compares the result and the
 * sequence of names asked for. Brackets supplies the values: it logs each name, then answers with
 * the name in brackets, with a text that itself holds references, or with an exception.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lang/Exception.h"
#include "lang/Interpolator.h"
#include "lang/String.h"

namespace {

// Returns the name in brackets and records every call.
class Brackets : public Interpolator {
public:
    std::vector<std::string> calls;

    String getVariable(const StringDsc& name) override {
        // Logged before the special names are tested, so a failing lookup also shows up in calls.
        calls.emplace_back(name.pointer, name.length);
        if (name.equals(SSTR("fail")))
            throw IllegalStateException(SSTR("no such variable"));
        // The result must contain this text unchanged, which shows that inserted values are not
        // scanned for references again.
        if (name.equals(SSTR("dollar")))
            return String(SSTR("$x${y}"));
        String value(SSTR("["));
        value.append(name).append(']');
        return value;
    }
};

TEST(InterpolatorTest, Table) {
    struct {
        const char* text;
        const char* expected;
        std::vector<std::string> calls;
    } cases[] = {
        {"a$x-b", "a[x]-b", {"x"}},
        {"a${x-y}b", "a[x-y]b", {"x-y"}},
        {"cost $$5", "cost $5", {}},
        {"$1abc!", "[1abc]!", {"1abc"}},
        {"x$", "x[]", {""}},
        {"$-", "[]-", {""}},
        {"${abc", "[abc]", {"abc"}},
        {"${}", "[]", {""}},
        {"$dollar!", "$x${y}!", {"dollar"}},
        {"no references", "no references", {}},
        {"", "", {}},
        {"$a_B9$c${d}$$$e", "[a_B9][c][d]$[e]", {"a_B9", "c", "d", "e"}},
        {"${a}}", "[a]}", {"a"}},
    };
    // "$$" yields one dollar sign without a lookup. A bare name ends at the first character that
    // is no letter, digit or underscore, and may be empty, while an unclosed brace takes the rest
    // of the text.
    for (const auto& c : cases) {
        Brackets v;
        String text(c.text);
        v.interpolate(text);
        EXPECT_EQ(std::string(text.pointer, text.length), c.expected) << c.text;
        EXPECT_EQ(v.calls, c.calls) << c.text;
    }
}

TEST(InterpolatorTest, FailureLeavesTextUnchanged) {
    Brackets v;
    String text(SSTR("a $x $fail $y"));
    EXPECT_THROW(v.interpolate(text), IllegalStateException);
    // $x was already resolved when $fail threw, yet the text keeps its old content, and $y is not
    // asked for.
    EXPECT_STREQ(text.pointer, "a $x $fail $y");
    EXPECT_EQ(v.calls, (std::vector<std::string>{"x", "fail"}));
}

}  // namespace
