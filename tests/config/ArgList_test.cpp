/*
 * Runs the scanners that read values, lists, regular expressions, named arguments and commas from
 * a StringParser, then shell unescaping and the argument list itself. The scanners share one
 * table: a lambda for each turns its outcome into text, and one loop compares that text and what
 * the parser has left. The message of a ParseException takes the place of the text, so failures
 * and successes sit in the same table.
 */
#include "util/ArgList.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lang/Exception.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, size_t(s.length)); }

// Walks the list by first and next until null. An argument without a name shows as "(,value)", so
// names, values and order are all compared in one string.
std::string describe(const ArgList& args)
{
    std::string text;
    for (ArgList::Arg* arg = args.first(); arg; arg = args.next(arg))
        text += "(" + str(arg->name) + "," + str(arg->value) + ")";
    return text;
}

struct ScanCase {
    const char* what;
    std::function<std::string(StringParser&)> scan;
    const char* input;
    const char* result;  // the scanned text, or the ParseException's message
    const char* rest;    // what is left at the cursor (after a success)
};

TEST(ArgListScanners, Table)
{
    auto value = [](StringParser& p) { return str(scanValue(p)); };
    auto list = [](StringParser& p) { return str(parseList(p)); };
    auto regex = [](StringParser& p) { return str(scanRegex(p)); };
    // The scanner appends to a list instead of returning text, so each call starts with an empty
    // list and describes exactly what was added.
    auto named = [](StringParser& p) {
        ArgList args;
        addNamedArg(args, p);
        return describe(args);
    };
    // On empty input nothing is thrown and an argument is still appended, with empty name and
    // value, hence "(,)" in the table.
    auto optional = [](StringParser& p) {
        ArgList args;
        addOptionallyValuedArg(args, p);
        return describe(args);
    };
    // There is no scanned text to return; "ok" just tells a normal return from an exception.
    auto comma = [](StringParser& p) {
        skipComma(p);
        return std::string("ok");
    };
    // In "a , b,c d" the blanks around a comma are dropped, while the blank after c has no comma
    // behind it and ends the list. That blank is consumed too, so the rest is "d", whereas a bare
    // value leaves it, as in " def".
    const ScanCase cases[] = {
        {"bare value", value, "abc def", "abc", " def"},
        {"value ends at #", value, "a#b", "a", "#b"},
        {"quoted value keeps #", value, "\"#x\" y", "#x", " y"},
        {"empty quoted value", value, "\"\"", "", ""},
        {"doubled quote", value, "\"x\"\"y\"", "x\"y", ""},
        {"value at #", value, "#x", "Value missing", ""},
        {"value at blank", value, " x", "Value missing", ""},
        {"value at end", value, "", "Value missing", ""},
        {"unbalanced", value, "\"abc", "unbalanced quotes", ""},
        {"list with blanks", list, "a , b,c d", "a,b,c", "d"},
        {"list with empty item", list, "a,,b", "a,,b", ""},
        {"list over lines and comments", list, "a, # c\n b\n,c", "a,b,c", ""},
        {"list items not unquoted", list, "\"a\",b", "\"a\",b", ""},
        {"dangling comma", list, "a,b,  ", "Dangling comma", ""},
        {"regex with escaped slash", regex, "/a\\/b/x", "a\\/b", "x"},
        {"regex unclosed", regex, "/abc", "End of regular expression missing", ""},
        {"regex without slash", regex, " /a/", "Regular expression missing", ""},
        {"regex dangling backslash", regex, "/a\\", "dangling backslash", ""},
        {"named", named, "mode = backoff rest", "(mode,backoff)", " rest"},
        {"named quoted", named, "vmta=\"a b\"", "(vmta,a b)", ""},
        {"named empty value", named, "vmta=", "(vmta,)", ""},
        {"named without =", named, "mode backoff", "'=' expected after \"mode\"", ""},
        {"optional bare", optional, "skip-mx", "(skip-mx,)", ""},
        {"optional valued", optional, "mode= backoff", "(mode,backoff)", ""},
        {"optional empty value", optional, "mode=", "value expected after \"mode=\"", ""},
        {"optional at end", optional, "", "(,)", ""},
        {"comma", comma, " \t, x", "ok", " x"},
        {"comma missing", comma, " x", "Syntax error: comma missing", ""},
        {"comma after line end", comma, "\n,", "Syntax error: comma missing", ""},
    };
    for (const ScanCase& c : cases) {
        StringParser parser(c.input);
        std::string result;
        // Stays empty when the scan throws, because the assignment after it is then skipped. That
        // is why the failing rows have "" as their rest, wherever the cursor stopped.
        std::string rest;
        try {
            result = c.scan(parser);
            rest = str(parser.remaining());
        } catch (const ParseException& e) {
            result = str(e.getMessage());
        }
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(rest, c.rest) << c.what;
    }
}

TEST(ArgListScanners, ShellUnescape)
{
    // Quotes vanish and an escaped quote or backslash loses its backslash. Inside quotes a
    // backslash before n is kept, and so is one at the very end of the text.
    const struct {
        const char* input;
        const char* output;
    } cases[] = {
        {"\"a\\\"b c\"", "a\"b c"},
        {"a\\ b\\\\c", "a b\\c"},
        {"\"a\\nb\\\\\"", "a\\nb\\"},
        {"tail\\", "tail\\"},
        {"\"\"", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The unescaping works in place, so every case needs a String of its own.
        String text(c.input);
        ShellUnescape(text);
        EXPECT_EQ(str(text), c.output) << c.input;
    }
}

TEST(ArgList, FindIgnoresCaseAndKeepsOrder)
{
    ArgList args;
    args.append(StringDsc(), "positional");
    args.append("virtual-mta", "v1");
    args.append("Virtual-MTA", "v2");
    // An assertion, since the next line dereferences the result.
    ASSERT_NE(args.find("VIRTUAL-MTA"), nullptr);
    EXPECT_EQ(str(args.find("VIRTUAL-MTA")->value), "v1");
    EXPECT_EQ(args.find("mode"), nullptr);
    EXPECT_EQ(describe(args), "(,positional)(virtual-mta,v1)(Virtual-MTA,v2)");
    args.drop();
    EXPECT_EQ(args.first(), nullptr);
}

}  // namespace
