// Helpers shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lang/Exception.h"
#include "lang/String.h"

namespace fuzz {

// Inputs longer than this are cut: the parsers' cost grows with the input,
// and their faults show on short inputs.
constexpr size_t maxInput = 65536;

inline StringDsc text(const uint8_t* data, size_t size)
{
    return StringDsc(reinterpret_cast<const char*>(data), static_cast<int32_t>(size < maxInput ? size : maxInput));
}

inline std::string bytes(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size < maxInput ? size : maxInput);
}

// A parser's refusal of its input is expected; an index out of bounds is a
// parser that lost its place, and fails the run.
inline void refused(const Exception& e)
{
    if (dynamic_cast<const IndexOutOfBoundsException*>(&e)) {
        String shown = e.toString();
        std::fprintf(stderr, "fuzz: index out of bounds: %.*s\n", shown.length, shown.pointer);
        std::abort();
    }
}

// Splits the input into pieces whose lengths the first byte chooses, so
// that readers meet their input in blocks of every size.
class Pieces {
public:
    Pieces(const uint8_t* data, size_t size)
    {
        size = std::min(size, maxInput);
        if (size == 0)
            return;
        _step = data[0] % 64;
        _rest = bytes(data + 1, size - 1);
    }

    const std::string& all() const { return _rest; }
    // The next piece, empty at the end; the whole rest when the step is 0.
    StringDsc next()
    {
        size_t n = _step == 0 ? _rest.size() - _pos : std::min<size_t>(_step * 7 % 61 + 1, _rest.size() - _pos);
        StringDsc piece(_rest.data() + _pos, static_cast<int32_t>(n));
        _pos += n;
        return piece;
    }
    bool atEnd() const { return _pos >= _rest.size(); }
    // Every remaining piece to writer.write, in order.
    template <class Writer>
    void writeTo(Writer& writer)
    {
        while (!atEnd())
            writer.write(next());
    }
    unsigned step() const { return _step; }

private:
    std::string _rest;
    size_t _pos = 0;
    unsigned _step = 0;
};

}  // namespace fuzz
