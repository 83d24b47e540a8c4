/*
 * Converts IPv4 addresses, ranges and socket addresses between text and the binary form the socket
 * calls take. Addresses stay in network byte order throughout, so masks are converted to that
 * order too and can be applied directly. Parsing runs through StringParser, and malformed text
 * ends in a ParseException, which rangeContains alone turns into false.
 */
#include "net/IpAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstring>

#include "lang/Exception.h"
#include "lang/StringParser.h"

// Socket code casts InetSocketAddress to sockaddr; a changed field order or size must stop the
// build here.
static_assert(sizeof(InetSocketAddress) == sizeof(sockaddr_in));
static_assert(offsetof(InetSocketAddress, family) == offsetof(sockaddr_in, sin_family));
static_assert(offsetof(InetSocketAddress, port) == offsetof(sockaddr_in, sin_port));
static_assert(offsetof(InetSocketAddress, address) == offsetof(sockaddr_in, sin_addr));

namespace {

// Copying bytes gives network order on any processor: 1, 2, 3, 4 lie in memory in that order. The
// narrowing drops higher bits, so callers first check that each number is at most 255.
uint32_t fromBytes(const uint32_t b[4]) {
    unsigned char bytes[4] = {static_cast<unsigned char>(b[0]), static_cast<unsigned char>(b[1]),
                              static_cast<unsigned char>(b[2]), static_cast<unsigned char>(b[3])};
    uint32_t value;
    memcpy(&value, bytes, 4);
    return value;
}

}  // namespace

IpAddress::IpAddress(const StringDsc& text) : address(0) {
    try {
        StringParser parser(text);
        uint32_t b[4];
        for (int i = 0; i < 3; ++i) {
            b[i] = parser.scanUnsigned();
            if (!parser.skipChar('.'))
                throw ParseException(SSTR("syntax error"));
        }
        b[3] = parser.scanUnsigned();
        if (!parser.atEnd())
            throw ParseException(SSTR("trailing characters"));
        // Checked after the whole text is scanned, so a syntax error takes precedence: "300.1.1"
        // reports the missing dot, not the large number.
        for (uint32_t v : b)
            if (v > 255)
                throw ParseException(SSTR("number too large"));
        address = fromBytes(b);
    } catch (const ParseException& e) {
        // Wraps the errors thrown above and the parser's own alike, so each message names the full
        // text.
        String message(SSTR("Error parsing IP address \""));
        message.append(text).append(SSTR("\": ")).append(e.getMessage());
        throw ParseException(message);
    }
}

String IpAddress::toString() const {
    String text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            text.append('.');
        text.append(octet(i));
    }
    return text;
}

int IpAddress::octet(int position) const {
    if (position < 0 || position > 3)
        throw IllegalArgumentException(SSTR("bad IP Address octet position"));
    unsigned char bytes[4];
    memcpy(bytes, &address, 4);
    return bytes[position];
}

uint32_t CIDR::bits2Mask(unsigned bits) noexcept {
    if (bits == 0)
        return 0;
    // For 20 bits the shift gives 0x00000FFF and the complement 0xFFFFF000, which is
    // 255.255.240.0. 32 is handled apart because shifting a 32-bit value by 32 is undefined.
    uint32_t hostOrder = bits >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
    return htonl(hostOrder);
}

CIDR::CIDR(const StringDsc& text) : address(), bits(32) {
    StringParser parser(text);
    uint32_t b[4] = {0, 0, 0, 0};
    bool addressDone = false;
    for (int i = 0; i < 3 && !addressDone; ++i) {
        b[i] = parser.scanUnsigned();
        if (b[i] > 255)
            throw ParseException(SSTR("IP address byte too large"));
        // A shortened address needs a prefix, so "10.1" is refused here. In "10.1/16" the missing
        // dot after 1 ends the loop, and the last two bytes stay 0.
        if (parser.atEnd())
            throw ParseException(SSTR("invalid CIDR specification"));
        if (!parser.skipChar('.'))
            addressDone = true;
    }
    if (!addressDone) {
        b[3] = parser.scanUnsigned();
        if (b[3] > 255)
            throw ParseException(SSTR("IP address byte too large"));
    }
    // A full address with nothing behind it keeps the 32 bits set at the start, a range of one
    // address.
    if (!parser.atEnd()) {
        if (!parser.skipChar('/'))
            throw ParseException(SSTR("invalid CIDR specification"));
        uint32_t prefix = parser.scanUnsigned();
        if (prefix > 32)
            throw ParseException(SSTR("CIDR mask too large (>32)"));
        bits = static_cast<int32_t>(prefix);
    }
    address.address = fromBytes(b) & bits2Mask(static_cast<unsigned>(bits));
}

CIDR::CIDR(IpAddress a, int n) : address(), bits(n) {
    if (n < 0 || n > 32) {
        String message(SSTR("Illegal number of bits ("));
        message.append(n).append(SSTR(") in CDIR specification"));
        throw IllegalArgumentException(message);
    }
    address.address = a.address & bits2Mask(static_cast<unsigned>(n));
}

String CIDR::toString() const {
    String text = address.toString();
    text.append('/').append(static_cast<int>(bits));
    return text;
}

InetSocketAddress::InetSocketAddress() noexcept : family(AF_INET), port(0), address(), zero{} {}

// The port is cut to 16 bits, so 65537 would become 1; callers must pass 0 to 65535.
InetSocketAddress::InetSocketAddress(IpAddress a, int p) noexcept
    : family(AF_INET), port(htons(static_cast<uint16_t>(p))), address(a), zero{} {}

InetSocketAddress::InetSocketAddress(const StringDsc& text) : family(AF_INET), port(0), address(), zero{} {
    int colon = text.indexOf(':');
    int end = colon < 0 ? text.length : colon;
    // Parsed before the colon is required, so a bad address is reported ahead of a missing port.
    address = IpAddress(StringDsc(text.pointer, end));
    if (colon < 0)
        throw ParseException(SSTR("port missing"));
    StringParser parser(StringDsc(text.pointer + colon + 1, text.length - colon - 1));
    int32_t p = parser.scanInt();
    if (p < 1 || p > 65535)
        throw ParseException(SSTR("port number out of range"));
    port = htons(static_cast<uint16_t>(p));
}

int InetSocketAddress::getPort() const noexcept { return ntohs(port); }

// Parses the range text on every call; a caller testing many addresses can keep a CIDR instead.
bool rangeContains(const StringDsc& range, IpAddress address)
{
    try {
        return CIDR(range).contains(address);
    } catch (const Exception&) {
        return false;
    }
}
