/*
 * Turns the header of one message into a series of signing commands and gathers the header lines
 * the server sends back. Written data runs through the line splitter and the email parser into the
 * handler, which keeps the few fields that the commands need. The first getter calls finish(),
 * which closes the parse, sends the commands in a fixed order and reads the reply to ".F" up to
 * "+ETX". After that no more data and no new recipient is taken. An error in the message itself is
 * thrown as permanent; a server's refusal is not marked so.
 */
#include "imprint/KvssSigner.h"

#include "config/EmailAddress.h"
#include "imprint/KvssException.h"
#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"
#include "spool/AbstractHeaderFilter.h"

namespace {

const StringDsc kCrlf = SSTR("\r\n");

String lowerAddress(const EmailAddress& address)
{
    return address.toString().toLowerCase();
}

}  // namespace

// ----------------------------------------------------------------- Handler

KvssSigner::Handler::Handler() : _subjectSeen(false), _signatureFields(new StringSet()) {}

KvssSigner::Handler::~Handler() = default;

// Unfolds a value: "a", CR LF, " b" becomes "a b". A CR or LF inside the value that isn't part of
// such a pair is kept.
String KvssSigner::Handler::clean(const StringDsc& value)
{
    const StringDsc trimmed = value.trim();
    String text;
    int i = 0;
    while (i < trimmed.length) {
        if (trimmed[i] == '\r' && i + 1 < trimmed.length && trimmed[i + 1] == '\n') {
            i += 2;
            continue;
        }
        text.append(trimmed[i]);
        ++i;
    }
    return text;
}

void KvssSigner::Handler::syntaxError(const StringDsc& name, const StringDsc& value, const Exception& e)
{
    String text("Syntax error in ");
    text.append(name).append(SSTR(" header ")).appendQuoted(clean(value)).append(SSTR(": ")).append(e.getMessage());
    throw KvssException(text, true);
}

void KvssSigner::Handler::addRecipients(const StringDsc& name, const StringDsc& value)
{
    StringParser parser(value);
    // A value of white space alone is empty.
    parser.skip(whiteSpace);
    try {
        while (!parser.atEnd()) {
            AbstractHeaderFilter::ExtractedAddress found = AbstractHeaderFilter::extractAddress(parser);
            String address = lowerAddress(found.address);
            // The set drops duplicates, and as the addresses are in lower case, ones in To and Cc
            // that differ only in case count once.
            _recipients.insert(std::string(address.pointer, static_cast<size_t>(address.length)));
            parser.skip(whiteSpace);
            parser.skipChar(',');
        }
    } catch (const EmailAddressException& e) {
        syntaxError(name, value, e);
    }
}

// A repeated From, Date or Subject replaces the earlier one, while To and Cc add up over all their
// fields. X-KV fields are noted by name alone, for getHeadersToRemove().
void KvssSigner::Handler::handleHeader(const StringDsc& name, const StringDsc&, const StringDsc& value)
{
    if (name.equalsIgnoreCase("From")) {
        try {
            _from = lowerAddress(AbstractHeaderFilter::extractAddress(value));
        } catch (const EmailAddressException& e) {
            syntaxError(name, value, e);
        }
    } else if (name.equalsIgnoreCase("To") || name.equalsIgnoreCase("Cc")) {
        addRecipients(name, value);
    } else if (name.equalsIgnoreCase("Date")) {
        _date = clean(value);
    } else if (name.equalsIgnoreCase("Subject")) {
        _subject = clean(value);
        // Tells an empty Subject, which is still sent, from a missing one.
        _subjectSeen = true;
    } else if (name.startsWithIgnoreCase(SSTR("X-KV"))) {
        _signatureFields->add(name);
    }
}

void KvssSigner::Handler::handleEndOfHeaders()
{
    if (_from.isEmpty())
        throw KvssException(SSTR("From header missing, but required for KVSS signing"), true);
    // A Date of white space alone counts as missing too, because clean() has trimmed it to
    // nothing.
    if (_date.isEmpty())
        throw KvssException(SSTR("Date header missing, but required for KVSS signing"), true);
}

String KvssSigner::Handler::getRecipients() const
{
    String list;
    for (const std::string& address : _recipients) {
        if (!list.isEmpty())
            list.append(',');
        list.append(StringDsc(address.data(), static_cast<int32_t>(address.size())));
    }
    return list;
}

// -------------------------------------------------------------- KvssSigner

KvssSigner::KvssSigner(Ptr<KvssSession> session, const CString& client)
    : _session(session), _client(client), _handler(new Handler()), _parser(new EmailParser(*_handler)),
      _splitter(new LineSplitter(*_parser))
{
}

KvssSigner::~KvssSigner()
{
    // The splitter feeds the parser, which feeds the handler.
    _splitter.reset();
    _parser.reset();
    _handler.reset();
}

void KvssSigner::setRecipient(const CString& address)
{
    if (finished())
        throw IllegalStateException(SSTR("KvssSigner::setRecipient called after finish"));
    _recipient = address;
}

void KvssSigner::write(const StringDsc& data)
{
    if (finished())
        throw IllegalStateException(SSTR("KvssSigner::write called after finish"));
    _splitter->write(data);
}

String KvssSigner::getRecipient()
{
    finish();
    return _recipient;
}

Ptr<StringSet const> KvssSigner::getHeadersToRemove()
{
    finish();
    return _headersToRemove;
}

String KvssSigner::getHeadersToAdd()
{
    finish();
    return _headersToAdd;
}

void KvssSigner::refused(const String& answer, const StringDsc& command)
{
    throw KvssException(_session->answerText("KVSS server ", answer, command));
}

// The argument follows the command without a blank: "D" with "Mon" is sent as "DMon". Refusals
// with 602 or 605 pass only when the command is optional; any other answer but +OK throws and
// quotes the whole line.
void KvssSigner::cmd(const CString& command, const StringDsc& argument, bool mandatory)
{
    String line(command);
    line.append(argument);
    _session->sendLine(line);
    String answer = _session->recvLine();
    if (answer.startsWithIgnoreCase(SSTR("+OK")))
        return;
    if (!mandatory &&
        (answer.startsWithIgnoreCase(SSTR("-ERR 602")) || answer.startsWithIgnoreCase(SSTR("-ERR 605"))))
        return;
    refused(answer, line);
}

void KvssSigner::finish()
{
    if (finished())
        return;
    // Whatever the splitter still holds must reach the parser before that is closed.
    _splitter->flush();
    _parser->close();
    // This also marks the signer finished, as finished() tests the pointer. The handler's set
    // exists from the start, so it works even for a message without an X-KV field.
    _headersToRemove = _handler->getSignatureFields();

    const Handler& h = *_handler;
    // A command the server didn't list is skipped without an error, here and in the steps below,
    // so its field just stays out of the exchange.
    if (_session->hasCommand(SSTR("A")))
        cmd("A", h.getFrom(), true);
    if (_session->hasCommand(SSTR("D")))
        cmd("D", h.getDate(), true);
    if (_session->hasCommand(SSTR("RS")))
        cmd("RS", h.getRecipients(), true);
    if (_session->hasCommand(SSTR("S")) && h.hasSubject())
        cmd("S", h.getSubject(), false);
    if (_session->hasCommand(SSTR("C")))
        cmd("C", _client, false);

    _session->sendLine(SSTR(".F"));
    int replied = 0;
    for (;;) {
        String line = _session->recvLine();
        if (line.startsWithIgnoreCase(SSTR("+ETX")))
            break;
        // Added before the test: 65536 bytes in all still pass and one more fails. The closing
        // "+ETX" line isn't counted.
        replied += line.length;
        if (replied > kMaxReply) {
            String text("KVSS server ");
            text.append(_session->getServer()).append(SSTR(" sent more than ")).append(kMaxReply);
            text.append(SSTR(" bytes in reply to \".F\""));
            throw IOException(text);
        }
        if (line.startsWithIgnoreCase(SSTR("+OK "))) {
            // A bare line end left in the text, or an empty line, would end
            // the copy's header early.
            StringDsc header = line.substring(4);
            while (header.length > 0 && (header[header.length - 1] == '\n' || header[header.length - 1] == '\r'))
                --header.length;
            if (header.length > 0)
                _headersToAdd.append(header).append(kCrlf);
            continue;
        }
        refused(line, SSTR(".F"));
    }
}
