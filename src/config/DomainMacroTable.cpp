/*
 * Collects named, comma-separated value lists and expands the "$name" and "${name}" references
 * between them into flat lists. define stores each macro as a StringSet; finish expands them
 * through the recursive resolveMacro and then swaps _macros for a map of LinkedLists, which get
 * reads. The value type behind _macros thus changes together with _finished, so define is refused
 * after finish and get before it.
 */
#include "config/DomainMacroTable.h"

#include "lang/Exception.h"
#include "lang/StringObject.h"

DomainMacroTable::DomainMacroTable() : _macros(new StringMap()), _finished(false) {}

DomainMacroTable::~DomainMacroTable() = default;

void DomainMacroTable::define(const CString& name, const CString& values)
{
    if (_finished)
        throw IllegalStateException(SSTR("define invoked after finish in domain macro table"));
    Ptr<StringSet> set(new StringSet());
    int start = 0;
    for (;;) {
        int comma = values.indexOf(',', start);
        // A trailing comma adds no empty value, but an empty part in the middle is kept: "a,,b,"
        // gives "a", "" and "b".
        if (comma < 0) {
            if (start < values.length)
                set->add(values.substring(start));
            break;
        }
        set->add(values.substring(start, comma));
        start = comma + 1;
    }
    _macros->put(name, Ptr<Object>(set));
}

void DomainMacroTable::finish()
{
    if (_finished)
        return;
    // The lists go into a separate map because resolveMacro still reads the StringSets in _macros;
    // a throw leaves every definition as it was.
    Ptr<StringMap> resolved(new StringMap());
    // Resolved lists of macros finished so far in this pass, reused when
    // another macro refers to them (a loop through a finished macro would
    // have failed when it was resolved).
    _memo = new StringMap();
    try {
        for (Ptr<Iterator<String>> it = _macros->keys(); it->hasNext();) {
            String name = it->next();
            Ptr<LinkedList> list(_memo->get(name));
            if (!list) {
                list = resolveMacro(name, Ptr<StringMap>(new StringMap()));
                _memo->put(name, Ptr<Object>(list));
            }
            resolved->put(name, Ptr<Object>(list));
        }
    } catch (...) {
        _memo = nullptr;
        throw;
    }
    _memo = nullptr;
    _macros = resolved;
    _finished = true;
}

Ptr<LinkedList> DomainMacroTable::resolveMacro(const StringDsc& name, Ptr<StringMap> chain)
{
    Ptr<LinkedList> result(new LinkedList());
    Ptr<StringSet> values(_macros->get(name));
    // Marks this macro as in progress. With a = "$b" and b = "$a", starting at a, the reference to
    // a inside b finds a in chain and throws.
    chain->put(name, Ptr<Object>(values));
    for (Ptr<Iterator<String>> it = values->iterator(); it->hasNext();) {
        String value = it->next();
        if (value.isEmpty() || value[0] != '$') {
            result->addLast(Ptr<Object>(StringObject::New(value)));
            continue;
        }
        StringDsc ref;
        // "${abc}" gives substring(2, 5), "abc"; without a closing brace the name runs to the end
        // of the value.
        if (value.length > 1 && value[1] == '{') {
            int close = value.indexOf('}', 2);
            ref = value.substring(2, close < 0 ? value.length : close);
        } else {
            ref = value.substring(1);
        }
        if (!_macros->get(ref)) {
            String text("Undefined macro \"");
            text.append(ref).append("\" specified within macro \"").append(name).append('"');
            throw ConfigurationException(text);
        }
        if (chain->get(ref)) {
            String text("Domain macro loop detected: \"");
            text.append(ref).append("\" specified within macro \"").append(name).append('"');
            throw ConfigurationException(text);
        }
        Ptr<LinkedList> sub(_memo ? _memo->get(ref) : Ptr<Object>());
        if (!sub) {
            sub = resolveMacro(ref, chain);
            if (_memo)
                _memo->put(ref, Ptr<Object>(sub));
        }
        result->addAll(sub);
    }
    // chain is checked before _memo, so a name left here would make a second, harmless reference
    // to this macro look like a loop.
    chain->remove(name);
    return result;
}

Ptr<LinkedList> DomainMacroTable::get(const StringDsc& name) const
{
    if (!_finished)
        throw IllegalStateException(SSTR("get invoked before finish in domain macro table"));
    return Ptr<LinkedList>(_macros->get(name));
}
