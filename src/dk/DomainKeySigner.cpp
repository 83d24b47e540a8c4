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


// Counts From and Sender fields, notes an earlier signature that forbids a
// new one, and hands every field and body line to the canonicalizer.
class DomainKeySigner::SenderExtractor : public AbstractHeaderFilter {
public:
    explicit SenderExtractor(Canonicalizer& canon)
        : AbstractHeaderFilter(canon), _canon(canon), _fromCount(0), _senderCount(0), _maySign(true)
    {
    }

    bool shouldFilter(const StringDsc&) const override { return true; }

    void filter(const StringDsc& name, const StringDsc& separator, const StringDsc& value) override
    {
        if (name.equalsIgnoreCase("From")) {
            ++_fromCount;
            _from = value;
        } else if (name.equalsIgnoreCase("Sender")) {
            ++_senderCount;
            _sender = value;
        } else if (name.equalsIgnoreCase("DomainKey-Signature")) {
            Ptr<StringObject> h = getTag('h', value);
            if (_senderCount == 0 && (!h || senderInHTag(h->getString())))
                _maySign = false;
        }
        _canon.writeHeader(name, separator, value);
    }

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
    Canonicalizer& _canon;
    int _fromCount;
    int _senderCount;
    String _from;
    String _sender;
    bool _maySign;
};

DomainKeySigner::DomainKeySigner(Canon canon) : _inputEnded(false)
{
    _signer.reset(new SigningOutputStream(SigningOutputStream::Sha1));
    if (canon == Simple)
        _canon.reset(new SimpleCanonicalizer(*_signer));
    else
        _canon.reset(new NofwsCanonicalizer(*_signer));
    _extractor.reset(new SenderExtractor(*_canon));
    _splitter.reset(new LineSplitter(*_extractor));
}

DomainKeySigner::~DomainKeySigner() = default;

void DomainKeySigner::write(const StringDsc& text)
{
    if (_inputEnded)
        throw IllegalStateException(SSTR("Write called after getSignature or getSendingDomain"));
    _splitter->write(text);
}

void DomainKeySigner::endInput()
{
    if (_inputEnded)
        return;
    _inputEnded = true;
    _splitter->flush();
    _extractor->signalEof();
    _canon->signalEndOfBody();
}

String DomainKeySigner::getSendingDomain()
{
    endInput();
    try {
        return _extractor->getSendingAddress().getDomain();
    } catch (const EmailAddressException&) {
        return String();
    }
}

bool DomainKeySigner::shouldSign()
{
    return !getSendingDomain().isEmpty() && _extractor->maySign();
}

String DomainKeySigner::getSignature(Ptr<DomainKey const> key)
{
    if (!_signature.isEmpty())
        return _signature;
    endInput();
    String signature;
    FoldingStringWriter folded(signature, "   ", "\r\n");
    Base64Encoder encoder(folded);
    _signer->sign(encoder, key->getKey());
    encoder.flush();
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
    if (domain.equals(SSTR("*"))) {
        endInput();
        try {
            domain = _extractor->getSendingAddress().getDomain();
        } catch (const EmailAddressException& e) {
            String message(SSTR("Signature requested for message without sending address ("));
            message.append(e.getMessage()).append(')');
            throw AssertionError(message, __FILE__, __LINE__);
        }
    }
    field.append(SSTR("; d=")).append(domain).append(SSTR(";\r\n b="));
    field.append(getSignature(key)).append(SSTR(";\r\n"));
    out.write(field);
}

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
