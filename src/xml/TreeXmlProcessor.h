// Builds an XmlTree from events.
#pragma once

#include "lang/Object.h"
#include "xml/XmlProcessor.h"
#include "xml/XmlTree.h"

class TreeXmlProcessor : public XmlProcessor {
public:
    TreeXmlProcessor() : _current(nullptr) {}
    TreeXmlProcessor(const TreeXmlProcessor&) = delete;
    TreeXmlProcessor& operator=(const TreeXmlProcessor&) = delete;
    ~TreeXmlProcessor() override {}

    // A top-level element starts a new tree, releasing any earlier one.
    void beginElement(const CString& name, const char** attributes) override;
    // InvalidObjectException when name is not the open element's name
    // (compared without regard to case); ignored when nothing is open.
    void endElement(const CString& name) override;
    void handleData(const StringDsc& text) override;

    // A tree exists and no element is open.
    bool isDone() const noexcept { return _tree && _current == nullptr; }
    // AssertionError unless isDone().
    Ptr<XmlTree> getTree();

private:
    Ptr<XmlTree> _tree;
    XmlNode* _current;
};
