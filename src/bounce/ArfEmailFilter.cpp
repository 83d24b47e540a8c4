#include "bounce/ArfEmailFilter.h"

#include "bounce/ReportFields.h"

ArfEmailFilter::FilterContext::FilterContext(Ptr<StringSet const> headers, Ptr<StringSet const> fields)
    : record(new XmlTreeAccountingProcessor()), headerNames(headers), reportFieldNames(fields)
{
}

Ptr<MimeParser::Handler> ArfEmailFilter::FilterContext::newBodyHandler(const CString& contentType)
{
    if (contentType.equalsIgnoreCase("message/feedback-report"))
        return Ptr<MimeParser::Handler>(new FeedbackReportHandler(Ptr<FilterContext>(this)));
    if (contentType.equalsIgnoreCase("message/rfc822") || contentType.equalsIgnoreCase("text/rfc822-headers"))
        return Ptr<MimeParser::Handler>(new OrigHeadersHandler(Ptr<FilterContext>(this)));
    return Ptr<MimeParser::Handler>();
}

void ArfEmailFilter::FeedbackReportHandler::writeln(const StringDsc& line)
{
    if (line.isEmpty())
        return;
    XmlTreeAccountingProcessor& record = *_context->record;
    StringParser p(line);
    String name = parseHeaderName(p);
    if (_context->reportFieldNames && _context->reportFieldNames->contains(name)) {
        String content = trimWhiteSpace(p.remaining());
        if (!content.isEmpty()) {
            record.beginStruct(SSTR("arfField"));
            record.procString(SSTR("name"), name);
            record.procString(SSTR("content"), content);
            record.endStruct(SSTR("arfField"));
        }
    }
    if (name.equalsIgnoreCase("User-Agent") || name.equalsIgnoreCase("Feedback-Agent"))
        record.procString(SSTR("userAgent"), reportfields::restAfterBlanks(p));
    else if (name.equalsIgnoreCase("Original-Envelope-Id"))
        record.procString(SSTR("envId"), reportfields::restAfterBlanks(p));
    else if (name.equalsIgnoreCase("Reporting-MTA"))
        record.procString(SSTR("reportingMta"), reportfields::mtaValue(p));
    else if (name.equalsIgnoreCase("Source-IP"))
        record.procString(SSTR("sourceIp"), reportfields::restAfterBlanks(p));
    else if (name.equalsIgnoreCase("Original-Mail-From"))
        record.procString(SSTR("orig"), reportfields::addressOrText(p.remaining().trim()));
    else if (name.equalsIgnoreCase("Original-Rcpt-To"))
        record.procString(SSTR("rcpt"), reportfields::addressOrText(p.remaining().trim()));
}

void ArfEmailFilter::OrigHeadersHandler::writeln(const StringDsc& line)
{
    if (_done)
        return;
    if (!line.isEmpty() && !_boundary.isEmpty() && line.startsWith(_boundary)) {
        _context->returnedHeadersComplete = true;
        _done = true;
        return;
    }
    if (line.isEmpty()) {
        if (_firstLine)
            return;
        _context->returnedHeadersComplete = true;
        _done = true;
        return;
    }
    if (_firstLine) {
        _firstLine = false;
        if (line.startsWith(SSTR("From ")) || line.startsWith(SSTR(">From ")))
            return;
    }
    StringParser p(line);
    String name = parseHeaderName(p);
    if (_context->headerNames && _context->headerNames->contains(name)) {
        XmlTreeAccountingProcessor& record = *_context->record;
        record.beginStruct(SSTR("header"));
        record.procString(SSTR("name"), name);
        record.procString(SSTR("content"), p.remaining().trim());
        record.endStruct(SSTR("header"));
    }
    if (name.equalsIgnoreCase("Content-Type")) {
        String boundary;
        scanContentType(boundary, p);
        _boundary = boundary;
    }
}

ArfEmailFilter::ArfEmailFilter(Ptr<StringSet const> headerNames, Ptr<StringSet const> reportFieldNames)
    : _headerNames(headerNames), _reportFieldNames(reportFieldNames)
{
}

Ptr<XmlTree> ArfEmailFilter::filter(Ptr<EmailContentSender> email) const
{
    try {
        Ptr<FilterContext> context(new FilterContext(_headerNames, _reportFieldNames));
        XmlTreeAccountingProcessor& record = *context->record;
        record.beginStruct(SSTR("acct"));
        record.beginStruct(SSTR("fbl"));
        record.procString(SSTR("format"), SSTR("arf"));
        MimeParser parser(context);
        email->sendContent(parser);
        parser.close();
        if (!parser.getContentType().equalsIgnoreCase("multipart/report") ||
            !parser.getReportType().equalsIgnoreCase("feedback-report"))
            return Ptr<XmlTree>();
        if (!parser.isAtFinalBoundary() && (!context->reportSeen || !context->returnedHeadersComplete))
            throw ParseException(SSTR("Premature end of content"));
        if (!context->reportSeen)
            return Ptr<XmlTree>();
        if (!context->recordClosed) {
            record.endStruct(SSTR("fbl"));
            context->recordClosed = true;
        }
        return record.getTree();
    } catch (const InterruptedIOException&) {
        // Not a fault of the report: the worker gives the message back.
        throw;
    } catch (const IOException& e) {
        throw ParseException(e.getMessage());
    }
}
