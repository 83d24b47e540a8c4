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

// Addresses and shared sub-expansions in the order written.
class AliasTable::Expansion : public Object {
public:
    struct Item {
        Ptr<Object> address;              // a StringObject, or null for a part
        const Expansion* part = nullptr;  // held by the table's list
    };
    std::vector<Item> items;
    Ptr<LinkedList> whole;  // the list itself when no item is a part

    // Every address once per sub-expansion reached, depth first.
    Ptr<LinkedList> list() const
    {
        if (whole)
            return whole;
        Ptr<LinkedList> out(new LinkedList());
        std::unordered_set<const Expansion*> reached{this};
        std::vector<std::pair<const Expansion*, size_t>> path{{this, 0}};
        while (!path.empty()) {
            auto& [expansion, next] = path.back();
            if (next == expansion->items.size()) {
                path.pop_back();
                continue;
            }
            const Item& item = expansion->items[next++];
            if (!item.part)
                out->addLast(item.address);
            else if (reached.insert(item.part).second)
                path.emplace_back(item.part, 0);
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
        if (at >= entry.length)
            throw ConfigurationException(SSTR("address missing"));
    }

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
    return _localDomains && _localDomains->contains(address.getDomain());
}

Ptr<Object> AliasTable::getAlias(const EmailAddress& address) const
{
    if (!_finished)
        throw IllegalStateException(SSTR("getAlias invoked before finishTable"));
    Ptr<Object> found = findEntry(address);
    if (!found)
        return found;
    return Ptr<Object>(static_cast<const Expansion*>(found.get())->list());
}

bool AliasTable::hasAliasFor(const EmailAddress& address) const
{
    if (!_finished)
        throw IllegalStateException(SSTR("getAlias invoked before finishTable"));
    return bool(findEntry(address));
}

Ptr<Object> AliasTable::findEntry(const EmailAddress& address) const
{
    if (!isLocal(address))
        return Ptr<Object>();
    const String local = address.getLocalPart();
    Ptr<Object> found = _aliases->get(local);
    if (found)
        return found;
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
// finished only after every component it reaches: the callback gets the
// members of one component in the order found.
void forEachComponent(const std::vector<std::vector<int>>& edges,
                      const std::function<void(const std::vector<int>&)>& visit)
{
    const int count = static_cast<int>(edges.size());
    std::vector<int> order(count, -1);
    std::vector<int> low(count, 0);
    std::vector<char> onStack(count, 0);
    std::vector<int> stack;
    std::vector<std::pair<int, size_t>> path;  // node, next edge
    std::vector<int> members;
    int counter = 0;
    for (int root = 0; root < count; ++root) {
        if (order[root] >= 0)
            continue;
        path.emplace_back(root, 0);
        order[root] = low[root] = counter++;
        stack.push_back(root);
        onStack[root] = 1;
        while (!path.empty()) {
            auto& [node, next] = path.back();
            if (next < edges[node].size()) {
                int to = edges[node][next++];
                if (to < 0)
                    continue;
                if (order[to] < 0) {
                    order[to] = low[to] = counter++;
                    stack.push_back(to);
                    onStack[to] = 1;
                    path.emplace_back(to, 0);
                } else if (onStack[to]) {
                    low[node] = std::min(low[node], order[to]);
                }
                continue;
            }
            const int done = node;
            path.pop_back();
            if (!path.empty())
                low[path.back().first] = std::min(low[path.back().first], low[done]);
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

void AliasTable::finishTable(const StringDsc& hostname, Ptr<StringSet const> localDomains)
{
    OV_ASSERT(localDomains->contains(hostname));
    _localDomains = localDomains;
    _finished = true;

    // The entries in the order added, each target qualified and resolved to
    // the entry it names (-1: a final address).
    const int count = static_cast<int>(_names.size());
    std::unordered_map<const Object*, int> entryIndex;
    std::vector<Ptr<LinkedList>> written(count);
    for (int i = 0; i < count; ++i) {
        written[i] = Ptr<LinkedList>(_aliases->get(_names[i]));
        entryIndex.emplace(written[i].get(), i);
    }
    std::vector<std::vector<int>> edges(count);
    std::vector<std::vector<Ptr<Object>>> addresses(count);
    for (int i = 0; i < count; ++i) {
        for (Ptr<ListIterator> it = written[i]->iterator(); it->hasNext();) {
            Ptr<Object> entry = it->next();
            StringDsc text = static_cast<StringObject*>(entry.get())->getString();
            Ptr<Object> target = findEntry(EmailAddress(text));
            edges[i].push_back(target ? entryIndex.at(target.get()) : -1);
            if (text.length > 0 && text[0] == '\\')
                text = text.substring(1);
            String address(text);
            if (address.indexOf('@') < 0)
                address.append('@').append(hostname);
            addresses[i].push_back(Ptr<Object>(new StringObject(address)));
        }
    }

    std::vector<const Expansion*> expansionOf(count, nullptr);
    std::vector<int> component(count, -1);
    int components = 0;
    auto keep = [this](Expansion* made) {
        _expansions.push_back(Ptr<Object>(made));
        return made;
    };
    auto finishWhole = [](Expansion* made) {
        for (const Expansion::Item& item : made->items)
            if (item.part)
                return;
        made->whole = Ptr<LinkedList>(new LinkedList());
        for (const Expansion::Item& item : made->items)
            made->whole->addLast(item.address);
    };
    forEachComponent(edges, [&](const std::vector<int>& found) {
        const int id = components++;
        std::vector<int> members(found);
        std::sort(members.begin(), members.end());
        for (int m : members)
            component[m] = id;
        const bool single = members.size() == 1;
        bool loop = !single;
        for (int to : edges[members[0]])
            loop = loop || to == members[0];
        if (!loop) {
            // Targets in their order, a sub-alias as its shared expansion;
            // an alias that only names another shares that one's.
            const int m = members[0];
            if (edges[m].size() == 1 && edges[m][0] >= 0) {
                expansionOf[m] = expansionOf[edges[m][0]];
                return;
            }
            Expansion* made = keep(new Expansion());
            for (size_t t = 0; t < edges[m].size(); ++t) {
                if (edges[m][t] < 0)
                    made->items.push_back({addresses[m][t], nullptr});
                else
                    made->items.push_back({Ptr<Object>(), expansionOf[edges[m][t]]});
            }
            finishWhole(made);
            expansionOf[m] = made;
            return;
        }
        if (single) {
            // An alias that names itself keeps that target as an address.
            const int m = members[0];
            Expansion* made = keep(new Expansion());
            for (size_t t = 0; t < edges[m].size(); ++t) {
                const int to = edges[m][t];
                if (to < 0 || to == m)
                    made->items.push_back({addresses[m][t], nullptr});
                else
                    made->items.push_back({Ptr<Object>(), expansionOf[to]});
            }
            finishWhole(made);
            expansionOf[m] = made;
            return;
        }
        // A loop of several aliases: what leaves the loop is shared; each
        // member adds the targets inside the loop that name it.
        Expansion* core = keep(new Expansion());
        std::vector<std::vector<Ptr<Object>>> backTargets(count);
        for (int m : members) {
            for (size_t t = 0; t < edges[m].size(); ++t) {
                const int to = edges[m][t];
                if (to < 0)
                    core->items.push_back({addresses[m][t], nullptr});
                else if (component[to] == id)
                    backTargets[to].push_back(addresses[m][t]);
                else
                    core->items.push_back({Ptr<Object>(), expansionOf[to]});
            }
        }
        for (int m : members) {
            Expansion* made = keep(new Expansion());
            StringSet taken;
            for (const Ptr<Object>& address : backTargets[m]) {
                const String& text = static_cast<StringObject*>(address.get())->getString();
                if (!taken.contains(text)) {
                    taken.add(text);
                    made->items.push_back({address, nullptr});
                }
            }
            if (!core->items.empty())
                made->items.push_back({Ptr<Object>(), core});
            finishWhole(made);
            expansionOf[m] = made;
        }
    });
    for (int i = 0; i < count; ++i)
        _aliases->put(_names[i], Ptr<Object>(const_cast<Expansion*>(expansionOf[i])));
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
