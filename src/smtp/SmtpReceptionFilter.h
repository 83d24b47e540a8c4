// The line writer in front of the spool writer on the data path of every
// received message: forwards everything unchanged and, while the header
// section lasts, counts the header lines named Received (for the hop limit).
#pragma once

#include <cstdint>
#include <vector>

#include "io/LineWriter.h"

class SmtpReceptionFilter : public LineWriter {
public:
    // Bytes of an Authentication-Results field held back while its
    // authserv-id is unknown; a field whose id does not end within them is
    // dropped.
    static constexpr int64_t maxHeldLength = 1 << 20;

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
    // Where the bytes of the current header line go.
    enum Route {
        lineStart,  // none of the line seen yet
        gathering,  // into _line: it may start a field that is held back
        passing,    // to the target as they come
        dropping,   // nowhere
    };

    // A piece of a header line; ends: the line ends after it.
    void headerPiece(const StringDsc& piece, bool ends);
    void startLine(const StringDsc& piece);
    void gather(const StringDsc& piece, bool ends);
    // The held lines, each followed by CR LF.
    String heldField() const;
    // Passes the held lines on unless drop, and forgets them.
    void endHeld(bool drop);
    // Decides on the held field at its end.
    void releaseHeld();
    // Decides on the held field before its end, as it outgrew maxHeldLength.
    void decideEarly();
    // To the target, ending the line when ends; an empty piece is not sent.
    void pass(const StringDsc& text, bool ends);
    // Advances the match of "received" at the start of the line.
    void process(const StringDsc& piece);

    LineWriter& _target;
    // Letters of "received" matched so far (0 to 8); 9: the line is done.
    int _scanState;
    bool _inHeaders;
    int _receivedCount;
    String _ownAuthservId;
    Route _route;
    // The route of the further lines of a field decided before its end;
    // lineStart while none is.
    Route _fieldRoute;
    // The start of the current header line, while it is gathered.
    String _line;
    // The lines of an Authentication-Results field not yet passed on, and
    // their bytes with line ends.
    std::vector<String> _held;
    int64_t _heldLength;
};
