// Helpers of the bounce tests: a message held in memory as an email, and
// the accounting tree of a filter as one line of text.
#pragma once

#include <string>

#include "delivery/OutboundEmail.h"
#include "xml/XmlNode.h"
#include "xml/XmlTree.h"

namespace bouncefix {

inline std::string str(const StringDsc& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

// Sends its text in pieces of chunk bytes (all at once when 0).
class TextEmail : public EmailContentSender {
public:
    explicit TextEmail(std::string text, size_t chunk = 0) : _text(std::move(text)), _chunk(chunk) {}
    void sendContent(OutputStream& out) override
    {
        if (failWith)
            throw IOException(StringDsc(failWith));
        size_t step = _chunk ? _chunk : _text.size();
        for (size_t i = 0; i < _text.size(); i += step) {
            size_t n = std::min(step, _text.size() - i);
            out.write(StringDsc(_text.data() + i, static_cast<int32_t>(n)));
        }
    }
    const char* failWith = nullptr;

private:
    std::string _text;
    size_t _chunk;
};

// Lines joined with CR LF, each ended.
inline std::string crlf(std::initializer_list<const char*> lines)
{
    std::string out;
    for (const char* l : lines)
        out.append(l).append("\r\n");
    return out;
}

inline void render(std::string& out, const XmlNode* node)
{
    out.append(str(node->getName()));
    XmlNode* child = node->nextChild(nullptr);
    if (!child) {
        out.append("=").append(str(node->getData()));
        return;
    }
    out.append("{");
    bool first = true;
    for (; child; child = node->nextChild(child)) {
        if (!first)
            out.append(" ");
        first = false;
        render(out, child);
    }
    out.append("}");
}

// "acct{dsn{format=dsn r=...}}"; "null" for no tree.
inline std::string render(const Ptr<XmlTree>& tree)
{
    if (!tree)
        return "null";
    std::string out;
    render(out, tree->getRoot());
    return out;
}

}  // namespace bouncefix
