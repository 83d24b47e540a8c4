/*
 * Parses a mail as it streams in, without holding it whole. Bytes go through _splitter and
 * _joiner, which make bounded lines, to the root PartHandler. That handler reads headers until an
 * empty line, then passes body lines to _current, which is either a nested PartHandler or the
 * handler chosen by the context, wrapped in decoders as needed. Each handler in the chain may hold
 * back text until it knows how the text ends, so close() has to be called to get the last of it
 * delivered.
 */
#include "bounce/MimeParser.h"

#include "lang/CharSet.h"
#include "net/Base64Decoder.h"
#include "net/QuotedPrintable.h"

namespace {

constexpr CharSet kBlanks(" \t");
constexpr CharSet kWhiteSpace(" \t\r\n");
constexpr CharSet kNameStop(" \t:");
// A CR or LF, which only a decoded part can hold, counts as a blank.
constexpr CharSet kTokenStop(" \t\r\n()<>@,;:\\\"/[]?=");

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The bytes from the cursor up to the first one of stop, or to the end.
String takeUntil(StringParser& p, const CharSet& stop)
{
    const char* start = p.remainingPointer();
    while (!p.atEnd() && !stop.contains(p.current()))
        p.advance();
    return String(StringDsc(start, static_cast<int32_t>(p.remainingPointer() - start)));
}

// The line without its leading blanks.
StringDsc skipBlanks(const StringDsc& line)
{
    int i = 0;
    while (i < line.length && isBlank(line[i]))
        ++i;
    return line.substring(i);
}

// A continuation line joined to the field it continues: one space for its
// leading blanks.
void appendContinuation(String& field, const StringDsc& line)
{
    MimeParser::Handler::appendWithinBound(field, SSTR(" "));
    MimeParser::Handler::appendWithinBound(field, skipBlanks(line));
}

// Base64 text gathered before it is decoded, in bytes.
constexpr int32_t kBase64Batch = 4096;

// Both soft-break pieces and whole lines are decoded here; the caller must not pass an escape that
// is cut in half.
String decodeQuotedPrintable(const StringDsc& text)
{
    return QuotedPrintable::decode(text, QuotedPrintable::strict);
}

// The length of text up to an "=" whose two hex digits are not both in it
// (a soft break cut the escape), or the whole length.
int32_t completeEscapes(const StringDsc& text)
{
    int32_t i = 0;
    for (;;) {
        int32_t equals = text.indexOf('=', i);
        if (equals < 0)
            return text.length;
        if (equals + 3 > text.length)
            return equals;
        i = equals + 3;
    }
}

}  // namespace

// ---- scanners

String MimeParser::Handler::parseHeaderName(StringParser& p)
{
    // Blanks between the name and the colon are accepted, so "Subject : x" gives "Subject". On
    // return the cursor stands just after the colon, where callers go on reading the value.
    String name = takeUntil(p, kNameStop);
    p.skip(kBlanks);
    if (p.skipChar(':'))
        return name;
    String message(SSTR("Syntax error in header name: ':' missing\nposition=0x"));
    // The position has to be taken before the cursor is set back to the start for the dump.
    message.appendHex(static_cast<unsigned long long>(p.getPosition()));
    message.append('\n');
    // The dump shows the start of the text only: a huge field must not make
    // a huger message.
    int shown = p.getLength() < kMaxDumpBytes ? p.getLength() : kMaxDumpBytes;
    p.setPosition(0);
    message.append(String::dumpMemory(p.remainingPointer(), shown));
    if (shown < p.getLength()) {
        message.append(SSTR("... ("));
        message.append(p.getLength());
        message.append(SSTR(" bytes)\n"));
    }
    throw ParseException(message);
}

// Returns an empty token, without an error, if the cursor stands at a stop character or at the
// end. scanParameter() uses that as the end of the list.
String MimeParser::Handler::scanToken(StringParser& p)
{
    p.skip(kWhiteSpace);
    String token = takeUntil(p, kTokenStop);
    p.skip(kWhiteSpace);
    return token;
}

String MimeParser::Handler::scanQuotedOrToken(StringParser& p)
{
    p.skip(kBlanks);
    if (p.current() != '"' || p.atEnd())
        return scanToken(p);
    p.advance();
    String value;
    while (!p.atEnd() && p.current() != '"') {
        char c = p.current();
        p.advance();
        // A backslash makes the next character literal, so a\"b between quotes yields a"b. A text
        // ending right after the backslash is refused, but a missing closing quote is accepted.
        if (c == '\\') {
            if (p.atEnd())
                throw ParseException(SSTR("string too short"));
            c = p.current();
            p.advance();
        }
        value.append(c);
    }
    p.skipChar('"');
    p.skip(kBlanks);
    return value;
}

bool MimeParser::Handler::scanParameter(String& name, String& value, StringParser& p)
{
    name = scanToken(p);
    if (name.isEmpty())
        return false;
    p.skip(kBlanks);
    if (!p.skipChar('='))
        throw ParseException(SSTR("Syntax error in parameter: '=' missing"));
    value = scanQuotedOrToken(p);
    return true;
}

// The result is just type and subtype, with blanks around the slash removed and parameters left
// unread, so callers can compare it whole with a name such as "message/rfc822".
String MimeParser::Handler::scanType(StringParser& p)
{
    String type = scanToken(p);
    if (!p.skipChar('/'))
        throw ParseException(SSTR("Syntax error in content type: '/' missing"));
    type.append('/');
    type.append(scanToken(p));
    return type;
}

// Runs of white space inside the text shrink to one blank as well, so "  a \t b " becomes "a b".
String MimeParser::Handler::trimWhiteSpace(const StringDsc& text)
{
    String out;
    int i = 0;
    while (i < text.length) {
        while (i < text.length && kWhiteSpace.contains(text[i]))
            ++i;
        int start = i;
        while (i < text.length && !kWhiteSpace.contains(text[i]))
            ++i;
        if (i > start) {
            if (!out.isEmpty())
                out.append(' ');
            out.append(text.substring(start, i));
        }
    }
    return out;
}

void MimeParser::Handler::appendWithinBound(String& field, const StringDsc& text)
{
    // The cut mark takes a field over the limit, so later calls return here and the mark is added
    // once. With a limit of 10, a field of 8 bytes and a text of 5, two bytes are taken, then the
    // mark.
    if (field.length > kMaxLineBytes || text.isEmpty())
        return;
    int32_t room = kMaxLineBytes - field.length;
    if (text.length <= room) {
        field.append(text);
        return;
    }
    field.append(text.substring(0, room));
    field.append(kCutMark);
}

String MimeParser::Handler::scanContentType(String& reportType, String& boundary, StringParser& p)
{
    String type = scanType(p);
    p.skipChar(';');
    // Parameters of other types are not looked at, so a malformed one there does no harm and the
    // boundary stays empty.
    if (!type.startsWithIgnoreCase(SSTR("multipart/")))
        return type;
    String name;
    String value;
    while (scanParameter(name, value, p)) {
        if (name.equalsIgnoreCase("boundary")) {
            // Stored with the leading hyphens, ready to be compared with the start of a line:
            // boundary="abc" becomes "--abc". An empty delimiter means that the part is not a
            // multipart.
            boundary = SSTR("--");
            boundary.append(value);
        } else if (name.equalsIgnoreCase("report-type")) {
            reportType = value;
        }
        p.skipChar(';');
    }
    return type;
}

String MimeParser::Handler::scanContentType(String& boundary, StringParser& p)
{
    String reportType;
    return scanContentType(reportType, boundary, p);
}

// ---- the parser

MimeParser::MimeParser(Ptr<Context> context)
    : _root(new PartHandler(context, context->newRootHeaderHandler(), 0)), _joiner(Ptr<Handler>(_root)),
      _splitter(_joiner)
{
}

MimeParser::~MimeParser() = default;

void MimeParser::write(const StringDsc& bytes)
{
    _splitter.write(bytes);
}

void MimeParser::close()
{
    // A last line without a line end may still sit in the splitter, so it is flushed before the
    // joiner closes the handlers.
    _splitter.flush();
    _joiner.close();
}

String MimeParser::getContentType() const
{
    return _root->getContentType();
}

String MimeParser::getReportType() const
{
    return _root->getReportType();
}

bool MimeParser::isAtFinalBoundary() const
{
    return _root->isAfterClosingBoundary();
}

// ---- lines

void MimeParser::LineJoiner::write(const StringDsc& text)
{
    Handler::appendWithinBound(_partial, text);
}

void MimeParser::LineJoiner::writeln(const StringDsc& text)
{
    try {
        // The usual case, a complete line of normal length, is passed on without a copy. A line
        // that came in pieces or is too long goes through the bounded field.
        if (_partial.isEmpty() && text.length <= kMaxLineBytes) {
            _target->writeln(text);
        } else {
            Handler::appendWithinBound(_partial, text);
            String line(std::move(_partial));
            // The member is emptied before the target runs, so an exception from the target leaves
            // no old text to be joined to the next line.
            _partial = String();
            _target->writeln(line);
        }
    } catch (const ParseException& e) {
        // Syntax errors of the handlers leave the line stage as a ParseIOException, the form in
        // which they travel through the writing side.
        throw ParseIOException(e.getMessage());
    }
}

void MimeParser::LineJoiner::close()
{
    try {
        if (!_partial.isEmpty()) {
            String line(std::move(_partial));
            _partial = String();
            _target->writeln(line);
        }
        _target->close();
    } catch (const ParseException& e) {
        throw ParseIOException(e.getMessage());
    }
}

// ---- parts

MimeParser::PartHandler::PartHandler(Ptr<Context> context, Ptr<HeaderHandler> headerHandler, int depth)
    : _context(context), _headerHandler(headerHandler), _state(InHeaders), _depth(depth)
{
}

// A header is handled only once the following line shows that it is complete, so whoever needs its
// effect, such as the delimiter, must call this first.
void MimeParser::PartHandler::flushPending()
{
    if (_pending.isEmpty())
        return;
    String field(std::move(_pending));
    _pending = String();
    handleHeader(field);
}

void MimeParser::PartHandler::openNestedPart()
{
    // The root has depth 0 and each nested part one more, so the deepest part allowed has depth
    // kMaxDepth. The limit also bounds the recursion of writeln() and close() through the chain of
    // parts.
    if (_depth >= kMaxDepth) {
        String message(SSTR("Syntax error: MIME parts nested deeper than "));
        message.append(kMaxDepth);
        message.append(SSTR(" levels"));
        throw ParseException(message);
    }
    // Nested parts get no header handler: only the top-level headers are reported to the context.
    _current = new PartHandler(_context, Ptr<HeaderHandler>(), _depth + 1);
}

void MimeParser::PartHandler::installBodyHandler()
{
    Ptr<Handler> handler = _context->newBodyHandler(_contentType);
    // Without a handler _current stays null and writeln() drops the lines of the body.
    if (!handler)
        return;
    // The wrapping order matters: the decoder ends up outermost, so lines are decoded first and
    // unfolded afterwards. The other way round, encoded text would be searched for continuation
    // lines.
    if (handler->needsUnfoldedContents())
        handler = new UnfoldingHandler(handler);
    if (_transferEncoding.equalsIgnoreCase("quoted-printable"))
        handler = new QPDecoder(handler);
    else if (_transferEncoding.equalsIgnoreCase("base64"))
        handler = new B64Decoder(handler);
    _current = handler;
}

void MimeParser::PartHandler::writeln(const StringDsc& line)
{
    switch (_state) {
    case InHeaders:
        if (line.isEmpty()) {
            flushPending();
            if (_headerHandler)
                _headerHandler->handleEndOfHeaders();
            _state = InBody;
            // A multipart has no body of its own; its parts are opened when delimiter lines
            // arrive.
            if (_delimiter.isEmpty())
                installBodyHandler();
            return;
        }
        // The header still pending may be the Content-Type that names the boundary. It has to be
        // handled before the next test, so that a delimiter following the headers without an empty
        // line is recognised.
        if (line.startsWith(SSTR("--")))
            flushPending();
        if (!_delimiter.isEmpty() && line.startsWith(_delimiter)) {
            if (_headerHandler)
                _headerHandler->handleEndOfHeaders();
            if (line.endsWith(SSTR("--"))) {
                _state = AfterClosingBoundary;
            } else {
                _state = InBody;
                openNestedPart();
            }
            return;
        }
        if (isBlank(line[0])) {
            appendContinuation(_pending, line);
            return;
        }
        flushPending();
        _pending = line;
        return;
    case InBody:
        // An outer part tests its delimiter before it passes a line on, so a nested part that
        // lacks its own closing line still ends here. Text before the first delimiter finds
        // _current null and is dropped.
        if (_delimiter.isEmpty() || !line.startsWith(_delimiter)) {
            if (_current)
                _current->writeln(line);
            return;
        }
        if (_current) {
            Ptr<Handler> done = _current;
            // Cleared before close() runs, so that a part whose close() throws is not closed a
            // second time.
            _current = nullptr;
            done->close();
        }
        if (line.endsWith(SSTR("--")))
            _state = AfterClosingBoundary;
        else
            openNestedPart();
        return;
    case AfterClosingBoundary:
        return;
    }
}

void MimeParser::PartHandler::close()
{
    // The state is left as it is, so the end of the input does not pass for a closing boundary.
    flushPending();
    if (_current)
        _current->close();
}

void MimeParser::PartHandler::handleHeader(const StringDsc& field)
{
    StringParser p(field);
    String name = parseHeaderName(p);
    // The header handler gets the value before the scanners below move the cursor on.
    if (_headerHandler)
        _headerHandler->handleHeader(name, p.remaining().trim());
    if (name.equalsIgnoreCase("content-type"))
        _contentType = scanContentType(_reportType, _delimiter, p);
    else if (name.equalsIgnoreCase("content-transfer-encoding"))
        _transferEncoding = scanToken(p);
}

// ---- decoding and unfolding

void MimeParser::UnfoldingHandler::writeln(const StringDsc& line)
{
    // A line is held in _pending until the next one shows whether it is continued. Empty lines are
    // never held but follow the pending field at once, so the inner handler sees them in their
    // place.
    if (!line.isEmpty() && isBlank(line[0])) {
        appendContinuation(_pending, line);
        return;
    }
    if (!_pending.isEmpty()) {
        String field(std::move(_pending));
        _pending = String();
        _inner->writeln(field);
    }
    if (line.isEmpty())
        _inner->writeln(line);
    else
        _pending = line;
}

void MimeParser::UnfoldingHandler::close()
{
    if (!_pending.isEmpty()) {
        String field(std::move(_pending));
        _pending = String();
        _inner->writeln(field);
    }
    _inner->close();
}

void MimeParser::QPDecoder::writeln(const StringDsc& line)
{
    bool soft = !line.isEmpty() && line[line.length - 1] == '=';
    StringDsc body = soft ? line.substring(0, line.length - 1) : line;
    // Declared outside the block because body may refer to its bytes for the rest of the method.
    String joined;
    if (!_escape.isEmpty()) {
        joined = std::move(_escape);
        _escape = String();
        joined.append(body);
        body = joined;
    }
    if (soft) {
        // A soft break may cut an escape. From "ab=4=" the final "=" is removed, "ab" is decoded
        // and "=4" kept; a next line "1c" then reads "=41c", which decodes to "Ac", so the line
        // passed on is "abAc".
        int32_t complete = completeEscapes(body);
        appendWithinBound(_pending, decodeQuotedPrintable(body.substring(0, complete)));
        _escape = body.substring(complete);
        return;
    }
    if (_pending.isEmpty()) {
        _inner->writeln(decodeQuotedPrintable(body));
        return;
    }
    appendWithinBound(_pending, decodeQuotedPrintable(body));
    String text(std::move(_pending));
    _pending = String();
    _inner->writeln(text);
}

void MimeParser::QPDecoder::close()
{
    if (!_escape.isEmpty()) {
        // An escape that the end of the part left unfinished goes to the decoder as it stands.
        appendWithinBound(_pending, decodeQuotedPrintable(_escape));
        _escape = String();
    }
    if (!_pending.isEmpty()) {
        String text(std::move(_pending));
        _pending = String();
        _inner->writeln(text);
    }
    _inner->close();
}

void MimeParser::B64Decoder::decodeAndPass(const StringDsc& text)
{
    String decoded;
    try {
        decoded = Base64Decoder::decode(text);
    } catch (const IllegalArgumentException& e) {
        // The decoder's own exception type is changed to the one used for a report that cannot be
        // read.
        throw ParseException(e.getMessage());
    }
    _splitter.write(decoded);
}

void MimeParser::B64Decoder::decodeGroups()
{
    // Four characters decode on their own to three bytes, so just whole groups are taken: of 4098
    // gathered characters 4096 are decoded and 2 wait for the next line.
    int32_t whole = _text.length - _text.length % 4;
    if (whole == 0)
        return;
    decodeAndPass(_text.substring(0, whole));
    _text = String(_text.substring(whole));
    _started = true;
}

void MimeParser::B64Decoder::decodePadded()
{
    // After whole groups an "=" may only end the text, once or twice, and
    // adds nothing; anything else is refused as the whole text would be.
    if (_started && (_text.equals(SSTR("=")) || _text.equals(SSTR("=="))))
        return;
    decodeAndPass(_text);
}

void MimeParser::B64Decoder::writeln(const StringDsc& line)
{
    if (line.isEmpty())
        return;
    if (_padded) {
        _text.append(line);
        // Past the padded group and two "=", nothing can be valid.
        if (_text.length > 5)
            decodePadded();
        return;
    }
    int32_t equals = line.indexOf('=');
    int32_t before = _text.length;
    _text.append(line);
    if (equals < 0) {
        if (_text.length >= kBase64Batch)
            decodeGroups();
        return;
    }
    _padded = true;
    // Everything before the group that holds the first "=" is decoded at once. With 8 characters
    // held and a line "QQ==", the "=" is at 10 and its group starts at 8, so the 8 are decoded and
    // "QQ==" waits in _text, in case more text follows.
    int32_t position = before + equals;
    int32_t groupStart = position - position % 4;
    if (groupStart > 0) {
        decodeAndPass(_text.substring(0, groupStart));
        _text = String(_text.substring(groupStart));
        _started = true;
    }
    if (_text.length > 5)
        decodePadded();
}

void MimeParser::B64Decoder::close()
{
    // Text without padding can still be waiting here because it never filled a batch.
    if (_padded)
        decodePadded();
    else if (!_text.isEmpty())
        decodeAndPass(_text);
    _text = String();
    _joiner.close();
}
