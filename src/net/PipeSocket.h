// A Unix-domain stream socket: a listener at a file-system path or one
// connection. Non-blocking with time-outs; errors are IOException with
// descriptive texts, time-outs SocketTimeoutException, interruption
// InterruptedIOException.
#pragma once

#include <cstdint>
#include <vector>

#include "io/SecurityAttr.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "lib/Resources.h"

class PipeSocket {
public:
    PipeSocket() noexcept;
    // Closes the descriptor.
    virtual ~PipeSocket();

    PipeSocket(const PipeSocket&) = delete;
    PipeSocket& operator=(const PipeSocket&) = delete;

    // Called at the start of connect and (on the target) of accept; does
    // nothing here.
    virtual void NewConnection();

    // Listens at path (backlog 20). A socket left at path by an earlier run
    // is replaced; any other kind of file there is an error. With attributes
    // the socket file gets their mode and is never wider while it is set up.
    void listen(const CString& path, Ptr<SecurityAttr const> attributes);
    // Connects to the listener at path, waiting with the write time-out.
    void connect(const CString& path);
    // Waits with the read time-out for a connection and installs it in
    // target.
    void accept(PipeSocket& target);
    // Takes over the connection accepted into other, closing its own.
    void moveAccepted(PipeSocket& other);

    // Bytes read (at least 1), or -1 at the end of the stream; waits with
    // the read time-out.
    int read(void* buffer, int size);
    // Writes all bytes; waits with the write time-out.
    void write(const void* data, int size);
    // Shuts both directions down and closes; nothing when closed.
    void close();
    // Shuts both directions down and keeps the descriptor: a read or write
    // in another thread ends. Nothing when closed.
    void shutdown() noexcept;

    // Milliseconds; -1 no limit. The read time-out serves accept and read,
    // the write time-out connect and write.
    void setReadTimeout(int timeoutMs) noexcept { _readTimeout = timeoutMs; }
    void setWriteTimeout(int timeoutMs) noexcept { _writeTimeout = timeoutMs; }
    int getReadTimeout() const noexcept { return _readTimeout; }
    int getWriteTimeout() const noexcept { return _writeTimeout; }

    bool isOpen() const noexcept { return _fd != -1; }

    // Whether the peer has closed the connection entirely (not only its
    // sending side); does not wait.
    bool peerClosed() const;

    // The connected peer's user and group (as the kernel recorded them at
    // connect) and its supplementary groups; false when they cannot be read.
    bool getPeerCredentials(uint32_t& uid, uint32_t& gid, std::vector<uint32_t>& groups) const;

    // One file handle.
    static Resources getMaxResources();

private:
    void closeDescriptor() noexcept;

    int _fd;
    int32_t _readTimeout;
    int32_t _writeTimeout;
};
