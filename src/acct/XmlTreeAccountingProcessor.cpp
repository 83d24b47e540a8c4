/*
 * Passes the fields of an accounting event to a tree builder, with procString opening, filling and
 * closing an element through beginStruct and endStruct. The caller opens "acct" first and closes
 * everything inside it before getTree, which closes "acct" itself.
 */
#include "acct/XmlTreeAccountingProcessor.h"

void XmlTreeAccountingProcessor::beginStruct(const StringDsc& name, const char* const*)
{
    String text(name);
    _builder.beginElement(CString(text.c_str(), text.length), nullptr);
}

void XmlTreeAccountingProcessor::endStruct(const StringDsc& name)
{
    String text(name);
    try {
        _builder.endElement(CString(text.c_str(), text.length));
    } catch (const InvalidObjectException& e) {
        throw BadXmlException(e.getMessage());
    }
}

void XmlTreeAccountingProcessor::procString(const StringDsc& name, const StringDsc& value)
{
    beginStruct(name);
    _builder.handleData(value);
    endStruct(name);
}

Ptr<XmlTree> XmlTreeAccountingProcessor::getTree()
{
    if (!_tree) {
        endStruct(SSTR("acct"));
        _tree = _builder.getTree();
    }
    return _tree;
}
