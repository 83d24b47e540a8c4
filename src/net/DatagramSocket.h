// A UDP socket sending and receiving whole datagrams; non-blocking, errors
// through IpSocket's mapping.
#pragma once

#include "lang/Object.h"
#include "lib/Resources.h"
#include "net/DatagramPacket.h"
#include "net/IpAddress.h"
#include "net/IpSocket.h"

class DatagramSocket : public Object, private IpSocket {
public:
    // The most bytes receive keeps of one datagram unless a larger limit is
    // set, and the largest limit.
    static constexpr int maxPacketSize = 512;
    static constexpr int maxReceiveLimit = 4096;

    DatagramSocket() noexcept;
    ~DatagramSocket() override;

    // Creates the descriptor and binds it (port 0: the system chooses).
    // BindException on failure.
    virtual void bind(IpAddress address, int port);
    // Sends the bytes (at least one) to the packet's address and port;
    // waits for room without limit.
    virtual void send(const DatagramPacket& packet);
    // Waits up to secsToWait seconds (0: not at all) for one datagram and
    // fills packet with its first 512 bytes (or the receive limit) and its
    // sender, marked cut when the datagram was longer; false when the time
    // ran out. IllegalArgumentException for a negative time.
    virtual bool receive(DatagramPacket& packet, int secsToWait);
    // Asks for a receive buffer of bytes (beyond the system's limit where
    // the process may) and returns the buffer the system granted, as it
    // counts it; no change after a refusal.
    int setReceiveBuffer(int bytes);
    // Keeps up to limit bytes (512 to maxReceiveLimit) of each datagram.
    void setReceiveLimit(int limit);
    int getReceiveLimit() const noexcept { return _receiveLimit; }
    virtual IpAddress getLocalAddress() const;
    // Host byte order.
    virtual int getLocalPort() const;
    // The descriptor (-1 before bind), for waiting on several at once.
    int getDescriptor() const noexcept { return _fd; }

    // One raw receive call: the system call's result unchanged, which is
    // the datagram's whole length even where it exceeds size (MSG_TRUNC).
    int recvFrom(unsigned char* buffer, int size, InetSocketAddress& from);

    // One file handle.
    static Resources getMaxResources() { return IpSocket::getMaxResources(); }

private:
    InetSocketAddress _localAddress;
    int _receiveLimit = maxPacketSize;
};
