// The IPv4 addresses of the local network interfaces.
#pragma once

#include "net/IpAddress.h"
#include "util/Item.h"

// One address in a list of addresses.
class IpAddrItem : public Item {
public:
    explicit IpAddrItem(IpAddress a) noexcept : address(a) {}

    IpAddress address;
};

// Appends one item per local IPv4 address (0.0.0.0 left out) to list, which
// is not emptied first. ORVN_USE_GETIFADDRS selects the method: unset or a
// value whose leading decimal number is not 0 uses getifaddrs; a value that
// reads as 0 (also empty or non-numeric) uses the SIOCGIFCONF request.
void EnumIpAddresses(List<IpAddrItem>& list);
// IOException "Error reading interface addresses (getifaddrs)".
void enumIpAddressesWithGetifaddrs(List<IpAddrItem>& list);
// IOException "Error creating socket" or
// "Error getting IP address list (SIOCGIFCONF)".
void enumIpAddressesWithIoctl(List<IpAddrItem>& list);
// True when EnumIpAddresses uses getifaddrs under the environment's
// current ORVN_USE_GETIFADDRS.
bool useGetifaddrs();
