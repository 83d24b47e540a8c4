/*
 * Parses the text of a domain pattern into a type plus a domain or an address range, tests names
 * against it, and keeps patterns with their values in a list that is searched front to back. The
 * strict order defined by generalizes ties the two classes together: DomainPatternMap::insert uses
 * it to place specific patterns before general ones, so that find can stop at the first match.
 * Names are compared without regard to case, and suffixes match only at a label boundary, which
 * IsSuffix checks.
 */
#include "config/DomainPattern.h"

#include <strings.h>

#include "config/EmailAddress.h"
#include "lang/Exception.h"

namespace {

// The zero test comes first so that the pointers of empty texts never reach strncasecmp, which
// needs valid ones.
bool equalIgnoreCase(const char* a, const char* b, int32_t length)
{
    return length == 0 || strncasecmp(a, b, static_cast<size_t>(length)) == 0;
}

// The domain check of patterns: single-label names are allowed.
void validate(const StringDsc& domain)
{
    try {
        EmailAddress::checkValidDomain(domain);
    } catch (UnqualifiedDomainException&) {
    }
}

// Quotes the whole pattern, not just the part that failed, for example: Error in "[1.2.3/x]":
// invalid CIDR specification.
[[noreturn]] void fail(const StringDsc& text, const char* reason)
{
    String message(SSTR("Error in \""));
    message.append(text).append(SSTR("\": ")).append(reason);
    throw EmailDomainException(message);
}

// Patterns other than ranges hold 255.255.255.255/32.
CIDR unusedCidr()
{
    CIDR cidr;
    cidr.address = IpAddress(0xffffffffu);
    cidr.bits = 32;
    return cidr;
}

// Being noreturn, it lets isWildcard end in its default case without a return value.
[[noreturn]] void illegalType(int type)
{
    String message(SSTR("Illegal DomainPattern _type ("));
    message.append(type).append(')');
    throw IllegalStateException(message);
}

}  // namespace

// With suffix "example.com" (11 characters) and name "mail.example.com" (16), start is 5 and the
// character at 4 is the dot, so the tails are compared. For "myexample.com" start is 2 and the
// character at 1 is "y", so the answer is false. The lengths differ by then, so start - 1 is at
// least 0.
bool IsSuffix(const StringDsc& suffix, const StringDsc& name)
{
    if (suffix.length == name.length)
        return equalIgnoreCase(suffix.pointer, name.pointer, suffix.length);
    if (suffix.length > name.length)
        return false;
    int32_t start = name.length - suffix.length;
    return name.pointer[start - 1] == '.' && equalIgnoreCase(suffix.pointer, name.pointer + start, suffix.length);
}

DomainPattern::DomainPattern() : _type(MatchNone), _domain(), _cidr(unusedCidr()) {}

// The prefixed and bracketed forms are tried first; text that fits none of them, such as "["
// without a closing "]", drops through to the last check and must pass as a plain name.
DomainPattern::DomainPattern(const StringDsc& text) : _type(MatchNone), _domain(), _cidr(unusedCidr())
{
    const int32_t n = text.length;
    if (n > 2 && text[0] == '*' && text[1] == '.') {
        StringDsc domain = text.substring(2);
        validate(domain);
        if (domain.length > 0 && domain[0] == '[')
            fail(text, "invalid domain pattern");
        _type = MatchSubdomains;
        _domain = domain;
        return;
    }
    if (n > 2 && text[0] == '[') {
        // At least one character must follow the prefix; a bare "[*.]" goes on to the range branch
        // below because it ends in "]".
        if (n >= 5 && text.startsWith(SSTR("[*.]"))) {
            StringDsc domain = text.substring(4);
            validate(domain);
            if (domain.length > 0 && domain[0] == '[')
                fail(text, "invalid domain pattern");
            _type = MatchDomainAndSubdomains;
            _domain = domain;
            return;
        }
        if (text[n - 1] == ']') {
            // Turns a parse error of the range into an EmailDomainException, so that bad patterns
            // are reported the same way as bad names.
            try {
                _cidr = CIDR(text.substring(1, n - 1));
            } catch (Exception&) {
                fail(text, "invalid CIDR specification");
            }
            _type = MatchCIDR;
            return;
        }
    } else if (n > 2 && text[0] == '{' && text[n - 1] == '}') {
        validate(text.substring(1, n - 1));
        _type = MatchExact;
        // The braces stay in _domain: the pattern matches only a name written with them, and
        // isUnqualifiedHostname recognizes the form by the leading "{".
        _domain = text;
        return;
    }
    if (n == 1 && text[0] == '*') {
        _type = MatchAny;
        return;
    }
    validate(text);
    _type = MatchExact;
    _domain = text;
}

DomainPattern::~DomainPattern() = default;

bool DomainPattern::matches(const StringDsc& name) const
{
    switch (_type) {
    case MatchAny:
        return true;
    case MatchNone:
        return false;
    case MatchExact:
        return name.length == _domain.length && equalIgnoreCase(name.pointer, _domain.pointer, name.length);
    case MatchDomainAndSubdomains:
        return IsSuffix(_domain, name);
    // The length test leaves out the domain itself: "*.example.com" matches "a.example.com" but
    // not "example.com".
    case MatchSubdomains:
        return name.length > _domain.length && IsSuffix(_domain, name);
    case MatchCIDR: {
        if (name.length <= 2 || name[0] != '[' || name[name.length - 1] != ']')
            return false;
        try {
            IpAddress address(name.substring(1, name.length - 1));
            return _cidr.contains(address);
        } catch (Exception&) {
            return false;
        }
    }
    default:
        OV_ASSERT_MSG(false, "DomainPattern type %d", _type);
        return false;
    }
}

// The relation must stay strict and transitive, because insert derives the map order from it. No
// pattern generalizes an equal one, and names and ranges are unrelated except through "*".
bool DomainPattern::generalizes(const DomainPattern& p) const
{
    switch (_type) {
    case MatchAny:
        return p._type != MatchAny;
    case MatchDomainAndSubdomains:
        switch (p._type) {
        case MatchNone:
            return true;
        // Equal domains count here, since "[*.]d" covers both "d" and "*.d" and is wider than
        // either.
        case MatchExact:
        case MatchSubdomains:
            return IsSuffix(_domain, p._domain);
        case MatchDomainAndSubdomains:
            return _domain.length < p._domain.length && IsSuffix(_domain, p._domain);
        default:
            return false;
        }
    case MatchSubdomains:
        switch (p._type) {
        case MatchNone:
            return true;
        case MatchExact:
        case MatchSubdomains:
        // The domain must be strictly longer: "*.com" generalizes "[*.]example.com", but "*.d"
        // does not generalize "[*.]d", which also matches d itself.
        case MatchDomainAndSubdomains:
            return _domain.length < p._domain.length && IsSuffix(_domain, p._domain);
        default:
            return false;
        }
    case MatchExact:
        return p._type == MatchNone;
    case MatchCIDR:
        if (p._type == MatchNone)
            return true;
        return p._type == MatchCIDR && generalizesCIDR(p);
    default:
        return false;
    }
}

bool DomainPattern::generalizesCIDR(const DomainPattern& p) const
{
    OV_ASSERT(p._type == MatchCIDR);
    return _cidr.contains(p._cidr.address) && _cidr.bits < p._cidr.bits;
}

bool DomainPattern::equals(const DomainPattern& p) const
{
    if (_type != p._type)
        return false;
    switch (_type) {
    case MatchDomainAndSubdomains:
    case MatchExact:
    case MatchSubdomains:
        return _domain.length == p._domain.length && equalIgnoreCase(_domain.pointer, p._domain.pointer, _domain.length);
    case MatchCIDR:
        return _cidr.address == p._cidr.address && _cidr.bits == p._cidr.bits;
    // The remaining types carry no domain or range, so the same type is enough.
    default:
        return true;
    }
}

bool DomainPattern::isWildcard() const
{
    switch (_type) {
    case MatchExact:
        return false;
    // A /32 range is one single address.
    case MatchCIDR:
        return _cidr.bits != 32;
    case MatchNone:
    case MatchAny:
    case MatchDomainAndSubdomains:
    case MatchSubdomains:
        return true;
    default:
        illegalType(_type);
    }
}

bool DomainPattern::isUnqualifiedHostname() const
{
    return _type == MatchExact && !(_domain.length > 0 && _domain[0] == '{') && _domain.indexOf('.') < 0;
}

String DomainPattern::toString() const
{
    String text;
    switch (_type) {
    case MatchNone:
        text.append(SSTR("(none)"));
        break;
    case MatchAny:
        text.append('*');
        break;
    case MatchDomainAndSubdomains:
        text.append(SSTR("[*.]")).append(_domain);
        break;
    case MatchExact:
        text.append(_domain);
        break;
    case MatchSubdomains:
        text.append(SSTR("*.")).append(_domain);
        break;
    case MatchCIDR:
        // A zero-length prefix covers every address, so the stored address is not printed.
        if (_cidr.bits == 0) {
            text.append(SSTR("[0/0]"));
        } else {
            text.append('[').append(_cidr.address.toString());
            if (_cidr.bits != 32)
                text.append('/').append(static_cast<int>(_cidr.bits));
            text.append(']');
        }
        break;
    default:
        illegalType(_type);
    }
    return text;
}

DomainPatternMap::DomainPatternMap() : _items(true, true) {}

DomainPatternMap::~DomainPatternMap() = default;

Ptr<Object> DomainPatternMap::find(const StringDsc& name) const
{
    for (MapItem* item = _items.First(); item; item = _items.Next(item)) {
        if (item->pattern.matches(name))
            return item->value;
    }
    return Ptr<Object>();
}

Ptr<DomainPatternMap::KeysIterator> DomainPatternMap::keys() const
{
    return Ptr<KeysIterator>(new KeysIterator(Ptr<const DomainPatternMap>(this)));
}

// Placing the item before its first generalizer is enough to keep the order: whatever it
// generalizes is, by transitivity, also generalized by that entry and so already stands before it.
// Inserting "*", "[*.]example.com" and "mail.example.com" in turn gives the reverse order. An
// equal pattern lands after the existing one, which find therefore keeps returning.
DomainPatternMap::MapItem* DomainPatternMap::insert(const DomainPattern& pattern, const Ptr<Object>& value)
{
    MapItem* item = new MapItem(pattern, value);
    for (MapItem* existing = _items.First(); existing; existing = _items.Next(existing)) {
        if (existing->pattern.generalizes(pattern)) {
            _items.LinkBefore(existing, item);
            return item;
        }
    }
    _items.Append(item);
    return item;
}

void DomainPatternMap::adopt(List<MapItem>& items)
{
    _items.AppendFrom(items);
}

DomainPatternMap::KeysIterator::KeysIterator(Ptr<const DomainPatternMap> map) : _map(map), _current(nullptr) {}

// Before the first next(), _current is null, and the list's Next must then give the first item.
bool DomainPatternMap::KeysIterator::hasNext() const
{
    return _map->next(_current) != nullptr;
}

String DomainPatternMap::KeysIterator::next()
{
    MapItem* item = _map->next(_current);
    // _current stays on the last entry, so further calls throw again.
    if (!item)
        throw NoSuchElementException(SSTR("No such element"));
    _current = item;
    return item->pattern.toString();
}

void DomainPatternMap::KeysIterator::remove()
{
    throw UnsupportedOperationException(SSTR("DomainPatternMap::KeysIterator::remove() unsupported"));
}
