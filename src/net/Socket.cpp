/*
 * Gives line protocols a virtual connection interface by passing calls on to a BufTcpH. The handle
 * is either created here or lent by the caller, and _handle points to it in both cases. Buffering,
 * time-outs and TLS state therefore belong to the handle, and code using getHandle works on the
 * same connection. Only shutdownOutput, readFully and the startTls without arguments add steps of
 * their own.
 */
#include "net/Socket.h"

#include <cstring>

#include "lib/status.h"
#include "net/SSLContext.h"
#include "net/SocketEOFException.h"

String Socket::TcpIOException::toString() const
{
    String text(SSTR("Connection failed, status = "));
    FormatStatus(text, getStatus(), StatusName);
    return text;
}

Socket::Socket(BufTcpH* handle) : _owned(nullptr), _handle(handle)
{
    // _owned stays null for a borrowed handle, so the delete in the destructor then does nothing.
    if (!handle) {
        _owned = new BufTcpH(8192, 8192);
        _handle = _owned;
    }
}

Socket::~Socket()
{
    delete _owned;
}

void Socket::bind(IpAddress address, int port)
{
    _handle->bind(address, port);
}

void Socket::connect(IpAddress address, int port, int timeoutMs)
{
    _handle->connect(address, port, timeoutMs);
}

void Socket::shutdownOutput()
{
    // Buffered output has to leave before the sending side closes. The flush stands outside the
    // try, so its exceptions keep their type and are not turned into TcpIOException.
    flush();
    try {
        _handle->TcpSocket::shutdownOutput();
    } catch (const IOException& e) {
        throw TcpIOException(e.getStatus());
    }
}

void Socket::close()
{
    _handle->close();
}

void Socket::abort()
{
    _handle->abort();
}

IpAddress Socket::getLocalAddress()
{
    return _handle->getLocalAddress();
}

int Socket::getLocalPort()
{
    return _handle->getLocalPort();
}

IpAddress Socket::getRemoteAddress()
{
    return _handle->getRemoteAddress();
}

int Socket::getRemotePort()
{
    return _handle->getRemotePort();
}

void Socket::write(const StringDsc& data)
{
    _handle->write(data);
}

void Socket::flush()
{
    _handle->flush();
}

int Socket::getLine(char*& line, int maxLength)
{
    return _handle->getLine(line, maxLength);
}

int Socket::tryGetLine(char*& line, int maxLength)
{
    return _handle->tryGetLine(line, maxLength);
}

int Socket::getBlock(char*& data, int maxLength)
{
    return _handle->getBlock(data, maxLength);
}

void Socket::readFully(char* buffer, int length)
{
    while (length > 0) {
        char* block;
        // getBlock may deliver less than asked: for 10 bytes it can return 4 and then 6. Each
        // block is copied before the next call because the pointer is valid only until the next
        // read. If the stream ends early, the bytes already copied stay in buffer.
        int count = getBlock(block, length);
        if (count < 0)
            throw SocketEOFException();
        std::memcpy(buffer, block, static_cast<size_t>(count));
        buffer += count;
        length -= count;
    }
}

void Socket::setReadTimeout(int timeoutMs)
{
    _handle->setReadTimeout(timeoutMs);
}

void Socket::setWriteTimeout(int timeoutMs)
{
    _handle->setWriteTimeout(timeoutMs);
}

void Socket::setReadDeadline(const WaitingTime& deadline)
{
    _handle->setReadDeadline(deadline);
}

bool Socket::waitForPeerClose(int timeoutMs)
{
    return _handle->waitForPeerClose(timeoutMs);
}

int64_t Socket::bytesOut()
{
    return _handle->bytesOut();
}

int64_t Socket::bytesIn()
{
    return _handle->bytesIn();
}

void Socket::setReadCallback(void (*callback)(void*), void* argument)
{
    _handle->setReadCallback(callback, argument);
}

void Socket::setDataTrace(Ptr<TraceSink> trace)
{
    _handle->setDataTrace(trace);
}

void Socket::startTls()
{
    // A new SSLContext starts without peer verification; callers that need it pass a prepared
    // context to the other overload.
    _handle->startTls(Ptr<SSLContext>(new SSLContext()));
}

void Socket::startTls(Ptr<SSLContext> context)
{
    _handle->startTls(context);
}
