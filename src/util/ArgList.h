// The arguments of one directive line or one command request: values in
// line order, each with an optional name.
#pragma once

#include <cstdint>

#include "lang/String.h"
#include "lang/StringParser.h"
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
    // first() and next() mark how far the values were taken in line order;
    // find() and count() mark nothing.
    Arg* first() const
    {
        Arg* arg = _args.First();
        if (!_lastTaken)
            _lastTaken = arg;
        return arg;
    }
    // The argument after arg; null after the last.
    Arg* next(const Arg* arg) const
    {
        if (!arg)
            return nullptr;
        Arg* following = _args.Next(arg);
        if (following && arg == _lastTaken)
            _lastTaken = following;
        return following;
    }
    // Marks every argument as taken.
    void takeAll() const { _lastTaken = _args.Last(); }
    // The first argument after those taken, the first one counting as taken
    // in any case; null when there is none.
    Arg* firstUntaken() const
    {
        const Arg* last = _lastTaken ? _lastTaken : _args.First();
        return last ? _args.Next(last) : nullptr;
    }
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
    void drop()
    {
        _lastTaken = nullptr;
        _args.Drop();
    }

private:
    List<Arg> _args;
    mutable const Arg* _lastTaken = nullptr;
};

// Scanners that split directive lines into values. Each starts at the cursor
// and leaves it after what it consumed; syntax errors are ParseException.

// One value: a double-quoted string ("" for a quote inside) or the text up to
// "#" or white space. "Value missing" at the end, at "#" or at white space.
String scanValue(StringParser& parser);
// A comma list, items taken as written and joined by single commas; white
// space, line ends and "#" comments may stand around the commas.
String parseList(StringParser& parser);
// A regular expression between slashes, returned without them (escaped
// slashes stay escaped).
String scanRegex(StringParser& parser);
// Appends one name=value argument.
void addNamedArg(ArgList& args, StringParser& parser);
// Appends one name or name=value argument (the value empty for a bare name).
void addOptionallyValuedArg(ArgList& args, StringParser& parser);
// Skips blanks and one comma ("Syntax error: comma missing").
void skipComma(StringParser& parser);
// Removes shell quoting in place: double quotes toggle quoting and go;
// backslash escapes are resolved (inside quotes only before " and \).
void ShellUnescape(String& text);
