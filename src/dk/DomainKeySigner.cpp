/*
 * Computes a DomainKey-Signature while the message streams through a chain of writers: line
 * splitter, sender extractor, header stream, canonicalizer, signing stream. From, Sender and
 * earlier signature fields leave the chain at the extractor, which looks at them and hands them
 * whole to the canonicalizer. Asking for the sending domain, a failure reason or the signature
 * ends the input for good, and later writes throw. The outcome of reading is kept in _input, which
 * is consulted before an address or a signature is given out.
 */
#include "dk/DomainKeySigner.h"

#include "dk/FoldingStringWriter.h"
#include "lang/Exception.h"
#include "net/Base64Encoder.h"

namespace {

inline bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace


// The header fields that stream past the sender extractor, on their way to
// the canonicalizer. nofws unfolds a field: the line end of a header line is
// held back until the next line shows that it does not continue the field.
class DomainKeySigner::HeaderStream : public LineWriter {
public:
    HeaderStream(Canonicalizer& canon, bool unfold) : _canon(canon), _unfold(unfold), _inHeader(true), _held(false)
    {
    }

    void write(const StringDsc& text) override
    {
        if (text.isEmpty())
            return;
        // The held line end is settled by the first character of the next text. After "Subject:
        // a", a line " b" continues the field and the line end is dropped; a line "To: c" starts a
        // new field, so the line end goes out first.
        if (_held) {
            _held = false;
            if (text[0] != ' ' && text[0] != '\t')
                _canon.writeln(StringDsc());
        }
        _canon.write(text);
    }

    void writeln(const StringDsc& text) override
    {
        if (!_unfold || !_inHeader) {
            _canon.writeln(text);
            return;
        }
        write(text);
        _held = true;
    }

    // Before a field that is given whole.
    void endLine()
    {
        if (_held) {
            _held = false;
            _canon.writeln(StringDsc());
        }
    }

    // The last field's line end must go out before the body starts. From then on writeln passes
    // lines straight through, so a body line that starts with a space is not joined to the one
    // before.
    void endHeader()
    {
        endLine();
        _inHeader = false;
    }

private:
    Canonicalizer& _canon;
    const bool _unfold;
    bool _inHeader;
    bool _held;
};

// Counts From and Sender fields and notes an earlier signature that forbids
// a new one; these fields go to the canonicalizer whole, every other field
// and the body stream to it.
class DomainKeySigner::SenderExtractor : public AbstractHeaderFilter {
public:
    SenderExtractor(HeaderStream& stream, Canonicalizer& canon)
        : AbstractHeaderFilter(stream), _stream(stream), _canon(canon), _fromCount(0), _senderCount(0), _maySign(true)
    {
    }

    bool shouldFilter(const StringDsc& name) const override
    {
        return name.equalsIgnoreCase("From") || name.equalsIgnoreCase("Sender") ||
               name.equalsIgnoreCase("DomainKey-Signature");
    }

    void filter(const StringDsc& name, const StringDsc& separator, const StringDsc& value) override
    {
        if (name.equalsIgnoreCase("From")) {
            ++_fromCount;
            _from = value;
        } else if (name.equalsIgnoreCase("Sender")) {
            ++_senderCount;
            _sender = value;
        } else {
            // A signature without "h" counts as covering every field. It forbids a new one unless
            // a Sender field stood above it, as _senderCount holds only the fields seen so far.
            Ptr<StringObject> h = getTag('h', value);
            if (_senderCount == 0 && (!h || senderInHTag(h->getString())))
                _maySign = false;
        }
        // This field bypasses the stream, so a line end still held there has to go out first, or
        // it would land after this field.
        _stream.endLine();
        _canon.writeHeader(name, separator, value);
    }

    void endOfHeaders() override { _stream.endHeader(); }

    // Valid only after the input has ended, since the counts are complete only then. A Sender
    // takes precedence over From, yet exactly one From is required even then.
    EmailAddress getSendingAddress() const
    {
        if (_fromCount != 1)
            throw EmailAddressException(SSTR("message does not contain exactly one From header"));
        if (_senderCount == 0)
            return extractAddress(_from);
        if (_senderCount == 1)
            return extractOnlyAddress(_sender);
        throw EmailAddressException(SSTR("too many Sender headers"));
    }

    bool maySign() const { return _maySign; }

private:
    HeaderStream& _stream;
    Canonicalizer& _canon;
    int _fromCount;
    int _senderCount;
    String _from;
    String _sender;
    bool _maySign;
};

DomainKeySigner::DomainKeySigner(Canon canon) : _inputEnded(false)
{
    // Built from the sink backwards, because each stage takes a reference to the one after it.
    _signer.reset(new SigningOutputStream(SigningOutputStream::Sha1));
    if (canon == Simple)
        _canon.reset(new SimpleCanonicalizer(*_signer));
    else
        _canon.reset(new NofwsCanonicalizer(*_signer));
    _stream.reset(new HeaderStream(*_canon, canon != Simple));
    _extractor.reset(new SenderExtractor(*_stream, *_canon));
    _splitter.reset(new LineSplitter(*_extractor));
}

DomainKeySigner::~DomainKeySigner() = default;

void DomainKeySigner::write(const StringDsc& text)
{
    if (_inputEnded)
        throw IllegalStateException(SSTR("Write called after getSignature or getSendingDomain"));
    _input.run([&] { _splitter->write(text); });
}

void DomainKeySigner::endInput()
{
    if (_inputEnded)
        return;
    // Set before the run, so that a second call does nothing even if this one fails.
    _inputEnded = true;
    if (_input.run([&] {
            // The splitter is flushed first so that text it still holds reaches the extractor
            // before the end is signalled. The end of the body follows only if that run succeeded.
            _splitter->flush();
            _extractor->signalEof();
        }))
        _canon->signalEndOfBody();
}

String DomainKeySigner::getSendingDomain()
{
    endInput();
    if (_input.failed())
        return String();
    try {
        return _extractor->getSendingAddress().getDomain();
    } catch (const EmailAddressException&) {
        return String();
    }
}

bool DomainKeySigner::shouldSign()
{
    // getSendingDomain must come first: it ends the input, and maySign is final only after that.
    return !getSendingDomain().isEmpty() && _extractor->maySign();
}

// Tests the same conditions as shouldSign; a condition added to one belongs in the other too.
String DomainKeySigner::getFailure()
{
    endInput();
    if (_input.failed())
        return _input.failure();
    try {
        if (_extractor->getSendingAddress().getDomain().isEmpty())
            return String(SSTR("sending address without a domain"));
    } catch (const EmailAddressException& e) {
        return e.getMessage();
    }
    if (!_extractor->maySign())
        return String(SSTR("an earlier DomainKey-Signature covers the message"));
    return String();
}

String DomainKeySigner::getSignature(Ptr<DomainKey const> key)
{
    // The first signature is kept, so a later call returns it whatever key it passes.
    if (!_signature.isEmpty())
        return _signature;
    endInput();
    _input.checkSignable();
    String signature;
    FoldingStringWriter folded(signature, "   ", "\r\n");
    Base64Encoder encoder(folded);
    _signer->sign(encoder, key->getKey());
    encoder.flush();
    // Cuts the length of one CR LF from the end, as writeHeader puts ";" and its own line end
    // there.
    if (signature.length >= 2)
        signature.SetLength(signature.length - 2);
    _signature = signature;
    return _signature;
}

void DomainKeySigner::writeHeader(OutputStream& out, Ptr<DomainKey const> key)
{
    String field(SSTR("DomainKey-Signature: a=rsa-sha1; c="));
    field.append(_canon->getName());
    field.append(SSTR("; q=dns; s=")).append(key->getSelector());
    String domain = key->getDomain();
    // A key for "*" takes the domain of the sending address, which is known only once the input
    // has ended. Any other key domain is written as it stands.
    if (domain.equals(SSTR("*"))) {
        endInput();
        _input.checkSignable();
        try {
            domain = _extractor->getSendingAddress().getDomain();
        } catch (const EmailAddressException& e) {
            String message(SSTR("Signature requested for message without sending address ("));
            message.append(e.getMessage()).append(')');
            throw AssertionError(message, __FILE__, __LINE__);
        }
    }
    field.append(SSTR("; d=")).append(domain).append(SSTR(";\r\n b="));
    // The signature is made before out is touched, so if it throws, nothing has been written.
    field.append(getSignature(key)).append(SSTR(";\r\n"));
    out.write(field);
}

// For 'h' in "a=x; h=From" the first item ends at index 3, the next name is found at 5, and the
// text from 7 to the end, "From", is returned. Case matters, and white space within the value is
// kept.
Ptr<StringObject> DomainKeySigner::getTag(char tag, const StringDsc& value)
{
    int i = 0;
    const int n = value.length;
    while (i < n) {
        while (i < n && isWhiteSpace(value.pointer[i]))
            ++i;
        if (i >= n)
            break;
        char name = value.pointer[i++];
        while (i < n && isWhiteSpace(value.pointer[i]))
            ++i;
        // An item such as "ab=1" ends the search, so an "h" after it is not found and the
        // extractor treats the signature as covering everything.
        if (i >= n || value.pointer[i] != '=')
            break;
        ++i;
        int end = value.indexOf(';', i);
        if (end < 0)
            end = n;
        if (name == tag)
            return StringObject::New(value.substring(i, end));
        i = end + 1;
    }
    return Ptr<StringObject>();
}

bool DomainKeySigner::senderInHTag(const StringDsc& value)
{
    int i = 0;
    while (i <= value.length) {
        int end = value.indexOf(':', i);
        if (end < 0)
            end = value.length;
        String name;
        // White space is dropped anywhere in a name, so one split by a folded line still matches.
        for (int j = i; j < end; ++j) {
            if (!isWhiteSpace(value.pointer[j]))
                name.append(value.pointer[j]);
        }
        if (name.equalsIgnoreCase("Sender"))
            return true;
        i = end + 1;
    }
    return false;
}
