// A finished alias table read by many threads at once: each lookup of an
// alias with shared sub-aliases builds its own list from the shared parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "config/AliasTable.h"
#include "lang/StringObject.h"

namespace {

// Puts a comma after each item, the last one included, so the number of commas in the text equals
// the number of list items.
std::string joined(const Ptr<Object>& value)
{
    Ptr<LinkedList> list(value);
    std::string text;
    for (Ptr<ListIterator> it = list->iterator(); it->hasNext();)
        text += std::string(Ptr<StringObject>(it->next())->c_str()) + ",";
    return text;
}

TEST(AliasTableMt, ConcurrentLookupsOfSharedExpansionsAgree)
{
    AliasTable table;
    std::string list = "list: m0@dst.test";
    for (int i = 1; i < 500; ++i)
        list += ", m" + std::to_string(i) + "@dst.test";
    table.addAlias(CString(list.c_str()));
    // The list holds m0 to m499, and a reaches it through b, through c, and through c's own b.
    // With own-b, loop and tail added once each, a expands to 500 + 3 = 503 addresses.
    table.addAlias(CString("a: b, c, loop"));
    table.addAlias(CString("b: list, own-b@dst.test"));
    table.addAlias(CString("c: list, b"));
    table.addAlias(CString("loop: loop2, tail@dst.test"));
    table.addAlias(CString("loop2: loop"));
    Ptr<StringSet> domains(new StringSet());
    domains->add(SSTR("mx.example.com"));
    table.finishTable(SSTR("mx.example.com"), Ptr<StringSet const>(domains));
    const std::vector<const char*> names = {"a", "b", "c", "loop", "list"};
    // Filled by one thread before the readers start, then only read, so it needs no lock.
    std::vector<std::string> expected;
    for (const char* name : names)
        expected.push_back(joined(table.getAlias(EmailAddress(StringDsc(name)))));

    std::vector<std::thread> readers;
    // One counter per thread: no two readers write the same element, and the main thread reads
    // them after the joins.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // Shifts the starting alias by thread: in round 0 thread 0 asks for a and thread 1
                // for b, while threads 0 and 5 ask for the same one.
                const size_t which = static_cast<size_t>(round + t) % names.size();
                if (!table.hasAliasFor(EmailAddress(StringDsc(names[which]))) ||
                    joined(table.getAlias(EmailAddress(StringDsc(names[which])))) != expected[which])
                    ++mismatches[t];
            }
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(std::vector<int>(8, 0), mismatches);
    // The list once, though a reaches it through b and c.
    EXPECT_EQ(503, std::count(expected[0].begin(), expected[0].end(), ','));
    EXPECT_NE(std::string::npos, expected[0].find("own-b@dst.test,"));
    EXPECT_NE(std::string::npos, expected[0].find("loop@mx.example.com,tail@dst.test,"));
}

}  // namespace
