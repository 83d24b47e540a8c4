/*
 * Recognises a complaint mail by its top-level headers and records the reported message's headers
 * and source IP. While the parser runs, the root header handler copies From and Subject into the
 * context, and the attached message goes to the returned-headers handler. The callback in filter()
 * then compares the collected values and returns null for a mail that does not fit.
 */
#include "bounce/JmrpEmailFilter.h"

#include "net/IpAddress.h"

JmrpEmailFilter::FilterContext::FilterContext(Ptr<StringSet> names)
    : ReportContext(names)
{
}

Ptr<MimeParser::HeaderHandler> JmrpEmailFilter::FilterContext::newRootHeaderHandler()
{
    return Ptr<MimeParser::HeaderHandler>(new TopLevelHeaderHandler(Ptr<FilterContext>(this)));
}

Ptr<MimeParser::Handler> JmrpEmailFilter::FilterContext::newBodyHandler(const CString& contentType)
{
    if (contentType.equalsIgnoreCase("text/rfc822-headers") || contentType.equalsIgnoreCase("message/rfc822"))
        return Ptr<MimeParser::Handler>(new reportfields::ReturnedHeadersHandler(Ptr<FilterContext>(this), false));
    return Ptr<MimeParser::Handler>();
}

void JmrpEmailFilter::TopLevelHeaderHandler::handleHeader(const StringDsc& name, const StringDsc& value)
{
    // The parser passes the value trimmed. If a header is repeated, the last one counts.
    if (name.equalsIgnoreCase("from"))
        _context->from = value;
    else if (name.equalsIgnoreCase("subject"))
        _context->subject = value;
}

JmrpEmailFilter::JmrpEmailFilter(Ptr<StringSet> headerNames, const StringDsc& sender)
    : _headerNames(headerNames), _sender(sender),
      _subject(new Pattern(SSTR("^complaint about message from (\\S+)$"), Pattern::CASE_INSENSITIVE))
{
}

Ptr<XmlTree> JmrpEmailFilter::filter(Ptr<EmailContentSender> email) const
{
    Ptr<FilterContext> context(new FilterContext(_headerNames));
    return context->parse(email, SSTR("fbl"), SSTR("jmrp"), [&](MimeParser& parser) {
        if (!context->from.equalsIgnoreCase(_sender))
            return Ptr<XmlTree>();
        Ptr<Matcher> subject = _subject->matcher(context->subject);
        if (!subject->matches() || !parser.getContentType().equalsIgnoreCase("multipart/mixed"))
            return Ptr<XmlTree>();
        // Tested after sender, subject and type, so that other mail cut short yields null and not
        // an error.
        if (!parser.isAtFinalBoundary() || !context->returnedHeadersComplete)
            throw ParseException(SSTR("Premature end of content"));
        String ip = subject->group(1);
        try {
            // The address is built just to check the text. The subject pattern takes any word, so
            // "unknown" gets this far too; the record is then written without a sourceIp.
            IpAddress address(ip);
            context->record->procString(SSTR("sourceIp"), ip);
        } catch (const ParseException&) {
        }
        return context->closeRecord(SSTR("fbl"));
    });
}
