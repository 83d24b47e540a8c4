// The directives of a block as a table of names and handlers: set finds the
// line's name in the table, and the same table lists the names the block
// accepts.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "lang/String.h"

template <class Handler>
struct NamedDirective {
    const char* name;  // lower case
    Handler apply;
};

// The entry named name (case ignored), or null.
template <class Entry>
const Entry* findDirective(std::span<const Entry> table, const StringDsc& name)
{
    for (const Entry& entry : table) {
        if (name.equalsIgnoreCase(entry.name))
            return &entry;
    }
    return nullptr;
}

template <class Entry, std::size_t N>
const Entry* findDirective(const Entry (&table)[N], const StringDsc& name)
{
    return findDirective(std::span<const Entry>(table), name);
}

// Appends the names of the table, in table order.
template <class Entry>
void appendDirectiveNames(std::vector<std::string_view>& names, std::span<const Entry> table)
{
    for (const Entry& entry : table)
        names.emplace_back(entry.name);
}

template <class Entry, std::size_t N>
void appendDirectiveNames(std::vector<std::string_view>& names, const Entry (&table)[N])
{
    appendDirectiveNames(names, std::span<const Entry>(table));
}

// The names of the table, in table order.
template <class Entry>
std::vector<std::string_view> directiveNamesOf(std::span<const Entry> table)
{
    std::vector<std::string_view> names;
    appendDirectiveNames(names, table);
    return names;
}

template <class Entry, std::size_t N>
std::vector<std::string_view> directiveNamesOf(const Entry (&table)[N])
{
    return directiveNamesOf(std::span<const Entry>(table));
}
