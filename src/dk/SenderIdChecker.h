// The Sender ID and SPF check of a client address for a sender: record
// selection for a scope ("mfrom" or "pra"), record evaluation with macro
// expansion, and the result as an Authentication-Results value.
#pragma once

#include <cstdint>

#include "config/EmailAddress.h"
#include "dk/AuthResult.h"
#include "dns/DnsInfo.h"
#include "lang/Exception.h"
#include "lang/String.h"
#include "net/IpAddress.h"

class SenderIdAuthResult;

class SenderIdChecker {
public:
    enum Result { Neutral = 0, Pass = 1, Fail = 2, SoftFail = 3, None = 4, TempError = 5, PermError = 6 };
    // "Neutral", "Pass", ...; "?" for any other value.
    static const char* resultName(int result);

    // Any macro error; the check ends with PermError.
    class MacroException : public Exception {
    public:
        using Exception::Exception;
    };

    // A processing limit passed or a target name that cannot be asked for;
    // the check ends with PermError.
    class PolicyException : public Exception {
    public:
        using Exception::Exception;
    };

    // Nested "include" and "redirect" levels.
    static constexpr int maxDepth = 10;
    // Terms that query DNS (include, a, mx, ptr, exists, redirect) per check.
    static constexpr int maxDnsTerms = 10;
    // Exchanges of one "mx" term; PTR names used by "ptr" and "%{p}".
    static constexpr int maxMxNames = 10;
    static constexpr int maxPtrNames = 10;
    // Terms whose lookup finds no such name or no records.
    static constexpr int maxVoidLookups = 2;
    // Longest text one macro expansion produces.
    static constexpr int maxExpansionLength = 4096;
    // Longest domain name asked for; longer expanded names lose labels on the
    // left.
    static constexpr int maxNameLength = 253;

    // The resolver is not owned; receivingHost is the "r" macro.
    SenderIdChecker(dns::SyncResolver& resolver, const StringDsc& receivingHost);
    SenderIdChecker(const SenderIdChecker&) = delete;
    SenderIdChecker& operator=(const SenderIdChecker&) = delete;
    virtual ~SenderIdChecker() = default;

    // Use a "v=spf1 " record where the scope has no Sender ID record.
    void setSpfV1Fallback(bool on) { _spfV1Fallback = on; }
    // A record evaluated where a domain publishes none; empty: none.
    void setBestGuess(const CString& record) { _bestGuess = record; }

    // The whole check; never throws for DNS, address or record errors.
    Ptr<SenderIdAuthResult> checkHost(const CString& scope, IpAddress ip, const CString& sender);
    // One level of the evaluation. IOException on DNS failures,
    // MacroException and PolicyException on record errors.
    Ptr<SenderIdAuthResult> checkHost(const CString& scope, IpAddress ip, const StringDsc& domain,
                                      const EmailAddress& sender, unsigned int now, int depth);

    // Seconds since 1970, UTC.
    virtual unsigned int getUtcTimeT() const;

    // Lookups; IOException with the status of a failed lookup.
    bool aRecordsMatch(IpAddress ip, const StringDsc& name, int bits);
    bool mxRecordsMatch(IpAddress ip, const StringDsc& name, int bits);
    bool ptrRecordsMatch(IpAddress ip, const StringDsc& domain);
    bool anyARecordsExist(const StringDsc& name);
    // The text of the only TXT record of name; empty otherwise (never throws).
    String getSingleTxt(const StringDsc& name);

    // Macro expansion of a domain-spec or explanation.
    String expandMacros(const StringDsc& text, IpAddress ip, const StringDsc& domain, const EmailAddress& sender,
                        unsigned int now);
    // The value of the macro between one pair of braces.
    String expandBrace(const StringDsc& macro, IpAddress ip, const StringDsc& domain, const EmailAddress& sender,
                       unsigned int now);
    // A PTR name of ip that resolves back to it, or "unknown".
    String validatedHostName(IpAddress ip);

private:
    Ptr<SenderIdAuthResult> evaluate(const CString& scope, IpAddress ip, const StringDsc& domain,
                                     const StringDsc& record, const EmailAddress& sender, unsigned int now,
                                     int depth);
    String explanation(const StringDsc& exp, IpAddress ip, const StringDsc& domain, const EmailAddress& sender,
                       unsigned int now);
    // The expanded domain-spec as a name to look up; PolicyException when it
    // is no valid name.
    String targetName(const StringDsc& spec, IpAddress ip, const StringDsc& domain, const EmailAddress& sender,
                      unsigned int now);
    bool addressesMatch(IpAddress ip, const StringDsc& name, int bits, bool countVoids);
    Ptr<const dns::DnsInfo> lookup(int type, const StringDsc& name);
    // The answer of a lookup; null when the name does not exist,
    // IOException when the lookup failed. A void answer counts towards its
    // limit when countVoids.
    Ptr<const dns::DnsInfo> answer(int type, const StringDsc& name, bool countVoids);
    void countDnsTerm();
    void countVoid(const dns::DnsInfo& info);

    dns::SyncResolver& _resolver;
    String _receivingHost;
    String _bestGuess;
    bool _spfV1Fallback;
    int _dnsTerms;
    int _voidLookups;
};

// The check's result: the scope as method, the code and the seven-valued
// result.
class SenderIdAuthResult : public AuthResult {
public:
    SenderIdAuthResult(const CString& method, Code code, const CString& comment, SenderIdChecker::Result result)
        : AuthResult(method, code, comment), _result(result)
    {
    }
    SenderIdChecker::Result getSenderIdResult() const { return _result; }
    // Neutral, SoftFail and None add "SPF-Result: " and the name.
    String getComment() const override;

private:
    SenderIdChecker::Result _result;
};

// Whether record is a Sender ID record ("spf2.N/scope,...") naming scope.
bool isSpf2RecordWithScope(const StringDsc& scope, const StringDsc& record);
// A modifier name: a letter, then letters, digits, "-", "_" or ".".
bool validName(const StringDsc& name);
// Letters, digits, "-", "_" and "." as they are; every other byte "%HH".
String urlEncode(const StringDsc& text);
