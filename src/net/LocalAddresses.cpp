/*
 * Lists the IPv4 addresses of the machine's interfaces by one of two system interfaces, chosen by
 * an environment variable at each call. Both methods hand every address they find to
 * appendIfWanted, so the same filter applies to either. System failures surface as IOException
 * with the error number, after the acquired resources are released.
 */
#include "net/LocalAddresses.h"

#include <cerrno>
#include <cstdlib>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lang/Exception.h"
#include "lang/MemoryHeap.h"

namespace {

constexpr int MAX_IF = 8192;
constexpr int ifreqSize = 40;
// The ioctl method walks the kernel's array in steps of ifreqSize; a platform with another size
// must fail to compile.
static_assert(sizeof(struct ifreq) == ifreqSize);

void appendIfWanted(List<IpAddrItem>& list, const struct sockaddr* sa)
{
    // The family decides whether the cast below is valid, so it is tested first.
    if (sa->sa_family != AF_INET)
        return;
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(sa);
    if (in->sin_addr.s_addr == 0)
        return;
    // s_addr is already in network order, as IpAddress expects.
    list.Append(new IpAddrItem(IpAddress(in->sin_addr.s_addr)));
}

}  // namespace

bool useGetifaddrs()
{
    const char* value = std::getenv("ORVN_USE_GETIFADDRS");
    if (!value)
        return true;
    // Only leading decimal digits count: "0x1" reads as 0 and selects the ioctl method.
    return std::strtol(value, nullptr, 10) != 0;
}

void EnumIpAddresses(List<IpAddrItem>& list)
{
    if (useGetifaddrs())
        enumIpAddressesWithGetifaddrs(list);
    else
        enumIpAddressesWithIoctl(list);
}

void enumIpAddressesWithGetifaddrs(List<IpAddrItem>& list)
{
    struct ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0)
        throw IOException(SSTR("Error reading interface addresses (getifaddrs)"),
                          static_cast<uint32_t>(errno));
    try {
        for (struct ifaddrs* entry = all; entry; entry = entry->ifa_next) {
            // An interface without an address has a null pointer here.
            if (entry->ifa_addr)
                appendIfWanted(list, entry->ifa_addr);
        }
    } catch (...) {
        // The system allocated this list, and an exception while appending must not leak it.
        freeifaddrs(all);
        throw;
    }
    freeifaddrs(all);
}

namespace {

// The socket and the request buffer, released on every path.
struct IoctlResources {
    // -1 marks "no socket", so the destructor closes nothing when creation failed.
    int fd = -1;
    char* buffer = nullptr;
    ~IoctlResources()
    {
        if (fd >= 0)
            ::close(fd);
        MemoryHeap::free(buffer);
    }
};

}  // namespace

void enumIpAddressesWithIoctl(List<IpAddrItem>& list)
{
    IoctlResources res;
    res.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (res.fd < 0)
        throw IOException(SSTR("Error creating socket"), static_cast<uint32_t>(errno));
    int length = MAX_IF * ifreqSize;
    res.buffer = static_cast<char*>(MemoryHeap::allocate(static_cast<size_t>(length)));
    struct ifconf conf;
    for (;;) {
        // The kernel overwrites ifc_len, so it is set again before each try.
        conf.ifc_len = length;
        conf.ifc_buf = res.buffer;
        if (::ioctl(res.fd, SIOCGIFCONF, &conf) == 0)
            break;
        int error = errno;
        if (error == EINTR)
            continue;
        // Only the claimed length shrinks, not the buffer. It is halved from 327680 bytes down to
        // 640 at the least; the next half, 320, is under ten entries, and the error is thrown.
        if (error == ENOMEM && length / 2 >= 10 * ifreqSize) {
            length /= 2;
            continue;
        }
        throw IOException(SSTR("Error getting IP address list (SIOCGIFCONF)"),
                          static_cast<uint32_t>(error));
    }
    // ifc_len now holds the bytes filled in: 80 means two entries, at offsets 0 and 40. The
    // condition leaves out an incomplete last entry.
    for (int offset = 0; offset + ifreqSize <= conf.ifc_len; offset += ifreqSize) {
        const auto* request = reinterpret_cast<const struct ifreq*>(res.buffer + offset);
        appendIfWanted(list, &request->ifr_addr);
    }
}
