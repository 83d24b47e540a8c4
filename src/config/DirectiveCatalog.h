// The names the configuration reader accepts, where each may stand, taken
// from the reader's own dispatch tables.
#pragma once

#include <string_view>
#include <vector>

// The directive names of one scope: "top level" or a tag name.
struct DirectiveScope {
    std::string_view scope;
    std::vector<std::string_view> names;
};

// A tag and the places it may stand: "top level" or the tag names it may be
// nested in.
struct TagScope {
    std::string_view tag;
    std::vector<std::string_view> parents;
};

// One entry per scope; a tag whose lines are free form has an empty list.
std::vector<DirectiveScope> directiveScopes();
// One entry per tag, the top-level tags first.
std::vector<TagScope> tagScopes();
