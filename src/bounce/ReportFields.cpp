/*
 * Normalises report field values and drives one report through the MIME parser into a record. The
 * value functions share a parser whose cursor stands behind the field's colon, and each reads on
 * from there. ReportContext holds the record and the flags that its handlers set while the message
 * is being written, and the check function judges them once the parser is closed.
 */
#include "bounce/ReportFields.h"

#include "bounce/MimeParser.h"
#include "config/EmailAddress.h"
#include "spool/AbstractHeaderFilter.h"

namespace reportfields {

// "smtp; 550  no  such user" becomes "smtp;550 no such user": the type and ";" are kept and the
// space behind them goes.
String typedValue(StringParser& p)
{
    String value = MimeParser::Handler::scanToken(p);
    if (p.skipChar(';'))
        value.append(';');
    value.append(MimeParser::Handler::trimWhiteSpace(p.remaining()));
    return value;
}

String mtaValue(StringParser& p)
{
    String value = typedValue(p);
    // typedValue has already removed white space around the ";", so cutting four characters is
    // enough: "dns; mx1" arrives as "dns;mx1" and leaves "mx1".
    if (value.startsWithIgnoreCase(SSTR("dns;")))
        return String(value.substring(4));
    return value;
}

String restOfLine(StringParser& p)
{
    return MimeParser::Handler::trimWhiteSpace(p.remaining());
}

String addressOrText(const StringDsc& text)
{
    try {
        StringParser parser(text);
        AbstractHeaderFilter::ExtractedAddress found = AbstractHeaderFilter::extractAddress(parser);
        // The address parser skips a CR or LF as folding white space and
        // would join the words it separates into another address.
        StringDsc span = text.substring(found.start, found.end);
        if (span.indexOf('\r') >= 0 || span.indexOf('\n') >= 0)
            return MimeParser::Handler::trimWhiteSpace(text);
        found.address.checkValidLocalPart();
        return found.address.toString();
    } catch (const EmailAddressException&) {
        return MimeParser::Handler::trimWhiteSpace(text);
    }
}

String recipientValue(StringParser& p)
{
    int32_t start = p.getPosition();
    if (MimeParser::Handler::scanToken(p).equalsIgnoreCase("rfc822") && p.skipChar(';'))
        return addressOrText(p.remaining());
    // The failed test has already moved the cursor past the token, so it goes back for typedValue
    // to read the type again.
    p.setPosition(start);
    return typedValue(p);
}

ReportContext::ReportContext(Ptr<StringSet const> names)
    : record(new XmlTreeAccountingProcessor()), headerNames(names)
{
}

// Opens the structs anew on each call, so a context serves one report.
Ptr<XmlTree> ReportContext::parse(Ptr<EmailContentSender> email, const CString& kind, const CString& format,
                                  const std::function<Ptr<XmlTree>(MimeParser&)>& check)
{
    try {
        record->beginStruct(SSTR("acct"));
        record->beginStruct(kind);
        record->procString(SSTR("format"), format);
        MimeParser parser(Ptr<MimeParser::Context>(this));
        email->sendContent(parser);
        // Must come before check, since closing delivers a last unterminated line and may still
        // change what the handlers have seen.
        parser.close();
        return check(parser);
    } catch (const InterruptedIOException&) {
        // Not a fault of the report: the worker gives the message back.
        throw;
    } catch (const IOException& e) {
        // The parser's own syntax errors arrive here as ParseIOException and leave with their
        // message kept.
        throw ParseException(e.getMessage());
    }
}

Ptr<XmlTree> ReportContext::closeRecord(const CString& kind)
{
    // Several callers may end the record; only the first ends the struct, so begin and end stay
    // paired.
    if (!recordClosed) {
        record->endStruct(kind);
        recordClosed = true;
    }
    return record->getTree();
}

void ReturnedHeadersHandler::writeln(const StringDsc& line)
{
    if (_done || (line.isEmpty() && _lenient && _firstLine))
        return;
    // The boundary includes its leading "--". While it is empty it must not be compared, because
    // every line begins with an empty string.
    if (line.isEmpty() || (!_boundary.isEmpty() && line.startsWith(_boundary))) {
        _context->returnedHeadersComplete = true;
        _done = true;
        return;
    }
    if (_firstLine) {
        // Cleared before the "From " test, so at most one such line is skipped. It is no header
        // field, and parseHeaderName throws when the colon is missing.
        _firstLine = false;
        if (_lenient && (line.startsWith(SSTR("From ")) || line.startsWith(SSTR(">From "))))
            return;
    }
    StringParser p(line);
    String name = parseHeaderName(p);
    if (_context->headerNames && _context->headerNames->contains(name)) {
        XmlTreeAccountingProcessor& out = *_context->record;
        out.beginStruct(SSTR("header"));
        out.procString(SSTR("name"), name);
        out.procString(SSTR("content"), restOfLine(p));
        out.endStruct(SSTR("header"));
    }
    if (name.equalsIgnoreCase("Content-Type")) {
        String boundary;
        scanContentType(boundary, p);
        // In strict mode a Content-Type without boundary keeps the earlier one. With boundary=abc,
        // a later line beginning with "--abc" ends the block even without an empty line.
        if (_lenient || !boundary.isEmpty())
            _boundary = boundary;
    }
}

}  // namespace reportfields
