/*
 * Turns alias entries into lookups that answer with final addresses. addAlias() parses an entry
 * into a list of address texts and notes its name in _names. finishTable() then treats the entries
 * as a graph, with an edge where a target names another entry, and puts Expansion objects that
 * share their sub-aliases in place of lists. The calls must come in that order: addAlias() refuses
 * a finished table, getAlias() and hasAliasFor() an unfinished one. _expansions owns the Expansion
 * objects, because the pointers between them own nothing.
 */
#include "config/AliasTable.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"
#include "util/LinkedList.h"

namespace {

// The control bytes other than the blank tab.
constexpr CharSet entryControlChars = CharSet().addRange(0x00, 0x08).addRange(0x0A, 0x1F).addRange(0x7F, 0x7F);

bool isBlank(char c) { return c == ' ' || c == '\t'; }

int skipBlanks(const StringDsc& text, int at)
{
    while (at < text.length && isBlank(text[at]))
        ++at;
    return at;
}

// Writes a list with ", " between its entries and a lone StringObject as it is; a null value adds
// nothing, since both casts then fail.
void appendValue(String& out, const Ptr<Object>& value)
{
    if (LinkedList* list = dynamic_cast<LinkedList*>(value.get())) {
        bool first = true;
        for (Ptr<ListIterator> it = list->iterator(); it->hasNext(); first = false) {
            Ptr<Object> entry = it->next();
            if (!first)
                out.append(SSTR(", "));
            if (StringObject* text = dynamic_cast<StringObject*>(entry.get()))
                out.append(text->getString());
        }
    } else if (StringObject* text = dynamic_cast<StringObject*>(value.get())) {
        out.append(text->getString());
    }
}

}  // namespace

// Addresses and shared sub-expansions in the order written, for an alias
// that names other aliases; one that names none keeps its own list.
class AliasTable::Expansion : public Object {
public:
    // list() tests part first and takes address when part is null. part is a bare pointer, so its
    // object must be kept alive elsewhere: an Expansion by _expansions, a list by the entry in
    // _aliases that holds it.
    struct Item {
        Ptr<Object> address;           // a StringObject, or null for a part
        const Object* part = nullptr;  // a LinkedList or an Expansion
    };
    std::vector<Item> items;

    // Every address once per list or sub-expansion reached, depth first.
    Ptr<LinkedList> list() const
    {
        Ptr<LinkedList> out(new LinkedList());
        // Starts with this object, so that a part leading back here adds nothing; a part reached
        // by two ways is expanded at the first and skipped at the second.
        std::unordered_set<const Object*> reached{this};
        // An explicit stack in place of recursion, so that a long chain of aliases cannot exhaust
        // the call stack. A pair holds an expansion and the index of its next item.
        std::vector<std::pair<const Expansion*, size_t>> path{{this, 0}};
        while (!path.empty()) {
            auto& [expansion, next] = path.back();
            if (next == expansion->items.size()) {
                path.pop_back();
                continue;
            }
            // The index moves on before emplace_back() below, which may relocate the elements of
            // path and leave next dangling; item stays valid, as it lies in the expansion.
            const Item& item = expansion->items[next++];
            if (!item.part) {
                out->addLast(item.address);
            } else if (reached.insert(item.part).second) {
                if (const LinkedList* own = dynamic_cast<const LinkedList*>(item.part))
                    out->addAll(Ptr<LinkedList>(const_cast<LinkedList*>(own)));
                else
                    path.emplace_back(static_cast<const Expansion*>(item.part), 0);
            }
        }
        return out;
    }
};

AliasTable::AliasTable() : _finished(false), _aliases(new StringMap()) {}

void AliasTable::addAlias(const CString& entry)
{
    if (_finished)
        throw IllegalStateException(SSTR("addAlias invoked after finishTable"));
    // Refused before the parser could quote the byte in its message.
    try {
        entryControlChars.checkDoesntContain(entry, SSTR("in alias entry"));
    } catch (const ParseException& e) {
        throw ConfigurationException(e.getMessage());
    }
    int at = skipBlanks(entry, 0);
    int nameStart = at;
    // The name ends at a blank or at the colon. In "a b: c" it is "a", and the test for the colon
    // then meets "b" and reports a syntax error.
    while (at < entry.length && !isBlank(entry[at]) && entry[at] != ':')
        ++at;
    const StringDsc name = entry.substring(nameStart, at);
    if (name.isEmpty())
        throw ConfigurationException(SSTR("address missing"));
    at = skipBlanks(entry, at);
    if (at >= entry.length || entry[at] != ':')
        throw ConfigurationException(SSTR("syntax error"));
    at = skipBlanks(entry, at + 1);

    Ptr<LinkedList> targets(new LinkedList());
    for (;;) {
        int targetStart = at;
        while (at < entry.length && !isBlank(entry[at]) && entry[at] != ',')
            ++at;
        EmailAddress address(entry.substring(targetStart, at));
        String text = address.toString();
        if (text.isEmpty())
            throw ConfigurationException(SSTR("address missing"));
        // The special delivery forms are looked for in the local part alone, and at any place in
        // it, not just at its start.
        const String local = address.getLocalPart();
        if (local.indexOf('/') >= 0)
            throw ConfigurationException(SSTR("file delivery not supported"));
        if (local.indexOf('|') >= 0)
            throw ConfigurationException(SSTR("program delivery not supported"));
        if (local.indexOfIgnoreCase(SSTR(":include:")) >= 0)
            throw ConfigurationException(SSTR("file include not supported"));
        // The checks of an address from outside.
        address.checkValidLocalPart();
        if (address.hasDomain())
            EmailAddress::checkOutsideDomain(address.getDomain());
        targets->addLast(Ptr<Object>(new StringObject(text)));

        at = skipBlanks(entry, at);
        if (at >= entry.length || entry[at] != ',')
            break;
        at = skipBlanks(entry, at + 1);
        // After "ann," nothing is left to scan; without this test the loop would go on with an
        // empty target.
        if (at >= entry.length)
            throw ConfigurationException(SSTR("address missing"));
    }

    // A name may stand in the table once: finishTable() numbers the entries by _names and
    // recognises an entry by its list object.
    if (_aliases->get(name)) {
        String message("alias for \"");
        message.append(name).append(SSTR("\" already defined"));
        throw ConfigurationException(message);
    }
    _aliases->put(name, Ptr<Object>(targets));
    _names.push_back(String(name));
}

bool AliasTable::hasAlias(const CString& name) const
{
    return bool(_aliases->get(name));
}

bool AliasTable::hasAliases() const
{
    return _aliases->size() != 0;
}

bool AliasTable::isLocal(const EmailAddress& address) const
{
    if (!address.hasDomain())
        return true;
    // Until finishTable() has set _localDomains, an address with a domain does not count as local.
    return _localDomains && _localDomains->contains(address.getDomain());
}

Ptr<Object> AliasTable::getAlias(const EmailAddress& address) const
{
    if (!_finished)
        throw IllegalStateException(SSTR("getAlias invoked before finishTable"));
    Ptr<Object> found = findEntry(address);
    // An Expansion is flattened into a new list per call. Otherwise the caller gets the very list
    // the table holds, which several aliases may share, so a change to it would show in later
    // answers.
    if (const Expansion* expansion = dynamic_cast<const Expansion*>(found.get()))
        return Ptr<Object>(expansion->list());
    return found;
}

bool AliasTable::hasAliasFor(const EmailAddress& address) const
{
    if (!_finished)
        throw IllegalStateException(SSTR("hasAliasFor invoked before finishTable"));
    return bool(findEntry(address));
}

Ptr<Object> AliasTable::findEntry(const EmailAddress& address) const
{
    if (!isLocal(address))
        return Ptr<Object>();
    // From here on the domain no longer counts: a name answers for whichever local domain the
    // address has.
    const String local = address.getLocalPart();
    Ptr<Object> found = _aliases->get(local);
    if (found)
        return found;
    // For "joe+news" the exact name has been tried; plus is 3, so "joe+*" comes next and "joe"
    // last.
    int plus = local.indexOf('+');
    if (plus < 0)
        return found;
    String wildcard(local.substring(0, plus + 1));
    wildcard.append('*');
    found = _aliases->get(wildcard);
    if (found)
        return found;
    return _aliases->get(local.substring(0, plus));
}

namespace {

// Strongly connected components of the alias graph (iterative Tarjan), each
// handed to visit only after every component it reaches. The edges of node i
// are to[first[i]] up to to[first[i + 1]], -1 for none.
void forEachComponent(const std::vector<int>& first, const std::vector<int>& to,
                      const std::function<void(const std::vector<int>&)>& visit)
{
    const int count = static_cast<int>(first.size()) - 1;
    // order is the number a node got when first reached, -1 before that. low is the smallest such
    // number found from it among the nodes still on the stack; where both are equal, the node is
    // the first one reached of its component.
    std::vector<int> order(count, -1);
    std::vector<int> low(count, 0);
    std::vector<char> onStack(count, 0);
    std::vector<int> stack;
    std::vector<std::pair<int, int>> path;  // node, next edge
    std::vector<int> members;
    int counter = 0;
    for (int root = 0; root < count; ++root) {
        if (order[root] >= 0)
            continue;
        path.emplace_back(root, first[root]);
        order[root] = low[root] = counter++;
        stack.push_back(root);
        onStack[root] = 1;
        while (!path.empty()) {
            // node and next refer into path, and emplace_back() below may invalidate them; hence
            // next is advanced first and nothing reads them afterwards.
            auto& [node, next] = path.back();
            if (next < first[node + 1]) {
                const int target = to[next++];
                if (target < 0)
                    continue;
                if (order[target] < 0) {
                    order[target] = low[target] = counter++;
                    stack.push_back(target);
                    onStack[target] = 1;
                    path.emplace_back(target, first[target]);
                } else if (onStack[target]) {
                    // A target no longer on the stack belongs to a component already handed out
                    // and must not lower low, or that component's number would keep this one from
                    // being recognised.
                    low[node] = std::min(low[node], order[target]);
                }
                continue;
            }
            const int done = node;
            path.pop_back();
            if (!path.empty())
                low[path.back().first] = std::min(low[path.back().first], low[done]);
            // With edges from 0 to 1, 1 to 0 and 0 to 2, low[1] becomes 0 and differs from
            // order[1] = 1, so node 1 stays on the stack. Node 2 is handed out alone, then node 0
            // takes 1 with it.
            if (low[done] != order[done])
                continue;
            members.clear();
            int member;
            do {
                member = stack.back();
                stack.pop_back();
                onStack[member] = 0;
                members.push_back(member);
            } while (member != done);
            visit(members);
        }
    }
}

}  // namespace

// Resolves targets to entry numbers, builds the expansions component by component, then stores
// them. The map keeps the parsed lists until that last step, since findEntry() must return those
// very objects for entryIndex to know them.
void AliasTable::finishTable(const StringDsc& hostname, Ptr<StringSet const> localDomains)
{
    OV_ASSERT(localDomains->contains(hostname));
    // Set before the loops below: findEntry() asks isLocal(), which needs the local domains to
    // recognise a target written with one.
    _localDomains = localDomains;
    _finished = true;

    // Each entry's list, qualified in place, and the entry each of its
    // targets names (-1: a final address).
    const int count = static_cast<int>(_names.size());
    std::vector<Ptr<LinkedList>> written(count);
    std::unordered_map<const Object*, int> entryIndex;
    entryIndex.reserve(count);
    for (int i = 0; i < count; ++i) {
        written[i] = Ptr<LinkedList>(_aliases->get(_names[i]));
        entryIndex.emplace(written[i].get(), i);
    }
    // The targets of entry i have the edge numbers from first[i] up to, not including, first[i +
    // 1], in list order: lists of 2 and 1 targets give first = {0, 2, 3}. Later loops walk list
    // and edges side by side, so a target must push exactly one edge.
    std::vector<int> first(count + 1, 0);
    std::vector<int> to;
    for (int i = 0; i < count; ++i) {
        first[i] = static_cast<int>(to.size());
        for (Ptr<ListIterator> it = written[i]->iterator(); it->hasNext();) {
            Ptr<Object> entry = it->next();
            const String& text = static_cast<StringObject*>(entry.get())->getString();
            // Looked up as written, with a leading backslash still on it, before the qualified
            // text takes its place.
            Ptr<Object> target = findEntry(EmailAddress(text));
            to.push_back(target ? entryIndex.at(target.get()) : -1);
            const bool escaped = text.length > 0 && text[0] == '\\';
            const bool bare = text.indexOf('@') < 0;
            if (!escaped && !bare)
                continue;
            String address(escaped ? text.substring(1) : StringDsc(text));
            if (bare)
                address.append('@').append(hostname);
            it->set(Ptr<Object>(new StringObject(address)));
        }
    }
    first[count] = static_cast<int>(to.size());
    entryIndex.clear();

    // Built after every component they reach; an alias without sub-aliases
    // keeps its own list.
    std::vector<Ptr<Object>> expansionOf(count);
    std::vector<int> component(count, -1);
    int components = 0;
    auto newExpansion = [this]() {
        Expansion* made = new Expansion();
        _expansions.push_back(Ptr<Object>(made));
        return made;
    };
    // Gives entry m its result. Without parts a plain list is enough: the addresses go into one
    // and pop_back() drops the Expansion, so made must be the one that newExpansion() returned
    // last.
    auto finish = [&](Expansion* made, int m) {
        bool parts = false;
        for (const Expansion::Item& item : made->items)
            parts = parts || item.part;
        if (parts) {
            expansionOf[m] = Ptr<Object>(made);
            return;
        }
        Ptr<LinkedList> own(new LinkedList());
        for (const Expansion::Item& item : made->items)
            own->addLast(item.address);
        _expansions.pop_back();
        expansionOf[m] = Ptr<Object>(own);
    };
    forEachComponent(first, to, [&](const std::vector<int>& found) {
        const int id = components++;
        std::vector<int> members(found);
        // The search hands out members in the order it popped them; sorting restores the order in
        // which the entries were added.
        std::sort(members.begin(), members.end());
        for (int m : members)
            component[m] = id;
        if (members.size() == 1) {
            // Targets in their order, a sub-alias as its shared expansion
            // and the alias itself, when it names itself, as an address; one
            // without sub-aliases keeps its own list, and one that only
            // names another shares that one's.
            const int m = members[0];
            bool parts = false;
            for (int e = first[m]; e < first[m + 1]; ++e)
                parts = parts || (to[e] >= 0 && to[e] != m);
            if (!parts) {
                expansionOf[m] = Ptr<Object>(written[m]);
                return;
            }
            if (first[m + 1] - first[m] == 1) {
                // The target's component was visited earlier, so its result is ready: for "a: b",
                // alias a holds the same object as b.
                expansionOf[m] = expansionOf[to[first[m]]];
                return;
            }
            Expansion* made = newExpansion();
            int e = first[m];
            for (Ptr<ListIterator> it = written[m]->iterator(); it->hasNext(); ++e) {
                Ptr<Object> address = it->next();
                if (to[e] < 0 || to[e] == m)
                    made->items.push_back({address, nullptr});
                else
                    made->items.push_back({Ptr<Object>(), expansionOf[to[e]].get()});
            }
            expansionOf[m] = Ptr<Object>(made);
            return;
        }
        // A loop of several aliases: what leaves the loop is shared; each
        // member adds the targets inside the loop that name it.
        Expansion* core = newExpansion();
        std::unordered_map<int, std::vector<Ptr<Object>>> backTargets;
        for (int member : members) {
            int e = first[member];
            for (Ptr<ListIterator> it = written[member]->iterator(); it->hasNext(); ++e) {
                Ptr<Object> address = it->next();
                if (to[e] < 0)
                    core->items.push_back({address, nullptr});
                else if (component[to[e]] == id)
                    backTargets[to[e]].push_back(address);
                else
                    core->items.push_back({Ptr<Object>(), expansionOf[to[e]].get()});
            }
        }
        for (int member : members) {
            Expansion* made = newExpansion();
            // Several members may name the same alias; equal texts after qualification are given
            // once.
            StringSet taken;
            for (const Ptr<Object>& address : backTargets[member]) {
                const String& text = static_cast<StringObject*>(address.get())->getString();
                if (!taken.contains(text)) {
                    taken.add(text);
                    made->items.push_back({address, nullptr});
                }
            }
            if (!core->items.empty())
                made->items.push_back({Ptr<Object>(), core});
            finish(made, member);
        }
    });
    // This also makes the table the owner of the lists finish() built, which expansionOf holds
    // just until the return while parts of other expansions point to them.
    for (int i = 0; i < count; ++i)
        if (expansionOf[i].get() != written[i].get())
            _aliases->put(_names[i], expansionOf[i]);
    std::vector<String>().swap(_names);
}

String AliasTable::dbgToString() const
{
    String text;
    Ptr<Iterator<String>> keys = _aliases->keys();
    while (keys->hasNext()) {
        String key = keys->next();
        text.append(key).append(SSTR(" = "));
        Ptr<Object> value = _aliases->get(key);
        if (const Expansion* expansion = dynamic_cast<const Expansion*>(value.get()))
            value = Ptr<Object>(expansion->list());
        appendValue(text, value);
        text.append('\n');
    }
    return text;
}
