// The part of an inbound SMTP session that needs no message store; the
// session engine derives from it and supplies the command handlers.
// - Command dispatch: recognises the command word of one line, answers the
//   simple commands itself (HELO, HELP, NOOP, QUIT, XACK, the refused and
//   the unknown ones), applies the source's permissions for AUTH, MAIL and
//   XMRG, and hands every other command to its handler. Errors of RCPT and
//   XDFN are deferred while per-command acknowledgement is off.
// - The answer to a refused command line.
// - EHLO, and AUTH with CRAM-MD5, PLAIN and LOGIN against the SMTP users;
//   each failed AUTH is answered after a pause, and the last one a session
//   may make closes it.
// - The readers of message data: dot-terminated text and counted chunks.
#pragma once

#include "config/SmtpUser.h"
#include "config/SourceSettings.h"
#include "delivery/SMTPSocket.h"
#include "io/LineWriter.h"
#include "io/TraceSink.h"
#include "lang/String.h"
#include "net/SMTPCommandException.h"
#include "smtp/SMTPParser.h"
#include "spool/Recipient.h"

class SmtpSessionBase {
public:
    // The page the HELP reply names.
    static constexpr const char* helpPage = "https://www.rfc-editor.org/rfc-index.html";
    // Failed AUTH exchanges one session may make: the last one is answered
    // "421 4.7.0" and ends the session.
    static constexpr int maxAuthFailures = 3;
    // The pause before the answer to each failed AUTH.
    static constexpr uint32_t authFailurePauseMs = 1000;

    // A SIZE above the source's limit: "552 5.3.4" "message too large".
    class MessageTooLargeException : public SMTPCommandException {
    public:
        explicit MessageTooLargeException(int64_t size)
            : SMTPCommandException(SSTR("552 5.3.4"), SSTR("message too large")), _size(size)
        {
        }
        // The size the client announced.
        int64_t getSize() const { return _size; }

    private:
        int64_t _size;
    };

    // Takes what RCPT and XDFN carry into the recipient being built.
    class RecipientAdapter : public SMTPParser::Recipient {
    public:
        explicit RecipientAdapter(::Recipient* recipient) : _recipient(recipient) {}

        void setAddress(const StringDsc& address) override { _recipient->address = address; }
        void setNotify(int notify) override { _recipient->notifyWhen = static_cast<uint32_t>(notify); }
        void setOrcpt(const StringDsc& orcpt) override { _recipient->origRecipient = orcpt; }
        // A refused variable: "501 5.5.4" "error defining variable <name>: ".
        void define(const StringDsc& name, const StringDsc& value) override;

    private:
        ::Recipient* _recipient;
    };

    SmtpSessionBase(const SmtpSessionBase&) = delete;
    SmtpSessionBase& operator=(const SmtpSessionBase&) = delete;

    // One command line as the session loop received it: dispatched, and a
    // refusal answered (replyToError). False when the session ends. The
    // line is copied first: handlers that read on (AUTH, DATA, BDAT, XPRT)
    // reuse the channel's buffer it points into. Socket failures leave as
    // IOException.
    bool processLine(const StringDsc& received);

    // One command line without its line end; it must stay valid while the
    // command runs. False after QUIT and after the AUTH failure that ends
    // the session. Refusals leave as SMTPCommandException
    // (except the deferred ones); socket failures as IOException.
    bool handleCommand(const StringDsc& line);

    // How the session loop answers a refusal of the command line: the code,
    // the message and the line after " in ", flushed. False, with nothing
    // sent, for a transient (4xx) refusal when the source disconnects on
    // transient errors: the session then ends.
    bool replyToError(const SMTPCommandException& e, const StringDsc& line);

    // DATA text, unescaped, into target up to the end-of-data line. Only a
    // "." line that ends with CR LF and follows a line end of CR LF ends the
    // data; a "." line with a bare LF on either side is message text (a
    // line of one dot), so no second message can be smuggled into one.
    void recvDATA(LineWriter& target);
    // recvDATA that discards the text.
    void skipDATA();
    // Reads and discards size bytes of a chunk.
    void skipBDAT(int& size);

    // XACK and XLSMTP-ACKRCPT: "on" or "off" (any case).
    void handleXack(const StringDsc& line);

    // The longest command line, without its CR LF, that the 8192-byte input
    // buffer takes.
    static constexpr int32_t maxCommandLineLength = 8190;

    // The most of a client's text that a log line holds.
    static constexpr int loggableLength = 200;
    // Client text for a log line: control bytes, DEL and bytes above 126 as
    // \xNN, at most loggableLength bytes of the text.
    static String loggable(const StringDsc& text);

    // The HELO or EHLO name goes into Received headers and notifications:
    // one with a control byte or DEL is refused, "501 5.5.2" "invalid
    // character (0x<HH>) in host name".
    static void checkClientName(const StringDsc& name);

    bool getXack() const { return _xack; }
    bool isAuthenticated() const { return _authenticated; }
    const String& getPendingReply() const { return _pendingReply; }
    const String& getClientName() const { return _clientName; }

protected:
    explicit SmtpSessionBase(SMTPSocket& socket)
        : _socket(socket), _xack(true), _authenticated(false), _authFailures(0), _ehlo(false),
          _authFailurePause(authFailurePauseMs)
    {
    }
    virtual ~SmtpSessionBase() = default;

    // The settings of the client's source now in force.
    virtual const SourceSettings& getSourceSettings() const = 0;

    // The engine's handlers, each with the whole command line.
    virtual void handleBdat(const StringDsc& line) = 0;
    virtual void handleData() = 0;
    virtual void handleMail(const StringDsc& line) = 0;
    virtual void handleRcpt(const StringDsc& line) = 0;
    virtual void handleRset() = 0;
    virtual void handleXdfn(const StringDsc& line) = 0;
    virtual void handleXprt(const StringDsc& line) = 0;
    // Ends an open transaction; the session goes back to idle.
    virtual void reset() = 0;

    // EHLO: the extensions the source allows, then reset().
    virtual void handleEhlo(const StringDsc& line);
    // One AUTH exchange with its continuation lines. The engine checks its
    // state before it calls this. Credentials never reach a reply or a log.
    // A failure is answered after _authFailurePause, which only this
    // session waits, on its connection: an interruption ends it (as
    // InterruptedIOException), and so does the client's close (as
    // SocketEOFException), but not its input; the maxAuthFailures-th is answered "421 4.7.0" instead of 535, and
    // then false ends the session.
    virtual bool handleAuth(const StringDsc& line);
    // The client's next command line, flushing pending replies before it
    // waits. The whole line must arrive within the read time-out, counted
    // from when the wait began, however slowly it trickles in.
    void recvClientLine(StringDsc& line);
    // "334 " and the base64 challenge, flushed; the client's decoded answer.
    // "*" cancels: SMTPCommandException "501 5.5.2".
    String doAuthChallenge(const StringDsc& challenge);
    // A new CRAM-MD5 challenge: "<", 8 upper-case hex digits, "@", the host
    // name, ">".
    virtual String cramChallenge();
    // The user of that name, or null.
    virtual Ptr<SmtpUser> getSmtpUser(const StringDsc& name) = 0;
    // A successful login: the engine takes the settings of the user's
    // source; the success reply follows only when this returns.
    virtual void authenticated(const SmtpUser& user) = 0;

    SMTPSocket& _socket;
    // The server's host name in the HELO and QUIT replies.
    String _hostname;
    // The name the client gave with HELO or EHLO.
    String _clientName;
    // Per-command acknowledgement of RCPT and XDFN; on at the start.
    bool _xack;
    // The first deferred RCPT or XDFN refusal of the transaction; MAIL,
    // XMRG and reset() empty it, DATA, XPRT and BDAT send it instead of
    // doing their work.
    String _pendingReply;
    // Set by a successful AUTH.
    bool _authenticated;
    // Failed AUTH exchanges of the session.
    int _authFailures;
    // Set by EHLO.
    bool _ehlo;
    // Log lines of the session (may be null).
    Ptr<TraceSink> _trace;
    // The pause before the answer to a failed AUTH, in milliseconds.
    uint32_t _authFailurePause;

private:
    // The line being processed.
    String _commandLine;

    enum Command {
        Auth, Bdat, Data, Ehlo, Helo, Help, Mail, Noop, Quit, Rcpt, Rset, Xmrg, Xdfn, Xprt, Xack, Unsupported
    };
    // The command of a line; the 500 refusals for an empty or unknown word.
    static Command recognise(const StringDsc& line, int& wordLength);
    void handleHelo(const StringDsc& line, int wordLength);
    // The answer to a failed AUTH, after the pause; false when it ends the
    // session.
    bool refuseCredentials();
    // RCPT and XDFN: refusals answered at once or deferred.
    void withDeferral(const StringDsc& line, bool resetFirst, void (SmtpSessionBase::*handler)(const StringDsc&));
};
