/*
 * Runs SenderIdChecker against an in-memory DNS zone and compares result and comment for many
 * policies, then tests PRAExtractor, which picks the responsible address from message headers. A
 * test fills a Zone, usually starting from baseZone, and check() builds a checker on it, runs one
 * sender and returns a Verdict. The zone also logs its queries, so tests can see which names were
 * looked up. The clock is fixed to make time macros predictable.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dk/DkTestSupport.h"
#include "dk/PRAExtractor.h"
#include "dk/SenderIdChecker.h"
#include "lang/Exception.h"
#include "lib/status.h"

namespace {

// A zone of TXT, A, MX and PTR records; names not in it do not exist.
// A status set for a name and type replaces the answer.
class Zone : public dns::SyncResolver {
public:
    // The records of the zone are served through lookup() alone; this call and the next carry no
    // data.
    Ptr<const dns::DnsInfo> LookupA(const StringDsc&) override { return nullptr; }
    Ptr<const dns::DnsInfo> LookupMx(const StringDsc&) override { return nullptr; }
    Ptr<const dns::DnsInfo> lookup(int type, const StringDsc& name) override
    {
        // DNS names compare without regard to case, so keys are lower case here and in add(). The
        // query is logged before the answer is chosen, so failed lookups appear in the log as
        // well.
        std::string key = lower(str(name));
        asked.push_back(std::string(dns::typeName(type)) + " " + key);
        // A set failure comes before the records: temp.example has a policy in the zone, yet its
        // TXT lookup fails.
        auto failure = failures.find({type, key});
        if (failure != failures.end())
            return Ptr<const dns::DnsInfo>(new dns::GenericDnsInfo(failure->second));
        // An unknown name gives a name error, while a known name without records of this type
        // gives a successful empty answer. The checker sees these as two different outcomes.
        if (!names.count(key))
            return Ptr<const dns::DnsInfo>(new dns::GenericDnsInfo(StatusDnsNameError));
        Ptr<dns::GenericDnsInfo> info(new dns::GenericDnsInfo(0));
        auto range = records.equal_range({type, key});
        // Entries with equal keys come back in the order they were added. The tests on the number
        // of MX and PTR names rely on that order.
        for (auto it = range.first; it != range.second; ++it) {
            const std::string& v = it->second;
            switch (type) {
            case dns::TypeTXT: info->_records.Append(new dns::TxtRecord(dsc(key), 300, dsc(v))); break;
            case dns::TypeA: info->_records.Append(new dns::ARecord(dsc(key), 300, IpAddress(dsc(v)))); break;
            case dns::TypeMX: info->_records.Append(new dns::MxRecord(dsc(key), 300, 10, dsc(v))); break;
            case dns::TypePTR: info->_records.Append(new dns::PtrRecord(dsc(key), 300, dsc(v))); break;
            default: break;
            }
        }
        return Ptr<const dns::DnsInfo>(info);
    }

    void add(int type, const std::string& name, const std::string& value)
    {
        names.insert(lower(name));
        records.insert({{type, lower(name)}, value});
    }
    void txt(const std::string& name, const std::string& text) { add(dns::TypeTXT, name, text); }
    void a(const std::string& name, const std::string& address) { add(dns::TypeA, name, address); }
    void mx(const std::string& name, const std::string& exchange) { add(dns::TypeMX, name, exchange); }
    void ptr(const std::string& address, const std::string& target)
    {
        IpAddress ip{dsc(address)};
        std::string reverse;
        for (int i = 3; i >= 0; --i)
            reverse += std::to_string(ip.octet(i)) + ".";
        add(dns::TypePTR, reverse + "in-addr.arpa", target);
    }
    // This does not make the name exist: a lookup of another type still gives a name error unless
    // a record was added too.
    void fail(int type, const std::string& name, uint32_t status) { failures[{type, lower(name)}] = status; }

    static std::string lower(std::string s)
    {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    // Holds a name once it has a record of whatever type; lookup() uses it to tell a missing name
    // from an empty answer.
    std::set<std::string> names;
    std::multimap<std::pair<int, std::string>, std::string> records;
    std::map<std::pair<int, std::string>, uint32_t> failures;
    // Grows over all checks on the same zone. A test that looks at the queries of one check clears
    // it first.
    std::vector<std::string> asked;
};

class FixedClockChecker : public SenderIdChecker {
public:
    using SenderIdChecker::SenderIdChecker;
    unsigned int getUtcTimeT() const override { return 1800000000u; }
};

// The address of test.example in baseZone, so a plain "a" term in that domain's policy matches
// this client.
const IpAddress kClient{SSTR("192.0.2.10")};

struct Verdict {
    std::string result;
    std::string comment;
};

Verdict check(Zone& zone, const std::string& sender, IpAddress ip = kClient, const char* scope = "mfrom",
              const std::string& bestGuess = "", bool fallback = true)
{
    // A new checker for each call, while the zone and its query log are shared between calls.
    FixedClockChecker checker(zone, SSTR("mx.example.net"));
    checker.setSpfV1Fallback(fallback);
    checker.setBestGuess(CString(bestGuess.c_str()));
    Ptr<SenderIdAuthResult> r = checker.checkHost(CString(scope), ip, CString(sender.c_str()));
    EXPECT_EQ(scope, str(r->getMethod()));
    // The qualified call reads the comment stored in the base class. The overriding getComment
    // gives "SPF-Result: None" where a check without a policy stored nothing, which would hide the
    // empty comment.
    return {SenderIdChecker::resultName(r->getSenderIdResult()), str(r->AuthResult::getComment())};
}

// One policy under test.example.
struct Case {
    // The limits test puts a domain name here instead of a policy text.
    const char* record;
    const char* result;
    const char* comment;
};

// Returned by value, so each caller can add records without affecting other tests. It leaves
// test.example without a policy, for the caller to supply.
Zone baseZone()
{
    Zone z;
    z.a("test.example", "192.0.2.10");
    z.a("other.example", "198.51.100.1");
    z.txt("other.example", "v=spf1 -all");
    z.a("mail.test.example", "192.0.2.10");
    z.mx("test.example", "mail.test.example");
    z.mx("other.example", "other.example");
    z.txt("pass.example", "v=spf1 +all");
    z.txt("none.example", "some text");
    z.txt("neutral.example", "v=spf1 ?all");
    z.txt("temp.example", "v=spf1 -all");
    z.fail(dns::TypeTXT, "temp.example", StatusDnsQueryFailed);
    // The PTR name and the A record below point at each other, which is what makes
    // host.test.example a validated name for the client.
    z.ptr("192.0.2.10", "host.test.example");
    z.a("host.test.example", "192.0.2.10");
    z.txt("explain.example", "%{i} is not one of %{d}'s hosts");
    z.a("10.2.0.192.list.example", "127.0.0.2");
    return z;
}

}  // namespace

TEST(SenderIdCheckerTest, RecordsGiveTheirResults)
{
    const Case cases[] = {
        {"v=spf1 -all", "Fail", "not permitted"},
        {"v=spf1 ?all", "Neutral", ""},
        {"v=spf1 ~all", "SoftFail", ""},
        {"v=spf1 +all", "Pass", ""},
        {"v=spf1 ", "Neutral", ""},
        {"v=spf1", "None", ""},
        {"v=spf1 a -all", "Pass", ""},
        {"v=spf1 a:other.example -all", "Fail", "not permitted"},
        {"v=spf1 a/24 -all", "Pass", ""},
        {"v=spf1 a:other.example/8 -all", "Fail", "not permitted"},
        {"v=spf1 mx -all", "Pass", ""},
        {"v=spf1 mx:other.example ?all", "Neutral", ""},
        {"v=spf1 ptr -all", "Pass", ""},
        {"v=spf1 ptr:other.example -all", "Fail", "not permitted"},
        {"v=spf1 ip4:192.0.2.0/24 -all", "Pass", ""},
        {"v=spf1 ip4:192.0.2.11 -all", "Fail", "not permitted"},
        {"v=spf1 ip6:2001:db8::/32 -all", "Fail", "not permitted"},
        {"v=spf1 exists:%{ir}.list.example -all", "Pass", ""},
        {"v=spf1 exists:nothing.example -all", "Fail", "not permitted"},
        {"v=spf1 include:pass.example -all", "Pass", ""},
        {"v=spf1 include:other.example ~all", "SoftFail", ""},
        {"v=spf1 include:missing.example ?all", "Neutral", ""},
        {"v=spf1 include:none.example -all", "PermError", ""},
        {"v=spf1 include:temp.example +all", "TempError", "query failed"},
        {"v=spf1 redirect=pass.example", "Pass", ""},
        {"v=spf1 redirect=none.example", "None", ""},
        {"v=spf1 -ip4:192.0.2.10 redirect=pass.example", "Fail", "not permitted"},
        {"v=spf1 redirect=other.example redirect=pass.example", "Pass", ""},
        {"v=spf1 -all exp=explain.example", "Fail", "not permitted: 192.0.2.10 is not one of test.example's hosts"},
        {"v=spf1 exp=nothing.example -all exp=explain.example", "Fail",
         "not permitted: 192.0.2.10 is not one of test.example's hosts"},
        {"v=spf1 -all exp=missing.example", "Fail", "not permitted"},
        {"v=spf1 a/33", "PermError", "syntax error in \"test.example\": Invalid number of bits"},
        {"v=spf1 a/x", "PermError", "syntax error in \"test.example\": number missing"},
        {"v=spf1 ip4:1.2.3 -all", "PermError", "syntax error in \"1.2.3\""},
        {"v=spf1 frob -all", "PermError", "unknown mechanism \"frob\""},
        {"v=spf1 ~frob -all", "PermError", "unknown mechanism \"frob\""},
        {"v=spf1 9x=y -all", "PermError", "syntax error in \"9x=\""},
        {"v=spf1 -all frob", "Fail", "not permitted"},
        {"v=spf1 unknown-modifier=x ?all", "Neutral", ""},
        {"v=spf1 a:%{z -all", "PermError", "syntax error in macro: missing right brace"},
        {"v=spf1 a:bad..name -all", "PermError", "invalid domain name \"bad..name\""},
        {"spf2.0/mfrom +all", "Pass", ""},
        {"spf2.0/pra +all", "None", ""},
    };
    for (const Case& c : cases) {
        // A new zone for each policy, because txt() adds to the existing records and a second
        // policy would end in "multiple SPF records".
        Zone z = baseZone();
        z.txt("test.example", c.record);
        Verdict v = check(z, "joe@test.example");
        EXPECT_EQ(c.result, v.result) << c.record;
        EXPECT_EQ(c.comment, v.comment) << c.record;
    }
}

TEST(SenderIdCheckerTest, SendersAndDomainsThatCannotBeChecked)
{
    Zone z = baseZone();
    // A domain that does not exist is a Fail, one without a policy is None, and a failed lookup is
    // a TempError.
    EXPECT_EQ("Fail", check(z, "joe@missing.example").result);
    EXPECT_EQ("domain does not exist", check(z, "joe@missing.example").comment);
    EXPECT_EQ("None", check(z, "joe@none.example").result);
    EXPECT_EQ("TempError", check(z, "joe@temp.example").result);
    EXPECT_EQ("query failed", check(z, "joe@temp.example").comment);
    // A status other than the plain query failure is described after the "query failed: " prefix.
    z.fail(dns::TypeTXT, "odd.example", StatusDnsLabelTooLong);
    Verdict odd = check(z, "joe@odd.example");
    EXPECT_EQ("TempError", odd.result);
    EXPECT_EQ(0u, odd.comment.find("query failed: ")) << odd.comment;
    // Without "@" the sender is postmaster of the name; the empty one does
    // not parse.
    z.asked.clear();
    EXPECT_EQ("Pass", check(z, "pass.example").result);
    Verdict empty = check(z, "");
    EXPECT_EQ("Fail", empty.result);
    EXPECT_EQ(0u, empty.comment.find("malformed domain: ")) << empty.comment;
    for (const char* bad : {"joe@[192.0.2.1]", "joe@single", "joe@a..b.example"}) {
        z.asked.clear();
        Verdict v = check(z, bad);
        EXPECT_EQ("Fail", v.result) << bad;
        EXPECT_EQ("malformed domain", v.comment) << bad;
        EXPECT_TRUE(z.asked.empty()) << bad << ": no lookup for a malformed name";
    }
    // A DNS label may have at most 63 characters, so 64 is the shortest one that is too long.
    std::string longLabel = "joe@" + std::string(64, 'a') + ".example";
    EXPECT_EQ("malformed domain", check(z, longLabel).comment);
}

TEST(SenderIdCheckerTest, RecordSelectionByScopeAndFallback)
{
    Zone z = baseZone();
    // For mfrom the spf2.0 record does not apply and the v=spf1 record stands in, giving Pass.
    // With the fallback off there is nothing left, hence None. For pra the spf2.0 record is used
    // and fails the client.
    z.txt("both.example", "spf2.0/pra -all");
    z.txt("both.example", "v=spf1 +all");
    EXPECT_EQ("Pass", check(z, "joe@both.example").result);
    EXPECT_EQ("None", check(z, "joe@both.example", kClient, "mfrom", "", false).result);
    EXPECT_EQ("Fail", check(z, "joe@both.example", kClient, "pra").result);
    z.txt("twice.example", "v=spf1 +all");
    z.txt("twice.example", "v=spf1 -all");
    EXPECT_EQ("multiple SPF records", check(z, "joe@twice.example").comment);
    // Both records cover pra, which is ambiguous, but just the first covers mfrom, so that scope
    // still passes.
    z.txt("twice2.example", "spf2.0/mfrom,pra +all");
    z.txt("twice2.example", "spf2.1/pra -all");
    EXPECT_EQ("multiple SPF records with 'pra' scope", check(z, "joe@twice2.example", kClient, "pra").comment);
    EXPECT_EQ("Pass", check(z, "joe@twice2.example").result);

    // The best guess stands in where no record is published, also for an
    // included or redirected domain.
    EXPECT_EQ("Pass", check(z, "joe@none.example", kClient, "mfrom", "v=spf1 ip4:192.0.2.0/24 -all").result);
    EXPECT_EQ("Fail", check(z, "joe@none.example", IpAddress(SSTR("10.0.0.1")), "mfrom",
                            "v=spf1 ip4:192.0.2.0/24 -all").result);
    z.txt("redir.example", "v=spf1 redirect=none.example");
    EXPECT_EQ("Pass", check(z, "joe@redir.example", kClient, "mfrom", "v=spf1 a:test.example -all").result);
    // A bare "v=spf1" does not count as a policy when given as the best guess either, so the
    // result stays None.
    EXPECT_EQ("None", check(z, "joe@none.example", kClient, "mfrom", "v=spf1", true).result);
}

TEST(SenderIdCheckerTest, Spf2ScopesAndNames)
{
    // Scopes form a comma-separated list without blanks, and a name must match whole, ignoring
    // case: "prax" is not pra. The minor version may be empty, as in "spf2./pra", but its dot is
    // required and letters are refused.
    const struct {
        const char* record;
        const char* scope;
        bool accepted;
    } cases[] = {
        {"spf2.0/mfrom,pra", "pra", true}, {"spf2.0/mfrom,pra", "mfrom", true}, {"SPF2.0/PRA", "pra", true},
        {"spf2./pra", "pra", true},  {"spf2/pra", "pra", false},         {"spf2.0/pra mfrom", "mfrom", false}, {"spf2.0/", "pra", false},
        {"spf2.x/pra", "pra", false},      {"spf2.0/prax", "pra", false},       {"v=spf1 -all", "mfrom", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.accepted, isSpf2RecordWithScope(CString(c.scope), CString(c.record))) << c.record;
    // A valid name starts with a letter; digits, "-", "_" and "." may follow, but blanks may not.
    EXPECT_TRUE(validName(SSTR("exp")));
    EXPECT_TRUE(validName(SSTR("x-y_z.1")));
    EXPECT_FALSE(validName(SSTR("")));
    EXPECT_FALSE(validName(SSTR("1x")));
    EXPECT_FALSE(validName(SSTR("a b")));
    EXPECT_EQ("a%2Bb%40c.d-e_f%20", str(urlEncode(SSTR("a+b@c.d-e_f "))));
}

TEST(SenderIdCheckerTest, NestingAndProcessingLimits)
{
    Zone z = baseZone();
    // A chain of includes and redirects: l0 to l12, the last one passing.
    for (int i = 0; i < 12; ++i)
        z.txt("l" + std::to_string(i) + ".example",
              "v=spf1 " + std::string(i % 2 ? "include:" : "redirect=") + "l" + std::to_string(i + 1) + ".example");
    // Even links redirect and odd ones include. From l2 there are ten links to l12, which is just
    // allowed; from l0 there are twelve, so the check stops with a PermError.
    z.txt("l12.example", "v=spf1 +all");
    z.txt("loop.example", "v=spf1 include:loop.example -all");
    // Terms that query DNS: ten are evaluated, the eleventh is refused.
    std::string misses = "v=spf1";
    // Nine terms that cost a lookup without matching, so the policies below can place their
    // deciding term exactly at the limit.
    for (int i = 0; i < 9; ++i)
        misses += " a:other.example";
    z.txt("ten.example", misses + " a:test.example ?all");
    z.txt("eleven.example", misses + " a:other.example a:test.example ?all");
    // The tenth term matches, so the eleventh is not evaluated and its presence does no harm.
    z.txt("early.example", misses + " a:test.example a:other.example ?all");
    // Ten lookups are used up here, but ip4 needs no DNS query and can still match.
    z.txt("free.example", misses + " a:other.example ip4:192.0.2.10 ?all");
    // Void lookups: two are allowed, the third is refused.
    z.txt("void2.example", "v=spf1 a:v1.example exists:v2.example ?all");
    z.txt("void3.example", "v=spf1 a:v1.example exists:v2.example mx:v3.example ?all");
    // Up to ten exchanges per "mx" term.
    z.txt("mx10.example", "v=spf1 mx:ten-mx.example -all");
    z.txt("mx11.example", "v=spf1 mx:many.example -all");
    // The eleven exchanges of many.example are over the limit, while ten-mx.example gets the first
    // ten. Of those just m9 leads to the client, so all ten have to be tried. The names m0 to m8
    // do not exist, yet mx10.example passes: missing exchange addresses do not use up the two void
    // lookups.
    for (int i = 0; i < 11; ++i) {
        z.mx("many.example", "m" + std::to_string(i) + ".example");
        if (i < 10)
            z.mx("ten-mx.example", "m" + std::to_string(i) + ".example");
    }
    z.a("m9.example", "192.0.2.10");
    z.a("m10.example", "192.0.2.10");

    const Case cases[] = {
        {"l2.example", "Pass", ""},
        {"l0.example", "PermError", "too many DNS lookups"},
        {"loop.example", "PermError", "too many DNS lookups"},
        {"ten.example", "Pass", ""},
        {"eleven.example", "PermError", "too many DNS lookups"},
        {"early.example", "Pass", ""},
        {"free.example", "Pass", ""},
        {"void2.example", "Neutral", ""},
        {"void3.example", "PermError", "too many void DNS lookups"},
        {"mx10.example", "Pass", ""},
        {"mx11.example", "PermError", "too many MX records"},
    };
    for (const Case& c : cases) {
        Verdict v = check(z, std::string("joe@") + c.record);
        EXPECT_EQ(c.result, v.result) << c.record;
        EXPECT_EQ(c.comment, v.comment) << c.record;
    }
    // Nesting deeper than ten levels, met directly.
    FixedClockChecker checker(z, SSTR("mx.example.net"));
    EmailAddress sender(SSTR("joe@l12.example"));
    // The last argument is the nesting level to start from. The policy of l12.example would pass,
    // so the error comes from the level alone; the same call with 10 passes.
    Ptr<SenderIdAuthResult> deep = checker.checkHost(SSTR("mfrom"), kClient, SSTR("l12.example"), sender, 0, 11);
    EXPECT_EQ("loop detected", str(deep->AuthResult::getComment()));
    EXPECT_EQ(SenderIdChecker::Pass,
              checker.checkHost(SSTR("mfrom"), kClient, SSTR("l12.example"), sender, 0, 10)->getSenderIdResult());

    // Only the first ten PTR names are used.
    z.txt("ptrs.example", "v=spf1 ptr:test.example -all");
    for (int i = 0; i < 10; ++i)
        z.ptr("192.0.2.99", "p" + std::to_string(i) + ".other.example");
    // The eleventh PTR name for this address and the sole one that would match the policy. Since
    // it is not used, the check ends at -all.
    z.ptr("192.0.2.99", "back.test.example");
    z.a("back.test.example", "192.0.2.99");
    EXPECT_EQ("Fail", check(z, "joe@ptrs.example", IpAddress(SSTR("192.0.2.99"))).result);
    z.ptr("192.0.2.98", "back2.test.example");
    z.a("back2.test.example", "192.0.2.98");
    EXPECT_EQ("Pass", check(z, "joe@ptrs.example", IpAddress(SSTR("192.0.2.98"))).result);
}

TEST(SenderIdCheckerTest, DnsFailuresEndTheCheckWithTempError)
{
    Zone z = baseZone();
    z.txt("mxfail.example", "v=spf1 mx:mxfail.example -all");
    // The MX lookup succeeds but the address lookup of its exchange fails, and that must not be
    // taken for a mere non-match leading to -all.
    z.mx("mxfail.example", "broken.example");
    z.fail(dns::TypeA, "broken.example", StatusDnsQueryFailed);
    z.txt("pfail.example", "v=spf1 exists:%{p}.x.example -all");
    // This is the client's reverse name, which has to be looked up to expand %{p}.
    z.fail(dns::TypePTR, "10.2.0.192.in-addr.arpa", StatusDnsQueryFailed);
    z.txt("expfail.example", "v=spf1 -all exp=broken.example");
    z.fail(dns::TypeTXT, "broken.example", StatusDnsQueryFailed);
    EXPECT_EQ("TempError", check(z, "joe@mxfail.example").result);
    EXPECT_EQ("TempError", check(z, "joe@pfail.example").result);
    // The verdict stands before the explanation is fetched, so a failure there just loses the
    // extra text.
    EXPECT_EQ("Fail", check(z, "joe@expfail.example").result);
    EXPECT_EQ("not permitted", check(z, "joe@expfail.example").comment);
}

TEST(SenderIdCheckerTest, ExplanationsArePrintableAndBounded)
{
    Zone z = baseZone();
    z.txt("ctl.example", "v=spf1 -all exp=ctl-exp.example");
    // A line break could forge a further reply line if the comment were sent on. The whole
    // explanation is dropped, not just the control characters.
    z.txt("ctl-exp.example", "bad\r\n250 line");
    EXPECT_EQ("not permitted", check(z, "joe@ctl.example").comment);
    z.txt("macroerr.example", "v=spf1 -all exp=macroerr-exp.example");
    // Unlike an explanation that cannot be fetched, one with a macro syntax error turns the Fail
    // into a PermError.
    z.txt("macroerr-exp.example", "%{");
    EXPECT_EQ("PermError", check(z, "joe@macroerr.example").result);
    // A local part of 1000 dots under %{l} repeated: the expansion is cut
    // off as an error, never grown without bound.
    z.txt("long.example", "v=spf1 -all exp=long-exp.example");
    z.txt("long-exp.example", "%{l}%{l}%{l}%{l}%{l}");
    // Five copies of a local part of 1000 letters would make 5000 characters.
    Verdict v = check(z, std::string(1000, 'x') + "@long.example");
    EXPECT_EQ("PermError", v.result);
    EXPECT_EQ("Error expanding macro: result too long", v.comment);
    // A long expanded name loses labels on the left.
    z.txt("trunc.example", "v=spf1 exists:%{l}.test.example -all");
    std::string local;
    // Thirty labels of ten characters including the dot, plus "z", make 301 characters, and
    // ".test.example" brings the name to 314. At least seven labels have to go to get under 253,
    // the longest name DNS allows in text form, which leaves 244.
    for (int i = 0; i < 30; ++i)
        local += "abcdefghi.";
    local += "z";
    EXPECT_EQ("Fail", check(z, local + "@trunc.example").result);
    bool asked = false;
    for (const std::string& q : z.asked) {
        // rfind with position 0 tests for a prefix, here address queries. The two characters of
        // that prefix are subtracted from the length below.
        if (q.rfind("A ", 0) == 0 && q.find(".test.example") != std::string::npos) {
            EXPECT_LE(q.size() - 2, 253u) << q;
            asked = true;
        }
    }
    // Without this the test would also pass if no such query had been made and the length had not
    // been compared.
    EXPECT_TRUE(asked);
}

TEST(SenderIdCheckerTest, MacroExpansion)
{
    Zone z = baseZone();
    z.a("host.test.example", "192.0.2.10");
    FixedClockChecker checker(z, SSTR("mx.example.net"));
    // The sender's domain differs from the checked domain test.example, so the cases can tell %{o}
    // from %{d}. The plus sign in the local part serves the delimiter and escaping cases.
    EmailAddress sender(SSTR("a+b@mail.test.example"));
    auto expand = [&](const char* text) {
        return str(checker.expandMacros(CString(text), kClient, SSTR("test.example"), sender, 1800000000u));
    };
    // Reversal comes first, then the count keeps parts from the right: %{o2r} turns
    // mail.test.example into example.test.mail and keeps "test.mail". The parts are joined with
    // dots whatever the delimiter was, so %{l+} makes "a.b" of "a+b". A count larger than the
    // number of parts keeps them all. An upper-case letter asks for URL escaping, as in "a%2Bb".
    const std::pair<const char*, const char*> cases[] = {
        {"%%", "%"},
        {"%_", " "},
        {"%-", "%20"},
        {"%x", "%x"},
        {"end%", "end%"},
        {"%{d}", "test.example"},
        {"%{D}", "test.example"},
        {"%{L}", "a%2Bb"},
        {"%{s}", "a+b@mail.test.example"},
        {"%{l}", "a+b"},
        {"%{o}", "mail.test.example"},
        {"%{i}", "192.0.2.10"},
        {"%{c}", "192.0.2.10"},
        {"%{ir}", "10.2.0.192"},
        {"%{h}", "deprecated"},
        {"%{x}", "unknown"},
        {"%{v}", "in-addr"},
        {"%{r}", "mx.example.net"},
        {"%{t}", "1800000000"},
        {"%{T}", "1800000000"},
        {"%{p}", "host.test.example"},
        {"%{d2}", "test.example"},
        {"%{o2}", "test.example"},
        {"%{o1}", "example"},
        {"%{or}", "example.test.mail"},
        {"%{o2r}", "test.mail"},
        {"%{d99}", "test.example"},
        {"%{l+}", "a.b"},
        {"%{l1r+}", "a"},
        {"%{ir}.%{v}._spf.%{d2}", "10.2.0.192.in-addr._spf.test.example"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, expand(c.first)) << c.first;

    // A count of zero, two delimiters in one macro and a count too large for a number are all
    // refused with the macro text in the message.
    const std::pair<const char*, const char*> errors[] = {
        {"%{d", "syntax error in macro: missing right brace"},
        {"%{}", "syntax error in macro ''"},
        {"%{d0}", "syntax error in macro 'd0'"},
        {"%{d2r.-}", "syntax error in macro 'd2r.-'"},
        {"%{d2:}", "syntax error in macro: invalid delimiter ':' in 'd2:'"},
        {"%{d99999999999}", "number too large in macro 'd99999999999'"},
    };
    for (const auto& e : errors) {
        try {
            expand(e.first);
            // ADD_FAILURE records the missing exception and lets the loop go on, where FAIL would
            // leave the test.
            ADD_FAILURE() << e.first;
        } catch (const SenderIdChecker::MacroException& x) {
            EXPECT_EQ(e.second, str(x.getMessage())) << e.first;
        }
    }

    // 198 delimiters split, 199 are refused; without transformers any
    // number is taken.
    EmailAddress dots198(dsc(std::string(198, '.')), SSTR("x.example"));
    EmailAddress dots199(dsc(std::string(199, '.')), SSTR("x.example"));
    // 198 dots separate 199 empty parts, and the rightmost one is the empty string.
    EXPECT_EQ("", str(checker.expandMacros(SSTR("%{l1}"), kClient, SSTR("x"), dots198, 0)));
    EXPECT_EQ(std::string(199, '.'), str(checker.expandMacros(SSTR("%{l}"), kClient, SSTR("x"), dots199, 0)));
    try {
        checker.expandMacros(SSTR("%{l1}"), kClient, SSTR("x"), dots199, 0);
        ADD_FAILURE();
    } catch (const SenderIdChecker::MacroException& e) {
        EXPECT_EQ("Error expanding macro: too many delimiters in 'l1'", str(e.getMessage()));
    }

    // No PTR record, or PTR names that do not lead back: "unknown".
    EXPECT_EQ("unknown", str(checker.validatedHostName(IpAddress(SSTR("198.51.100.7")))));
    // The PTR name exists, but its address ends in .9 instead of .8. Whoever controls the reverse
    // zone can enter any name, so one that does not lead back is not believed.
    z.ptr("198.51.100.8", "elsewhere.example");
    z.a("elsewhere.example", "198.51.100.9");
    EXPECT_EQ("unknown", str(checker.validatedHostName(IpAddress(SSTR("198.51.100.8")))));
}

TEST(SenderIdCheckerTest, ResultsFormatAsAuthenticationResults)
{
    Zone z = baseZone();
    FixedClockChecker checker(z, SSTR("mx.example.net"));
    Ptr<SenderIdAuthResult> r = checker.checkHost(SSTR("mfrom"), kClient, SSTR("joe@none.example"));
    // AuthResult has no separate code for a missing policy here: None is reported as Neutral, and
    // the comment tells the two apart.
    EXPECT_EQ(AuthResult::Neutral, r->getCode());
    EXPECT_EQ(SenderIdChecker::None, r->getSenderIdResult());
    EXPECT_EQ("SPF-Result: None", str(r->getComment()));
    EXPECT_EQ(0u, r->getProperties().size());
    z.txt("fail.example", "v=spf1 -all");
    r = checker.checkHost(SSTR("pra"), kClient, SSTR("joe@fail.example"));
    EXPECT_EQ(AuthResult::Fail, r->getCode());
    // When a comment was stored, getComment returns it without the "SPF-Result" text.
    EXPECT_EQ("not permitted", str(r->getComment()));
}

// ------------------------------------------------------------ PRA

TEST(PRAExtractorTest, ChoosesTheResponsibleAddress)
{
    // Resent-Sender goes before Resent-From, Sender and From, and a blank one is passed over. The
    // exception is a Received field between Resent-From and a later Resent-Sender: it separates
    // two resendings, and the upper Resent-From wins. A doubled Sender or From, or a field with
    // several addresses or none, gives no result at all and no fallback to another field.
    const struct {
        const char* header;
        const char* pra;
        const char* field;
    } cases[] = {
        {"From: Joe <joe@a.example>\r\n", "joe@a.example", "From"},
        {"From: joe@a.example\r\nFrom: ann@b.example\r\n", "", ""},
        {"Sender: s@a.example\r\nSender: t@a.example\r\nFrom: joe@a.example\r\n", "", ""},
        {"Sender: s@a.example\r\nFrom: joe@a.example\r\n", "s@a.example", "Sender"},
        {"From: joe@a.example, ann@b.example\r\n", "", ""},
        {"From: (nobody)\r\n", "", ""},
        {"Resent-From: rf@a.example\r\nReceived: x\r\nResent-Sender: rs@a.example\r\nFrom: f@a.example\r\n",
         "rf@a.example", "Resent-From"},
        {"Resent-Sender: rs@a.example\r\nResent-From: rf@a.example\r\nReceived: x\r\n", "rs@a.example",
         "Resent-Sender"},
        {"Resent-From: rf@a.example\r\nResent-Sender: rs@a.example\r\nReceived: x\r\n", "rs@a.example",
         "Resent-Sender"},
        {"Resent-From: rf@a.example\r\nFrom: f@a.example\r\n", "rf@a.example", "Resent-From"},
        {"Resent-Sender:   \r\nResent-Sender: rs@a.example\r\nFrom: f@a.example\r\n", "rs@a.example",
         "Resent-Sender"},
        {"FROM: Joe\r\n <joe@a.example>\r\n", "joe@a.example", "From"},
        {"Subject: none\r\n", "", ""},
    };
    for (const auto& c : cases) {
        for (size_t chunk : {0u, 1u, 7u}) {
            PRAExtractor extractor;
            // The From line after the empty line belongs to the body. If it were read as a header,
            // messages with one From would count as having two.
            writeInChunks(extractor, std::string(c.header) + "\r\nFrom: body@a.example\r\n", chunk);
            EXPECT_EQ(c.field, str(extractor.getHeader())) << c.header;
            EXPECT_EQ(c.pra, str(extractor.getPRA())) << c.header;
        }
    }
}

TEST(PRAExtractorTest, EndsWhenAskedAndRefusesLaterWrites)
{
    PRAExtractor extractor;
    extractor.write(SSTR("Received: x\r\nFrom: joe@a.example"));  // no line end, no blank line
    // Asking for the address ends the input, so the unfinished From line is still evaluated.
    EXPECT_EQ("joe@a.example", str(extractor.getPRA()));
    EXPECT_EQ("From", str(extractor.getHeader()));
    try {
        extractor.write(SSTR("x"));
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_EQ("write invoked after getPRA", str(e.getMessage()));
    }
    // The refused write must leave the earlier answer unchanged.
    EXPECT_EQ("joe@a.example", str(extractor.getPRA()));
}
