// Recognises complaint reports in the Abuse Reporting Format (multipart/report
// with report-type feedback-report) and records one "fbl" record with the
// report's fields and the chosen headers of the returned message.
#pragma once

#include "bounce/EmailFilter.h"
#include "bounce/ReportFields.h"

class ArfEmailFilter : public EmailFilter {
public:
    class FilterContext : public reportfields::ReportContext {
    public:
        FilterContext(Ptr<StringSet const> headerNames, Ptr<StringSet const> reportFieldNames);
        Ptr<MimeParser::Handler> newBodyHandler(const CString& contentType) override;

        Ptr<StringSet const> reportFieldNames;
        bool reportSeen = false;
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

    // Either set may be null: nothing of that kind is recorded.
    ArfEmailFilter(Ptr<StringSet const> headerNames, Ptr<StringSet const> reportFieldNames);
    Ptr<XmlTree> filter(Ptr<EmailContentSender> email) const override;

private:
    Ptr<StringSet const> _headerNames;
    Ptr<StringSet const> _reportFieldNames;
};
