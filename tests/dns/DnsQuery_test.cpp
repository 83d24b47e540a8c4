// Questions and the checks that turn a response into an answer.
#include <gtest/gtest.h>

#include <memory>

#include "dns/DnsQuery.h"
#include "dns/DnsTestUtil.h"
#include "lib/status.h"

using namespace dns;

namespace {

// Gives the text of the DnsException that handleResponse raises, or an empty string when the
// response is accepted. Packet errors arrive here too, as the "Packet too short" expected further
// down shows.
std::string thrownText(DnsQuery& q, const DnsPacket& p)
{
    try {
        q.handleResponse(p);
    } catch (const DnsException& e) {
        return str(e.toString());
    }
    return "";
}

// The tests copy the id 0x4242 into the query's _id so that the response matches. The name is in
// mixed case while the queries ask in lower case, so an accepted response also shows that the
// question is compared without regard to case.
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
    // The question is written in the constructor, so a name that cannot be written throws there
    // and no query object comes into being.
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
    // The root name in one byte, type 0x0029 = 41, class 0x04D0 = 1232, four zero bytes where the
    // TTL stands and a zero rdlength. The length 11 is given because the literal begins with a
    // zero byte, at which a plain C string would end.
    const std::string opt("\x00\x00\x29\x04\xd0\x00\x00\x00\x00\x00\x00", 11);
    ASSERT_GE(bytes.size(), opt.size());
    EXPECT_EQ(bytes.substr(bytes.size() - opt.size()), opt);
    DnsPacket::Iterator it(p);
    DnsPacket::ResourceRecord rr;
    ASSERT_TRUE(it.ReadNextQuestion(rr));
    ASSERT_TRUE(it.ReadNextAdditional(rr));
    EXPECT_EQ(rr._type, 41);
    EXPECT_EQ(str(rr._name), "");

    // Works on a copy, because the length check below needs the packet of q with its OPT record
    // still in place.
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
    // For each case change runs once before and once after the response is built, so an entry
    // alters either the spec or the packet and ignores the other argument.
    struct Case {
        const char* what;
        std::function<void(ResponseSpec&, DnsPacket&)> change;
        std::string text;
    };
    // Overwrites one raw header byte. In byte 2, 0x01 leaves only RD and so clears QR, while 0x89
    // is QR (0x80), opcode 1 (0x08) and RD (0x01). Byte 5 is the low byte of the question count.
    auto header = [](DnsPacket& p, int byte, int value) { p._data.wpointer()[byte] = static_cast<char>(value); };
    // Apart from its one change, each case is a good response with one address, so the refusal can
    // only come from that change.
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
        // Each case needs a fresh query, as the rcode 1 case takes the OPT record out of the query
        // it meets.
        ADnsQuery q("host.example.test", nullptr);
        q._id = 0x4242;
        ResponseSpec s = aSpec({{"host.example.test", TypeA, 60, "192.0.2.1"}});
        // Absorbs the header changes of the first call; a new packet already has its 12 header
        // bytes to write into. The spec changes made by the second call come too late to matter,
        // as the response is built by then.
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
    // The server writes its warnings to the same object that sink points to, which is how the test
    // can read them.
    servers->_servers.push_back(new NameServer(IpAddress(StringDsc("127.0.0.9")), Ptr<TraceSink>(sink)));
    ADnsQuery q("host.example.test", nullptr);
    q._id = 0x4242;
    q._nameServers = servers;
    ResponseSpec s = aSpec();
    s.ra = false;
    DnsPacket p;
    buildResponse(p, s);
    // One query takes all 75 responses, as a refusal leaves it able to judge the next one in the
    // same way. They give only three trace lines, the second of them at 50, so the warnings do not
    // grow with each response.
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
    // The answer lives as long as its shortest part: the least of 60, 300 and 300 is 60. The CNAME
    // thus counts for the TTL although it is not listed.
    Ptr<DnsInfo> info = q.handleResponse(p);
    EXPECT_EQ(str(info->toString()), "[192.0.2.1 192.0.2.2] ttl=60");

    // Records 1 to 5 carry TTLs 101 to 105, records 6 and 7 a TTL of 1. Only the first five
    // addresses are kept, and a result of 101 rather than 1 shows that the dropped ones do not
    // count for the TTL either.
    std::vector<TestRR> seven;
    for (int i = 1; i <= 7; i++)
        seven.push_back({"host.example.test", TypeA, static_cast<uint32_t>(i <= 5 ? 100 + i : 1),
                         "10.0.0." + std::to_string(i)});
    buildResponse(p, aSpec(seven));
    info = q.handleResponse(p);
    EXPECT_EQ(str(info->toString()), "[10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4 10.0.0.5] ttl=101");

    // A second record cut short damages the whole answer.
    buildResponse(p, aSpec({{"host.example.test", TypeA, 300, "192.0.2.1"}, {"host.example.test", TypeA, 300, "192.0.2.2"}}));
    // Takes away three of the four bytes of the last address. The first record is intact, yet it
    // is not returned alone.
    p._data.SetLength(p._data.length - 3);
    EXPECT_EQ(thrownText(q, p), "Packet too short");
    buildResponse(p, aSpec({{"host.example.test", TypeA, 300, "192.0.2.1"}}));
    p._data.SetLength(p._data.length - 3);
    EXPECT_EQ(thrownText(q, p), "Packet too short");
}

TEST(DnsQuery, NegativeAnswersTakeTheSoaMinimum)
{
    ADnsQuery q("host.example.test", nullptr);
    q._id = 0x4242;
    ResponseSpec s = aSpec();
    // Rcode 3 says that the name does not exist. This comes back as a DnsInfo with a status, not
    // as an exception, so that the negative result can carry a TTL.
    s.rcode = 3;
    // The record's own TTL is 3600 and its minimum 300, so the 300 expected below comes from the
    // minimum field.
    s.authority = {{"example.test", TypeSOA, 3600, "", 0, 300}};
    DnsPacket p;
    buildResponse(p, s);
    Ptr<DnsInfo> nx = q.handleResponse(p);
    EXPECT_EQ(nx->GetStatus(), StatusDnsNameError);
    EXPECT_EQ(nx->GetTtl(), 300u);
    // Without an SOA there is nothing to take a lifetime from, and the result has no TTL at all.
    s.authority.clear();
    buildResponse(p, s);
    EXPECT_FALSE(q.handleResponse(p)->HasTtl());

    // Rcode 0 without answers: the name exists but has no record of this type. The status is 0 as
    // for a success, while the lifetime again comes from the SOA.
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
    // The exchange with preference 10 stands second and must come out first. The single TTL of 300
    // decides that of the whole answer; the lower ones of 40 and 50 in the additional section do
    // not.
    s.answers = {{"example.test", TypeMX, 600, "mx2.example.test", 20},
                 {"example.test", TypeMX, 300, "MX1.example.test", 10},
                 {"example.test", TypeMX, 600, "Example.Test", 30},
                 {"example.test", TypeMX, 600, "mx.bank.test", 40},
                 {"example.test", TypeMX, 600, "mx.notexample.test", 50}};
    // Three addresses qualify: those of mx1, mx2 and example.test itself. victim.bank.test is no
    // exchange of this answer, mx.bank.test is one but lies outside the domain asked, and
    // mx.notexample.test ends in the same letters but not at a label boundary. The TXT record adds
    // nothing.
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
    // The two exchanges outside the domain stay in the list; only their addresses are left out.
    EXPECT_EQ(m.hostCount(), 5);
    EXPECT_EQ(m._additionals->size(), 3);
    for (const char* name : {"victim.bank.test", "mx.bank.test", "mx.notexample.test"})
        EXPECT_FALSE(m._additionals->get(name)) << name;
    EXPECT_TRUE(m._additionals->get("example.test"));
    // The address is matched to the exchange MX1 without regard to case and keeps its own TTL of
    // 50 beside the answer's 300.
    EXPECT_EQ(str(static_cast<const ADnsInfo&>(*m._additionals->get("mx1.example.test")).toString()),
              "[192.0.2.1] ttl=50");

    // An additional section that runs past the end serves no exchanger:
    // the whole answer stays, its addresses are asked for one by one.
    p._data.SetLength(p._data.length - 1);
    Ptr<DnsInfo> cut = q.handleResponse(p);
    const MxDnsInfo& c = dynamic_cast<const MxDnsInfo&>(*cut);
    EXPECT_EQ(c.hostCount(), 5);
    EXPECT_EQ(c._additionals->size(), 0);
}

TEST(DnsQuery, GenericAnswersKeepTheirRecordKinds)
{
    GenericDnsQuery q(TypeTXT, "example.test", nullptr);
    ResponseSpec s;
    s.qtype = TypeTXT;
    // The CNAME leads to t.example.test. It is not kept among the records, but its TTL of 30 is
    // the lowest that counts. The NS record has the right owner and the wrong type, so it neither
    // appears nor lowers the TTL to 1.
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

namespace {

// Appends one answer record of raw bytes, owned by the question's name (a
// pointer to offset 12): type, class IN, TTL 60 and the rdata.
void appendRawAnswer(DnsPacket& p, int type, const std::vector<uint8_t>& rdata)
{
    // The record goes to the very end, so the packet must not hold authority or additional records
    // yet. Raw bytes are used because the cases need names that the writer does not produce.
    std::vector<uint8_t> b = bytesOf(p);
    // The rdlength needs both bytes: the 600-octet exchange makes 2 + 601 = 603 bytes of rdata,
    // which is 0x025B.
    const uint8_t head[] = {0xC0, 0x0C, 0, static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60,
                            static_cast<uint8_t>(rdata.size() >> 8), static_cast<uint8_t>(rdata.size())};
    b.insert(b.end(), std::begin(head), std::end(head));
    b.insert(b.end(), rdata.begin(), rdata.end());
    // Raises only the low byte of the answer count, which is enough while the total stays below
    // 256.
    b[7]++;
    setBytes(p, b);
}

// MX rdata: preference 10 and the exchange as the given labels.
std::vector<uint8_t> mxRdata(const std::vector<std::string>& labels)
{
    // The labels come as a list and are copied unchecked, so a dot inside one stays a plain byte
    // and the whole name may pass 255 octets. Each label must stay below 64 octets to be read back
    // as a label.
    std::vector<uint8_t> r = {0, 10};
    for (const std::string& l : labels) {
        r.push_back(static_cast<uint8_t>(l.size()));
        r.insert(r.end(), l.begin(), l.end());
    }
    r.push_back(0);
    return r;
}

}  // namespace

// An answer counts only when it arrived whole, and only its records that
// speak for the name asked: those owned by it, or by the names its CNAME
// chain leads to. The answer's text, or "!" and the refusal's.
TEST(DnsQuery, AnswersCountOnlyWholeAndForTheNameAsked)
{
    const std::string asked = "host.example.test";
    struct Case {
        const char* what;
        int qtype;
        std::vector<TestRR> answers;
        std::function<void(DnsPacket&)> change;
        std::string result;
    };
    // The returned function outlives the call, so n has to be captured by value.
    auto cutBy = [](int n) { return [n](DnsPacket& p) { p._data.SetLength(p._data.length - n); }; };
    // In the chain case the asked name leads to Alias.test (50), then real.test (40), then its
    // address (60): the TTL is 40, and the stray record's 5 does not count. The address stands
    // before both CNAMEs, so a record cannot be dropped before the chain is known. A loop is
    // refused even when a name in it has an address. Of the overlong exchange four labels take 240
    // octets and a fifth would make 300, so the message shows four.
    const std::vector<Case> cases = {
        {"a datagram longer than the receive limit", TypeMX,
         {{asked, TypeMX, 60, "low.example.test", 20}}, [](DnsPacket& p) { p.setCut(); }, "!Truncated response"},
        {"A section past the packet's end", TypeA,
         {{asked, TypeA, 60, "192.0.2.1"}, {asked, TypeA, 60, "192.0.2.2"}}, cutBy(2), "!Packet too short"},
        {"MX section past the packet's end", TypeMX,
         {{asked, TypeMX, 60, "low.example.test", 20}, {asked, TypeMX, 60, "best.example.test", 10}}, cutBy(5),
         "!Packet too short"},
        {"TXT section past the packet's end", TypeTXT,
         {{asked, TypeTXT, 60, "one"}, {asked, TypeTXT, 60, "two"}}, cutBy(1), "!Packet too short"},
        {"more answers counted than sent", TypeMX, {{asked, TypeMX, 60, "low.example.test", 20}},
         [](DnsPacket& p) { p._data.wpointer()[7]++; }, "!Packet too short"},
        {"a 600-octet exchange", TypeMX, {{asked, TypeMX, 60, "low.example.test", 20}},
         [](DnsPacket& p) { appendRawAnswer(p, TypeMX, mxRdata(std::vector<std::string>(10, std::string(59, 'a')))); },
         "!Domain name \"" + std::string(59, 'a') + "." + std::string(59, 'a') + "." + std::string(59, 'a') + "." +
             std::string(59, 'a') + "\" too long"},
        {"an exchange whose label holds dots", TypeMX, {{asked, TypeMX, 60, "low.example.test", 20}},
         [](DnsPacket& p) { appendRawAnswer(p, TypeMX, mxRdata({"10.9.0.2"})); },
         "!Dot in a label of domain name \"\""},
        {"a dotted label after others", TypeMX, {},
         [](DnsPacket& p) { appendRawAnswer(p, TypeMX, mxRdata({"mx", "a.b", "test"})); },
         "!Dot in a label of domain name \"mx\""},
        {"addresses of another owner", TypeA,
         {{"other.test", TypeA, 5, "203.0.113.66"}, {"Host.Example.Test", TypeA, 60, "192.0.2.1"}}, nullptr,
         "[192.0.2.1] ttl=60"},
        {"exchangers of another owner", TypeMX,
         {{"example.test", TypeMX, 5, "mx.evil.test", 1}, {asked, TypeMX, 60, "mx.example.test", 10}}, nullptr,
         "\nMX hosts:  ttl=60\n     10 mx.example.test"},
        {"texts of another owner", TypeTXT,
         {{"evil.test", TypeTXT, 5, "v=spf1 +all"}, {asked, TypeTXT, 60, "v=spf1 -all"}}, nullptr,
         "\nanswers:     ttl=60\n    host.example.test. 60 IN TXT \"v=spf1 -all\"\n"},
        {"only other owners", TypeA, {{"other.test", TypeA, 5, "203.0.113.66"}}, nullptr, "[] ttl=0"},
        {"a chain followed, in any order", TypeA,
         {{"real.test", TypeA, 60, "192.0.2.2"}, {asked, TypeCNAME, 50, "Alias.test"},
          {"alias.test", TypeCNAME, 40, "real.test"}, {"other.test", TypeA, 5, "203.0.113.66"}},
         nullptr, "[192.0.2.2] ttl=40"},
        {"a CNAME of another owner leads nowhere", TypeA,
         {{"other.test", TypeCNAME, 5, "evil.test"}, {"evil.test", TypeA, 5, "203.0.113.66"}}, nullptr, "[] ttl=0"},
        {"the chain leading to another owner's exchanger", TypeMX,
         {{asked, TypeCNAME, 60, "mail.test"}, {"mail.test", TypeMX, 60, "mx.mail.test", 10},
          {"example.test", TypeMX, 60, "mx.evil.test", 1}},
         nullptr, "\nMX hosts:  ttl=60\n     10 mx.mail.test"},
        {"a CNAME loop", TypeA,
         {{asked, TypeCNAME, 60, "b.test"}, {"b.test", TypeCNAME, 60, "HOST.example.test"},
          {"b.test", TypeA, 60, "192.0.2.3"}},
         nullptr, "!CNAME loop"},
        {"a CNAME to itself", TypeMX, {{asked, TypeCNAME, 60, asked}}, nullptr, "!CNAME loop"},
        {"a loop further down the chain", TypeTXT,
         {{asked, TypeCNAME, 60, "b.test"}, {"b.test", TypeCNAME, 60, "c.test"}, {"c.test", TypeCNAME, 60, "b.test"}},
         nullptr, "!CNAME loop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<DnsQuery> q;
        if (c.qtype == TypeA)
            q.reset(new ADnsQuery(asked.c_str(), nullptr));
        else if (c.qtype == TypeMX)
            q.reset(new MxDnsQuery(asked.c_str(), nullptr));
        else
            q.reset(new GenericDnsQuery(c.qtype, asked.c_str(), nullptr));
        q->_id = 0x4242;
        ResponseSpec s = aSpec(c.answers);
        // Replaces the mixed-case name and the type A that aSpec sets, so that the question
        // matches the query built above.
        s.qname = asked;
        s.qtype = c.qtype;
        DnsPacket p;
        buildResponse(p, s);
        // Most entries that test owners and chains pass nullptr; calling an empty std::function
        // would throw std::bad_function_call.
        if (c.change)
            c.change(p);
        std::string got;
        // Packet errors and CNAME loops both end as text here; an exception that is no
        // DnsException fails the test.
        try {
            got = str(q->handleResponse(p)->toString());
        } catch (const DnsException& e) {
            got = "!" + str(e.toString());
        }
        EXPECT_EQ(got, c.result);
    }
}
