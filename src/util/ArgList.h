// The arguments of one directive line or one command request: values in
// line order, each with an optional name.
#pragma once

#include <cstdint>

#include "lang/String.h"
#include "util/Item.h"

class ArgList {
public:
    class Arg : public Item {
    public:
        Arg(const StringDsc& name_, const StringDsc& value_) : name(name_), key(name.pointer, name.length), value(value_) {}
        Arg(const Arg&) = delete;
        Arg& operator=(const Arg&) = delete;
        ~Arg() override;

        String name;    // empty for a positional value
        StringDsc key;  // the name, as lookups use it
        String value;
    };

    ArgList() : _args(true, true) {}
    ArgList(const ArgList&) = delete;
    ArgList& operator=(const ArgList&) = delete;
    ~ArgList() { drop(); }

    void append(const StringDsc& name, const StringDsc& value) { _args.Append(new Arg(name, value)); }
    Arg* first() const { return _args.First(); }
    // The argument after arg; null after the last.
    Arg* next(const Arg* arg) const { return arg ? _args.Next(arg) : nullptr; }
    // The first argument with this name, compared without regard to case.
    Arg* find(const StringDsc& name) const
    {
        for (Arg* arg = _args.First(); arg; arg = _args.Next(arg)) {
            if (arg->key.equalsIgnoreCase(name))
                return arg;
        }
        return nullptr;
    }
    uint32_t count() const { return _args.Count(); }
    // Deletes every argument.
    void drop() { _args.Drop(); }

private:
    List<Arg> _args;
};
