/*
 * Checks the small records that hold parsed configuration values: what their constructors accept,
 * the exact text of the exception when they refuse, and how they behave when copied or put into a
 * List. The tables of accepted and refused inputs run in one loop each, where both outcomes are
 * checked: the constructor's result in the try block, the message in the catch block. The tests
 * share no state beyond a string helper.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/HttpAccess.h"
#include "config/SMTPHost.h"
#include "config/SpoolLocSettings.h"
#include "config/TcpListenerItem.h"
#include "lang/Exception.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Levels match as whole words in any case: "ADMIN" gives 2, while "admi", "monitors" and " admin"
// with its leading blank are refused.
TEST(HttpAccess, LevelsAndTheirErrorText)
{
    const struct {
        const char* level;
        int32_t expected;  // -1: refused
    } cases[] = {
        {"none", 0}, {"NONE", 0}, {"Monitor", 1}, {"monitor", 1}, {"admin", 2}, {"ADMIN", 2},
        {"read", -1}, {"monitors", -1}, {"admi", -1}, {"", -1}, {" admin", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        try {
            HttpAccess access(StringDsc("192.0.2.0/24"), StringDsc(c.level));
            // A level that should be refused but is accepted fails here, because the result is
            // compared with -1. The opposite mistake fails in the catch block.
            EXPECT_EQ(access.level, c.expected);
            EXPECT_EQ(str(access.range.toString()), "192.0.2.0/24");
        } catch (const ConfigurationException& e) {
            EXPECT_EQ(c.expected, -1);
            EXPECT_EQ(str(e.getMessage()), std::string("Access level \"") + c.level + "\" unknown");
        }
    }
}

// A bad range gives a ParseException, not the ConfigurationException of a bad level, so a caller
// has to expect both types.
TEST(HttpAccess, RangeErrorsPassOutAndRangeHoldsAddresses)
{
    const struct {
        const char* range;
        const char* message;
    } cases[] = {
        {"300.0.0.0/8", "IP address byte too large"},
        {"10.0.0.0/33", "CIDR mask too large (>32)"},
        {"10.0.0.1-5", "invalid CIDR specification"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        try {
            HttpAccess access(StringDsc(c.range), StringDsc("admin"));
            ADD_FAILURE() << "accepted";
        } catch (const ParseException& e) {
            EXPECT_EQ(str(e.getMessage()), c.message);
        }
    }
    // The range is checked first: a bad range with a bad level gives the range error.
    EXPECT_THROW(HttpAccess(StringDsc("10.0.0.0/40"), StringDsc("read")), ParseException);

    HttpAccess access(StringDsc("10.1.0.0/16"), StringDsc("monitor"));
    EXPECT_TRUE(access.range.contains(IpAddress(StringDsc("10.1.200.3"))));
    EXPECT_FALSE(access.range.contains(IpAddress(StringDsc("10.2.0.1"))));

    // Level none for a default entry; a copy is a separate, unlinked record.
    EXPECT_EQ(HttpAccess().level, HttpAccess::LEVEL_NONE);
    List<HttpAccess> list;
    list.Append(new HttpAccess(access));
    // Copied from the record inside the list, so that the link fields are seen to start out null
    // in the copy.
    HttpAccess copy(*list.First());
    EXPECT_EQ(copy.level, HttpAccess::LEVEL_MONITOR);
    EXPECT_EQ(copy._linkNext, nullptr);
    EXPECT_EQ(copy._linkPrev, nullptr);
}

// Ports 0 to 65535 are accepted with both ends included; 0 is also what a host without a port
// holds.
TEST(SMTPHost, PortRangeAndCopies)
{
    const struct {
        int port;
        bool valid;
    } cases[] = {{0, true}, {25, true}, {65535, true}, {65536, false}, {-1, false}, {2147483647, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        try {
            SMTPHost host(StringDsc("mx.example.com"), IpAddress(StringDsc("192.0.2.1")), c.port);
            EXPECT_TRUE(c.valid);
            EXPECT_EQ(host.port, c.port);
        } catch (const IllegalArgumentException& e) {
            EXPECT_FALSE(c.valid);
            EXPECT_EQ(str(e.getMessage()), "TCP port out of range");
        }
    }

    SMTPHost none;
    EXPECT_EQ(str(none.hostName), "");
    EXPECT_EQ(none.address.address, 0u);
    EXPECT_EQ(none.port, 0);

    SMTPHost host(StringDsc("out.example.com"), IpAddress(StringDsc("198.51.100.7")));
    EXPECT_EQ(host.port, 0);
    SMTPHost copy(host);
    // Changing the original after the copy shows that the copy keeps its own name; the assignment
    // below then takes over the new one.
    host.hostName = "changed.example.com";
    EXPECT_EQ(str(copy.hostName), "out.example.com");
    copy = host;
    EXPECT_EQ(str(copy.hostName), "changed.example.com");
    EXPECT_EQ(str(copy.address.toString()), "198.51.100.7");

    List<SMTPHostItem> hosts;
    hosts.Append(new SMTPHostItem(copy));
    hosts.Append(new SMTPHostItem(none));
    ASSERT_EQ(hosts.Count(), 2u);
    EXPECT_EQ(str(hosts.First()->hostName), "changed.example.com");
    // An item taken from the list turns back into a plain SMTPHost, here the empty one appended
    // last.
    SMTPHost fromItem = *hosts.Last();
    EXPECT_EQ(fromItem.address.address, 0u);
}

TEST(ConfigRecords, ListenerAndSpoolLocation)
{
    TcpListenerItem plain(InetSocketAddress(StringDsc("0.0.0.0:25")), StringDsc());
    EXPECT_EQ(str(plain.source), "");
    EXPECT_EQ(plain.address.getPort(), 25);
    EXPECT_EQ(plain.address.getAddress().address, 0u);

    // The source name is kept as given, with its braces.
    TcpListenerItem withSource(InetSocketAddress(StringDsc("127.0.0.1:2525")), StringDsc("{Submission}"));
    EXPECT_EQ(str(withSource.source), "{Submission}");
    EXPECT_EQ(str(withSource.address.getAddress().toString()), "127.0.0.1");

    List<SpoolLocSettings> spools;
    // The path ends in "/", yet getName below gives "orvn", the last real element.
    spools.Append(new SpoolLocSettings(Ptr<File>(new File(StringDsc("/var/spool/orvn/")))));
    ASSERT_EQ(spools.Count(), 1u);
    ASSERT_FALSE(spools.First()->directory.isNull());
    EXPECT_EQ(str(spools.First()->directory->getName()), "orvn");
}

}  // namespace
