// One client connection to a KVSS signing server: connected, greeted, with
// the server's command list and authenticated once constructed. The message
// signer runs the per-message commands over it; close() says QUIT.
#pragma once

#include "config/KvssConfig.h"
#include "io/TraceSink.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "net/Socket.h"
#include "util/StringMap.h"

class KvssSession : public Object {
public:
    // The socket's own receive buffer; a longer line arrives in pieces.
    static constexpr int kLineBuffer = 8192;

    // Takes an unconnected socket. With a trace, the data exchanged is traced
    // (never the authentication key). Throws KvssException for a refusal by
    // the server, the socket's IOException otherwise. The greeting, and the
    // reply to each line sent, must arrive whole within the time-out.
    KvssSession(Ptr<KvssConfig const> config, Ptr<TraceSink> trace, Ptr<Socket> socket);
    ~KvssSession() override;

    KvssSession(const KvssSession&) = delete;
    KvssSession& operator=(const KvssSession&) = delete;

    // The line and CR LF, flushed; the wait for the reply begins.
    void sendLine(const StringDsc& line);
    // The next line without its CR LF; SocketEOFException at the end,
    // SocketTimeoutException once the reply's time is up.
    String recvLine();
    // Whether the server listed the command (without regard to case).
    bool hasCommand(const StringDsc& name) const;
    // "address:port" of the server.
    String getServer() const;
    // The text of an answer other than expected: the prefix, the server and
    // ' replied with "<answer>" to "<command>"'.
    String answerText(const char* prefix, const StringDsc& answer, const StringDsc& command) const;
    // QUIT, its answer and closing; failures are ignored.
    void close();

    Ptr<StringSet const> getCommands() const { return _commands; }

    // The command names of a CMDLIST answer: after the status word and its
    // blanks, split at commas without trimming; no trailing empty name.
    static Ptr<StringSet> parseCommandList(const StringDsc& reply);

private:
    // Closes the socket, ignoring failures.
    void closeSocket();
    // The command with the value, when the value is set and the server
    // lists the command; a secret value is neither traced nor named in the
    // refusal.
    void authenticate(const CString& command, const String& value, bool secret);
    // One line sent with the data trace off.
    void sendUntraced(const StringDsc& line);
    [[noreturn]] void refused(const String& reply, const StringDsc& command);

    Ptr<Socket> _socket;
    Ptr<TraceSink> _trace;
    Ptr<StringSet> _commands;
    int _timeout;  // seconds
};
