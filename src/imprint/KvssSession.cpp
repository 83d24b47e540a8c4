/*
 * Speaks a line protocol in which the client sends one line and the server answers with +OK or
 * -ERR. The constructor does the whole opening in order (connect, greeting, command list,
 * authentication) and throws if the server refuses a step, so callers never hold a half-opened
 * session. Sending a line restarts the deadline that the reads of its reply run under.
 */
#include "imprint/KvssSession.h"

#include "imprint/KvssException.h"
#include "imprint/SessionTimeout.h"
#include "net/SocketEOFException.h"

namespace {

const StringDsc kCrlf = SSTR("\r\n");
const StringDsc kOk = SSTR("+OK");
const StringDsc kErr = SSTR("-ERR");

}  // namespace

KvssSession::KvssSession(Ptr<KvssConfig const> config, Ptr<TraceSink> trace, Ptr<Socket> socket)
    : _socket(socket), _trace(trace), _timeout(config->getTimeout())
{
    // Set before connecting so that the greeting is traced too.
    if (_trace)
        _socket->setDataTrace(_trace);
    const int timeout = timeoutMilliseconds(_timeout);
    _socket->bind(IpAddress(), 0);
    _socket->connect(config->getHost(), config->getPort(), timeout);
    _socket->setReadTimeout(timeout);
    _socket->setWriteTimeout(timeout);
    startReplyDeadline(*_socket, _timeout);

    String greeting = recvLine();
    if (!greeting.startsWithIgnoreCase(kOk)) {
        String text("KVSS ");
        text.append(getServer()).append(SSTR("'s initial greeting was ")).appendQuoted(greeting);
        throw KvssException(text);
    }
    sendLine(SSTR("CMDLIST"));
    String reply = recvLine();
    if (!reply.startsWithIgnoreCase(kOk))
        throw KvssException(answerText("KVSS ", reply, SSTR("CMDLIST")));
    Ptr<StringSet> commands = parseCommandList(reply);
    if (!commands->contains(SSTR(".F"))) {
        String text("KVSS ");
        text.append(getServer()).append(SSTR(" doesn't support \".F\""));
        throw KvssException(text);
    }
    // Stored before authenticate() runs, which asks hasCommand() and would otherwise find no
    // commands and send nothing.
    _commands = commands;

    authenticate("KVK", config->getAuthKey(), true);
    authenticate("KVE", config->getAuthEntity(), false);
}

KvssSession::~KvssSession() = default;

// "+OK A,B," gives "A" and "B": after the last comma i equals the length, 8, and the loop ends.
// "+OK" without a blank gives an empty set, which the constructor then rejects for lacking ".F".
Ptr<StringSet> KvssSession::parseCommandList(const StringDsc& reply)
{
    Ptr<StringSet> names(new StringSet());
    int i = reply.indexOf(' ');
    if (i < 0)
        return names;
    while (i < reply.length && reply[i] == ' ')
        ++i;
    while (i < reply.length) {
        int end = reply.indexOf(',', i);
        if (end < 0)
            end = reply.length;
        names->add(reply.substring(i, end));
        i = end + 1;
    }
    return names;
}

void KvssSession::authenticate(const CString& command, const String& value, bool secret)
{
    if (value.isEmpty() || !hasCommand(command))
        return;
    String line(command);
    line.append(value);
    if (secret)
        sendUntraced(line);
    else
        sendLine(line);
    String answer = recvLine();
    // A secret is named by its command word alone.
    if (answer.startsWithIgnoreCase(kErr))
        refused(answer, secret ? StringDsc(command) : StringDsc(line));
}

void KvssSession::refused(const String& reply, const StringDsc& command)
{
    // The text is made while the socket is still open, since it includes the remote address and
    // port.
    String text = answerText("KVSS ", reply, command);
    closeSocket();
    throw KvssException(text);
}

String KvssSession::answerText(const char* prefix, const StringDsc& answer, const StringDsc& command) const
{
    String text(prefix);
    text.append(getServer()).append(SSTR(" replied with ")).appendQuoted(answer).append(SSTR(" to "));
    text.appendQuoted(command);
    return text;
}

void KvssSession::sendLine(const StringDsc& line)
{
    _socket->write(line);
    _socket->write(kCrlf);
    _socket->flush();
    startReplyDeadline(*_socket, _timeout);
}

void KvssSession::sendUntraced(const StringDsc& line)
{
    // Data still buffered goes out before the trace is taken off. Both ways out below put the
    // trace back, or later lines would go untraced.
    _socket->flush();
    _socket->setDataTrace(nullptr);
    try {
        sendLine(line);
    } catch (...) {
        _socket->setDataTrace(_trace);
        throw;
    }
    _socket->setDataTrace(_trace);
}

String KvssSession::recvLine()
{
    char* line = nullptr;
    int length = _socket->getLine(line, kLineBuffer);
    if (length < 0)
        throw SocketEOFException();
    // "+OK" with its CR LF has length 5 and is cut to 3. A piece of an overlong line that doesn't
    // end in CR LF comes back unchanged.
    if (length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n')
        length -= 2;
    return String(StringDsc(line, length));
}

bool KvssSession::hasCommand(const StringDsc& name) const
{
    return _commands && _commands->contains(name);
}

String KvssSession::getServer() const
{
    String server = _socket->getRemoteAddress().toString();
    server.append(':').append(_socket->getRemotePort());
    return server;
}

void KvssSession::closeSocket()
{
    try {
        _socket->close();
    } catch (const IOException&) {
    }
}

void KvssSession::close()
{
    // QUIT is a courtesy: if the server is gone, the IOException is dropped and the socket is
    // closed all the same.
    try {
        sendLine(SSTR("QUIT"));
        recvLine();
    } catch (const IOException&) {
    }
    closeSocket();
}
