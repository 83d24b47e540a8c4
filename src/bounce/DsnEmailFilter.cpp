/*
 * Turns a delivery status report into one accounting record. filter() makes a fresh context for
 * each call and has it parse the mail; the parser asks newBodyHandler() for the handler of a
 * part's body. The delivery-status lines then drive a small state machine, in which a perRcptStat
 * struct is open exactly while the state is RecipientBlock or Diagnostic, so a change that leaves
 * those two states must also end the struct. The callback in filter() finally decides between
 * null, ParseException and the finished record.
 */
#include "bounce/DsnEmailFilter.h"

DsnEmailFilter::FilterContext::FilterContext(Ptr<StringSet const> names, Ptr<Pattern> pattern)
    : ReportContext(names), replyLine(pattern)
{
}

Ptr<MimeParser::Handler> DsnEmailFilter::FilterContext::newBodyHandler(const CString& contentType)
{
    if (contentType.equalsIgnoreCase("message/delivery-status"))
        return Ptr<MimeParser::Handler>(new DeliveryStatusHandler(Ptr<FilterContext>(this)));
    if (contentType.equalsIgnoreCase("text/rfc822-headers") || contentType.equalsIgnoreCase("message/rfc822"))
        return Ptr<MimeParser::Handler>(new reportfields::ReturnedHeadersHandler(Ptr<FilterContext>(this), false));
    // With a null handler the parser drops the part's body, as it does here for the human-readable
    // text.
    return Ptr<MimeParser::Handler>();
}

// ---- the machine-readable part

void DsnEmailFilter::DeliveryStatusHandler::writeDiag()
{
    _context->record->procString(SSTR("diag"), _diag);
}

void DsnEmailFilter::DeliveryStatusHandler::writeln(const StringDsc& line)
{
    XmlTreeAccountingProcessor& record = *_context->record;
    if (_state == Diagnostic && !line.isEmpty()) {
        // Some reports put the later lines of a multi-line reply unindented on lines of their own.
        // With "550-No such user" in _diag, a line "550 Try later" makes it "550-No such user 550
        // Try later".
        if (_context->replyLine->matches(line)) {
            appendWithinBound(_diag, SSTR(" "));
            appendWithinBound(_diag, trimWhiteSpace(line));
            return;
        }
        // Another line ends the diagnostic and is then handled below as an ordinary field of the
        // same block.
        writeDiag();
        _state = RecipientBlock;
    }
    if (line.isEmpty()) {
        switch (_state) {
        case PerMessage:
            _state = BetweenBlocks;
            break;
        case Diagnostic:
            writeDiag();
            [[fallthrough]];
        case RecipientBlock:
            record.endStruct(SSTR("perRcptStat"));
            _state = BetweenBlocks;
            break;
        default:
            break;
        }
        return;
    }
    switch (_state) {
    case PerMessage: {
        StringParser p(line);
        // A line without ':' raises a ParseException that is not caught here, unlike in the
        // recipient blocks.
        String name = parseHeaderName(p);
        if (name.equalsIgnoreCase("Original-Envelope-Id"))
            record.procString(SSTR("envId"), reportfields::restOfLine(p));
        else if (name.equalsIgnoreCase("Reporting-MTA"))
            record.procString(SSTR("repMta"), reportfields::mtaValue(p));
        return;
    }
    case BetweenBlocks: {
        StringParser p(line);
        // The name is parsed once just as a test, so that stray text after a blank line opens no
        // empty struct.
        try {
            parseHeaderName(p);
        } catch (const ParseException&) {
            _state = Skipping;
            return;
        }
        record.beginStruct(SSTR("perRcptStat"));
        _state = RecipientBlock;
        recipientField(line);
        return;
    }
    case RecipientBlock:
        recipientField(line);
        return;
    default:
        return;
    }
}

void DsnEmailFilter::DeliveryStatusHandler::recipientField(const StringDsc& line)
{
    XmlTreeAccountingProcessor& record = *_context->record;
    StringParser p(line);
    String name;
    try {
        name = parseHeaderName(p);
    } catch (const ParseException&) {
        record.endStruct(SSTR("perRcptStat"));
        _state = Skipping;
        return;
    }
    if (name.equalsIgnoreCase("Original-Recipient")) {
        record.procString(SSTR("or"), reportfields::recipientValue(p));
    } else if (name.equalsIgnoreCase("Final-Recipient")) {
        record.procString(SSTR("r"), reportfields::recipientValue(p));
    } else if (name.equalsIgnoreCase("Action")) {
        record.procString(SSTR("action"), scanToken(p));
    } else if (name.equalsIgnoreCase("Status")) {
        record.procString(SSTR("status"), trimWhiteSpace(p.remaining()));
    } else if (name.equalsIgnoreCase("Remote-MTA")) {
        record.procString(SSTR("remMta"), reportfields::mtaValue(p));
    } else if (name.equalsIgnoreCase("Diagnostic-Code")) {
        _diag = reportfields::typedValue(p);
        // The value is held back, since reply lines may follow; writeln() or close() writes it
        // once they end.
        _state = Diagnostic;
    }
}

void DsnEmailFilter::DeliveryStatusHandler::close()
{
    if (_state == Diagnostic)
        writeDiag();
    if (_state == Diagnostic || _state == RecipientBlock)
        _context->record->endStruct(SSTR("perRcptStat"));
    _state = Skipping;
    _context->deliveryStatusComplete = true;
}

// ---- the filter

DsnEmailFilter::DsnEmailFilter(Ptr<StringSet const> headerNames)
    : _headerNames(headerNames), _replyLine(new Pattern(SSTR("^\\d\\d\\d[- ]"), 0))
{
}

Ptr<XmlTree> DsnEmailFilter::filter(Ptr<EmailContentSender> email) const
{
    Ptr<FilterContext> context(new FilterContext(_headerNames, _replyLine));
    return context->parse(email, SSTR("dsn"), SSTR("dsn"), [&](MimeParser& parser) {
        if (!parser.getContentType().equalsIgnoreCase("multipart/report") ||
            !parser.getReportType().equalsIgnoreCase("delivery-status"))
            return Ptr<XmlTree>();
        // A missing closing boundary is tolerated if both the status part and the returned headers
        // were read to their end.
        if (!parser.isAtFinalBoundary() && (!context->deliveryStatusComplete || !context->returnedHeadersComplete))
            throw ParseException(SSTR("Premature end of content"));
        return context->closeRecord(SSTR("dsn"));
    });
}
