// Finishing the alias table (recursive expansion, host qualification) and
// lookups on the finished table.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "config/AliasTable.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"

namespace {

std::string str(const StringDsc& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

template <class F>
std::string illegalState(F&& call)
{
    try {
        call();
    } catch (const IllegalStateException& e) {
        return "ISE " + str(e.getMessage());
    }
    return "";
}

class AliasTableFinish : public ::testing::Test {
protected:
    AliasTableFinish() : domains(new StringSet())
    {
        domains->add(SSTR("mx.example.com"));
        domains->add(SSTR("Example.COM"));
    }
    void add(std::initializer_list<const char*> entries)
    {
        for (const char* e : entries)
            table.addAlias(CString(e));
    }
    void finish() { table.finishTable(SSTR("mx.example.com"), Ptr<StringSet const>(domains)); }
    // The list of an address, joined with ", "; "-" for null.
    std::string lookup(const char* address)
    {
        Ptr<LinkedList> list(table.getAlias(EmailAddress(StringDsc(address))));
        if (!list)
            return "-";
        std::string out;
        for (int i = 0; i < list->size(); ++i) {
            if (i > 0)
                out += ", ";
            out += Ptr<StringObject>(list->get(i))->c_str();
        }
        return out;
    }

    AliasTable table;
    Ptr<StringSet> domains;
};

TEST_F(AliasTableFinish, ExpandsRecursivelyAndQualifiesWithTheHostName)
{
    add({"a: a, b", "b: c", "dup: b, b", "self: self", "x: y", "y: x", "slash: \\joe", "joe: ann",
         "remote: b@elsewhere.org", "mixed: B@Example.COM"});
    finish();
    EXPECT_EQ("a@mx.example.com, c@mx.example.com", lookup("a@example.com"));
    // A sub-alias named twice gives its addresses once, never its name.
    EXPECT_EQ("c@mx.example.com", lookup("dup@example.com"));
    EXPECT_EQ("self@mx.example.com", lookup("self@example.com"));
    // Aliases naming each other end with one address, one of the names.
    std::string x = lookup("x@example.com");
    EXPECT_TRUE(x == "x@mx.example.com" || x == "y@mx.example.com") << x;
    // A leading backslash: never expanded, delivered to the plain name.
    EXPECT_EQ("joe@mx.example.com", lookup("slash@example.com"));
    EXPECT_EQ("b@elsewhere.org", lookup("remote@example.com"));
    // A target at a local domain in other letter case is expanded too.
    EXPECT_EQ("c@mx.example.com", lookup("mixed@example.com"));
}

// Every alias's list for the entries added in this order, with filler
// aliases before them so that the map's own order differs too.
std::map<std::string, std::string> expansions(const std::vector<std::string>& entries, int fillers)
{
    AliasTable table;
    for (int i = 0; i < fillers; ++i)
        table.addAlias(CString(("filler" + std::to_string(i) + ": f@elsewhere.org").c_str()));
    for (const std::string& e : entries)
        table.addAlias(CString(e.c_str()));
    Ptr<StringSet> domains(new StringSet());
    domains->add(SSTR("mx.example.com"));
    table.finishTable(SSTR("mx.example.com"), Ptr<StringSet const>(domains));
    std::map<std::string, std::string> out;
    for (const std::string& e : entries) {
        const std::string name = e.substr(0, e.find(':'));
        Ptr<LinkedList> list(table.getAlias(EmailAddress(StringDsc(name.c_str()))));
        std::string text;
        for (Ptr<ListIterator> it = list->iterator(); it->hasNext();)
            text += (text.empty() ? "" : ", ") + std::string(Ptr<StringObject>(it->next())->c_str());
        out[name] = text;
    }
    return out;
}

TEST(AliasTableOrder, SharedSubAliasesAndLoopsExpandTheSameInEveryTableOrder)
{
    std::vector<std::string> entries;
    std::map<std::string, std::string> expected;
    // Diamonds: each final target once, no sub-alias name as an address.
    for (int n = 0; n < 30; ++n) {
        const std::string i = std::to_string(n);
        entries.insert(entries.end(),
                       {"a" + i + ": b" + i + ", c" + i, "b" + i + ": d" + i, "c" + i + ": d" + i,
                        "d" + i + ": x" + i + "@dst.test"});
        for (const char* name : {"a", "b", "c", "d"})
            expected[name + i] = "x" + i + "@dst.test";
    }
    const std::vector<std::pair<std::string, std::string>> loops = {
        {"self: self", "self@mx.example.com"},
        {"keep: keep@mx.example.com, copy@elsewhere.org", "keep@mx.example.com, copy@elsewhere.org"},
        {"x: y", "x@mx.example.com"},
        {"y: x", "y@mx.example.com"},
        {"p: q", "q@mx.example.com, z@elsewhere.org"},
        {"q: r", "q@mx.example.com, z@elsewhere.org"},
        {"r: q, z@elsewhere.org", "r@mx.example.com, z@elsewhere.org"},
        {"joe: joe+y", "joe+y@mx.example.com"},
        {"top: p, b0, x", "q@mx.example.com, z@elsewhere.org, x0@dst.test, x@mx.example.com"},
    };
    for (const auto& [entry, list] : loops) {
        entries.push_back(entry);
        expected[entry.substr(0, entry.find(':'))] = list;
    }
    std::vector<std::string> reversed(entries.rbegin(), entries.rend());
    EXPECT_EQ(expected, expansions(entries, 0));
    EXPECT_EQ(expected, expansions(reversed, 0));
    EXPECT_EQ(expected, expansions(reversed, 997));
}

// A chain and many aliases naming one long list: each alias's expansion is
// shared, not copied, so a lookup gives the whole list and the table holds
// one copy of it.
TEST(AliasTableOrder, ChainsAndSharedListsKeepOneCopy)
{
    constexpr int depth = 16000;
    AliasTable table;
    for (int i = 0; i < depth; ++i)
        table.addAlias(CString(("c" + std::to_string(i) + ": c" + std::to_string(i + 1)).c_str()));
    table.addAlias(CString(("c" + std::to_string(depth) + ": end@dst.test").c_str()));
    std::string big = "big:";
    for (int i = 0; i < 20000; ++i)
        big += " m" + std::to_string(i) + "@dst.test,";
    big.pop_back();
    table.addAlias(CString(big.c_str()));
    for (int i = 0; i < 200; ++i)
        table.addAlias(CString(("l" + std::to_string(i) + ": big, own" + std::to_string(i) + "@dst.test").c_str()));
    Ptr<StringSet> domains(new StringSet());
    domains->add(SSTR("mx.example.com"));
    table.finishTable(SSTR("mx.example.com"), Ptr<StringSet const>(domains));
    Ptr<LinkedList> first(table.getAlias(EmailAddress(SSTR("c0"))));
    ASSERT_EQ(1, first->size());
    EXPECT_STREQ("end@dst.test", Ptr<StringObject>(first->get(0))->c_str());
    Ptr<Object> shared = table.getAlias(EmailAddress(SSTR("big")));
    for (int i : {0, 117, 199}) {
        Ptr<LinkedList> list(table.getAlias(EmailAddress(StringDsc(("l" + std::to_string(i)).c_str()))));
        ASSERT_EQ(20001, list->size());
        EXPECT_STREQ(("own" + std::to_string(i) + "@dst.test").c_str(), Ptr<StringObject>(list->getLast())->c_str());
    }
    // The list of an alias without sub-aliases is the table's own.
    EXPECT_EQ(shared.get(), table.getAlias(EmailAddress(SSTR("big"))).get());
}

TEST_F(AliasTableFinish, LookupTakesLocalAddressesByLocalPartAndPlusForms)
{
    add({"joe+*: news@mx.example.com", "joe: joe-box@elsewhere.org", "ann: ann-box@elsewhere.org"});
    finish();
    const std::map<std::string, std::string> cases = {
        {"JOE@example.com", "joe-box@elsewhere.org"},
        {"joe+news@mx.example.com", "news@mx.example.com"},
        {"ann+tag@example.com", "ann-box@elsewhere.org"},
        {"joe", "joe-box@elsewhere.org"},  // no domain: local
        {"joe@elsewhere.org", "-"},       // not a local domain
        {"joe+news@elsewhere.org", "-"},
        {"nobody@example.com", "-"},
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(expected, lookup(address.c_str())) << address;
}

// One alias of 200,000 addresses, led by a local alias of its own: each
// round of the expansion walks the list once, and so does the printout.
// Reached by position, the list would take far beyond the test's time-out.
TEST_F(AliasTableFinish, ALongListIsWalkedInOnePass)
{
    constexpr int count = 200000;
    std::string entry = "list: sub";
    for (int i = 0; i < count; ++i)
        entry += ", u" + std::to_string(i) + "@x.example";
    add({entry.c_str(), "sub: a, b@y.example"});
    finish();
    Ptr<LinkedList> list(table.getAlias(EmailAddress(SSTR("list"))));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), count + 2);
    Ptr<ListIterator> it = list->iterator();
    EXPECT_STREQ("a@mx.example.com", Ptr<StringObject>(it->next())->c_str());
    EXPECT_STREQ("b@y.example", Ptr<StringObject>(it->next())->c_str());
    for (int i = 0; i < count; ++i)
        ASSERT_EQ("u" + std::to_string(i) + "@x.example", Ptr<StringObject>(it->next())->c_str());
    const std::string text = str(table.dbgToString());
    EXPECT_NE(std::string::npos, text.find("b@y.example, u0@x.example, u1@x.example, "));
    EXPECT_NE(std::string::npos, text.find(", u199999@x.example\n"));
}

TEST_F(AliasTableFinish, PhasesAreEnforced)
{
    add({"a: b"});
    EXPECT_EQ("ISE getAlias invoked before finishTable", illegalState([&] { lookup("a@example.com"); }));
    EXPECT_TRUE(table.hasAlias(CString("A")));
    finish();
    EXPECT_EQ("ISE addAlias invoked after finishTable", illegalState([&] { table.addAlias(CString("c: d")); }));
    EXPECT_EQ("a = b@mx.example.com\n", str(table.dbgToString()));

    AliasTable other;
    Ptr<StringSet> without(new StringSet());
    without->add(SSTR("example.com"));
    EXPECT_THROW(other.finishTable(SSTR("mx.example.com"), Ptr<StringSet const>(without)), AssertionError);
}

}  // namespace
