/*
 * Checks the IPv4 value types: single address, small fixed array, CIDR network and socket address
 * with port. Most tests parse a text, print the value again and compare, or compare the exact
 * message of the exception. The types build on each other, since the array, the network and the
 * socket address all take an IpAddress. Addresses are held in network byte order, and the socket
 * address must have the layout of the system's sockaddr_in.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "lang/Exception.h"
#include "net/IpAddress.h"

namespace {

std::string str(const String& s) { return std::string(s.pointer, s.length); }

// "=" and the printed value, or "!" and the exception's message.
template <class T>
std::string parse(const char* text) {
    // Works for the types built from a text that can print themselves. The first character
    // separates a printed value from an error message.
    try {
        return "=" + str(T(StringDsc(text)).toString());
    } catch (const ParseException& e) {
        return "!" + str(e.getMessage());
    }
}

// IpAddress puts the complete input in front of the reason, so the expected text has to repeat it
// unchanged.
std::string wrapped(const char* text, const char* message) {
    return std::string("!Error parsing IP address \"") + text + "\": " + message;
}

TEST(IpAddress, ParsesAndPrints) {
    struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"1.2.3.4", "=1.2.3.4"},
        {"0.0.0.0", "=0.0.0.0"},
        {"255.255.255.255", "=255.255.255.255"},
        {"010.1.1.1", "=10.1.1.1"},
        {"1.2.3.256", wrapped("1.2.3.256", "number too large")},
        {"4294967295.1.1.1", wrapped("4294967295.1.1.1", "number too large")},
        {"4294967296.1.1.1", wrapped("4294967296.1.1.1", "number too large")},
        {"300.1.1.1x", wrapped("300.1.1.1x", "trailing characters")},
        {"1.2.3.4 ", wrapped("1.2.3.4 ", "trailing characters")},
        {" 1.2.3.4", wrapped(" 1.2.3.4", "number missing")},
        {"", wrapped("", "number missing")},
        {"1..2.3", wrapped("1..2.3", "number missing")},
        {"1.2.3", wrapped("1.2.3", "syntax error")},
        {"1.2.3x4", wrapped("1.2.3x4", "syntax error")},
        {"-1.2.3.4", wrapped("-1.2.3.4", "unsigned number expected")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse<IpAddress>(c.text), c.expected) << c.text;
}

TEST(IpAddress, NetworkByteOrderAndOctets) {
    IpAddress a(SSTR("1.2.3.4"));
    EXPECT_EQ(a.address, inet_addr("1.2.3.4"));
    // Position 0 is the leftmost number of the printed form, on machines of either byte order.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(a.octet(i), i + 1);
    for (int bad : {4, -1}) {
        try {
            a.octet(bad);
            ADD_FAILURE() << bad;
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ(str(e.getMessage()), "bad IP Address octet position");
        }
    }
}

TEST(IpAddressArray, HoldsFiveAndEndsAtZero) {
    IpAddressArray a;
    // The sixth and seventh add return false and leave the five stored addresses as they are.
    for (int i = 1; i <= 7; i++)
        EXPECT_EQ(a.add(IpAddress(static_cast<uint32_t>(i))), i <= 5);
    EXPECT_EQ(a.count(), 5);
    // Positions past the end give the zero address, so a reader can walk the array until it meets
    // zero.
    EXPECT_EQ(a.get(5).address, 0u);
    EXPECT_EQ(a.get(6).address, 0u);
    // Zero marks the end, so it cannot be stored as an entry; add refuses it even in an empty
    // array.
    EXPECT_FALSE(IpAddressArray().add(IpAddress()));
}

TEST(CIDR, ParsesAndPrints) {
    struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"192.168.7.9/24", "=192.168.7.0/24"},
        {"1.2.3.4", "=1.2.3.4/32"},
        {"0.0.0.0/0", "=0.0.0.0/0"},
        {"10/8", "=10.0.0.0/8"},
        {"10.1/16", "=10.1.0.0/16"},
        {"10.1.2/24", "=10.1.2.0/24"},
        {"10.1.2.3/8", "=10.0.0.0/8"},
        {"10.0.0.0/8abc", "=10.0.0.0/8"},
        {"10.0.0.0/33", "!CIDR mask too large (>32)"},
        {"300.0.0.0/8", "!IP address byte too large"},
        {"10.300.0.0/8", "!IP address byte too large"},
        {"10.0.0.256", "!IP address byte too large"},
        {"10", "!invalid CIDR specification"},
        {"10.1", "!invalid CIDR specification"},
        {"10.1.2", "!invalid CIDR specification"},
        {"10.1.2.3x", "!invalid CIDR specification"},
        {"10x8", "!invalid CIDR specification"},
        {"10./8", "!number missing"},
        {"10.0.0.0/", "!number missing"},
        {"-1.0.0.0", "!unsigned number expected"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse<CIDR>(c.text), c.expected) << c.text;
}

TEST(CIDR, MasksAndMembership) {
    // Width 0 needs its own row: shifting a 32-bit value by 32 is undefined in C++, so the mask
    // for it cannot come from a plain shift.
    struct {
        unsigned bits;
        const char* mask;
    } masks[] = {{0, "0.0.0.0"}, {1, "128.0.0.0"}, {8, "255.0.0.0"}, {24, "255.255.255.0"},
                 {31, "255.255.255.254"}, {32, "255.255.255.255"}};
    for (const auto& m : masks)
        EXPECT_EQ(str(IpAddress(CIDR::bits2Mask(m.bits)).toString()), m.mask) << m.bits;

    CIDR all(SSTR("0.0.0.0/0"));
    EXPECT_TRUE(all.contains(IpAddress(SSTR("255.1.2.3"))));
    CIDR net(SSTR("192.168.7.0/24"));
    EXPECT_TRUE(net.contains(IpAddress(SSTR("192.168.7.200"))));
    EXPECT_FALSE(net.contains(IpAddress(SSTR("192.168.8.1"))));

    // Building from an address and a width clears the host bits just as parsing does, and width 0
    // clears the whole address.
    CIDR built(IpAddress(SSTR("10.1.2.3")), 8);
    EXPECT_EQ(str(built.toString()), "10.0.0.0/8");
    EXPECT_EQ(str(CIDR(IpAddress(SSTR("10.1.2.3")), 0).toString()), "0.0.0.0/0");
    // The width is taken as a signed number, so -1 is refused and appears as -1 in the message.
    for (int bad : {33, -1}) {
        try {
            CIDR(IpAddress(), bad);
            ADD_FAILURE() << bad;
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ(str(e.getMessage()), "Illegal number of bits (" + std::to_string(bad) + ") in CDIR specification");
        }
    }
}

TEST(InetSocketAddress, ParsesAndMatchesTheSystemLayout) {
    InetSocketAddress a(SSTR("10.0.0.1:25"));
    EXPECT_EQ(a.getPort(), 25);
    EXPECT_EQ(str(a.getAddress().toString()), "10.0.0.1");
    // Text after the port is ignored, whereas IpAddress refuses trailing characters.
    EXPECT_EQ(InetSocketAddress(SSTR("10.0.0.1:25x")).getPort(), 25);
    EXPECT_EQ(InetSocketAddress(SSTR("10.0.0.1:65535")).getPort(), 65535);

    sockaddr_in expected;
    // The comparison covers the whole structure with its padding, so the expected one has to be
    // zeroed first. The class must clear its padding as well, for which both constructors are
    // checked.
    memset(&expected, 0, sizeof expected);
    expected.sin_family = AF_INET;
    expected.sin_port = htons(25);
    expected.sin_addr.s_addr = inet_addr("10.0.0.1");
    EXPECT_EQ(memcmp(&a, &expected, sizeof expected), 0);
    InetSocketAddress b(IpAddress(SSTR("10.0.0.1")), 25);
    EXPECT_EQ(memcmp(&b, &expected, sizeof expected), 0);

    // Valid ports run from 1 to 65535. A negative port counts as out of range, not as a wrong kind
    // of number. An error in the address part comes through in IpAddress's own words and quotes
    // only that part, without the port.
    struct {
        const char* text;
        std::string message;
    } errors[] = {
        {"10.0.0.1", "port missing"},
        {"10.0.0.1:0", "port number out of range"},
        {"10.0.0.1:65536", "port number out of range"},
        {"10.0.0.1:-5", "port number out of range"},
        {"10.0.0.1:", "number missing"},
        {"10.0.0:25", "Error parsing IP address \"10.0.0\": syntax error"},
    };
    for (const auto& e : errors) {
        try {
            InetSocketAddress(StringDsc(e.text));
            ADD_FAILURE() << e.text;
        } catch (const ParseException& x) {
            EXPECT_EQ(str(x.getMessage()), e.message) << e.text;
        }
    }
}

}  // namespace
