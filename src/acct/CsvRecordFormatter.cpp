/*
 * Turns a tree of accounting records into CSV lines. eachLine walks the root's children and gives
 * every line a place in one fixed order, usually one line per recipient. getPieces renders those
 * lines through Renderer, which takes the column list for the line's type from the caller's map
 * and sends values through appendField for escaping and quoting, or through appendTimeField. Text
 * that is the same on all lines of a record is rendered once and reused, so lines of one record
 * have to arrive together. getRecords is getPieces with one unlimited piece, and countRecords
 * repeats the walk without rendering.
 */
#include "acct/CsvRecordFormatter.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "acct/ReportData.h"
#include "io/LogFile.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"
#include "lang/StringParser.h"
#include "util/BinaryTime.h"
#include "util/LinkedList.h"

namespace {

// Whether a CSV field keeps this byte as it is: all but the control bytes
// other than tab, CR and LF, and DEL.
bool keepsItsByte(unsigned char c)
{
    // Bytes from 0x80 up pass unchanged here; the virtual MTA names go through the stricter
    // isPlain first.
    return (c >= 0x20 && c != 0x7F) || c == '\t' || c == '\r' || c == '\n';
}

// Whether text holds only bytes 0x20..0x7E, which need no escaping.
bool isPlain(const StringDsc& text)
{
    for (int i = 0; i < text.length; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20 || static_cast<unsigned char>(text[i]) > 0x7E)
            return false;
    return true;
}

// Data of a child element; empty when absent.
String childData(const XmlNode* node, const char* name)
{
    // A null node counts as an absent child, so the caller sees an empty string in both cases.
    XmlNode* child = node ? node->findChild(StringDsc(name), nullptr) : nullptr;
    return child ? child->getData() : String();
}

// The content of the first "header" child whose "name" matches.
String headerContent(const XmlNode* node, const StringDsc& name)
{
    // The name is compared without regard to case, and the first match decides even when its
    // content is empty.
    for (XmlNode* h = node->findChild(SSTR("header"), nullptr); h; h = node->findChild(SSTR("header"), h)) {
        if (childData(h, "name").equalsIgnoreCase(name))
            return childData(h, "content");
    }
    return String();
}

// The status word of a record or recipient, formatted; empty when absent.
String formattedStatus(const XmlNode* node)
{
    XmlNode* status = node->findChild(SSTR("status"), nullptr);
    if (!status)
        return String();
    const String& text = status->getData();
    // Eight hex digits fill the 32 bits of word; a ninth would push the first one out, so longer
    // text is refused before the loop.
    if (text.length > 8)
        throw ParseException(SSTR("number too large"));
    unsigned word = 0;
    // Each digit shifts the earlier ones up by four bits: "2A" gives 2, then 0x2A. An empty status
    // element leaves word at 0 and is still formatted, unlike an absent one.
    for (int i = 0; i < text.length; ++i)
        word = word << 4 | static_cast<unsigned>(StringParser::hexNibble(text[i]));
    return ReportData::formatStatus(word);
}

// Asked only for deliveries, and after field() has dealt with timeLogged, so in practice it picks
// out the two times kept per recipient.
bool isTimeField(const StringDsc& name)
{
    return name.equalsIgnoreCase("timeLogged") || name.equalsIgnoreCase("timeQueued") ||
           name.equalsIgnoreCase("timeImprinted");
}

// Chooses the function that finds a field's value. It is not the type written in the first column:
// one DELIVERY record can give "d", "b" and "t" lines.
enum Kind { DELIVERY, RECEIPT, TQ, DSN, FBL };

// A CSV field read from the record or from the recipient's element.
struct FieldPath {
    // The column name as the settings spell it, matched without regard to case.
    const char* field;
    // True reads through Line::rcpt() and so keeps the value out of the text shared between lines.
    bool fromRecipient;
    // Path below the chosen element; a dot steps down a level, as in "source.type".
    const char* path;
};

// One line under construction: which elements feed its fields. What
// differs from line to line of a record is read through rcpt() and
// status(), which mark the field being rendered as the line's own; a field
// that reads neither has the same text on every line of its record.
struct Line {
    Kind kind;
    // Borrowed from the walk and valid only during the visit; a Line must not be kept longer.
    const char* type;
    const XmlNode* record;
    // Null for a tq line and for an fbl without a "rcpt" element.
    const XmlNode* recipient;   // perRcptStat, or the fbl's "rcpt" element
    String formatted;           // formatted (d, b, t) or as reported (rb, rs)
    // Tells an absent status element from one that is present but empty, which the text in
    // formatted cannot show.
    bool withStatus = false;
    // Mutable so that the const accessors can set it. Renderer::write clears it before each field
    // and reads it afterwards, so a value that depends on the recipient must be fetched through
    // the accessors, or it would be repeated on the record's other lines.
    mutable bool ownValue = false;

    const XmlNode* rcpt() const
    {
        ownValue = true;
        return recipient;
    }
    const String& status() const
    {
        ownValue = true;
        return formatted;
    }
    // Sets the mark even when the answer is no, because another recipient of the same record may
    // have a status.
    bool hasStatus() const
    {
        ownValue = true;
        return withStatus;
    }
};

// Must be given the lines of one record in succession, since it remembers shared text for the
// latest record only. It appends to a string owned by the caller, who may shorten or replace its
// contents between lines.
class Renderer {
public:
    Renderer(const StringMap& records, bool isoTimes, BounceCategoryPatterns* patterns, String& out)
        : _records(records), _isoTimes(isoTimes), _patterns(patterns), _out(out)
    {
    }

    // Whether the output takes lines of this type.
    bool write(const Line& line)
    {
        Ptr<LinkedList> fields(_records.get(StringDsc(line.type)));
        // A type without a field list is left out before anything is appended, so the output is
        // unchanged on false.
        if (!fields)
            return false;
        // The reference points into _shared and holds until the next sharedOf call, which may move
        // the elements.
        std::vector<Shared>& shared = sharedOf(line.record, fields.get());
        _out.append(line.type);
        size_t column = 0;
        for (Ptr<ListIterator> it = fields->iterator(); it->hasNext(); ++column) {
            Ptr<StringObject> name(it->next());
            _out.append(',');
            if (column < shared.size() && shared[column].known) {
                // The stored text was copied from the output, so it is already escaped and quoted
                // and must not go through appendField again.
                _out.append(shared[column].text);
                continue;
            }
            // Marks where this field begins, after the comma, so that exactly its rendered text
            // can be stored below.
            int start = _out.length;
            line.ownValue = false;
            field(line, name ? StringDsc(name->getString()) : StringDsc());
            if (line.ownValue)
                continue;
            // Grown only when a shared column turns up; own columns passed over on the way stay
            // unknown and are rendered on each line.
            if (shared.size() <= column)
                shared.resize(column + 1);
            shared[column].known = true;
            shared[column].text = StringDsc(_out.pointer + start, _out.length - start);
        }
        _out.append(SSTR("\r\n"));
        return true;
    }

private:
    void field(const Line& line, const StringDsc& name)
    {
        bool delivery = line.kind == DELIVERY;
        bool tq = line.kind == TQ;
        bool receipt = line.kind == RECEIPT;

        if (name.equalsIgnoreCase("timeLogged")) {
            // Taken from the record for every kind of line, so one rendering serves all its
            // recipients.
            CsvRecordFormatter::appendTimeField(_out, childData(line.record, "timeLogged"), _isoTimes);
            return;
        }
        if (delivery && isTimeField(name)) {
            CsvRecordFormatter::appendTimeField(_out, childData(line.rcpt(), name.equalsIgnoreCase("timeQueued")
                                                                                    ? "timeQueued"
                                                                                    : "timeImprinted"),
                                                _isoTimes);
            return;
        }
        // The prefix is 7 characters long: "header_Subject" looks up "Subject". For tq lines such
        // a name falls through to an ordinary child element.
        if (name.length >= 7 && name.startsWithIgnoreCase(SSTR("header_")) && !tq) {
            // A receipt keeps its headers under the recipient, so there they are the line's own;
            // other kinds read them from the record.
            const XmlNode* holder = receipt ? line.rcpt() : line.record;
            append(line, headerContent(holder, name.substring(7)));
            return;
        }
        String value;
        switch (line.kind) {
        case DELIVERY: value = deliveryField(line, name); break;
        case TQ: value = tqField(line, name); break;
        case DSN: value = dsnField(line, name); break;
        case RECEIPT: value = receiptField(line, name); break;
        case FBL: value = fblField(line, name); break;
        }
        // A virtual MTA name, also within a queue name, may come from a
        // header field: its control bytes shown as the log shows them, and
        // its bytes over 126, which no configured name has, as \xHH.
        if ((name.equalsIgnoreCase("vmta") || (tq && name.equalsIgnoreCase("queue"))) && !isPlain(value)) {
            // Two steps: bytes from 0x7F up become \xHH first, so the log's escaping then has only
            // bytes up to 0x7E to handle.
            String ascii;
            ascii.appendHexEscaped(value, [](unsigned char c) { return c <= 0x7E; });
            String shown;
            LogFile::appendEscaped(shown, ascii, true, false);
            value = shown;
        }
        append(line, value);
    }

    // A value of the line's own as it is; one that every line of the record
    // shares within its bound.
    void append(const Line& line, const StringDsc& value)
    {
        // An own value appears once and is written in full. A shared one is repeated for every
        // recipient, so its length is limited; the limit applies before escaping, and the written
        // field can be longer.
        if (line.ownValue) {
            CsvRecordFormatter::appendField(_out, value);
            return;
        }
        // Holds the shortened text that boundShared's result may point into, so it has to outlive
        // the append.
        String cut;
        CsvRecordFormatter::appendField(_out, CsvRecordFormatter::boundShared(value, cut));
    }

    String bounceCategory(const Line& line)
    {
        // Without patterns the test stops before hasStatus(), leaving the field unmarked; the
        // empty text is then shared, which is right because it holds for every line.
        if (!_patterns || !line.hasStatus())
            return String();
        Ptr<StringObject> category = _patterns->getBounceCategory(line.status(), childData(line.rcpt(), "diag"));
        return category ? String(category->getString()) : String();
    }

    // The field's value when the table names it.
    template <size_t N>
    static bool fromTable(const FieldPath (&table)[N], const Line& line, const StringDsc& name, String& value)
    {
        for (const FieldPath& row : table) {
            // A matching row ends the search even if its element is missing, so the value can be
            // empty with a true result.
            if (name.equalsIgnoreCase(row.field)) {
                value = (row.fromRecipient ? line.rcpt() : line.record)->findPathData(CString(row.path));
                return true;
            }
        }
        return false;
    }

    String deliveryField(const Line& line, const StringDsc& name)
    {
        static const FieldPath table[] = {
            {"orig", false, "orig"},          {"rcpt", true, "r"},
            {"orcpt", true, "or"},            {"dsnAction", true, "action"},
            {"dsnDiag", true, "diag"},        {"dsnMta", true, "remMta"},
            {"srcType", false, "source.type"}, {"srcMta", false, "source.mta"},
            {"dlvType", false, "dlvThrough"}, {"dlvSourceIp", false, "dlvFrom"},
            {"dlvDestinationIp", false, "dlvTo"}, {"dlvEsmtpAvailable", false, "esmtp"},
            {"dlvSize", false, "size"},       {"vmta", false, "vmta"},
            {"jobId", false, "jobId"},        {"envId", false, "envId"},
        };
        // The status word already formatted by getPieces, not the element's raw text.
        if (name.equalsIgnoreCase("dsnStatus"))
            return line.status();
        if (name.equalsIgnoreCase("bounceCat"))
            return bounceCategory(line);
        // Stays empty for a name the table lacks; deliveries do not fall back to a child element
        // of that name as the other kinds do.
        String value;
        fromTable(table, line, name, value);
        return value;
    }

    String tqField(const Line& line, const StringDsc& name)
    {
        // Formatted here and not in getPieces, so an overlong status in a tq record raises an
        // exception only when the output asks for this column.
        if (name.equalsIgnoreCase("dsnStatus"))
            return formattedStatus(line.record);
        if (name.equalsIgnoreCase("dsnDiag"))
            return childData(line.record, "diag");
        if (name.equalsIgnoreCase("dsnMta"))
            return childData(line.record, "remMta");
        return namedElement(line.record, name);
    }

    String dsnField(const Line& line, const StringDsc& name)
    {
        // dsnStatus is given as reported, without the formatting a delivery's status word gets.
        static const FieldPath table[] = {
            {"orig", false, "orig"},        {"rcpt", true, "r"},
            {"orcpt", true, "or"},          {"dsnAction", true, "action"},
            {"dsnStatus", true, "status"},  {"dsnDiag", true, "diag"},
            {"dsnMta", true, "remMta"},     {"dsnReportingMta", false, "repMta"},
            {"srcType", false, "source.type"}, {"srcMta", false, "source.mta"},
        };
        if (name.equalsIgnoreCase("bounceCat"))
            return bounceCategory(line);
        String value;
        return fromTable(table, line, name, value) ? value : namedElement(line.record, name);
    }

    String receiptField(const Line& line, const StringDsc& name)
    {
        if (name.equalsIgnoreCase("orig"))
            return childData(line.rcpt(), "orig");
        if (name.equalsIgnoreCase("rcpt"))
            return childData(line.rcpt(), "r");
        if (name.equalsIgnoreCase("orcpt"))
            return childData(line.rcpt(), "or");
        if (name.equalsIgnoreCase("srcType"))
            return line.record->findPathData(SSTR("source.type"));
        if (name.equalsIgnoreCase("srcMta"))
            return line.record->findPathData(SSTR("source.mta"));
        // These three sit under the recipient in a receipt, whereas a delivery has them on the
        // record.
        if (name.equalsIgnoreCase("vmta") || name.equalsIgnoreCase("envId") || name.equalsIgnoreCase("jobId"))
            return namedElement(line.rcpt(), name);
        return namedElement(line.record, name);
    }

    String fblField(const Line& line, const StringDsc& name)
    {
        // The recipient may be null here, which leaves the field empty.
        if (name.equalsIgnoreCase("rcpt"))
            return line.rcpt() ? line.rcpt()->getData() : String();
        if (name.equalsIgnoreCase("rcvSourceIp"))
            return line.record->findPathData(SSTR("source.rcvSourceIp"));
        // Drops the 4 characters of the prefix: "arf_Version" collects the fields called
        // "Version".
        if (name.length >= 4 && name.startsWithIgnoreCase(SSTR("arf_")))
            return CsvRecordFormatter::formatArfField(*line.record, name.substring(4));
        return namedElement(line.record, name);
    }

    // The data of the child of that name; a node's own (empty) data for an
    // empty name.
    static String namedElement(const XmlNode* node, const StringDsc& name)
    {
        if (name.isEmpty())
            return node->getData();
        return childData(node, String(name).c_str());
    }

    // The text of a field that is the same on every line of a record.
    struct Shared {
        bool known = false;
        String text;
    };
    struct SharedByType {
        // Identifies the list by address; columns are positions in this very list.
        const LinkedList* fields;
        std::vector<Shared> columns;
    };

    // What the lines of this type of this record share, by column: found
    // once per record, not once per line.
    std::vector<Shared>& sharedOf(const XmlNode* record, const LinkedList* fields)
    {
        // Compared by address, so the tree must stay alive and unchanged while a Renderer works on
        // it.
        if (record != _sharedRecord) {
            _sharedRecord = record;
            _shared.clear();
        }
        for (SharedByType& s : _shared)
            if (s.fields == fields)
                return s.columns;
        _shared.push_back(SharedByType{fields, {}});
        return _shared.back().columns;
    }

    const StringMap& _records;
    bool _isoTimes;
    // May be null, which leaves bounceCat empty.
    BounceCategoryPatterns* _patterns;
    String& _out;
    const XmlNode* _sharedRecord = nullptr;
    std::vector<SharedByType> _shared;
};

}  // namespace

// Either pointer may be null: without a tree there are no lines, without patterns no bounce
// categories.
CsvRecordFormatter::CsvRecordFormatter(Ptr<XmlTree> tree, Ptr<BounceCategoryPatterns> patterns)
    : _tree(tree), _patterns(patterns)
{
}

CsvRecordFormatter::~CsvRecordFormatter() = default;

// Calls visit with the kind, the type, the record and its recipient or null. The order is that of
// the tree and does not depend on the output's settings; getPieces and countRecords number lines
// by it, so a change here shifts the meaning of their from. Children with other names are skipped.
template <class Visit>
void CsvRecordFormatter::eachLine(Visit visit) const
{
    if (!_tree || !_tree->getRoot())
        return;
    XmlNode* root = _tree->getRoot();
    for (XmlNode* record = root->nextChild(nullptr); record; record = root->nextChild(record)) {
        const String& kind = record->getName();
        if (kind.equals(SSTR("delivery"))) {
            for (XmlNode* r = record->findChild(SSTR("perRcptStat"), nullptr); r;
                 r = record->findChild(SSTR("perRcptStat"), r)) {
                // Kept in a local so that c_str() stays valid throughout the visit.
                String type = getRecordType(*r);
                visit(DELIVERY, type.c_str(), record, r);
            }
        } else if (kind.equals(SSTR("receipt"))) {
            for (XmlNode* r = record->findChild(SSTR("perRcptStat"), nullptr); r;
                 r = record->findChild(SSTR("perRcptStat"), r))
                visit(RECEIPT, "r", record, r);
        } else if (kind.equals(SSTR("tq"))) {
            visit(TQ, "tq", record, nullptr);
        } else if (kind.equals(SSTR("dsn"))) {
            for (XmlNode* r = record->findChild(SSTR("perRcptStat"), nullptr); r;
                 r = record->findChild(SSTR("perRcptStat"), r)) {
                bool failed = childData(r, "action").equalsIgnoreCase("failed");
                visit(DSN, failed ? "rb" : "rs", record, r);
            }
        } else if (kind.equals(SSTR("fbl"))) {
            // A feedback record without recipients still gives one line, with a null recipient,
            // and the loop below then does nothing. Deliveries, receipts and dsns without
            // recipients give none.
            XmlNode* rcpt = record->findChild(SSTR("rcpt"), nullptr);
            if (!rcpt)
                visit(FBL, "f", record, nullptr);
            for (; rcpt; rcpt = record->findChild(SSTR("rcpt"), rcpt))
                visit(FBL, "f", record, rcpt);
        }
    }
}

String CsvRecordFormatter::getRecords(const StringMap& records, bool isoTimes, int* count) const
{
    String out;
    int lines = 0;
    // No piece can exceed INT32_MAX, so the text is never split and the callback runs once, with
    // everything.
    getPieces(records, isoTimes, 0, INT32_MAX, [&](String& piece, int n, int, bool) {
        out.append(piece);
        lines += n;
        return true;
    });
    if (count)
        *count = lines;
    return out;
}

// Lines are numbered from 0 over the whole walk, including types the output does not take. For
// each full piece, take gets the text, its line count and the number of the first line not in it,
// which can serve as from in a later call. Returning false stops the output.
void CsvRecordFormatter::getPieces(const StringMap& records, bool isoTimes, int from, int pieceBytes,
                                   const TakePiece& take) const
{
    // Each line is made straight into the piece; a line that overfills it
    // moves on to the next one.
    String piece;
    // Bound to piece itself, so piece may be cut and refilled below but must remain the same
    // object.
    Renderer renderer(records, isoTimes, _patterns.get(), piece);
    int lines = 0;
    int index = 0;
    bool stopped = false;
    eachLine([&](int kind, const char* type, const XmlNode* record, const XmlNode* r) {
        int number = index++;
        // Skipped lines still advance index, which keeps the numbering stable; their status words
        // are not looked at.
        if (stopped || number < from)
            return;
        Line line{static_cast<Kind>(kind), type, record, r, String()};
        // A malformed status word fails a delivery whatever the output asks for.
        if (kind == DELIVERY)
            line.formatted = formattedStatus(r);
        else if (kind == DSN)
            line.formatted = childData(r, "status");
        if (kind == DELIVERY || kind == DSN)
            line.withStatus = r->findChild(SSTR("status"), nullptr) != nullptr;
        // Where this line starts, should it have to move to the next piece.
        const int32_t before = piece.length;
        if (!renderer.write(line))
            return;
        // With pieceBytes 100 and two lines of 90 bytes in all, a third of 30 makes 120: the piece
        // is cut back to 90 and handed over with a count of 2, and the third line starts the next
        // piece. The lines > 0 test lets a single line above the limit form a piece of its own
        // instead of handing over an empty one.
        if (lines > 0 && piece.length > pieceBytes) {
            String next(piece.substring(before));
            piece.SetLength(before);
            if (!take(piece, lines, number, false)) {
                stopped = true;
                return;
            }
            piece = std::move(next);
            lines = 0;
        }
        ++lines;
    });
    // The last call is made even when no line was produced, with an empty piece and a count of 0,
    // so the receiver always learns of the end unless it stopped earlier. Its result is ignored.
    if (!stopped)
        take(piece, lines, index, true);
}

int CsvRecordFormatter::countRecords(const StringMap& records, int from) const
{
    int lines = 0;
    int index = 0;
    eachLine([&](int, const char* type, const XmlNode*, const XmlNode*) {
        // index advances for every line, whether or not its type is wanted, to match the numbers
        // getPieces hands out.
        if (index++ >= from && records.get(StringDsc(type)))
            ++lines;
    });
    return lines;
}

// The comparison respects case. Any other action, or none, gives "?", a line that is written only
// if the map has a list under that name.
String CsvRecordFormatter::getRecordType(const XmlNode& perRcptStat)
{
    String action = childData(&perRcptStat, "action");
    if (action.equals(SSTR("relayed")) || action.equals(SSTR("delivered")))
        return String(SSTR("d"));
    if (action.equals(SSTR("failed")))
        return String(SSTR("b"));
    if (action.equals(SSTR("delayed")))
        return String(SSTR("t"));
    return String(SSTR("?"));
}

void CsvRecordFormatter::appendField(String& out, const StringDsc& text)
{
    // Nothing is written, not even quotes, so an empty field shows as two adjacent commas.
    if (text.isEmpty())
        return;
    // Control bytes from outside are written \xHH, as in a vmta field; tab,
    // CR and LF keep their place in a quoted field.
    String escaped;
    // Refers to the input until a byte needs escaping, so ordinary text is not copied; escaped is
    // declared first because value may come to point into it.
    StringDsc value = text;
    for (int i = 0; i < text.length; ++i) {
        if (!keepsItsByte(static_cast<unsigned char>(text[i]))) {
            escaped.appendHexEscaped(text, keepsItsByte);
            value = escaped;
            break;
        }
    }
    bool quote = false;
    for (int i = 0; i < value.length && !quote; ++i) {
        char c = value[i];
        // A tab alone does not call for quotes.
        quote = c == ',' || c == '"' || c == '\n' || c == '\r';
    }
    if (!quote) {
        out.append(value);
        return;
    }
    out.append('"');
    int start = 0;
    for (int i = 0; i < value.length; ++i) {
        if (value[i] == '"') {
            // Copies up to and including the quote, then adds a second one: a"b,c is written as
            // "a""b,c".
            out.append(StringDsc(value.pointer + start, i + 1 - start));
            out.append('"');
            start = i + 1;
        }
    }
    out.append(StringDsc(value.pointer + start, value.length - start));
    out.append('"');
}

void CsvRecordFormatter::appendTimeField(String& out, const StringDsc& text, bool isoTimes)
{
    if (text.isEmpty())
        return;
    if (!isoTimes) {
        // Passed on exactly as stored, with neither a digit check nor escaping.
        out.append(text);
        return;
    }
    uint64_t seconds = 0;
    for (int i = 0; i < text.length; ++i) {
        char c = text[i];
        // With ISO times, text that is not purely digits, such as "-1", leaves the field empty.
        if (c < '0' || c > '9')
            return;
        seconds = seconds * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so seconds cannot overflow its 64 bits however long the text
        // is; 4294967295 is still accepted, 4294967296 leaves the field empty.
        if (seconds > 0xffffffffu)
            return;
    }
    out.append(BinaryTime::fromTimet(static_cast<time_t>(seconds)).formatLocalWithTimeZone());
}

// The result points into either text or cut, so the caller must keep both while using it. A
// shortened value, mark included, is exactly kMaxShared bytes long.
StringDsc CsvRecordFormatter::boundShared(const StringDsc& text, String& cut)
{
    if (text.length <= kMaxShared)
        return text;
    constexpr int kMark = static_cast<int>(sizeof kCutMark) - 1;
    cut = String(StringDsc(text.pointer, kMaxShared - kMark));
    cut.append(kCutMark);
    return cut;
}

String CsvRecordFormatter::formatArfField(const XmlNode& fbl, const StringDsc& name)
{
    String result;
    for (XmlNode* f = fbl.findChild(SSTR("arfField"), nullptr); f; f = fbl.findChild(SSTR("arfField"), f)) {
        if (!childData(f, "name").equalsIgnoreCase(name))
            continue;
        String content = childData(f, "content");
        // Empty values before the first non-empty one vanish, but later ones keep their comma: "",
        // "a", "", "b" gives "a,,b". The first value is taken whatever its length, since the bound
        // is tested only when joining.
        if (result.isEmpty()) {
            result = content;
            continue;
        }
        // Whole values only, while the join stays within its bound.
        if (result.length + 1 + content.length > kMaxArfJoin)
            break;
        result.append(',').append(content);
    }
    return result;
}
