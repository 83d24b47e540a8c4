/*
 * Gives sender addresses a new domain according to an ordered list of rules. Lines of the
 * configuration block add rules through set; rewriteFromDomain then looks for the first rule that
 * matches an address, and the envelope and header methods both rely on it. An empty result means
 * that the text stays as received, and addresses that cannot be parsed are treated that way too.
 */
#include "config/RewriteList.h"

#include "config/AddressListParser.h"
#include "config/DirectiveTable.h"
#include "lang/StringParser.h"

RewriteList::RewriteRule::RewriteRule(const StringDsc& pattern, const StringDsc& newDomain)
    : DomainPatternItem(pattern), _newDomain(newDomain)
{
    // Checked here so that no rule with an invalid target can enter a list.
    EmailAddress::checkValidDomain(newDomain);
}

RewriteList::RewriteRule::~RewriteRule() = default;

RewriteList::RewriteList(const StringDsc& name) : _name(name), _rules(true, true)
{
    if (name.isEmpty())
        throw ConfigurationException(SSTR("invalid rewrite list name"));
    if (name.indexOf(' ') >= 0 || name.indexOf('\t') >= 0)
        throw ConfigurationException(SSTR("rewrite list name may not include white space"));
}

RewriteList::~RewriteList() = default;

struct RewriteList::Directives {
    using Entry = NamedDirective<void (*)(RewriteList& list, const ArgList& args)>;
    static const Entry table[];
};

const RewriteList::Directives::Entry RewriteList::Directives::table[] = {
    {"from-domain",
     [](RewriteList& list, const ArgList& args) {
         ArgList::Arg* pattern = args.first();
         ArgList::Arg* domain = args.next(pattern);
         try {
             // An absent argument is passed on as an empty string, leaving the verdict to the
             // rule's constructor. A rule that throws there is never appended.
             list._rules.Append(new RewriteRule(pattern ? StringDsc(pattern->value) : StringDsc(),
                                                domain ? StringDsc(domain->value) : StringDsc()));
         } catch (const EmailDomainException& e) {
             String message(SSTR("Invalid domain name: "));
             message.append(e.getMessage());
             // Turned into a ParseException, the same type that an unknown directive raises.
             throw ParseException(message);
         }
     }},
};

void RewriteList::set(const CString& name, const ArgList& args, const Ptr<TraceSink>&)
{
    const Directives::Entry* directive = findDirective(Directives::table, name);
    if (!directive)
        throw ParseException(SSTR("unknown directive"));
    directive->apply(*this, args);
}

std::vector<std::string_view> RewriteList::directiveNames()
{
    return directiveNamesOf(Directives::table);
}

String RewriteList::rewriteFromDomain(const EmailAddress& address) const
{
    String localPart = address.getLocalPart();
    // The null sender (and any address without a local part) stays as it is.
    if (localPart.isEmpty())
        return String();
    String domain = address.getDomain();
    // The first match ends the search, so the order of the lines matters: a narrow pattern has to
    // stand before a broader one that covers it.
    for (RewriteRule* rule = _rules.First(); rule; rule = _rules.Next(rule)) {
        if (rule->matches(domain)) {
            localPart.append('@').append(rule->getNewDomain());
            return localPart;
        }
    }
    return String();
}

String RewriteList::rewriteMailFrom(const StringDsc& sender) const
{
    try {
        return rewriteFromDomain(EmailAddress(sender));
    } catch (const EmailAddressException&) {
        // A sender that is no valid address is not an error here; it just stays unchanged.
        return String();
    }
}

String RewriteList::rewriteHeader(const StringDsc& name, const StringDsc& value) const
{
    if (!name.equalsIgnoreCase("From"))
        return String();
    String result;
    int32_t copied = 0;  // value is copied up to here
    bool replaced = false;
    StringParser parser(value);
    while (!parser.atEnd()) {
        AddressListParser::ExtractedAddress item{0, 0, EmailAddress()};
        try {
            // Each call must advance the parser, or the loop would not end.
            item = AddressListParser::extractAddress(parser);
        } catch (const EmailAddressException&) {
            continue;  // the parser has moved past the item
        }
        String rewritten = rewriteFromDomain(item.address);
        // Since copied stays where it is, the skipped text goes out with the next copy.
        if (rewritten.isEmpty())
            continue;
        // For an address at 5 to 18, the bytes from 0 up to 5 are copied, the new address follows,
        // and copying resumes at 18.
        result.append(value.substring(copied, item.start)).append(rewritten);
        copied = item.end;
        replaced = true;
    }
    if (!replaced)
        return String();
    // The text after the last replaced address.
    result.append(value.substring(copied));
    return result;
}
