// Builds the accounting tree of one event: every structure becomes an
// element, every field an element whose text is its value.
#pragma once

#include "acct/AccountingProcessor.h"
#include "lang/Exception.h"
#include "xml/TreeXmlProcessor.h"

class XmlTreeAccountingProcessor : public AccountingProcessor {
public:
    // Structures closed out of order.
    class BadXmlException : public Error {
    public:
        using Error::Error;
    };

    XmlTreeAccountingProcessor() = default;

    void beginStruct(const StringDsc& name, const char* const* attributes) override;
    // The innermost open element must have that name (case ignored); does
    // nothing when none is open.
    void endStruct(const StringDsc& name) override;
    void handleWarning(uint32_t, int64_t) override {}
    void procString(const StringDsc& name, const StringDsc& value) override;
    using AccountingProcessor::beginStruct;

    // Closes "acct" on the first call and returns the finished tree; later
    // calls return the same tree.
    Ptr<XmlTree> getTree();

private:
    TreeXmlProcessor _builder;
    Ptr<XmlTree> _tree;
};
