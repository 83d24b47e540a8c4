// Helpers of the signing tests: an output stream into a std::string and a
// way to feed a canonicalizer or signer.
#pragma once

#include <string>

#include "io/OutputStream.h"
#include "lang/String.h"

class StringSink : public OutputStream {
public:
    void write(const StringDsc& data) override { text.append(data.pointer, static_cast<size_t>(data.length)); }
    void flush() override {}
    std::string text;
};

inline StringDsc dsc(const std::string& s)
{
    return StringDsc(s.data(), static_cast<int32_t>(s.size()));
}

inline std::string str(const StringDsc& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

// Writes text in pieces of at most chunk bytes (0: all at once).
inline void writeInChunks(OutputStream& out, const std::string& text, size_t chunk)
{
    if (chunk == 0) {
        out.write(dsc(text));
        return;
    }
    for (size_t i = 0; i < text.size(); i += chunk)
        out.write(dsc(text.substr(i, chunk)));
}

// A header field whose value holds about size bytes, folded into lines of
// 76 letters.
inline std::string foldedField(const std::string& name, size_t size)
{
    std::string field = name + ":";
    while (size > 0) {
        size_t n = size < 76 ? size : 76;
        field += (field.size() == name.size() + 1 ? " " : "\r\n\t") + std::string(n, 'a');
        size -= n;
    }
    return field + "\r\n";
}
