// Keeps the secrets of an SMTP AUTH exchange out of a connection's data
// trace. The same rule serves both ends of a connection:
// - a line that begins with "AUTH" and a blank or tab (any case) starts the
//   exchange; the direction that carried it is the client's. What follows
//   the mechanism word on that line (the initial response) is masked;
// - while the exchange lasts, every further line in the client's direction
//   is masked whole (user name, password, digest, or "*");
// - the exchange ends with the first final reply in the other direction:
//   a line of three digits followed by a blank or the line end, other
//   than 334 (a challenge) and 250 (the reply to a command pipelined
//   before AUTH; AUTH itself succeeds with 235).
// Masked bytes show as '*'; CR and LF stay, so the counts and the line
// structure of the trace are unchanged.
#pragma once

#include "lang/String.h"

class AuthTraceMask {
public:
    enum Direction { Sent = 0, Read = 1 };

    AuthTraceMask() noexcept { reset(); }

    // Forgets every state: a new connection.
    void reset() noexcept;

    // Passes count bytes of one direction, in stream order. Returns true and
    // fills masked with the bytes as the trace may show them when anything
    // was masked; false when the bytes may be shown as they are.
    bool mask(Direction direction, const char* data, int count, String& masked);
    // Passes the bytes for the state alone (no trace is written), so that a
    // trace installed later starts from the true state of the connection.
    void track(Direction direction, const char* data, int count);

    // True while an exchange is under way.
    bool inExchange() const noexcept { return _clientDirection >= 0; }

private:
    static constexpr int headSize = 8;

    struct LineState {
        char head[headSize];
        int headLength;
        bool maskRest;
        // On an AUTH line: 1 after "AUTH ", 2 within the mechanism word.
        int authPhase;
    };

    // mask and track; masked null: the state alone.
    bool pass(Direction direction, const char* data, int count, String* masked);
    // Updates the state for one byte; true when it is to be masked.
    bool step(Direction direction, char c) noexcept;
    void endLine(Direction direction) noexcept;

    LineState _lines[2];
    int _clientDirection;
};
