// Recognises RFC 3464 delivery status notifications (multipart/report with
// report-type delivery-status) and records one "dsn" record with a
// "perRcptStat" per recipient block and the chosen headers of the returned
// message.
#pragma once

#include "bounce/EmailFilter.h"
#include "bounce/ReportFields.h"
#include "util/Pattern.h"

class DsnEmailFilter : public EmailFilter {
public:
    class FilterContext : public reportfields::ReportContext {
    public:
        FilterContext(Ptr<StringSet const> headerNames, Ptr<Pattern> replyLine);
        Ptr<MimeParser::Handler> newBodyHandler(const CString& contentType) override;

        Ptr<Pattern> replyLine;
        bool deliveryStatusComplete = false;
    };

    class DeliveryStatusHandler : public MimeParser::Handler {
    public:
        explicit DeliveryStatusHandler(Ptr<FilterContext> context) : _context(context), _state(PerMessage) {}
        void writeln(const StringDsc& line) override;
        void close() override;
        bool needsUnfoldedContents() const override { return true; }

    private:
        enum State { PerMessage, BetweenBlocks, RecipientBlock, Diagnostic, Skipping };
        void recipientField(const StringDsc& line);
        void writeDiag();

        Ptr<FilterContext> _context;
        State _state;
        String _diag;
    };

    // headerNames may be null: no header is recorded.
    explicit DsnEmailFilter(Ptr<StringSet const> headerNames);
    Ptr<XmlTree> filter(Ptr<EmailContentSender> email) const override;

private:
    Ptr<StringSet const> _headerNames;
    Ptr<Pattern> _replyLine;
};
