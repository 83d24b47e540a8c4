// A report filter: recognises one kind of returned report (bounce or
// complaint) and turns it into an accounting tree.
#pragma once

#include "delivery/OutboundEmail.h"
#include "lang/Object.h"
#include "xml/XmlTree.h"

class EmailFilter : public Object {
public:
    // The tree ("acct" holding one "dsn" or "fbl" record) for a report of
    // this filter's kind, null for any other message; ParseException for a
    // report of its kind that cannot be read.
    virtual Ptr<XmlTree> filter(Ptr<EmailContentSender> email) const = 0;
};
