// Domain macros: definitions, nested references, loops and the two states.
#include "config/DomainMacroTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lang/Exception.h"
#include "lang/StringObject.h"

namespace {

// The resolved values of a macro, sorted (their order is not relied on), or
// {"(null)"} when there is no such macro.
std::vector<std::string> valuesOf(const DomainMacroTable& table, const char* name)
{
    Ptr<LinkedList> list = table.get(name);
    if (!list)
        return {"(null)"};
    std::vector<std::string> out;
    for (Ptr<ListIterator> it = list->iterator(); it->hasNext();) {
        Ptr<StringObject> value(it->next());
        out.emplace_back(value->c_str(), size_t(value->length()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

Ptr<DomainMacroTable> tableOf(const std::vector<std::pair<const char*, const char*>>& definitions)
{
    Ptr<DomainMacroTable> table(new DomainMacroTable());
    for (const auto& [name, values] : definitions)
        table->define(name, values);
    return table;
}

std::string finishError(const std::vector<std::pair<const char*, const char*>>& definitions)
{
    Ptr<DomainMacroTable> table = tableOf(definitions);
    try {
        table->finish();
    } catch (ConfigurationException& e) {
        EXPECT_FALSE(table->isFinished());
        return std::string(e.getMessage().c_str());
    }
    return "(no error)";
}

TEST(DomainMacroTable, DefinitionsAndResolvedValues)
{
    Ptr<DomainMacroTable> table = tableOf({
        {"m", "a.com,b.com"},
        {"M", "c.com"},  // replaces m
        {"empty", ""},
        {"commas", ",a.com,,b.com,"},
        {"cases", "a.com,A.COM"},
        {"us", "a.com"},
        {"eu", "b.com,c.com"},
        {"all", "$us,${eu}x"},
        {"a", "$b,$c"},
        {"b", "$d"},
        {"c", "$D"},
        {"d", "x.com"},
        {"literal", "mail.$x, y.com"},
        {"late", "$defined-after"},
        {"defined-after", "z.com"},
        {"", "nameless.com"},
        {"refers-to-nameless", "$,${}"},
    });
    table->finish();
    EXPECT_EQ(std::vector<std::string>{"c.com"}, valuesOf(*table, "m"));
    EXPECT_EQ(std::vector<std::string>{}, valuesOf(*table, "empty"));
    EXPECT_EQ((std::vector<std::string>{"", "a.com", "b.com"}), valuesOf(*table, "commas"));
    EXPECT_EQ(std::vector<std::string>{"a.com"}, valuesOf(*table, "CASES"));
    EXPECT_EQ((std::vector<std::string>{"a.com", "b.com", "c.com"}), valuesOf(*table, "all"));
    EXPECT_EQ((std::vector<std::string>{"x.com", "x.com"}), valuesOf(*table, "a"));
    EXPECT_EQ((std::vector<std::string>{" y.com", "mail.$x"}), valuesOf(*table, "literal"));
    EXPECT_EQ(std::vector<std::string>{"z.com"}, valuesOf(*table, "late"));
    EXPECT_EQ((std::vector<std::string>{"nameless.com", "nameless.com"}), valuesOf(*table, "refers-to-nameless"));
    EXPECT_EQ(std::vector<std::string>{"(null)"}, valuesOf(*table, "undefined"));

    // A second finish changes nothing.
    Ptr<LinkedList> before = table->get("a");
    table->finish();
    EXPECT_EQ(before.get(), table->get("a").get());
}

TEST(DomainMacroTable, ResolutionErrors)
{
    const std::pair<std::vector<std::pair<const char*, const char*>>, const char*> cases[] = {
        {{{"a", "$b"}}, "Undefined macro \"b\" specified within macro \"a\""},
        {{{"a", "x.com,${missing}.tail"}}, "Undefined macro \"missing\" specified within macro \"a\""},
        {{{"a", "$a"}}, "Domain macro loop detected: \"a\" specified within macro \"a\""},
        {{{"a", "${A}"}}, "Domain macro loop detected: \"A\" specified within macro \"a\""},
        {{{"a", "$b"}, {"b", "$c"}, {"c", "$x"}}, "Undefined macro \"x\" specified within macro \"c\""},
    };
    for (const auto& [definitions, message] : cases)
        EXPECT_EQ(message, finishError(definitions));

    // a = $b, b = $a: the macro that closes the circle and the one naming it.
    std::string loop = finishError({{"a", "$b"}, {"b", "$a"}});
    EXPECT_TRUE(loop == "Domain macro loop detected: \"a\" specified within macro \"b\"" ||
                loop == "Domain macro loop detected: \"b\" specified within macro \"a\"")
        << loop;
    // A loop reached below a macro that resolved fine elsewhere.
    std::string deep = finishError({{"top", "$mid,$other"}, {"mid", "$leaf"}, {"leaf", "x.com"},
                                    {"other", "$mid,$cycle"}, {"cycle", "$other"}});
    EXPECT_NE(std::string::npos, deep.find("Domain macro loop detected")) << deep;
}

TEST(DomainMacroTable, StatesRefuseMisuse)
{
    Ptr<DomainMacroTable> table = tableOf({{"m", "a.com"}});
    try {
        table->get("m");
        FAIL() << "get before finish";
    } catch (IllegalStateException& e) {
        EXPECT_STREQ("get invoked before finish in domain macro table", e.getMessage().c_str());
    }
    // A failed finish leaves the table collecting: it can be fixed and finished.
    table->define("bad", "$nothing");
    EXPECT_THROW(table->finish(), ConfigurationException);
    table->define("bad", "b.com");
    table->finish();
    EXPECT_EQ(std::vector<std::string>{"b.com"}, valuesOf(*table, "bad"));
    try {
        table->define("n", "c.com");
        FAIL() << "define after finish";
    } catch (IllegalStateException& e) {
        EXPECT_STREQ("define invoked after finish in domain macro table", e.getMessage().c_str());
    }
}

TEST(DomainMacroTable, SubmacrosReachedTwiceGiveTheirValuesTwice)
{
    // Each level refers twice to the next: 2^16 values in the top list.
    Ptr<DomainMacroTable> table(new DomainMacroTable());
    for (int level = 0; level < 16; ++level) {
        std::string next = "$l" + std::to_string(level + 1);
        table->define(CString(("l" + std::to_string(level)).c_str()), CString((next + "," + "${l" + std::to_string(level + 1) + "}").c_str()));
    }
    table->define("l16", "leaf.com");
    table->finish();
    EXPECT_EQ(65536, table->get("l0")->size());
    EXPECT_EQ(2, table->get("l15")->size());
}

}  // namespace
