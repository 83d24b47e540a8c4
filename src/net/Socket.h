// The counted connection object of the line protocols: every operation is
// virtual and forwards to a BufTcpH that the object owns or borrows from a
// worker thread.
#pragma once

#include <cstdint>

#include "io/OutputStream.h"
#include "io/TraceSink.h"
#include "lang/Object.h"
#include "net/BufTcpH.h"
#include "net/SocketException.h"

class Socket : public Object, public OutputStream {
public:
    // A failed half-close; empty message. toString: "Connection failed,
    // status = " and the status name.
    class TcpIOException : public SocketException {
    public:
        explicit TcpIOException(uint32_t status) : SocketException(StringDsc(), status) {}

        String toString() const override;
    };

    // Null: a handle of its own with 8192-byte buffers. Otherwise the given
    // handle, which stays the caller's.
    explicit Socket(BufTcpH* handle = nullptr);
    // Deletes an owned handle (closing its connection); a borrowed one is
    // left alone.
    ~Socket() override;

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    virtual void bind(IpAddress address, int port);
    virtual void connect(IpAddress address, int port, int timeoutMs);
    // flush, then the half-close; a failed half-close is TcpIOException.
    virtual void shutdownOutput();
    // Neither flushes.
    virtual void close();
    virtual void abort();
    virtual IpAddress getLocalAddress();
    virtual int getLocalPort();
    virtual IpAddress getRemoteAddress();
    virtual int getRemotePort();
    // Into the output buffer; a full buffer is sent at once.
    void write(const StringDsc& data) override;
    void flush() override;
    // The next line with its "\n" as a pointer into the input buffer, valid
    // until the next read; at most maxLength bytes; -1 at the end.
    virtual int getLine(char*& line, int maxLength);
    // As getLine, but 0 when no line is complete and nothing can be read now.
    virtual int tryGetLine(char*& line, int maxLength);
    // Up to maxLength buffered bytes; -1 at the end.
    virtual int getBlock(char*& data, int maxLength);
    // Exactly length bytes; SocketEOFException when the stream ends first.
    virtual void readFully(char* buffer, int length);
    virtual void setReadTimeout(int timeoutMs);
    virtual void setWriteTimeout(int timeoutMs);
    // Bytes handed to write since the connection began, sent or not.
    virtual int64_t bytesOut();
    // Input bytes consumed since the connection began.
    virtual int64_t bytesIn();
    // While installed, blocked sends call callback(argument) whenever input
    // arrives. Not with TLS.
    virtual void setReadCallback(void (*callback)(void*), void* argument);
    virtual void setDataTrace(Ptr<TraceSink> trace);
    // TLS with a context of its own (default settings). Neither flushes the
    // output nor drops buffered input.
    virtual void startTls();
    // TLS with the given context (peer verification, for one).
    virtual void startTls(Ptr<SSLContext> context);
    // Bounds every later read wait (indefinite: no bound); see TcpSocket.
    virtual void setReadDeadline(const WaitingTime& deadline);
    // A wait on the connection that only the peer's close or a failure ends
    // early (true); see TcpSocket.
    virtual bool waitForPeerClose(int timeoutMs);

    // The handle in use.
    BufTcpH* getHandle() const noexcept { return _handle; }

private:
    BufTcpH* _owned;
    BufTcpH* _handle;
};
