// Mail addresses (local part "@" domain) and the checks of domain names.
#pragma once

#include "lang/Exception.h"
#include "lang/String.h"

class EmailAddressException : public Exception {
public:
    using Exception::Exception;
};

class EmailDomainException : public EmailAddressException {
public:
    using EmailAddressException::EmailAddressException;
};

class UnqualifiedDomainException : public EmailDomainException {
public:
    using EmailDomainException::EmailDomainException;
};

// "email address empty or missing".
class EmptyEmailAddressException : public EmailAddressException {
public:
    EmptyEmailAddressException() : EmailAddressException(SSTR("email address empty or missing")) {}
};

class EmailAddress {
public:
    EmailAddress() = default;
    // local@domain, a leading source route skipped; an empty text gives the
    // empty address. EmailAddressException "unable to parse \"<text>\": "
    // with "mailbox missing" or "domain missing".
    explicit EmailAddress(const StringDsc& text);
    virtual ~EmailAddress() = default;
    EmailAddress(const EmailAddress&) = default;
    EmailAddress& operator=(const EmailAddress&) = default;

    String getLocalPart() const { return _localPart; }
    String getDomain() const { return _domain; }
    // local@domain, or the local part alone without a domain.
    String toString() const;

    // Returns for a fully qualified domain or a bracketed IPv4 literal;
    // EmailDomainException "Error in \"<domain>\": <reason>" otherwise
    // (UnqualifiedDomainException for a name without a dot).
    static void checkValidDomain(const StringDsc& domain);
    // A DKIM identity: local part before the first "@", a valid domain after.
    static EmailAddress fromDkimId(const StringDsc& text);

private:
    String _localPart;
    String _domain;
};
