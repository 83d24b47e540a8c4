// The settings of the bounce processor or of the feedback-loop processor.
#pragma once

#include <string_view>
#include <vector>

#include "config/FilterAddressList.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "util/ArgList.h"
#include "util/LinkedList.h"
#include "util/StringMap.h"

class EmailFilterThreadConfig : public Object {
public:
    // The sender of the JMRP complaint provider's complaints.
    static constexpr const char* kDefaultJmrpSender = "staff@hotmail.com";

    // Deliver flag off, empty lists and sets, no address list.
    EmailFilterThreadConfig();

    // One directive of a processor block: deliver-email, forward-errors-to
    // forward-unmatched-to or jmrp-sender (first argument only); ParseException
    // "unknown directive \"<name>\"" for any other name. A refused line
    // changes nothing.
    void set(const StringDsc& name, const ArgList& args);
    // The names set accepts, in its table's order.
    static std::vector<std::string_view> directiveNames();

    bool getDeliverEmail() const { return _deliverEmail; }
    // The addresses as written, StringObjects in directive order.
    Ptr<LinkedList> getErrorAddresses() const { return _errorAddresses; }
    Ptr<LinkedList> getUnmatchedAddresses() const { return _unmatchedAddresses; }
    // Header fields whose values the processor's filters record.
    Ptr<StringSet> getHeaderNames() const { return _headerNames; }
    // Feedback-report fields the complaint filter records.
    Ptr<StringSet> getReportFieldNames() const { return _reportFieldNames; }
    // The one address from which JMRP complaints are accepted.
    const String& getJmrpSender() const { return _jmrpSender; }

    // The processor's address-list; null until a block sets one.
    Ptr<FilterAddressList> addressList;

private:
    struct Directives;

    bool _deliverEmail;
    Ptr<LinkedList> _errorAddresses;
    Ptr<LinkedList> _unmatchedAddresses;
    Ptr<StringSet> _headerNames;
    Ptr<StringSet> _reportFieldNames;
    String _jmrpSender;
};
