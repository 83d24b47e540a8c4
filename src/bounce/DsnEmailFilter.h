// Recognises RFC 3464 delivery status notifications (multipart/report with
// report-type delivery-status) and records one "dsn" record with a
// "perRcptStat" per recipient block and the chosen headers of the returned
// message.
#pragma once

#include "acct/XmlTreeAccountingProcessor.h"
#include "bounce/EmailFilter.h"
#include "bounce/MimeParser.h"
#include "util/Pattern.h"
#include "util/StringMap.h"

class DsnEmailFilter : public EmailFilter {
public:
    class FilterContext : public MimeParser::Context {
    public:
        FilterContext(Ptr<StringSet const> headerNames, Ptr<Pattern> replyLine);
        Ptr<MimeParser::Handler> newBodyHandler(const CString& contentType) override;

        Ptr<StringSet const> headerNames;
        Ptr<Pattern> replyLine;
        Ptr<XmlTreeAccountingProcessor> record;
        bool deliveryStatusComplete = false;
        bool returnedHeadersComplete = false;
        bool recordClosed = false;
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

    class OrigHeadersHandler : public MimeParser::Handler {
    public:
        explicit OrigHeadersHandler(Ptr<FilterContext> context) : _context(context), _done(false) {}
        void writeln(const StringDsc& line) override;
        void close() override {}
        bool needsUnfoldedContents() const override { return true; }

    private:
        Ptr<FilterContext> _context;
        bool _done;
        String _delimiter;
    };

    // headerNames may be null: no header is recorded.
    explicit DsnEmailFilter(Ptr<StringSet const> headerNames);
    Ptr<XmlTree> filter(Ptr<EmailContentSender> email) const override;

private:
    Ptr<StringSet const> _headerNames;
    Ptr<Pattern> _replyLine;
};
