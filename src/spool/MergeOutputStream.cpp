/*
 * Copies text to the output and replaces variable references on the way, with one scanner that a
 * Syntax table adapts to both styles. write switches between copying up to an opening character
 * and collecting a name; _inReference and _name carry an unfinished reference over to the next
 * call. Output goes through emit, which holds the byte limit, and inserted values are not scanned
 * for further references.
 */
#include "spool/MergeOutputStream.h"

#include "lang/StringObject.h"
#include "spool/SpoolFormat.h"

namespace {

constexpr MergeFilterStream::Syntax mergeSyntax{'[', ']', CharSet("\t \r\n]"), false, true};
// The opening character is a stop here, unlike above: in "&a&b;" the text "&a" is written back and
// the second "&" opens a new reference.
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

MergeCopyTooLargeException::MergeCopyTooLargeException(uint32_t limit)
    : RuntimeException(String(SSTR("message too large: the merged copy for this recipient would pass "))
                           .append(static_cast<unsigned>(limit))
                           .append(SSTR(" bytes")))
{
}

ReportData MergeCopyTooLargeException::getReportData() const
{
    return ReportData::orvnDiag(0x05030400u, getMessage());  // 5.3.4
}

uint32_t MergeFilterStream::defaultLimit()
{
    return SpoolFormat::maxMessageSize;
}

void MergeFilterStream::emit(const StringDsc& text)
{
    // Checked before writing, so a refused piece leaves nothing behind; a copy of exactly _limit
    // bytes still passes.
    if (_written + static_cast<uint64_t>(text.length) > _limit)
        throw MergeCopyTooLargeException(_limit);
    _written += static_cast<uint64_t>(text.length);
    _out.write(text);
}

void MergeFilterStream::writeOpened()
{
    emit(StringDsc(&_syntax.open, 1));
    emit(_name);
}

void MergeFilterStream::write(const StringDsc& data)
{
    int p = 0;
    while (p < data.length) {
        if (!_inReference) {
            int open = data.indexOf(_syntax.open, p);
            if (open < 0) {
                emit(data.substring(p));
                return;
            }
            if (open > p)
                emit(data.substring(p, open));
            _inReference = true;
            _name.SetLength(0);
            p = open + 1;
            continue;
        }
        // A doubled opening character stands for one literal character: "[[x]" comes out as "[x]".
        if (data[p] == _syntax.open && _name.length == 0) {
            emit(StringDsc(&_syntax.open, 1));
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
            // An unknown name vanishes in the "[name]" syntax and is written back whole in the
            // "&name;" syntax.
            Ptr<StringObject> value = _variables.getVariable(_name);
            if (value) {
                emit(value->getString());
            } else if (_syntax.keepUnknown) {
                writeOpened();
                emit(StringDsc(&_syntax.close, 1));
            }
            _inReference = false;
            p = stop + 1;
        } else if (_syntax.softLineBreaks && (c == '\r' || c == '\n')) {
            // For "[na=\r\nme]" the break goes out at once and the "=" leaves the name; the "\n"
            // is then skipped, and the variable looked up is "name".
            if (_name.length > 0 && _name[_name.length - 1] == '=') {
                emit(SSTR("=\r\n"));
                _name.SetLength(_name.length - 1);
            }
            p = stop + 1;
        } else {
            writeOpened();
            _inReference = false;
            // The stopping byte is not consumed, so the next pass treats it as ordinary text or as
            // a new opening.
            p = stop;
        }
    }
}
