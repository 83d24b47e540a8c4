// IPv4 addresses, arrays of up to five of them, address ranges and socket
// addresses: plain values, copied freely, no heap storage.
#pragma once

#include <cstdint>

#include "lang/String.h"

// One IPv4 address in network byte order: the first number of the dotted
// form sits in the lowest-addressed byte. 0.0.0.0 is the wildcard.
class IpAddress {
public:
    uint32_t address;

    constexpr IpAddress() noexcept : address(0) {}
    // The value in network byte order, taken as it is.
    constexpr explicit IpAddress(uint32_t networkOrder) noexcept : address(networkOrder) {}
    // A dotted quad; ParseException "Error parsing IP address "<text>": ...".
    explicit IpAddress(const StringDsc& text);

    // Dotted decimal, first byte first.
    String toString() const;
    // Byte 0 (first number) to 3; IllegalArgumentException otherwise.
    int octet(int position) const;

    bool operator==(const IpAddress& other) const noexcept { return address == other.address; }
};

// Up to five IPv4 addresses in slots 0 to 4; slot 5 stays 0.0.0.0 and ends
// the list. The first zero slot ends the list, so 0.0.0.0 is never held.
class IpAddressArray {
public:
    static constexpr int maxAddresses = 5;

    IpAddressArray() noexcept = default;

    // Stores a in the first free slot; false (nothing stored) when all five
    // are taken or a is 0.0.0.0.
    bool add(IpAddress a) noexcept
    {
        if (a.address == 0)
            return false;
        for (int i = 0; i < maxAddresses; i++) {
            if (_slots[i].address == 0) {
                _slots[i] = a;
                return true;
            }
        }
        return false;
    }
    // 0.0.0.0 beyond the last address or outside 0 to 5.
    IpAddress get(int index) const noexcept
    {
        return index >= 0 && index < maxAddresses + 1 ? _slots[index] : IpAddress();
    }
    int count() const noexcept
    {
        int n = 0;
        while (n < maxAddresses && _slots[n].address != 0)
            n++;
        return n;
    }
    bool isFull() const noexcept { return _slots[maxAddresses - 1].address != 0; }
    bool operator==(const IpAddressArray& other) const noexcept
    {
        for (int i = 0; i <= maxAddresses; i++) {
            if (!(_slots[i] == other._slots[i]))
                return false;
        }
        return true;
    }

private:
    IpAddress _slots[maxAddresses + 1];
};

// An address range: the network address (masked to the prefix) and the
// prefix length 0 to 32. A lies in the range when
// (A.address & bits2Mask(bits)) == address.address.
class CIDR {
public:
    IpAddress address;
    int32_t bits;

    constexpr CIDR() noexcept : address(), bits(0) {}
    // a.b.c.d, a.b.c.d/n, a.b.c/n, a.b/n or a/n; ParseException on errors.
    explicit CIDR(const StringDsc& text);
    // IllegalArgumentException when bits is outside 0 to 32.
    CIDR(IpAddress address, int bits);

    String toString() const;
    bool contains(IpAddress a) const noexcept { return (a.address & bits2Mask(static_cast<unsigned>(bits))) == address.address; }

    // The netmask in network byte order; bits 0 to 32.
    static uint32_t bits2Mask(unsigned bits) noexcept;
};

// Whether the address lies in the range given as CIDR text; false when the
// text is not a range.
bool rangeContains(const StringDsc& range, IpAddress address);


// Laid out exactly as the system's IPv4 socket address (16 bytes); passed
// to the socket calls with the length 16.
class InetSocketAddress {
public:
    uint16_t family;    // always 2
    uint16_t port;      // network byte order
    IpAddress address;  // network byte order
    unsigned char zero[8];

    InetSocketAddress() noexcept;
    // No range check on the port.
    InetSocketAddress(IpAddress address, int port) noexcept;
    // address:port with the port 1 to 65535; ParseException on errors.
    explicit InetSocketAddress(const StringDsc& text);

    IpAddress getAddress() const noexcept { return address; }
    // The port in host byte order.
    int getPort() const noexcept;
};

static_assert(sizeof(IpAddress) == 4);
static_assert(sizeof(CIDR) == 8);
static_assert(sizeof(InetSocketAddress) == 16);
