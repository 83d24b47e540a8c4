// One datagram: the peer's address and port and the bytes. For sending the
// address and port name the destination; after receiving, the sender.
#pragma once

#include "lang/MemoryHeap.h"
#include "lang/String.h"
#include "net/IpAddress.h"

class DatagramPacket {
public:
    OV_HEAP_ALLOCATED

    DatagramPacket() noexcept : _port(0) {}
    DatagramPacket(IpAddress address, int port, const StringDsc& data) : _address(address), _port(port), _data(data) {}
    virtual ~DatagramPacket();

    // The hex dump of the bytes (String::dumpMemory).
    String toString() const;

    IpAddress getAddress() const noexcept { return _address; }
    // Host byte order.
    int getPort() const noexcept { return _port; }
    const String& getData() const noexcept { return _data; }
    // The datagram was longer than the receiver kept: the data is its first
    // bytes only.
    bool isCut() const noexcept { return _cut; }

    void setAddress(IpAddress address) noexcept { _address = address; }
    void setPort(int port) noexcept { _port = port; }
    void setData(const StringDsc& data)
    {
        _data = data;
        _cut = false;
    }
    void setCut() noexcept { _cut = true; }

    IpAddress _address;
    int _port;
    String _data;
    bool _cut = false;
};
