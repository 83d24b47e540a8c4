#include "bounce/JmrpEmailFilter.h"

#include "net/IpAddress.h"

JmrpEmailFilter::FilterContext::FilterContext(Ptr<StringSet> names)
    : headerNames(names), record(new XmlTreeAccountingProcessor())
{
}

Ptr<MimeParser::HeaderHandler> JmrpEmailFilter::FilterContext::newRootHeaderHandler()
{
    return Ptr<MimeParser::HeaderHandler>(new TopLevelHeaderHandler(Ptr<FilterContext>(this)));
}

Ptr<MimeParser::Handler> JmrpEmailFilter::FilterContext::newBodyHandler(const CString& contentType)
{
    if (contentType.equalsIgnoreCase("text/rfc822-headers") || contentType.equalsIgnoreCase("message/rfc822"))
        return Ptr<MimeParser::Handler>(new OrigHeadersHandler(Ptr<FilterContext>(this)));
    return Ptr<MimeParser::Handler>();
}

void JmrpEmailFilter::TopLevelHeaderHandler::handleHeader(const StringDsc& name, const StringDsc& value)
{
    if (name.equalsIgnoreCase("from"))
        _context->from = value;
    else if (name.equalsIgnoreCase("subject"))
        _context->subject = value;
}

void JmrpEmailFilter::OrigHeadersHandler::writeln(const StringDsc& line)
{
    if (_done)
        return;
    if (line.isEmpty() || (!_boundary.isEmpty() && line.startsWith(_boundary))) {
        _context->returnedHeadersComplete = true;
        _done = true;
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
    if (name.equalsIgnoreCase("content-type")) {
        String boundary;
        scanContentType(boundary, p);
        if (!boundary.isEmpty())
            _boundary = boundary;
    }
}

JmrpEmailFilter::JmrpEmailFilter(Ptr<StringSet> headerNames, const StringDsc& sender)
    : _headerNames(headerNames), _sender(sender),
      _subject(new Pattern(SSTR("^complaint about message from (\\S+)$"), Pattern::CASE_INSENSITIVE))
{
}

Ptr<XmlTree> JmrpEmailFilter::filter(Ptr<EmailContentSender> email) const
{
    try {
        Ptr<FilterContext> context(new FilterContext(_headerNames));
        XmlTreeAccountingProcessor& record = *context->record;
        record.beginStruct(SSTR("acct"));
        record.beginStruct(SSTR("fbl"));
        record.procString(SSTR("format"), SSTR("jmrp"));
        MimeParser parser(context);
        email->sendContent(parser);
        parser.close();
        if (!context->from.equalsIgnoreCase(_sender))
            return Ptr<XmlTree>();
        Ptr<Matcher> subject = _subject->matcher(context->subject);
        if (!subject->matches() || !parser.getContentType().equalsIgnoreCase("multipart/mixed"))
            return Ptr<XmlTree>();
        if (!parser.isAtFinalBoundary() || !context->returnedHeadersComplete)
            throw ParseException(SSTR("Premature end of content"));
        String ip = subject->group(1);
        try {
            IpAddress address(ip);
            record.procString(SSTR("sourceIp"), ip);
        } catch (const ParseException&) {
        }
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
