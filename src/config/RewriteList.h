// Rewrite lists: from-domain rules that give the sender's address a new
// domain, applied to the envelope sender and to From header fields.
#pragma once

#include <string_view>
#include <vector>

#include "config/DomainPattern.h"
#include "config/EmailAddress.h"
#include "io/TraceSink.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "util/ArgList.h"
#include "util/Item.h"

class RewriteList : public Object {
public:
    class RewriteRule : public DomainPatternItem {
    public:
        // EmailDomainException for a bad pattern or an invalid new domain.
        RewriteRule(const StringDsc& pattern, const StringDsc& newDomain);
        ~RewriteRule() override;

        const String& getNewDomain() const { return _newDomain; }

    private:
        String _newDomain;
    };

    // ConfigurationException "invalid rewrite list name" (empty) or "rewrite
    // list name may not include white space".
    explicit RewriteList(const StringDsc& name);
    ~RewriteList() override;

    String getName() const { return _name; }

    // One line of the block: from-domain PATTERN DOMAIN. ParseException
    // "unknown directive" or "Invalid domain name: <message>".
    void set(const CString& name, const ArgList& args, const Ptr<TraceSink>& sink);
    // The names set accepts, in its table's order.
    static std::vector<std::string_view> directiveNames();

    // The results are empty when nothing is to be rewritten (keep the text as
    // received).
    // local part "@" new domain of the first rule matching the domain.
    String rewriteFromDomain(const EmailAddress& address) const;
    // The envelope sender; the null sender (empty) is never rewritten.
    String rewriteMailFrom(const StringDsc& sender) const;
    // A From field's value with its matching addresses replaced, every other
    // byte kept.
    String rewriteHeader(const StringDsc& name, const StringDsc& value) const;

private:
    struct Directives;

    String _name;
    List<RewriteRule> _rules;
};
