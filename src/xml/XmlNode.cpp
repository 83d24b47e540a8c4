/*
 * Links named elements into a tree, then searches, prints or replays it. A node's place is
 * recorded twice, in its parent's child list and in its own _parent, and adopt changes both
 * together. Searches by name go through findChild: findPath uses it once for each step, and
 * nextSame resumes it behind the node itself. Printing and replaying recurse, so stack use grows
 * with the depth of the tree.
 */
#include "xml/XmlNode.h"

#include "io/LineWriter.h"
#include "xml/Xml.h"

namespace {

char lowerAscii(char c) noexcept
{
    // Does not depend on the locale; bytes outside 'A' to 'Z' must match exactly.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Same length and equal bytes apart from ASCII case.
bool sameName(const StringDsc& a, const StringDsc& b) noexcept
{
    if (a.length != b.length)
        return false;
    for (int32_t i = 0; i < a.length; ++i) {
        if (lowerAscii(a.pointer[i]) != lowerAscii(b.pointer[i]))
            return false;
    }
    return true;
}

}  // namespace

void XmlNode::adopt(XmlNode* node)
{
    // The node must leave its old list before it is appended to the new one. It must not be this
    // node or an ancestor of it, which would close the tree into a ring.
    if (node->_parent)
        node->_parent->_children.Unlink(node);
    node->_parent = this;
    _children.Append(node);
}

XmlNode* XmlNode::findChild(const StringDsc& name, XmlNode* after) const
{
    for (XmlNode* child = _children.Next(after); child; child = _children.Next(child)) {
        if (sameName(child->_name, name))
            return child;
    }
    return nullptr;
}

XmlNode* XmlNode::findPath(const CString& path)
{
    XmlNode* node = this;
    int32_t start = 0;
    while (start < path.length) {
        int32_t dot = path.indexOf('.', start);
        int32_t end = dot < 0 ? path.length : dot;
        node = node->findChild(StringDsc(path.pointer + start, end - start), nullptr);
        // For "a.b" the first round finds "a" and sets start to 2; the second sees no dot and
        // returns the child "b". After a trailing dot, as in "a.", the loop ends and "a" itself is
        // returned.
        if (!node || dot < 0)
            return node;
        start = dot + 1;
    }
    return node;
}

String XmlNode::findPathData(const CString& path) const
{
    // findPath changes nothing; it is non-const because it may return this node itself.
    XmlNode* node = const_cast<XmlNode*>(this)->findPath(path);
    return node ? String(node->_data) : String();
}

XmlNode* XmlNode::nextSame()
{
    return _parent ? _parent->findChild(_name, this) : nullptr;
}

XmlNode* XmlNode::nextChild(XmlNode* after) const
{
    return _children.Next(after);
}

void XmlNode::printXmlSubtree(LineWriter& out, int depth) const
{
    // A depth of -1 leaves out this node's own tags, and its children start at depth 0 without
    // indent.
    if (depth >= 0) {
        String line;
        line.Pad(2 * depth, ' ', 0);
        line.append('<').append(_name).append('>').append(Xml::encode(_data));
        if (_children.IsEmpty()) {
            line.append(SSTR("</")).append(_name).append('>');
            out.writeln(line);
            return;
        }
        out.writeln(line);
    }
    for (XmlNode* child = _children.First(); child; child = _children.Next(child))
        child->printXmlSubtree(out, depth + 1);
    if (depth >= 0) {
        String line;
        line.Pad(2 * depth, ' ', 0);
        line.append(SSTR("</")).append(_name).append('>');
        out.writeln(line);
    }
}

void XmlNode::printDomSubtree(LineWriter& out, const StringDsc& prefix) const
{
    for (XmlNode* child = _children.First(); child; child = _children.Next(child)) {
        String path(prefix);
        if (!prefix.isEmpty())
            path.append('.');
        path.append(child->_name);
        // An inner node without data gets no line of its own, but a childless one does, even when
        // empty. If "a" holds only "b" with data 1, the output is a.b="1" alone.
        if (!child->_data.isEmpty() || child->_children.IsEmpty()) {
            String line(path);
            line.append(SSTR("=\"")).append(child->_data).append('"');
            out.writeln(line);
        }
        child->printDomSubtree(out, path);
    }
}

void XmlNode::processXmlSubtree(XmlProcessor& processor) const
{
    processor.beginElement(_name, nullptr);
    for (XmlNode* child = _children.First(); child; child = _children.Next(child))
        child->processXmlSubtree(processor);
    // The data is kept as one string, so it goes out in a single call after the children, wherever
    // its parts stood among them.
    if (!_data.isEmpty())
        processor.handleData(_data);
    processor.endElement(_name);
}
