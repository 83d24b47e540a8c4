/*
 * Moves whole UDP datagrams over one non-blocking descriptor held in the IpSocket base. bind must
 * come first: it creates the descriptor and records the address the system really assigned, which
 * the two getters then report. send and receive try the system call at once and enter poll only
 * when it would block, then try again. Interruption ends either loop by an exception, and other
 * errors go through throwException.
 */
#include "net/DatagramSocket.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "lang/Exception.h"
#include "lang/Mutex.h"
#include "lang/Thread.h"
#include "net/SocketException.h"

DatagramSocket::DatagramSocket() noexcept {}

DatagramSocket::~DatagramSocket() = default;

void DatagramSocket::setReceiveLimit(int limit)
{
    // The upper bound protects receive, whose stack buffer has exactly maxReceiveLimit bytes: 4096
    // is accepted, 4097 throws.
    if (limit < maxPacketSize || limit > maxReceiveLimit)
        throw IllegalArgumentException(SSTR("receive limit out of range"));
    _receiveLimit = limit;
}

int DatagramSocket::setReceiveBuffer(int bytes)
{
    // SO_RCVBUFFORCE may exceed the system's limit but needs a privilege; without it the plain
    // option is tried, which the kernel caps. That second result can be ignored because the size
    // in force is read back below.
    if (::setsockopt(_fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    int granted = 0;
    socklen_t length = sizeof granted;
    if (::getsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0)
        return 0;
    return granted;
}

void DatagramSocket::bind(IpAddress address, int port)
{
    _localAddress = InetSocketAddress(address, port);
    // Allows a repeated bind: the old descriptor is closed before _fd is overwritten, so it cannot
    // leak.
    closeDescriptor();
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (_fd == -1)
        throw BindException(address, port, static_cast<uint32_t>(errno));
    try {
        // send and receive rely on EAGAIN to reach poll; on a blocking descriptor they would hang
        // inside the system call, out of reach of the time-out.
        setBlocking(false);
    } catch (const IOException& e) {
        throw BindException(address, port, e.getStatus());
    }
    // The cast holds because IpAddress.cpp asserts at compile time that InetSocketAddress has the
    // layout of sockaddr_in.
    if (::bind(_fd, reinterpret_cast<const sockaddr*>(&_localAddress), sizeof(InetSocketAddress)) != 0)
        throw BindException(address, port, static_cast<uint32_t>(errno));
    socklen_t length = sizeof(InetSocketAddress);
    // With port 0 the system picks the port, so the real address replaces the requested one.
    if (getsockname(_fd, reinterpret_cast<sockaddr*>(&_localAddress), &length) != 0)
        throw BindException(address, port, static_cast<uint32_t>(errno));
    if (length != sizeof(sockaddr_in))
        AssertionError::raise("`length == sizeof(sockaddr_in)' false", "src/net/DatagramSocket", 54);
}

void DatagramSocket::send(const DatagramPacket& packet)
{
    const String& data = packet.getData();
    // An empty datagram would be "sent" as 0 bytes for ever.
    OV_ASSERT(data.length > 0);
    InetSocketAddress to(packet.getAddress(), packet.getPort());
    for (;;) {
        ssize_t n = ::sendto(_fd, data.pointer, static_cast<size_t>(data.length), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // A datagram leaves whole or not at all, so there is no remainder to send.
        if (n >= 1)
            return;
        if (n == 0)
            continue;
        // Saved before further calls can change errno.
        int error = errno;
        if (error == EINTR)
            Thread::checkForIOInterruption();
        else if (error == EAGAIN || error == EWOULDBLOCK)
            poll(WaitWrite, noTimeout);
        else
            throwException(SSTR("sendto"), static_cast<unsigned>(error));
    }
}

bool DatagramSocket::receive(DatagramPacket& packet, int secsToWait)
{
    if (secsToWait < 0)
        throw IllegalArgumentException(SSTR("secsToWait must be >= 0"));
    const int waitMs = timeoutMilliseconds(secsToWait);
    unsigned char buffer[maxReceiveLimit];
    for (;;) {
        InetSocketAddress from;
        int n = recvFrom(buffer, _receiveLimit, from);
        // 0 is a success too: UDP allows an empty datagram.
        if (n >= 0) {
            // n is the full length even when less was stored. With a limit of 512 and a datagram
            // of 700 bytes, n is 700, 512 bytes are kept and the packet is marked cut.
            packet.setData(StringDsc(reinterpret_cast<const char*>(buffer), std::min(n, _receiveLimit)));
            if (n > _receiveLimit)
                packet.setCut();
            packet.setAddress(from.getAddress());
            packet.setPort(from.getPort());
            return true;
        }
        int error = errno;
        if (error == EINTR) {
            Thread::checkForIOInterruption();
        } else if (error == EAGAIN || error == EWOULDBLOCK) {
            try {
                // The result is not needed: the loop simply reads again, and waits again if
                // nothing is there after all.
                poll(WaitRead, waitMs);
            } catch (const SocketTimeoutException&) {
                return false;
            }
        } else {
            throwException(SSTR("recvfrom"), static_cast<unsigned>(error));
        }
    }
}

int DatagramSocket::recvFrom(unsigned char* buffer, int size, InetSocketAddress& from)
{
    // Set anew for each call, since recvfrom overwrites it with the size of the sender's address.
    socklen_t length = sizeof from;
    return static_cast<int>(
        ::recvfrom(_fd, buffer, static_cast<size_t>(size), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &length));
}

IpAddress DatagramSocket::getLocalAddress() const
{
    return _localAddress.getAddress();
}

int DatagramSocket::getLocalPort() const
{
    return _localAddress.getPort();
}
