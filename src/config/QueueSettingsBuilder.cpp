/*
 * Collects settings records under textual domain keys and turns them into a map ordered from
 * specific to general patterns. The passes build on each other: macro keys are replaced by the
 * domains they stand for, "local" is spread over the local domains, the remaining keys are parsed
 * and sorted, and each record then fills its gaps from the more general ones behind it. The first
 * two passes rewrite the shared entry table, and the last one changes the settings objects in
 * place.
 */
#include "config/QueueSettingsBuilder.h"

#include <vector>

#include "config/DomainPatternIndex.h"
#include "config/EmailAddress.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"

QueueSettingsObject::~QueueSettingsObject() = default;

QueueSettingsBuilder::MacroExtractor::MacroExtractor() : _names(new StringSet()) {}

// Interpolation is run here just to learn which names a key uses; the text it produces is thrown
// away, so an empty value will do.
String QueueSettingsBuilder::MacroExtractor::getVariable(const StringDsc& name)
{
    _names->add(name);
    return String();
}

String QueueSettingsBuilder::MacroExpander::getVariable(const StringDsc& name)
{
    Ptr<StringObject> value(_bindings->get(name));
    return value ? String(value->getString()) : String();
}

QueueSettingsBuilder::QueueSettingsBuilder() : _entries(new StringMap()) {}

QueueSettingsBuilder::~QueueSettingsBuilder() = default;

Ptr<QueueSettingsObject> QueueSettingsBuilder::getEntry(const StringDsc& key)
{
    // Asking for a key twice gives the same record, so several sources can contribute to one
    // domain.
    Ptr<Object> found = _entries->get(key);
    if (found)
        return Ptr<QueueSettingsObject>(found);
    Ptr<QueueSettingsObject> entry(new QueueSettingsObject());
    _entries->put(key, Ptr<Object>(entry));
    return entry;
}

Ptr<DomainPatternMap> QueueSettingsBuilder::getQueueSettings(Ptr<const StringSet> localDomains,
                                                             Ptr<DomainMacroTable> macros)
{
    // Macros go first because they may produce a "[*.]" key that expandLocal looks up. Both passes
    // must precede the sorting, which parses every remaining key as a domain pattern.
    expandMacros(macros);
    expandLocal(localDomains);
    List<DomainPatternMap::MapItem> list;
    extractIntoSortedList(list);
    propagateInheritance(list);
    Ptr<DomainPatternMap> map(new DomainPatternMap());
    map->adopt(list);
    return map;
}

void QueueSettingsBuilder::expandMacros(Ptr<DomainMacroTable> macros)
{
    // The loop below adds and removes entries, so it works on a copy of the keys and not on a live
    // iterator.
    std::vector<String> keys;
    keys.reserve(static_cast<size_t>(_entries->size()));
    for (Ptr<Iterator<String>> it = _entries->keys(); it->hasNext();)
        keys.push_back(it->next());

    for (const String& key : keys) {
        if (key.indexOf('$') < 0)
            continue;  // no reference possible
        MacroExtractor extractor;
        String scratch(key);
        extractor.interpolate(scratch);
        // A "$" that is no macro reference leaves the key as it stands.
        if (extractor._names->size() == 0)
            continue;

        // A set, so combinations that produce the same text count once.
        Ptr<StringSet> expanded(new StringSet());
        expandMacros(expanded, key, macros, extractor._names->toList(), 0, Ptr<StringMap>(new StringMap()));

        Ptr<QueueSettingsObject> general(_entries->get(key));
        for (Ptr<Iterator<String>> it = expanded->iterator(); it->hasNext();) {
            String domain = it->next();
            try {
                DomainPattern check(domain);
            } catch (EmailAddressException& e) {
                String text("Invalid domain pattern \"");
                text.append(domain).append("\" expanded from \"").append(key).append("\": ").append(e.getMessage());
                throw ConfigurationException(text);
            }
            // If the domain already has a record, its own settings stay and the macro record fills
            // just those still at their default.
            getEntry(domain)->inheritFrom(*general);
        }
        _entries->remove(key);
    }
}

// Goes through all combinations, one macro per depth: with two values for the first name and three
// for the second, it adds up to 6 texts to out. A macro with an empty value list yields none, and
// the key then vanishes without a replacement.
void QueueSettingsBuilder::expandMacros(Ptr<StringSet> out, const StringDsc& key, Ptr<DomainMacroTable> macros,
                                        Ptr<LinkedList> names, int depth, Ptr<StringMap> bindings)
{
    if (depth == names->size()) {
        MacroExpander expander(bindings);
        String text(key);
        expander.interpolate(text);
        out->add(text);
        return;
    }
    Ptr<StringObject> name(names->get(depth));
    Ptr<LinkedList> values = macros ? macros->get(name->getString()) : Ptr<LinkedList>();
    if (!values) {
        String text("Undefined domain macro \"");
        text.append(name->getString()).append("\" used in \"").append(key).append('"');
        throw ConfigurationException(text);
    }
    for (Ptr<ListIterator> it = values->iterator(); it->hasNext();) {
        // One map serves the whole recursion. Each level overwrites its own name, and all names
        // are bound by the time the depth reaches their number.
        bindings->put(name->getString(), it->next());
        expandMacros(out, key, macros, names, depth + 1, bindings);
    }
}

void QueueSettingsBuilder::expandLocal(Ptr<const StringSet> localDomains)
{
    Ptr<QueueSettingsObject> local(_entries->get(SSTR("local")));
    if (!local)
        return;
    if (localDomains) {
        for (Ptr<Iterator<String>> it = localDomains->iterator(); it->hasNext();) {
            String domain = it->next();
            Ptr<QueueSettingsObject> entry = getEntry(domain);
            if (!domain.startsWith(SSTR("["))) {
                String withSubdomains("[*.]");
                withSubdomains.append(domain);
                // Taken before "local" because the first value to fill a gap stays. If the "[*.]"
                // record were left to propagateInheritance, the "local" values would already be in
                // place and win over it.
                Ptr<QueueSettingsObject> parent(_entries->get(withSubdomains));
                if (parent)
                    entry->inheritFrom(*parent);
            }
            entry->inheritFrom(*local);
        }
    }
    // Removed even when there are no local domains, so that "local" doesn't end up in the map as a
    // pattern.
    _entries->remove(SSTR("local"));
}

void QueueSettingsBuilder::extractIntoSortedList(List<DomainPatternMap::MapItem>& list)
{
    // Inserting each key before the first entry that generalizes it puts it
    // right before its nearest generalizer present at that time (the first
    // visited of equal ones), after the entries placed there earlier. So the
    // list is a post-order walk of the tree "key -> that generalizer", with
    // children in visiting order; it is built that way without comparing
    // every pair of keys.
    struct Node {
        // Null for node 0, which stands for the end of the list; the links below are indexes into
        // nodes, with -1 for none.
        DomainPatternMap::MapItem* item;
        int firstChild;
        int lastChild;
        int nextSibling;
    };
    std::vector<Node> nodes;
    nodes.reserve(static_cast<size_t>(_entries->size()) + 1);
    nodes.push_back(Node{nullptr, -1, -1, -1});  // the end of the list
    List<DomainPatternMap::MapItem> owned;       // frees the items on failure
    DomainPatternIndex seen;  // the keys visited so far; node = position + 1

    for (Ptr<Iterator<String>> keys = _entries->keys(); keys->hasNext();) {
        String key = keys->next();
        Ptr<Object> value = _entries->get(key);
        DomainPattern pattern;
        try {
            pattern = DomainPattern(key);
        } catch (EmailAddressException& e) {
            throw ConfigurationException(e.getMessage());
        }
        auto* item = new DomainPatternMap::MapItem(pattern, value);
        owned.Append(item);

        // Node 0 takes the keys for which nothing more general has been seen. If G generalizes A
        // and B and the order is G, A, B, both become children of G and the list is A, B, G.
        int parent = seen.nearestGeneralizerPosition(pattern) + 1;
        int index = static_cast<int>(nodes.size());
        nodes.push_back(Node{item, -1, -1, -1});
        // Taken after the push_back, which could otherwise invalidate the reference.
        Node& p = nodes[static_cast<size_t>(parent)];
        if (p.lastChild < 0)
            p.firstChild = index;
        else
            nodes[static_cast<size_t>(p.lastChild)].nextSibling = index;
        p.lastChild = index;
        // Added after the lookup, so the key isn't compared with itself, and once per node, which
        // keeps position + 1 equal to the node number.
        seen.add(item);
    }

    // Post-order: the children of a node (each with its own children first),
    // then the node itself.
    std::vector<int> order;
    order.reserve(nodes.size());
    std::vector<std::pair<int, int>> stack;  // node, next child to visit
    stack.emplace_back(0, nodes[0].firstChild);
    while (!stack.empty()) {
        auto& [node, child] = stack.back();
        if (child >= 0) {
            int next = child;
            // The next sibling must be stored before emplace_back, since growing the stack can
            // leave node and child dangling.
            child = nodes[static_cast<size_t>(next)].nextSibling;
            stack.emplace_back(next, nodes[static_cast<size_t>(next)].firstChild);
            continue;
        }
        if (node != 0)
            order.push_back(node);
        stack.pop_back();
    }
    for (int index : order) {
        DomainPatternMap::MapItem* item = nodes[static_cast<size_t>(index)].item;
        // Unlinked first, so that owned no longer frees an item that list has taken over.
        owned.Unlink(item);
        list.Append(item);
    }
}

void QueueSettingsBuilder::propagateInheritance(List<DomainPatternMap::MapItem>& list)
{
    // Every generalizer of an entry lies after it, nearest first; the entry
    // inherits from each of them in that order.
    DomainPatternIndex index;
    for (DomainPatternMap::MapItem* item = list.First(); item; item = list.Next(item))
        index.add(item);
    for (DomainPatternMap::MapItem* item = list.First(); item; item = list.Next(item)) {
        // The cast relies on getEntry, which stores QueueSettingsObject values.
        QueueSettingsObject* settings = static_cast<QueueSettingsObject*>(item->value.get());
        // Generalizers come later in the list and have not been filled themselves yet, so visiting
        // the nearest one alone would miss what the farther ones set.
        index.forEachGeneralizer(item->pattern, [&](DomainPatternMap::MapItem* general) {
            settings->inheritFrom(*static_cast<QueueSettingsObject*>(general->value.get()));
        });
    }
}
