/*
 * Checks how the resolver configuration is read and how host and domain names are completed from
 * it. Text in the form of resolv.conf goes through readResolverConfig, which fills a domain and a
 * list of name servers and reports skipped entries to a trace sink. The name functions are tested
 * on their own with tables. At the end getDnsConfig joins these steps on a real file and the
 * machine's host name, replacing what the caller's variables held before.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "../io/TempDir.h"
#include "io/StringLineReader.h"
#include "lang/Exception.h"
#include "net/DnsConfig.h"

namespace {

std::string txt(const StringDsc& s) { return std::string(s.pointer, s.length); }

// Stores one record per call, so the number of records is the number of warnings.
class RecordingSink : public TraceSink {
public:
    void writeLines(const StringDsc& text) override { records.push_back(txt(text)); }
    std::vector<std::string> records;
};

std::string servers(const List<IpAddrItem>& list)
{
    // Joins the addresses in list order and keeps repeated ones, so the tests can check both.
    std::string out;
    for (IpAddrItem* item = list.First(); item; item = list.Next(item)) {
        if (!out.empty())
            out += ",";
        out += txt(item->address.toString());
    }
    return out;
}

// Reads text; "!" and the message when it throws, else domain "|" servers.
std::string readText(const char* text, Ptr<TraceSink> warnings = nullptr)
{
    // Domain and list start empty for each text. A ParseException becomes part of the result;
    // another kind of exception would fail the test.
    String domain;
    List<IpAddrItem> list;
    Ptr<StringLineReader> reader(new StringLineReader(StringDsc(text)));
    try {
        readResolverConfig(*reader, domain, list, warnings);
    } catch (const ParseException& e) {
        return "!" + txt(e.getMessage());
    }
    return txt(domain) + "|" + servers(list);
}

}  // namespace

TEST(DnsConfig, ReadsDomainAndNameServers)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    // The first domain or search line that names something wins, and of a search list only the
    // first name is taken; a bare "search" is passed over. Keywords match in either letter case
    // and after leading blanks, but only as whole words, so "nameservers" is ignored. Name servers
    // keep their order, repeats stay, and there is no stop after three. Carriage returns and text
    // after the address do not become part of a value.
    const Case cases[] = {
        {"", "|"},
        {"search a.b c.d\ndomain e.f\n", "a.b|"},
        {"domain e.f\nsearch a.b c.d\n", "e.f|"},
        {"search\ndomain e.f\n", "e.f|"},
        {"  \tDOMAIN\t x.y  \n", "x.y|"},
        {"nameserver 1.2.3.4\nnameserver 5.6.7.8\nnameserver 9.10.11.12\n", "|1.2.3.4,5.6.7.8,9.10.11.12"},
        {"nameserver 1.1.1.1\nnameserver 2.2.2.2\nnameserver 3.3.3.3\nnameserver 4.4.4.4\nnameserver 1.1.1.1",
         "|1.1.1.1,2.2.2.2,3.3.3.3,4.4.4.4,1.1.1.1"},
        {"# nameserver 1.2.3.4\n; domain q.r\noptions ndots:2\nsortlist 1.2.3.4\nnameservers 1.2.3.4\n", "|"},
        {"domain a.b\r\nnameserver 10.0.0.1\r\nnameserver 10.0.0.2\r\n", "a.b|10.0.0.1,10.0.0.2"},
        {"NameServer 10.0.0.1 # main\n", "|10.0.0.1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readText(c.text), c.expected) << c.text;
}

TEST(DnsConfig, NonIpv4NameServersAreSkippedWithAWarning)
{
    Ptr<RecordingSink> sink(new RecordingSink);
    EXPECT_EQ(readText("nameserver ::1\nnameserver 10.0.0.1\nnameserver fe80::1%eth0\nnameserver\n", sink.get()),
              "|10.0.0.1");
    // The usable server between the bad ones is kept, and a nameserver line without an address
    // counts as a bad one with empty text.
    ASSERT_EQ(sink->records.size(), 3u);
    EXPECT_EQ(sink->records[0], "resolver configuration: skipping nameserver \"::1\": not an IPv4 address");
    EXPECT_EQ(sink->records[1],
              "resolver configuration: skipping nameserver \"fe80::1%eth0\": not an IPv4 address");
    EXPECT_EQ(sink->records[2], "resolver configuration: skipping nameserver \"\": not an IPv4 address");

    // Only IPv6 servers: the first one's parse error.
    sink->records.clear();
    // With no usable server left the call throws, but only after both lines have been reported.
    // The domain that was read does not prevent this.
    std::string result = readText("domain a.b\nnameserver 2001:db8::53\nnameserver ::1\n", sink.get());
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the message and leaves its ending open.
    EXPECT_EQ(result.rfind("!Error parsing IP address \"2001:db8::53\": ", 0), 0u) << result;
    EXPECT_EQ(sink->records.size(), 2u);

    // No nameserver line at all is no error.
    EXPECT_EQ(readText("domain a.b\n", sink.get()), "a.b|");
}

TEST(DnsConfig, CompletesHostAndDomain)
{
    struct Case {
        const char* host;
        const char* domain;
        const char* hostOut;
        const char* domainOut;
    };
    // A host without a dot gets the domain appended; a host with one keeps its name and supplies
    // the domain if none is given, so "h.x.y" yields "x.y". One trailing dot is removed first:
    // "h." with "a.b." becomes "h.a.b", but "h.." still keeps one dot. An empty host stays empty.
    const Case cases[] = {
        {"h", "a.b", "h.a.b", "a.b"},
        {"h.x.y", "", "h.x.y", "x.y"},
        {"h.", "", "h", ""},
        {"h.", "a.b.", "h.a.b", "a.b"},
        {"h..", "", "h.", ""},
        {"h.x.y", "a.b", "h.x.y", "a.b"},
        {"h", "", "h", ""},
        {"", "a.b", "", "a.b"},
    };
    for (const Case& c : cases) {
        // Both arguments are changed in place, so each case works on its own strings.
        String host(c.host);
        String domain(c.domain);
        completeHostAndDomain(host, domain);
        EXPECT_EQ(txt(host), c.hostOut) << c.host << " / " << c.domain;
        EXPECT_EQ(txt(domain), c.domainOut) << c.host << " / " << c.domain;
    }
}

TEST(DnsConfig, QualifyDomain)
{
    struct Case {
        const char* name;
        const char* domain;
        const char* expected;
    };
    // A dot anywhere in the name prevents the domain from being added, and here a trailing dot
    // stays: "h." remains "h.", unlike in completeHostAndDomain. A leading bracket marks an
    // address literal and is enough by itself, as "[x" shows.
    const Case cases[] = {
        {"h", "a.b", "h.a.b"},       {"[1.2.3.4]", "a.b", "[1.2.3.4]"}, {"[x", "a.b", "[x"},
        {"h.c", "a.b", "h.c"},       {"", "a.b", ""},                   {"h", "", "h"},
        {"h.", "a.b", "h."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(txt(qualifyDomain(CString(c.name), StringDsc(c.domain))), c.expected) << c.name;
}

TEST(DnsConfig, ReadsTheFileAndTheHostName)
{
    TempDir dir;
    std::string path = dir / "resolv.conf";
    TempDir::writeFile(path, "search example.org other.org\r\nnameserver ::1\r\nnameserver 192.0.2.53\r\n");

    // The buffer is zeroed and one byte is held back from the call, so the name ends with a zero
    // byte even if the system had to cut it.
    char name[512] = {};
    ASSERT_EQ(::gethostname(name, sizeof(name) - 1), 0);
    String expectedHost(name);
    String expectedDomain("example.org");
    // The host name differs between machines, so the expected value is built by the same
    // completion with the domain written to the file.
    completeHostAndDomain(expectedHost, expectedDomain);

    Ptr<RecordingSink> sink(new RecordingSink);
    String host("old");
    String domain("old");
    List<IpAddrItem> list;
    list.Append(new IpAddrItem(IpAddress(StringDsc("9.9.9.9"))));
    getDnsConfig(host, domain, list, sink.get(), CString(path.c_str()));
    EXPECT_EQ(txt(host), txt(expectedHost));
    EXPECT_EQ(txt(domain), "example.org");
    EXPECT_EQ(servers(list), "192.0.2.53");
    EXPECT_EQ(sink->records.size(), 1u);
}

TEST(DnsConfig, MissingFileIsFileNotFound)
{
    TempDir dir;
    std::string path = dir / "absent";
    String host;
    String domain;
    List<IpAddrItem> list;
    try {
        getDnsConfig(host, domain, list, nullptr, CString(path.c_str()));
        FAIL() << "no exception";
    } catch (const FileNotFoundException& e) {
        // Status 2 is ENOENT, the system's own code for a missing file.
        EXPECT_EQ(e.getStatus(), 2u);
    }
}
