#include "net/AuthTraceMask.h"

#include <cstring>

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool startsAuth(const char* head)
{
    return StringDsc(head, 5).equalsIgnoreCase("AUTH ");
}

bool isFinalReply(const char* head, int length)
{
    if (length < 4 || !isDigit(head[0]) || !isDigit(head[1]) || !isDigit(head[2]))
        return false;
    if (head[3] != ' ' && head[3] != '\r' && head[3] != '\n')
        return false;
    return std::memcmp(head, "334", 3) != 0;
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
    if (_clientDirection >= 0 && direction != _clientDirection && isFinalReply(line.head, line.headLength))
        _clientDirection = -1;
    line.headLength = 0;
    line.maskRest = false;
    line.authPhase = 0;
}

bool AuthTraceMask::step(Direction direction, char c) noexcept
{
    LineState& line = _lines[direction];
    bool hide = line.maskRest && c != '\r' && c != '\n';
    if (line.headLength < headSize)
        line.head[line.headLength++] = c;
    if (c == '\n') {
        endLine(direction);
        return hide;
    }
    if (line.maskRest)
        return hide;
    if (line.headLength == 1 && _clientDirection == direction) {
        // A client line within the exchange: hidden whole.
        line.maskRest = true;
        return c != '\r';
    }
    if (line.authPhase == 0) {
        if (line.headLength == 5 && _clientDirection < 0 && startsAuth(line.head)) {
            line.authPhase = 1;
            _clientDirection = direction;
        }
    } else if (line.authPhase == 1) {
        if (c != ' ')
            line.authPhase = 2;
    } else if (c == ' ') {
        // The initial response follows the mechanism.
        line.maskRest = true;
    }
    return false;
}

bool AuthTraceMask::mask(Direction direction, const char* data, int count, String& masked)
{
    bool any = false;
    for (int i = 0; i < count; ++i) {
        if (step(direction, data[i])) {
            if (!any) {
                masked = StringDsc(data, count);
                any = true;
            }
            masked.wpointer()[i] = '*';
        }
    }
    return any;
}
