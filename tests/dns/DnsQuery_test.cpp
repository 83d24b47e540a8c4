// Questions and the checks that turn a response into an answer.
#include <gtest/gtest.h>

#include "dns/DnsQuery.h"
#include "dns/DnsTestUtil.h"
#include "lib/status.h"

using namespace dns;

namespace {

std::string thrownText(DnsQuery& q, const DnsPacket& p)
{
    try {
        q.handleResponse(p);
    } catch (const DnsException& e) {
        return str(e.toString());
    }
    return "";
}

ResponseSpec aSpec(std::vector<TestRR> answers = {})
{
    ResponseSpec s;
    s.id = 0x4242;
    s.qname = "Host.Example.Test";
    s.qtype = TypeA;
    s.answers = answers;
    return s;
}

}  // namespace

TEST(DnsQuery, RequestPacket)
{
    ADnsQuery q("host.example.test", nullptr);
    const DnsPacket& p = q._queryPacket;
    EXPECT_EQ(p.GetId(), 0);
    EXPECT_FALSE(p.IsResponse());
    EXPECT_TRUE(p.IsRecursionDesired());
    EXPECT_EQ(p.bytes()[3], 0);
    EXPECT_EQ(p.GetQuestionCount(), 1);
    EXPECT_EQ(str(q.questionToString()), "A host.example.test");
    EXPECT_EQ(str(MxDnsQuery("x", nullptr).questionToString()), "MX x");
    EXPECT_EQ(str(GenericDnsQuery(16, "x", nullptr).questionToString()), "TXT x");
    EXPECT_EQ(str(GenericDnsQuery(99, "x", nullptr).questionToString()), "? x");
    EXPECT_THROW(ADnsQuery((std::string(64, 'a') + ".test").c_str(), nullptr), DnsPacket::LabelTooLongException);
}

// Every question offers a UDP payload of 1232 bytes: one OPT record of the
// root, class 1232, no extended flags, no options, after the question.
TEST(DnsQuery, RequestOffersEdnsPayload)
{
    GenericDnsQuery q(16, "sel._domainkey.example.test", nullptr);
    const DnsPacket& p = q._queryPacket;
    EXPECT_EQ(p.GetAdditionalCount(), 1);
    EXPECT_EQ(p.GetAnswerCount(), 0);
    const std::string bytes(reinterpret_cast<const char*>(p.bytes()), static_cast<size_t>(p.getData().length));
    const std::string opt("\x00\x00\x29\x04\xd0\x00\x00\x00\x00\x00\x00", 11);
    ASSERT_GE(bytes.size(), opt.size());
    EXPECT_EQ(bytes.substr(bytes.size() - opt.size()), opt);
    DnsPacket::Iterator it(p);
    DnsPacket::ResourceRecord rr;
    ASSERT_TRUE(it.ReadNextQuestion(rr));
    ASSERT_TRUE(it.ReadNextAdditional(rr));
    EXPECT_EQ(rr._type, 41);
    EXPECT_EQ(str(rr._name), "");

    DnsPacket plain = p;
    ASSERT_TRUE(plain.RemoveEdns());
    EXPECT_EQ(plain.GetAdditionalCount(), 0);
    EXPECT_EQ(plain.getData().length, p.getData().length - 11);
    EXPECT_FALSE(plain.RemoveEdns());

    // A format error drops the OPT record once; the next one is the
    // server's error.
    ADnsQuery a("host.example.test", nullptr);
    a._id = 0x4242;
    ResponseSpec refusal = aSpec();
    refusal.rcode = 1;
    DnsPacket formerr;
    buildResponse(formerr, refusal);
    EXPECT_EQ(thrownText(a, formerr), "EDNS refused (format error)");
    EXPECT_EQ(a._queryPacket.GetAdditionalCount(), 0);
    EXPECT_EQ(thrownText(a, formerr), "DNS server error: format error");
}

// Responses that must be refused, with the text of the refusal.
TEST(DnsQuery, RefusedResponsesTable)
{
    struct Case {
        const char* what;
        std::function<void(ResponseSpec&, DnsPacket&)> change;
        std::string text;
    };
    auto header = [](DnsPacket& p, int byte, int value) { p._data.wpointer()[byte] = static_cast<char>(value); };
    const std::vector<Case> cases = {
        {"QR clear", [&](ResponseSpec&, DnsPacket& p) { header(p, 2, 0x01); }, "Invalid response packet"},
        {"opcode 1", [&](ResponseSpec&, DnsPacket& p) { header(p, 2, 0x89); }, "Invalid response packet"},
        {"no question", [&](ResponseSpec&, DnsPacket& p) { header(p, 5, 0); }, "Invalid response packet"},
        {"two questions", [&](ResponseSpec&, DnsPacket& p) { header(p, 5, 2); }, "Invalid response packet"},
        {"11 bytes", [&](ResponseSpec&, DnsPacket& p) { p._data.SetLength(11); }, "Invalid response packet"},
        {"RA and AA clear", [&](ResponseSpec& s, DnsPacket&) { s.ra = false; }, "Non-recursive response"},
        {"other id", [&](ResponseSpec& s, DnsPacket&) { s.id = 0x4243; }, "Response packet doesn't match query"},
        {"other name", [&](ResponseSpec& s, DnsPacket&) { s.qname = "host.example.tesu"; },
         "Response packet doesn't match query"},
        {"other type", [&](ResponseSpec& s, DnsPacket&) { s.qtype = TypeMX; }, "Response packet doesn't match query"},
        {"truncated", [&](ResponseSpec& s, DnsPacket&) { s.tc = true; }, "Truncated response"},
        {"rcode 1 to EDNS", [&](ResponseSpec& s, DnsPacket&) { s.rcode = 1; }, "EDNS refused (format error)"},
        {"rcode 2", [&](ResponseSpec& s, DnsPacket&) { s.rcode = 2; }, "DNS server error: server failure"},
        {"rcode 4", [&](ResponseSpec& s, DnsPacket&) { s.rcode = 4; }, "DNS server error: not implemented"},
        {"rcode 5", [&](ResponseSpec& s, DnsPacket&) { s.rcode = 5; }, "DNS server error: refused"},
        {"rcode 9", [&](ResponseSpec& s, DnsPacket&) { s.rcode = 9; }, "DNS server error: rcode=9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ADnsQuery q("host.example.test", nullptr);
        q._id = 0x4242;
        ResponseSpec s = aSpec({{"host.example.test", TypeA, 60, "192.0.2.1"}});
        DnsPacket scratch;
        c.change(s, scratch);   // the changes of the response's contents
        DnsPacket built;
        buildResponse(built, s);
        c.change(s, built);     // the changes of its header bytes
        EXPECT_EQ(thrownText(q, built), c.text);
    }
}

TEST(DnsQuery, UnusableResponsesAreCountedPerServer)
{
    Ptr<TraceLines> sink(new TraceLines());
    Ptr<NameServerList> servers(new NameServerList());
    servers->_servers.push_back(new NameServer(IpAddress(StringDsc("127.0.0.9")), Ptr<TraceSink>(sink)));
    ADnsQuery q("host.example.test", nullptr);
    q._id = 0x4242;
    q._nameServers = servers;
    ResponseSpec s = aSpec();
    s.ra = false;
    DnsPacket p;
    buildResponse(p, s);
    for (int i = 0; i < 75; i++)
        EXPECT_THROW(q.handleResponse(p), DnsQuery::NonRecursiveResponseException);
    EXPECT_EQ(servers->_servers[0]->getUnusableResponses(), 75);
    ASSERT_EQ(sink->lines().size(), 3u);
    EXPECT_EQ(sink->lines()[1], "Warning: received 50 unusable (non-recursive) responses from 127.0.0.9; "
                                "see User's Guide for details.");
}

TEST(DnsQuery, AddressAnswers)
{
    // A CNAME (TTL 60) and two addresses (TTL 300); a name differing in case.
    ADnsQuery q("host.example.test", nullptr);
    q._id = 0x4242;
    DnsPacket p;
    buildResponse(p, aSpec({{"host.example.test", TypeCNAME, 60, "real.example.test"},
                            {"real.example.test", TypeA, 300, "192.0.2.1"},
                            {"real.example.test", TypeA, 300, "192.0.2.2"}}));
    Ptr<DnsInfo> info = q.handleResponse(p);
    EXPECT_EQ(str(info->toString()), "[192.0.2.1 192.0.2.2] ttl=60");

    std::vector<TestRR> seven;
    for (int i = 1; i <= 7; i++)
        seven.push_back({"host.example.test", TypeA, static_cast<uint32_t>(i <= 5 ? 100 + i : 1),
                         "10.0.0." + std::to_string(i)});
    buildResponse(p, aSpec(seven));
    info = q.handleResponse(p);
    EXPECT_EQ(str(info->toString()), "[10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4 10.0.0.5] ttl=101");

    // A second record cut short keeps the first address with TTL 0.
    Ptr<TraceLines> sink(new TraceLines());
    q._trace = sink;
    buildResponse(p, aSpec({{"host.example.test", TypeA, 300, "192.0.2.1"}, {"host.example.test", TypeA, 300, "192.0.2.2"}}));
    p._data.SetLength(p._data.length - 3);
    info = q.handleResponse(p);
    EXPECT_EQ(str(info->toString()), "[192.0.2.1] ttl=0");
    EXPECT_TRUE(sink->contains("Error processing response: Packet too short"));
    buildResponse(p, aSpec({{"host.example.test", TypeA, 300, "192.0.2.1"}}));
    p._data.SetLength(p._data.length - 3);
    EXPECT_EQ(thrownText(q, p), "Packet too short");
}

TEST(DnsQuery, NegativeAnswersTakeTheSoaMinimum)
{
    ADnsQuery q("host.example.test", nullptr);
    q._id = 0x4242;
    ResponseSpec s = aSpec();
    s.rcode = 3;
    s.authority = {{"example.test", TypeSOA, 3600, "", 0, 300}};
    DnsPacket p;
    buildResponse(p, s);
    Ptr<DnsInfo> nx = q.handleResponse(p);
    EXPECT_EQ(nx->GetStatus(), StatusDnsNameError);
    EXPECT_EQ(nx->GetTtl(), 300u);
    s.authority.clear();
    buildResponse(p, s);
    EXPECT_FALSE(q.handleResponse(p)->HasTtl());

    s.rcode = 0;
    s.authority = {{"example.test", TypeSOA, 3600, "", 0, 120}};
    buildResponse(p, s);
    Ptr<DnsInfo> empty = q.handleResponse(p);
    EXPECT_EQ(empty->GetStatus(), 0u);
    EXPECT_EQ(empty->GetTtl(), 120u);
}

// Additional addresses are kept only for the answer's own exchanges at or
// below the domain asked: the zone of example.test cannot speak for
// bank.test, nor for notexample.test.
TEST(DnsQuery, MxAnswersKeepOnlyTheirOwnInZoneExchangesAddresses)
{
    MxDnsQuery q("example.test", nullptr);
    q._id = 7;
    ResponseSpec s;
    s.id = 7;
    s.qtype = TypeMX;
    s.answers = {{"example.test", TypeMX, 600, "mx2.example.test", 20},
                 {"example.test", TypeMX, 300, "MX1.example.test", 10},
                 {"example.test", TypeMX, 600, "Example.Test", 30},
                 {"example.test", TypeMX, 600, "mx.bank.test", 40},
                 {"example.test", TypeMX, 600, "mx.notexample.test", 50}};
    s.additional = {{"mx1.example.test", TypeA, 50, "192.0.2.1"},
                    {"victim.bank.test", TypeA, 9999, "203.0.113.66"},
                    {"mx.bank.test", TypeA, 9999, "203.0.113.67"},
                    {"mx.notexample.test", TypeA, 9999, "203.0.113.68"},
                    {"example.test", TypeA, 40, "192.0.2.3"},
                    {"mx2.example.test", TypeA, 40, "192.0.2.2"},
                    {"mx2.example.test", TypeTXT, 40, "x"}};
    DnsPacket p;
    buildResponse(p, s);
    Ptr<DnsInfo> info = q.handleResponse(p);
    const MxDnsInfo& m = dynamic_cast<const MxDnsInfo&>(*info);
    EXPECT_EQ(m.GetTtl(), 300u);
    EXPECT_EQ(str(m.firstHost()->_name), "MX1.example.test");
    EXPECT_EQ(m.hostCount(), 5);
    EXPECT_EQ(m._additionals->size(), 3);
    for (const char* name : {"victim.bank.test", "mx.bank.test", "mx.notexample.test"})
        EXPECT_FALSE(m._additionals->get(name)) << name;
    EXPECT_TRUE(m._additionals->get("example.test"));
    EXPECT_EQ(str(static_cast<const ADnsInfo&>(*m._additionals->get("mx1.example.test")).toString()),
              "[192.0.2.1] ttl=50");
}

TEST(DnsQuery, GenericAnswersKeepTheirRecordKinds)
{
    GenericDnsQuery q(TypeTXT, "example.test", nullptr);
    ResponseSpec s;
    s.qtype = TypeTXT;
    s.answers = {{"example.test", TypeCNAME, 30, "t.example.test"},
                 {"t.example.test", TypeTXT, 60, "one"},
                 {"t.example.test", TypeNS, 1, "ns.test"},
                 {"t.example.test", TypeTXT, 90, "two"}};
    DnsPacket p;
    buildResponse(p, s);
    Ptr<DnsInfo> info = q.handleResponse(p);
    const GenericDnsInfo& g = dynamic_cast<const GenericDnsInfo&>(*info);
    EXPECT_EQ(g._records.Count(), 2u);
    EXPECT_EQ(g.GetTtl(), 30u);
    EXPECT_EQ(str(g._records.First()->toString()), "t.example.test. 60 IN TXT \"one\"");
}
