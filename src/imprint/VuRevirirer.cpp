/*
 * Feeds one mail to a kit message and turns the kit's answer into header lines and a new recipient
 * address. Settings come first, then setRecipient, then the mail through write, which a line
 * splitter cuts up for the header processor, with the body processor behind it. The first getter
 * called runs finish, which makes the token exchange on the shared session and stores the results;
 * later getters return what is stored. Both processors borrow the kit message, so cleanup releases
 * everything together, and no more mail can be written after that.
 */
#include "imprint/VuRevirirer.h"

#include "config/EmailAddress.h"
#include "lang/Exception.h"

namespace {

const StringDsc kCrlf = SSTR("\r\n");

// The prefix and the kit's last error on the message.
[[noreturn]] void kitError(gmsi_msg* message, const char* prefix)
{
    // The kit may have no error text; the exception then carries the prefix alone.
    String error(prefix);
    if (const char* text = gmsi_msg_lastError(message))
        error.append(text);
    throw VuRevirirerException(error);
}

// Appends the heading of a dump: for a recipient of 15 bytes the line reads "<<< recipient (15
// bytes)".
void appendLength(String& out, const char* label, int length)
{
    out.append(label).append(SSTR(" (")).append(length).append(SSTR(" bytes)\n"));
}

// A field name of printable characters other than the colon.
bool validFieldName(const StringDsc& name)
{
    // An empty name would yield a line that begins with the colon. Accepted are the codes 33 to
    // 126 without the colon, so blanks, controls and 8-bit characters are refused.
    if (name.length == 0)
        return false;
    for (int i = 0; i < name.length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name.pointer[i]);
        if (c <= ' ' || c >= 127 || c == ':')
            return false;
    }
    return true;
}

// The value with every line end (CR, LF or CR LF) made CR LF, and CR LF at
// the end. Empty lines are dropped and a continuation line that does not
// begin with a blank gets one, so that a value cannot end the header section
// or start a field of its own.
void appendFoldedValue(String& out, const StringDsc& value)
{
    // The value "a", LF, LF, "b" becomes "a", CR LF, blank, "b", CR LF: the empty piece between
    // the two line feeds is skipped. The first piece is taken even when empty, so an empty value
    // gives just the final CR LF.
    int i = 0;
    bool first = true;
    while (i <= value.length) {
        int end = i;
        while (end < value.length && value.pointer[end] != '\r' && value.pointer[end] != '\n')
            ++end;
        if (end > i || first) {
            if (!first) {
                out.append(kCrlf);
                // Reading the character at i is within bounds: past the first piece this point is
                // reached only when end is greater than i.
                if (value.pointer[i] != ' ' && value.pointer[i] != '\t')
                    out.append(' ');
            }
            out.append(value.substring(i, end));
            first = false;
        }
        // Steps over the CR of a CR LF pair, so that the pair counts as one line end and i lands
        // behind both characters.
        if (end < value.length && value.pointer[end] == '\r' && end + 1 < value.length &&
            value.pointer[end + 1] == '\n')
            ++end;
        i = end + 1;
    }
    out.append(kCrlf);
}

// Gives one header field to the kit, traced when trace is set.
void addHeader(gmsi_msg* message, const Ptr<TraceSink>& trace, const StringDsc& name, const StringDsc& value)
{
    if (trace) {
        String text = VuRevirirer::traceBlock("<<< addHeader name", name);
        text.append(VuRevirirer::traceBlock("<<< addHeader value", value));
        trace->writeLines(text);
    }
    if (!gmsi_msg_addHeader(message, name.pointer, name.length, value.pointer, value.length))
        kitError(message, "Error passing header to Goodmail imprinter: ");
}

}  // namespace

String VuRevirirer::traceBlock(const char* label, const StringDsc& text)
{
    String out;
    appendLength(out, label, text.length);
    out.append(String::dumpMemory(text.pointer, text.length));
    return out;
}

// ---- body

void VuRevirirer::BodyProcessor::write(const StringDsc& text)
{
    // Empty text is neither traced nor given to the kit; writeln relies on this for empty lines.
    if (text.length == 0)
        return;
    if (_trace)
        _trace->writeLines(traceBlock("<<< addBodyChunk", text));
    if (!gmsi_msg_addBodyChunk(_message, text.pointer, text.length))
        kitError(_message, "Error writing data to Goodmail imprinter: ");
}

void VuRevirirer::BodyProcessor::writeln(const StringDsc& text)
{
    // Text and line end go as separate chunks: "ab" makes two chunks of 2 bytes, an empty line
    // only the CR LF chunk.
    write(text);
    write(kCrlf);
}

// ---- header

void VuRevirirer::HeaderProcessor::filter(const StringDsc& name, const StringDsc&, const StringDsc& value)
{
    // Matching names are noted for removal from the copy, yet the field still goes to the kit
    // below like the others. The comparison ignores case, and so does the test for the field that
    // turns the token off.
    if (name.startsWithIgnoreCase(SSTR("X-TokenInfo-"))) {
        if (name.equalsIgnoreCase("X-TokenInfo-NoToken"))
            _noToken = true;
        _remove->add(name);
    } else if (name.startsWithIgnoreCase(SSTR("X-GoodmailSystems"))) {
        _remove->add(name);
    } else if (name.equalsIgnoreCase("Sender") || name.equalsIgnoreCase("X-Sender")) {
        _senderSeen = true;
    }
    addHeader(_message, _trace, name, value);
}

void VuRevirirer::HeaderProcessor::endOfHeaders()
{
    // The check waits for the end of the header because X-TokenInfo-NoToken may follow the Sender
    // field; judging in filter would make the result depend on the order of the fields.
    if (_senderSeen && !_noToken)
        throw VuRevirirerException(SSTR("Error: the Sender and X-Sender headers may not be used with Goodmail imprinting"),
                                   true);
}

// ---- the imprinter

VuRevirirer::VuRevirirer(Ptr<VuRevirirerSession> session)
    : _session(session), _message(nullptr), _body(nullptr), _headers(nullptr), _splitter(nullptr),
      _headersToRemove(new StringSet()), _settingsPassed(false), _recipientSet(false), _finished(false),
      _finishFailed(false)
{
    // The raw pointers were set to null before this block, so cleanup can release whatever part
    // was built. Without the catch a kit message would leak, as a constructor that throws gets no
    // destructor call.
    try {
        _message = _session->startMessage();
        gmsi_msg_setUserData(_message, this);
        _body = new BodyProcessor(_message, nullptr);
        _headers = new HeaderProcessor(*_body, _message, _headersToRemove, nullptr);
        _splitter = new LineSplitter(*_headers);
    } catch (...) {
        cleanup();
        throw;
    }
}

VuRevirirer::~VuRevirirer()
{
    cleanup();
}

// May run more than once, from finish and again from the destructor, since each pointer is cleared
// after its release.
void VuRevirirer::cleanup()
{
    // The kit message goes before the session reference, which may be the last one and take the
    // kit session with it.
    if (_message) {
        gmsi_msg_delete(_message);
        _message = nullptr;
    }
    _session = nullptr;
    // Taken down from the front of the chain: the splitter refers to the header processor, and
    // that one to the body processor.
    delete _splitter;
    _splitter = nullptr;
    delete _headers;
    _headers = nullptr;
    delete _body;
    _body = nullptr;
}

// The processors are built without a sink and hold their own copies, so each must be told as well.
void VuRevirirer::setTraceSink(Ptr<TraceSink> sink)
{
    _trace = sink;
    if (_body)
        _body->setTrace(sink);
    if (_headers)
        _headers->setTrace(sink);
}

// Gives the kit a setting as a header field directly, past the header processor; its name is
// therefore not noted for removal. A call after setRecipient throws even for an empty value, which
// is otherwise ignored and leaves the kit's default in force.
void VuRevirirer::passSetting(const char* field, const char* refusal, const CString& value)
{
    if (_recipientSet)
        throw IllegalStateException(StringDsc(refusal));
    if (value.length == 0 || !_message)
        return;
    // Only the first setting opens the trace; setRecipient sees the flag and does not write the
    // opening line again.
    if (!_settingsPassed && _trace)
        _trace->writeLines(SSTR("--- begin imprinting\n... passing settings"));
    _settingsPassed = true;
    StringDsc name(field);
    addHeader(_message, _trace, name, value);
}

void VuRevirirer::setTokenClass(const CString& value)
{
    passSetting("X-TokenInfo-TokenClass", "setTokenClass called after setRecipient", value);
}

void VuRevirirer::setContentType(const CString& value)
{
    passSetting("X-TokenInfo-ContentType", "setContentType called after setRecipient", value);
}

void VuRevirirer::setOboId(const CString& value)
{
    passSetting("X-TokenInfo-OBO", "setOboId called after setRecipient", value);
}

void VuRevirirer::setPayerId(const CString& value)
{
    passSetting("X-TokenInfo-PayerId", "setPayerId called after setRecipient", value);
}

void VuRevirirer::setRecipient(const CString& address)
{
    if (!_message)
        throw IllegalStateException(SSTR("setRecipient called after finish"));
    String lowered(address);
    try {
        EmailAddress parsed(address);
        if (parsed.hasDomain()) {
            parsed.setDomain(parsed.getDomain().toLowerCase());
            lowered = parsed.toString();
        }
    } catch (const EmailAddressException&) {
        // Passed on as it came.
    }
    if (_trace) {
        String text(_settingsPassed ? "... settings done\n" : "--- begin imprinting\n");
        text.append(traceBlock("<<< recipient", lowered));
        _trace->writeLines(text);
    }
    const char* kitAddress = nullptr;
    if (!gmsi_msg_recipient(_message, lowered.pointer, lowered.length, &kitAddress) || !kitAddress)
        kitError(_message, "Error setting Goodmail imprinter recipient: ");
    const CString returned(kitAddress);
    if (_trace)
        _trace->writeLines(traceBlock(">>> new recipient", returned));
    // The address is kept as the caller gave it, not lowered, because finish returns it when the
    // mail wants no token.
    _recipient = address;
    _recipientSet = true;
    try {
        _newRecipient = EmailAddress(returned).toString();
    } catch (const EmailAddressException& e) {
        String error(SSTR("Error parsing new recipient address <"));
        error.append(returned).append(SSTR(">: ")).append(e.getMessage());
        throw VuRevirirerException(error, true);
    }
}

void VuRevirirer::write(const StringDsc& text)
{
    if (!_recipientSet)
        throw IllegalStateException(SSTR("write called before setRecipient"));
    if (_finished || !_splitter)
        throw IllegalStateException(SSTR("Write called after finish"));
    try {
        _splitter->write(text);
    } catch (const HeaderTooLongException& e) {
        // A fault of the message, not of the program: it fails like a refusal.
        String error(SSTR("Error passing header to Goodmail imprinter: "));
        error.append(e.getMessage());
        throw VuRevirirerException(error);
    }
}

void VuRevirirer::flush()
{
    if (!_recipientSet)
        throw IllegalStateException(SSTR("flush called before setRecipient"));
}

void VuRevirirer::finish()
{
    if (!_recipientSet)
        throw IllegalStateException(SSTR("finish called before setRecipient"));
    if (_finishFailed)
        throw IllegalStateException(SSTR("imprinting failed earlier"));
    if (_finished || !_message)
        return;
    // Set in advance and cleared only on success. After an exception a further getter throws
    // instead of asking for the token a second time or returning half-collected headers.
    _finishFailed = true;
    // The splitter is emptied first and the end signalled after it, so that noToken below is read
    // when all header fields have been through the filter.
    _splitter->flush();
    _headers->signalEof();
    // Without a token there is no exchange with the multiplexer: the original recipient stands and
    // no header lines are added.
    if (_headers->noToken()) {
        _newRecipient = _recipient;
    } else {
        _session->getToken(_message);
        int index = 0;
        // The loop never changes index itself; the kit moves it on through the pointer given to
        // gmsi_msg_getHeader.
        while (gmsi_msg_hasNextHeader(_message, index)) {
            const char* name = nullptr;
            const char* value = nullptr;
            if (!gmsi_msg_getHeader(_message, &name, &value, &index) || !name || !value)
                kitError(_message, "Error getting new Goodmail imprinter headers: ");
            const CString n(name), v(value);
            if (_trace) {
                String text = traceBlock(">>> new header name", n);
                text.append(traceBlock(">>> new header value", v));
                _trace->writeLines(text);
            }
            // A name with a colon or line end in it would change the structure of the signed
            // header, so the whole message fails instead of the field being dropped.
            if (!validFieldName(n))
                throw VuRevirirerException(SSTR("Error getting new Goodmail imprinter headers: invalid header name"));
            _headersToAdd.append(n).append(SSTR(": "));
            appendFoldedValue(_headersToAdd, v);
        }
    }
    if (_trace)
        _trace->write(SSTR("--- done imprinting"));
    _finished = true;
    _finishFailed = false;
    // Gives up the kit message and the session reference early; the results live in members that
    // cleanup leaves alone.
    cleanup();
}

Ptr<StringSet const> VuRevirirer::getHeadersToRemove()
{
    finish();
    return Ptr<StringSet const>(_headersToRemove.get());
}

String VuRevirirer::getHeadersToAdd()
{
    finish();
    return _headersToAdd;
}

String VuRevirirer::getRecipient()
{
    // Checked here as well as in finish, so that the error names the method the caller used.
    if (!_recipientSet)
        throw IllegalStateException(SSTR("getRecipient called before setRecipient"));
    finish();
    return _newRecipient;
}
