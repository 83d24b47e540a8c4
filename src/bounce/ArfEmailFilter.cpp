/*
 * Turns a feedback report mail into an "fbl" record. filter runs the parser with a FilterContext,
 * whose newBodyHandler picks a handler for each body part; the handlers add their fields to the
 * context's shared record and note what they have seen. The function given to parse then decides
 * from these notes whether the record is closed and returned, the mail is no such report (null),
 * or it broke off too early (ParseException).
 */
#include "bounce/ArfEmailFilter.h"

ArfEmailFilter::FilterContext::FilterContext(Ptr<StringSet const> headers, Ptr<StringSet const> fields)
    : ReportContext(headers), reportFieldNames(fields)
{
}

// Each handler holds a counted pointer to this context, so the record it writes to outlives the
// parser's use of it. Other part types get a null handler.
Ptr<MimeParser::Handler> ArfEmailFilter::FilterContext::newBodyHandler(const CString& contentType)
{
    if (contentType.equalsIgnoreCase("message/feedback-report"))
        return Ptr<MimeParser::Handler>(new FeedbackReportHandler(Ptr<FilterContext>(this)));
    if (contentType.equalsIgnoreCase("message/rfc822") || contentType.equalsIgnoreCase("text/rfc822-headers"))
        return Ptr<MimeParser::Handler>(new reportfields::ReturnedHeadersHandler(Ptr<FilterContext>(this), true));
    return Ptr<MimeParser::Handler>();
}

// Takes one report field per call; needsUnfoldedContents asks for folded fields to be joined
// first, so the name is expected at the start of every line.
void ArfEmailFilter::FeedbackReportHandler::writeln(const StringDsc& line)
{
    if (line.isEmpty())
        return;
    XmlTreeAccountingProcessor& record = *_context->record;
    StringParser p(line);
    String name = parseHeaderName(p);
    // Independent of the chain below: a User-Agent line that is also in the configured set is
    // recorded twice, as an "arfField" and as "userAgent". A configured field with blank content
    // is left out.
    if (_context->reportFieldNames && _context->reportFieldNames->contains(name)) {
        String content = trimWhiteSpace(p.remaining());
        if (!content.isEmpty()) {
            record.beginStruct(SSTR("arfField"));
            record.procString(SSTR("name"), name);
            record.procString(SSTR("content"), content);
            record.endStruct(SSTR("arfField"));
        }
    }
    // Names are compared without regard to case, and a name outside this list adds nothing here.
    if (name.equalsIgnoreCase("User-Agent") || name.equalsIgnoreCase("Feedback-Agent"))
        record.procString(SSTR("userAgent"), reportfields::restOfLine(p));
    else if (name.equalsIgnoreCase("Original-Envelope-Id"))
        record.procString(SSTR("envId"), reportfields::restOfLine(p));
    else if (name.equalsIgnoreCase("Reporting-MTA"))
        record.procString(SSTR("reportingMta"), reportfields::mtaValue(p));
    else if (name.equalsIgnoreCase("Source-IP"))
        record.procString(SSTR("sourceIp"), reportfields::restOfLine(p));
    else if (name.equalsIgnoreCase("Original-Mail-From"))
        record.procString(SSTR("orig"), reportfields::addressOrText(p.remaining()));
    else if (name.equalsIgnoreCase("Original-Rcpt-To"))
        record.procString(SSTR("rcpt"), reportfields::addressOrText(p.remaining()));
}

ArfEmailFilter::ArfEmailFilter(Ptr<StringSet const> headerNames, Ptr<StringSet const> reportFieldNames)
    : _headerNames(headerNames), _reportFieldNames(reportFieldNames)
{
}

Ptr<XmlTree> ArfEmailFilter::filter(Ptr<EmailContentSender> email) const
{
    Ptr<FilterContext> context(new FilterContext(_headerNames, _reportFieldNames));
    return context->parse(email, SSTR("fbl"), SSTR("arf"), [&](MimeParser& parser) {
        if (!parser.getContentType().equalsIgnoreCase("multipart/report") ||
            !parser.getReportType().equalsIgnoreCase("feedback-report"))
            return Ptr<XmlTree>();
        // A mail cut off before its final boundary is still accepted if the report part was closed
        // and the returned headers are complete, as when only the returned message's body is
        // truncated.
        if (!parser.isAtFinalBoundary() && (!context->reportSeen || !context->returnedHeadersComplete))
            throw ParseException(SSTR("Premature end of content"));
        // Reached only at the final boundary: the mail is whole but had no feedback part, so it is
        // treated as not a report rather than as an error.
        if (!context->reportSeen)
            return Ptr<XmlTree>();
        return context->closeRecord(SSTR("fbl"));
    });
}
