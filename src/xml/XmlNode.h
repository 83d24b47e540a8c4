// An element of an XML tree: a name, its character data and its children.
// No attributes are kept.
#pragma once

#include "lang/String.h"
#include "util/Item.h"
#include "xml/XmlProcessor.h"

class LineWriter;

class XmlNode : public Item {
public:
    explicit XmlNode(const StringDsc& name) : _parent(nullptr) { _name = name; }
    XmlNode(const XmlNode&) = delete;
    XmlNode& operator=(const XmlNode&) = delete;
    // Deletes the whole subtree.
    ~XmlNode() override {}

    const String& getName() const noexcept { return _name; }
    const String& getData() const noexcept { return _data; }
    void appendData(const StringDsc& text) { _data.append(text); }
    void setData(const StringDsc& text) { _data = text; }
    XmlNode* getParent() const noexcept { return _parent; }

    // Moves node from its present parent (if any) to the end of this node's
    // children.
    void adopt(XmlNode* node);

    // The first child after `after` (from the first child when null) whose
    // name equals name without regard to case; null when there is none.
    XmlNode* findChild(const StringDsc& name, XmlNode* after) const;
    // The descendant reached by the dot-separated child names of path; this
    // node for an empty path; null when a step finds nothing.
    XmlNode* findPath(const CString& path);
    // The data of findPath(path), or "" when there is no such node.
    String findPathData(const CString& path) const;
    // The next sibling of the same name (without regard to case).
    XmlNode* nextSame();
    // The child after `after`, the first child for null; null at the end.
    XmlNode* nextChild(XmlNode* after) const;

    // Indented XML lines; depth 0 on the root prints a whole tree, a negative
    // depth prints only the children.
    void printXmlSubtree(LineWriter& out, int depth) const;
    // Lines of path="data" for the descendants.
    void printDomSubtree(LineWriter& out, const StringDsc& prefix) const;
    // Replays the subtree as events.
    void processXmlSubtree(XmlProcessor& processor) const;

private:
    String _name;
    String _data;
    XmlNode* _parent;
    List<XmlNode> _children;
};
