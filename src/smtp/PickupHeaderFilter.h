// The envelope of a plain pickup file: the header fields "x-sender",
// "x-sender-override" and "x-receiver" are taken out of the message on its
// way to the spool writer, and their addresses kept as the originator and
// the recipients.
#pragma once

#include "lang/Exception.h"
#include "spool/AbstractHeaderFilter.h"
#include "util/LinkedList.h"

// A pickup file that cannot be taken; the file goes to the bad-mail
// directory.
class PickupException : public RuntimeException {
public:
    using RuntimeException::RuntimeException;
};

class PickupHeaderFilter : public AbstractHeaderFilter {
public:
    explicit PickupHeaderFilter(LineWriter& next);
    ~PickupHeaderFilter() override = default;

    // True for the three envelope names, case ignored.
    bool shouldFilter(const StringDsc& name) const override;
    // One envelope field; PickupException for a duplicate sender field or an
    // address that does not parse.
    void filter(const StringDsc& name, const StringDsc& beforeColon, const StringDsc& value) override;

    // Empty for the null sender and when no sender field was given.
    String getOriginator() const { return _originator; }
    // StringObject items in file order.
    Ptr<ListIterator> getRecipients() const { return _recipients->iterator(); }
    int getRecipientCount() const { return _recipients->size(); }

private:
    // The first address of value; an empty one is EmptyEmailAddressException.
    static String addressOf(const StringDsc& value);

    String _originator;
    Ptr<LinkedList> _recipients;
    bool _senderSeen;
    bool _overrideSeen;
};
