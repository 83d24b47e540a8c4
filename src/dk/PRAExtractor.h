// Finds the purported responsible address of a message (RFC 4407) and the
// header field it came from.
#pragma once

#include "dk/MessageSigners.h"
#include "io/LineSplitter.h"
#include "io/LineWriter.h"
#include "lang/String.h"
#include "spool/AbstractHeaderFilter.h"

class PRAExtractor : public MessageSigners::PRAExtractor {
public:
    PRAExtractor();
    PRAExtractor(const PRAExtractor&) = delete;
    PRAExtractor& operator=(const PRAExtractor&) = delete;

    // IllegalStateException "write invoked after getPRA" once a result was
    // asked for.
    void write(const StringDsc& data) override;
    void flush() override {}

    // The first call of either ends the input. Empty when there is none.
    String getPRA() override;
    String getHeader();

private:
    // Sees every header field; passes nothing on.
    class Filter : public AbstractHeaderFilter {
    public:
        Filter() : AbstractHeaderFilter(_dummy) {}
        bool shouldFilter(const StringDsc&) const override { return true; }
        void filter(const StringDsc& name, const StringDsc& beforeColon, const StringDsc& value) override;
        void endOfHeaders() override;
        // A field the choice does not read may be too long to keep; it still
        // counts for the order of the fields.
        bool dropOversizedField(const StringDsc& name) override;

        String pra;
        String header;
        bool headersEnded = false;

    private:
        NullLineWriter _dummy;
        int _fields = 0;
        String _from;
        int _fromCount = 0;
        String _sender;
        int _senderCount = 0;
        String _resentFrom;
        int _resentFromPosition = 0;
        String _resentSender;
        int _resentSenderPosition = 0;
        int _tracePosition = 0;
    };

    void finish();

    Filter _filter;
    LineSplitter _splitter;
    bool _done;
};
