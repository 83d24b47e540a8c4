// Recognises the plain-text bounces of qmail servers ("Hi. This is the ..."
// with a paragraph per failed recipient beginning "<address>:") from the
// first 8192 bytes of the message; records one "dsn" record for the first
// failed recipient.
#pragma once

#include "bounce/EmailFilter.h"
#include "io/LineReader.h"
#include "util/Pattern.h"
#include "util/StringMap.h"

class QmailEmailFilter : public EmailFilter {
public:
    // Most bytes of a message that are read.
    static constexpr int kLimit = 8192;

    // headerNames may be null or empty: no header is recorded.
    explicit QmailEmailFilter(Ptr<StringSet const> headerNames);
    // IOException of the stored content passes through.
    Ptr<XmlTree> filter(Ptr<EmailContentSender> email) const override;

    // Reads up to and including an empty line, or to the end.
    static void skipUntilEmptyLine(Ptr<LineReader> reader);
    // The next non-empty line; false when the lines end first.
    static bool skipEmptyLinesAndRead(String& line, Ptr<LineReader> reader);

private:
    Ptr<StringSet const> _headerNames;
    Ptr<Pattern> _sender;
    Ptr<Pattern> _status;
};
