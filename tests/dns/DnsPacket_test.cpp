// The DNS wire format: writing queries and records, reading responses, and
// every malformed-packet condition.
#include <gtest/gtest.h>

#include <random>

#include "dns/DnsPacket.h"
#include "dns/DnsTestUtil.h"
#include "lib/status.h"

using dns::DnsPacket;

namespace {

// Runs f and gives the text of the E it throws, so one comparison checks both the type and the
// message. An exception that is not an E passes through and fails the test; if nothing is thrown,
// the fixed text shows up in the failed comparison.
template <class E, class F>
std::string thrown(F&& f)
{
    try {
        f();
    } catch (const E& e) {
        return str(e.toString());
    }
    return "(nothing thrown)";
}

// A header announcing the given counts, followed by body.
std::vector<uint8_t> packetWith(int qd, int an, int ns, int ar, const std::vector<uint8_t>& body)
{
    // Id 0x1234 and flags 0x8180, a response with recursion desired and available. Each count
    // fills only the low byte of its 16-bit field, so it must stay below 256. The counts are not
    // checked against the body, which lets a test announce records that are not there.
    const uint8_t head[12] = {0x12, 0x34, 0x81, 0x80, 0, static_cast<uint8_t>(qd), 0, static_cast<uint8_t>(an),
                              0, static_cast<uint8_t>(ns), 0, static_cast<uint8_t>(ar)};
    // Sized once and filled: growing a 12-byte vector by insert trips a
    // false array-bounds warning of g++ 12 at -O3.
    std::vector<uint8_t> b(sizeof head + body.size());
    std::copy(head, head + sizeof head, b.begin());
    std::copy(body.begin(), body.end(), b.begin() + sizeof head);
    return b;
}

// Record header bytes: type, class IN, TTL 60, rdlength.
std::vector<uint8_t> rrHead(int type, int rdlength)
{
    // The type has one byte here, so it must stay below 256; rdlength is written in full, high
    // byte first. It need not match the rdata that follows, and the malformed cases depend on
    // that.
    return {0, static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60, static_cast<uint8_t>(rdlength >> 8),
            static_cast<uint8_t>(rdlength)};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<uint8_t> nameA = {1, 'a', 0};                     // "a"
// Behind the 12-byte header these 7 bytes end at offset 18, so the first record starts at offset
// 19.
const std::vector<uint8_t> question = {1, 'a', 0, 0, 1, 0, 1};      // a IN A

// Ten labels of 59 octets: a name of 601 octets.
std::vector<uint8_t> makeLongName()
{
    // Each label alone is within the limit of 63 octets, so only the total, 10 x 60 + 1 = 601,
    // gives a reader cause to refuse the name.
    std::vector<uint8_t> n;
    for (int i = 0; i < 10; i++) {
        n.push_back(59);
        n.insert(n.end(), 59, 'n');
    }
    n.push_back(0);
    return n;
}
const std::vector<uint8_t> longName = makeLongName();

}  // namespace

TEST(DnsPacketWriter, NamesAndQuestions)
{
    DnsPacket p;
    EXPECT_EQ(bytesOf(p), std::vector<uint8_t>(12, 0));
    // The empty string stands for the root: nothing but the terminating zero octet.
    p.AppendName("");
    EXPECT_EQ(p.getData().length, 13);
    EXPECT_EQ(p.bytes()[12], 0);

    DnsPacket a, b;
    a.AppendName("mx.example.test.");
    b.AppendName("mx.example.test");
    EXPECT_EQ(bytesOf(a), bytesOf(b));
    EXPECT_EQ(bytesOf(a), cat({std::vector<uint8_t>(12, 0),
                               {2, 'm', 'x', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0}}));

    DnsPacket q;
    q.AppendQuestion(dns::TypeA, "ab.cd");
    // The five characters of "ab.cd" take 7 octets, as the dot turns into a length octet, another
    // length octet stands in front and a zero ends the name. Type and class add 4, which makes 23
    // in all.
    EXPECT_EQ(q.getData().length, 12 + (5 + 2) + 4);
    EXPECT_EQ(q.GetQuestionCount(), 1);
    EXPECT_EQ(q.GetAnswerCount() + q.GetAuthorityCount() + q.GetAdditionalCount(), 0);
    EXPECT_EQ(std::vector<uint8_t>(q.bytes() + 19, q.bytes() + 23), (std::vector<uint8_t>{0, 1, 0, 1}));
}

TEST(DnsPacketWriter, LabelLengthLimit)
{
    // 63 octets is the longest label because the two top bits of a length octet mark a compression
    // pointer.
    std::string l63(63, 'x'), l64(64, 'y');
    DnsPacket p;
    p.AppendName(("a." + l63).c_str());
    EXPECT_EQ(p.getData().length, 12 + 2 + 64 + 1);
    int before = p.getData().length;
    // The valid label "ok" comes first, so the unchanged length below shows that a refused name
    // leaves not even its good labels behind. The question is not counted either.
    std::string name = "ok." + l64 + ".test";
    EXPECT_EQ(thrown<DnsPacket::LabelTooLongException>([&] { p.AppendQuestion(1, name.c_str()); }),
              "Label \"" + l64 + "\" too long in domain name \"" + name + "\"");
    EXPECT_EQ(p.getData().length, before);
    EXPECT_EQ(p.GetQuestionCount(), 0);
}

// A name over 255 octets in wire form or with an empty label is never
// written: no query can carry it.
TEST(DnsPacketWriter, NameLengthAndEmptyLabels)
{
    const std::string l63(63, 'x');
    // 3 x 64 + 62 + 1 = 255 octets: written; one octet more is not.
    const std::string fits = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y');
    const std::string over = fits + "y";
    DnsPacket p;
    p.AppendQuestion(dns::TypeMX, fits.c_str());
    EXPECT_EQ(p.getData().length, 12 + 255 + 4);
    int before = p.getData().length;
    EXPECT_EQ(thrown<DnsPacket::NameTooLongException>([&] { p.AppendName(over.c_str()); }),
              "Domain name \"" + over + "\" too long");
    // The trailing dot adds no octet, but the message quotes the name just as it was passed in.
    EXPECT_EQ(thrown<DnsPacket::NameTooLongException>([&] { p.AppendName((over + ".").c_str()); }),
              "Domain name \"" + over + ".\" too long");
    // A lone "." is refused as an empty label, whereas "" writes the root.
    for (const char* name : {"a..test", ".a.test", "."}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(thrown<DnsPacket::EmptyLabelException>([&] { p.AppendName(name); }),
                  std::string("Empty label in domain name \"") + name + "\"");
    }
    EXPECT_EQ(p.getData().length, before);
    EXPECT_EQ(p.GetQuestionCount(), 1);
}

TEST(DnsPacketWriter, EveryRecordTypeReadsBack)
{
    // The TTL 0xFFFFFFFF would expose a signed or narrowed conversion. The text of 300 octets
    // exceeds the 255 that one TXT string can hold, so it has to be split on writing and joined
    // again on reading.
    const std::vector<TestRR> records = {
        {"h.test", dns::TypeA, 300, "192.0.2.7"},
        {"test", dns::TypeNS, 0xFFFFFFFFu, "ns1.test"},
        {"w.test", dns::TypeCNAME, 5, "h.test"},
        {"test", dns::TypeSOA, 3600, "", 0, 600},
        {"7.2.0.192.in-addr.arpa", dns::TypePTR, 60, "h.test"},
        {"test", dns::TypeMX, 60, "mx.test", 10},
        {"test", dns::TypeTXT, 60, "v=spf1 -all"},
        {"long.test", dns::TypeTXT, 60, std::string(300, 'z')},
    };
    DnsPacket p;
    // This question is not read below, so the first ReadNextAnswer has to step over it by itself.
    p.AppendQuestion(dns::TypeA, "test");
    for (const TestRR& r : records)
        p.AppendAnswer(toRR(r));
    EXPECT_EQ(p.GetAnswerCount(), static_cast<int>(records.size()));
    DnsPacket::Iterator it(p);
    DnsPacket::ResourceRecord rr;
    for (const TestRR& r : records) {
        SCOPED_TRACE(r.name + " " + dns::typeName(r.type));
        ASSERT_TRUE(it.ReadNextAnswer(rr));
        EXPECT_EQ(str(rr._name), r.name);
        EXPECT_EQ(rr._type, r.type);
        EXPECT_EQ(rr._ttl, r.ttl);
        switch (r.type) {
        case dns::TypeA: EXPECT_EQ(str(rr._address.toString()), r.data); break;
        case dns::TypeSOA: EXPECT_EQ(rr._minimum, r.minimum); break;
        case dns::TypeMX: EXPECT_EQ(rr._preference, r.preference); EXPECT_EQ(str(rr._data), r.data); break;
        default: EXPECT_EQ(str(rr._data), r.data);
        }
    }
    EXPECT_FALSE(it.ReadNextAnswer(rr));
    EXPECT_FALSE(it.ReadNextAdditional(rr));
    // The indexes refer to the table above, 5 being the MX record and 3 the SOA; a record inserted
    // before them shifts these checks.
    EXPECT_EQ(str(toRR(records[5]).toString()), "test. TTL=60 MX 10 mx.test");
    EXPECT_EQ(str(toRR(records[3]).toString()), "test. TTL=3600 SOA ... MINIMUM=600");
    EXPECT_EQ(str(toRR({"x", 28, 1, ""}).toString()), "x. TTL=1 ?(28)");
    // a label may hold any byte; the trace text shows control bytes escaped
    EXPECT_EQ(str(toRR({"t\nx", dns::TypeMX, 60, "mx\r\nX-Injected-MX: yes", 10}).toString()),
              "t\\x0Ax. TTL=60 MX 10 mx\\x0D\\x0AX-Injected-MX: yes");
    EXPECT_EQ(str(toRR({"test", dns::TypeTXT, 60, "a\x7f"}).toString()), "test. TTL=60 TXT a\\x7F");

    // Type 28 can be printed but not written, and the refusal must leave no bytes behind.
    int before = p.getData().length;
    EXPECT_EQ(thrown<DnsPacket::UnsupportedRecordException>([&] { p.AppendAdditional(toRR({"x", 28, 1, ""})); }),
              "Unsupported record type (0x1C)");
    EXPECT_EQ(p.getData().length, before);
}

TEST(DnsPacketWriter, SectionOrderIsEnforced)
{
    // The sections lie one behind the other in the packet, so once an additional record is in,
    // neither an answer nor a question can be added.
    DnsPacket p;
    p.AppendQuestion(1, "a");
    p.AppendAdditional(toRR({"a", dns::TypeA, 1, "192.0.2.1"}));
    EXPECT_THROW(p.AppendAnswer(toRR({"a", dns::TypeA, 1, "192.0.2.1"})), AssertionError);
    EXPECT_THROW(p.AppendQuestion(1, "b"), AssertionError);
}

// Each malformed packet and the exception text it must give.
TEST(DnsPacketReader, MalformedPacketsTable)
{
    // The text need only be the start of the message, as a looping or overlong name makes the full
    // one very long.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string text;
    };
    // The offsets follow from the layout: the owner starts at 12 (0xC), "a" takes 3 bytes and the
    // record header 10, so the rdata starts at 12 + 3 + 10 = 25 (0x19). "Packet too short" means
    // that bytes are missing from the packet, "Invalid rdata length" that the content disagrees
    // with rdlength. An A record of 3 bytes at the packet's end gives the first, one of 5 bytes
    // the second.
    const std::vector<Case> cases = {
        {"pointer into the header", packetWith(0, 1, 0, 0, cat({{0xC0, 0x0B}, rrHead(1, 4), {1, 2, 3, 4}})),
         "Invalid jump to offset 0xB at offset 0xC"},
        {"pointer to itself", packetWith(0, 1, 0, 0, cat({{0xC0, 0x0C}, rrHead(1, 4), {1, 2, 3, 4}})),
         "Loop at offset 0xC in domain name \"\""},
        // A loop that adds labels ends at the length of a name.
        {"loop after a label", packetWith(0, 1, 0, 0, cat({{1, 'q', 0xC0, 0x0C}, rrHead(1, 4), {1, 2, 3, 4}})),
         "Domain name \"q.q.q"},
        {"name past 255 octets", packetWith(0, 1, 0, 0, cat({longName, rrHead(1, 4), {1, 2, 3, 4}})),
         "Domain name \"" + std::string(59, 'n') + "."},
        {"owner label holding a dot", packetWith(0, 1, 0, 0, cat({{3, '1', '.', '2', 0}, rrHead(1, 4), {1, 2, 3, 4}})),
         "Dot in a label of domain name \"\""},
        {"CNAME target label holding a dot",
         packetWith(0, 1, 0, 0, cat({nameA, rrHead(5, 9), {1, 'x', 5, 'a', '.', 'b', 'c', 'd', 0}})),
         "Dot in a label of domain name \"x\""},
        {"name without its end", packetWith(0, 1, 0, 0, {3, 'a', 'b', 'c'}), "Packet too short"},
        {"pointer cut in half", packetWith(0, 1, 0, 0, {0xC0}), "Packet too short"},
        {"label past the end", packetWith(0, 1, 0, 0, {9, 'a'}), "Packet too short"},
        {"record header cut", packetWith(0, 1, 0, 0, cat({nameA, {0, 1, 0, 1}})), "Packet too short"},
        {"rdata past the end", packetWith(0, 1, 0, 0, cat({nameA, rrHead(1, 4), {1, 2}})), "Packet too short"},
        {"A with 3 bytes", packetWith(0, 1, 0, 0, cat({nameA, rrHead(1, 3), {1, 2, 3}})), "Packet too short"},
        {"A with 5 bytes", packetWith(0, 1, 0, 0, cat({nameA, rrHead(1, 5), {1, 2, 3, 4, 5}})),
         "Invalid rdata length at offset 0x19"},
        {"MX with 2 bytes", packetWith(0, 1, 0, 0, cat({nameA, rrHead(15, 2), {0, 10}})),
         "Invalid rdata length at offset 0x19"},
        {"MX exchange past its rdata",
         packetWith(0, 1, 0, 0, cat({nameA, rrHead(15, 4), {0, 10, 3, 'm', 'x', 'x', 0}})),
         "Invalid rdata length at offset 0x19"},
        {"CNAME target past its rdata", packetWith(0, 1, 0, 0, cat({nameA, rrHead(5, 2), {3, 'a', 'b', 'c', 0}})),
         "Invalid rdata length at offset 0x19"},
        {"TXT string past its rdata", packetWith(0, 1, 0, 0, cat({nameA, rrHead(16, 3), {5, 'a', 'b', 'c', 'd', 'e'}})),
         "Invalid rdata length at offset 0x19"},
        {"SOA without its numbers", packetWith(0, 1, 0, 0, cat({nameA, rrHead(6, 6), {0, 0, 0, 0, 0, 0}})),
         "Invalid rdata length at offset 0x19"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DnsPacket p;
        setBytes(p, c.bytes);
        DnsPacket::Iterator it(p);
        DnsPacket::ResourceRecord rr;
        // The cases raise different exception types, so their common base is caught and the text
        // tells them apart.
        std::string text = thrown<DnsPacket::Exception>([&] { it.ReadNextAnswer(rr); });
        EXPECT_EQ(text.substr(0, c.text.size()), c.text);
        // A failed read leaves the iterator as it was.
        EXPECT_EQ(it._pos, p.bytes() + 12);
        EXPECT_EQ(it._answers, 1);
    }
}

// A name is read up to 255 octets in wire form, however its labels are
// reached; one octet more refuses it.
TEST(DnsPacketReader, NamesUpTo255Octets)
{
    const std::string l63(63, 'x');
    const std::string fits = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y');
    DnsPacket p;
    p.AppendQuestion(dns::TypeA, fits.c_str());
    // The answers are added as raw bytes so that their owners can be compression pointers to the
    // name at offset 12.
    std::vector<uint8_t> b = bytesOf(p);
    // An answer owned by the question's name, and one by "z" before it.
    for (const std::vector<uint8_t>& owner : {std::vector<uint8_t>{0xC0, 0x0C}, {1, 'z', 0xC0, 0x0C}})
        b = cat({b, owner, rrHead(1, 4), {192, 0, 2, 1}});
    // Byte 7 is the low byte of the answer count. The raw bytes did not change it, so without this
    // line the reader would see no answers.
    b[7] = 2;
    setBytes(p, b);
    DnsPacket::Iterator it(p);
    DnsPacket::ResourceRecord rr;
    ASSERT_TRUE(it.ReadNextQuestion(rr));
    EXPECT_EQ(str(rr._name), fits);
    ASSERT_TRUE(it.ReadNextAnswer(rr));
    EXPECT_EQ(str(rr._name), fits);
    // The label "z" takes 2 octets and three long labels 192, which makes 194; the last label of
    // 62 would give 256 even before the final zero. The message holds the labels read up to then,
    // without the one that did not fit.
    EXPECT_EQ(thrown<DnsPacket::NameTooLongException>([&] { it.ReadNextAnswer(rr); }),
              "Domain name \"z." + l63 + "." + l63 + "." + l63 + "\" too long");
}

TEST(DnsPacketReader, PointersAndSkippedTypes)
{
    // Question "a", then an answer whose owner points at it (offset 12), a
    // type-28 record skipped by its length, and a TXT of two strings.
    DnsPacket p;
    // The TXT rdlength of 6 includes the length octet of each string: 1 + 2 + 1 + 2.
    setBytes(p, packetWith(1, 3, 0, 0,
                           cat({question, {0xC0, 0x0C}, rrHead(1, 4), {192, 0, 2, 1}, nameA, rrHead(28, 16),
                                std::vector<uint8_t>(16, 0xEE), nameA, rrHead(16, 6), {2, 'a', 'b', 2, 'c', 'd'}})));
    DnsPacket::Iterator it(p);
    DnsPacket::ResourceRecord rr;
    ASSERT_TRUE(it.ReadNextAnswer(rr));
    EXPECT_EQ(str(rr._name), "a");
    EXPECT_EQ(str(rr._address.toString()), "192.0.2.1");
    ASSERT_TRUE(it.ReadNextAnswer(rr));
    // A record of a type that is not decoded is still handed out with its type, not silently
    // passed over.
    EXPECT_EQ(rr._type, 28);
    ASSERT_TRUE(it.ReadNextAnswer(rr));
    EXPECT_EQ(str(rr._data), "abcd");
    EXPECT_FALSE(it.ReadNextAnswer(rr));
}

TEST(DnsPacketReader, NextRecordStartsBehindTheRdata)
{
    // A CNAME whose rdata carries two bytes of padding behind the name: the
    // next record is still found.
    DnsPacket p;
    // The name ends after 3 of the 5 rdata bytes. Going on from there would take 0xAA 0xBB for the
    // start of the next owner, so the reader has to advance by rdlength.
    setBytes(p, packetWith(0, 2, 0, 0,
                           cat({nameA, rrHead(5, 5), {1, 'b', 0, 0xAA, 0xBB}, nameA, rrHead(1, 4), {10, 0, 0, 1}})));
    DnsPacket::Iterator it(p);
    DnsPacket::ResourceRecord rr;
    ASSERT_TRUE(it.ReadNextAnswer(rr));
    EXPECT_EQ(str(rr._data), "b");
    ASSERT_TRUE(it.ReadNextAnswer(rr));
    EXPECT_EQ(str(rr._address.toString()), "10.0.0.1");
}

TEST(DnsPacketReader, SectionSkippingAndRollback)
{
    DnsPacket p;
    setBytes(p, packetWith(1, 2, 1, 0,
                           cat({question, nameA, rrHead(1, 4), {1, 1, 1, 1}, nameA, rrHead(1, 4), {2, 2, 2, 2}, nameA,
                                rrHead(2, 3), {1, 'n', 0}})));
    DnsPacket::Iterator it(p);
    DnsPacket::ResourceRecord rr;
    // Asking for the authority at once passes over the question and both answers. The iterator's
    // members count what is left in each section, hence the 0 below.
    ASSERT_TRUE(it.ReadNextAuthority(rr));
    EXPECT_EQ(rr._type, dns::TypeNS);
    EXPECT_EQ(str(rr._data), "n");
    EXPECT_EQ(it._answers, 0);

    // The second answer is cut: the authority read fails and changes nothing.
    DnsPacket cut;
    // The second answer stops after its type. By then the question and the first answer have been
    // passed, so the position and both counts must return to where the call began, not just to the
    // last good record.
    setBytes(cut, packetWith(1, 2, 1, 0, cat({question, nameA, rrHead(1, 4), {1, 1, 1, 1}, nameA, {0, 1}})));
    DnsPacket::Iterator it2(cut);
    EXPECT_THROW(it2.ReadNextAuthority(rr), DnsPacket::PacketTooShortException);
    EXPECT_EQ(it2._pos, cut.bytes() + 12);
    EXPECT_EQ(it2._questions, 1);
    EXPECT_EQ(it2._answers, 2);
    EXPECT_EQ(it2.SkipNextNoEx(3), StatusDnsPacketTooShort);

    DnsPacket shortOne;
    // One byte short of a header: reading a header field throws, but an iterator can still be
    // built and simply finds no records.
    setBytes(shortOne, std::vector<uint8_t>(11, 0));
    EXPECT_THROW(shortOne.GetId(), DnsPacket::PacketTooShortException);
    DnsPacket::Iterator it3(shortOne);
    EXPECT_FALSE(it3.ReadNextAnswer(rr));
}

// Any cut or garbled response ends in the packet exceptions, never outside
// the bytes (checked by the address sanitizer).
TEST(DnsPacketReader, CutAndGarbledPacketsOnlyRaisePacketExceptions)
{
    // All four sections are filled, with MX, TXT, SOA and A rdata among them, so a cut or a
    // changed byte can land in each of these kinds.
    ResponseSpec spec;
    spec.qtype = dns::TypeMX;
    spec.answers = {{"example.test", dns::TypeMX, 60, "mx1.example.test", 10},
                    {"example.test", dns::TypeMX, 60, "mx2.example.test", 20},
                    {"example.test", dns::TypeTXT, 60, "hello"}};
    spec.authority = {{"example.test", dns::TypeSOA, 60, "", 0, 30}};
    spec.additional = {{"mx1.example.test", dns::TypeA, 60, "192.0.2.1"}};
    DnsPacket good;
    buildResponse(good, spec);
    std::vector<uint8_t> bytes = bytesOf(good);
    // Only the packet exceptions are caught; another type escapes and fails the test. What was
    // read is not compared, as changed bytes may still form a valid packet.
    auto readAll = [](const std::vector<uint8_t>& b) {
        DnsPacket p;
        setBytes(p, b);
        DnsPacket::Iterator it(p);
        DnsPacket::ResourceRecord rr;
        try {
            while (it.ReadNextQuestion(rr)) {}
            while (it.ReadNextAnswer(rr)) {}
            while (it.ReadNextAuthority(rr)) {}
            while (it.ReadNextAdditional(rr)) {}
        } catch (const DnsPacket::Exception&) {
        }
    };
    for (size_t n = 0; n <= bytes.size(); n++)
        readAll(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n)));
    // The fixed seed brings the same packets on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (int i = 0; i < 3000; i++) {
        std::vector<uint8_t> b = bytes;
        int flips = 1 + static_cast<int>(rng() % 6);
        // One to six bytes behind the header are overwritten. The header keeps its counts, so the
        // reader still expects every record and runs into the damaged ones. A byte may be hit
        // twice or get its old value.
        for (int f = 0; f < flips; f++)
            b[12 + rng() % (b.size() - 12)] = static_cast<uint8_t>(rng());
        readAll(b);
    }
}
