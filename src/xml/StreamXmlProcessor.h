// Writes XML events as compact XML text to an output stream.
#pragma once

#include "xml/XmlProcessor.h"

class OutputStream;

class StreamXmlProcessor : public XmlProcessor {
public:
    // The stream is neither owned nor flushed.
    explicit StreamXmlProcessor(OutputStream& out) : _out(out) {}
    StreamXmlProcessor(const StreamXmlProcessor&) = delete;
    StreamXmlProcessor& operator=(const StreamXmlProcessor&) = delete;
    ~StreamXmlProcessor() override {}

    // Names are written as they are; attribute values and data escaped with
    // Xml::encode. Every value pointer of a pair must be non-null.
    void beginElement(const CString& name, const char** attributes) override;
    void endElement(const CString& name) override;
    void handleData(const StringDsc& text) override;

private:
    OutputStream& _out;
};
