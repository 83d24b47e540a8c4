#include "spool/MergeOutputStream.h"

#include "lang/StringObject.h"

namespace {

constexpr MergeFilterStream::Syntax mergeSyntax{'[', ']', CharSet("\t \r\n]"), false, true};
constexpr MergeFilterStream::Syntax oldMergeSyntax{'&', ';', CharSet("\t \r\n&;"), true, false};

int scan(const StringDsc& data, int from, const CharSet& stops)
{
    while (from < data.length && !stops.contains(data[from]))
        ++from;
    return from;
}

}  // namespace

MergeOutputStream::MergeOutputStream(const MergeVariableSource& variables, OutputStream& out)
    : MergeFilterStream(mergeSyntax, variables, out)
{
}

OldMergeOutputStream::OldMergeOutputStream(const MergeVariableSource& variables, OutputStream& out)
    : MergeFilterStream(oldMergeSyntax, variables, out)
{
}

void MergeFilterStream::writeOpened()
{
    _out.write(StringDsc(&_syntax.open, 1));
    _out.write(_name);
}

void MergeFilterStream::write(const StringDsc& data)
{
    int p = 0;
    while (p < data.length) {
        if (!_inReference) {
            int open = data.indexOf(_syntax.open, p);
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
        if (data[p] == _syntax.open && _name.length == 0) {
            _out.write(StringDsc(&_syntax.open, 1));
            _inReference = false;
            ++p;
            continue;
        }
        int stop = scan(data, p, _syntax.stops);
        _name.append(data.substring(p, stop));
        if (stop == data.length)
            return;
        char c = data[stop];
        if (c == _syntax.close) {
            Ptr<StringObject> value = _variables.getVariable(_name);
            if (value) {
                _out.write(value->getString());
            } else if (_syntax.keepUnknown) {
                writeOpened();
                _out.write(StringDsc(&_syntax.close, 1));
            }
            _inReference = false;
            p = stop + 1;
        } else if (_syntax.softLineBreaks && (c == '\r' || c == '\n')) {
            if (_name.length > 0 && _name[_name.length - 1] == '=') {
                _out.write(SSTR("=\r\n"));
                _name.SetLength(_name.length - 1);
            }
            p = stop + 1;
        } else {
            writeOpened();
            _inReference = false;
            p = stop;
        }
    }
}
