/*
 * Works out, byte by byte, which parts of an SMTP conversation a trace must hide. Both entry
 * points run through pass, which feeds step; step keeps one line state per direction, and endLine
 * closes a line at its line feed. The directions share _clientDirection, which is -1 outside an
 * AUTH exchange: an AUTH line sets it and a final reply from the other side clears it. Bytes must
 * therefore arrive in true stream order across both directions, though they may be cut into calls
 * at any point.
 */
#include "net/AuthTraceMask.h"

#include <cstring>

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Reads five bytes of head, so step calls it only once headLength has reached 5.
bool startsAuth(const char* head)
{
    return StringDsc(head, 4).equalsIgnoreCase("AUTH") && isBlank(head[4]);
}

bool isFinalReply(const char* head, int length)
{
    if (length < 4 || !isDigit(head[0]) || !isDigit(head[1]) || !isDigit(head[2]))
        return false;
    // A hyphen here marks a reply that continues: "535-" leaves the exchange open, "535 " ends it.
    if (head[3] != ' ' && head[3] != '\r' && head[3] != '\n')
        return false;
    // 334 is a challenge; 250 never answers AUTH but may answer a command
    // pipelined before it (RSET), so neither ends the exchange.
    return std::memcmp(head, "334", 3) != 0 && std::memcmp(head, "250", 3) != 0;
}

}  // namespace

void AuthTraceMask::reset() noexcept
{
    for (LineState& line : _lines) {
        line.headLength = 0;
        line.maskRest = false;
        line.authPhase = 0;
    }
    _clientDirection = -1;
}

void AuthTraceMask::endLine(Direction direction) noexcept
{
    LineState& line = _lines[direction];
    // The head must be judged before its length is cleared below.
    if (_clientDirection >= 0 && direction != _clientDirection && isFinalReply(line.head, line.headLength))
        _clientDirection = -1;
    line.headLength = 0;
    line.maskRest = false;
    line.authPhase = 0;
}

bool AuthTraceMask::step(Direction direction, char c) noexcept
{
    LineState& line = _lines[direction];
    // Taken before this byte changes the state, so the blank that switches masking on stays
    // visible itself.
    bool hide = line.maskRest && c != '\r' && c != '\n';
    if (line.headLength < headSize)
        line.head[line.headLength++] = c;
    if (c == '\n') {
        endLine(direction);
        return hide;
    }
    if (line.maskRest)
        return hide;
    // headLength stops at headSize, so it is 1 only at a line's first byte.
    if (line.headLength == 1 && _clientDirection == direction) {
        // A client line within the exchange: hidden whole.
        line.maskRest = true;
        return c != '\r';
    }
    if (line.authPhase == 0) {
        // For "AUTH PLAIN abc" the fifth byte starts phase 1, "P" starts phase 2 and the next
        // blank sets maskRest, so the trace shows "AUTH PLAIN ***".
        if (line.headLength == 5 && _clientDirection < 0 && startsAuth(line.head)) {
            line.authPhase = 1;
            _clientDirection = direction;
        }
    } else if (line.authPhase == 1) {
        if (!isBlank(c))
            line.authPhase = 2;
    } else if (isBlank(c)) {
        // The initial response follows the mechanism.
        line.maskRest = true;
    }
    return false;
}

bool AuthTraceMask::mask(Direction direction, const char* data, int count, String& masked)
{
    return pass(direction, data, count, &masked);
}

void AuthTraceMask::track(Direction direction, const char* data, int count)
{
    pass(direction, data, count, nullptr);
}

bool AuthTraceMask::pass(Direction direction, const char* data, int count, String* masked)
{
    bool any = false;
    const LineState& line = _lines[direction];
    for (int i = 0; i < count; ++i) {
        // Past the head of a line that is neither masked nor an AUTH line
        // nothing matters up to its line feed.
        if (line.headLength >= headSize && line.authPhase == 0 && (!line.maskRest || masked == nullptr)) {
            // Without a line feed the rest can be dropped: the saved state already says that the
            // next call continues this line.
            const void* end = std::memchr(data + i, '\n', static_cast<size_t>(count - i));
            if (end == nullptr)
                break;
            i = static_cast<int>(static_cast<const char*>(end) - data);
        }
        if (step(direction, data[i]) && masked != nullptr) {
            // The copy is made at the first hidden byte only; otherwise masked is left untouched.
            if (!any) {
                *masked = StringDsc(data, count);
                any = true;
            }
            masked->wpointer()[i] = '*';
        }
    }
    return any;
}
