/*
 * Builds one DKIM-Signature field in a single pass over the message. Text runs from the line
 * splitter to the header extractor, which keeps the fields to be signed, and on through the
 * first-line filter to the body canonicalizer and its digest. At the end of the header block the
 * kept fields go through the header canonicalizer into the signing stream. The first question
 * about the identity or the field ends the input, after which write throws. The field is then
 * composed with an empty b= tag, hashed as the last header field, signed, and kept for later
 * calls.
 */
#include "dk/DKIMSigner.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "dk/FoldingStringWriter.h"
#include "lang/Exception.h"
#include "lang/StringKey.h"
#include "lang/StringObject.h"
#include "net/Base64Encoder.h"
#include "util/BinaryTime.h"
#include "util/Pattern.h"

namespace {

// Compared without regard to case in isSignedName. A field whose name is not matched there is
// neither kept nor listed in h=, so it can change in transit without breaking the signature.
const char* const kSignedNames[] = {
    "From",
    "Sender",
    "Reply-To",
    "Subject",
    "Date",
    "Message-Id",
    "To",
    "Cc",
    "MIME-Version",
    "Content-Type",
    "Content-Transfer-Encoding",
    "Content-ID",
    "Content-Description",
    "Resent-Date",
    "Resent-From",
    "Resent-Sender",
    "Resent-To",
    "Resent-Cc",
    "Resent-Message-Id",
    "In-Reply-To",
    "References",
    "List-Id",
    "List-Help",
    "List-Unsubscribe",
    "List-Subscribe",
    "List-Post",
    "List-Owner",
    "List-Archive",
    "VBR-Info",
};

}  // namespace


// One kept field, as the header filter delivered it.
struct DKIMSigner::Header {
    String name;
    String separator;
    String value;
};

// The body on its way to the body canonicalizer: nothing passes until the
// header collector opens it at the end of the header block (what comes
// before is the fields that are not signed); then the empty line that
// separates the header from the body is dropped.
class DKIMSigner::FirstLineKiller : public LineWriter {
public:
    explicit FirstLineKiller(LineWriter& next) : _next(next), _open(false), _first(true) {}
    void open() { _open = true; }
    void write(const StringDsc& text) override
    {
        if (!_open)
            return;
        _first = false;
        _next.write(text);
    }
    void writeln(const StringDsc& text) override
    {
        if (!_open)
            return;
        // Only an empty line that comes first is the separator. Later empty lines belong to the
        // body and must reach its hash.
        if (_first && text.isEmpty()) {
            _first = false;
            return;
        }
        _first = false;
        _next.writeln(text);
    }

private:
    LineWriter& _next;
    bool _open;
    bool _first;
};

// Counts the From and Sender fields and keeps the last occurrence of each
// signed name; at the end of the header block hashes those in the order in
// which the names first appeared. Only signed fields are gathered; the others
// pass to the body writer, which drops them.
class DKIMSigner::SenderExtractor : public AbstractHeaderFilter {
public:
    SenderExtractor(FirstLineKiller& body, Canonicalizer& headerCanon)
        : AbstractHeaderFilter(body), _body(body), _headerCanon(headerCanon), _fromCount(0), _senderCount(0)
    {
    }

    bool shouldFilter(const StringDsc& name) const override { return isSignedName(name); }

    void filter(const StringDsc& name, const StringDsc& separator, const StringDsc& value) override
    {
        // Each occurrence is counted although only the last value is kept, because
        // getSendingAddress judges by the counts.
        if (name.equalsIgnoreCase("From")) {
            ++_fromCount;
            _from = value;
        } else if (name.equalsIgnoreCase("Sender")) {
            ++_senderCount;
            _sender = value;
        }
        std::string key = lowerKey(name);
        auto found = _index.find(key);
        Header* field;
        if (found == _index.end()) {
            // The size is charged before the field is stored. The index entry takes _fields.size()
            // before the new element is added, which is just the place that element gets.
            chargeKept(name.length + separator.length + value.length);
            _index.emplace(std::move(key), _fields.size());
            _fields.emplace_back();
            field = &_fields.back();
        } else {
            // A repeated name keeps its place but takes the new content, and only the difference
            // in size is charged: 100 bytes in place of 40 charge 60, a shorter field a negative
            // amount. Keeping the last occurrence suits DKIM, where a name listed once in h=
            // stands for the bottommost field of that name.
            field = &_fields[found->second];
            chargeKept(static_cast<int64_t>(name.length) + separator.length + value.length -
                       (field->name.length + field->separator.length + field->value.length));
        }
        field->name = name;
        field->separator = separator;
        field->value = value;
    }

    void endOfHeaders() override
    {
        // The order of hashing and the order of names in h= come from the same loop and must stay
        // equal, since a verifier hashes the fields in the order of h=.
        for (const Header& f : _fields) {
            _headerCanon.writeHeader(f.name, f.separator, f.value);
            if (!_signedNames.isEmpty())
                _signedNames.append(':');
            _signedNames.append(f.name);
        }
        // From here on lines count as body; the fields passed along earlier were dropped by the
        // closed filter.
        _body.open();
    }

    // After a failure: what was kept is not needed any more.
    void dropFields()
    {
        _fields.clear();
        _index.clear();
    }

    EmailAddress getSendingAddress() const
    {
        // Exactly one From is required even when a Sender is there. A single Sender then takes
        // precedence over the From address.
        if (_fromCount != 1)
            throw EmailAddressException(SSTR("message does not contain exactly one From header"));
        if (_senderCount == 0)
            return extractAddress(_from);
        if (_senderCount == 1)
            return extractOnlyAddress(_sender);
        throw EmailAddressException(SSTR("too many Sender headers"));
    }

    const String& getSignedNames() const { return _signedNames; }

private:
    FirstLineKiller& _body;
    Canonicalizer& _headerCanon;
    int _fromCount;
    int _senderCount;
    String _from;
    String _sender;
    std::vector<Header> _fields;
    // Lower-case name to its place in _fields.
    std::unordered_map<std::string, size_t> _index;
    String _signedNames;
};

DKIMSigner::DKIMSigner(const DKIMOptions& options) : _options(options), _inputEnded(false)
{
    // One choice of hash serves both the signature and the body digest, as the a= tag names only
    // one. Any value other than RSA_SHA256 means SHA-1.
    bool sha256 = _options.algorithm.value == DKIMOptions::RSA_SHA256;
    _signer.reset(new SigningOutputStream(sha256 ? SigningOutputStream::Sha256 : SigningOutputStream::Sha1));
    // The chain is built from its far end, because each object takes a reference to the one made
    // before it.
    _headerCanon.reset(newCanonicalizer(_options.headersCanon.value, *_signer));
    _bodyHash.reset(new DigestOutputStream(sha256 ? DigestOutputStream::Sha256 : DigestOutputStream::Sha1));
    _bodyCanon.reset(newCanonicalizer(_options.bodyCanon.value, *_bodyHash));
    _firstLineKiller.reset(new FirstLineKiller(*_bodyCanon));
    _extractor.reset(new SenderExtractor(*_firstLineKiller, *_headerCanon));
    _splitter.reset(new LineSplitter(*_extractor));
}

// Defined here, where the nested classes are complete, as unique_ptr needs that to delete them.
DKIMSigner::~DKIMSigner() = default;

bool DKIMSigner::isSignedName(const StringDsc& name)
{
    for (const char* signedName : kSignedNames) {
        if (name.equalsIgnoreCase(signedName))
            return true;
    }
    return name.startsWithIgnoreCase(SSTR("X-GoodmailSystems"));
}

void DKIMSigner::write(const StringDsc& text)
{
    if (_inputEnded)
        throw IllegalStateException(SSTR("Write called after getSignature or getSendingDomain"));
    // Past a bound what was kept is not needed any more.
    if (!_input.run([&] { _splitter->write(text); }))
        _extractor->dropFields();
}

void DKIMSigner::endInput()
{
    if (_inputEnded)
        return;
    // Set before the work, so that a second call returns at once even if the first one threw.
    _inputEnded = true;
    if (_input.run([&] {
            // The splitter has to hand over its unfinished last line before the extractor is told
            // that the input is over. The body is closed only after both, so that the digest
            // covers that line.
            _splitter->flush();
            _extractor->signalEof();
        }))
        _bodyCanon->signalEndOfBody();
    else
        _extractor->dropFields();
}

EmailAddress DKIMSigner::getIdentity(const CString& rule) const
{
    if (rule.equalsIgnoreCase(DKIMOptions::ID_SENDER_OR_FROM))
        return _extractor->getSendingAddress();
    return EmailAddress::fromDkimId(rule);
}

String DKIMSigner::getIdentityDomain(const CString& rule)
{
    endInput();
    if (_input.failed())
        return String();
    try {
        return getIdentity(rule).getDomain();
    } catch (const EmailAddressException&) {
        return String();
    }
}

String DKIMSigner::getFailure(const CString& rule)
{
    endInput();
    if (_input.failed())
        return _input.failure();
    try {
        if (getIdentity(rule).getDomain().isEmpty())
            return String(SSTR("signing identity without a domain"));
        return String();
    } catch (const EmailAddressException& e) {
        return e.getMessage();
    }
}

void DKIMSigner::writeHeader(OutputStream& out, Ptr<DomainKey const> key, const CString& rule,
                             Ptr<Object const> pattern, Ptr<Object> replacement)
{
    const String& body = getHeaderBody(key, rule, pattern, replacement);
    out.write(SSTR("DKIM-Signature:"));
    out.write(body);
}

const String& DKIMSigner::getHeaderBody(const Ptr<DomainKey const>& key, const CString& rule,
                                        const Ptr<Object const>& pattern, const Ptr<Object>& replacement)
{
    // The text doubles as the mark that the field is built. Going on a second time would hash the
    // signature field twice; later calls therefore get the first result whatever key, rule or
    // pattern they pass.
    if (!_headerText.isEmpty())
        return _headerText;
    endInput();
    OV_ASSERT(key != 0);
    _input.checkSignable();

    String text(SSTR(" v=1; a="));
    text.append(_options.algorithm.value == DKIMOptions::RSA_SHA256 ? "rsa-sha256" : "rsa-sha1");
    text.append(SSTR("; c=")).append(_headerCanon->getName());
    // A header form alone implies a simple body: relaxed with simple is written "c=relaxed",
    // relaxed with relaxed "c=relaxed/relaxed".
    if (!_bodyCanon->getName().equalsIgnoreCase("simple"))
        text.append('/').append(_bodyCanon->getName());

    String domain = key->getDomain();
    // A key for "*" signs for whatever domain the identity has. Without an identity there is
    // nothing to put into d=, so callers should ask getFailure first.
    if (domain.equals(SSTR("*"))) {
        try {
            domain = getIdentity(rule).getDomain();
        } catch (const EmailAddressException& e) {
            String message(SSTR("Signature requested for message without sending address ("));
            message.append(e.getMessage()).append(')');
            throw AssertionError(message, __FILE__, __LINE__);
        }
    }
    text.append(SSTR("; s=")).append(key->getSelector());
    text.append(SSTR("; d=")).append(domain).append(SSTR(";\r\n h="));
    text.append(_extractor->getSignedNames());
    // This counts canonicalized bytes, not those of the message as received, and is final only
    // because endInput has drained the body canonicalizer.
    if (_options.addBodyLimit.value)
        text.append(SSTR("; l=")).append(static_cast<long long>(_bodyHash->getBytesWritten()));
    if (_options.addTimestamp.value || _options.expireAfter.value != -1) {
        // The clock is read once, so x= minus t= is exactly expireAfter: with t=1000 and 3600 the
        // field says x=4600. A value of -1 leaves x= out.
        long long now = static_cast<long long>(BinaryTime::now().getValue());
        if (_options.addTimestamp.value)
            text.append(SSTR("; t=")).append(now);
        if (_options.expireAfter.value != -1)
            text.append(SSTR("; x=")).append(now + _options.expireAfter.value);
    }
    try {
        EmailAddress identity = getIdentity(rule);
        if (!identity.getLocalPart().isEmpty() || !identity.getDomain().equalsIgnoreCase(domain))
            text.append(SSTR("; i=")).append(qpEncode(identity.toString()));
    } catch (const EmailAddressException&) {
        // No identity: no "i=".
    }
    text.append(SSTR(";\r\n bh=")).append(Base64Encoder::encode(_bodyHash->getDigest()));
    text.append(SSTR(";\r\n b="));
    // The signature goes in here later. The field is hashed with b= still empty, as a verifier
    // empties it too.
    int signatureAt = text.length;

    if (pattern) {
        const Pattern* regex = dynamic_cast<const Pattern*>(pattern.get());
        const StringObject* with = dynamic_cast<const StringObject*>(replacement.get());
        if (!regex || !with)
            throw IllegalArgumentException(SSTR("DKIM header rewrite needs a pattern and a replacement text"));
        // The rewrite happens before hashing, so the signature covers the new text. It can move
        // the b= tag, so the old offset is of no use; 3 is the length of " b=".
        text = regex->matcher(text)->replaceAll(with->getString());
        int b = text.indexOf(SSTR(" b="));
        signatureAt = b < 0 ? text.length : b + 3;
    }

    // The empty separator matches writeHeader, which puts the colon right after the name. The
    // closing CR LF is added only after signing, since the signature field is hashed without it.
    _headerCanon->writeHeader(SSTR("DKIM-Signature"), StringDsc(), text);
    String signature;
    {
        FoldingStringWriter folded(signature, "\r\n   ", "");
        Base64Encoder encoder(folded);
        _signer->sign(encoder, key->getKey());
        // Brings out what the encoder still holds; it must come before the signature text is
        // inserted. The folding does no harm to the hash, as it lies within the b= value.
        encoder.flush();
    }
    text.Insert(signature, signatureAt);
    text.append(SSTR("\r\n"));
    _headerText = text;
    return _headerText;
}

String DKIMSigner::qpEncode(const StringDsc& text)
{
    String out;
    for (int i = 0; i < text.length; ++i) {
        unsigned char c = static_cast<unsigned char>(text.pointer[i]);
        // ";" would end the tag and "=" starts an escape, so both are encoded: "a b" becomes
        // "a=20b". The byte is unsigned so that values above 127 do not compare as negative.
        if (c > ' ' && c < 127 && c != ';' && c != '=')
            out.append(static_cast<char>(c));
        else
            out.append('=').appendHexByte(c);
    }
    return out;
}
