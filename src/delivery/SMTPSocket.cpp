/*
 * Carries the lines and data blocks of an SMTP session over a socket and writes optional traces of
 * the connection and the commands. Output stays buffered until a flush; the reads that may wait
 * flush it first, so the peer is not left waiting for it. Command lines of both directions pass
 * the authentication mask even when nothing is traced, because the mask has to follow the
 * dialogue. I/O failures are written to the connection trace and rethrown unchanged. The hosts
 * exist only after connect or accept, and their getters throw before that.
 */
#include "delivery/SMTPSocket.h"

#include "lang/Exception.h"
#include "lib/status.h"
#include "net/SocketEOFException.h"

namespace {

// Large enough that the input buffer is always the limit.
constexpr int maxLineLength = 268435455;

// Strips the LF and a CR directly before it (when the line has a byte
// before the LF).
StringDsc withoutLineEnd(const char* data, int length)
{
    // "A\r\n" gives "A" and a lone "\n" gives an empty line, while a CR without an LF after it is
    // kept.
    if (length > 0 && data[length - 1] == '\n') {
        --length;
        if (length > 0 && data[length - 1] == '\r')
            --length;
    }
    return StringDsc(data, length);
}

// Replaces the hosts of a session with copies of local and remote.
void replaceHosts(SMTPHost*& localHost, SMTPHost*& remoteHost, const SMTPHost& local, const SMTPHost& remote)
{
    // The old hosts go before the copies are made, so the arguments must not refer to them. Each
    // pointer is cleared at once, so that the destructor does not delete it again if an allocation
    // throws.
    delete localHost;
    localHost = nullptr;
    delete remoteHost;
    remoteHost = nullptr;
    localHost = new SMTPHost(local);
    remoteHost = new SMTPHost(remote);
}

}  // namespace

SMTPSocket::SMTPSocket(Ptr<Socket> socket)
    : _socket(socket), _localHost(nullptr), _remoteHost(nullptr), _traceLineMasked(false)
{
}

SMTPSocket::~SMTPSocket()
{
    delete _localHost;
    delete _remoteHost;
}

void SMTPSocket::setConnectionTrace(Ptr<TraceSink> trace)
{
    _connectionTrace = trace;
}

void SMTPSocket::setCommandTrace(Ptr<TraceSink> trace)
{
    _commandTrace = trace;
    // Drops a half-gathered line, so that text collected for the old sink never reaches the new
    // one.
    _traceLine = String();
    _traceLineMasked = false;
}

// Without a place to show the text, the mask only follows the bytes, so it is in the right state
// if a trace is set in mid-session. The masked text is as long as the original, which
// recvCommandLine relies on when it cuts off the line end.
bool SMTPSocket::maskForTrace(AuthTraceMask::Direction direction, const StringDsc& bytes, String* shown)
{
    if (!shown) {
        _authMask.track(direction, bytes.pointer, bytes.length);
        return false;
    }
    String masked;
    bool any = _authMask.mask(direction, bytes.pointer, bytes.length, masked);
    shown->append(any ? StringDsc(masked.pointer, bytes.length) : bytes);
    return any;
}

String SMTPSocket::maskedLine(const StringDsc& prefix, const StringDsc& shown, bool masked)
{
    String text(prefix);
    if (!masked) {
        text.append(shown);
        return text;
    }
    // Everything from the first asterisk on is replaced by one fixed marker, so the trace does not
    // reveal the length of the secret. "AUTH PLAIN ****" keeps "AUTH PLAIN" and a wholly masked
    // line keeps only the prefix. An asterisk of the command itself merely cuts earlier.
    int end = shown.indexOf('*');
    if (end < 0)
        end = shown.length;
    while (end > 0 && (shown[end - 1] == ' ' || shown[end - 1] == '\t'))
        --end;
    if (end > 0)
        text.append(StringDsc(shown.pointer, end)).append(' ');
    text.append(confidentialMask);
    return text;
}

void SMTPSocket::traceCommand(const StringDsc& text)
{
    Ptr<TraceSink> trace = _commandTrace;
    if (trace)
        trace->writeLines(text);
}

void SMTPSocket::traceConnection(const StringDsc& text)
{
    Ptr<TraceSink> trace = _connectionTrace;
    if (trace)
        trace->write(text);
}

// May be called only inside a catch block: the bare throw passes on the exception being handled
// with its full type. It never returns, so callers need no return value after it.
void SMTPSocket::traceFailure(const IOException& e)
{
    traceConnection(e.toString());
    throw;
}

void SMTPSocket::write(const StringDsc& data)
{
    try {
        _socket->write(data);
    } catch (const IOException& e) {
        traceFailure(e);
    }
}

void SMTPSocket::flush()
{
    try {
        _socket->flush();
    } catch (const IOException& e) {
        traceFailure(e);
    }
}

// Opens a fresh session and clears what the last one left in the callback, mask and trace line.
// Once connected, the local host takes the address and port the socket really got, so a requested
// port 0 becomes the chosen one.
void SMTPSocket::connect(const SMTPHost& local, const SMTPHost& remote, int timeoutMs)
{
    OV_ASSERT_MSG(timeoutMs >= 0, "timeoutMs=%d", timeoutMs);
    replaceHosts(_localHost, _remoteHost, local, remote);
    // Port 0 stands for the SMTP port. Only the copy held here changes, not the caller's host.
    if (_remoteHost->port == 0)
        _remoteHost->port = 25;
    if (_connectionTrace) {
        String text(SSTR("connecting from "));
        text.append(_localHost->toString()).append(SSTR(" to ")).append(_remoteHost->toString());
        traceConnection(text);
    }
    _socket->setReadCallback(nullptr, nullptr);
    _authMask.reset();
    _traceLine = String();
    _traceLineMasked = false;
    try {
        _socket->bind(local.address, local.port);
        _socket->connect(_remoteHost->address, _remoteHost->port, timeoutMs);
    } catch (const IOException& e) {
        traceFailure(e);
    }
    *_localHost = SMTPHost(local.hostName, _socket->getLocalAddress(), _socket->getLocalPort());
    if (_connectionTrace) {
        String text(SSTR("connected from "));
        text.append(_localHost->addressText());
        traceConnection(text);
    }
}

void SMTPSocket::accept()
{
    // The socket is already connected, so both ends are read from it. The host names stay empty
    // because only the addresses are known.
    SMTPHost local(StringDsc(), _socket->getLocalAddress(), _socket->getLocalPort());
    SMTPHost remote(StringDsc(), _socket->getRemoteAddress(), _socket->getRemotePort());
    replaceHosts(_localHost, _remoteHost, local, remote);
    _traceLine = String();
    _traceLineMasked = false;
    _authMask.reset();
    if (_connectionTrace) {
        String text(SSTR("accepted connection from "));
        text.append(_remoteHost->toString()).append(SSTR(" to ")).append(_localHost->toString());
        traceConnection(text);
    }
}

// Sends part of a line and gathers its trace until endCommandLine completes it. The escaped text
// is what goes out, not just what is traced. One masked piece marks the whole line as masked.
void SMTPSocket::appendCommand(const StringDsc& piece)
{
    String text = String::controlsEscaped(piece);
    _traceLineMasked |= maskForTrace(AuthTraceMask::Sent, text, _commandTrace ? &_traceLine : nullptr);
    write(text);
}

void SMTPSocket::endCommandLine(const StringDsc& piece, bool confidential)
{
    String text = String::controlsEscaped(piece);
    String* shown = _commandTrace ? &_traceLine : nullptr;
    _traceLineMasked |= maskForTrace(AuthTraceMask::Sent, text, shown);
    String lineEnd;
    // The mask must see the line end to follow the dialogue, but the trace must not show it, so
    // the result goes into a string that is thrown away.
    maskForTrace(AuthTraceMask::Sent, SSTR("\r\n"), shown ? &lineEnd : nullptr);
    if (shown) {
        // A confidential line shows only the prefix and the marker, whatever the mask found. The
        // trace is written before the data, so a command whose write fails still appears in it.
        String line = confidential ? maskedLine(SSTR("<<< "), StringDsc(), true)
                                   : maskedLine(SSTR("<<< "), _traceLine, _traceLineMasked);
        _traceLine = String();
        _traceLineMasked = false;
        traceCommand(line);
    }
    // Nothing is flushed here. Pipelined commands can gather in the buffer until readLine is about
    // to wait.
    write(text);
    write(SSTR("\r\n"));
}

void SMTPSocket::sendCommand(const StringDsc& text)
{
    endCommandLine(text, false);
}

void SMTPSocket::sendConfidential(const StringDsc& text)
{
    endCommandLine(text, true);
}

void SMTPSocket::flushBeforeWaiting()
{
    if (_socket->getHandle()->outputBuffered() > 0)
        flush();
}

// Returns the byte count with any line end included, 0 when no line is ready and a negative number
// at the end of the stream. Without waiting it does not flush either.
int SMTPSocket::readLine(char*& data, bool wait)
{
    if (!wait)
        return _socket->tryGetLine(data, maxLineLength);
    if (_socket->getHandle()->outputBuffered() > 0) {
        // Replies stay buffered while the client's next line is already
        // here; they leave before we wait for one.
        int count = _socket->tryGetLine(data, maxLineLength);
        if (count > 0)
            return count;
        flush();
        // The end of the stream is reported only after the flush, so replies already written still
        // leave.
        if (count < 0)
            return count;
    }
    return _socket->getLine(data, maxLineLength);
}

// The line handed back points into the socket's own buffer and is no copy; use or copy it before
// the next read. False means that no whole line is there yet, which happens only without waiting.
// A line cut off by the end of the stream is dropped and reported as that end.
bool SMTPSocket::recvCommandLine(StringDsc& line, bool wait)
{
    int count = 0;
    try {
        char* data;
        count = readLine(data, wait);
        if (count == 0)
            return false;
        if (count < 0)
            throw SocketEOFException();
        if (data[count - 1] != '\n') {
            // Short of a full buffer only the end of the stream stops a line.
            if (count < _socket->getHandle()->inputBufferSize())
                throw SocketEOFException();
            // The buffer filled without a line feed. The second look never
            // waits: a client that waits for our reply would otherwise hang
            // until the time-out.
            char* rest;
            int more = _socket->tryGetLine(rest, maxLineLength);
            if (more < 0)
                throw SocketEOFException();
            throw IOException(SSTR("Line too long"), StatusLineTooLong);
        }
        line = withoutLineEnd(data, count);
    } catch (const IOException& e) {
        traceFailure(e);
    }
    // The mask sees the line with its line end; the trace shows it without.
    StringDsc raw(line.pointer, count);
    if (_commandTrace) {
        String shown;
        bool masked = maskForTrace(AuthTraceMask::Read, raw, &shown);
        // Cutting at line.length removes just the line end from the masked copy: "QUIT\r\n" has a
        // count of 6 and a line length of 4.
        traceCommand(maskedLine(SSTR(">>> "), String::controlsEscaped(StringDsc(shown.pointer, line.length)), masked));
    } else {
        maskForTrace(AuthTraceMask::Read, raw, nullptr);
    }
    return true;
}

// Copies one line of unlimited length, piece by piece as the buffer fills. Returns true when it
// ended in CR LF and false for a bare LF.
bool SMTPSocket::recvLine(LineWriter& out)
{
    try {
        bool heldCr = false;
        for (;;) {
            char* data;
            int count = readLine(data, true);
            if (count < 0)
                throw SocketEOFException();
            if (data[count - 1] == '\n') {
                // The CR held from the last piece and this LF form one line end: "abc\r" followed
                // by "\n" writes "abc" and ends the line.
                if (count == 1 && heldCr) {
                    out.writeln(StringDsc());
                    return true;
                }
                if (heldCr)
                    out.write(SSTR("\r"));
                StringDsc line = withoutLineEnd(data, count);
                out.writeln(line);
                // "abc\r\n" compares 3 with 4 and gives true; "abc\n" compares 3 with 3 and gives
                // false.
                return line.length < count - 1;
            }
            if (heldCr)
                out.write(SSTR("\r"));
            // A CR at the end of a piece may be half of a line end, so it is held back until the
            // next piece shows whether an LF follows. If not, it is written as data.
            heldCr = data[count - 1] == '\r';
            if (heldCr)
                --count;
            if (count > 0)
                out.write(StringDsc(data, count));
        }
    } catch (const IOException& e) {
        traceFailure(e);
    }
}

// Passes on exactly count bytes or throws. Buffered output is flushed only when no input is at
// hand, that is, before a read that may wait. An I/O failure of the receiving stream is traced and
// rethrown like one of the socket.
void SMTPSocket::recvChunk(int count, OutputStream& out)
{
    try {
        while (count > 0) {
            if (_socket->getHandle()->inputBuffered() == 0)
                flushBeforeWaiting();
            char* data;
            int n = _socket->getBlock(data, count);
            if (n < 0)
                throw SocketEOFException();
            out.write(StringDsc(data, n));
            count -= n;
        }
    } catch (const IOException& e) {
        traceFailure(e);
    }
}

void SMTPSocket::traceClosed()
{
    if (!_connectionTrace)
        return;
    // Runs after the socket has closed, so bytes sent while closing are counted. The host is
    // missing if the socket never connected.
    String text(SSTR("closed "));
    if (_remoteHost)
        text.append(_remoteHost->toString());
    text.append(SSTR(" in=")).append(static_cast<long long>(_socket->bytesIn()));
    text.append(SSTR(" out=")).append(static_cast<long long>(_socket->bytesOut()));
    traceConnection(text);
}

void SMTPSocket::close()
{
    _socket->close();
    traceClosed();
}

void SMTPSocket::abort()
{
    _socket->abort();
    traceClosed();
}

// The reference lasts until the next connect or accept, which replaces the host; closing leaves it
// valid.
const SMTPHost& SMTPSocket::getLocalHost() const
{
    if (!_localHost)
        throw IllegalStateException(SSTR("SMTPSocket not yet connected"));
    return *_localHost;
}

const SMTPHost& SMTPSocket::getRemoteHost() const
{
    if (!_remoteHost)
        throw IllegalStateException(SSTR("SMTPSocket not yet connected"));
    return *_remoteHost;
}

int32_t SMTPSocket::bytesOut()
{
    return static_cast<int32_t>(_socket->bytesOut());
}

int32_t SMTPSocket::bytesIn()
{
    return static_cast<int32_t>(_socket->bytesIn());
}

void SMTPSocket::setReadCallback(void (*callback)(void*), void* argument)
{
    _socket->setReadCallback(callback, argument);
}

void SMTPSocket::pause(int ms)
{
    try {
        // Waits for the given time but watches the peer: if it closes first, the pause ends early
        // with an end-of-stream exception.
        if (_socket->waitForPeerClose(ms))
            throw SocketEOFException();
    } catch (const IOException& e) {
        traceFailure(e);
    }
}

void SMTPSocket::setReadTimeout(int timeoutMs)
{
    _socket->setReadTimeout(timeoutMs);
}

void SMTPSocket::setWriteTimeout(int timeoutMs)
{
    _socket->setWriteTimeout(timeoutMs);
}

void SMTPSocket::startTls()
{
    startTls(Ptr<SSLContext>());
}

void SMTPSocket::startTls(Ptr<SSLContext> context)
{
    try {
        // Input already buffered arrived unencrypted. Kept, it would later be read as if it had
        // come through TLS, so the handshake is refused.
        if (_socket->getHandle()->inputBuffered() > 0)
            throw IOException(SSTR("unexpected data from the peer before the TLS handshake"), StatusProtocolError);
        // An empty context, as passed by the overload above, leaves the choice of settings to the
        // socket.
        if (context)
            _socket->startTls(context);
        else
            _socket->startTls();
    } catch (const IOException& e) {
        traceFailure(e);
    }
}
