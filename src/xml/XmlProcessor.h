// The event interface through which every piece of XML passes.
#pragma once

#include "lang/String.h"

class XmlProcessor {
public:
    virtual ~XmlProcessor() {}

    // An element starts. attributes is a null pointer or an array of name,
    // value, name, value, ... ended by a null pointer in a name position.
    virtual void beginElement(const CString& name, const char** attributes) = 0;
    // The element of that name ends.
    virtual void endElement(const CString& name) = 0;
    // Character data, entity references already decoded; may be empty and may
    // come in several calls for one element.
    virtual void handleData(const StringDsc& text) = 0;
};
