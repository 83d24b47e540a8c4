// A counted XML tree owning its root node.
#pragma once

#include "lang/Object.h"
#include "xml/XmlNode.h"

class XmlTree : public Object {
public:
    // Takes ownership of root.
    explicit XmlTree(XmlNode* root) : _root(root) {}
    XmlTree(const XmlTree&) = delete;
    XmlTree& operator=(const XmlTree&) = delete;
    ~XmlTree() override { delete _root; }

    XmlNode* getRoot() const noexcept { return _root; }

private:
    XmlNode* _root;
};
