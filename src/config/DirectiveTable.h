// The directives of a block as a table of names and handlers: set finds the
// line's name in the table, and the same table lists the names the block
// accepts.
#pragma once

#include <iterator>
#include <string_view>
#include <vector>

#include "lang/String.h"

template <class Handler>
struct NamedDirective {
    const char* name;  // lower case
    Handler apply;
};

// A table is an array or a span of entries that have a name.

// The entry named name (case ignored), or null.
template <class Table>
auto findDirective(const Table& table, const StringDsc& name) -> decltype(&*std::begin(table))
{
    for (const auto& entry : table) {
        if (name.equalsIgnoreCase(entry.name))
            return &entry;
    }
    return nullptr;
}

// Appends the names of the table, in table order.
template <class Table>
void appendDirectiveNames(std::vector<std::string_view>& names, const Table& table)
{
    for (const auto& entry : table)
        names.emplace_back(entry.name);
}

// The names of the table, in table order.
template <class Table>
std::vector<std::string_view> directiveNamesOf(const Table& table)
{
    std::vector<std::string_view> names;
    appendDirectiveNames(names, table);
    return names;
}
