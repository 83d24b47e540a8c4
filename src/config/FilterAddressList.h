// The recipient addresses that belong to the bounce or the feedback-loop
// processor: whole domains and regular expressions on the whole address.
#pragma once

#include <string_view>
#include <vector>

#include "config/EmailAddress.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "util/ArgList.h"
#include "util/LinkedList.h"
#include "util/Pattern.h"
#include "util/StringMap.h"

class FilterAddressList : public Object {
public:
    FilterAddressList();
    ~FilterAddressList() override;

    // "domain NAME" or "address /regex/"; ParseException "unknown directive"
    // or "Invalid regular expression: <compiler message>".
    void set(const CString& name, const ArgList& args);
    // The names set accepts, in its table's order.
    static std::vector<std::string_view> directiveNames();

    // The domain is listed (whole domain, case ignored), or an address
    // expression is found in the address text.
    bool contains(const EmailAddress& address) const;

private:
    struct Directives;

    Ptr<StringSet> _domains;
    // One compiled Pattern per address line, in line order: each expression
    // is tested on its own, so its groups and back-references keep their
    // numbers.
    Ptr<LinkedList> _expressions;
};
