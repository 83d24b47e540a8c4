// The SMTP client of the delivery side: opens a connection (greeting, EHLO
// or HELO, STARTTLS, AUTH), sends one message after the other over it (MAIL,
// RCPT, DATA or BDAT, pipelined when offered) and ends it with QUIT.
//
// One sender per worker, on the worker's channel; only the worker drives it.
// Other threads read the dialogue state through getState and inContent.
#pragma once

#include "acct/ReportData.h"
#include "config/SMTPHost.h"
#include "delivery/MessageDataStreams.h"
#include "delivery/OutboundEmail.h"
#include "delivery/SMTPSocket.h"
#include "lang/Monitor.h"
#include "net/SocketException.h"

// A reply that breaks the protocol: "SMTP protocol failure: <description>;
// <reply line> by <host>" (the line escaped for the log).
class SMTPProtocolException : public ProtocolException {
public:
    SMTPProtocolException(const SMTPHost& remote, const StringDsc& description, const StringDsc& replyLine);

    String toString() const override;

    const SMTPHost& getRemoteHost() const { return _remoteHost; }
    const String& getDescription() const { return _description; }
    const String& getReplyLine() const { return _replyLine; }

private:
    SMTPHost _remoteHost;
    String _description;
    String _replyLine;
};

// A greeting of 420: report 4.0.0 "SMTP greeting: " + greeting.
class Smtp420GreetingException : public IOException {
public:
    Smtp420GreetingException(const StringDsc& greeting, const SMTPHost& remote);

    ReportData getReportData() const { return _report; }

private:
    ReportData _report;
};

// "Maximum of <n> recipient errors detected; disconnecting".
class TooManyRecipientErrorsException : public IOException {
public:
    explicit TooManyRecipientErrorsException(int limit);

    String toString() const override { return getMessage(); }
};

class SMTPEmailSender : public Monitor, private OutboundEmail::RcptSender {
public:
    // A time-out after the end of the data that counts as delivered.
    class DataTerminationTimeoutException : public SocketTimeoutException {
    public:
        DataTerminationTimeoutException() = default;
    };

    enum State {
        StateNotConnected = 0,
        StateConnecting = 1,
        StateGreeting = 2,
        StateHello = 3,
        StateMail = 4,
        StateRcpt = 5,
        StateData = 6,
        StateIdle = 7,
        StateClosing = 8
    };

    // Largest EHLO reply accepted, in lines and in bytes.
    static constexpr int maxEhloLines = 100;
    static constexpr int maxEhloBytes = 16384;
    // Size of one BDAT chunk.
    static constexpr int chunkSize = 8192;

    explicit SMTPEmailSender(SMTPSocket& socket);
    ~SMTPEmailSender() override;
    SMTPEmailSender(const SMTPEmailSender&) = delete;
    SMTPEmailSender& operator=(const SMTPEmailSender&) = delete;

    // Time-outs in milliseconds; IllegalArgumentException when negative.
    void setCommandTimeout(int ms);
    void setGreetingTimeout(int ms);
    void setDataBlockTimeout(int ms);
    void setDataTerminationTimeout(int ms);

    virtual void setIgnore8bitmime(bool ignore) { _ignore8bitmime = ignore; }
    virtual void setIgnoreChunking(bool ignore) { _ignoreChunking = ignore; }
    virtual void setCredentials(const StringDsc& user, const StringDsc& password);
    virtual void setUseUnencryptedPlainAuth(bool use) { _useUnencryptedPlainAuth = use; }
    virtual void setAlwaysSendEhloAfterAuth(bool always) { _alwaysSendEhloAfterAuth = always; }
    virtual void setUseStartTls(bool use) { _useStartTls = use; }
    virtual void setRequireStartTls(bool require) { _requireStartTls = require; }
    virtual void set421MeansServiceUnavailable(bool on) { _serviceUnavailableOn421 = on; }
    virtual void set553MeansInvalidMailbox(bool on) { _invalidMailboxOn553 = on; }
    void setMaxRecipientFailures(int limit) { _maxRecipientFailures = limit; }
    void setAssumeDeliveryUponDataTerminationTimeout(bool on) { _assumeDeliveryUponDataTerminationTimeout = on; }
    // STARTTLS is used, with or without setUseStartTls, and verifies the
    // server's certificate chain against the system's trust anchors and,
    // when the remote host has a name, that name. A server without STARTTLS
    // or one that fails verification is never sent a message: the
    // connection ends (4.7.x) as if TLS were required. Off by default.
    void setVerifyTlsPeer(bool verify) { _verifyTlsPeer = verify; }

    // Opens the connection; on return the server is ready for a message.
    virtual void connect(const SMTPHost& local, const SMTPHost& remote, int connectTimeoutMs);
    // One message on the open connection; an exception means the connection
    // has been aborted. An error that is neither an I/O failure nor a stop
    // (the content could not be made) fails the message transiently
    // (4.3.0, its text) before it is passed on.
    virtual void send(const Ptr<OutboundEmail>& email);
    // QUIT and the end of the connection; throws only an interruption.
    virtual void close();
    // Ends the connection abortively, without a command.
    void abortConnection();
    // Between two messages, when no reply is awaited: anything the server
    // has sent all the same (a whole line or the start of one) shows the
    // session out of step, SMTPProtocolException "Reply received while none
    // was awaited". Does not wait.
    virtual void checkInStep();
    virtual bool isConnected() const { return _connected; }
    virtual SMTPHost getLocalHost() const { return _socket.getLocalHost(); }
    virtual SMTPHost getRemoteHost() const { return _socket.getRemoteHost(); }

    // The state text for status reports; any thread.
    String getState() const;
    // True while message data is being sent; any thread.
    bool inContent() const;
    // True from just before the end of the data (the final dot or the last
    // BDAT chunk) until its reply has been read or the connection given up;
    // any thread. An interruption in this span would leave the message's
    // fate open, so the worker defers it.
    bool awaitingFinalReply() const;

    // What the connection offered and used (bits of Esmtp).
    unsigned getEsmtp() const { return _esmtp; }
    unsigned getEsmtpUsed() const { return _esmtpUsed; }
    bool isTlsActive() const { return _tlsActive; }
    bool isAuthenticated() const { return _authenticated; }
    bool isPipelining() const { return _pipelining; }
    bool hasMaskedGreeting() const { return _maskedGreeting; }
    const String& getGreeting() const { return _greeting; }

protected:
    // Called once for every complete reply, before it is judged; whatever it
    // throws leaves the dialogue there.
    virtual void notifyReply(const StringDsc& reply);
    // Called when an I/O failure interrupts the message data.
    virtual void handleExceptionInContent(const Ptr<OutboundEmail>& email, const IOException& failure,
                                          bool maskedGreeting);
    // Called after each message that did not fail.
    virtual void addToStats(int recipients, int messages, int bytes);

private:
    class SenderChunkCounter : public ChunkingOutputStream::ChunkCounter {
    public:
        explicit SenderChunkCounter(SMTPEmailSender* sender) : _sender(sender) {}
        void addChunk(bool last) override;

    private:
        SMTPEmailSender* _sender;
    };

    // Bounds one whole reply, from the start of its wait, by the read
    // time-out in force; a read inside another keeps the outer bound.
    class ReplyDeadline {
    public:
        ReplyDeadline(SMTPEmailSender& sender, bool wait);
        ~ReplyDeadline();
        ReplyDeadline(const ReplyDeadline&) = delete;
        ReplyDeadline& operator=(const ReplyDeadline&) = delete;

    private:
        SMTPEmailSender& _sender;
        bool _set;
    };

    void setState(State state);
    void setAwaitingFinalReply(bool awaiting);
    // The channel's read time-out, remembered for the reply deadlines.
    void setReadTimeout(int ms);
    SMTPHost remoteHost() const;

    // Reply reading.
    void checkReplyLine(const StringDsc& line);
    bool readReply(bool wait);
    void readReplyLine();
    ReportData reportFromReply(unsigned status) const;
    bool replyStartsWith(const char* prefix) const;
    [[noreturn]] void throwProtocol(const StringDsc& description);

    // Connection set-up.
    void readGreeting();
    void sayHello();
    void startTls();
    void authenticate();
    void sendAuthResponse(const StringDsc& response);
    void expectAuthContinue(const char* failureLead);

    // Transaction.
    void sendRecipient(const OutboundEmail::Rcpt& rcpt) override;
    void beginEmail();
    void handleMailReply();
    void handleRcptReply();
    void handleBdatReply();
    // A reply to message content: 2xx ends the message when it is complete,
    // 4xx and 5xx fail it, anything else is a protocol error.
    void judgeContentReply(bool complete, const StringDsc& unexpected);
    void handleRecipientFailure(unsigned status);
    void processPendingReplies(bool wait);
    static void readCallback(void* sender);
    void syncPipeline();
    void sendContent(bool& inDataPhase);
    void sendData(bool& inDataPhase);
    void sendBdat(bool& inDataPhase);
    void endOfDataAccepted();
    // Marks the end of the data as about to leave; see awaitingFinalReply.
    void beginFinalReply();
    void resetTimeouts();
    [[noreturn]] void throw421ServiceUnavailable();
    void attachSinkInfo();

    SMTPSocket& _socket;
    int _commandTimeout;
    int _greetingTimeout;
    int _dataBlockTimeout;
    int _dataTerminationTimeout;
    int _readTimeout;
    bool _replyDeadlineSet;
    bool _ignore8bitmime;
    bool _ignoreChunking;
    bool _alwaysSendEhloAfterAuth;
    bool _useStartTls;
    bool _requireStartTls;
    bool _serviceUnavailableOn421;
    bool _invalidMailboxOn553;
    bool _assumeDeliveryUponDataTerminationTimeout;
    bool _verifyTlsPeer;
    String _user;
    String _password;
    bool _useUnencryptedPlainAuth;
    bool _connected;
    bool _tlsActive;
    bool _authenticated;
    bool _pipelining;
    String _reply;
    String _greeting;
    int _continuationLines;
    bool _maskedGreeting;
    unsigned _esmtp;
    unsigned _esmtpUsed;
    bool _resetNeeded;
    int _messageSize;
    State _state;
    bool _awaitingFinalReply;
    Ptr<OutboundEmail> _email;
    bool _mailReplyPending;
    int _rcptRepliesPending;
    int _bdatRepliesPending;
    bool _lastChunkSent;
    int _recipientFailures;
    int _maxRecipientFailures;
};
