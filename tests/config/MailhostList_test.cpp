#include "config/MailhostList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lang/Exception.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// The hosts as "rank name:port" (with " =address" for an address literal),
// or "error: <message>".
std::vector<std::string> parse(const char* text)
{
    std::vector<std::string> out;
    try {
        Ptr<MailhostList> list = MailhostList::parseHostList(text);
        // Checked for each accepted text: an explicit list comes back with an OK status and is not
        // marked as an implicit MX, even when it is empty.
        EXPECT_EQ(MailhostList::StatusOk, list->_status);
        EXPECT_FALSE(list->_implicitMx);
        for (Mailhost* h = list->First(); h; h = list->Next(h)) {
            std::string entry = std::to_string(h->_rank) + " " + str(h->_name) + ":" + std::to_string(h->_port);
            // Addresses appear only where the text held a literal; a host given by name has none
            // after parsing.
            for (int i = 0; i < h->addressCount(); ++i)
                entry += " =" + str(h->_addresses.get(i).toString());
            out.push_back(entry);
        }
    } catch (const ParseException& e) {
        out = {"error: " + str(e.getMessage())};
    }
    return out;
}

TEST(MailhostListTest, ParsesHostListsAndRefusesMalformedOnes)
{
    // In "a;b;c,d" each semicolon raises the rank and the comma does not, giving 0, 1, 2, 2. Port
    // 0 in a result stands for no port given, which is why an explicit ":0" is refused. Parsing
    // ends at a space after a complete host or port, so "a.example.com b.example.com" yields one
    // host. 65536 is read and then found out of range, but 4294967296 is already too large to
    // read. "010" is taken as decimal 10, not as octal.
    const struct {
        const char* text;
        std::vector<std::string> result;
    } cases[] = {
        {"", {}},
        {"mx.example.com", {"0 mx.example.com:0"}},
        {"a.example.com, b.example.com; c.example.com:2525",
         {"0 a.example.com:0", "0 b.example.com:0", "1 c.example.com:2525"}},
        {"a.example.com;b.example.com;c.example.com,d.example.com",
         {"0 a.example.com:0", "1 b.example.com:0", "2 c.example.com:0", "2 d.example.com:0"}},
        {"[192.0.2.7]:587", {"0 [192.0.2.7]:587 =192.0.2.7"}},
        {"192.0.2.7:587", {"0 [192.0.2.7]:587 =192.0.2.7"}},
        {"[010.0.0.1]", {"0 [10.0.0.1]:0 =10.0.0.1"}},
        {"  \tMX.Example.COM \t: 25", {"error: Invalid port number: number missing"}},
        {"  \tMX.Example.COM \t:25 extra", {"0 MX.Example.COM:25"}},
        {"a.example.com b.example.com", {"0 a.example.com:0"}},
        {"a.example.com:25x", {"0 a.example.com:25"}},
        {"a.example.com:65535", {"0 a.example.com:65535"}},
        {"a.example.com;", {"error: Syntax error: dangling ';'"}},
        {"a.example.com,", {"error: Syntax error: dangling ','"}},
        {"a.example.com:", {"error: Invalid port number: number missing"}},
        {"a.example.com:smtp", {"error: Invalid port number: number missing"}},
        {"a.example.com:-1", {"error: Invalid port number: unsigned number expected"}},
        {"a.example.com:4294967296", {"error: Invalid port number: number too large"}},
        {"a.example.com:0", {"error: Invalid port number (0)"}},
        {"a.example.com:65536", {"error: Invalid port number (65536)"}},
        {"a.example.com,,b.example.com", {"error: Error in \"\": domain not specified"}},
        {",a.example.com", {"error: Error in \"\": domain not specified"}},
        {" ", {"error: Error in \"\": domain not specified"}},
        {"relay", {"error: Error in \"relay\": domain not fully qualified"}},
        {"[192.0.2.7", {"error: Error in \"[192.0.2.7\": domain does not end in closing \"]\" bracket"}},
        {"[192.0.2.7]x", {"error: Error in \"[192.0.2.7]x\": domain does not end in closing \"]\" bracket"}},
        {"[300.0.0.1]", {"error: Error in \"[300.0.0.1]\": invalid IP address"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // An empty text gives an empty list, while a single space is an error, because an element
        // was begun and no domain was found in it.
        EXPECT_EQ(c.result, parse(c.text));
    }
}

TEST(MailhostListTest, ParseIpTakesOnlyWholeLiterals)
{
    const struct {
        const char* text;
        const char* address;
    } cases[] = {
        {"[192.0.2.1]", "192.0.2.1"}, {"192.0.2.1", "192.0.2.1"}, {"[192.0.2.1]x", "0.0.0.0"},
        {"[192.0.2.1", "0.0.0.0"},    {"mx.example.com", "0.0.0.0"}, {"", "0.0.0.0"},
        {"[]", "0.0.0.0"},            {"[1.2.3]", "0.0.0.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.address, str(MailhostList::parseIp(c.text).toString())) << c.text;
}

}  // namespace
