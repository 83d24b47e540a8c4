// A line reader over a text, for the console tests and the request fuzz
// target (so without gtest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "console/HttpServletRequest.h"
#include "net/SocketEOFException.h"

namespace consoletest {

// Reads lines out of a text as the server's reader reads them from a
// connection: a line keeps its line end; at the limit a line comes back cut,
// without its line end; a line that meets the end of the text without a line
// end throws SocketEOFException.
class StringRequestReader : public HttpServletRequest::LimitedLineReader {
public:
    explicit StringRequestReader(std::string text) : _text(std::move(text)) {}

    bool readLine(String& line) override
    {
        size_t stop = _text.size();
        if (_limit >= 0 && static_cast<size_t>(_limit) < stop)
            stop = static_cast<size_t>(_limit);
        if (_pos >= stop)
            return false;
        size_t lf = _text.find('\n', _pos);
        size_t end;
        if (lf != std::string::npos && lf < stop)
            end = lf + 1;
        else if (_limit >= 0 && stop == static_cast<size_t>(_limit))
            end = stop;
        else
            throw SocketEOFException();
        line = StringDsc(_text.data() + _pos, static_cast<int32_t>(end - _pos));
        _pos = end;
        return true;
    }
    void setLimit(int32_t n) override { _limit = static_cast<int64_t>(_pos) + n; }
    void close() override {}

    // The number of bytes taken so far.
    size_t position() const { return _pos; }

private:
    std::string _text;
    size_t _pos = 0;
    int64_t _limit = -1;
};

}  // namespace consoletest
