/*
 * Runs the set-up and tear-down of an SMTP client session on one socket: greeting, EHLO or HELO,
 * optional STARTTLS and authentication, and QUIT. connect() drives these steps in order, and each
 * sends a command, reads the answer into the shared _reply and decides by its leading digits.
 * Replies that refuse service become exceptions carrying a delivery status, which connect() passes
 * on after ending the connection. The extension bits in _esmtp are rebuilt by each EHLO, so later
 * steps depend on the latest one. The state and the final-reply flag are guarded by a lock, while
 * the reply buffer and the other session fields are used without it.
 */
#include "delivery/SMTPEmailSender.h"

#include "crypto/KeyedMd5.h"
#include "delivery/SmtpOutcomeExceptions.h"
#include "lib/status.h"
#include "net/Base64Decoder.h"
#include "net/Base64Encoder.h"
#include "net/SSLContext.h"

namespace {

// One byte each for class, subject and detail, from the top: 4.3.2 is 0x04030200. All of these are
// of class 4, transient.
constexpr unsigned Status_4_0_0 = 0x04000000u;
constexpr unsigned Status_4_3_2 = 0x04030200u;
constexpr unsigned Status_4_7_0 = 0x04070000u;
constexpr unsigned Status_4_7_1 = 0x04070100u;
constexpr unsigned Status_4_7_4 = 0x04070400u;

// A keyword line of an EHLO reply and the bit it sets.
struct EhloKeyword {
    const char* name;
    bool prefix;   // the line need only begin with the name
    unsigned bit;
};

// Searched from the top, first match wins. SIZE is a prefix match because a value may follow it,
// as in "SIZE 1000"; the others must fill the whole line. AUTH is not listed since its line names
// several mechanisms and is taken apart in ehloBits.
constexpr EhloKeyword ehloKeywords[] = {
    {"8BITMIME", false, Esmtp::EightBitMime},   {"ATRN", false, Esmtp::Atrn},
    {"BINARYMIME", false, Esmtp::BinaryMime},   {"CHUNKING", false, Esmtp::Chunking},
    {"CHECKPOINT", false, Esmtp::Checkpoint},   {"DSN", false, Esmtp::Dsn},
    {"DELIVERBY", false, Esmtp::DeliverBy},     {"ENHANCEDSTATUSCODES", false, Esmtp::EnhancedStatusCodes},
    {"ETRN", false, Esmtp::Etrn},               {"PIPELINING", false, Esmtp::Pipelining},
    {"SIZE", true, Esmtp::Size},                {"STARTTLS", false, Esmtp::StartTls},
    {"SUBMITTER", false, Esmtp::Submitter},     {"VERP", false, Esmtp::Verp},
};

// The bits of one keyword line of an EHLO reply.
unsigned ehloBits(const StringDsc& line)
{
    // The blank is part of the test, so the scan can start at index 5, right behind it. "AUTH
    // PLAIN LOGIN" yields Auth, AuthPlain and AuthLogin; a line naming only unknown mechanisms
    // still yields Auth.
    if (line.startsWithIgnoreCase(SSTR("AUTH "))) {
        unsigned bits = Esmtp::Auth;
        int i = 5;
        while (i < line.length) {
            // Runs of blanks are skipped; blanks at the end of the line produce an empty word,
            // which matches no mechanism and ends the loop.
            while (i < line.length && line[i] == ' ')
                ++i;
            int start = i;
            while (i < line.length && line[i] != ' ')
                ++i;
            StringDsc word(line.pointer + start, i - start);
            if (word.equalsIgnoreCase("LOGIN"))
                bits |= Esmtp::AuthLogin;
            else if (word.equalsIgnoreCase("PLAIN"))
                bits |= Esmtp::AuthPlain;
            else if (word.equalsIgnoreCase("CRAM-MD5"))
                bits |= Esmtp::AuthCramMd5;
            else if (word.equalsIgnoreCase("DIGEST-MD5"))
                bits |= Esmtp::AuthDigestMd5;
        }
        return bits;
    }
    for (const EhloKeyword& k : ehloKeywords) {
        if (k.prefix ? line.startsWithIgnoreCase(StringDsc(k.name)) : line.equalsIgnoreCase(k.name))
            return k.bit;
    }
    // Unknown keywords add no bit and are otherwise ignored.
    return 0;
}

String lowerHex(const StringDsc& bytes)
{
    static const char digits[] = "0123456789abcdef";
    String text;
    for (int i = 0; i < bytes.length; ++i) {
        // Without the unsigned cast a byte of 0x80 or more could become a negative index. 0xAF
        // gives 10 and 15, so "af".
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        text.append(digits[c >> 4]).append(digits[c & 0x0F]);
    }
    return text;
}

// <lead> "<reply>"
String quotedReply(const char* lead, const StringDsc& reply)
{
    String text(lead);
    text.append(' ').appendQuoted(reply);
    return text;
}

// Indexed by the State value, so the order must follow the enumeration; getState() checks the
// range first.
const char* const stateWords[] = {"not connected", "connecting", "greeting", "HELO", "MAIL",
                                  "RCPT",          "DATA",       "idle",     "close"};

}  // namespace

// ---- exceptions ----

SMTPProtocolException::SMTPProtocolException(const SMTPHost& remote, const StringDsc& description,
                                             const StringDsc& replyLine)
    : ProtocolException(description, StatusProtocolError),
      _remoteHost(remote),
      _description(description),
      _replyLine(replyLine)
{
}

String SMTPProtocolException::toString() const
{
    // The reply line goes through escapeRemoteText because the remote host determines its content;
    // the description is added as it stands.
    String text(SSTR("SMTP protocol failure: "));
    text.append(_description).append(SSTR("; ")).append(escapeRemoteText(_replyLine));
    text.append(SSTR(" by ")).append(_remoteHost.toString());
    return text;
}

namespace {

String greetingMessage(const StringDsc& greeting, const SMTPHost& remote)
{
    String text;
    text.appendQuoted(greeting).append(SSTR(" received from ")).append(remote.toString());
    return text;
}

String greetingDiag(const StringDsc& greeting)
{
    String text(SSTR("SMTP greeting: "));
    text.append(greeting);
    return text;
}

String tooManyMessage(int limit)
{
    String text(SSTR("Maximum of "));
    text.append(limit).append(SSTR(" recipient errors detected; disconnecting"));
    return text;
}

}  // namespace

// The report with status 4.0.0 is built right here from greeting and host, so whoever catches the
// exception needs nothing more from the sender.
Smtp420GreetingException::Smtp420GreetingException(const StringDsc& greeting, const SMTPHost& remote)
    : IOException(greetingMessage(greeting, remote), StatusNoStatusCode),
      _report(ReportData::orvnDiag(Status_4_0_0, greetingDiag(greeting), remote))
{
}

TooManyRecipientErrorsException::TooManyRecipientErrorsException(int limit) : IOException(tooManyMessage(limit), 0)
{
}

// ---- construction and settings ----

SMTPEmailSender::SMTPEmailSender(SMTPSocket& socket)
    : _socket(socket),
      _commandTimeout(600000),
      _greetingTimeout(300000),
      _dataBlockTimeout(600000),
      _dataTerminationTimeout(600000),
      _readTimeout(-1),
      _replyDeadlineSet(false),
      _ignore8bitmime(false),
      _ignoreChunking(false),
      _alwaysSendEhloAfterAuth(false),
      _useStartTls(false),
      _requireStartTls(true),
      _serviceUnavailableOn421(true),
      _invalidMailboxOn553(true),
      _assumeDeliveryUponDataTerminationTimeout(false),
      _verifyTlsPeer(false),
      _useUnencryptedPlainAuth(false),
      _connected(false),
      _tlsActive(false),
      _authenticated(false),
      _pipelining(false),
      _continuationLines(0),
      _maskedGreeting(false),
      _esmtp(0),
      _esmtpUsed(0),
      _resetNeeded(false),
      _messageSize(-1),
      _state(StateNotConnected),
      _awaitingFinalReply(false),
      _mailReplyPending(false),
      _rcptRepliesPending(0),
      _bdatRepliesPending(0),
      _lastChunkSent(false),
      _recipientFailures(0),
      _maxRecipientFailures(-1)
{
}

SMTPEmailSender::~SMTPEmailSender() = default;

namespace {

int checkedTimeout(int ms, const char* what)
{
    // Zero is accepted; as a read timeout it means that ReplyDeadline sets no deadline. A value of
    // -5 gives "command timeout may not be negative (-5)".
    if (ms < 0) {
        String text(what);
        text.append(SSTR(" may not be negative (")).append(ms).append(')');
        throw IllegalArgumentException(text);
    }
    return ms;
}

}  // namespace

void SMTPEmailSender::setCommandTimeout(int ms)
{
    // Only stored: connect() applies it to the socket's reads and writes, and readGreeting()
    // restores it for reads after the greeting.
    _commandTimeout = checkedTimeout(ms, "command timeout");
}

void SMTPEmailSender::setGreetingTimeout(int ms)
{
    _greetingTimeout = checkedTimeout(ms, "220 message timeout");
}

void SMTPEmailSender::setDataBlockTimeout(int ms)
{
    _dataBlockTimeout = checkedTimeout(ms, "data block timeout");
}

void SMTPEmailSender::setDataTerminationTimeout(int ms)
{
    _dataTerminationTimeout = checkedTimeout(ms, "data termination timeout");
}

void SMTPEmailSender::setCredentials(const StringDsc& user, const StringDsc& password)
{
    _user = user;
    _password = password;
}

// Does nothing here. It is called with a complete reply, its lines already joined into one.
void SMTPEmailSender::notifyReply(const StringDsc&) {}

void SMTPEmailSender::handleExceptionInContent(const Ptr<OutboundEmail>&, const IOException&, bool) {}

void SMTPEmailSender::addToStats(int, int, int) {}

// ---- state ----

void SMTPEmailSender::setState(State state)
{
    Synchronizer lock(this);
    _state = state;
}

String SMTPEmailSender::getState() const
{
    // The lock lets another thread ask for the state while the delivering thread changes it.
    Synchronizer lock(this);
    if (_state == StateNotConnected)
        return String("not connected ");
    String text;
    if (_state >= StateConnecting && _state <= StateClosing)
        text.append(stateWords[_state]).append(' ');
    // A socket that has no remote host to report leaves just the state word in the text.
    try {
        text.append(_socket.getRemoteHost().toString());
    } catch (const IllegalStateException&) {
    }
    return text;
}

bool SMTPEmailSender::inContent() const
{
    Synchronizer lock(this);
    return _state == StateData;
}

bool SMTPEmailSender::awaitingFinalReply() const
{
    Synchronizer lock(this);
    return _awaitingFinalReply;
}

void SMTPEmailSender::setAwaitingFinalReply(bool awaiting)
{
    Synchronizer lock(this);
    _awaitingFinalReply = awaiting;
}

void SMTPEmailSender::setReadTimeout(int ms)
{
    // Kept here as well as in the socket, because ReplyDeadline derives the limit for a whole
    // reply from it.
    _readTimeout = ms;
    _socket.setReadTimeout(ms);
}

// Limits the time for a whole reply, where a read timeout alone would start anew with each line
// that trickles in. Only the outermost instance sets the deadline: when readReply() runs inside
// sayHello(), its own instance does nothing and the earlier deadline stays in force. Without
// waiting, or with a timeout of zero or less, none is set.
SMTPEmailSender::ReplyDeadline::ReplyDeadline(SMTPEmailSender& sender, bool wait)
    : _sender(sender), _set(wait && !sender._replyDeadlineSet && sender._readTimeout > 0)
{
    if (_set) {
        _sender._replyDeadlineSet = true;
        _sender._socket.getSocket()->setReadDeadline(WaitingTime(_sender._readTimeout));
    }
}

SMTPEmailSender::ReplyDeadline::~ReplyDeadline()
{
    // Only the instance that set the deadline lifts it, so an inner one cannot end the limit of an
    // outer one early.
    if (_set) {
        _sender._replyDeadlineSet = false;
        _sender._socket.getSocket()->setReadDeadline(WaitingTime::indefinite());
    }
}

SMTPHost SMTPEmailSender::remoteHost() const
{
    return _socket.getRemoteHost();
}

// ---- replies ----

void SMTPEmailSender::throwProtocol(const StringDsc& description)
{
    throw SMTPProtocolException(remoteHost(), description, _reply);
}

void SMTPEmailSender::checkReplyLine(const StringDsc& line)
{
    // Accepted lines have at least four characters, which is what allows other methods to read
    // _reply[3] and to start the text at offset 4. A bare "250" is therefore refused, while "250 "
    // passes.
    const char* problem = nullptr;
    if (line.length < 4)
        problem = "reply line too short";
    else if (!(line[0] >= '0' && line[0] <= '9' && line[1] >= '0' && line[1] <= '9' && line[2] >= '0' &&
               line[2] <= '9'))
        problem = "syntax error: 3-digit code not found";
    else if (line[3] != ' ' && line[3] != '-')
        problem = "syntax error: invalid continuation";
    if (problem)
        throw SMTPProtocolException(remoteHost(), StringDsc(problem), line);
}

// Collects a reply of one or more lines into _reply as a single line: "250-a" and "250 b" become
// "250 a b", under the code of the first line. With wait false it may return false in the middle
// of a reply; the part read so far stays in _reply and the next call carries on from there.
bool SMTPEmailSender::readReply(bool wait)
{
    // Commands may still sit in the output buffer; waiting without sending them would be waiting
    // for an answer to nothing.
    if (wait)
        _socket.flush();
    ReplyDeadline deadline(*this, wait);
    for (;;) {
        StringDsc line;
        if (!_socket.recvCommandLine(line, wait))
            return false;
        checkReplyLine(line);
        // A '-' in the fourth place of _reply marks an unfinished reply. Anything else means the
        // previous one is complete, and this line starts a new one.
        if (_reply.length < 4 || _reply[3] != '-') {
            _reply = line;
        } else {
            // The first line is not counted, so a reply may have 30 lines in all before it is
            // rejected.
            if (++_continuationLines > 29)
                throw SMTPProtocolException(remoteHost(), SSTR("too many continuation lines"), line);
            StringDsc text(line.pointer + 4, line.length - 4);
            bool append = true;
            // With enhanced status codes each line repeats the code. It is cut from the
            // continuation lines, so that "250-2.1.0 Ok" and "250 2.1.0 done" join to "250 2.1.0
            // Ok done". A line holding only the code adds nothing.
            if ((_esmtp & Esmtp::EnhancedStatusCodes) && line.length >= 5) {
                int blank = text.indexOf(' ');
                unsigned status = 0;
                StringDsc code(text.pointer, blank < 0 ? text.length : blank);
                if (ReportData::scanStatus(status, code)) {
                    if (blank < 0)
                        append = false;
                    else
                        text = StringDsc(text.pointer + blank + 1, text.length - blank - 1);
                }
            }
            if (append)
                _reply.append(' ').append(text);
        }
        if (line[3] == '-')
            continue;
        _continuationLines = 0;
        // Turns the '-' of a multi-line reply into a blank. Without this the next call would take
        // its first line for a continuation of this reply.
        _reply.wpointer()[3] = ' ';
        notifyReply(_reply);
        return true;
    }
}

// Reads exactly one line and replaces _reply, where readReply() would join the lines. sayHello()
// needs this to see each keyword line on its own. The marker in the fourth place is left for the
// caller to check.
void SMTPEmailSender::readReplyLine()
{
    _socket.flush();
    StringDsc line;
    _socket.recvCommandLine(line, true);
    checkReplyLine(line);
    _continuationLines = 0;
    _reply = line;
}

bool SMTPEmailSender::replyStartsWith(const char* prefix) const
{
    // A one-digit prefix tests the class of the reply, a longer one such as "420" the exact code.
    return _reply.startsWith(StringDsc(prefix));
}

ReportData SMTPEmailSender::reportFromReply(unsigned status) const
{
    // The caller supplies a failure status as the fallback. The status in the reply replaces it
    // only if both have the same class: a fallback of 4.3.2 can become 4.7.0 but not 5.7.1. It
    // also takes the enhanced status bit, so during greeting and EHLO, while _esmtp is 0, the
    // fallback stands.
    OV_ASSERT_MSG(ReportData::statusType(status) != RepStatusSuccess, "%08X", status);
    if ((_esmtp & Esmtp::EnhancedStatusCodes) && _reply.length > 4) {
        unsigned own = 0;
        if (ReportData::scanStatus(own, StringDsc(_reply.pointer + 4, _reply.length - 4)) &&
            ReportData::statusType(own) == ReportData::statusType(status))
            status = own;
    }
    return ReportData(status, remoteHost(), _reply);
}

// ---- connection set-up ----

void SMTPEmailSender::readGreeting()
{
    setState(StateGreeting);
    // Must precede the read, as the deadline for the greeting is taken from this value.
    setReadTimeout(_greetingTimeout);
    readReply(true);
    _greeting = _reply;
    if (replyStartsWith("2")) {
        int stars = 0;
        for (int i = 0; i < _greeting.length; ++i)
            stars += _greeting[i] == '*';
        // Ten or more asterisks anywhere in the greeting line mark it as masked.
        _maskedGreeting = stars >= 10;
        setReadTimeout(_commandTimeout);
        return;
    }
    // Has to be tested before the general "4", which would match this code too.
    if (replyStartsWith("420"))
        throw Smtp420GreetingException(_greeting, remoteHost());
    if (replyStartsWith("4"))
        throw SMTPServiceUnavailableException(_reply, remoteHost(), reportFromReply(Status_4_3_2));
    if (replyStartsWith("5"))
        throw SMTPServiceDeniedException(_reply, remoteHost());
    throwProtocol(SSTR("Unexpected greeting code"));
}

void SMTPEmailSender::sayHello()
{
    setState(StateHello);
    // Drops what an earlier EHLO offered. If this one is refused or fails midway the value stays
    // 0, and no extension counts as available.
    _esmtp = 0;
    String command(SSTR("EHLO "));
    command.append(_socket.getLocalHost().hostName);
    _socket.sendCommand(command);
    // Read line by line, but bounded as one reply.
    _socket.flush();
    // Stays in force to the end of the method, so a refused EHLO and the HELO after it share one
    // time limit.
    ReplyDeadline deadline(*this, true);
    readReplyLine();
    if (replyStartsWith("2")) {
        // A copy, since each further line overwrites _reply. The joined text is meant for
        // notifyReply(); the first line is not searched for keywords.
        String reported(_reply);
        if (reported.length > 3)
            reported.wpointer()[3] = ' ';
        int lines = 1;
        int bytes = _reply.length;
        unsigned offered = 0;
        while (_reply[3] == '-') {
            readReplyLine();
            bytes += _reply.length;
            // Both limits include the first line, so a peer cannot keep the session here with an
            // endless reply.
            if (++lines > maxEhloLines || bytes > maxEhloBytes)
                throwProtocol(SSTR("EHLO reply too long"));
            StringDsc keyword(_reply.pointer + 4, _reply.length - 4);
            reported.append(' ').append(keyword);
            offered |= ehloBits(keyword);
        }
        // Assigned only once the whole reply is read, so a broken reply leaves no partial set of
        // extensions.
        _esmtp = offered;
        notifyReply(reported);
        return;
    }
    if (_reply[3] == '-') {
        // The rest of a refusal, read as one reply.
        readReply(true);
    } else {
        notifyReply(_reply);
    }
    // A transient refusal ends the attempt; any other refusal of EHLO leads to a second try with
    // HELO.
    if (replyStartsWith("4"))
        throw SMTPServiceUnavailableException(_reply, remoteHost(), reportFromReply(Status_4_3_2));
    String helo(SSTR("HELO "));
    helo.append(_socket.getLocalHost().hostName);
    _socket.sendCommand(helo);
    readReply(true);
    if (replyStartsWith("2"))
        return;
    if (replyStartsWith("4"))
        throw SMTPServiceUnavailableException(_reply, remoteHost(), reportFromReply(Status_4_3_2));
    if (replyStartsWith("5"))
        throw SMTPServiceDeniedException(_reply, remoteHost());
    throwProtocol(SSTR("Unexpected response to HELO command"));
}

void SMTPEmailSender::startTls()
{
    // With peer verification a connection that cannot be verified is never
    // used, as if TLS were required.
    bool required = _requireStartTls || _verifyTlsPeer;
    // Not offered: an error if TLS is required, otherwise the session goes on in clear text and
    // _tlsActive stays false.
    if ((_esmtp & Esmtp::StartTls) == 0) {
        if (required)
            throw SMTPServiceUnavailableException::orvnDiag(SSTR("STARTTLS required but not available"),
                                                            Status_4_7_4, remoteHost());
        return;
    }
    _socket.sendCommand(SSTR("STARTTLS"));
    readReply(true);
    if (!replyStartsWith("2")) {
        if (required)
            throw SMTPServiceUnavailableException::orvnDiag(quotedReply("STARTTLS failed with", _reply), Status_4_7_0,
                                                            remoteHost());
        return;
    }
    try {
        if (_verifyTlsPeer) {
            Ptr<SSLContext> context(new SSLContext());
            // The certificate is checked against the name of the host being connected to.
            context->setPeerVerification(true, remoteHost().hostName);
            _socket.startTls(context);
        } else {
            _socket.startTls();
        }
        _esmtpUsed |= Esmtp::StartTls;
        _tlsActive = true;
        // Pipelining stays off on a TLS connection, whatever the EHLO below offers. This relies on
        // connect() setting the flag before it calls startTls().
        _pipelining = false;
    } catch (const SSLException& e) {
        if (required) {
            String text(SSTR("STARTTLS required but failed: "));
            text.append(e.toString());
            throw SMTPServiceUnavailableException::orvnDiag(text, Status_4_7_1, remoteHost());
        }
    }
    // The extensions announced before TLS no longer count after the handshake; the server must
    // state them again on the encrypted connection.
    sayHello();
}

void SMTPEmailSender::sendAuthResponse(const StringDsc& response)
{
    // Carries credentials, so it goes through sendConfidential rather than sendCommand.
    _socket.sendConfidential(Base64Encoder::encode(response));
}

void SMTPEmailSender::expectAuthContinue(const char* failureLead)
{
    // Only a 3xx reply asks for the next step. Any other becomes a 4.7.0 failure that quotes the
    // reply.
    readReply(true);
    if (!replyStartsWith("3"))
        throw SMTPServiceUnavailableException::orvnDiag(quotedReply(failureLead, _reply), Status_4_7_0,
                                                        remoteHost());
}

void SMTPEmailSender::authenticate()
{
    enum { CramMd5, Plain, Login } mechanism;
    // PLAIN and LOGIN reveal the password to whoever can read the connection, as Base64 hides
    // nothing. They need TLS or the explicit setting.
    bool clearTextAllowed = _tlsActive || _useUnencryptedPlainAuth;
    // The order is the preference: CRAM-MD5 first, even under TLS, then PLAIN, then LOGIN.
    // DIGEST-MD5 is recognized in the EHLO reply but has no branch here, so a server offering
    // nothing else ends in "No usable authentication methods".
    if (_esmtp & Esmtp::AuthCramMd5) {
        mechanism = CramMd5;
        _esmtpUsed |= Esmtp::AuthCramMd5;
    } else if ((_esmtp & Esmtp::AuthPlain) && clearTextAllowed) {
        mechanism = Plain;
        _esmtpUsed |= Esmtp::AuthPlain;
    } else if ((_esmtp & Esmtp::AuthLogin) && clearTextAllowed) {
        mechanism = Login;
        _esmtpUsed |= Esmtp::AuthLogin;
    } else {
        throw SMTPServiceUnavailableException::orvnDiag(SSTR("No usable authentication methods"), Status_4_7_4,
                                                        remoteHost());
    }
    _esmtpUsed |= Esmtp::Auth;

    if (mechanism == CramMd5) {
        _socket.sendCommand(SSTR("AUTH CRAM-MD5"));
        expectAuthContinue("AUTH CRAM-MD5 failed with");
        String challenge;
        try {
            challenge = Base64Decoder::decode(StringDsc(_reply.pointer + 4, _reply.length - 4));
        } catch (const Exception& e) {
            // A lone "*" cancels the exchange, so the server answers and the session can still be
            // ended with QUIT.
            _socket.sendConfidential(SSTR("*"));
            readReply(true);
            // Copied before close(), because the reply to QUIT overwrites _reply.
            String cancelReply(_reply);
            close();
            String description(SSTR("Syntax error in challenge: "));
            description.append(e.getMessage());
            throw SMTPProtocolException(remoteHost(), description, cancelReply);
        }
        // The password only serves as the key of a digest over the challenge and is not sent
        // itself. The answer is the user name, a blank and the digest in lower-case hex.
        KeyedMd5 hmac(_password);
        hmac.update(reinterpret_cast<const unsigned char*>(challenge.pointer), static_cast<unsigned>(challenge.length));
        String response(_user);
        response.append(' ').append(lowerHex(hmac.final()));
        sendAuthResponse(response);
    } else if (mechanism == Plain) {
        _socket.sendCommand(SSTR("AUTH PLAIN"));
        expectAuthContinue("AUTH PLAIN failed with");
        String response;
        // The first field, the identity to act as, is left empty. User "bob" with password "pw"
        // gives 7 bytes: NUL, bob, NUL, pw.
        response.append('\0').append(_user).append('\0').append(_password);
        sendAuthResponse(response);
    } else {
        _socket.sendCommand(SSTR("AUTH LOGIN"));
        expectAuthContinue("AUTH LOGIN failed with");
        // User name and password each answer a 3xx prompt; the text of the prompts is not
        // examined.
        sendAuthResponse(_user);
        expectAuthContinue("AUTH LOGIN failed with");
        sendAuthResponse(_password);
    }
    readReply(true);
    if (!replyStartsWith("2"))
        throw SMTPServiceUnavailableException::orvnDiag(quotedReply("AUTH failed with", _reply), Status_4_7_0,
                                                        remoteHost());
    _authenticated = true;
}

void SMTPEmailSender::connect(const SMTPHost& local, const SMTPHost& remote, int connectTimeoutMs)
{
    // The sender is reused for further connections, so everything learned from the previous
    // session is cleared first.
    _reply = String();
    _greeting = String();
    _continuationLines = 0;
    _maskedGreeting = false;
    _esmtpUsed = 0;
    _esmtp = 0;
    _resetNeeded = false;
    _tlsActive = false;
    _authenticated = false;
    _recipientFailures = 0;
    setState(StateConnecting);
    // Outside the try block: if this fails, _connected is still false and there is no session to
    // end.
    _socket.connect(local, remote, connectTimeoutMs);
    _connected = true;
    setReadTimeout(_commandTimeout);
    _socket.setWriteTimeout(_commandTimeout);
    try {
        readGreeting();
        sayHello();
        // Taken from the first EHLO and before startTls(), which switches it off again.
        _pipelining = (_esmtp & Esmtp::Pipelining) != 0;
        // Collects bits that a later sayHello() would clear: the EHLO after TLS or authentication
        // need not repeat STARTTLS or the mechanisms. They are added back at the end, so _esmtp
        // shows all that was offered.
        unsigned extra = 0;
        if (_useStartTls || _verifyTlsPeer) {
            startTls();
            if (_tlsActive)
                extra = Esmtp::StartTls;
        }
        // Either one being set is enough to require authentication; with both empty the step is
        // skipped.
        if (!_user.isEmpty() || !_password.isEmpty()) {
            authenticate();
            extra |= _esmtp & (Esmtp::AuthPlain | Esmtp::AuthCramMd5 | Esmtp::AuthLogin);
            if (_alwaysSendEhloAfterAuth)
                sayHello();
        }
        _esmtp |= extra;
    } catch (const SMTPServiceUnavailableException&) {
        close();
        throw;
    } catch (const SMTPServiceDeniedException&) {
        close();
        throw;
    } catch (const BounceQueueException&) {
        close();
        throw;
    } catch (const SkipMxException&) {
        close();
        throw;
    } catch (const IOException&) {
        abortConnection();
        throw;
    }
}

// Ends the session politely if one is open; otherwise only the state changes. The content of the
// reply to QUIT does not matter, and I/O errors are swallowed, since the connection is given up in
// any case.
void SMTPEmailSender::close()
{
    setState(StateClosing);
    if (_connected) {
        try {
            _socket.sendCommand(SSTR("QUIT"));
            readReply(true);
            _socket.abort();
        } catch (const SocketTimeoutException&) {
            abortConnection();
        } catch (const InterruptedIOException&) {
            abortConnection();
            // An interruption is passed on so that the running thread learns of it, but only after
            // the connection has been dropped.
            throw;
        } catch (const IOException&) {
            abortConnection();
        }
    }
    _connected = false;
}

// Drops the connection without QUIT, for sessions that are broken or out of step. A second call
// does not touch the socket again.
void SMTPEmailSender::abortConnection()
{
    setState(StateClosing);
    // The final reply can no longer arrive on this connection.
    setAwaitingFinalReply(false);
    if (_connected) {
        // Cleared first, so that the sender does not count as connected even if the socket's
        // abort() throws.
        _connected = false;
        _socket.abort();
    }
}
