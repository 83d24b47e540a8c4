// The directives of a block as a table of names and handlers: set finds the
// line's name in the table, and the same table lists the names the block
// accepts.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "lang/String.h"

template <class Handler>
struct NamedDirective {
    const char* name;  // lower case
    Handler apply;
};

// The entry named name (case ignored), or null.
template <class Entry, std::size_t N>
const Entry* findDirective(const Entry (&table)[N], const StringDsc& name)
{
    for (const Entry& entry : table) {
        if (name.equalsIgnoreCase(entry.name))
            return &entry;
    }
    return nullptr;
}

// Appends the names of the table, in table order.
template <class Entry, std::size_t N>
void appendDirectiveNames(std::vector<std::string_view>& names, const Entry (&table)[N])
{
    for (const Entry& entry : table)
        names.emplace_back(entry.name);
}

// The names of the table, in table order.
template <class Entry, std::size_t N>
std::vector<std::string_view> directiveNamesOf(const Entry (&table)[N])
{
    std::vector<std::string_view> names;
    appendDirectiveNames(names, table);
    return names;
}
