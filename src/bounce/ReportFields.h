// Reading the values of report fields (delivery status and feedback report
// lines) after their name and colon, and the parts the report filters share.
#pragma once

#include <functional>

#include "acct/XmlTreeAccountingProcessor.h"
#include "bounce/MimeParser.h"
#include "delivery/OutboundEmail.h"
#include "lang/String.h"
#include "lang/StringParser.h"
#include "util/StringMap.h"
#include "xml/XmlTree.h"

namespace reportfields {

// Every value a report filter records has its white space normalised
// (MimeParser::Handler::trimWhiteSpace), so that no CR or LF a decoded part
// holds reaches a record.

// A token, ";" when it follows, and the rest with white space normalised.
String typedValue(StringParser& p);
// typedValue without a leading "dns;" (any case).
String mtaValue(StringParser& p);
// The rest of the line with white space normalised.
String restOfLine(StringParser& p);
// The first address of text in normal form, when its local part passes
// EmailAddress::checkValidLocalPart and no CR or LF (which only a decoded
// part holds) stands within it; otherwise text with white space normalised.
String addressOrText(const StringDsc& text);
// The value of a DSN recipient field: after "rfc822;" (any case) the
// addressOrText of the rest, otherwise typedValue.
String recipientValue(StringParser& p);

// The record of one report and what its handlers have seen.
class ReportContext : public MimeParser::Context {
public:
    // headerNames may be null: no header is recorded.
    explicit ReportContext(Ptr<StringSet const> headerNames);

    // Opens "acct", the kind's struct and its "format", writes the message
    // through a MIME parser and hands the closed parser to check, whose
    // tree is returned. IOException other than an interruption becomes
    // ParseException.
    Ptr<XmlTree> parse(Ptr<EmailContentSender> email, const CString& kind, const CString& format,
                       const std::function<Ptr<XmlTree>(MimeParser&)>& check);
    // Ends the kind's struct once and returns the tree.
    Ptr<XmlTree> closeRecord(const CString& kind);

    Ptr<XmlTreeAccountingProcessor> record;
    Ptr<StringSet const> headerNames;
    bool returnedHeadersComplete = false;
    bool recordClosed = false;
};

// The header block of the returned message: the chosen headers become
// "header" structs. It ends at an empty line or at a line beginning with the
// boundary of the block's own Content-Type.
class ReturnedHeadersHandler : public MimeParser::Handler {
public:
    // lenient: empty lines before the block and a first "From " or ">From "
    // line are skipped, and a Content-Type without boundary clears the one
    // seen before.
    ReturnedHeadersHandler(Ptr<ReportContext> context, bool lenient) : _context(context), _lenient(lenient) {}
    void writeln(const StringDsc& line) override;
    void close() override {}
    bool needsUnfoldedContents() const override { return true; }

private:
    Ptr<ReportContext> _context;
    bool _lenient;
    bool _firstLine = true;
    bool _done = false;
    String _boundary;
};

}  // namespace reportfields
