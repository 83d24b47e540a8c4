// Renders the delivery records of one accounting tree as audit log lines:
// per final recipient outcome of a message with an "X-Vev-UniqueId" header,
// nine TAB-separated fields, each line ended by TAB LF.
#pragma once

#include "lang/String.h"
#include "xml/XmlNode.h"
#include "xml/XmlTree.h"

class VevAuditLogRecordFormatter {
public:
    explicit VevAuditLogRecordFormatter(Ptr<XmlTree> tree) : _tree(tree) {}

    // Every line of the tree, possibly none. RuntimeException for a status or
    // time that does not read; AssertionError for an unknown action.
    String getRecords() const;
    // Appends the line of one recipient (nothing for a delayed one).
    void formatRecipient(String& out, XmlNode* record, XmlNode* recipient, XmlNode* uniqueIdHeader) const;
    // Seconds since 1970 as YYYYMMDDhhmmss in UTC; empty for an empty text.
    static String formatTime(const CString& text);

private:
    Ptr<XmlTree> _tree;
};
