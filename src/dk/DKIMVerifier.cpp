/*
 * Checks the DKIM signatures of one message while it streams through. The line splitter feeds the
 * mail parser, which calls the handler: it collects the header fields, and at the end of the
 * header block makes one checker per signature, topmost first. A checker reads the tags, sets up
 * its hash streams and hashes the signed fields at once, then takes the body line by line. Asking
 * for the results closes the input, compares the body hash, fetches the key from DNS and verifies
 * the signature. A failed check travels as an AuthFailure exception that carries the finished
 * AuthResult.
 */
#include "dk/DKIMVerifier.h"

#include <utility>

#include "config/EmailAddress.h"
#include "crypto/DigestOutputStream.h"
#include "crypto/OpenSSL.h"
#include "crypto/PublicKey.h"
#include "dk/Canonicalizer.h"
#include "dk/TagParser.h"
#include "dk/VerifyingOutputStream.h"
#include "dk/WildcardMatcher.h"
#include "dns/AsyncToSyncResolver.h"
#include "io/ForkOutputStream.h"
#include "lang/Exception.h"
#include "lib/status.h"
#include "net/Base64Decoder.h"
#include "net/Base64Encoder.h"
#include "net/QuotedPrintable.h"
#include "spool/AbstractHeaderFilter.h"
#include "util/BinaryTime.h"

namespace {

const char* const kMethod = "dkim";

// Being noreturn, it lets callers end a branch or a whole function with it and still count as
// returning a value or setting a variable.
[[noreturn]] void failWith(AuthResult::Code code, const StringDsc& comment)
{
    throw DKIMVerifier::AuthFailure(code, String(comment));
}

String quoted(const StringDsc& text)
{
    String s("\"");
    s.append(text);
    s.append('"');
    return s;
}

// A non-negative decimal number of a t=, x= or l= tag.
int64_t parseNumber(const StringDsc& value, const char* tag)
{
    try {
        StringParser parser(value);
        int64_t n = parser.scanInt64();
        // Trailing characters are refused, so "12x" is an error and not 12. A negative number is
        // thrown as a ParseException to get the same wording as the other syntax errors.
        parser.expectEnd();
        if (n < 0)
            throw ParseException(SSTR("negative number"));
        return n;
    } catch (const ParseException& e) {
        String text("syntax error in ");
        text.append(tag);
        text.append("= tag: ");
        text.append(e.getMessage());
        failWith(AuthResult::PermError, text);
    }
}

// The fields whose addresses may confirm the signing identity, see noteIdentities.
bool isSenderField(const StringDsc& name)
{
    return name.equalsIgnoreCase("From") || name.equalsIgnoreCase("Sender") || name.equalsIgnoreCase("Resent-From") ||
           name.equalsIgnoreCase("Resent-Sender");
}

}  // namespace

DKIMVerifier::AuthFailure::AuthFailure(AuthResult::Code code, const CString& comment)
    : result(new AuthResult(CString(kMethod), code, comment))
{
}

// ------------------------------------------------------------ streams

String DKIMVerifier::TracingOutputStream::getTrace() const
{
    if (_text.isEmpty())
        return String();
    String out("    ");
    for (int i = 0; i < _text.length; i++) {
        unsigned char c = static_cast<unsigned char>(_text.pointer[i]);
        // The quote itself is also written as hex, so a quoted pair in the trace always stands for
        // one byte: "a b" becomes "a'20'b". A line feed is shown as hex and then starts a new
        // indented line.
        if (c >= 0x21 && c <= 0x7E && c != '\'') {
            out.append(static_cast<char>(c));
            continue;
        }
        out.append('\'');
        out.appendHexByte(c);
        out.append('\'');
        if (c == '\n')
            out.append("\n    ");
    }
    if (!out.endsWith("\n"))
        out.append('\n');
    return out;
}

void DKIMVerifier::LengthLimiter::write(const StringDsc& data)
{
    // A negative limit lets everything through.
    if (_limit < 0) {
        _out.write(data);
        return;
    }
    int64_t left = _limit - _passed;
    // With a limit of 10 and 8 bytes passed, a chunk of 5 gives 2; later chunks give 0 and leave
    // the count alone.
    int64_t n = data.length < left ? data.length : (left > 0 ? left : 0);
    _out.write(StringDsc(data.pointer, static_cast<int32_t>(n)));
    _passed += n;
}

// ------------------------------------------------------------ one signature

class DKIMVerifier::SigVerifier {
public:
    // Does all that the header block allows: reads the tags, builds the streams and hashes the
    // signed fields. A failure there is kept as the result, and hasResult then tells the handler
    // to leave out the body.
    SigVerifier(dns::SyncResolver& resolver, Ptr<Header> signature, const Ptr<StringMap>& headers, bool trace);

    bool hasResult() const { return bool(_result); }
    // Ask hasResult first: this is null when the tags were refused.
    Canonicalizer* bodyCanonicalizer() const { return _bodyCanon.get(); }
    Ptr<AuthResult> getResult();

private:
    struct SignedIdentity {
        String field;
        EmailAddress address;
    };

    void processSignature(const Ptr<StringMap>& headers);
    void readTags(const StringDsc& value);
    void buildStreams();
    void hashHeaders(const Ptr<StringMap>& headers);
    void noteIdentities(const Header& field);
    Ptr<AuthResult> finishChecking();
    String getKeyRecord();
    bool isUsableKey(const StringDsc& record);
    Ptr<PublicKey> getKey(const StringDsc& p);

    // Stands between the checker and the resolver and records the lookups for the trace.
    dns::RecordingSyncResolver _recorder;
    Ptr<AuthResult> _result;
    // Keeps a second getResult from adding the address properties again.
    bool _resultComplete;
    Ptr<Header> _signature;
    bool _trace;

    // Read from the tags.
    String _version;
    String _algorithm;
    String _headerCanonName;
    String _bodyCanonName;
    String _headerList;
    // The value of the signature field with the text of b= cut out, the form in which it was
    // signed.
    String _withoutB;
    String _expectedBodyHash;
    String _signatureBytes;
    String _selector;
    String _domain;
    // Empty when i= has no local part or is absent; any local part then matches in noteIdentities.
    String _identityLocal;
    String _identityDomain;
    bool _haveIdentity;
    // -1 without an l= tag; 0 is a real limit that lets no body byte through.
    int64_t _bodyLimit;
    // "sha1" or "sha256", the spelling used in the h= tag of key records.
    String _hashName;
    // Addresses from signed sender fields that match the identity. An empty list turns a good
    // signature into Neutral.
    std::vector<SignedIdentity> _identities;

    // Freed in the reverse order of these members.
    std::unique_ptr<VerifyingOutputStream> _headerHash;
    std::unique_ptr<TracingOutputStream> _headerTrace;
    // Copies the canonical bytes to the hash and, when tracing, to the trace as well.
    ForkOutputStream _headerFork;
    std::unique_ptr<Canonicalizer> _headerCanon;
    std::unique_ptr<DigestOutputStream> _bodyHash;
    std::unique_ptr<TracingOutputStream> _bodyTrace;
    ForkOutputStream _bodyFork;
    std::unique_ptr<LengthLimiter> _limiter;
    std::unique_ptr<Canonicalizer> _bodyCanon;
};

DKIMVerifier::SigVerifier::SigVerifier(dns::SyncResolver& resolver, Ptr<Header> signature,
                                       const Ptr<StringMap>& headers, bool trace)
    : _recorder(resolver),
      _resultComplete(false),
      _signature(signature),
      _trace(trace),
      _headerCanonName("simple"),
      _bodyCanonName("simple"),
      _haveIdentity(false),
      _bodyLimit(-1)
{
    // Other exceptions pass through to the caller; only a refused signature or a syntax error
    // becomes a result.
    try {
        processSignature(headers);
    } catch (const AuthFailure& f) {
        _result = f.result;
    } catch (const ParseException& e) {
        _result = new AuthResult(CString(kMethod), AuthResult::PermError, e.getMessage());
    }
}

void DKIMVerifier::SigVerifier::processSignature(const Ptr<StringMap>& headers)
{
    // The order matters: the streams depend on the tags, and hashHeaders needs both the streams
    // and the identity domain that buildStreams fills in when there is no i= tag.
    readTags(_signature->value);
    buildStreams();
    hashHeaders(headers);
}

void DKIMVerifier::SigVerifier::readTags(const StringDsc& value)
{
    TagParser tags(value);
    TagParser::Tag tag;
    // Tags with other names are skipped without an error. Whether the required ones are there is
    // judged later, in buildStreams.
    while (tags.scanNextTag(tag)) {
        const String& name = tag.name;
        if (name.equals("v")) {
            _version = tag.value;
        } else if (name.equals("a")) {
            _algorithm = tag.value;
        } else if (name.equals("c")) {
            int slash = tag.value.indexOf('/');
            // Without a slash the value names the header form only, and the body is simple.
            // "relaxed/simple" is split into its two halves.
            if (slash < 0) {
                _headerCanonName = tag.value;
                _bodyCanonName = "simple";
            } else {
                _headerCanonName = tag.value.substring(0, slash);
                _bodyCanonName = tag.value.substring(slash + 1);
            }
        } else if (name.equals("h")) {
            _headerList = tag.value;
        } else if (name.equals("bh")) {
            // Folding inside the value has to go, because the hash is later compared as text.
            _expectedBodyHash = TagParser::deleteFws(tag.value);
        } else if (name.equals("b")) {
            // Only the value is cut, the tag stays: "b=AbCd; d=x" becomes "b=; d=x". All other
            // bytes must remain as received, or the header hash would differ.
            _withoutB = value.substring(0, tag.valueStart);
            _withoutB.append(value.substring(tag.valueEnd));
            // The signature field is hashed without its line end. LF is taken off before CR
            // because it comes last.
            if (_withoutB.endsWith("\n"))
                _withoutB.SetLength(_withoutB.length - 1);
            if (_withoutB.endsWith("\r"))
                _withoutB.SetLength(_withoutB.length - 1);
            try {
                _signatureBytes = Base64Decoder::decode(TagParser::deleteFws(tag.value));
            } catch (const IllegalArgumentException& e) {
                failWith(AuthResult::PermError, e.getMessage());
            } catch (const ParseException& e) {
                failWith(AuthResult::PermError, e.getMessage());
            }
        } else if (name.equals("s")) {
            _selector = tag.value;
        } else if (name.equals("d")) {
            _domain = tag.value;
        } else if (name.equals("q")) {
            // A q= tag has to offer dns/txt among its methods; without the tag that method is
            // assumed.
            if (!TagParser::anyColonSep(tag.value, [](const String& item) { return item.equals("dns/txt"); }))
                failWith(AuthResult::PermError, SSTR("no supported query methods"));
        } else if (name.equals("t")) {
            // Checked for syntax only; the number is not kept.
            parseNumber(tag.value, "t");
        } else if (name.equals("x")) {
            int64_t expiry = parseNumber(tag.value, "x");
            // The second named in x= itself still counts as valid. Expiry is a Fail and not a
            // PermError, since the field is well formed.
            if (BinaryTime::now().getValue() > expiry) {
                String text("signature expired on ");
                text.append(BinaryTime(expiry).formatLocalWithTimeZone());
                failWith(AuthResult::Fail, text);
            }
        } else if (name.equals("l")) {
            _bodyLimit = parseNumber(tag.value, "l");
        } else if (name.equals("i")) {
            try {
                // Undoes the "=XX" encoding of the signer. "@example.com" gives an empty local
                // part and the domain "example.com".
                String identity = QuotedPrintable::decode(TagParser::deleteFws(tag.value), 0);
                if (identity.startsWith("@")) {
                    _identityLocal = String();
                    _identityDomain = identity.substring(1);
                } else {
                    EmailAddress address(identity);
                    _identityLocal = address.getLocalPart();
                    _identityDomain = address.getDomain();
                }
                EmailAddress::checkValidDomain(_identityDomain);
                // Set last, once the domain has been checked.
                _haveIdentity = true;
            } catch (const Exception& e) {
                String text("syntax error in i= tag: ");
                text.append(e.getMessage());
                failWith(AuthResult::PermError, text);
            }
        }
    }
}

void DKIMVerifier::SigVerifier::buildStreams()
{
    // A field without v= lands here too, and gives Neutral and not an error.
    if (!_version.equals("1") && !_version.equals("0.5"))
        failWith(AuthResult::Neutral, SSTR("unsupported DKIM version"));
    VerifyingOutputStream::DigestType type;
    if (_algorithm.equals("rsa-sha1")) {
        type = VerifyingOutputStream::Sha1;
        _hashName = "sha1";
    } else if (_algorithm.equals("rsa-sha256")) {
        type = VerifyingOutputStream::Sha256;
        _hashName = "sha256";
    } else if (_algorithm.isEmpty()) {
        failWith(AuthResult::PermError, SSTR("signature algorithm missing"));
    } else {
        failWith(AuthResult::PermError, SSTR("unsupported signature algorithm"));
    }
    _headerHash.reset(new VerifyingOutputStream(type));
    // The hash joins the fork right away, the trace only after all checks below.
    _headerFork.add(*_headerHash);
    _bodyHash.reset(new DigestOutputStream(type == VerifyingOutputStream::Sha1 ? DigestOutputStream::Sha1
                                                                               : DigestOutputStream::Sha256));
    _bodyFork.add(*_bodyHash);

    if (_headerCanonName.equals("simple"))
        _headerCanon.reset(new SimpleCanonicalizer(_headerFork));
    else if (_headerCanonName.equals("relaxed"))
        _headerCanon.reset(new RelaxedCanonicalizer(_headerFork));
    else
        failWith(AuthResult::PermError, SSTR("unsupported headers canonicalization"));

    // The limiter sits behind the canonicalizer, so l= counts canonical bytes, as the signer does.
    // The trace hangs on the fork behind it and shows just the part that was hashed.
    OutputStream* bodyTarget = &_bodyFork;
    if (_bodyLimit >= 0) {
        _limiter.reset(new LengthLimiter(_bodyFork, _bodyLimit));
        bodyTarget = _limiter.get();
    }
    // Held locally until the remaining checks have passed; a failure on the way frees it and
    // leaves _bodyCanon null.
    std::unique_ptr<Canonicalizer> bodyCanon;
    if (_bodyCanonName.equals("simple"))
        bodyCanon.reset(new SimpleCanonicalizer(*bodyTarget));
    else if (_bodyCanonName.equals("relaxed"))
        bodyCanon.reset(new RelaxedCanonicalizer(*bodyTarget));
    else
        failWith(AuthResult::PermError, SSTR("unsupported body canonicalization"));

    if (_selector.isEmpty())
        failWith(AuthResult::PermError, SSTR("s= tag missing or empty"));
    if (_domain.isEmpty())
        failWith(AuthResult::PermError, SSTR("d= tag missing or empty"));
    if (_haveIdentity) {
        // The identity must lie in the signing domain or below it. The leading dot matters: for
        // d=example.com, "mail.example.com" matches and "badexample.com" does not.
        String suffix(".");
        suffix.append(_domain);
        if (!_identityDomain.equalsIgnoreCase(_domain) && !_identityDomain.endsWithIgnoreCase(suffix))
            failWith(AuthResult::PermError, SSTR("i= domain doesn't match d= domain"));
    } else {
        // Without i= the identity is any address in the signing domain.
        _identityDomain = _domain;
    }
    if (_headerList.isEmpty())
        failWith(AuthResult::PermError, SSTR("h= tag missing or empty"));
    if (_trace) {
        _headerTrace.reset(new TracingOutputStream());
        _headerFork.add(*_headerTrace);
        _bodyTrace.reset(new TracingOutputStream());
        _bodyFork.add(*_bodyTrace);
    }
    _bodyCanon = std::move(bodyCanon);
}

void DKIMVerifier::SigVerifier::hashHeaders(const Ptr<StringMap>& headers)
{
    // How often each name of h= has been used so far. The n-th mention takes the n-th field
    // counted from the bottom: for "To:To" the lower To is hashed first, then the one above it.
    std::vector<std::pair<String, int>> used;
    bool fromSigned = false;
    StringParser parser(_headerList);
    for (String item = TagParser::scanNextColonSep(parser); !item.isEmpty();
         item = TagParser::scanNextColonSep(parser)) {
        if (item.equalsIgnoreCase("From"))
            fromSigned = true;
        int index = 0;
        bool seen = false;
        for (auto& u : used) {
            if (u.first.equalsIgnoreCase(item)) {
                // The old count is the index for this mention; the first mention uses 0 and stores
                // 1.
                index = u.second++;
                seen = true;
                break;
            }
        }
        if (!seen)
            used.emplace_back(item, 1);
        Ptr<LinkedList> fields = Ptr<LinkedList>(headers->get(item));
        // A name listed more often than it occurs adds nothing to the hash. The signer can thus
        // cover the absence of a field: one added later would be hashed and break the signature.
        if (!fields || index >= fields->size())
            continue;
        Ptr<Header> field = Ptr<Header>(fields->get(index));
        _headerCanon->writeHeader(field->name, field->separator, field->value);
        // Called for hashed fields only, so that an unsigned From or Sender cannot confirm the
        // identity.
        if (isSenderField(field->name))
            noteIdentities(*field);
    }
    if (!fromSigned)
        failWith(AuthResult::PermError, SSTR("'From' header not signed"));
    // The signature field comes last, with b= emptied, just as the signer hashed it.
    _headerCanon->writeHeader(_signature->name, _signature->separator, _withoutB);
}

void DKIMVerifier::SigVerifier::noteIdentities(const Header& field)
{
    StringParser parser(field.value);
    while (!parser.atEnd()) {
        int32_t before = parser.getPosition();
        try {
            // One field can hold several addresses, and each call takes the next one from the
            // parser.
            AbstractHeaderFilter::ExtractedAddress found = AbstractHeaderFilter::extractAddress(parser);
            const EmailAddress& a = found.address;
            if ((_identityLocal.isEmpty() || a.getLocalPart().equals(_identityLocal)) &&
                a.getDomain().equalsIgnoreCase(_identityDomain))
                _identities.push_back(SignedIdentity{field.name, a});
        } catch (const Exception&) {
            // Matches found before the unreadable part are kept; the field as such is no reason to
            // fail.
            return;
        }
        // Without progress the loop would never end.
        if (parser.getPosition() <= before)
            return;
    }
}

// Finishes the check on the first call and returns the same result object on later ones. Call it
// only when the whole body has been written.
Ptr<AuthResult> DKIMVerifier::SigVerifier::getResult()
{
    if (!_resultComplete) {
        // A signature that failed in the constructor is not checked further, and its key is not
        // looked up.
        if (!_result) {
            try {
                _result = finishChecking();
            } catch (const AuthFailure& f) {
                _result = f.result;
            }
        }
        // Failed results get the matching addresses too, so a reader sees which sender the
        // signature spoke for.
        for (const SignedIdentity& id : _identities)
            _result->addProperty(AuthResult::Header, id.field, id.address.toString());
        _resultComplete = true;
    }
    String trace;
    if (_headerTrace) {
        trace.append("Canonicalized Headers:\n");
        trace.append(_headerTrace->getTrace());
    }
    if (_bodyTrace) {
        if (!trace.isEmpty())
            trace.append('\n');
        trace.append("Canonicalized Body:\n");
        trace.append(_bodyTrace->getTrace());
    }
    // The DNS record is added even when no stream was traced, as happens if the tags were refused.
    if (_trace) {
        if (!trace.isEmpty())
            trace.append('\n');
        trace.append(_recorder.getRecord()->getString());
    }
    if (!trace.isEmpty())
        _result->setTraceInfo(Ptr<StringObject>(new StringObject(trace)));
    return _result;
}

Ptr<AuthResult> DKIMVerifier::SigVerifier::finishChecking()
{
    // Writes the held-back line end and drains the buffer, so it must come before the digest is
    // read.
    _bodyCanon->signalEndOfBody();
    String computed = Base64Encoder::encode(_bodyHash->getDigest());
    // Compared before the key is fetched, so a changed body costs no DNS lookup.
    if (!computed.equals(_expectedBodyHash)) {
        String text("wrong body hash: expected ");
        text.append(computed);
        failWith(AuthResult::Fail, text);
    }
    Ptr<PublicKey> key;
    bool haveKey = false;
    try {
        String record = getKeyRecord();
        TagParser tags(record);
        TagParser::Tag tag;
        bool seenVersion = false;
        while (tags.scanNextTag(tag)) {
            if (tag.name.equals("v")) {
                seenVersion = true;
            } else if (tag.name.equals("p")) {
                // Throws for a revoked or unreadable key, so the rest of the record is then not
                // read.
                key = getKey(TagParser::deleteFws(tag.value));
                haveKey = true;
            } else if (tag.name.equals("h")) {
                // The key may limit the hash algorithms; "h=sha256" refuses an rsa-sha1 signature.
                // Without the tag either hash will do.
                if (!TagParser::anyColonSep(tag.value, [&](const String& item) { return item.equals(_hashName); })) {
                    String text("hash algorithm used in signature (");
                    text.append(_hashName);
                    text.append(") not acceptable for key");
                    failWith(AuthResult::PermError, text);
                }
            } else if (tag.name.equals("t")) {
                StringParser parser(tag.value);
                for (String item = TagParser::scanNextColonSep(parser); !item.isEmpty();
                     item = TagParser::scanNextColonSep(parser)) {
                    // The flag asks for the exact domain: with d=example.com, an identity in
                    // mail.example.com is refused although buildStreams let it pass.
                    if (item.equals("s") && !_identityDomain.equalsIgnoreCase(_domain))
                        failWith(AuthResult::PermError,
                                 SSTR("t=s tag in signature disallows signing on behalf of a subdomain"));
                }
            } else if (tag.name.equals("g")) {
                // An empty g= stands for any local part only in a record with no v= before it.
                String pattern = !seenVersion && tag.value.isEmpty() ? String("*") : tag.value;
                if (!WildcardMatcher::matches(_identityLocal, pattern)) {
                    String text("key granularity ");
                    text.append(quoted(tag.value));
                    text.append(" doesn't match local part ");
                    text.append(quoted(_identityLocal));
                    failWith(AuthResult::PermError, text);
                }
            }
        }
    } catch (const ParseException& e) {
        String text("syntax error in key record: ");
        text.append(e.getMessage());
        failWith(AuthResult::PermError, text);
    }
    // A record can parse well and still have no p= tag.
    if (!haveKey)
        failWith(AuthResult::PermError, SSTR("public key missing"));
    int rc = _headerHash->verify(_signatureBytes, key);
    // Below zero means that the check itself broke down, which says nothing about the message.
    // That is thrown past getResult to the caller instead of becoming a result.
    if (rc < 0) {
        String text("Error verifying signature: ");
        text.append(OpenSSL::getErrors());
        throw RuntimeException(text);
    }
    if (rc != 1)
        failWith(AuthResult::Fail, SSTR("signature doesn't verify"));
    // The signature is good, but no signed From or Sender field, or its Resent form, carries the
    // identity, so it vouches for nobody the reader sees.
    if (_identities.empty())
        return Ptr<AuthResult>(new AuthResult(CString(kMethod), AuthResult::Neutral,
                                              SSTR("signature verifies, but signed identity doesn't match any headers")));
    return Ptr<AuthResult>(new AuthResult(CString(kMethod), AuthResult::Pass, CString("")));
}

String DKIMVerifier::SigVerifier::getKeyRecord()
{
    // Selector "s1" and domain "example.com" give "s1._domainkey.example.com".
    String name(_selector);
    name.append("._domainkey.");
    name.append(_domain);
    // Names from the message are checked before they reach the resolver.
    if (!TagParser::isValidKeyName(name)) {
        String text("invalid key name ");
        text.append(quoted(name));
        failWith(AuthResult::PermError, text);
    }
    Ptr<const dns::DnsInfo> info;
    try {
        info = _recorder.lookup(dns::TypeTXT, name);
        // A name that does not exist is a lasting error, unlike the other lookup failures below.
        if (info->GetStatus() == StatusDnsNameError) {
            String text("key ");
            text.append(quoted(name));
            text.append(" doesn't exist");
            failWith(AuthResult::PermError, text);
        }
        // Thrown to share the handler below with errors of the lookup itself; both end as
        // TempError, since a later try may succeed.
        if (info->GetStatus() != 0)
            throw IOException(info->GetStatus());
    } catch (const IOException& e) {
        String text("error retrieving key record: ");
        text.append(e.toString());
        failWith(AuthResult::TempError, text);
    }
    // The first usable record decides. If its key then fails, the others are not tried.
    for (const dns::TxtRecord* txt : dns::recordsOf<dns::TxtRecord>(*info)) {
        if (isUsableKey(txt->_text))
            return txt->_text;
    }
    failWith(AuthResult::PermError, SSTR("no usable key records"));
}

// A record without v= and s= is usable. If v= is there it must be the first tag and say DKIM1; if
// s= is there it must list "*" or "email".
bool DKIMVerifier::SigVerifier::isUsableKey(const StringDsc& record)
{
    TagParser tags(record);
    TagParser::Tag tag;
    bool first = true;
    bool usable = true;
    while (tags.scanNextTag(tag)) {
        if (tag.name.equals("v")) {
            if (!first || !tag.value.equals("DKIM1"))
                usable = false;
        } else if (tag.name.equals("s")) {
            if (!TagParser::anyColonSep(tag.value,
                                        [](const String& item) { return item.equals("*") || item.equals("email"); }))
                usable = false;
        }
        // Set after each tag of any name, so that a v= further back is refused.
        first = false;
    }
    return usable;
}

Ptr<PublicKey> DKIMVerifier::SigVerifier::getKey(const StringDsc& p)
{
    // An empty p= is how a domain withdraws a key. It counts as Fail, not as an error in the
    // record.
    if (p.isEmpty())
        failWith(AuthResult::Fail, SSTR("key revoked"));
    Ptr<PublicKey> key;
    try {
        key = PublicKey::readBinary(Base64Decoder::decode(p));
    } catch (const IllegalArgumentException& e) {
        failWith(AuthResult::PermError, String("invalid key: ").append(e.getMessage()));
    } catch (const ParseException& e) {
        failWith(AuthResult::PermError, String("invalid key: ").append(e.getMessage()));
    } catch (const ConfigurationException& e) {
        failWith(AuthResult::PermError, String("invalid key: ").append(e.getMessage()));
    }
    // Both algorithms accepted in buildStreams are RSA, so a key of another type could not fit.
    if (!key->isRsa())
        failWith(AuthResult::PermError, SSTR("not an RSA key"));
    return key;
}

// ------------------------------------------------------------ the message

class DKIMVerifier::Handler final : public EmailParser::Handler {
public:
    explicit Handler(dns::SyncResolver& resolver)
        : _resolver(resolver), _headers(new StringMap()), _trace(false), _dropped(false)
    {
    }

    // An oversized field is dropped: without a signature the message is
    // still "not signed"; with one it cannot be verified.
    bool dropOversizedField(const StringDsc& name) override
    {
        // Only noted here, because a signature field may still follow; handleEndOfHeaders decides.
        _dropped = true;
        return !name.equalsIgnoreCase("DKIM-Signature");
    }

    void handleHeader(const StringDsc& name, const StringDsc& separator, const StringDsc& value) override
    {
        Ptr<LinkedList> list = Ptr<LinkedList>(_headers->get(name));
        if (!list) {
            list = new LinkedList();
            _headers->put(name, Ptr<Object>(list));
        }
        // Added in front, so index 0 is the bottommost field of that name, the order hashHeaders
        // counts in.
        list->addFirst(Ptr<Object>(new Header(name, separator, value)));
    }

    void handleEndOfHeaders() override
    {
        // Runs once all fields are collected, as each checker hashes its signed fields in its
        // constructor.
        Ptr<LinkedList> list = Ptr<LinkedList>(_headers->get(SSTR("dkim-signature")));
        if (!list)
            return;
        if (_dropped)
            throw AbstractHeaderFilter::fieldTooLong();
        // The list holds the bottom field first; the topmost ones are taken.
        int count = list->size();
        // Bounds the work per message. With 7 signatures and a limit of 5, first is 2: the loop
        // takes indexes 6 down to 2 and leaves out the two at the bottom.
        int first = count > maxSignatures ? count - maxSignatures : 0;
        for (int i = count - 1; i >= first; i--) {
            Ptr<Header> field = Ptr<Header>(list->get(i));
            _checkers.emplace_back(new SigVerifier(_resolver, field, _headers, _trace));
        }
    }

    void write(const StringDsc& text) override
    {
        for (auto& c : _checkers) {
            // A checker with a result may have no body canonicalizer at all, so this test also
            // guards the pointer.
            if (!c->hasResult())
                c->bodyCanonicalizer()->write(text);
        }
    }

    void writeln(const StringDsc& text) override
    {
        for (auto& c : _checkers) {
            if (!c->hasResult())
                c->bodyCanonicalizer()->writeln(text);
        }
    }

    dns::SyncResolver& _resolver;
    // Field name to the list of its fields, bottommost first; shared with the checkers.
    Ptr<StringMap> _headers;
    // In message order, topmost signature first, which is also the order of the results.
    std::vector<std::unique_ptr<SigVerifier>> _checkers;
    // Read when the checkers are made, so setTrace has an effect only before the header block
    // ends.
    bool _trace;
    bool _dropped;
};

// The splitter writes to the parser and the parser calls the handler, so they are made in the
// reverse of that order.
DKIMVerifier::DKIMVerifier(dns::SyncResolver& resolver)
    : _handler(new Handler(resolver)), _parser(new EmailParser(*_handler)), _splitter(new LineSplitter(*_parser)),
      _resultsTaken(false)
{
}

DKIMVerifier::~DKIMVerifier()
{
    // Taken down from the input side, so that none of them outlives the object it refers to.
    _splitter.reset();
    _parser.reset();
    _handler.reset();
}

void DKIMVerifier::setTrace(bool trace) { _handler->_trace = trace; }

void DKIMVerifier::write(const StringDsc& data)
{
    if (_resultsTaken)
        throw IllegalStateException(SSTR("DKIMVerifier::write invoked after getResult"));
    _splitter->write(data);
}

Ptr<LinkedList> DKIMVerifier::getResults()
{
    if (!_resultsTaken) {
        // The unfinished last line must reach the parser before it is closed. Both happen once,
        // and from then on write throws.
        _splitter->flush();
        _parser->close();
        _resultsTaken = true;
    }
    Ptr<LinkedList> results(new LinkedList());
    // An unsigned message still gives one entry, so the list is never empty.
    if (_handler->_checkers.empty()) {
        results->addLast(Ptr<Object>(new AuthResult(CString(kMethod), AuthResult::Neutral, SSTR("message not signed"))));
        return results;
    }
    // Each call makes a new list, but the results in it are the same objects.
    for (auto& c : _handler->_checkers)
        results->addLast(Ptr<Object>(c->getResult()));
    return results;
}
