/*
 * Passes header fields on to the next writer and keeps a folded copy of the chosen ones for
 * accounting. shouldFilter chooses by the captured set, and filter writes the field on and appends
 * an AcctItem to _items. The named form reports the whole list, while the binary form takes just
 * the items whose name is also in the binary set. The sets may change until the first write or
 * writeln and again after reset.
 */
#include "spool/AcctHeaderFilter.h"

#include <cctype>

#include "io/BinaryWriter.h"
#include "lang/Exception.h"

namespace {
constexpr unsigned headerFieldType = 22;

bool isSpace(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
}  // namespace

String AcctHeaderFilter::fold(const StringDsc& text)
{
    String out;
    int i = 0;
    int n = text.length;
    while (i < n && isSpace(text[i]))
        ++i;
    // The bound n > i makes text of nothing but white space end with n equal to i, which folds to
    // an empty string.
    while (n > i && isSpace(text[n - 1]))
        --n;
    // For " a \t b " the trims leave i = 1 and n = 6; "a" is copied, the run of three white-space
    // characters becomes one space, and "b" follows, giving "a b".
    while (i < n) {
        if (isSpace(text[i])) {
            out.append(' ');
            while (i < n && isSpace(text[i]))
                ++i;
        } else {
            int j = i;
            while (j < n && !isSpace(text[j]))
                ++j;
            out.append(text.substring(i, j));
            i = j;
        }
    }
    return out;
}

AcctHeaderFilter::AcctItem::AcctItem(const StringDsc& name, const StringDsc& value)
    : header(fold(name)), content(fold(value))
{
}

int AcctHeaderFilter::AcctItem::getAcctLength() const
{
    // The same sum as in writeAcct, so the length announced here matches the field written there.
    unsigned body = BinaryWriter::stringLength(header) +
                    BinaryWriter::stringLength(content);
    return static_cast<int>(BinaryWriter::fieldLength(headerFieldType, body));
}

void AcctHeaderFilter::AcctItem::writeAcct(BinaryWriter& w) const
{
    unsigned body = BinaryWriter::stringLength(header) +
                    BinaryWriter::stringLength(content);
    w.writeHeader(headerFieldType, body);
    w.writeString(header);
    w.writeString(content);
}

void AcctHeaderFilter::AcctItem::writeNewAcct(AccountingProcessor& p) const
{
    p.beginStruct(SSTR("header"));
    p.procString(SSTR("name"), header);
    p.procString(SSTR("content"), content);
    p.endStruct(SSTR("header"));
}

AcctHeaderFilter::AcctHeaderFilter(LineWriter& next, Ptr<StringSet const> captured, Ptr<StringSet const> binary)
    : AbstractHeaderFilter(next), _written(false)
{
    setAcctHeaders(captured, binary);
}

AcctHeaderFilter::~AcctHeaderFilter() = default;

void AcctHeaderFilter::setAcctHeaders(Ptr<StringSet const> captured, Ptr<StringSet const> binary)
{
    // A change in mid-message would judge its fields by two different sets.
    if (_written)
        throw IllegalStateException(SSTR("setAcctHeaders invoked after write or writeln in AcctHeaderFilter"));
    _capturedHeaders = captured;
    _binaryHeaders = binary;
}

void AcctHeaderFilter::write(const StringDsc& text)
{
    _written = true;
    AbstractHeaderFilter::write(text);
}

void AcctHeaderFilter::writeln(const StringDsc& text)
{
    _written = true;
    AbstractHeaderFilter::writeln(text);
}

void AcctHeaderFilter::reset()
{
    AbstractHeaderFilter::reset();
    // The two name sets stay, so they also serve the next message unless setAcctHeaders replaces
    // them.
    _items.Drop();
    _written = false;
}

bool AcctHeaderFilter::shouldFilter(const StringDsc& name) const
{
    return _capturedHeaders && _capturedHeaders->contains(name);
}

void AcctHeaderFilter::filter(const StringDsc& name, const StringDsc&, const StringDsc& value)
{
    writeField(name, value);
    // Counts the name and value as received, not as folded; the cast makes the addition in 64
    // bits.
    chargeKept(static_cast<int64_t>(name.length) + value.length);
    _items.Append(new AcctItem(name, value));
}

bool AcctHeaderFilter::inBinary(const AcctItem* item) const
{
    // Looks up the folded name, whereas shouldFilter uses the name as received; with no binary set
    // the item is left out.
    return _binaryHeaders && _binaryHeaders->contains(item->header);
}

int AcctHeaderFilter::getAcctLength() const
{
    int n = 0;
    for (const AcctItem* i = _items.First(); i; i = _items.Next(i))
        if (inBinary(i))
            n += i->getAcctLength();
    return n;
}

void AcctHeaderFilter::writeAcct(BinaryWriter& w) const
{
    for (const AcctItem* i = _items.First(); i; i = _items.Next(i))
        if (inBinary(i))
            i->writeAcct(w);
}

void AcctHeaderFilter::writeNewAcct(AccountingProcessor& p) const
{
    for (const AcctItem* i = _items.First(); i; i = _items.Next(i))
        i->writeNewAcct(p);
}
