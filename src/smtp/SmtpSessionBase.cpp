/*
 * Runs the part of an SMTP session that does not depend on the message store: it recognises
 * commands, answers the simple ones, performs AUTH and reads message data off the connection.
 * processLine passes a line to handleCommand, whose result tells whether the session goes on;
 * handlers refuse by throwing SMTPCommandException, which becomes a reply in replyToError or, for
 * RCPT and XDFN without XACK, a pending reply for the data command. Several replies are left
 * unflushed so that pipelined commands are answered in one batch, and recvClientLine flushes
 * before it waits. HELO, EHLO and QUIT also reset the transaction.
 */
#include "smtp/SmtpSessionBase.h"

#include <ctime>

#include "config/EmailAddress.h"
#include "crypto/KeyedMd5.h"
#include "crypto/OpenSSL.h"
#include "io/LineSplitter.h"
#include "lang/CharSet.h"
#include "lang/Mutex.h"
#include "net/Base64Decoder.h"
#include "net/Base64Encoder.h"
#include "spool/DotUnescapingLineWriter.h"
#include "spool/SpoolFormat.h"

namespace {

// Takes the bytes of a BDAT chunk that must leave the connection but are not kept.
class NullOutputStream : public OutputStream {
public:
    void write(const StringDsc&) override {}
    void flush() override {}
};

// Ends a line also at a lone CR inside it, as BDAT content and delivery do,
// so that every later reader sees the lines reception saw.
class LoneCrSplitter : public LineWriter {
public:
    explicit LoneCrSplitter(LineWriter& next) : _split(next) {}

    void write(const StringDsc& text) override { _split.write(text); }
    void writeln(const StringDsc& text) override
    {
        // The line goes in as plain bytes with its end as "\n", because the splitter finds the
        // line ends itself, those inside the text included.
        _split.write(text);
        _split.write(SSTR("\n"));
    }

private:
    LineSplitter _split;
};

// Passes lines on, except that a line of a single dot is held back: whether
// it ends the data depends on the line ends around it.
class DotLineHolder : public LineWriter {
public:
    explicit DotLineHolder(LineWriter& next) : _next(next), _inLine(false), heldDot(false) {}

    void write(const StringDsc& text) override
    {
        if (!text.isEmpty())
            _inLine = true;
        _next.write(text);
    }
    void writeln(const StringDsc& text) override
    {
        // A dot that follows earlier pieces of the same line is the tail of a longer line, such as
        // "x" and then ".", and is ordinary text.
        if (!_inLine && text.length == 1 && text[0] == '.')
            heldDot = true;
        else
            _next.writeln(text);
        _inLine = false;
    }

private:
    LineWriter& _next;
    bool _inLine;

public:
    bool heldDot;
};


// Several names can share one command: XLSMTP-ACKRCPT is handled as XACK, and verbs listed as
// Unsupported get 502 where an unknown word gets 500.
struct CommandName {
    const char* name;
    int command;
};

}  // namespace

SmtpSessionBase::Command SmtpSessionBase::recognise(const StringDsc& line, int& wordLength)
{
    static const CommandName names[] = {
        {"AUTH", Auth}, {"BDAT", Bdat}, {"DATA", Data}, {"EHLO", Ehlo}, {"ETRN", Unsupported},
        {"EXPN", Unsupported}, {"HELO", Helo}, {"HELP", Help}, {"MAIL", Mail}, {"NOOP", Noop},
        {"QUIT", Quit}, {"RCPT", Rcpt}, {"RSET", Rset}, {"SAML", Unsupported}, {"SEND", Unsupported},
        {"SOML", Unsupported}, {"TURN", Unsupported}, {"VRFY", Unsupported}, {"XACK", Xack},
        {"XDFN", Xdfn}, {"XLSMTP-ACKRCPT", Xack}, {"XMRG", Xmrg}, {"XPRT", Xprt},
    };
    int space = line.indexOf(' ');
    // Only a space ends the command word; with a tab after it, "MAIL" is an unknown command. An
    // empty line or a leading space gives length 0 and is refused below.
    wordLength = space < 0 ? line.length : space;
    if (wordLength == 0)
        throw SMTPCommandException(SSTR("500 5.5.1"), SSTR("no command entered"));
    StringDsc word(line.pointer, wordLength);
    char first = word[0];
    if (first >= 'a' && first <= 'z')
        first = static_cast<char>(first - 'a' + 'A');
    for (const CommandName& n : names) {
        if (n.name[0] == first && word.equalsIgnoreCase(n.name))
            return static_cast<Command>(n.command);
    }
    throw SMTPUnknownCommandException(SSTR("500 5.5.1"), SSTR("command unknown"));
}

// Returns false when the session must end. Cases without a flush here leave their reply in the
// socket's buffer, so a new command that makes the client wait needs either a flush or a following
// recvClientLine.
bool SmtpSessionBase::handleCommand(const StringDsc& line)
{
    int wordLength;
    const SourceSettings& source = getSourceSettings();
    switch (recognise(line, wordLength)) {
    case Auth:
        if (!source.allowAuth.value)
            throw SMTPCommandException(SSTR("550 5.7.0"), SSTR("not allowed from this source"));
        return handleAuth(line);
    case Bdat:
        handleBdat(line);
        break;
    case Data:
        handleData();
        _socket.flush();
        break;
    case Ehlo:
        handleEhlo(line);
        _socket.flush();
        break;
    case Helo:
        handleHelo(line, wordLength);
        break;
    case Help: {
        String reply(SSTR("214 2.0.0 try reading the RFCs: "));
        reply.append(helpPage);
        _socket.sendCommand(reply);
        _socket.flush();
        break;
    }
    case Mail:
        if (source.requireAuth.value && !_authenticated)
            throw SMTPCommandException(SSTR("530 5.7.0"), SSTR("authentication required"));
        handleMail(line);
        break;
    case Noop:
        _socket.sendCommand(SSTR("250 2.0.0 NOOP ok"));
        _socket.flush();
        break;
    case Quit: {
        reset();
        String reply(SSTR("221 2.0.0 "));
        reply.append(_hostname).append(SSTR(" says goodbye"));
        _socket.sendCommand(reply);
        _socket.flush();
        return false;
    }
    case Rcpt:
        // A refused recipient leaves the transaction open, so the client can go on with other
        // recipients; XDFN below asks for a reset when its refusal is reported at once.
        withDeferral(line, false, &SmtpSessionBase::handleRcpt);
        break;
    case Rset:
        handleRset();
        break;
    case Xmrg:
        // Authentication is checked before the merge permission.
        if (source.requireAuth.value && !_authenticated)
            throw SMTPCommandException(SSTR("530 5.7.0"), SSTR("authentication required"));
        // Either permission is enough; handleEhlo announces the merge extension under the same
        // condition, and the two have to stay in step.
        if (!source.allowMailmerge.value && !source.alwaysAllowApiSubmission.value)
            throw SMTPCommandException(SSTR("550 5.7.0"), SSTR("not allowed from this source"));
        handleMail(line);
        break;
    case Xdfn:
        withDeferral(line, true, &SmtpSessionBase::handleXdfn);
        break;
    case Xprt:
        handleXprt(line);
        _socket.flush();
        break;
    case Xack:
        handleXack(line);
        break;
    case Unsupported:
        throw SMTPUnsupportedCommandException(SSTR("502 5.5.1"), SSTR("command not supported"));
    }
    return true;
}

// Callers run this before they store the name, so a refused greeting leaves the earlier
// _clientName in place. The parser's exception is rethrown as a 501 refusal, which gives the
// client an answer.
void SmtpSessionBase::checkClientName(const StringDsc& name)
{
    try {
        controlChars.checkDoesntContain(name, SSTR("in host name"));
    } catch (const ParseException& e) {
        throw SMTPSyntaxErrorException(SSTR("501 5.5.2"), e.getMessage());
    }
}

void SmtpSessionBase::handleHelo(const StringDsc& line, int wordLength)
{
    // Takes the first word after the command and ignores the rest: "HELO  mx extra" gives "mx".
    // Without an argument the name is empty and is still accepted.
    int start = wordLength;
    while (start < line.length && line[start] == ' ')
        ++start;
    int end = line.indexOf(' ', start);
    if (end < 0)
        end = line.length;
    StringDsc name(line.pointer + start, end - start);
    checkClientName(name);
    _clientName = name;
    String reply(SSTR("250 "));
    reply.append(_hostname).append(SSTR(" says hello"));
    _socket.sendCommand(reply);
    _socket.flush();
    // A repeated greeting abandons the transaction in progress; handleEhlo ends the same way.
    reset();
}

// Switches between immediate and deferred refusals of RCPT and XDFN, which withDeferral reads from
// _xack. A missing argument is empty, matches neither word and is refused with 501.
void SmtpSessionBase::handleXack(const StringDsc& line)
{
    int start = line.indexOf(' ');
    if (start < 0)
        start = line.length;
    while (start < line.length && (line[start] == ' ' || line[start] == '\t'))
        ++start;
    int end = start;
    while (end < line.length && line[end] != ' ' && line[end] != '\t')
        ++end;
    StringDsc argument(line.pointer + start, end - start);
    if (argument.equalsIgnoreCase("on")) {
        _xack = true;
    } else if (argument.equalsIgnoreCase("off")) {
        _xack = false;
    } else {
        String message(SSTR("invalid argument "));
        message.appendQuoted(argument);
        throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), message);
    }
    _socket.sendCommand(SSTR("250 2.0.0 ok"));
}

// With _xack set, the refusal travels on to processLine and is sent at once. Otherwise nothing is
// sent here and the exception ends here: after a 550 and then a 452, the 550 is what the data
// command will report.
void SmtpSessionBase::withDeferral(const StringDsc& line, bool resetFirst,
                                         void (SmtpSessionBase::*handler)(const StringDsc&))
{
    try {
        (this->*handler)(line);
    } catch (const SMTPCommandException& e) {
        if (_xack) {
            if (resetFirst)
                reset();
            throw;
        }
        // One refused recipient fails the whole transaction at its data
        // command; only the first refusal is kept.
        if (_pendingReply.isEmpty())
            _pendingReply = e.replyFor(line);
    }
}

// Only SMTPCommandException is turned into a reply; other exceptions, such as a socket failure,
// leave the method. AUTH may read further client lines before it throws, so the error reply is
// built from _commandLine and not from what was read last.
bool SmtpSessionBase::processLine(const StringDsc& received)
{
    _commandLine = received;
    try {
        return handleCommand(_commandLine);
    } catch (const SMTPCommandException& e) {
        return replyToError(e, _commandLine);
    }
}

bool SmtpSessionBase::replyToError(const SMTPCommandException& e, const StringDsc& line)
{
    // With this setting a temporary refusal closes the session without any reply: a "452 4.5.3" is
    // never sent, while a "550 5.7.0" is answered as usual.
    if (e.getCode().startsWith(SSTR("4")) && getSourceSettings().disconnectOnTransientError.value)
        return false;
    _socket.sendCommand(e.replyIn(line));
    _socket.flush();
    return true;
}

// Lines pass from the socket through the holder, the dot unescaper and the lone CR splitter to the
// target. Splitting comes last so that "a\r." is one line while dots are judged: it does not end
// the data, and the target gets "a" and "." as two lines.
void SmtpSessionBase::recvDATA(LineWriter& target)
{
    LoneCrSplitter lines(target);
    DotUnescapingLineWriter unescaper(lines);
    DotLineHolder holder(unescaper);
    // The data begins after the CR LF of the DATA command.
    bool previousCrLf = true;
    while (!unescaper.atEndOfData()) {
        // recvLine reports whether the line ended in CR LF. In "a\n.\r\n" the dot's own line does
        // but the line before does not, so ".." is handed on, the unescaper removes one dot and a
        // "." is stored. Ending the data there would turn the rest of the message into commands.
        bool crLf = _socket.recvLine(holder);
        if (holder.heldDot) {
            holder.heldDot = false;
            // Not a proper end: the line of one dot is text, as if stuffed.
            unescaper.writeln(crLf && previousCrLf ? SSTR(".") : SSTR(".."));
        }
        previousCrLf = crLf;
    }
}

// Uses the same reader as a stored message, so refused data ends at exactly the same place and the
// next command is found.
void SmtpSessionBase::skipDATA()
{
    NullLineWriter discard;
    recvDATA(discard);
}

// The chunk follows its command without waiting for a reply, so it has to be read even when
// refused; otherwise its bytes would be taken for commands.
void SmtpSessionBase::skipBDAT(int& size)
{
    NullOutputStream discard;
    _socket.recvChunk(size, discard);
}

// The first call takes a line that is already buffered, which leaves the replies to pipelined
// commands collected. Only when none is complete are they flushed, since the client may be waiting
// for them before it sends more.
void SmtpSessionBase::recvClientLine(StringDsc& line)
{
    if (_socket.recvCommandLine(line, false))
        return;
    _socket.flush();
    // The read time-out bounds the whole line, not each piece of it.
    Socket& socket = *_socket.getSocket();
    const int timeoutMs = socket.getHandle()->getReadTimeout();
    // Without a read time-out there is nothing to derive a deadline from, so the read waits
    // without one.
    if (timeoutMs <= 0) {
        _socket.recvCommandLine(line, true);
        return;
    }
    // With a time-out of 60000 ms, a client sending one byte every 50 seconds would satisfy each
    // single read, yet the deadline still ends the line after a minute.
    socket.setReadDeadline(WaitingTime(timeoutMs));
    try {
        _socket.recvCommandLine(line, true);
    } catch (...) {
        // The deadline is lifted on failure as well as on success, because it belongs to the
        // socket and would otherwise cut off later reads such as message data.
        socket.setReadDeadline(WaitingTime::indefinite());
        throw;
    }
    socket.setReadDeadline(WaitingTime::indefinite());
}

// ---- EHLO and AUTH ---------------------------------------------------------

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The first word after the command word (possibly empty); rest, when
// given, receives what follows it after its blanks.
StringDsc argumentOf(const StringDsc& line, StringDsc* rest = nullptr)
{
    int i = 0;
    while (i < line.length && !isBlank(line[i]))
        ++i;
    while (i < line.length && isBlank(line[i]))
        ++i;
    int start = i;
    while (i < line.length && !isBlank(line[i]))
        ++i;
    StringDsc word(line.pointer + start, i - start);
    // For "AUTH PLAIN  abc" the word is "PLAIN" and rest is "abc". Both refer to the bytes of
    // line, which must stay unchanged while they are used.
    if (rest) {
        while (i < line.length && isBlank(line[i]))
            ++i;
        *rest = StringDsc(line.pointer + i, line.length - i);
    }
    return word;
}

String decodeBase64(const StringDsc& text)
{
    // Malformed input from the client becomes a 501 refusal, so it costs the command and not the
    // session.
    try {
        return Base64Decoder::decode(text);
    } catch (const Exception& e) {
        String message(SSTR("invalid base64 encoding: "));
        message.append(e.getMessage());
        throw SMTPCommandException(SSTR("501 5.5.2"), message);
    }
}

// Equal length and bytes, in time that does not depend on where they differ.
bool sameSecret(const StringDsc& a, const StringDsc& b)
{
    // The early return depends on the length alone, which for the CRAM-MD5 digest compared in
    // handleAuth is a fixed 32 characters.
    if (a.length != b.length)
        return false;
    unsigned char difference = 0;
    for (int i = 0; i < a.length; ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

String lowerHex(const StringDsc& bytes)
{
    static const char digits[] = "0123456789abcdef";
    String text;
    for (int i = 0; i < bytes.length; ++i) {
        // Without the unsigned conversion a byte above 127 could be negative and index outside
        // digits; 0xA7 gives "a7". The digits have to be lower case, as CRAM-MD5 clients send them
        // and sameSecret compares exact bytes.
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        text.append(digits[b >> 4]).append(digits[b & 0x0F]);
    }
    return text;
}

}  // namespace

String SmtpSessionBase::loggable(const StringDsc& text)
{
    static const char digits[] = "0123456789ABCDEF";
    // The limit applies to the input, so the result can be up to four times as long: a line feed
    // becomes the four characters "\x0A".
    int length = text.length < loggableLength ? text.length : loggableLength;
    String result;
    for (int i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c > 126)
            result.append(SSTR("\\x")).append(digits[c >> 4]).append(digits[c & 0x0F]);
        else
            result.append(static_cast<char>(c));
    }
    return result;
}

void SmtpSessionBase::handleEhlo(const StringDsc& line)
{
    StringDsc name = argumentOf(line);
    checkClientName(name);
    _clientName = name;
    _ehlo = true;
    // What is announced from here on depends on the source's settings. Every line but the last has
    // a hyphen after 250, so a new extension must be added before the final "250 DSN".
    const SourceSettings& source = getSourceSettings();
    String hello(SSTR("250-"));
    hello.append(_hostname).append(SSTR(" says hello"));
    _socket.sendCommand(hello);
    _socket.sendCommand(SSTR("250-ENHANCEDSTATUSCODES"));
    _socket.sendCommand(SSTR("250-PIPELINING"));
    _socket.sendCommand(SSTR("250-CHUNKING"));
    _socket.sendCommand(SSTR("250-8BITMIME"));
    if (source.allowAuth.value) {
        // handleAuth refuses PLAIN and LOGIN under the same setting, so the list names just what
        // it will accept.
        StringDsc mechanisms =
            source.allowUnencryptedPlainAuth.value ? SSTR("CRAM-MD5 PLAIN LOGIN") : SSTR("CRAM-MD5");
        String auth(SSTR("250-AUTH "));
        auth.append(mechanisms);
        _socket.sendCommand(auth);
        // Repeats the list in the "AUTH=" form for clients that do not understand the standard
        // one.
        if (source.brokenAuthClients.value) {
            String twin(SSTR("250-AUTH="));
            twin.append(mechanisms);
            _socket.sendCommand(twin);
        }
    }
    _socket.sendCommand(SSTR("250-XACK"));
    if (source.allowMailmerge.value || source.alwaysAllowApiSubmission.value) {
        if (source.oldMailmergeProtocol.value) {
            _socket.sendCommand(SSTR("250-XLSMTP-ACKRCPT"));
            _socket.sendCommand(SSTR("250-XLSMTP-MMERGE"));
        } else {
            _socket.sendCommand(SSTR("250-XMRG"));
        }
    }
    String size(SSTR("250-SIZE "));
    // The announced figure is the limit in force after the spool format's own bound, not simply
    // the configured one.
    size.append(static_cast<unsigned>(SpoolFormat::messageSizeLimit(source.maxMessageSize.value)));
    _socket.sendCommand(size);
    _socket.sendCommand(SSTR("250-VERP"));
    _socket.sendCommand(SSTR("250 DSN"));
    reset();
}

// Gives a text such as "<00000012@host>", with the number padded to eight digits. Random bits are
// mixed with the time so that challenges differ, as an answer recorded earlier must not fit a
// later one.
String SmtpSessionBase::cramChallenge()
{
    String challenge(SSTR("<"));
    challenge.appendZeroPaddedHex32(OpenSSL::random() ^ static_cast<uint32_t>(::time(nullptr)));
    challenge.append('@').append(_hostname).append('>');
    return challenge;
}

// Sends one 334 prompt and returns the decoded answer. The challenge itself stays unencoded with
// the caller, which needs that form for the CRAM-MD5 digest.
String SmtpSessionBase::doAuthChallenge(const StringDsc& challenge)
{
    String line(SSTR("334 "));
    line.append(Base64Encoder::encode(challenge));
    _socket.sendCommand(line);
    _socket.flush();
    StringDsc answer;
    recvClientLine(answer);
    // A lone "*" is the client's way to give up, and it has to be caught before decoding, where it
    // would be reported as bad base64.
    if (answer.length == 1 && answer[0] == '*')
        throw SMTPCommandException(SSTR("501 5.5.2"), SSTR("authentication cancelled"));
    return decodeBase64(answer);
}

bool SmtpSessionBase::handleAuth(const StringDsc& line)
{
    if (_authenticated) {
        _socket.sendCommand(SSTR("503 5.5.1 command out of sequence: already authenticated"));
        return true;
    }
    StringDsc initial;
    StringDsc mechanism = argumentOf(line, &initial);
    enum { Login, Plain, Cram } kind;
    String challenge;
    if (mechanism.equalsIgnoreCase("LOGIN") || mechanism.equalsIgnoreCase("PLAIN")) {
        // Both mechanisms reveal the password to anyone who can read the connection, so they are
        // refused before any prompt is sent.
        if (!getSourceSettings().allowUnencryptedPlainAuth.value) {
            _socket.sendCommand(SSTR("538 5.7.11 encryption required for requested mechanism"));
            return true;
        }
        kind = mechanism.equalsIgnoreCase("LOGIN") ? Login : Plain;
        if (kind == Login)
            challenge = SSTR("Username:");
    } else if (mechanism.equalsIgnoreCase("CRAM-MD5")) {
        kind = Cram;
        // An answer sent along with the command cannot belong to a challenge the client has not
        // seen, so it is discarded and the challenge is always sent.
        initial = StringDsc();
        challenge = cramChallenge();
    } else {
        _socket.sendCommand(SSTR("504 5.5.4 unsupported mechanism"));
        return true;
    }

    String answer;
    // Text after the mechanism saves a round trip: "AUTH LOGIN dXNlcg==" supplies "user" as the
    // name and only the password is asked for. A single "=" stands for an empty answer, so nothing
    // is decoded and no prompt is sent.
    if (initial.isEmpty())
        answer = doAuthChallenge(challenge);
    else if (!(initial.length == 1 && initial[0] == '='))
        answer = decodeBase64(initial);

    String user;
    String secret;
    // PLAIN: an authorization identity other than the user, whom no user may
    // act as, fails as a wrong password does.
    bool foreignIdentity = false;
    if (kind == Login) {
        user = answer;
        secret = doAuthChallenge(SSTR("Password:"));
    } else if (kind == Plain) {
        // authorization identity NUL user NUL password
        int first = answer.indexOf('\0');
        // For NUL "bob" NUL "pw", first is 0 and second is 4, giving a name of 3 bytes and a
        // password of 2. With one NUL the password stays empty; with none the name does too, and
        // the checks below decide.
        if (first >= 0) {
            int second = answer.indexOf('\0', first + 1);
            if (second < 0) {
                user = StringDsc(answer.pointer + first + 1, answer.length - first - 1);
            } else {
                user = StringDsc(answer.pointer + first + 1, second - first - 1);
                secret = StringDsc(answer.pointer + second + 1, answer.length - second - 1);
            }
            // An empty identity means the user itself, and naming the same user explicitly is
            // equally accepted.
            foreignIdentity = first > 0 && !StringDsc(answer.pointer, first).equals(user);
        }
    } else {
        // The answer is the user name, blanks and the digest; anything after the digest is
        // ignored.
        int blank = 0;
        while (blank < answer.length && !isBlank(answer[blank]))
            ++blank;
        user = StringDsc(answer.pointer, blank);
        int start = blank;
        while (start < answer.length && isBlank(answer[start]))
            ++start;
        int end = start;
        while (end < answer.length && !isBlank(answer[end]))
            ++end;
        secret = StringDsc(answer.pointer + start, end - start);
    }

    Ptr<SmtpUser> account = getSmtpUser(user);
    bool valid = false;
    // An unknown user, one who may not log in, a foreign identity and a wrong password all end in
    // the same refusal, so the client cannot tell which it was.
    if (account && account->canLogIn() && !foreignIdentity) {
        if (kind == Cram) {
            // The password is the key and the challenge the message, so this mechanism needs the
            // account's password itself, whereas the others only ask the account to check one.
            KeyedMd5 mac(account->getPassword());
            mac.update(reinterpret_cast<const unsigned char*>(challenge.pointer),
                       static_cast<unsigned>(challenge.length));
            valid = sameSecret(lowerHex(mac.final()), secret);
        } else {
            valid = account->checkPassword(secret);
        }
    }
    if (!valid) {
        if (_trace) {
            String text(SSTR("Authentication failed for user "));
            // The name comes from the client, so its length in the log is bounded.
            text.appendQuoted(StringDsc(user.pointer, user.length < loggableLength ? user.length : loggableLength));
            text.append(SSTR(" from "));
            text.append(_socket.getRemoteHost().address.toString());
            _trace->write(text);
        }
        return refuseCredentials();
    }
    // The hook runs before the flag is set: if it throws, the session remains unauthenticated.
    authenticated(*account);
    _authenticated = true;
    _socket.sendCommand(SSTR("235 2.7.0 authentication succeeded"));
    return true;
}

// Counts wrong credentials over the session; a cancelled exchange or bad base64 throws earlier and
// is not counted. With a limit of 3, two failures get 535 and the third gets 421 and ends the
// session, each after the pause.
bool SmtpSessionBase::refuseCredentials()
{
    ++_authFailures;
    // Only this session waits, on its connection: a stop of the daemon ends
    // the wait as it ends a read, and a client that closes ends it and the
    // session at once. What the client sends meanwhile does not shorten it.
    _socket.pause(static_cast<int>(_authFailurePause));
    if (_authFailures < maxAuthFailures) {
        _socket.sendCommand(SSTR("535 5.7.8 credentials invalid"));
        return true;
    }
    if (_trace) {
        String text(SSTR("SMTP connection from "));
        text.append(_socket.getRemoteHost().address.toString());
        text.append(SSTR(" closed after ")).append(maxAuthFailures).append(SSTR(" authentication failures"));
        _trace->write(text);
    }
    _socket.sendCommand(SSTR("421 4.7.0 too many authentication failures"));
    // The session ends here, so no later read would flush this last reply.
    _socket.flush();
    return false;
}

void SmtpSessionBase::RecipientAdapter::define(const StringDsc& name, const StringDsc& value)
{
    // A variable the recipient rejects becomes a 501 that names it, so it is treated like any
    // other refused command.
    try {
        _recipient->defineVariable(name, value);
    } catch (const IllegalEmailArgumentException& e) {
        String message(SSTR("error defining variable "));
        message.append(name).append(SSTR(": ")).append(e.getMessage());
        throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), message);
    }
}
