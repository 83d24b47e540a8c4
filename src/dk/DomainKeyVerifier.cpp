/*
 * Message bytes run through a chain: write feeds a line splitter, the splitter feeds a header
 * reader, and the reader passes body lines to a forwarder and on to the canonicalizer that fills
 * the hash. Canonicalizer and hash exist only after a DomainKey-Signature was read, so what stands
 * above that field is not hashed. getResult ends the input, fetches the key from DNS, verifies the
 * hash and turns the status into an authentication result. The reader's _status is the shared
 * state: once it is not StatOk, write feeds nothing more and the key is not looked up.
 */
#include "dk/DomainKeyVerifier.h"

#include <vector>

#include "config/EmailAddress.h"
#include "crypto/PublicKey.h"
#include "dk/Canonicalizer.h"
#include "dk/TagParser.h"
#include "dk/VerifyingOutputStream.h"
#include "lang/Exception.h"
#include "lib/status.h"
#include "net/Base64Decoder.h"
#include "spool/AbstractHeaderFilter.h"

namespace {

struct Failure {
    int status;
};

// The status travels as an exception so that readSignature can stop at any depth; filter catches
// it and stores it in _status.
[[noreturn]] void failWith(int status) { throw Failure{status}; }

// The tags of a DomainKey-Signature that the check reads.
struct Tags {
    // A tag that is absent from the field stays empty here, except for c and q, which
    // readSignature presets.
    String a, b, c, d, h, q, s;
};

// Hands body lines (the empty line after the header block included) to the
// signature's canonicalizer once there is one.
class BodyForwarder : public LineWriter {
public:
    void write(const StringDsc& text) override
    {
        if (target)
            target->write(text);
    }
    void writeln(const StringDsc& text) override
    {
        if (target)
            target->writeln(text);
    }

    // Null until readSignature has accepted the signature, and lines that arrive before that are
    // discarded. The Reader owns the object.
    Canonicalizer* target = nullptr;
};

}  // namespace

// Reads the header block: remembers the sending address, takes the first
// DomainKey-Signature and hashes every field below it (those named by h=
// when given), then the empty line and the body.
class DomainKeyVerifier::Reader : public AbstractHeaderFilter {
public:
    explicit Reader(BodyForwarder& body)
        : AbstractHeaderFilter(body), _body(body), _status(StatOk), _signed(false), _dropped(false)
    {
    }

    bool shouldFilter(const StringDsc&) const override { return true; }

    // Above a signature an oversized field is dropped: without a signature
    // the message is still "not signed"; with one it cannot be verified.
    bool dropOversizedField(const StringDsc& name) override
    {
        // Returning false ends the parse with an exception. This applies to a signature that is
        // itself too long and to every oversized field below a signature, since a hash without
        // that field would be wrong.
        if (_signed || name.equalsIgnoreCase("DomainKey-Signature"))
            return false;
        _dropped = true;
        return true;
    }

    void filter(const StringDsc& name, const StringDsc& separator, const StringDsc& value) override
    {
        // This runs before the test of _signed, so the address may stand above or below the
        // signature. The first non-empty value of each name is kept and later ones are ignored.
        if (name.equalsIgnoreCase("Sender") && _senderValue.isEmpty()) {
            _senderValue = value;
        } else if (name.equalsIgnoreCase("From") && _fromValue.isEmpty()) {
            _fromValue = value;
        }
        if (_signed) {
            // _canon is still null when the signature was rejected, but the splitter may go on
            // delivering lines from the same write call. With "h=from:subject", a "To" field is
            // left out of the hash; without h= it goes in.
            if (_canon && (_headerNames.isEmpty() || listed(name)))
                _canon->writeHeader(name, separator, value);
            // A second DomainKey-Signature ends here too: it is hashed like any other field and
            // not read as a signature.
            return;
        }
        if (name.equalsIgnoreCase("DomainKey-Signature")) {
            // A dropped field could have been the Sender or From that the signature has to match,
            // so a signature found after one ends the parse.
            if (_dropped)
                throw fieldTooLong();
            // Set before parsing, so that a malformed signature is reported by its own status and
            // not as "message not signed".
            _signed = true;
            try {
                readSignature(value);
            } catch (const Failure& f) {
                _status = f.status;
            } catch (const ParseException&) {
                _status = StatSyntax;
            }
        }
    }

    void endOfHeaders() override {}

    bool listed(const StringDsc& name) const
    {
        StringParser parser(_headerNames);
        try {
            // An empty item marks the end of the list. The list is parsed again for every field
            // name asked about.
            for (String item = TagParser::scanNextColonSep(parser); !item.isEmpty();
                 item = TagParser::scanNextColonSep(parser)) {
                if (item.equalsIgnoreCase(name))
                    return true;
            }
        } catch (const ParseException&) {
        }
        return false;
    }

    void readSignature(const StringDsc& value)
    {
        TagParser parser(value);
        TagParser::Tag tag;
        Tags t;
        // Values for tags the signature leaves out; the loop below overwrites them when the tag is
        // there.
        t.c = "simple";
        t.q = "dns";
        while (parser.scanNextTag(tag)) {
            if (tag.name.equals("a")) t.a = tag.value;
            else if (tag.name.equals("b")) t.b = TagParser::deleteFws(tag.value);
            else if (tag.name.equals("c")) t.c = tag.value;
            else if (tag.name.equals("d")) t.d = tag.value;
            else if (tag.name.equals("h")) t.h = TagParser::deleteFws(tag.value);
            else if (tag.name.equals("q")) t.q = tag.value;
            else if (tag.name.equals("s")) t.s = tag.value;
        }
        // There is no default for a, so a signature without it fails here as well. An empty d or s
        // would leave no name to look the key up under.
        if (!t.a.equals("rsa-sha1") || !t.q.equals("dns") || t.b.isEmpty() || t.d.isEmpty() || t.s.isEmpty())
            failWith(StatSyntax);
        try {
            _signature = Base64Decoder::decode(t.b);
        } catch (const IllegalArgumentException&) {
            failWith(StatSyntax);
        } catch (const ParseException&) {
            failWith(StatSyntax);
        }
        // The hash has to exist first, because the canonicalizer is built on a reference to it and
        // writes its output there.
        _hash.reset(new VerifyingOutputStream(VerifyingOutputStream::Sha1));
        if (t.c.equals("simple"))
            _canon.reset(new SimpleCanonicalizer(*_hash));
        else if (t.c.equals("nofws"))
            _canon.reset(new NofwsCanonicalizer(*_hash));
        else
            failWith(StatSyntax);
        // Reached only when everything before it succeeded, so a set target implies a decoded
        // signature, a hash and a canonicalizer. The body follows the header block, so no body
        // line is missed.
        _body.target = _canon.get();
        _headerNames = t.h;
        _selector = t.s;
        _domain = t.d;
    }

    // The address the signature speaks for: the first Sender, else the
    // first From; its field name in name.
    bool getSendingAddress(String& name, EmailAddress& address) const
    {
        const String& value = _senderValue.isEmpty() ? _fromValue : _senderValue;
        if (value.isEmpty())
            return false;
        name = _senderValue.isEmpty() ? String("From") : String("Sender");
        try {
            // A value without a usable address makes the method return false. checkSignature then
            // gives StatSyntax, and getResult adds no address property.
            address = extractAddress(value);
        } catch (const Exception&) {
            return false;
        }
        return true;
    }

    BodyForwarder& _body;
    int _status;
    bool _signed;
    bool _dropped;
    String _senderValue;
    String _fromValue;
    String _headerNames;
    String _selector;
    String _domain;
    String _signature;
    // Freed in the reverse order of these members.
    std::unique_ptr<VerifyingOutputStream> _hash;
    std::unique_ptr<Canonicalizer> _canon;
};

DomainKeyVerifier::DomainKeyVerifier(dns::SyncResolver& resolver) : _resolver(resolver)
{
    // Built from the back of the chain to the front, since each stage takes a reference to the
    // next. The raw pointer is kept because _body is typed as LineWriter while the Reader needs a
    // BodyForwarder.
    BodyForwarder* body = new BodyForwarder();
    _body.reset(body);
    _reader.reset(new Reader(*body));
    _splitter.reset(new LineSplitter(*_reader));
}

DomainKeyVerifier::~DomainKeyVerifier()
{
    // Front stage first, so no stage outlives the one it refers to.
    _splitter.reset();
    _reader.reset();
    _body.reset();
}

void DomainKeyVerifier::write(const StringDsc& data)
{
    if (_result)
        throw IllegalStateException(SSTR("DomainKeyVerifier::write invoked after getResult"));
    // After a verdict the rest of the message is not needed.
    if (_reader->_status == StatOk)
        _splitter->write(data);
}

String DomainKeyVerifier::dnsText(dns::SyncResolver& resolver, const StringDsc& name)
{
    Ptr<const dns::DnsInfo> info;
    try {
        info = resolver.lookup(dns::TypeTXT, name);
    } catch (const IOException&) {
        // An interrupted or failed wait is a temporary failure.
        return String("e=temp;");
    }
    // Only a missing name is permanent. Any other non-zero status may be gone at the next try and
    // so gives the temporary text.
    if (info->GetStatus() == StatusDnsNameError)
        return String("e=perm;");
    if (info->GetStatus() != 0)
        return String("e=temp;");
    std::vector<const dns::TxtRecord*> texts = dns::recordsOf<dns::TxtRecord>(*info);
    if (!texts.empty())
        return texts.front()->_text;
    return String("e=perm;");
}

String DomainKeyVerifier::statusText(int status)
{
    // There is no default label; a number outside the enum falls through to the text after the
    // switch.
    switch (status) {
    case StatOk: return String("DK_STAT_OK: Function completed successfully");
    case StatBadSig: return String("DK_STAT_BADSIG: Signature was available but failed to verify against domain specified key");
    case StatNoSig: return String("DK_STAT_NOSIG: No signature available in message");
    case StatNoKey: return String("DK_STAT_NOKEY: No public key available (permanent failure)");
    case StatBadKey: return String("DK_STAT_BADKEY: Unusable key, public if verifying, private if signing");
    case StatCantVerify: return String("DK_STAT_CANTVRFY: Cannot get domain key to verify signature (temporary failure)");
    case StatSyntax: return String("DK_STAT_SYNTAX: Message is not valid syntax. Signature could not be created/checked");
    case StatNoResource: return String("DK_STAT_NORESOURCE: Resource unavailable");
    case StatArgs: return String("DK_STAT_ARGS: Arguments are not usable");
    case StatRevoked: return String("DK_STAT_REVOKED: Key has been revoked");
    case StatInternal: return String("DK_STAT_INTERNAL: Internal error");
    }
    return String("DK_STAT_UNKNOWN");
}

// The status of a finished message whose signature was read.
static int checkSignature(dns::SyncResolver& resolver, const String& selector, const String& domain,
                          const String& signature, VerifyingOutputStream& hash, bool haveAddress,
                          const EmailAddress& address)
{
    // The signature must speak for the domain of the sending address or a
    // parent of it.
    if (!haveAddress)
        return DomainKeyVerifier::StatSyntax;
    // The leading dot keeps the match on a label boundary. For d=example.com the sender domain
    // mail.example.com ends with ".example.com" and passes, while badexample.com does not.
    String sub(".");
    sub.append(domain);
    if (!address.getDomain().equalsIgnoreCase(domain) && !address.getDomain().endsWithIgnoreCase(sub))
        return DomainKeyVerifier::StatSyntax;
    // With s=sel and d=example.com the key is looked up at "sel._domainkey.example.com". Both
    // parts come from the message, so the whole name is checked before the query.
    String name(selector);
    name.append("._domainkey.");
    name.append(domain);
    if (!TagParser::isValidKeyName(name))
        return DomainKeyVerifier::StatNoKey;
    String record = DomainKeyVerifier::dnsText(resolver, name);
    // These two texts are the failure markers of dnsText and have to be tested before the record
    // is parsed as tags.
    if (record.equals("e=perm;"))
        return DomainKeyVerifier::StatNoKey;
    if (record.equals("e=temp;"))
        return DomainKeyVerifier::StatCantVerify;
    String p, g, k;
    // Tells a record without p (no key) from one with an empty p (key revoked).
    bool haveP = false;
    try {
        TagParser tags(record);
        TagParser::Tag tag;
        while (tags.scanNextTag(tag)) {
            if (tag.name.equals("p")) {
                p = TagParser::deleteFws(tag.value);
                haveP = true;
            } else if (tag.name.equals("g")) {
                g = tag.value;
            } else if (tag.name.equals("k")) {
                k = tag.value;
            }
        }
    } catch (const ParseException&) {
        return DomainKeyVerifier::StatBadKey;
    }
    if (!haveP)
        return DomainKeyVerifier::StatNoKey;
    if (p.isEmpty())
        return DomainKeyVerifier::StatRevoked;
    // A missing k counts as rsa.
    if (!k.isEmpty() && !k.equals("rsa"))
        return DomainKeyVerifier::StatBadKey;
    if (!g.isEmpty() && !g.equals(address.getLocalPart()))
        return DomainKeyVerifier::StatBadKey;
    Ptr<PublicKey> key;
    // Bad base64 and bytes that do not form a key raise different exceptions; each of them means
    // the published key is unusable.
    try {
        key = PublicKey::readBinary(Base64Decoder::decode(p));
    } catch (const IllegalArgumentException&) {
        return DomainKeyVerifier::StatBadKey;
    } catch (const ParseException&) {
        return DomainKeyVerifier::StatBadKey;
    } catch (const ConfigurationException&) {
        return DomainKeyVerifier::StatBadKey;
    }
    if (!key->isRsa())
        return DomainKeyVerifier::StatBadKey;
    // A negative value is an error of the verification itself, 1 is a match, and anything else is
    // a mismatch.
    int rc = hash.verify(signature, key);
    if (rc < 0)
        return DomainKeyVerifier::StatInternal;
    return rc == 1 ? DomainKeyVerifier::StatOk : DomainKeyVerifier::StatBadSig;
}

Ptr<AuthResult> DomainKeyVerifier::getResult()
{
    // Later calls return the stored result, so the input is ended and the key looked up only once.
    if (_result)
        return _result;
    Reader& r = *_reader;
    // The flush hands on a last line without a line end, and signalEof then delivers a pending
    // field. That field may be the signature or the sender, so the address and the status are read
    // only afterwards.
    _splitter->flush();
    r.signalEof();
    String fieldName;
    EmailAddress address;
    bool haveAddress = r.getSendingAddress(fieldName, address);
    int status = r._status;
    // A status set earlier is kept; "not signed" is reported only if nothing else went wrong.
    if (status == StatOk && !r._signed)
        status = StatNoSig;
    if (status == StatOk) {
        // A StatOk status with _signed set means readSignature ran to its end, so _canon and _hash
        // are not null. Both canonicalizations ignore empty lines at the end of the body, which
        // can be settled only once the body is known to be over, hence before the hash is
        // verified.
        r._canon->signalEndOfBody();
        status = checkSignature(_resolver, r._selector, r._domain, r._signature, *r._hash, haveAddress, address);
    }
    AuthResult::Code code;
    String comment;
    switch (status) {
    case StatOk: code = AuthResult::Pass; break;
    case StatBadSig: code = AuthResult::Fail; comment = "bad signature"; break;
    case StatNoSig: code = AuthResult::Neutral; comment = "message not signed"; break;
    case StatRevoked: code = AuthResult::Fail; comment = "key revoked"; break;
    case StatNoKey: case StatBadKey: case StatSyntax:
        code = AuthResult::PermError;
        comment = statusText(status);
        break;
    // The statuses left over say nothing final about the message, so they are reported as
    // temporary.
    default:
        code = AuthResult::TempError;
        comment = statusText(status);
        break;
    }
    _result = new AuthResult(SSTR("domainkeys"), code, comment);
    // The address is reported for every outcome, including failures and unsigned messages.
    if (haveAddress)
        _result->addProperty(AuthResult::Header, fieldName, address.toString());
    return _result;
}
