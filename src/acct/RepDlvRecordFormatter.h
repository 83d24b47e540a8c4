// The repDlv records (type 2) of an accounting tree: one per recipient for
// which a delivery status notification is generated, written in the binary
// accounting format.
#pragma once

#include "acct/AccountingProcessor.h"
#include "io/BinaryWriter.h"
#include "util/StringMap.h"
#include "xml/XmlTree.h"

class RepDlvRecordFormatter : public OldAccountingInfo {
public:
    // headers: the names of the captured headers to write; null writes all.
    RepDlvRecordFormatter(Ptr<XmlTree> tree, Ptr<StringSet const> headers) : _tree(tree), _headers(headers) {}

    // UnsupportedOperationException: the records compute their own lengths.
    int getAcctLength() const override;
    // One record per "perRcptStat" marked "report" 1 of every record element
    // whose source type is not "report"; nothing without a tree.
    void writeAcct(BinaryWriter& w) const override;
    // The record of one recipient. ParseException for a time or status that
    // is no number, RuntimeException for an unknown action or source type;
    // AssertionError without "timeLogged" or "timeQueued".
    void handleRecipient(BinaryWriter& w, XmlNode* element, XmlNode* rcpt) const;

    // "failed" 0, "delayed" 1, "delivered" 2, "relayed" 3, "expanded" 4,
    // compared exactly; RuntimeException otherwise.
    static int parseDsnAction(const StringDsc& text);

    Ptr<XmlTree> getTree() const { return _tree; }
    Ptr<StringSet const> getHeaders() const { return _headers; }

private:
    Ptr<XmlTree> _tree;
    Ptr<StringSet const> _headers;
};
