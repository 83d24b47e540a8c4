/*
 * Replaces variable references in a stream of text. Both classes are two-state machines: outside a
 * reference text passes through, inside one the characters collect in _name until a stop character
 * decides what they were. State and name are members, so a reference cut off by the end of one
 * write resumes in the next. The two differ in how they treat unknown names and line breaks.
 */
#include "MergeOutputStream.h"

#include "lang/CharSet.h"
#include "lang/StringObject.h"

namespace {
constexpr CharSet mergeStops("\t \r\n]");
constexpr CharSet oldMergeStops("\t \r\n&;");

// Returns data.length when no stop character is left, which the callers take as a name that goes
// on in the next write.
int scan(const StringDsc& data, int from, const CharSet& stops)
{
    while (from < data.length && !stops.contains(data[from]))
        ++from;
    return from;
}
}  // namespace

void MergeOutputStream::write(const StringDsc& data)
{
    int p = 0;
    while (p < data.length) {
        if (!_inReference) {
            int open = data.indexOf('[', p);
            if (open < 0) {
                _out.write(data.substring(p));
                return;
            }
            if (open > p)
                _out.write(data.substring(p, open));
            _inReference = true;
            _name.SetLength(0);
            p = open + 1;
            continue;
        }
        // A doubled bracket stands for a literal one: "[[x]" comes out as "[x]".
        if (data[p] == '[' && _name.length == 0) {
            _out.write(SSTR("["));
            _inReference = false;
            ++p;
            continue;
        }
        int stop = scan(data, p, mergeStops);
        _name.append(data.substring(p, stop));
        if (stop == data.length)
            return;
        char c = data[stop];
        if (c == ']') {
            Ptr<StringObject> value = _variables.getVariable(_name);
            // An unknown variable disappears: "a[x]b" becomes "ab".
            if (value)
                _out.write(value->getString());
            _inReference = false;
            p = stop + 1;
        } else if (c == '\r' || c == '\n') {
            // A "=" before the line break is a quoted-printable soft break, not part of the name.
            // It is written out ahead of the value: "[na=", CR LF, "me]" gives "=", CR LF and then
            // the value of "name". Other line breaks inside a reference are dropped.
            if (_name.length > 0 && _name[_name.length - 1] == '=') {
                _out.write(SSTR("=\r\n"));
                _name.SetLength(_name.length - 1);
            }
            p = stop + 1;
        } else {
            // A blank shows that this was no reference, so the collected text is given back: "[see
            // below]" passes unchanged. The blank itself is then handled as plain text.
            _out.write(SSTR("["));
            _out.write(_name);
            _inReference = false;
            p = stop;
        }
    }
}

void OldMergeOutputStream::write(const StringDsc& data)
{
    int p = 0;
    while (p < data.length) {
        if (!_inReference) {
            int open = data.indexOf('&', p);
            if (open < 0) {
                _out.write(data.substring(p));
                return;
            }
            if (open > p)
                _out.write(data.substring(p, open));
            _inReference = true;
            _name.SetLength(0);
            p = open + 1;
            continue;
        }
        if (data[p] == '&' && _name.length == 0) {
            _out.write(SSTR("&"));
            _inReference = false;
            ++p;
            continue;
        }
        int stop = scan(data, p, oldMergeStops);
        _name.append(data.substring(p, stop));
        if (stop == data.length)
            return;
        if (data[stop] == ';') {
            Ptr<StringObject> value = _variables.getVariable(_name);
            // An unknown name is written back whole, so "&nbsp;" survives when no variable is
            // called that.
            if (value) {
                _out.write(value->getString());
            } else {
                _out.write(SSTR("&"));
                _out.write(_name);
                _out.write(SSTR(";"));
            }
            _inReference = false;
            p = stop + 1;
        } else {
            // Here line breaks also end the attempt, as does another "&", which then opens a
            // reference of its own: "&a&b;" gives "&a" and the value of "b".
            _out.write(SSTR("&"));
            _out.write(_name);
            _inReference = false;
            p = stop;
        }
    }
}
