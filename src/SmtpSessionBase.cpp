/*
 * Dispatches the command lines of an SMTP session and answers the simple ones directly. recognise
 * maps the first word to a command, and handleCommand checks what the source may do before it
 * calls the handler. Refusals travel as SMTPCommandException, which replyToError turns into a
 * reply; for RCPT and XDFN withDeferral may store the refusal in _pendingReply instead. recvDATA
 * reads message text up to its closing dot, and the skip methods read in the same way but drop
 * what they get.
 */
#include "SmtpSessionBase.h"

#include "DotUnescapingLineWriter.h"

namespace {

class NullLineWriter : public LineWriter {
public:
    void write(const StringDsc&) override {}
    void writeln(const StringDsc&) override {}
};

class NullOutputStream : public OutputStream {
public:
    void write(const StringDsc&) override {}
    void flush() override {}
};

// Passes lines on, except that a line of a single dot is held back: whether
// it ends the data depends on the line ends around it.
class DotLineHolder : public LineWriter {
public:
    explicit DotLineHolder(LineWriter& next) : _next(next), _inLine(false), heldDot(false) {}

    void write(const StringDsc& text) override
    {
        // An empty write does not begin a line.
        if (!text.isEmpty())
            _inLine = true;
        _next.write(text);
    }
    void writeln(const StringDsc& text) override
    {
        // A dot that ends a longer line, begun by earlier writes, is ordinary text and goes
        // through.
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
    // Set for recvDATA, which must clear it after each held line, or the same dot would be
    // replayed after the next one.
    bool heldDot;
};

struct CommandName {
    const char* name;
    int command;
};

}  // namespace

SmtpSessionBase::Command SmtpSessionBase::recognise(const StringDsc& line, int& wordLength)
{
    // XACK has two spellings. The Unsupported entries are known words that handleCommand answers
    // with 502, whereas a word not in the table gets 500.
    static const CommandName names[] = {
        {"AUTH", Auth}, {"BDAT", Bdat}, {"DATA", Data}, {"EHLO", Ehlo}, {"ETRN", Unsupported},
        {"EXPN", Unsupported}, {"HELO", Helo}, {"HELP", Help}, {"MAIL", Mail}, {"NOOP", Noop},
        {"QUIT", Quit}, {"RCPT", Rcpt}, {"RSET", Rset}, {"SAML", Unsupported}, {"SEND", Unsupported},
        {"SOML", Unsupported}, {"TURN", Unsupported}, {"VRFY", Unsupported}, {"XACK", Xack},
        {"XDFN", Xdfn}, {"XLSMTP-ACKRCPT", Xack}, {"XMRG", Xmrg}, {"XPRT", Xprt},
    };
    // Only a space ends the word; a tab stays part of it and makes the command unknown. An empty
    // line or one with a leading space gives length 0.
    int space = line.indexOf(' ');
    wordLength = space < 0 ? line.length : space;
    if (wordLength == 0)
        throw SMTPCommandException(SSTR("500 5.5.1"), SSTR("no command entered"));
    StringDsc word(line.pointer, wordLength);
    char first = word[0];
    if (first >= 'a' && first <= 'z')
        first = static_cast<char>(first - 'a' + 'A');
    for (const CommandName& n : names) {
        // Comparing the upper-cased first letter spares most entries the full comparison, which
        // ignores case.
        if (n.name[0] == first && word.equalsIgnoreCase(n.name))
            return static_cast<Command>(n.command);
    }
    throw SMTPUnknownCommandException(SSTR("500 5.5.1"), SSTR("command unknown"));
}

// Returns false for QUIT alone, once the goodbye has been flushed. Refusals leave as exceptions,
// so the caller has to catch them and reply.
bool SmtpSessionBase::handleCommand(const StringDsc& line)
{
    int wordLength;
    const SourceSettings& source = getSourceSettings();
    switch (recognise(line, wordLength)) {
    case Auth:
        if (!source.allowAuth.value)
            throw SMTPCommandException(SSTR("550 5.7.0"), SSTR("not allowed from this source"));
        handleAuth(line);
        break;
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
        withDeferral(line, false, &SmtpSessionBase::handleRcpt);
        break;
    case Rset:
        handleRset();
        break;
    case Xmrg:
        // Authentication is checked before the merge permission.
        if (source.requireAuth.value && !_authenticated)
            throw SMTPCommandException(SSTR("530 5.7.0"), SSTR("authentication required"));
        // Either permission is enough; XMRG is refused only if both are off.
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

void SmtpSessionBase::handleHelo(const StringDsc& line, int wordLength)
{
    // In "HELO  mx1 x" the name runs from 6 to 9, giving "mx1"; what follows is ignored. A missing
    // name is accepted and leaves the client name empty.
    int start = wordLength;
    while (start < line.length && line[start] == ' ')
        ++start;
    int end = line.indexOf(' ', start);
    if (end < 0)
        end = line.length;
    _clientName = StringDsc(line.pointer + start, end - start);
    String reply(SSTR("250 "));
    reply.append(_hostname).append(SSTR(" says hello"));
    _socket.sendCommand(reply);
    _socket.flush();
    reset();
}

void SmtpSessionBase::handleXack(const StringDsc& line)
{
    // The argument is the first word after the command, set off by spaces or tabs. If there is
    // none it is empty and gets the 501 reply like other bad values.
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
        String message(SSTR("invalid argument \""));
        message.append(argument).append('"');
        throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), message);
    }
    _socket.sendCommand(SSTR("250 2.0.0 ok"));
}

// Runs a handler and decides when its refusal counts. With XACK on, the refusal goes to the caller
// at once; with it off, it is stored and this method returns normally, so the session carries on.
// resetFirst matters only in the first case: a refused XDFN then resets the session before the
// exception leaves.
void SmtpSessionBase::withDeferral(const StringDsc& line, bool resetFirst,
                                         void (SmtpSessionBase::*handler)(const StringDsc&))
{
    try {
        (this->*handler)(line);
    } catch (const SMTPCommandException& e) {
        if (_xack) {
            if (resetFirst)
                reset();
            // Rethrows the original object, so a derived exception type is preserved.
            throw;
        }
        // One refused recipient fails the whole transaction at its data
        // command; only the first refusal is kept.
        if (_pendingReply.isEmpty())
            _pendingReply = e.replyFor(line);
    }
}

// Returns false without sending anything when the code is a transient one, such as 421, and the
// source is set to disconnect on these. Otherwise the reply is flushed and the result is true.
bool SmtpSessionBase::replyToError(const SMTPCommandException& e, const StringDsc& line)
{
    if (e.getCode().startsWith(SSTR("4")) && getSourceSettings().disconnectOnTransientError.value)
        return false;
    _socket.sendCommand(e.replyIn(line));
    _socket.flush();
    return true;
}

void SmtpSessionBase::recvDATA(LineWriter& target)
{
    // Lines pass from the holder to the unescaper to the target. A lone dot ends the data only if
    // both its own line and the line before ended in CR LF. After "a" with a bare LF, the dot is
    // handed on as ".." and reaches the target as the text ".".
    DotUnescapingLineWriter unescaper(target);
    DotLineHolder holder(unescaper);
    // The data begins after the CR LF of the DATA command.
    bool previousCrLf = true;
    while (!unescaper.atEndOfData()) {
        bool crLf = _socket.recvLine(holder);
        if (holder.heldDot) {
            holder.heldDot = false;
            // Not a proper end: the line of one dot is text, as if stuffed.
            unescaper.writeln(crLf && previousCrLf ? SSTR(".") : SSTR(".."));
        }
        // Kept for the next round, because judging a dot also takes the line end before it.
        previousCrLf = crLf;
    }
}

void SmtpSessionBase::skipDATA()
{
    // The data still has to be read to its end, or the rest of the message would be taken for
    // commands.
    NullLineWriter discard;
    recvDATA(discard);
}

void SmtpSessionBase::skipBDAT(int& size)
{
    // The chunk is taken off the connection and dropped, so its bytes are not read as commands.
    NullOutputStream discard;
    _socket.recvChunk(size, discard);
}
