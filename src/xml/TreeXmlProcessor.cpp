/*
 * Grows a tree from events around a pointer to the innermost open element: a begin event adds a
 * child there and moves down, data is appended there, and an end event moves back up. Attributes
 * are dropped.
 */
#include "xml/TreeXmlProcessor.h"

#include "lang/Exception.h"
#include "lib/status.h"

void TreeXmlProcessor::beginElement(const CString& name, const char** /*attributes*/)
{
    XmlNode* node = new XmlNode(name);
    if (_current) {
        _current->adopt(node);
    } else {
        // Nothing owns the node until the tree has been made.
        try {
            _tree = new XmlTree(node);
        } catch (...) {
            delete node;
            throw;
        }
    }
    _current = node;
}

void TreeXmlProcessor::endElement(const CString& name)
{
    if (!_current)
        return;
    if (!name.equalsIgnoreCase(_current->getName())) {
        String message(SSTR("mismatched XML tag: expected \""));
        message.append(_current->getName()).append(SSTR("\" but is \"")).append(name).append('"');
        throw InvalidObjectException(message, StatusBinInvalidObject);
    }
    // The root has no parent, so its end leaves _current null, which isDone() needs.
    _current = _current->getParent();
}

void TreeXmlProcessor::handleData(const StringDsc& text)
{
    if (_current)
        _current->appendData(text);
}

Ptr<XmlTree> TreeXmlProcessor::getTree()
{
    OV_ASSERT(isDone());
    return _tree;
}
