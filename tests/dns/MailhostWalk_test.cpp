// The mail-host walk over an in-memory DNS: ranks, the implicit MX, the
// rules that keep mail away from this system and from unusable addresses,
// failures and pending answers, host lists and their rotation.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dns/MailhostResolver.h"
#include "lib/status.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Answers from tables; records every question.
class TableResolver : public dns::SyncResolver {
public:
    // "10 a.test, 20 b.test" or a status number as text ("1010018").
    std::map<std::string, std::string> mx;
    // "10.0.0.1 10.0.0.2" or a status number as text.
    std::map<std::string, std::string> a;
    // Kept in the order asked, so a test can check where a walk stopped as well as what it
    // returned.
    std::vector<std::string> asked;

    Ptr<const dns::DnsInfo> LookupMx(const StringDsc& name) override
    {
        // Recorded before the table is searched, so questions for unknown names show up too. The
        // search is case-sensitive: "A.test" does not find an entry for "a.test".
        asked.push_back("MX " + str(name));
        auto it = mx.find(str(name));
        if (it == mx.end())
            return Ptr<const dns::DnsInfo>(new dns::DnsInfo(StatusDnsNameError));
        // A leading digit without any blank means a status; "10 a.test" has a blank and is a host
        // list. An empty text is neither: its first character reads as zero, the loop below does
        // not run, and the answer is a success without hosts.
        if (isdigit(static_cast<unsigned char>(it->second[0])) && it->second.find(' ') == std::string::npos)
            return Ptr<const dns::DnsInfo>(new dns::DnsInfo(static_cast<uint32_t>(std::stoul(it->second))));
        Ptr<dns::MxDnsInfo> m(new dns::MxDnsInfo());
        size_t pos = 0;
        std::string text = it->second;
        // For "20 c.test, 10 a.test" the comma is at 9, so the first item is "20 c.test" and the
        // next starts at 10, where its leading blank is skipped. Items keep the order of the text,
        // not of their ranks. An item must hold something other than blanks, or the substr below
        // throws.
        while (pos < text.size()) {
            size_t end = text.find(',', pos);
            std::string item = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            size_t sp = item.find_first_not_of(' ');
            item = item.substr(sp);
            // Splits at the first blank only, so the exchange name may hold blanks itself: "10 a
            // b.test" gives rank 10 and the name "a b.test".
            size_t blank = item.find(' ');
            m->addHost(static_cast<uint16_t>(std::stoi(item.substr(0, blank))), item.substr(blank + 1).c_str());
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
        m->SetTtl(60);
        return Ptr<const dns::DnsInfo>(m);
    }
    Ptr<const dns::DnsInfo> LookupA(const StringDsc& name) override
    {
        asked.push_back("A " + str(name));
        auto it = a.find(str(name));
        if (it == a.end())
            return Ptr<const dns::DnsInfo>(new dns::DnsInfo(StatusDnsNameError));
        // Every address has a dot, so a text without one is a status number.
        if (it->second.find('.') == std::string::npos)
            return Ptr<const dns::DnsInfo>(new dns::DnsInfo(static_cast<uint32_t>(std::stoul(it->second))));
        Ptr<dns::ADnsInfo> info(new dns::ADnsInfo());
        size_t pos = 0;
        while (pos < it->second.size()) {
            size_t end = it->second.find(' ', pos);
            info->_addresses.add(IpAddress(StringDsc(it->second.substr(pos, end - pos).c_str())));
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
        info->SetTtl(60);
        return Ptr<const dns::DnsInfo>(info);
    }
    // The walk is expected to ask through LookupMx and LookupA alone; a question by this way gets
    // an exception instead of an answer.
    Ptr<const dns::DnsInfo> lookup(int, const StringDsc&) override { throw UnsupportedOperationException(SSTR("no")); }
};

// "rank name:port=addr,addr; ..." or "status <n>"; "implicit " in front for
// an implicit MX.
std::string show(const MailhostList& l)
{
    // A status other than 0 replaces the whole text, so hosts in such a list would not be shown.
    if (l._status != 0)
        return "status " + std::to_string(l._status);
    std::string s = l._implicitMx ? "implicit " : "";
    // Prints in list order without sorting, so the expected texts also pin down the order of hosts
    // with equal rank.
    for (const Mailhost* h = l.First(); h; h = l.Next(h)) {
        if (h != l.First())
            s += "; ";
        s += std::to_string(h->_rank) + " " + str(h->_name) + ":" + std::to_string(h->_port) + "=";
        for (int i = 0; i < h->addressCount(); i++)
            s += (i ? "," : "") + str(h->_addresses.get(i).toString());
    }
    return s;
}

Ptr<MailhostResolver::Config> config(bool discard)
{
    // This system's own names and address. "Me.Test" is in mixed case because the tests reach it
    // as "ME.test" and "me.test", which must match all the same.
    Ptr<StringSet> local(new StringSet());
    local->add("local.test");
    local->add("Me.Test");
    List<IpAddrItem> ips;
    ips.Append(new IpAddrItem(IpAddress(StringDsc("198.51.100.1"))));
    return Ptr<MailhostResolver::Config>(new MailhostResolver::Config(Ptr<const StringSet>(local), ips, discard));
}

}  // namespace

TEST(MailhostWalk, DestinationsTable)
{
    struct Case {
        const char* destination;
        // When true, an exchange that is this system or has an unusable address ends the MX walk
        // there; when false it stays in the list. So d4.test yields status 1010020 or both of its
        // hosts.
        bool discard;
        std::string result;
        std::string asked;   // questions, joined by "|"; "" for none
    };
    // In an MX walk a local or unusable exchange cuts off everything after it: cut.test stops at
    // lo.test and b.test is not asked. In a written host list only the host itself drops out, so
    // "a.test; lo.test, b.test" keeps b.test. A failed address lookup ends the walk after its
    // rank: f1.test fails without asking b.test, while f2.test still returns x.test from the same
    // rank. An unknown exchange, as in n1.test, lets the walk go on to the next rank.
    const std::vector<Case> cases = {
        {"d1.test", true, "10 a.test:0=10.0.0.1; 10 b.test:0=10.0.0.2,10.0.0.3; 20 c.test:0=10.0.0.4",
         "MX d1.test|A a.test|A b.test|A c.test"},
        {"d2.test", true, "10 a.test:0=10.0.0.1; 20 b.test:0=10.0.0.2", "MX d2.test|A a.test|A b.test"},
        {"d3.test", true, "10 a.test:0=10.0.0.1", "MX d3.test|A a.test"},
        {"d4.test", true, "status 1010020", "MX d4.test"},
        {"d4.test", false, "10 local.test:0=10.0.0.9; 20 a.test:0=10.0.0.1", "MX d4.test|A local.test|A a.test"},
        {"loop1.test", true, "status 1010020", "MX loop1.test|A lo.test"},
        {"loop1.test", false, "10 lo.test:0=127.0.0.1; 20 a.test:0=10.0.0.1", "MX loop1.test|A lo.test|A a.test"},
        {"loop2.test", true, "status 1010020", "MX loop2.test|A ll.test"},
        {"loop3.test", true, "status 1010020", "MX loop3.test|A mine.test"},
        {"loop4.test", true, "status 1010020", "MX loop4.test|A mc.test"},
        {"loop5.test", true, "status 1010020", "MX loop5.test|A iana.test"},
        {"loop6.test", true, "status 1010020", "MX loop6.test|A zero.test"},
        {"priv.test", true, "10 ten.test:0=10.1.2.3", "MX priv.test|A ten.test"},
        {"cut.test", true, "10 a.test:0=10.0.0.1", "MX cut.test|A a.test|A lo.test"},
        {"noMx.test", true, "implicit 0 noMx.test:0=10.0.0.7", "MX noMx.test|A noMx.test"},
        {"noMxNoA.test", true, "status 1010019", "MX noMxNoA.test|A noMxNoA.test"},
        {"gone.test", true, "status 1010018", "MX gone.test"},
        {"broken.test", true, "status 1010022", "MX broken.test"},
        {"f1.test", true, "status 1010022", "MX f1.test|A failing.test"},
        {"f2.test", true, "10 x.test:0=10.0.0.5", "MX f2.test|A failing.test|A x.test"},
        {"n1.test", true, "20 b.test:0=10.0.0.2", "MX n1.test|A nx.test|A b.test"},
        {"lit.test", true, "10 192.0.2.44:0=192.0.2.44", "MX lit.test"},
        {"addit.test", true, "10 a.test:0=10.0.0.1", "MX addit.test|A a.test"},
        // exchanges named with a control byte, a blank or DEL are passed over unasked
        {"evil.test", true, "20 b.test:0=10.0.0.2", "MX evil.test|A b.test"},
        {"evil2.test", false, "status 1010019", "MX evil2.test"},
        {"d2.test:2525", true, "10 a.test:2525=10.0.0.1; 20 b.test:2525=10.0.0.2", "MX d2.test|A a.test|A b.test"},
        {"[192.0.2.7]", true, "0 [192.0.2.7]:0=192.0.2.7", ""},
        {"[198.51.100.1]:26", true, "0 [198.51.100.1]:26=198.51.100.1", ""},
        {"a.test, me.test", true, "0 a.test:0=10.0.0.1", "A a.test"},
        {"local.test, me.test", true, "status 1010020", ""},
        {"a.test; lo.test, b.test", true, "0 a.test:0=10.0.0.1; 1 b.test:0=10.0.0.2", "A a.test|A lo.test|A b.test"},
        {"failing.test, nx.test", true, "status 1010022", "A failing.test|A nx.test"},
        {"nx.test, [192.0.2.1]", true, "0 [192.0.2.1]:0=192.0.2.1", "A nx.test"},
        {"", true, "status 1010019", ""},
        {"bad,,list", true, "status 1010018", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.destination) + (c.discard ? " (discard)" : " (keep)"));
        TableResolver dns;
        // d1.test is listed out of rank order to show the sorting. noMx.test has an empty entry,
        // which leads to the implicit MX, whereas gone.test has no entry and is a name error, so
        // no address is asked for it.
        dns.mx = {{"d1.test", "20 c.test, 10 a.test, 10 b.test"},
                  {"d2.test", "10 a.test, 20 b.test, 30 local.test"},
                  {"d3.test", "10 a.test, 20 ME.test, 30 b.test"},
                  {"d4.test", "10 local.test, 20 a.test"},
                  {"loop1.test", "10 lo.test, 20 a.test"},
                  {"loop2.test", "10 ll.test"},
                  {"loop3.test", "10 mine.test"},
                  {"loop4.test", "10 mc.test"},
                  {"loop5.test", "10 iana.test"},
                  {"loop6.test", "10 zero.test"},
                  {"priv.test", "10 ten.test"},
                  {"cut.test", "10 a.test, 20 lo.test, 30 b.test"},
                  {"noMx.test", ""},
                  {"noMxNoA.test", ""},
                  {"broken.test", "1010022"},
                  {"f1.test", "10 failing.test, 20 b.test"},
                  {"f2.test", "10 failing.test, 10 x.test, 20 b.test"},
                  {"n1.test", "10 nx.test, 20 b.test"},
                  {"lit.test", "10 192.0.2.44"},
                  {"addit.test", "10 a.test"},
                  {"evil.test", "10 mx\r\nX-Injected-MX: yes.evil.test, 15 a\tb.test, 15 c\x7f.test, 20 b.test"},
                  {"evil2.test", "10 a b.test, 20 \x01.test"}};
        dns.a = {{"a.test", "10.0.0.1"},      {"b.test", "10.0.0.2"},    {"local.test", "10.0.0.9"},
                 {"lo.test", "127.0.0.1"},    {"ll.test", "169.254.1.1"}, {"mine.test", "10.0.0.8 198.51.100.1"},
                 {"mc.test", "224.0.0.1"},    {"iana.test", "192.0.0.8"}, {"zero.test", "0.0.0.1"},
                 {"ten.test", "10.1.2.3"},    {"noMx.test", "10.0.0.7"}, {"failing.test", "1010022"},
                 {"x.test", "10.0.0.5"},      {"mx\r\nX-Injected-MX: yes.evil.test", "10.0.0.66"},
                 {"a\tb.test", "10.0.0.66"}, {"c\x7f.test", "10.0.0.66"}, {"a b.test", "10.0.0.66"},
                 {"\x01.test", "10.0.0.66"}};
        // Applies to this case alone, since other cases expect b.test to have a single address.
        // The comma keeps both assignments under the if.
        if (std::string(c.destination) == "d1.test")
            dns.a["b.test"] = "10.0.0.2 10.0.0.3", dns.a["c.test"] = "10.0.0.4";
        // A new resolver and cache for each case, so no host list from an earlier case can come
        // back rotated.
        MailhostResolver r;
        r.configure(config(c.discard), Ptr<MailhostResolver::HostListCache>(new MailhostResolver::HostListCache()));
        EXPECT_EQ(show(*r.GetMailhosts(c.destination, dns)), c.result);
        std::string asked;
        for (const std::string& q : dns.asked)
            asked += (asked.empty() ? "" : "|") + q;
        EXPECT_EQ(asked, c.asked);
    }
}

// A destination that DNS cannot carry is no such domain, a permanent
// failure, and no question is asked for it.
TEST(MailhostWalk, DestinationsThatDnsCannotCarryAreNoSuchDomain)
{
    // Four labels of 62, three dots and ".test" make 248 + 3 + 5 = 256 characters. Each label
    // stays within the limit of 63, so only the total length, at most 253, is broken.
    const std::string l62(62, 'a');
    const std::string over253 = l62 + "." + l62 + "." + l62 + "." + l62 + ".test";
    // The reverse: 71 characters in all, but one label of 64.
    const std::string label64 = "x." + std::string(64, 'l') + ".test";
    // The third destination shows that one such name fails the whole list: a.test is not asked
    // either.
    for (const std::string& destination : {over253, label64, "a.test, " + label64}) {
        SCOPED_TRACE(destination);
        TableResolver dns;
        MailhostResolver r;
        // The cache may be null, unlike the configuration.
        r.configure(config(true), nullptr);
        EXPECT_EQ(show(*r.GetMailhosts(destination.c_str(), dns)), "status 1010018");
        EXPECT_TRUE(dns.asked.empty());
    }
}

TEST(MailhostWalk, PendingAnswersEndTheRunAtTheGroupBoundary)
{
    TableResolver dns;
    dns.mx = {{"p.test", "10 a.test, 10 slow.test, 20 b.test"}};
    dns.a = {{"a.test", "10.0.0.1"}, {"slow.test", "1010023"}, {"b.test", "10.0.0.2"}};
    MailhostResolver r;
    r.configure(config(true), nullptr);
    // a.test has an address, yet the pending slow.test of the same rank decides the result, where
    // f2.test above returns the host that did answer. Both hosts of rank 10 are asked before the
    // run ends, and b.test at rank 20 is not.
    EXPECT_EQ(show(*r.GetMailhosts("p.test", dns)), "status 1010023");
    EXPECT_EQ(dns.asked, (std::vector<std::string>{"MX p.test", "A a.test", "A slow.test"}));
    dns.asked.clear();
    EXPECT_EQ(show(*r.GetMailhosts("a.test, slow.test; b.test", dns)), "status 1010023");
    EXPECT_EQ(dns.asked.size(), 3u);   // every host of a list is asked in one run
}

TEST(MailhostWalk, HostListsRotateBetweenUses)
{
    TableResolver dns;
    dns.a = {{"a.test", "10.0.0.1"}, {"b.test", "10.0.0.2"}, {"c.test", "10.0.0.3"}};
    MailhostResolver r;
    // One resolver and one cache serve all four calls, because the rotation builds on the list
    // kept from the call before.
    r.configure(config(true), Ptr<MailhostResolver::HostListCache>(new MailhostResolver::HostListCache()));
    std::vector<std::string> firsts;
    for (int i = 0; i < 4; i++) {
        // The table knows only "a.test", so asking for "A.test" would be a name error. The odd
        // calls still return a.test, which shows that the kept list is found whatever the case of
        // the destination.
        Ptr<MailhostList> l = r.GetMailhosts(i % 2 ? "A.test,b.test;c.test" : "a.test,b.test;c.test", dns);
        firsts.push_back(str(l->First()->_name) + "," + str(l->Next(l->First())->_name) + "," + str(l->Last()->_name));
    }
    // Only hosts within a group change places: a.test and b.test swap on each use, while c.test,
    // behind the semicolon, stays last.
    EXPECT_EQ(firsts, (std::vector<std::string>{"a.test,b.test,c.test", "b.test,a.test,c.test",
                                                "a.test,b.test,c.test", "b.test,a.test,c.test"}));

    Ptr<MailhostList> four(new MailhostList(0));
    // a, b and c share rank 0 and d alone has rank 1, so d must keep its place at the end.
    for (const char* n : {"a", "b", "c", "d"})
        four->Append(new Mailhost(*n == 'd' ? 1 : 0, n, 0));
    four->_implicitMx = true;
    Ptr<MailhostList> r1 = four->cloneRotated();
    Ptr<MailhostList> r2 = r1->cloneRotated();
    auto names = [](const MailhostList& l) {
        std::string s;
        for (const Mailhost* h = l.First(); h; h = l.Next(h))
            s += str(h->_name);
        return s;
    };
    // Each rotation moves the last host of a group to its front: abc becomes cab, then bca. r1 is
    // read after r2 was made from it, so this also shows that cloning leaves its source unchanged.
    EXPECT_EQ(names(*r1), "cabd");
    EXPECT_EQ(names(*r2), "bcad");
    EXPECT_TRUE(r2->_implicitMx);
    // A list that has only a status keeps it when cloned.
    EXPECT_EQ(MailhostList(1010020).cloneRotated()->_status, 1010020u);
}

TEST(MailhostWalk, ConfigurationIsRequired)
{
    TableResolver dns;
    MailhostResolver r;
    // Using the resolver before configure() is an error of state and does not count as a failed
    // lookup.
    EXPECT_THROW(r.GetMailhosts("a.test", dns), IllegalStateException);
    EXPECT_THROW(r.configure(nullptr, nullptr), IllegalArgumentException);
    // An IPv4 address has the octets 0 to 3, so 4 is the first index out of range.
    EXPECT_THROW(IpAddress(1u).octet(4), IllegalArgumentException);
}
