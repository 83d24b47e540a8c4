// Mail addresses (local part "@" domain), the checks of domain names, and the
// exceptions of the mail-address syntax.
#pragma once

#include "lang/Exception.h"
#include "lang/String.h"
#include "net/IllegalEmailArgumentException.h"

// Any failure to parse an address.
class EmailAddressException : public Exception {
public:
    using Exception::Exception;
};

// A domain that fails EmailAddress::checkValidDomain.
class EmailDomainException : public EmailAddressException {
public:
    using EmailAddressException::EmailAddressException;
};

// The one domain error "domain not fully qualified".
class UnqualifiedDomainException : public EmailDomainException {
public:
    using EmailDomainException::EmailDomainException;
};

// An empty address where one is required: "email address empty or missing".
class EmptyEmailAddressException : public EmailAddressException {
public:
    EmptyEmailAddressException() : EmailAddressException(SSTR("email address empty or missing")) {}
    explicit EmptyEmailAddressException(const StringDsc& text) : EmailAddressException(text) {}
};

// A value: the local part and the domain exactly as written (quotes and
// backslashes kept, no case folding).
class EmailAddress {
public:
    EmailAddress() = default;
    // Parses local@domain; a leading source route "@r1,@r2:" is skipped; the
    // local part ends at the first bare "@" (outside quotes, not escaped).
    // An empty text gives the empty address; a text without "@" gives an
    // address without domain. EmailAddressException "unable to parse
    // \"<text>\": <reason>" ("mailbox missing", "domain missing",
    // "unbalanced quotes", "dangling backslash").
    explicit EmailAddress(const StringDsc& text);
    // Both parts verbatim; no checks.
    EmailAddress(const StringDsc& localPart, const StringDsc& domain);

    // A DKIM identity: the local part before the first "@" (quotes not
    // considered), the domain after it, which must pass checkValidDomain.
    // EmailAddressException "unable to parse \"<text>\": '@' missing".
    static EmailAddress fromDkimId(const StringDsc& text);
    // The text constructor: true with both parts set, or false (parts left
    // unchanged) on an EmailAddressException.
    static bool parse(String& localPart, String& domain, const StringDsc& text);

    bool hasDomain() const { return !_domain.isEmpty(); }
    String getLocalPart() const { return _localPart; }
    String getDomain() const { return _domain; }
    // The local part up to its first bare "+"; ParseException "unbalanced
    // quotes" or "dangling backslash" for a local part that never was
    // scanned.
    String getUser() const;

    // Replaces the domain verbatim; IllegalStateException "Can't set domain if
    // address has no local part" when the local part is empty.
    void setDomain(const StringDsc& domain);
    // Appends "." + suffix to a domain without a dot (not for "[...]" or an
    // empty suffix); IllegalStateException "Can't further qualify empty
    // domain" when there is no domain.
    void qualifyDomain(const StringDsc& suffix);

    // local@domain, or the local part alone without a domain.
    String toString() const;

    // Returns for a fully qualified domain of a-z, A-Z, 0-9, "-", "_" and "."
    // or a bracketed IPv4 literal; otherwise EmailDomainException "Error in
    // \"<domain>\": <reason>" (UnqualifiedDomainException for a name without
    // a dot).
    static void checkValidDomain(const StringDsc& domain);
    // For domains taken from outside and for mail hosts: refuses a name that
    // DNS cannot carry, over 253 characters or with an element over 63
    // (address literals pass). EmailDomainException "Error in \"<domain>\":
    // domain longer than 253 characters" or "... domain element longer than
    // 63 characters".
    static void checkDomainLength(const StringDsc& domain);
    // Refuses a local part holding a control byte (0x00-0x1F or DEL), which
    // no mailbox may hold, quoted or not. EmailAddressException "unable to
    // parse \"<address>\": invalid character (0x<HH>) in local part".
    void checkValidLocalPart() const;

    // The address check of every way in (SMTP and batch-SMTP envelopes,
    // merge variables, pickup envelope fields): the text constructor, then
    // checkValidLocalPart. Its domain goes to checkOutsideDomain, once a
    // caller that qualifies domains has done so.
    static EmailAddress fromOutside(const StringDsc& text);
    // The domain check of every way in: checkValidDomain, then
    // checkDomainLength.
    static void checkOutsideDomain(const StringDsc& domain);

private:
    String _localPart;
    String _domain;
};
