// The socket error family. Every class carries the IOException status (an
// error number or one of lib/status.h).
#pragma once

#include <cstdint>

#include "lang/Exception.h"
#include "lang/String.h"
#include "net/IpAddress.h"

// Any socket error without a more specific class; the message names the
// failed call. toString: "Socket error", " (message)" when there is one,
// ", status = " and the status name.
class SocketException : public IOException {
public:
    SocketException(const StringDsc& text, uint32_t status) : IOException(text, status) {}

    String toString() const override;
};

// A wait that ran out: "Timed out", status 110 (ETIMEDOUT). toString is the
// message alone.
class SocketTimeoutException : public InterruptedIOException {
public:
    SocketTimeoutException();
};

// An interruption of the thread, as opposed to a wait that ran out.
inline bool isThreadInterruption(const IOException& e)
{
    return dynamic_cast<const InterruptedIOException*>(&e) && !dynamic_cast<const SocketTimeoutException*>(&e);
}

// Error number 111 (ECONNREFUSED); empty message.
class PortUnreachableException : public SocketException {
public:
    PortUnreachableException();
};

// Error number 113 (EHOSTUNREACH); empty message.
class NoRouteToHostException : public SocketException {
public:
    NoRouteToHostException();
};

// A failed TCP connection attempt; empty message.
// toString: "Connection attempt failed, status = " and the status name.
class ConnectException : public SocketException {
public:
    explicit ConnectException(uint32_t status) : SocketException(StringDsc(), status) {}

    String toString() const override;
};

// A failed socket creation or bind; empty message. toString:
// "Error binding socket to " address ":" port ", status = " status name.
class BindException : public SocketException {
public:
    BindException(IpAddress address, int port, uint32_t status)
        : SocketException(StringDsc(), status), _address(address), _port(port) {}

    String toString() const override;

    IpAddress getAddress() const noexcept { return _address; }
    int getPort() const noexcept { return _port; }

private:
    IpAddress _address;
    int _port;
};

// Any TLS error: the library's error text, status StatusSslError.
// toString: "SSL error: " and the message.
class SSLException : public IOException {
public:
    explicit SSLException(const StringDsc& text);

    String toString() const override;
};
