// docs/configuration.md against the names the configuration reader dispatches
// on: every name has its row in its scope, every row names a name the reader
// takes there, every tag stands where the reader lets it stand, and every link
// of a row leads to an existing heading.
#include "config/DirectiveCatalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "config/OvConfigParserHandler.h"
#include "config/QueueSettingsBuilder.h"
#include "config/ReferenceChecker.h"
#include "lang/Exception.h"
#include "support/SourceTree.h"
#include "util/StringMap.h"

namespace {

using Strings = std::vector<std::string>;
// The text of a file named relative to docs/, none when it does not exist.
using DocReader = std::function<std::optional<std::string>(const std::string& path)>;

// Prefix of each problem message. The tests add the same prefix to the texts they expect, so a
// change here reaches both sides.
const char kReference[] = "docs/configuration.md";

std::string lower(std::string text)
{
    // The cast matters where char is signed: a byte of a multi-byte character would be negative,
    // and std::tolower is undefined for negative values other than EOF.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The carriage return counts as blank, so a line that ends in CRLF gives the same headings and
// cells as one that ends in LF. A text of blanks alone gives "".
std::string trim(const std::string& text)
{
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return "";
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// Blank lines stay in the result as empty strings, so the position in the list plus one is the
// line number that readReference reports. A newline at the very end adds no extra entry.
Strings lines(const std::string& text)
{
    Strings result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// True for an opening as well as a closing mark, with or without a language name after it. Callers
// keep their own flag and flip it on each hit.
bool isFence(const std::string& line)
{
    const std::string text = trim(line);
    return text.rfind("```", 0) == 0 || text.rfind("~~~", 0) == 0;
}

// The heading level of a line ("## x" is 2), 0 for a line that is none.
int headingLevel(const std::string& line)
{
    // The hashes must start in the first column and be followed by a space: "#x" and a bare "##"
    // both give 0. Callers rely on that space when they cut the text at level + 1.
    size_t level = 0;
    while (level < line.size() && line[level] == '#')
        ++level;
    return level > 0 && level < line.size() && line[level] == ' ' ? static_cast<int>(level) : 0;
}

// The anchor a heading gets: lower case, punctuation but '-' and '_' dropped,
// each space a '-'.
std::string githubSlug(const std::string& heading)
{
    // For example, "What a stop does (and how long)" becomes "what-a-stop-does-and-how-long": the
    // parentheses vanish and the spaces turn into dashes.
    std::string slug;
    for (char c : lower(trim(heading))) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up belong to multi-byte characters. They are kept as they are, since
        // isalnum in the plain C locale would reject them and cut letters out of the anchor.
        if (std::isalnum(byte) || c == '-' || c == '_' || byte >= 0x80)
            slug += c;
        else if (c == ' ')
            slug += '-';
    }
    return slug;
}

// The anchors of every heading outside code blocks; a repeated slug gets
// "-1", "-2" and so on.
std::set<std::string> headingAnchors(const std::string& markdown)
{
    std::set<std::string> anchors;
    // How often a slug has occurred so far, counted over headings of all levels together.
    std::map<std::string, int> seen;
    bool inFence = false;
    for (const std::string& line : lines(markdown)) {
        // A line that starts with a hash inside a code block is sample text, so it must give no
        // anchor; the fixture page bounces.md has such a line.
        if (isFence(line)) {
            inFence = !inFence;
            continue;
        }
        const int level = headingLevel(line);
        if (inFence || level == 0)
            continue;
        const std::string slug = githubSlug(line.substr(static_cast<size_t>(level) + 1));
        // A new key starts at 0 and the old count is what comes back, so the first heading keeps
        // the plain slug, the second gets "-1" and the third "-2".
        const int count = seen[slug]++;
        anchors.insert(count == 0 ? slug : slug + "-" + std::to_string(count));
    }
    return anchors;
}

// The cells of a table line, the escaped "\|" kept inside its cell.
Strings tableCells(const std::string& line)
{
    // The outer pipes go first, because the split below would otherwise yield an empty cell at
    // either end and spoil the count of five that rowName demands. "| a | b |" becomes " a | b "
    // and then the cells "a" and "b".
    std::string text = trim(line);
    if (!text.empty() && text.front() == '|')
        text.erase(0, 1);
    // A last pipe after a backslash is part of the cell's text, not the border of the table, and
    // so stays for the loop to unescape.
    if (!text.empty() && text.back() == '|' && (text.size() < 2 || text[text.size() - 2] != '\\'))
        text.pop_back();
    Strings cells;
    std::string cell;
    for (size_t i = 0; i < text.size(); ++i) {
        // Looks one character ahead and steps over the pipe it has taken, so "warns \| at start"
        // becomes "warns | at start" in one cell instead of two.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '|') {
            cell += '|';
            ++i;
        } else if (text[i] == '|') {
            cells.push_back(trim(cell));
            cell.clear();
        } else {
            cell += text[i];
        }
    }
    // No pipe follows the last cell, so it is added here. The result therefore has at least one
    // cell, even for an empty line.
    cells.push_back(trim(cell));
    return cells;
}

// Accepts dashes with optional colons for alignment. An empty cell makes the row an ordinary one.
// readReference asks this for the second row of a table alone, so a later row of dashes counts as
// data.
bool isSeparatorRow(const Strings& cells)
{
    return std::all_of(cells.begin(), cells.end(), [](const std::string& cell) {
        return !cell.empty() && cell.find_first_not_of("-: ") == std::string::npos;
    });
}

// How the reference writes a scope in its messages.
std::string scopeLabel(const std::string& scope) { return scope == "top level" ? "Top level" : "`<" + scope + ">`"; }

// The set is sorted, so the message does not depend on the order in the catalog or the page: "top
// level" and "virtual-mta" give "top level, `<virtual-mta>`".
std::string joinedPlaces(const std::set<std::string>& places)
{
    std::string text;
    for (const std::string& place : places) {
        if (!text.empty())
            text += ", ";
        text += place == "top level" ? place : "`<" + place + ">`";
    }
    return text;
}

// One data row of a table: its cells trimmed and unescaped, and its line in the markdown, counted
// from 1.
struct Row {
    Strings cells;
    int line;
};

// The reference as read: the rows of each scope section and of Tags.
struct Reference {
    // A section without a table has an entry with no rows. That differs from a missing entry,
    // which checkScopes reports as a missing section.
    std::map<std::string, std::vector<Row>> scopes;
    std::vector<Row> tags;
    // Kept apart from the rows, so that a Tags section without rows leads to a problem for each
    // missing tag instead of one for the missing section.
    bool hasTags = false;
};

// The scopes a "##" heading opens; none for a prose heading.
Strings headingScopes(const std::string& heading)
{
    if (heading == "Top level")
        return {"top level"};
    // A heading that names two tags in backticks opens both scopes, and readReference then files
    // each row of the section under both.
    Strings scopes;
    static const std::regex tag("<([a-z0-9-]+)>");
    // Without a backtick the heading is prose, and the tables below it, like the one under
    // "Values" in the fixture, are not read as directives.
    if (heading.find('`') == std::string::npos)
        return scopes;
    for (std::sregex_iterator it(heading.begin(), heading.end(), tag), end; it != end; ++it)
        scopes.push_back((*it)[1]);
    return scopes;
}

// Reads the page once from top to bottom. The last first- or second-level heading decides where a
// row goes; deeper headings change nothing, so the tables under "Connections" and "Retries" both
// belong to the domain scope around them.
Reference readReference(const std::string& markdown)
{
    Reference reference;
    Strings current;  // scopes of the open section
    bool inTags = false;
    bool inFence = false;
    int tableRow = 0;  // rows of the open table seen so far
    int number = 0;
    for (const std::string& line : lines(markdown)) {
        ++number;
        if (isFence(line)) {
            inFence = !inFence;
            // A code block ends an open table, so the next table line counts as a header again.
            tableRow = 0;
            continue;
        }
        if (inFence)
            continue;
        const int level = headingLevel(line);
        // Each of these headings closes the section before it. A first-level heading opens none,
        // so rows after it are dropped until the next second-level one.
        if (level == 1 || level == 2) {
            const std::string heading = trim(line.substr(static_cast<size_t>(level) + 1));
            inTags = level == 2 && heading == "Tags";
            current = level == 2 ? headingScopes(heading) : Strings();
            // Stays true once set, while inTags falls back at the next section.
            reference.hasTags = reference.hasTags || inTags;
            // The lookup alone creates the entry. A scope with free-form text and no table, such
            // as bounce-category-patterns in the fixture, thus still has its section. A scope with
            // two sections collects the rows of both in one entry.
            for (const std::string& scope : current)
                reference.scopes[scope];
        }
        // Headings come through here as well as prose and blank lines. The reset makes each table
        // skip its own header, even when a section holds several tables.
        if (trim(line).rfind('|', 0) != 0) {
            tableRow = 0;
            continue;
        }
        const Strings cells = tableCells(line);
        // The first row is the header, the second the separator.
        if (++tableRow == 1 || (tableRow == 2 && isSeparatorRow(cells)))
            continue;
        // The two targets exclude each other: the heading "Tags" has no backtick, so the list of
        // current scopes is empty while inTags is set.
        if (inTags)
            reference.tags.push_back({cells, number});
        for (const std::string& scope : current)
            reference.scopes[scope].push_back({cells, number});
    }
    return reference;
}

// The text of the first cell when it is exactly one backticked name.
std::optional<std::string> backticked(const std::string& cell)
{
    // The whole cell has to match, so two names in one cell, or a name with words around it, give
    // no name.
    static const std::regex one("^`([^`]+)`$");
    std::smatch match;
    if (!std::regex_match(cell, match, one))
        return std::nullopt;
    return match[1].str();
}

// Compares a parsed page with the catalog's lists and collects the differences as text. Problems
// add up in the object, so a second run on it would return those of the first as well; the tests
// build a new object for each page.
class ReferenceCheck {
public:
    explicit ReferenceCheck(DocReader read) : _read(std::move(read)) {}

    // Scopes are checked before tags, and that is also the order of the problems returned.
    Strings run(const std::string& markdown, const std::vector<DirectiveScope>& codeScopes,
                const std::vector<TagScope>& codeTags)
    {
        const Reference reference = readReference(markdown);
        checkScopes(reference, codeScopes);
        checkTags(reference, codeTags);
        return _problems;
    }

private:
    void problem(const std::string& text) { _problems.push_back(std::string(kReference) + ": " + text); }

    std::string where(const Row& row) { return "line " + std::to_string(row.line); }

    // Five cells; the name; every link of the last cell leads to a heading.
    std::optional<std::string> rowName(const Row& row, const std::string& scope, bool tagRow)
    {
        // Checked before anything else, because the cells 0, 2 and 4 are read below and checkTags
        // reads cell 1 after this call. A row refused here does not count as written, so its name
        // is reported as missing too, as the case "four cells" expects.
        if (row.cells.size() != 5) {
            problem(where(row) + " in " + scope + ": " + std::to_string(row.cells.size()) +
                    " cells, five expected");
            return std::nullopt;
        }
        std::optional<std::string> name = backticked(row.cells[0]);
        // Takes the angle brackets off, so that the name compares with the catalog's tags. The
        // size test keeps an empty pair of brackets from passing as a name, and a tag written
        // without brackets ends up in the same problem as a cell without backticks.
        if (tagRow && name && name->size() > 2 && name->front() == '<' && name->back() == '>')
            name = name->substr(1, name->size() - 2);
        else if (tagRow)
            name.reset();
        if (!name) {
            problem(where(row) + " in " + scope + ": the first cell is not one name in backticks");
            return std::nullopt;
        }
        // Reported, but the row still counts. checkScopes lowers the name before it compares, so
        // "Retry-After" gives this one problem and no missing row on top.
        if (lower(*name) != *name)
            problem(where(row) + " in " + scope + ": `" + *name + "` is not written in lower case");
        const std::string label = (tagRow ? "`<" + *name + ">`" : "`" + *name + "`") + " in " + scope;
        // The third cell is the default in a table of directives. In the Tags table it describes
        // where a tag may stand no longer but its value, so it is not checked there.
        if (!tagRow && row.cells[2].empty())
            problem(label + " has no default");
        checkLinks(row.cells[4], label);
        return name;
    }

    void checkLinks(const std::string& cell, const std::string& owner)
    {
        // The group takes the target up to the closing parenthesis and allows no space in it. An
        // empty target matches too and is then reported as naming no heading.
        static const std::regex link(R"(\[[^\]]*\]\(([^)\s]*)\))");
        int count = 0;
        for (std::sregex_iterator it(cell.begin(), cell.end(), link), end; it != end; ++it) {
            ++count;
            const std::string target = (*it)[1];
            // "delivery.md#smtp-delivery-1" splits into the file "delivery.md" and the anchor
            // "smtp-delivery-1". A target without a hash is all file, and is a problem even when
            // the file exists, since a link has to name a heading.
            const size_t hash = target.find('#');
            const std::string file = hash == std::string::npos ? target : target.substr(0, hash);
            const std::string anchor = hash == std::string::npos ? "" : target.substr(hash + 1);
            // A target such as "#values" points into the reference itself. That page comes through
            // the reader function like the others, not from the markdown given to run, so the
            // fixture cases resolve such links against the unchanged fixture text.
            const std::set<std::string>* anchors = anchorsOf(file.empty() ? "configuration.md" : file);
            if (!anchors)
                problem("link " + target + " of " + owner + ": no such file");
            else if (anchor.empty())
                problem("link " + target + " of " + owner + ": no heading named");
            else if (!anchors->count(anchor))
                problem("link " + target + " of " + owner + ": no such heading");
        }
        // Broken links count here too, so a row gets this problem only when its last cell has no
        // link at all.
        if (count == 0)
            problem(owner + " links to no page");
    }

    // Null means that the file does not exist. The pointer leads into _anchors and stays valid
    // while other files are added, because inserting into a std::map does not move its elements.
    const std::set<std::string>* anchorsOf(const std::string& file)
    {
        auto cached = _anchors.find(file);
        if (cached == _anchors.end()) {
            std::optional<std::string> text = _read(file);
            // Stays empty for a missing file and is stored that way, so a file that many rows link
            // to is asked for once whether it exists or not.
            std::optional<std::set<std::string>> anchors;
            if (text)
                anchors = headingAnchors(*text);
            cached = _anchors.emplace(file, anchors).first;
        }
        return cached->second ? &*cached->second : nullptr;
    }

    // Compares in both directions: what the page says against the code, then what the code takes
    // against the page. Both sides are lowered first, so case alone makes no difference between
    // them.
    void checkScopes(const Reference& reference, const std::vector<DirectiveScope>& codeScopes)
    {
        std::map<std::string, std::set<std::string>> known;
        for (const DirectiveScope& scope : codeScopes) {
            // The entry is made even for a scope without names, which therefore still needs its
            // section in the page.
            std::set<std::string>& names = known[std::string(scope.scope)];
            for (std::string_view name : scope.names)
                names.insert(lower(std::string(name)));
        }
        for (const auto& [scope, names] : known) {
            auto section = reference.scopes.find(scope);
            // One problem stands for the whole section; without the jump each of its names would
            // be reported as well.
            if (section == reference.scopes.end()) {
                problem("no section for " + scopeLabel(scope));
                continue;
            }
            std::set<std::string> rows;
            for (const Row& row : section->second) {
                const std::optional<std::string> name = rowName(row, scopeLabel(scope), false);
                if (!name)
                    continue;
                // A repeated name goes on to the next test too, so an unknown name written twice
                // is reported as unknown twice.
                if (!rows.insert(lower(*name)).second)
                    problem("two rows for `" + *name + "` in " + scopeLabel(scope));
                if (!names.count(lower(*name)))
                    problem("names `" + *name + "` in " + scopeLabel(scope) + ", which the reader does not accept");
            }
            // Names that were misspelt in the page show up here a second time: "retry-later" is
            // not accepted, and "retry-after" has no row.
            for (const std::string& name : names) {
                if (!rows.count(name))
                    problem("no row for `" + name + "` in " + scopeLabel(scope));
            }
        }
        for (const auto& [scope, rows] : reference.scopes) {
            if (!known.count(scope))
                problem("has a section for " + scopeLabel(scope) + ", a scope the reader does not know");
        }
    }

    // "top level" and the backticked tags of a "Where it may stand" cell.
    std::optional<std::set<std::string>> places(const std::string& cell)
    {
        // Each item between commas must be "top level" or one tag in backticks; anything else
        // makes the whole cell unreadable and gives no set. Because the result is a set, the order
        // in the cell does not matter. An empty cell gives an empty set.
        static const std::regex tag("^`<([a-z0-9-]+)>`$");
        std::set<std::string> result;
        std::istringstream in(cell);
        for (std::string item; std::getline(in, item, ',');) {
            item = trim(item);
            std::smatch match;
            if (item == "top level")
                result.insert(item);
            else if (std::regex_match(item, match, tag))
                result.insert(match[1].str());
            else
                return std::nullopt;
        }
        return result;
    }

    void checkTags(const Reference& reference, const std::vector<TagScope>& codeTags)
    {
        // Ends the check, so that a page without the section gets one problem instead of one for
        // each tag.
        if (!reference.hasTags) {
            problem("no section Tags");
            return;
        }
        // A tag listed twice in the catalog has its parents merged.
        std::map<std::string, std::set<std::string>> known;
        for (const TagScope& tag : codeTags) {
            std::set<std::string>& parents = known[std::string(tag.tag)];
            for (std::string_view parent : tag.parents)
                parents.insert(std::string(parent));
        }
        std::set<std::string> rows;
        for (const Row& row : reference.tags) {
            const std::optional<std::string> name = rowName(row, "Tags", true);
            if (!name)
                continue;
            const std::string label = "`<" + *name + ">`";
            if (!rows.insert(*name).second)
                problem("two rows for " + label + " in Tags");
            // A tag the code does not know has no parents to compare with, so its second cell is
            // left unread.
            auto code = known.find(*name);
            if (code == known.end()) {
                problem("names " + label + " in Tags, which the reader does not accept");
                continue;
            }
            // The index is in range because rowName returned a name, which it does for rows of
            // five cells alone.
            const std::optional<std::set<std::string>> written = places(row.cells[1]);
            if (!written)
                problem(label + " in Tags: \"" + row.cells[1] + "\" is not a list of top level and tags");
            else if (*written != code->second)
                problem(label + " may stand in " + joinedPlaces(code->second) + ", not in " +
                        joinedPlaces(*written));
        }
        for (const auto& [tag, parents] : known) {
            if (!rows.count(tag))
                problem("no row for `<" + tag + ">` in Tags");
        }
    }

    DocReader _read;
    // Anchors by file name as written in the links. An entry without a set records that the file
    // was not found.
    std::map<std::string, std::optional<std::set<std::string>>> _anchors;
    Strings _problems;
};

// One problem to a line, so that a failed comparison of two lists shows which lines differ. No
// problems give "".
std::string joinedLines(const Strings& problems)
{
    std::string text;
    for (const std::string& problem : problems)
        text += problem + "\n";
    return text;
}

// --- The check itself, on small references --------------------------------

const std::vector<DirectiveScope> kFixtureScopes = {
    {"top level", {"include", "spool-max-files"}},
    {"domain", {"max-smtp-out", "retry-after"}},
    {"virtual-mta", {"smtp-source-host"}},
    {"bounce-category-patterns", {}},
};
// A tag with two parents, a tag that is a parent itself, and one whose scope has no directives.
const std::vector<TagScope> kFixtureTags = {
    {"domain", {"top level", "virtual-mta"}},
    {"virtual-mta", {"top level"}},
    {"bounce-category-patterns", {"top level"}},
};

const char kFixtureReference[] = R"(# Configuration

## Values

| Not | a | directive | table | here |
|---|---|---|---|---|
| `nothing` | x | x | x | [Delivery](delivery.md#smtp-delivery) |

```
| `in-a-code-block` | x | x | x | x |
## `<ignored>`
```

## Tags

| Tag | Where it may stand | Value | What it holds | Explained in |
|---|---|---|---|---|
| `<bounce-category-patterns>` | top level | none | Patterns. | [Bounces](bounces.md#categories) |
| `<domain>` | top level, `<virtual-mta>` | a pattern | Queue settings. | [Delivery](delivery.md#smtp-delivery) |
| `<virtual-mta>` | top level | a name | A sender. | [Delivery](delivery.md#smtp-delivery) |

## Top level

| Directive | Value | Default | What it does | Explained in |
|---|---|---|---|---|
| `include` | a path | none | Reads another file. | [This page](#values) |
| `spool-max-files` | a count | `auto` | Older name; warns \| at start. | [Delivery](delivery.md#smtp-delivery) |

## `<domain>`

### Connections

| Directive | Value | Default | What it does | Explained in |
|---|---|---|---|---|
| `max-smtp-out` | a count | `20` | Connections at once. | [Delivery](delivery.md#smtp-delivery), [Limits](limits.md#the-table) |

### Retries

| Directive | Value | Default | What it does | Explained in |
|---|---|---|---|---|
| `retry-after` | a [time](#values) | `10m` | Waits. | [Delivery](delivery.md#smtp-delivery-1) |

## `<virtual-mta>`

| Directive | Value | Default | What it does | Explained in |
|---|---|---|---|---|
| `smtp-source-host` | an address | none | Source. | [Delivery](delivery.md#smtp-delivery) |

## `<bounce-category-patterns>`

Free-form lines.
)";

std::optional<std::string> fixtureDoc(const std::string& path)
{
    // delivery.md repeats a heading, so the link to "smtp-delivery-1" tests the numbering. The
    // heading inside the code block of bounces.md must stay unreachable.
    static const std::map<std::string, std::string> files = {
        {"configuration.md", kFixtureReference},
        {"delivery.md", "# Delivery\n\n## SMTP delivery\n\ntext\n\n## SMTP delivery\n"},
        {"limits.md", "# Limits\n\n## The table\n"},
        {"bounces.md", "# Bounces\n\n```\n## Not a heading\n```\n\n### Categories\n"},
    };
    auto found = files.find(path);
    return found == files.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// Changes the first occurrence alone. The expectation fails when the text is gone, since a case
// would otherwise run on an unchanged fixture.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

Strings checkFixture(const std::string& markdown)
{
    return ReferenceCheck(&fixtureDoc).run(markdown, kFixtureScopes, kFixtureTags);
}

TEST(DirectiveReferenceCheck, AcceptsAReferenceThatMatchesTheReader)
{
    EXPECT_EQ(joinedLines(checkFixture(kFixtureReference)), "");
}

TEST(DirectiveReferenceCheck, NamesEachDifference)
{
    // Has to equal the fixture's row character for character, newline included, so that replacing
    // it with nothing removes the whole line.
    const std::string retryRow =
        "| `retry-after` | a [time](#values) | `10m` | Waits. | [Delivery](delivery.md#smtp-delivery-1) |\n";
    // Each case makes one edit and lists the full set of problems it causes, without the common
    // prefix. In "a row in the wrong scope" the new heading opens virtual-mta early; its rows join
    // those of the later section of that name, so just the moved directive is reported.
    const struct {
        const char* what;
        std::string from;
        std::string to;
        Strings problems;
    } cases[] = {
        {"a row removed", retryRow, "", {"no row for `retry-after` in `<domain>`"}},
        {"a name the reader does not know", "`retry-after` |", "`retry-later` |",
         {"names `retry-later` in `<domain>`, which the reader does not accept",
          "no row for `retry-after` in `<domain>`"}},
        {"a row in the wrong scope", "### Retries", "## `<virtual-mta>`\n\n### Retries",
         {"names `retry-after` in `<virtual-mta>`, which the reader does not accept",
          "no row for `retry-after` in `<domain>`"}},
        {"a name written twice", retryRow, retryRow + retryRow, {"two rows for `retry-after` in `<domain>`"}},
        {"a tag with the wrong parent", "| `<domain>` | top level, `<virtual-mta>` |", "| `<domain>` | top level |",
         {"`<domain>` may stand in top level, `<virtual-mta>`, not in top level"}},
        {"a tag missing", "| `<virtual-mta>` | top level | a name |", "| `<vmta>` | top level | a name |",
         {"names `<vmta>` in Tags, which the reader does not accept", "no row for `<virtual-mta>` in Tags"}},
        {"a section missing", "## `<bounce-category-patterns>`", "## Bounce patterns",
         {"no section for `<bounce-category-patterns>`"}},
        {"a section the reader does not know", "## `<bounce-category-patterns>`",
         "## `<bounce-category-patterns>`\n\n## `<bounce-kinds>`", {"has a section for `<bounce-kinds>`, a scope the reader does not know"}},
        {"a link to no heading", "delivery.md#smtp-delivery-1", "delivery.md#nowhere",
         {"link delivery.md#nowhere of `retry-after` in `<domain>`: no such heading"}},
        {"a link to no file", "limits.md#the-table", "limit.md#the-table",
         {"link limit.md#the-table of `max-smtp-out` in `<domain>`: no such file"}},
        {"a link to a heading inside a code block", "(bounces.md#categories)", "(bounces.md#not-a-heading)",
         {"link bounces.md#not-a-heading of `<bounce-category-patterns>` in Tags: no such heading"}},
        {"no link", "[This page](#values)", "this page", {"`include` in Top level links to no page"}},
        {"four cells", "| `20` | Connections at once. |", "| Connections at once. |",
         {"line 35 in `<domain>`: 4 cells, five expected", "no row for `max-smtp-out` in `<domain>`"}},
        {"an empty default", "| `10m` |", "|  |", {"`retry-after` in `<domain>` has no default"}},
        {"a name not in lower case", "`retry-after` |", "`Retry-After` |",
         {"line 41 in `<domain>`: `Retry-After` is not written in lower case"}},
        {"no Tags section", "## Tags", "## Tag list", {"no section Tags"}},
    };
    for (const auto& c : cases) {
        Strings expected;
        for (const std::string& problem : c.problems)
            expected.push_back(std::string(kReference) + ": " + problem);
        Strings found = checkFixture(replaced(kFixtureReference, c.from, c.to));
        // Both sides are sorted, so a case need not list its problems in the order in which the
        // checks run.
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(joinedLines(found), joinedLines(expected)) << c.what;
    }
}

TEST(DirectiveReferenceCheck, GivesHeadingsTheirAnchors)
{
    const struct {
        const char* heading;
        const char* anchor;
    } cases[] = {
        {"SMTP delivery", "smtp-delivery"},
        {"`<domain>` and `<source>`", "domain-and-source"},
        {"What a stop does (and how long)", "what-a-stop-does-and-how-long"},
        {"max_size, in bytes", "max_size-in-bytes"},
        {"Port 8080 is taken", "port-8080-is-taken"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(githubSlug(c.heading), c.anchor) << c.heading;
    // Headings of different levels share one count.
    EXPECT_EQ(headingAnchors("# A\n## A\n### A\n"), (std::set<std::string>{"a", "a-1", "a-2"}));
}

// --- The catalog --------------------------------------------------------------

TEST(DirectiveCatalog, EveryTagHasItsScopeAndEveryScopeItsTag)
{
    // Together the loops show that the two lists of the catalog name the same things: a tag has a
    // scope, a scope has a tag, and parents are known scopes.
    std::set<std::string> scopes;
    for (const DirectiveScope& scope : directiveScopes())
        EXPECT_TRUE(scopes.insert(std::string(scope.scope)).second) << "scope listed twice: " << scope.scope;
    // "top level" is a scope that no tag opens, so it is put in by hand for the last loop.
    std::set<std::string> tags{"top level"};
    for (const TagScope& tag : tagScopes()) {
        tags.insert(std::string(tag.tag));
        EXPECT_TRUE(scopes.count(std::string(tag.tag))) << "tag without a scope: <" << tag.tag << ">";
        EXPECT_FALSE(tag.parents.empty()) << tag.tag;
        for (std::string_view parent : tag.parents)
            EXPECT_TRUE(parent == "top level" || scopes.count(std::string(parent))) << tag.tag << " in " << parent;
    }
    for (const std::string& scope : scopes)
        EXPECT_TRUE(tags.count(scope)) << "scope of no tag: " << scope;
}

// A name given twice in one scope leaves all but its first handler unused.
TEST(DirectiveCatalog, NamesEachDirectiveOncePerScope)
{
    for (const DirectiveScope& scope : directiveScopes()) {
        // Names are compared in lower case, so two spellings that differ in case alone count as a
        // repeat.
        std::set<std::string> names;
        for (std::string_view name : scope.names)
            EXPECT_TRUE(names.insert(lower(std::string(name))).second) << name << " twice in " << scope.scope;
    }
}

TEST(DirectiveCatalog, PlacesNestedTagsUnderTheirParents)
{
    std::map<std::string, std::set<std::string>> places;
    for (const TagScope& tag : tagScopes())
        places[std::string(tag.tag)] = std::set<std::string>(tag.parents.begin(), tag.parents.end());
    const struct {
        const char* tag;
        std::set<std::string> parents;
    } cases[] = {
        {"domain", {"top level", "virtual-mta"}},
        {"gm-imprinter", {"top level", "virtual-mta"}},
        {"address-list", {"bounce-processor", "feedback-loop-processor"}},
        {"pattern-list", {"top level", "pattern-list"}},
        {"bounce-address-list", {"top level"}},
    };
    // A tag missing from the catalog gets an empty set from the lookup, which fails the comparison
    // with its name shown.
    for (const auto& c : cases)
        EXPECT_EQ(places[c.tag], c.parents) << c.tag;
}

// Each tag opens where the catalog places it, and each name of its scope is
// taken there: a line without a value may be refused for its value, never as
// an unknown directive. A name of no scope is refused as one.
class CatalogAgainstReader : public ::testing::Test {
protected:
    // A handler with the first parents of tag open, then tag itself; the
    // error of the first refused step, or "".
    std::string openScope(const std::string& tag)
    {
        // Each call starts over with a new configuration and handler, so nothing a former
        // directive or tag left behind can affect the next step.
        config = new OvConfig(StringDsc(dir.root.c_str()), files);
        config->addLocalAddress(IpAddress(SSTR("10.0.0.1")));
        handler = new OvConfig::ParserHandler(config);
        prepareReadContext(*handler, files, sink, names);
        if (tag == "top level")
            return "";
        // Built from the inside out, by adding a parent until one stands at the top level. A tag
        // may be its own parent, as pattern-list is, and the loop still ends there because
        // parentOf prefers the top level.
        Strings chain{tag};
        while (parentOf(chain.back()) != "top level")
            chain.push_back(parentOf(chain.back()));
        // Opened in reverse, outermost first, as the tags would stand in a file.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const std::string value = valueOf(*it);
            std::string error = attempt([&] {
                handler->beginTag(CString(it->c_str()), CString(value.c_str()), SSTR("reference"));
            });
            if (!error.empty())
                return "<" + *it + " " + value + ">: " + error;
        }
        return "";
    }

    // Gives the directive to the handler that the last openScope left, without arguments. An error
    // is expected for many names; the caller looks at its kind.
    std::string lineError(const std::string& name)
    {
        ArgList args;
        return attempt([&] { handler->directive(CString(name.c_str()), args, SSTR("reference")); });
    }

    static bool isUnknown(const std::string& error)
    {
        // Allows up to two words in between, so "unknown directive" matches and so does a message
        // that puts a kind of scope before "directive".
        static const std::regex unknown("unknown( [a-z]+){0,2} directive");
        return std::regex_search(lower(error), unknown);
    }

private:
    template <class Step>
    static std::string attempt(Step step)
    {
        // Turns a refusal into text. Other exception types pass through and fail the test.
        try {
            step();
        } catch (const Exception& e) {
            const String text = e.getMessage();
            // An exception without a message must not give "", because that stands for success.
            return text.length ? std::string(text.pointer, static_cast<size_t>(text.length)) : "(no text)";
        }
        return "";
    }

    // The first place of tag: the top level when it may stand there.
    static std::string parentOf(const std::string& tag)
    {
        for (const TagScope& scope : tagScopes()) {
            if (scope.tag != tag)
                continue;
            for (std::string_view parent : scope.parents) {
                if (parent == "top level")
                    return "top level";
            }
            // Needs at least one parent; the first catalog test expects that of each tag.
            return std::string(scope.parents.front());
        }
        // Records the failure and still answers with the top level, so that the loop in openScope
        // comes to an end.
        ADD_FAILURE() << "no tag <" << tag << ">";
        return "top level";
    }

    // The tags that are opened with a name, and the name used here.
    static std::string valueOf(const std::string& tag)
    {
        static const std::map<std::string, std::string> values = {
            {"acct-file", "/tmp/orvn-reference.csv"}, {"domain", "example.com"}, {"pattern-list", "pl1"},
            {"rewrite-list", "rw1"},  {"smtp-pattern-list", "sp1"}, {"smtp-user", "user1"},
            {"source", "{reference}"}, {"source-group", "sg1"}, {"virtual-mta", "vm1"},
            {"virtual-mta-pool", "pool1"},
        };
        auto found = values.find(tag);
        // Tags that are not in the table are opened with an empty value.
        return found == values.end() ? "" : found->second;
    }

    // Declared first and so destroyed last among the members of the fixture.
    ConfigDir dir;
    Ptr<FileSystem> files{new RealFileSystem()};
    Ptr<CollectingSink> sink{new CollectingSink()};
    Ptr<StringMap> names{new StringMap()};
    Ptr<OvConfig> config;

protected:
    Ptr<OvConfig::ParserHandler> handler;
};

TEST_F(CatalogAgainstReader, EveryNameIsTakenInItsScope)
{
    // Scopes that pass over a name they do not know, or whose lines are free
    // form.
    const std::set<std::string> freeForm{"monitor", "bounce-category-patterns", "smtp-user"};
    for (const DirectiveScope& scope : directiveScopes()) {
        const std::string tag(scope.scope);
        for (std::string_view name : scope.names) {
            // The scope is opened anew for each name, so that one directive cannot change how the
            // next is received.
            const std::string opened = openScope(tag);
            ASSERT_EQ(opened, "") << tag;
            const std::string error = lineError(std::string(name));
            EXPECT_FALSE(isUnknown(error)) << name << " in " << tag << ": " << error;
        }
        // The names listed for these scopes were still tried above; just the counter-check with an
        // invented name is left out.
        if (freeForm.count(tag))
            continue;
        ASSERT_EQ(openScope(tag), "") << tag;
        // Shows that isUnknown recognises the reader's wording in this scope. Without it, a
        // changed message would let the expectation above pass for names the reader refuses.
        const std::string error = lineError("no-such-directive");
        EXPECT_TRUE(isUnknown(error)) << "no-such-directive in " << tag << ": " << error;
    }
}

// --- The reference of this source tree -----------------------------------------

std::optional<std::string> sourceDoc(const std::string& path)
{
    // Three steps up from this source file lead from tests/config through tests to the root of the
    // tree, where docs lies. Worked out once, at the first call.
    static const std::filesystem::path docs =
        findSourceDir(std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "docs");
    // Binary mode hands over the bytes as stored; trim deals with a carriage return at the end of
    // a line.
    std::ifstream in(docs / path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DirectiveReference, ListsExactlyTheNamesTheReaderAccepts)
{
    const std::optional<std::string> reference = sourceDoc("configuration.md");
    // Has to stop the test, because the next statement reads the text out of the optional.
    ASSERT_TRUE(reference) << kReference << ": no such file";
    const Strings problems = ReferenceCheck(&sourceDoc).run(*reference, directiveScopes(), tagScopes());
    // Lists the differences together, so that one run shows what the page needs.
    EXPECT_TRUE(problems.empty()) << problems.size() << " differences:\n" << joinedLines(problems);
}

}  // namespace
