// The line writer in front of the spool writer on the data path of every
// received message: forwards everything unchanged and, while the header
// section lasts, counts the header lines named Received (for the hop limit).
#pragma once

#include <vector>

#include "io/LineWriter.h"

class SmtpReceptionFilter : public LineWriter {
public:
    explicit SmtpReceptionFilter(LineWriter& target) : _target(target) { reset(); }

    // Back to the start of a message: in the headers, nothing counted.
    void reset();

    // An empty piece is not forwarded.
    void write(const StringDsc& piece) override;
    // An empty line with nothing before it ends the header section.
    void writeln(const StringDsc& text) override;

    bool isInHeaders() const { return _inHeaders; }
    int getReceivedCount() const { return _receivedCount; }

    // Authentication-Results fields whose authserv-id is this name (case
    // ignored) are dropped from the header; empty: none are.
    void setOwnAuthservId(const StringDsc& id) { _ownAuthservId = id; }
    // The end of the data: a field held back for its check is passed on.
    void endOfMessage();

    // The authserv-id of an Authentication-Results field value.
    static String authservId(const StringDsc& value);

private:
    // A whole header line, held back while a field may be dropped.
    void headerLine(const StringDsc& line);
    void releaseHeld();
    // Advances the match of "received" at the start of the line.
    void process(const StringDsc& piece);

    LineWriter& _target;
    // Letters of "received" matched so far (0 to 8); 9: the line is done.
    int _scanState;
    bool _inHeaders;
    int _receivedCount;
    String _ownAuthservId;
    // The pieces of the current header line.
    String _line;
    // The lines of an Authentication-Results field not yet passed on.
    std::vector<String> _held;
};
