// Recognises complaint reports in the Abuse Reporting Format (multipart/report
// with report-type feedback-report) and records one "fbl" record with the
// report's fields and the chosen headers of the returned message.
#pragma once

#include "acct/XmlTreeAccountingProcessor.h"
#include "bounce/EmailFilter.h"
#include "bounce/MimeParser.h"
#include "util/StringMap.h"

class ArfEmailFilter : public EmailFilter {
public:
    class FilterContext : public MimeParser::Context {
    public:
        FilterContext(Ptr<StringSet const> headerNames, Ptr<StringSet const> reportFieldNames);
        Ptr<MimeParser::Handler> newBodyHandler(const CString& contentType) override;

        Ptr<XmlTreeAccountingProcessor> record;
        Ptr<StringSet const> headerNames;
        Ptr<StringSet const> reportFieldNames;
        bool reportSeen = false;
        bool returnedHeadersComplete = false;
        bool recordClosed = false;
    };

    class FeedbackReportHandler : public MimeParser::Handler {
    public:
        explicit FeedbackReportHandler(Ptr<FilterContext> context) : _context(context) {}
        void writeln(const StringDsc& line) override;
        void close() override { _context->reportSeen = true; }
        bool needsUnfoldedContents() const override { return true; }

    private:
        Ptr<FilterContext> _context;
    };

    class OrigHeadersHandler : public MimeParser::Handler {
    public:
        explicit OrigHeadersHandler(Ptr<FilterContext> context) : _context(context) {}
        void writeln(const StringDsc& line) override;
        void close() override {}
        bool needsUnfoldedContents() const override { return true; }

    private:
        Ptr<FilterContext> _context;
        bool _firstLine = true;
        String _boundary;
        bool _done = false;
    };

    // Either set may be null: nothing of that kind is recorded.
    ArfEmailFilter(Ptr<StringSet const> headerNames, Ptr<StringSet const> reportFieldNames);
    Ptr<XmlTree> filter(Ptr<EmailContentSender> email) const override;

private:
    Ptr<StringSet const> _headerNames;
    Ptr<StringSet const> _reportFieldNames;
};
