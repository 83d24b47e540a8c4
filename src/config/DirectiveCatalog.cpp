/*
 * Lists which directives and tags the configuration reader accepts, and where. directiveScopes
 * pairs each block tag with the name list of the class or table that handles its lines, while
 * tagScopes walks the reader's nested tag tables from the top level. The two work from separate
 * sources: the first from the hand-kept table below, the second from the tag tables alone, so a
 * new block tag has to be added here to get its directives listed.
 */
#include "config/DirectiveCatalog.h"

#include <algorithm>
#include <set>

#include "config/DirectiveTable.h"
#include "config/OvConfig.h"
#include "config/OvConfigParserHandler.h"

namespace {

using Names = std::vector<std::string_view>;
using Handler = OvConfig::ParserHandler;

// Takes first by value and extends that copy, so the caller's list stays unchanged.
Names joined(Names first, const Names& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

Names noNames() { return {}; }

// The scope of each tag: the lines its block takes.
struct BlockScope {
    std::string_view tag;
    // Called anew for each directiveScopes call, so no name list is built at static
    // initialization.
    Names (*names)();
};

const BlockScope kBlockScopes[] = {
    {"domain", &QueueSettings::directiveNames},
    {"source", &SourceSettings::directiveNames},
    {"virtual-mta", [] { return joined(directiveNamesOf(Handler::virtualMtaLines()), VirtualMta::directiveNames()); }},
    {"acct-file", &AccountingFileConfig::directiveNames},
    {"address-list", &FilterAddressList::directiveNames},
    {"bounce-address-list", &FilterAddressList::directiveNames},
    // Each line is a pattern and its category.
    {"bounce-category-patterns", &noNames},
    {"bounce-processor", &EmailFilterThreadConfig::directiveNames},
    {"feedback-loop-processor", &EmailFilterThreadConfig::directiveNames},
    {"gm-imprinter", &VuRevirirerConfig::directiveNames},
    {"kvss", &KvssConfig::directiveNames},
    {"monitor", [] { return directiveNamesOf(Handler::monitorLines()); }},
    {"pattern-list", &PatternList::Builder::directiveNames},
    {"rewrite-list", &RewriteList::directiveNames},
    {"smtp-pattern-list", &SmtpPatternList::directiveNames},
    {"smtp-user", &SmtpUser::directiveNames},
    {"source-group", &SourceGroup::directiveNames},
    {"virtual-mta-pool", [] { return directiveNamesOf(Handler::poolLines()); }},
};

}  // namespace

std::vector<DirectiveScope> directiveScopes()
{
    std::vector<DirectiveScope> scopes;
    scopes.push_back({"top level", joined(directiveNamesOf(Handler::topLevelLines()), OvConfig::directiveNames())});
    for (const BlockScope& block : kBlockScopes)
        scopes.push_back({block.tag, block.names()});
    return scopes;
}

// Walks the tables with an explicit stack. The whole top-level table is handled before any nested
// one is popped, which puts the top-level tags first in the result.
std::vector<TagScope> tagScopes()
{
    std::vector<TagScope> tags;
    auto addPlace = [&tags](std::string_view tag, std::string_view parent) {
        // A tag met again under another parent extends its existing entry instead of getting a
        // second one.
        auto found = std::find_if(tags.begin(), tags.end(), [tag](const TagScope& t) { return t.tag == tag; });
        if (found == tags.end()) {
            tags.push_back({tag, {}});
            found = tags.end() - 1;
        }
        if (std::find(found->parents.begin(), found->parents.end(), parent) == found->parents.end())
            found->parents.push_back(parent);
    };
    // Each table once, from the top level down.
    struct Pending {
        std::string_view parent;
        Handler::TagTable table;
    };
    std::vector<Pending> pending{{"top level", Handler::topLevelTags()}};
    // Keyed by parent and table together: a table shared by two tags is walked once for each,
    // recording both parents. If a tag's table contains the tag itself, the second push of the
    // same pair is skipped, which ends the loop.
    std::set<std::pair<std::string_view, const Handler::Tag*>> seen;
    while (!pending.empty()) {
        // Copied before the pop, because the pushes below may also move the stack's storage.
        const Pending next = pending.back();
        pending.pop_back();
        if (!seen.insert({next.parent, next.table.data()}).second)
            continue;
        for (const Handler::Tag& tag : next.table) {
            addPlace(tag.name, next.parent);
            if (tag.nested)
                pending.push_back({tag.name, tag.nested()});
        }
    }
    return tags;
}
