// Answers: lifetimes, rotation of equal preferences, equality and text
// forms.
#include <gtest/gtest.h>

#include "dns/DnsInfo.h"
#include "dns/DnsTestUtil.h"
#include "lib/status.h"

using namespace dns;

namespace {

// Hosts may be given out of order: TextForms passes preference 10 before 5 and expects 5 listed
// first.
Ptr<MxDnsInfo> mx(std::vector<std::pair<int, std::string>> hosts, uint32_t ttl = 60)
{
    Ptr<MxDnsInfo> m(new MxDnsInfo());
    for (auto& h : hosts)
        m->addHost(static_cast<uint16_t>(h.first), h.second.c_str());
    m->SetTtl(ttl);
    return m;
}

// Joins the host names in list order without a separator, so one-letter hosts spell out the order,
// as in "baecd". The reference cast throws std::bad_cast if the answer is not an MX one.
std::string names(const DnsInfo& info)
{
    const MxDnsInfo& m = dynamic_cast<const MxDnsInfo&>(info);
    std::string s;
    for (const MxDnsInfo::MxHost* h = m.firstHost(); h; h = m.nextHost(h))
        s += str(h->_name);
    return s;
}

}  // namespace

TEST(DnsAnswers, TtlKeepsTheSmallest)
{
    // Both objects get the same two values in opposite order. An unset TTL prints as 0 yet must
    // not win as the smallest, so the first SetTtl has to replace it.
    DnsInfo a, b;
    a.SetTtl(300);
    a.SetTtl(60);
    b.SetTtl(60);
    b.SetTtl(300);
    EXPECT_EQ(a.GetTtl(), 60u);
    EXPECT_EQ(b.GetTtl(), 60u);
    // These values have the top bit set and would be negative as signed 32-bit numbers, so the TTL
    // must stay unsigned in the text too.
    DnsInfo big;
    big.SetTtl(0x80000000u);
    big.SetTtl(0x90000000u);
    EXPECT_EQ(big.GetTtl(), 0x80000000u);
    EXPECT_EQ(str(big.toString()), "status=StatusOk ttl=2147483648");
}

TEST(DnsAnswers, RotationCyclesRunsOfEqualPreference)
{
    // The runs ab and cde turn separately, the last host of each moving to its front: abcde,
    // baecd, abdec, bacde, abecd. A host never leaves its run, so preference still decides first.
    Ptr<MxDnsInfo> m = mx({{10, "a"}, {10, "b"}, {20, "c"}, {20, "d"}, {20, "e"}});
    m->additionalFor("a")._addresses.add(IpAddress(StringDsc("192.0.2.1")));
    Ptr<const DnsInfo> r1 = m->cloneRotated();
    EXPECT_EQ(names(*r1), "baecd");
    Ptr<const DnsInfo> r2 = r1->cloneRotated();
    EXPECT_EQ(names(*r2), "abdec");
    // This check and the next both start from r2 and expect the same first step, so rotating must
    // leave its source unchanged.
    EXPECT_EQ(names(*r2->cloneRotated()), "bacde");
    EXPECT_EQ(names(*r2->cloneRotated()->cloneRotated()), "abecd");
    const MxDnsInfo& c = dynamic_cast<const MxDnsInfo&>(*r1);
    EXPECT_EQ(c.GetStatus(), 0u);
    EXPECT_EQ(c.GetTtl(), 60u);
    // Compares pointers: the rotated copy shares the additional answers instead of duplicating
    // them.
    EXPECT_EQ(c._additionals->get("a").get(), m->_additionals->get("a").get());

    // Without two hosts of equal preference there is nothing to turn, and the same object comes
    // back instead of a copy.
    for (auto hosts : std::vector<std::vector<std::pair<int, std::string>>>{{{10, "a"}}, {{10, "a"}, {20, "b"}}}) {
        Ptr<MxDnsInfo> same = mx(hosts);
        EXPECT_FALSE(same->needsRotationForLoadBalancing());
        EXPECT_EQ(same->cloneRotated().get(), same.get());
    }
}

TEST(DnsAnswers, Equality)
{
    EXPECT_TRUE(*mx({{10, "MX.Example"}}) == *mx({{10, "mx.example"}}));
    EXPECT_FALSE(*mx({{10, "a"}}) == *mx({{20, "a"}}));
    EXPECT_FALSE(*mx({{10, "a"}}, 60) == *mx({{10, "a"}}, 61));
    // Host, preference and TTL match here, so the additional address alone makes the difference.
    Ptr<MxDnsInfo> withAdd = mx({{10, "a"}});
    withAdd->additionalFor("a")._addresses.add(IpAddress(1u));
    EXPECT_FALSE(*withAdd == *mx({{10, "a"}}));

    ADnsInfo a1, a2, a3;
    a1._addresses.add(IpAddress(1u));
    a1._addresses.add(IpAddress(2u));
    a2._addresses.add(IpAddress(2u));
    a2._addresses.add(IpAddress(1u));
    a3._addresses.add(IpAddress(1u));
    a3._addresses.add(IpAddress(2u));
    // The order of addresses counts: 1, 2 does not equal 2, 1.
    EXPECT_FALSE(a1 == a2);
    EXPECT_TRUE(a1 == a3);
    // Checked from both sides, so that a plain DnsInfo on the left does not accept a derived
    // answer either.
    EXPECT_FALSE(a1 == DnsInfo());
    EXPECT_FALSE(DnsInfo() == a1);

    // t2 differs from t1 only in letter case, in both name and text. t3 also has another TTL, and
    // ar shares name and TTL but is another record type.
    TxtRecord t1("n", 5, "Hello"), t2("N", 5, "hello"), t3("n", 6, "hello");
    ARecord ar("n", 5, IpAddress(1u));
    EXPECT_TRUE(t1.equals(t2));
    EXPECT_FALSE(t1.equals(t3));
    EXPECT_FALSE(t1.equals(ar));
}

TEST(DnsAnswers, TextForms)
{
    Ptr<MxDnsInfo> m = mx({{10, "a.test"}, {5, "b.test"}}, 300);
    EXPECT_EQ(str(m->toString()), "\nMX hosts:  ttl=300\n      5 b.test\n     10 a.test");
    // The additional answer has its own TTL, still unset, so it prints 0 beside the 300 of the MX
    // answer.
    m->additionalFor("a.test")._addresses.add(IpAddress(StringDsc("192.0.2.1")));
    EXPECT_EQ(str(m->toString()),
              "\nMX hosts:  ttl=300\n      5 b.test\n     10 a.test\nAdditionals:\n    a.test [192.0.2.1] ttl=0");
    EXPECT_EQ(str(MxDnsInfo().toString()), "\nMX hosts:  ttl=0\n    (none)");

    ADnsInfo a;
    a.SetTtl(7);
    EXPECT_EQ(str(a.toString()), "[] ttl=7");
    a._addresses.add(IpAddress(StringDsc("10.0.0.1")));
    a._addresses.add(IpAddress(StringDsc("10.0.0.2")));
    EXPECT_EQ(str(a.toString()), "[10.0.0.1 10.0.0.2] ttl=7");

    GenericDnsInfo nx(StatusDnsNameError);
    nx.SetTtl(300);
    EXPECT_EQ(str(nx.toString()), "Name Error (no such domain) ttl=300");
    EXPECT_EQ(str(DnsInfo(StatusDnsQueryFailed).toString()), "status=StatusDnsQueryFailed ttl=0");

    GenericDnsInfo g;
    g._records.Append(new ARecord("h.test", 60, IpAddress(StringDsc("192.0.2.9"))));
    g._records.Append(new MxRecord("test", 60, 10, "mx.test"));
    g._records.Append(new TxtRecord("test", 60, "v=x"));
    g._records.Append(new PtrRecord("9.2.0.192.in-addr.arpa", 60, "h.test"));
    g.SetTtl(60);
    EXPECT_EQ(str(g.toString()),
              "\nanswers:     ttl=60\n    h.test. 60 IN A 192.0.2.9\n    test. 60 IN MX 10 mx.test.\n"
              "    test. 60 IN TXT \"v=x\"\n    9.2.0.192.in-addr.arpa. 60 IN PTR h.test.\n");

    // Names and texts of answers never start a trace line of their own.
    Ptr<MxDnsInfo> evil = mx({{10, "mx\r\nX-Injected-MX: yes.evil.test"}}, 60);
    // The same name goes in as host and as additional, because each section prints it separately
    // and both must escape it.
    evil->additionalFor("mx\r\nX-Injected-MX: yes.evil.test");
    EXPECT_EQ(str(evil->toString()), "\nMX hosts:  ttl=60\n     10 mx\\x0D\\x0AX-Injected-MX: yes.evil.test\nAdditionals:\n"
                                     "    mx\\x0D\\x0AX-Injected-MX: yes.evil.test [] ttl=0");
    GenericDnsInfo e;
    e._records.Append(new MxRecord("t\nx", 60, 10, "m\rx"));
    e._records.Append(new TxtRecord("test", 60, "a\nb\x7f"));
    e._records.Append(new PtrRecord("p.test", 60, "h\x01"));
    e.SetTtl(60);
    EXPECT_EQ(str(e.toString()), "\nanswers:     ttl=60\n    t\\x0Ax. 60 IN MX 10 m\\x0Dx.\n"
                                 "    test. 60 IN TXT \"a\\x0Ab\\x7F\"\n    p.test. 60 IN PTR h\\x01.\n");
}
