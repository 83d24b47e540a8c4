// The line channel of one SMTP connection, on either end: command and reply
// lines, message data by lines or counted chunks, and two optional traces
// (connection events and command lines).
//
// The command trace never shows credentials: the secrets of an AUTH
// exchange (the initial response and every answer of the client, on either
// end of the connection) are replaced by a fixed mask.
//
// Output is only buffered until a flush, so a group of commands or replies
// leaves in one network write. Before any read has to wait for the peer,
// whatever is buffered is flushed first: the peer never waits for replies
// that sit in our buffer while we wait for its next line.
#pragma once

#include <cstdint>

#include "config/SMTPHost.h"
#include "io/LineWriter.h"
#include "io/OutputStream.h"
#include "io/TraceSink.h"
#include "net/AuthTraceMask.h"
#include "net/Socket.h"

class SMTPSocket : public OutputStream {
public:
    // The text the command trace shows in place of a confidential line.
    static constexpr const char* confidentialMask = "********";

    explicit SMTPSocket(Ptr<Socket> socket);
    ~SMTPSocket() override;

    SMTPSocket(const SMTPSocket&) = delete;
    SMTPSocket& operator=(const SMTPSocket&) = delete;

    // Null switches a trace off.
    void setConnectionTrace(Ptr<TraceSink> trace);
    void setCommandTrace(Ptr<TraceSink> trace);

    // Raw data (never in the command trace) and the flush of the socket.
    void write(const StringDsc& data) override;
    void flush() override;

    // Opens a connection from local to remote (port 0: 25); a negative
    // time-out is an AssertionError.
    virtual void connect(const SMTPHost& local, const SMTPHost& remote, int timeoutMs);
    // Adopts the connection a listener accepted into the socket.
    virtual void accept();

    // A piece of a command line; sendCommand adds the last piece and CR LF.
    // Neither flushes. A control byte in a piece other than the tab, and DEL,
    // go out as "\xHH": a line never holds a CR, LF or NUL of its text.
    virtual void appendCommand(const StringDsc& text);
    virtual void sendCommand(const StringDsc& text);
    // sendCommand for a line that carries credentials: the command trace
    // shows the mask instead of the line.
    virtual void sendConfidential(const StringDsc& text);

    // One line without its LF (and a CR before it), as a view into the input
    // buffer valid until the next read. Without wait: false when no whole
    // line can be had at once. A line that does not fit the input buffer is
    // IOException StatusLineTooLong, raised as soon as the buffer is full
    // (the rest of the line is not awaited); the end of the stream is
    // SocketEOFException.
    virtual bool recvCommandLine(StringDsc& line, bool wait);
    // One line of any length: pieces through write, the last one (without
    // LF and a CR before it) through writeln. True when the line ended with
    // CR LF, false for a bare LF. A CR that ends a piece is held back until
    // the next piece shows whether it belongs to the line end.
    virtual bool recvLine(LineWriter& out);
    // Exactly count bytes to out.
    virtual void recvChunk(int count, OutputStream& out);
    // A pause of ms on the connection that reads nothing: a peer that closes
    // meanwhile ends it at once with SocketEOFException, as a read would
    // end; input that arrives leaves it running.
    virtual void pause(int ms);

    // Orderly and abortive close; neither flushes.
    virtual void close();
    virtual void abort();

    // IllegalStateException "SMTPSocket not yet connected" before the first
    // connect or accept.
    virtual const SMTPHost& getLocalHost() const;
    virtual const SMTPHost& getRemoteHost() const;

    virtual int32_t bytesOut();
    virtual int32_t bytesIn();
    // Not with TLS.
    virtual void setReadCallback(void (*callback)(void*), void* argument);
    virtual void setReadTimeout(int timeoutMs);
    virtual void setWriteTimeout(int timeoutMs);
    // The client side of a TLS handshake. Input already buffered (text the
    // peer sent behind its go-ahead, before TLS began) is refused with an
    // IOException before any handshake, so it is never read as if it had
    // come over TLS.
    virtual void startTls();
    // The same with the given context (peer verification, for one).
    virtual void startTls(Ptr<SSLContext> context);

    Ptr<Socket> getSocket() const { return _socket; }

private:
    // Raw line read: the line with its LF, or the piece that filled the
    // buffer; 0 (without wait) when nothing complete is there; -1 at the end.
    // With wait, pending output is flushed before the read would block.
    int readLine(char*& data, bool wait);
    void flushBeforeWaiting();
    void endCommandLine(const StringDsc& text, bool confidential);
    // Passes bytes of one direction through the AUTH mask; with a command
    // trace, appends what the trace may show to shown (true when anything
    // was masked).
    bool maskForTrace(AuthTraceMask::Direction direction, const StringDsc& bytes, String* shown);
    // The traced form of a line: up to the first masked byte, then the mask.
    static String maskedLine(const StringDsc& prefix, const StringDsc& shown, bool masked);
    void traceCommand(const StringDsc& text);
    void traceConnection(const StringDsc& text);
    // Writes the failure to the connection trace and rethrows it.
    [[noreturn]] void traceFailure(const IOException& e);
    void traceClosed();

    Ptr<Socket> _socket;
    SMTPHost* _localHost;
    SMTPHost* _remoteHost;
    Ptr<TraceSink> _commandTrace;
    String _traceLine;
    bool _traceLineMasked;
    AuthTraceMask _authMask;
    Ptr<TraceSink> _connectionTrace;
};
