/*
 * Decides whether an IP address may send for a domain by evaluating the policy that the domain
 * publishes in TXT records. The public checkHost resets the counters and parses the sender; the
 * inner one selects the record, and evaluate walks its terms from left to right, returning to
 * checkHost for "include" and "redirect". The counters of DNS terms and void lookups are members
 * shared by all nested levels, so the limits hold for a whole check and one object can run only
 * one check at a time. Macro errors, exceeded limits and DNS failures are thrown from any depth
 * and become results in the public checkHost.
 */
#include "dk/SenderIdChecker.h"

#include <cstring>
#include <utility>
#include <vector>

#include "dk/TagParser.h"
#include "lang/CharSet.h"
#include "lang/StringParser.h"
#include "lib/status.h"
#include "util/BinaryTime.h"

namespace {

AuthResult::Code codeOf(SenderIdChecker::Result result)
{
    switch (result) {
    case SenderIdChecker::Pass: return AuthResult::Pass;
    case SenderIdChecker::Fail: return AuthResult::Fail;
    case SenderIdChecker::SoftFail: return AuthResult::SoftFail;
    case SenderIdChecker::TempError: return AuthResult::TempError;
    case SenderIdChecker::PermError: return AuthResult::PermError;
    // None has no code of its own and is reported as Neutral; makeResult stores the exact result
    // beside the code.
    default: return AuthResult::Neutral;
    }
}

Ptr<SenderIdAuthResult> makeResult(const CString& scope, SenderIdChecker::Result result, const StringDsc& comment)
{
    String text(comment);
    return Ptr<SenderIdAuthResult>(new SenderIdAuthResult(scope, codeOf(result), text, result));
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Letters, digits, "-", "_" and ".": the bytes of a modifier name and those
// that URL encoding keeps.
constexpr CharSet nameChars = CharSet("-_.").addRange('a', 'z').addRange('A', 'Z').addRange('0', '9');

// The text from position up to the first of the stop characters.
StringDsc scanUntil(const StringDsc& text, int& position, const char* stops)
{
    int start = position;
    // The position is left on the stop character, not behind it, so the caller can look at it and
    // step over it.
    while (position < text.length && !std::strchr(stops, text[position]))
        ++position;
    return text.substring(start, position);
}

// "d.c.b.a.in-addr.arpa" for a.b.c.d.
String reverseName(IpAddress ip)
{
    String name;
    for (int i = 3; i >= 0; --i)
        name.append(ip.octet(i)).append('.');
    name.append("in-addr.arpa");
    return name;
}

// The valid host names among the first PTR records of an answer (at most
// maxPtrNames), without their final dot.
std::vector<StringDsc> ptrNames(const dns::DnsInfo& info)
{
    std::vector<StringDsc> names;
    int used = 0;
    for (const dns::PtrRecord* ptr : dns::recordsOf<dns::PtrRecord>(info)) {
        // Every record uses up a slot, including one whose name is invalid; records past the limit
        // are ignored without an error.
        if (used++ == SenderIdChecker::maxPtrNames)
            break;
        StringDsc target = ptr->_target;
        if (target.endsWith(SSTR(".")))
            target = target.substring(0, target.length - 1);
        if (TagParser::isValidKeyName(target))
            names.push_back(target);
    }
    return names;
}

// An answer with no records of the kind the caller wants.
bool isVoid(const dns::DnsInfo& info)
{
    // Void means that the name does not exist, or that the query succeeded without any record. A
    // failed query is not void.
    if (info.GetStatus() == StatusDnsNameError)
        return true;
    const dns::GenericDnsInfo* generic = dynamic_cast<const dns::GenericDnsInfo*>(&info);
    return info.GetStatus() == 0 && (!generic || generic->_records.First() == nullptr);
}

// Printable ASCII only: an explanation goes into replies and log lines.
bool isPrintable(const StringDsc& text)
{
    for (int i = 0; i < text.length; ++i) {
        // The conversion to unsigned makes bytes from 0x80 up compare as large values. Tabs and
        // line breaks are refused as well.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

}  // namespace

// ------------------------------------------------------------- results

const char* SenderIdChecker::resultName(int result)
{
    // Indexed by the Result value, so the order has to follow that enum.
    static const char* const names[] = {"Neutral", "Pass", "Fail", "SoftFail", "None", "TempError", "PermError"};
    return result >= 0 && result < 7 ? names[result] : "?";
}

String SenderIdAuthResult::getComment() const
{
    String comment = AuthResult::getComment();
    // Pass, Fail and the two errors are clear from the code alone. For the others the exact name
    // is added, which tells None from Neutral: an empty comment becomes "SPF-Result: None".
    if (_result != SenderIdChecker::Neutral && _result != SenderIdChecker::SoftFail &&
        _result != SenderIdChecker::None)
        return comment;
    if (!comment.isEmpty())
        comment.append("; ");
    comment.append("SPF-Result: ");
    comment.append(SenderIdChecker::resultName(_result));
    return comment;
}

// ------------------------------------------------------------- free functions

bool isSpf2RecordWithScope(const StringDsc& scope, const StringDsc& record)
{
    if (!record.startsWithIgnoreCase(SSTR("spf2.")))
        return false;
    // Starts behind the five characters of "spf2.". In "spf2.0/mfrom,pra -all" the digit is
    // skipped, the slash is found at 6, "mfrom" is compared, and after the comma "pra" is
    // compared. The space then ends the list.
    int i = 5;
    while (i < record.length && isDigit(record[i]))
        ++i;
    if (i >= record.length || record[i] != '/' || i + 1 >= record.length)
        return false;
    ++i;
    for (;;) {
        int start = i;
        while (i < record.length && record[i] != ',' && record[i] != ' ')
            ++i;
        // Whole items are compared, so the scope "pra" does not match an item that merely begins
        // with it.
        if (record.substring(start, i).equalsIgnoreCase(scope))
            return true;
        if (i >= record.length || record[i] != ',')
            return false;
        ++i;
    }
}

bool validName(const StringDsc& name)
{
    if (name.isEmpty() || !isLetter(name[0]))
        return false;
    for (int i = 1; i < name.length; ++i) {
        if (!nameChars.contains(name[i]))
            return false;
    }
    return true;
}

// Works byte by byte: "a@b" becomes "a%40b".
String urlEncode(const StringDsc& text)
{
    String out;
    for (int i = 0; i < text.length; ++i) {
        char c = text[i];
        if (nameChars.contains(c)) {
            out.append(c);
        } else {
            out.append('%');
            out.appendHexByte(static_cast<unsigned char>(c));
        }
    }
    return out;
}

// ------------------------------------------------------------- checker

SenderIdChecker::SenderIdChecker(dns::SyncResolver& resolver, const StringDsc& receivingHost)
    : _resolver(resolver), _receivingHost(receivingHost), _spfV1Fallback(true), _dnsTerms(0), _voidLookups(0)
{
}

unsigned int SenderIdChecker::getUtcTimeT() const
{
    return static_cast<unsigned int>(BinaryTime::now().getValue());
}

Ptr<SenderIdAuthResult> SenderIdChecker::checkHost(const CString& scope, IpAddress ip, const CString& sender)
{
    if (sender.indexOf('@') < 0) {
        String postmaster(SSTR("postmaster@"));
        postmaster.append(sender);
        return checkHost(scope, ip, postmaster);
    }
    // Reset only here. The nested checkHost calls go on counting, which keeps a chain of includes
    // from getting a fresh allowance at each level.
    _dnsTerms = 0;
    _voidLookups = 0;
    try {
        EmailAddress address(sender);
        if (!address.hasDomain())
            throw EmailAddressException(SSTR("domain missing"));
        // Taken once and passed down, so that every time macro of one check expands to the same
        // value.
        unsigned int now = getUtcTimeT();
        return checkHost(scope, ip, address.getDomain(), address, now, 0);
    } catch (const MacroException& e) {
        return makeResult(scope, PermError, e.getMessage());
    } catch (const PolicyException& e) {
        return makeResult(scope, PermError, e.getMessage());
    } catch (const EmailAddressException& e) {
        String comment(SSTR("malformed domain: "));
        comment.append(e.getMessage());
        return makeResult(scope, Fail, comment);
    } catch (const InterruptedIOException&) {
        // An interrupted wait says nothing about the sender and goes to the caller. This handler
        // has to stand before the one for IOException, which would otherwise turn it into
        // TempError.
        throw;
    } catch (const IOException& e) {
        // This status adds nothing to the words "query failed"; other ones are spelled out.
        if (e.getStatus() == StatusDnsQueryFailed)
            return makeResult(scope, TempError, SSTR("query failed"));
        String comment(SSTR("query failed: "));
        comment.append(e.toString());
        return makeResult(scope, TempError, comment);
    }
}

Ptr<SenderIdAuthResult> SenderIdChecker::checkHost(const CString& scope, IpAddress ip, const StringDsc& domain,
                                                   const EmailAddress& sender, unsigned int now, int depth)
{
    // Stops records that include or redirect to each other. The limit applies to the nesting and
    // not to the number of includes side by side.
    if (depth > maxDepth)
        return makeResult(scope, PermError, SSTR("loop detected"));
    // At nested levels the domain is the expanded text of an include or redirect, so it is checked
    // here even though the first one came from a parsed address.
    try {
        EmailAddress::checkValidDomain(domain);
    } catch (const EmailAddressException&) {
        return makeResult(scope, Fail, SSTR("malformed domain"));
    }
    if (domain.startsWith(SSTR("[")) || !TagParser::isValidKeyName(domain))
        return makeResult(scope, Fail, SSTR("malformed domain"));

    // Null means only that the name does not exist; other failures are thrown. The policy lookup
    // is not counted as void.
    Ptr<const dns::DnsInfo> info = answer(dns::TypeTXT, domain, false);
    if (!info)
        return makeResult(scope, Fail, SSTR("domain does not exist"));

    std::vector<const dns::TxtRecord*> texts = dns::recordsOf<dns::TxtRecord>(*info);
    // Points into info or at _bestGuess. Both stay in place until evaluate returns, so the text is
    // not copied.
    const String* record = nullptr;
    for (const dns::TxtRecord* txt : texts) {
        const String& text = txt->_text;
        if (!isSpf2RecordWithScope(scope, text))
            continue;
        // Two records for one scope leave open which applies, so neither is used.
        if (record) {
            String comment(SSTR("multiple SPF records with '"));
            comment.append(scope).append(SSTR("' scope"));
            return makeResult(scope, PermError, comment);
        }
        record = &text;
    }
    // An spf2 record for the scope takes precedence; v=spf1 records are considered only if there
    // is none. The space in the prefix keeps "v=spf10 ..." from matching.
    if (!record && _spfV1Fallback) {
        for (const dns::TxtRecord* txt : texts) {
            const String& text = txt->_text;
            if (!text.startsWithIgnoreCase(SSTR("v=spf1 ")))
                continue;
            if (record)
                return makeResult(scope, PermError, SSTR("multiple SPF records"));
            record = &text;
        }
    }
    // The configured guess stands in for an existing domain without a record, also at nested
    // levels. It has to pass the same tests as a published record.
    if (!record && !_bestGuess.isEmpty() &&
        (isSpf2RecordWithScope(scope, _bestGuess) ||
         (_spfV1Fallback && _bestGuess.startsWithIgnoreCase(SSTR("v=spf1 ")))))
        record = &_bestGuess;
    if (!record)
        return makeResult(scope, None, StringDsc());
    return evaluate(scope, ip, domain, *record, sender, now, depth);
}

Ptr<SenderIdAuthResult> SenderIdChecker::evaluate(const CString& scope, IpAddress ip, const StringDsc& domain,
                                                  const StringDsc& record, const EmailAddress& sender,
                                                  unsigned int now, int depth)
{
    String exp;
    String redirect;
    bool haveRedirect = false;
    // Skips the version and scope, which end at the first space. A record without a space has no
    // terms and ends as Neutral.
    int pos = record.indexOf(' ');
    if (pos < 0)
        pos = record.length;
    for (;;) {
        while (pos < record.length && record[pos] == ' ')
            ++pos;
        if (pos >= record.length)
            break;
        StringDsc name = scanUntil(record, pos, " :=/");
        char next = pos < record.length ? record[pos] : '\0';
        // An equals sign makes the term a modifier. It matches nothing by itself, so its value is
        // only stored for use after the mechanisms.
        if (next == '=') {
            ++pos;
            if (!validName(name)) {
                String comment(SSTR("syntax error in \""));
                comment.append(name).append(SSTR("=\""));
                return makeResult(scope, PermError, comment);
            }
            StringDsc value = scanUntil(record, pos, " ");
            // A repeated modifier replaces the earlier value, and a well-formed but unknown one is
            // skipped.
            if (name.equalsIgnoreCase(SSTR("exp"))) {
                exp = value;
            } else if (name.equalsIgnoreCase(SSTR("redirect"))) {
                redirect = value;
                haveRedirect = true;
            }
            continue;
        }

        // A mechanism without a sign counts as '+', so a match means Pass.
        char qualifier = '+';
        if (!name.isEmpty() && std::strchr("+-?~", name[0])) {
            qualifier = name[0];
            name = name.substring(1);
        }
        String spec;
        bool haveSpec = false;
        if (next == ':') {
            ++pos;
            spec = scanUntil(record, pos, " /");
            haveSpec = true;
        }
        // The expanded domain-spec, or the current domain without one.
        auto argument = [&]() -> String {
            // Runs only when a mechanism asks for it, so the macros of an "all" term are not
            // expanded.
            return haveSpec ? expandMacros(spec, ip, domain, sender, now) : String(domain);
        };
        // Unlike argument, this yields a name ready for a query: targetName shortens it and throws
        // if it is invalid. "include" uses argument, because checkHost tests the domain itself.
        auto target = [&]() -> String {
            return haveSpec ? targetName(spec, ip, domain, sender, now) : String(domain);
        };
        // Without a prefix length the whole address has to be equal.
        int bits = 32;
        if (pos < record.length && record[pos] == '/') {
            ++pos;
            StringParser parser(record.substring(pos));
            try {
                uint32_t n = parser.scanUnsigned();
                if (n > 32)
                    throw ParseException(SSTR("Invalid number of bits"));
                bits = static_cast<int>(n);
            } catch (const ParseException& e) {
                String comment(SSTR("syntax error in \""));
                comment.append(argument()).append(SSTR("\": ")).append(e.getMessage());
                return makeResult(scope, PermError, comment);
            }
            // The parser counts from the start of its substring, so its position is added to pos.
            pos += parser.getPosition();
        }

        bool match = false;
        if (name.equalsIgnoreCase(SSTR("all"))) {
            match = true;
        } else if (name.equalsIgnoreCase(SSTR("a"))) {
            // Counted before the lookup, so the term that exceeds the limit sends no query.
            countDnsTerm();
            match = aRecordsMatch(ip, target(), bits);
        } else if (name.equalsIgnoreCase(SSTR("mx"))) {
            countDnsTerm();
            match = mxRecordsMatch(ip, target(), bits);
        } else if (name.equalsIgnoreCase(SSTR("ptr"))) {
            countDnsTerm();
            match = ptrRecordsMatch(ip, target());
        } else if (name.equalsIgnoreCase(SSTR("ip4"))) {
            String network = argument();
            try {
                match = CIDR(IpAddress(network), bits).contains(ip);
            } catch (const ParseException&) {
                String comment(SSTR("syntax error in \""));
                comment.append(network).append('"');
                return makeResult(scope, PermError, comment);
            }
        } else if (name.equalsIgnoreCase(SSTR("ip6"))) {
            // Addresses here have four octets, so an ip6 term that gets this far does not match.
            // The branch keeps it from being reported as an unknown mechanism.
            match = false;
        } else if (name.equalsIgnoreCase(SSTR("exists"))) {
            countDnsTerm();
            match = anyARecordsExist(target());
        } else if (name.equalsIgnoreCase(SSTR("include"))) {
            countDnsTerm();
            Ptr<SenderIdAuthResult> nested = checkHost(scope, ip, argument(), sender, now, depth + 1);
            // Only a Pass of the included policy is a match. Its Fail, SoftFail or Neutral merely
            // means "no match" here, so evaluation goes on with the next term. A domain without a
            // policy makes the including record faulty, and errors are handed up unchanged.
            switch (nested->getSenderIdResult()) {
            case Pass: match = true; break;
            case None: return makeResult(scope, PermError, StringDsc());
            case PermError:
            case TempError: return nested;
            default: break;
            }
        } else {
            String comment(SSTR("unknown mechanism \""));
            comment.append(name).append('"');
            return makeResult(scope, PermError, comment);
        }
        if (!match) {
            // Skips what is left of the term, such as the "//64" in "a/24//64", so that the next
            // round starts at a space or at the end.
            scanUntil(record, pos, " ");
            continue;
        }

        switch (qualifier) {
        case '+': return makeResult(scope, Pass, StringDsc());
        case '?': return makeResult(scope, Neutral, StringDsc());
        case '~': return makeResult(scope, SoftFail, StringDsc());
        // Only '-' is left, and it continues below to build the Fail result with its explanation.
        default: break;
        }
        // A later "exp" wins over one seen before the match.
        while (pos < record.length) {
            while (pos < record.length && record[pos] == ' ')
                ++pos;
            StringDsc term = scanUntil(record, pos, " ");
            int eq = term.indexOf('=');
            // Evaluation stopped at the matching term, so modifiers behind it have not been read
            // yet. In "-all exp=why.example.com" the match comes first, and this scan then finds
            // the name. The first such term ends the search.
            if (eq >= 0 && term.substring(0, eq).equalsIgnoreCase(SSTR("exp"))) {
                exp = term.substring(eq + 1);
                break;
            }
        }
        // An explanation that comes back empty leaves the plain "not permitted".
        String text = exp.isEmpty() ? String() : explanation(exp, ip, domain, sender, now);
        String comment(SSTR("not permitted"));
        if (!text.isEmpty())
            comment.append(SSTR(": ")).append(text);
        return makeResult(scope, Fail, comment);
    }
    // Reached only when no mechanism matched. The other domain's result becomes the result of this
    // one, and an exp seen here is not used for it.
    if (haveRedirect) {
        countDnsTerm();
        String argument = expandMacros(redirect, ip, domain, sender, now);
        return checkHost(scope, ip, argument, sender, now, depth + 1);
    }
    return makeResult(scope, Neutral, StringDsc());
}

String SenderIdChecker::explanation(const StringDsc& exp, IpAddress ip, const StringDsc& domain,
                                    const EmailAddress& sender, unsigned int now)
{
    // Macros are expanded twice: first in the name to look up, then in the text found there.
    String name = expandMacros(exp, ip, domain, sender, now);
    if (!TagParser::isValidKeyName(name))
        return String();
    String text = getSingleTxt(name);
    if (text.isEmpty())
        return text;
    String expanded = expandMacros(text, ip, domain, sender, now);
    // Tested after the expansion, because macros can bring in bytes from the sender address.
    return isPrintable(expanded) ? expanded : String();
}

String SenderIdChecker::targetName(const StringDsc& spec, IpAddress ip, const StringDsc& domain,
                                   const EmailAddress& sender, unsigned int now)
{
    String name = expandMacros(spec, ip, domain, sender, now);
    StringDsc trimmed = name;
    if (trimmed.endsWith(SSTR(".")))
        trimmed = trimmed.substring(0, trimmed.length - 1);
    // An overlong name loses labels from the left until it fits, which keeps the end that
    // identifies the domain: "a.b.example.com" would become "b.example.com". Without a dot the
    // loop stops and the validity test decides.
    while (trimmed.length > maxNameLength) {
        int dot = trimmed.indexOf('.');
        if (dot < 0)
            break;
        trimmed = trimmed.substring(dot + 1);
    }
    if (!TagParser::isValidKeyName(trimmed)) {
        String text(SSTR("invalid domain name \""));
        // The message quotes at most 100 characters of the name as it was before shortening.
        text.append(name.substring(0, name.length < 100 ? name.length : 100)).append('"');
        throw PolicyException(text);
    }
    return String(trimmed);
}

// ------------------------------------------------------------- lookups

Ptr<const dns::DnsInfo> SenderIdChecker::lookup(int type, const StringDsc& name)
{
    Ptr<const dns::DnsInfo> info = _resolver.lookup(type, name);
    // A missing answer is treated as a failed query, so the callers in this class can use the
    // result without a null test.
    if (!info)
        throw IOException(StatusDnsQueryFailed);
    return info;
}

Ptr<const dns::DnsInfo> SenderIdChecker::answer(int type, const StringDsc& name, bool countVoids)
{
    Ptr<const dns::DnsInfo> info = lookup(type, name);
    // Counted before the status is looked at, so that a missing name counts too. A non-null return
    // means the query succeeded, though it may hold no record of the wanted type.
    if (countVoids)
        countVoid(*info);
    if (info->GetStatus() == StatusDnsNameError)
        return nullptr;
    if (info->GetStatus() != 0)
        throw IOException(info->GetStatus());
    return info;
}

void SenderIdChecker::countDnsTerm()
{
    // The term that brings the count to maxDnsTerms is still allowed; the next one throws.
    if (++_dnsTerms > maxDnsTerms)
        throw PolicyException(SSTR("too many DNS lookups"));
}

void SenderIdChecker::countVoid(const dns::DnsInfo& info)
{
    // The counter moves only for void answers, because the right side of the test runs only after
    // isVoid is true.
    if (isVoid(info) && ++_voidLookups > maxVoidLookups)
        throw PolicyException(SSTR("too many void DNS lookups"));
}

bool SenderIdChecker::aRecordsMatch(IpAddress ip, const StringDsc& name, int bits)
{
    return addressesMatch(ip, name, bits, true);
}

bool SenderIdChecker::addressesMatch(IpAddress ip, const StringDsc& name, int bits, bool countVoids)
{
    Ptr<const dns::DnsInfo> info = answer(dns::TypeA, name, countVoids);
    if (!info)
        return false;
    CIDR network(ip, bits);
    for (const dns::ARecord* a : dns::recordsOf<dns::ARecord>(*info)) {
        if (network.contains(a->_address))
            return true;
    }
    return false;
}

bool SenderIdChecker::mxRecordsMatch(IpAddress ip, const StringDsc& name, int bits)
{
    Ptr<const dns::DnsInfo> info = answer(dns::TypeMX, name, true);
    if (!info)
        return false;
    std::vector<const dns::MxRecord*> exchanges = dns::recordsOf<dns::MxRecord>(*info);
    // Too many exchanges are an error, whereas surplus PTR names are ignored.
    if (static_cast<int>(exchanges.size()) > maxMxNames)
        throw PolicyException(SSTR("too many MX records"));
    for (const dns::MxRecord* mx : exchanges) {
        const String& exchange = mx->_exchange;
        // Only the term's own lookup counts as void.
        if (TagParser::isValidKeyName(exchange) && addressesMatch(ip, exchange, bits, false))
            return true;
    }
    return false;
}

bool SenderIdChecker::ptrRecordsMatch(IpAddress ip, const StringDsc& domain)
{
    Ptr<const dns::DnsInfo> info = answer(dns::TypePTR, reverseName(ip), true);
    if (!info)
        return false;
    for (const StringDsc& target : ptrNames(*info)) {
        // Whoever controls the reverse zone can enter any name there, so a name counts only if its
        // own A records lead back to the same full address.
        if (!addressesMatch(ip, target, 32, false))
            continue;
        if (target.equalsIgnoreCase(domain))
            return true;
        // The character before the suffix has to be a dot. For domain "example.com",
        // "mail.example.com" has one at index 4 and matches; "badexample.com" does not.
        if (target.length > domain.length + 1 && target[target.length - domain.length - 1] == '.' &&
            target.endsWithIgnoreCase(domain))
            return true;
    }
    return false;
}

bool SenderIdChecker::anyARecordsExist(const StringDsc& name)
{
    Ptr<const dns::DnsInfo> info = answer(dns::TypeA, name, true);
    if (!info)
        return false;
    // The addresses themselves do not matter; one A record of any value is a match.
    return !dns::recordsOf<dns::ARecord>(*info).empty();
}

String SenderIdChecker::getSingleTxt(const StringDsc& name)
{
    try {
        Ptr<const dns::DnsInfo> info = _resolver.lookup(dns::TypeTXT, name);
        // A null answer also ends up here as a null generic and gives an empty text.
        const dns::GenericDnsInfo* generic = dynamic_cast<const dns::GenericDnsInfo*>(info.get());
        if (!generic || generic->GetStatus() != 0)
            return String();
        const dns::Record* first = generic->_records.First();
        // The answer has to hold exactly one record; with several it would be unclear which text
        // to use.
        if (!first || generic->_records.Next(first))
            return String();
        const dns::TxtRecord* txt = dynamic_cast<const dns::TxtRecord*>(first);
        return txt ? txt->_text : String();
    } catch (const InterruptedIOException&) {
        throw;
    } catch (const IOException&) {
        // The explanation is optional, so a failed lookup leaves it out and does not change the
        // verdict.
        return String();
    }
}

// ------------------------------------------------------------- macros

String SenderIdChecker::expandMacros(const StringDsc& text, IpAddress ip, const StringDsc& domain,
                                     const EmailAddress& sender, unsigned int now)
{
    String out;
    int i = 0;
    while (i < text.length) {
        int percent = text.indexOf('%', i);
        if (percent < 0) {
            out.append(text.substring(i));
            break;
        }
        out.append(text.substring(i, percent));
        i = percent + 1;
        if (i >= text.length) {
            out.append('%');
            break;
        }
        char c = text[i];
        if (c == '%') {
            out.append('%');
            ++i;
        } else if (c == '_') {
            out.append(' ');
            ++i;
        } else if (c == '-') {
            out.append(SSTR("%20"));
            ++i;
        } else if (c == '{') {
            int close = text.indexOf('}', i + 1);
            if (close < 0)
                throw MacroException(SSTR("syntax error in macro: missing right brace"));
            out.append(expandBrace(text.substring(i + 1, close), ip, domain, sender, now));
            i = close + 1;
        } else {
            // An unknown escape is kept as text: i still points at the character after the percent
            // sign, which the next round copies.
            out.append('%');
        }
        // Tested in each round, so a text full of macros stops growing early. The test after the
        // loop covers the two exits by break.
        if (out.length > maxExpansionLength)
            throw MacroException(SSTR("Error expanding macro: result too long"));
    }
    if (out.length > maxExpansionLength)
        throw MacroException(SSTR("Error expanding macro: result too long"));
    return out;
}

String SenderIdChecker::expandBrace(const StringDsc& macro, IpAddress ip, const StringDsc& domain,
                                    const EmailAddress& sender, unsigned int now)
{
    auto syntaxError = [&macro]() {
        String text(SSTR("syntax error in macro '"));
        text.append(macro).append('\'');
        return MacroException(text);
    };
    if (macro.isEmpty())
        throw MacroException(SSTR("syntax error in macro ''"));
    char letter = macro[0];
    // A capital letter asks for URL encoding of the same value. The fixed texts and the time
    // switch it off again below.
    bool encode = letter >= 'A' && letter <= 'Z';
    char lower = encode ? static_cast<char>(letter - 'A' + 'a') : letter;
    String value;
    switch (lower) {
    case 's': value = sender.toString(); break;
    case 'l': value = sender.getLocalPart(); break;
    case 'o': value = sender.getDomain(); break;
    case 'd': value = domain; break;
    case 'i':
    case 'c': value = ip.toString(); break;
    // This macro alone sends DNS queries, and its lookups count neither as terms nor as void.
    case 'p': value = validatedHostName(ip); break;
    case 'v': value = SSTR("in-addr"); break;
    case 'h': value = SSTR("deprecated"); encode = false; break;
    case 'r': value = _receivingHost; break;
    case 't': value.append(now); encode = false; break;
    // An unknown letter gives a fixed word and not an error.
    default: value = SSTR("unknown"); encode = false; break;
    }
    if (encode)
        value = urlEncode(value);
    // Without modifiers the value is returned whole, with no splitting.
    if (macro.length == 1)
        return value;

    StringParser parser(macro.substring(1));
    uint32_t count = 0;
    bool limited = false;
    if (isDigit(parser.current())) {
        try {
            count = parser.scanUnsigned();
        } catch (const ParseException& e) {
            String text(e.getMessage());
            text.append(SSTR(" in macro '")).append(macro).append('\'');
            throw MacroException(text);
        }
        if (count == 0)
            throw syntaxError();
        limited = true;
    }
    bool reverse = false;
    if (parser.current() == 'r' || parser.current() == 'R') {
        reverse = true;
        parser.advance();
    }
    char delimiter = '.';
    if (!parser.atEnd()) {
        delimiter = parser.current();
        // strchr also finds the terminating zero of the list, so a zero byte has to be refused
        // explicitly.
        if (!std::strchr(".-+,/_=", delimiter) || delimiter == '\0') {
            String text(SSTR("syntax error in macro: invalid delimiter '"));
            text.append(delimiter).append(SSTR("' in '")).append(macro).append('\'');
            throw MacroException(text);
        }
        parser.advance();
        if (!parser.atEnd())
            throw syntaxError();
    }

    std::vector<StringDsc> parts;
    int start = 0;
    // The extra round at i == value.length closes the last part. Even an empty value thus gives
    // one part, and parts.size() - 1 below cannot wrap around.
    for (int i = 0; i <= value.length; ++i) {
        if (i == value.length || value[i] == delimiter) {
            parts.push_back(value.substring(start, i));
            start = i + 1;
            if (parts.size() > 199) {
                String text(SSTR("Error expanding macro: too many delimiters in '"));
                text.append(macro).append('\'');
                throw MacroException(text);
            }
        }
    }
    // Reversing comes before the count is applied, so the order matters: for mail.example.com "d1"
    // keeps "com" while "d1r" keeps "mail".
    if (reverse) {
        for (size_t a = 0, b = parts.size() - 1; a < b; ++a, --b)
            std::swap(parts[a], parts[b]);
    }
    size_t first = 0;
    // The count keeps parts from the right; one larger than the number of parts keeps them all.
    if (limited && count < parts.size())
        first = parts.size() - count;
    String out;
    for (size_t i = first; i < parts.size(); ++i) {
        // Parts are joined with dots whatever the delimiter was: "l-" turns the local part
        // "bob-smith" into "bob.smith".
        if (i > first)
            out.append('.');
        out.append(parts[i]);
    }
    return out;
}

String SenderIdChecker::validatedHostName(IpAddress ip)
{
    Ptr<const dns::DnsInfo> info = answer(dns::TypePTR, reverseName(ip), false);
    if (!info)
        return SSTR("unknown");
    // Returns the first name whose A records contain the address, in the order of the answer. If
    // none is confirmed, the word "unknown" is used, so the macro still expands to something.
    for (const StringDsc& target : ptrNames(*info)) {
        Ptr<const dns::DnsInfo> back = answer(dns::TypeA, target, false);
        if (!back)
            continue;
        for (const dns::ARecord* address : dns::recordsOf<dns::ARecord>(*back)) {
            if (address->_address == ip)
                return String(target);
        }
    }
    return SSTR("unknown");
}
