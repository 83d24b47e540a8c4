// A small event-driven XML parser: elements, attributes and character data,
// fed in pieces cut at any byte.
#pragma once

#include "lang/String.h"
#include "xml/XmlProcessor.h"

class XmlLiteParser {
public:
    explicit XmlLiteParser(XmlProcessor& processor) : _inTag(false), _maxPending(-1), _processor(processor) {}
    XmlLiteParser(const XmlLiteParser&) = delete;
    XmlLiteParser& operator=(const XmlLiteParser&) = delete;

    // Feeds the next piece of the document; events come out as soon as their
    // closing character has arrived. Malformed tags and references throw
    // ParseException; the parser is not used again after that.
    void parse(const StringDsc& chunk);

    // The most bytes of an unfinished tag or text run kept between pieces;
    // beyond it parse throws ParseException "Tag too long" or "Text too
    // long". -1 (the default) keeps any length.
    void setMaxPending(int32_t maxBytes) { _maxPending = maxBytes; }

    // Replaces the entity references in the first length bytes of buffer by
    // their characters, moving the rest down; stores the new length.
    static void decodeXmlInPlace(char* buffer, unsigned& length);

private:
    // One tag without its "<" and ">"; a NUL must follow the length bytes.
    void processTag(char* tag, unsigned length);

    // ParseException when the pending bytes exceed the limit.
    void checkPending() const;

    bool _inTag;
    int32_t _maxPending;
    String _pending;
    XmlProcessor& _processor;
};
