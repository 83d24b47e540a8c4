// A processor that records events as text, for comparing event streams.
#pragma once

#include <string>
#include <vector>

#include "xml/XmlProcessor.h"

class XmlRecorder : public XmlProcessor {
public:
    void beginElement(const CString& name, const char** attributes) override
    {
        std::string event = "B:" + std::string(name.pointer, name.length);
        // Keeps a null pointer apart from an empty list, which gives "[]"; the expected events
        // rely on this difference.
        if (attributes) {
            event += "[";
            // Names and values alternate up to a null name, so a name must always have a value
            // after it.
            for (const char** pair = attributes; *pair; pair += 2)
                event += std::string(pair[0]) + "=" + pair[1] + ";";
            event += "]";
        } else {
            event += "(null)";
        }
        events.push_back(event);
    }
    void endElement(const CString& name) override
    {
        events.push_back("E:" + std::string(name.pointer, name.length));
    }
    void handleData(const StringDsc& text) override
    {
        // Copies by length, so NUL bytes are kept.
        events.push_back("D:" + std::string(text.pointer, text.length));
    }

    std::vector<std::string> events;
};
