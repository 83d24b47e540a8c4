/*
 * Checks the DKIM and DomainKeys verifiers against the matching signers, with DNS replaced by a
 * table in memory, and also the pieces around them: result formatting, tag parsing, wildcard
 * matching and the trace and length-limit streams. The signing helpers return header fields that
 * tests put in front of a message. The verifying helpers feed the message in small chunks and then
 * ask for the result, in that order, since a later write throws. The fixture publishes one public
 * key under two selectors, and tests edit the table between runs to steer the verdict.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

#include "dk/AuthResult.h"
#include "dk/DKIMSigner.h"
#include "dk/DKIMVerifier.h"
#include "dk/DkTestSupport.h"
#include "dk/DomainKeySigner.h"
#include "dk/DomainKeyVerifier.h"
#include "dk/PRAExtractor.h"
#include "dk/SenderIdChecker.h"
#include "dk/TagParser.h"
#include "dk/WildcardMatcher.h"
#include "dns/AsyncToSyncResolver.h"
#include "lang/Exception.h"
#include "lib/status.h"
#include "net/Base64Decoder.h"
#include "net/Base64Encoder.h"
#include "spool/AbstractHeaderFilter.h"
#include "support/TestKeys.h"

namespace {

// ------------------------------------------------------------ helpers

// Answers TXT lookups from a table and counts them.
class FakeResolver : public dns::SyncResolver {
public:
    // The status is handed on unchanged: tests use 0 when there are records and
    // StatusDnsQueryFailed with no texts for a query that failed.
    struct Answer {
        uint32_t status;
        std::vector<std::string> texts;
    };

    Ptr<const dns::DnsInfo> LookupA(const StringDsc&) override { return nullptr; }
    Ptr<const dns::DnsInfo> LookupMx(const StringDsc&) override { return nullptr; }
    // The record type is ignored. The call is counted before the table is searched, so a lookup
    // that ends in a name error or an exception counts too.
    Ptr<const dns::DnsInfo> lookup(int, const StringDsc& name) override
    {
        ++lookups;
        asked.push_back(str(name));
        auto it = answers.find(str(name));
        // A name without an entry answers as nonexistent. This test comes before the throw, so
        // throwInterrupted has an effect only for names that are in the table.
        if (it == answers.end())
            return Ptr<const dns::DnsInfo>(new dns::GenericDnsInfo(StatusDnsNameError));
        if (throwInterrupted)
            throw InterruptedIOException(SSTR("I/O interrupted"), StatusThreadInterrupted);
        Ptr<dns::GenericDnsInfo> info(new dns::GenericDnsInfo(it->second.status));
        // Each text becomes a TXT record of its own with a TTL of 300, so two texts mean two
        // records at one name, not one record in two strings.
        for (const std::string& t : it->second.texts)
            info->_records.Append(new dns::TxtRecord(dsc(name.pointer), 300, dsc(t)));
        return Ptr<const dns::DnsInfo>(info);
    }

    std::map<std::string, Answer> answers;
    std::vector<std::string> asked;
    int lookups = 0;
    // Stays in force for later lookups until the test clears it.
    bool throwInterrupted = false;
};

// The base64 DER public key of a PEM private key.
std::string publicKeyOf(const char* pem)
{
    // With a length of -1 OpenSSL reads the text up to its terminating NUL.
    BIO* bio = BIO_new_mem_buf(pem, -1);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // A null pointer makes i2d_PUBKEY allocate the buffer itself. The bytes are copied into a
    // string before the buffer goes back through OPENSSL_free.
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return str(Base64Encoder::encode(dsc(bytes)));
}

// The private key is the same for each domain and selector, so a table entry holding pub fits a
// signature made under whatever name a test picks.
Ptr<DomainKey const> key(const char* domain, const char* selector = "sel")
{
    return Ptr<DomainKey const>(new DomainKey(selector, domain, "test.pem", testRsa1024Pem));
}

DKIMOptions options(DKIMOptions::ALG alg, DKIMOptions::CANON header, DKIMOptions::CANON body)
{
    DKIMOptions o;
    o.algorithm.set(alg);
    o.headersCanon.set(header);
    o.bodyCanon.set(body);
    return o;
}

// Returns the signature field alone, with its line end. Callers put it in front of the text they
// signed to get a complete message.
std::string dkimSign(const std::string& message, const DKIMOptions& o, const char* domain = "example.com",
                     const char* selector = "sel")
{
    DKIMSigner signer(o);
    signer.write(dsc(message));
    StringSink out;
    signer.writeHeader(out, key(domain, selector), CString("sender-or-from"), Ptr<Object const>(), Ptr<Object>());
    return out.text;
}

// The selector is fixed to "dk", which keeps this record apart from the DKIM one at "sel", so a
// test can change either without touching the other.
std::string dkSign(const std::string& message, DomainKeySigner::Canon canon, const char* domain = "example.com")
{
    DomainKeySigner signer(canon);
    signer.write(dsc(message));
    StringSink out;
    signer.writeHeader(out, key(domain, "dk"));
    return out.text;
}

// The double blanks in the subject and the body give simple and relaxed canonicalization different
// bytes to work on. The empty line before "bye" belongs to the body; only the first empty line
// ends the header.
const std::string kMessage =
    "From: Joe <joe@example.com>\r\n"
    "To: ann@example.org\r\n"
    "Subject: a  test\r\n"
    "\r\n"
    "Hello  there\r\n"
    "\r\n"
    "bye\r\n";

// Plain strings taken from an AuthResult, so tests can compare them after the verifier is gone.
struct Outcome {
    std::string code;
    std::string comment;
    std::string header;
};

// Gives one Outcome per result, in the verifier's order. The default chunk of 7 bytes splits
// names, values and line ends at odd places, so the verifier has to carry its state from one write
// to the next.
std::vector<Outcome> verifyDkim(FakeResolver& dns, const std::string& message, size_t chunk = 7, bool trace = false)
{
    DKIMVerifier v(dns);
    v.setTrace(trace);
    writeInChunks(v, message, chunk);
    std::vector<Outcome> out;
    Ptr<LinkedList> results = v.getResults();
    for (Ptr<ListIterator> it = results->iterator(); it->hasNext();) {
        Ptr<AuthResult> r(it->next());
        out.push_back({str(AuthResult::code2String(r->getCode())), str(r->getComment()), str(r->makeHeader("mx.test"))});
    }
    return out;
}

// DomainKeys gives a single result per message, where DKIM gives a list.
Outcome verifyDk(FakeResolver& dns, const std::string& message)
{
    DomainKeyVerifier v(dns);
    writeInChunks(v, message, 5);
    Ptr<AuthResult> r = v.getResult();
    return {str(AuthResult::code2String(r->getCode())), str(r->getComment()), str(r->makeHeader("mx.test"))};
}

// GoogleTest builds a new fixture for each test, so table edits and the lookup count do not carry
// over. Both records hold the same key; the DomainKeys one has no v= tag.
class VerifierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pub = publicKeyOf(testRsa1024Pem);
        dns.answers["sel._domainkey.example.com"] = {0, {"v=DKIM1; k=rsa; p=" + pub}};
        dns.answers["dk._domainkey.example.com"] = {0, {"k=rsa; p=" + pub}};
    }
    std::string pub;
    FakeResolver dns;
};

}  // namespace

// ------------------------------------------------------------ AuthResult

TEST(AuthResultTest, HeaderFieldLayout)
{
    struct Case {
        const char* method;
        int code;
        const char* comment;
        std::vector<std::pair<AuthResult::PType, std::string>> props;
        const char* expected;
    } cases[] = {
        {"dkim", AuthResult::Neutral, "message not signed", {},
         "Authentication-Results: mx.test; dkim=neutral (message not signed)"},
        {"dkim", AuthResult::Pass, "", {{AuthResult::Header, "joe@example.com"}, {AuthResult::Smtp, "x@y.z"}},
         "Authentication-Results: mx.test; dkim=pass header.From=joe@example.com smtp.From=x@y.z"},
        {"dkim", 9, "", {}, "Authentication-Results: mx.test; dkim="},
        // Outside text cannot end the field, open a new one or break out
        // of its comment or value.
        {"dkim", AuthResult::Fail, "key \"a)b(\\\" doesn't exist\r\nX-Evil: 1", {},
         "Authentication-Results: mx.test; dkim=fail (key \"a\\)b\\(\\\\\" doesn't exist??X-Evil: 1)"},
        {"domainkeys", AuthResult::Pass, "", {{AuthResult::Header, "\"a b\"@example.com\r\nX: y"}},
         "Authentication-Results: mx.test; domainkeys=pass header.From=\"\\\"a b\\\"@example.com??X: y\""},
        {"dkim", AuthResult::Pass, "\xC3\xA9t\x01", {}, "Authentication-Results: mx.test; dkim=pass (??t?)"},
    };
    for (const Case& c : cases) {
        AuthResult r(c.method, static_cast<AuthResult::Code>(c.code), c.comment);
        for (const auto& p : c.props)
            r.addProperty(p.first, "From", String(dsc(p.second)));
        EXPECT_EQ(c.expected, str(r.makeHeader("mx.test")));
    }
}

TEST(AuthResultTest, LongCommentsAreCut)
{
    AuthResult r("dkim", AuthResult::Fail, String(dsc(std::string(500, 'x'))));
    std::string h = str(r.toString());
    // The three dots come on top of maxCommentLength and are not counted in it.
    EXPECT_EQ("dkim=fail (" + std::string(AuthResult::maxCommentLength, 'x') + "...)", h);
}

TEST(AuthResultTest, TraceIsFoldedBase64)
{
    // Base64 turns 51, 52 and 111 bytes into 68, 72 and 148 characters. The first line takes 70 of
    // them and a following line up to 77, which gives 68, then 70 + 2, then 70 + 77 + 1. With 0
    // bytes the trace is left out altogether.
    for (size_t n : {0u, 51u, 52u, 111u}) {
        AuthResult r("dkim", AuthResult::Pass, "");
        std::string text(n, 'q');
        r.setTraceInfo(Ptr<StringObject>(new StringObject(dsc(text))));
        std::string s = str(r.toString());
        if (n == 0) {
            EXPECT_EQ("dkim=pass", s);
            continue;
        }
        std::string encoded = str(Base64Encoder::encode(dsc(text)));
        std::vector<size_t> sizes;
        std::string joined;
        size_t at = s.find("\r\n (trace: ");
        ASSERT_NE(std::string::npos, at);
        // 11 is the length of the marker searched for above, counting CR and LF.
        std::string rest = s.substr(at + 11);
        ASSERT_EQ(')', rest.back());
        rest.pop_back();
        size_t start = 0;
        // Cuts the text at each fold of CR, LF and two blanks, which is the 4 skipped below. The
        // last piece has no fold behind it and ends the loop.
        for (;;) {
            size_t end = rest.find("\r\n  ", start);
            std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
            sizes.push_back(part.size());
            joined += part;
            if (end == std::string::npos)
                break;
            start = end + 4;
        }
        // Folding may only insert line breaks and blanks; the pieces put together must be the
        // unbroken base64 text.
        EXPECT_EQ(encoded, joined);
        std::vector<size_t> expected = n == 51 ? std::vector<size_t>{68}
                                       : n == 52 ? std::vector<size_t>{70, 2}
                                                 : std::vector<size_t>{70, 77, 1};
        EXPECT_EQ(expected, sizes);
    }
}

// With a neutral code the SPF result is appended to the comment after a semicolon, or stands alone
// if there is no comment. The fail case prints just the comment it was given.
TEST(AuthResultTest, SenderIdComment)
{
    EXPECT_EQ("mfrom=neutral (SPF-Result: Neutral)",
              str(SenderIdAuthResult("mfrom", AuthResult::Neutral, "", SenderIdChecker::Neutral).toString()));
    EXPECT_EQ("mfrom=neutral (x; SPF-Result: None)",
              str(SenderIdAuthResult("mfrom", AuthResult::Neutral, "x", SenderIdChecker::None).toString()));
    EXPECT_EQ("mfrom=fail (not permitted)",
              str(SenderIdAuthResult("mfrom", AuthResult::Fail, "not permitted", SenderIdChecker::Fail).toString()));
}

// ------------------------------------------------------------ small parts

TEST(WildcardMatcherTest, Patterns)
{
    EXPECT_TRUE(WildcardMatcher::matches("jdoe", "j*"));
    EXPECT_TRUE(WildcardMatcher::matches("jdoe", "*doe"));
    EXPECT_TRUE(WildcardMatcher::matches("jdoe", "jdoe"));
    // Letter case counts.
    EXPECT_FALSE(WildcardMatcher::matches("jdoe", "J*"));
    EXPECT_TRUE(WildcardMatcher::matches("", "*"));
    // An empty pattern matches nothing, not even an empty text, while a lone star does match one.
    EXPECT_FALSE(WildcardMatcher::matches("", ""));
    // The parts before and after the star must not overlap: "ab*b" needs at least the three
    // characters of "abb".
    EXPECT_FALSE(WildcardMatcher::matches("ab", "ab*b"));
    // A pattern may hold one star; a second one is an error, not a mismatch.
    EXPECT_THROW(WildcardMatcher::matches("ab", "a*b*"), ParseException);
}

TEST(TagParserTest, TagsAndErrors)
{
    String text("a=1; b = x y \r\n\t;c=;d");
    TagParser p(text);
    TagParser::Tag t;
    ASSERT_TRUE(p.scanNextTag(t));
    EXPECT_EQ("a", str(t.name));
    EXPECT_EQ("1", str(t.value));
    ASSERT_TRUE(p.scanNextTag(t));
    EXPECT_EQ("x y", str(t.value));
    // In the text, x is at index 9 and the next semicolon at 16. So valueStart skips the leading
    // blank, but valueEnd is the position of the semicolon and takes in the trailing white space
    // that the value itself has lost.
    EXPECT_EQ(9, t.valueStart);
    EXPECT_EQ(16, t.valueEnd);
    // A tag with nothing after its equals sign is valid and has an empty range, unlike "d" below,
    // which has no equals sign at all.
    ASSERT_TRUE(p.scanNextTag(t));
    EXPECT_EQ("c", str(t.name));
    EXPECT_EQ("", str(t.value));
    EXPECT_EQ(t.valueStart, t.valueEnd);
    try {
        p.scanNextTag(t);
        FAIL();
    } catch (const ParseException& e) {
        EXPECT_EQ("Parse error: no '=' found after tag \"d\"", str(e.getMessage()));
    }
    // The blank before the first colon is dropped. The colon after "subject" has nothing behind
    // it, so the call that reads "subject" throws instead of returning it and leaving the error to
    // a later call.
    String list("from : to:subject:");
    StringParser lp(list);
    EXPECT_EQ("from", str(TagParser::scanNextColonSep(lp)));
    EXPECT_EQ("to", str(TagParser::scanNextColonSep(lp)));
    EXPECT_THROW(TagParser::scanNextColonSep(lp), ParseException);
    // White space inside the text goes as well, not just at the ends.
    EXPECT_EQ("abc", str(TagParser::deleteFws(" a\r\n\tb c ")));
}

TEST(TagParserTest, KeyNames)
{
    EXPECT_TRUE(TagParser::isValidKeyName("sel._domainkey.example.com"));
    EXPECT_TRUE(TagParser::isValidKeyName("s_1-a._domainkey.x.org"));
    // Covers the empty name, empty labels in the middle, at the start and at the end, and
    // characters that are not allowed in a label.
    for (const char* bad : {"", "a..b", ".a", "a.", "a b.c", "a\r\n.c", "a/b.c"})
        EXPECT_FALSE(TagParser::isValidKeyName(bad)) << bad;
    // A DNS label holds at most 63 characters, so 64 letters fail though each of them is allowed.
    EXPECT_FALSE(TagParser::isValidKeyName(dsc(std::string(64, 'a') + ".com")));
}

TEST(VerifierStreamsTest, TraceAndLengthLimit)
{
    DKIMVerifier::TracingOutputStream trace;
    EXPECT_EQ("", str(trace.getTrace()));
    trace.write("a b\r\n");
    // Blanks and control bytes are shown as quoted hex. The line feed also starts a new indented
    // line, which is why the trace ends with an indented line that holds nothing.
    EXPECT_EQ("    a'20'b'0D''0A'\n    \n", str(trace.getTrace()));

    StringSink sink;
    // The limit runs across writes: "ab" leaves room for 2 bytes, so "cdef" is cut to "cd" and
    // "gh" is swallowed without an error.
    DKIMVerifier::LengthLimiter limited(sink, 4);
    limited.write("ab");
    limited.write("cdef");
    limited.write("gh");
    EXPECT_EQ("abcd", sink.text);
    StringSink all;
    // 3000000000 does not fit a signed 32-bit integer, so the limit has to be kept in a wider type
    // for these bytes to get through.
    DKIMVerifier::LengthLimiter big(all, 3000000000LL);
    big.write("xyz");
    EXPECT_EQ("xyz", all.text);
}

// ------------------------------------------------------------ DKIM

TEST_F(VerifierTest, DkimSignaturesOfOurSignerPass)
{
    // Two algorithms, two header and two body canonicalizations make eight signatures, each made
    // and verified afresh.
    for (auto alg : {DKIMOptions::RSA_SHA1, DKIMOptions::RSA_SHA256}) {
        for (auto hc : {DKIMOptions::SIMPLE, DKIMOptions::RELAXED}) {
            for (auto bc : {DKIMOptions::SIMPLE, DKIMOptions::RELAXED}) {
                std::string signed_ = dkimSign(kMessage, options(alg, hc, bc)) + kMessage;
                auto r = verifyDkim(dns, signed_);
                ASSERT_EQ(1u, r.size());
                EXPECT_EQ("pass", r[0].code) << r[0].comment;
                EXPECT_EQ("Authentication-Results: mx.test; dkim=pass header.From=joe@example.com", r[0].header);
            }
        }
    }
}

TEST_F(VerifierTest, DkimVerdicts)
{
    // One signature serves the whole test; the message or the key record is changed around it. The
    // order of the blocks matters, since each leaves its table entry behind for the next.
    const std::string sig = dkimSign(kMessage, options(DKIMOptions::RSA_SHA256, DKIMOptions::RELAXED,
                                                        DKIMOptions::SIMPLE));
    std::string changedBody = sig + kMessage + "added\r\n";
    auto r = verifyDkim(dns, changedBody);
    EXPECT_EQ("fail", r[0].code);
    // Position 0 means that the comment starts with this text; the hash that follows is not
    // compared.
    EXPECT_EQ(0u, r[0].comment.find("wrong body hash: expected ")) << r[0].comment;

    std::string changedHeader = sig + kMessage;
    // The body is untouched, so its hash holds and the signature check itself has to notice. A
    // word is replaced because relaxed canonicalization would hide a mere change in the number of
    // blanks. Both texts have 7 characters.
    changedHeader.replace(changedHeader.find("a  test"), 7, "another");
    r = verifyDkim(dns, changedHeader);
    EXPECT_EQ("fail", r[0].code);
    EXPECT_EQ("signature doesn't verify", r[0].comment);

    // The body hash is compared first, so a message that already failed there costs no DNS query.
    int before = dns.lookups;
    r = verifyDkim(dns, changedBody);
    EXPECT_EQ(before, dns.lookups) << "no key lookup after a wrong body hash";

    // Without the entry the resolver reports a name error, which is permanent, in contrast to the
    // failed query further down, which is temporary.
    dns.answers.erase("sel._domainkey.example.com");
    r = verifyDkim(dns, sig + kMessage);
    EXPECT_EQ("permerror", r[0].code);
    EXPECT_EQ("key \"sel._domainkey.example.com\" doesn't exist", r[0].comment);

    // In DKIM an empty p= is how a domain withdraws a key, so the record parses and the verdict is
    // fail, not permerror.
    dns.answers["sel._domainkey.example.com"] = {0, {"v=DKIM1; k=rsa; p="}};
    r = verifyDkim(dns, sig + kMessage);
    EXPECT_EQ("fail", r[0].code);
    EXPECT_EQ("key revoked", r[0].comment);

    dns.answers["sel._domainkey.example.com"] = {StatusDnsQueryFailed, {}};
    r = verifyDkim(dns, sig + kMessage);
    EXPECT_EQ("temperror", r[0].code);
    EXPECT_EQ(0u, r[0].comment.find("error retrieving key record: ")) << r[0].comment;

    // The entry has to be there, because FakeResolver throws only for names it finds. The
    // exception must turn into a result and not leave the verifier.
    dns.answers["sel._domainkey.example.com"] = {0, {"v=DKIM1; p=" + pub}};
    dns.throwInterrupted = true;
    r = verifyDkim(dns, sig + kMessage);
    EXPECT_EQ("temperror", r[0].code);
    dns.throwInterrupted = false;

    // Two records and no usable key: in the first, v=DKIM1 is not the leading tag, as the DKIM
    // standard demands, and in the second, p= is not base64.
    dns.answers["sel._domainkey.example.com"] = {0, {"k=rsa; v=DKIM1; p=" + pub, "p=!!"}};
    r = verifyDkim(dns, sig + kMessage);
    EXPECT_EQ("permerror", r[0].code);
    EXPECT_EQ(0u, r[0].comment.find("invalid key: ")) << r[0].comment;

    // The h= tag of a key record lists the hashes the key may be used with; the signature uses
    // sha256, and only sha1 is listed.
    dns.answers["sel._domainkey.example.com"] = {0, {"v=DKIM1; h=sha1; p=" + pub}};
    r = verifyDkim(dns, sig + kMessage);
    EXPECT_EQ("hash algorithm used in signature (sha256) not acceptable for key", r[0].comment);

    // An empty g= fits no local part, whereas a record without the tag, like the one from SetUp,
    // sets no such limit.
    dns.answers["sel._domainkey.example.com"] = {0, {"v=DKIM1; g=; p=" + pub}};
    r = verifyDkim(dns, sig + kMessage);
    EXPECT_EQ("key granularity \"\" doesn't match local part \"joe\"", r[0].comment);
}

TEST_F(VerifierTest, DkimFieldChecks)
{
    // The comment is only the start of the expected text, as some messages go on with a date or a
    // hash. Most fields also carry a wrong bh=, so a tag error shows that tags are judged before
    // the body hash. "@example.com.evil" begins with the d= domain but is not inside it. x=1 is
    // one second after the start of 1970 and so long past. A blank inside d= is tolerated and a
    // missing bh= counts as a wrong hash: that case gets as far as the hash comparison.
    struct Case {
        const char* field;
        const char* code;
        const char* comment;
    } cases[] = {
        {"v=DKIM1; a=rsa-sha256; d=example.com; s=sel; h=from; bh=x; b=", "neutral", "unsupported DKIM version"},
        {"v=1; d=example.com; s=sel; h=from; bh=x; b=", "permerror", "signature algorithm missing"},
        {"v=1; a=rsa-md5; d=example.com; s=sel; h=from; bh=x; b=", "permerror", "unsupported signature algorithm"},
        {"v=1; a=rsa-sha256; c=relaxed/; d=example.com; s=sel; h=from; bh=x; b=", "permerror",
         "unsupported body canonicalization"},
        {"v=1; a=rsa-sha256; d=example.com; h=from; bh=x; b=", "permerror", "s= tag missing or empty"},
        {"v=1; a=rsa-sha256; s=sel; h=from; bh=x; b=", "permerror", "d= tag missing or empty"},
        {"v=1; a=rsa-sha256; d=example.com; s=sel; i=@example.com.evil; h=from; bh=x; b=", "permerror",
         "i= domain doesn't match d= domain"},
        {"v=1; a=rsa-sha256; d=example.com; s=sel; bh=x; b=", "permerror", "h= tag missing or empty"},
        {"v=1; a=rsa-sha256; d=example.com; s=sel; h=to; bh=x; b=", "permerror", "'From' header not signed"},
        {"v=1; a=rsa-sha256; d=example.com; s=sel; q=dns/x; h=from; bh=x; b=", "permerror",
         "no supported query methods"},
        {"v=1; a=rsa-sha256; d=example.com; s=sel; l=-1; h=from; bh=x; b=", "permerror",
         "syntax error in l= tag: negative number"},
        {"v=1; a=rsa-sha256; d=example.com; s=sel; x=1; h=from; bh=x; b=", "fail", "signature expired on "},
        {"v=1; a=rsa-sha256; d=example.com; s=sel; h=from; bh=x; b=", "fail", "wrong body hash: expected "},
        {"v=1; a=rsa-sha256; d=exa mple.com; s=sel; h=from; b=", "fail", "wrong body hash: expected "},
        {"v=1; a=rsa-sha256; d=example.com; s=sel; h=from :; b=", "permerror", "Parse error: dangling ':' in tag"},
        {"v=1; a=rsa-sha256; d=example.com; s=sel; h=from; b=!", "permerror", "invalid character ('!', 0x21)"},
    };
    for (const Case& c : cases) {
        std::string message = std::string("DKIM-Signature: ") + c.field + "\r\n" + kMessage;
        auto r = verifyDkim(dns, message);
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ(c.code, r[0].code) << c.field;
        EXPECT_EQ(0u, r[0].comment.find(c.comment)) << c.field << " -> " << r[0].comment;
    }
    // Holds for the whole table: these verdicts follow from the field and the body, so no key is
    // asked for.
    EXPECT_EQ(0, dns.lookups);
}

TEST_F(VerifierTest, DkimKeyNamesAreCheckedBeforeTheLookup)
{
    // A body hash that matches, so only the key name stands in the way.
    std::string sig = dkimSign(kMessage, options(DKIMOptions::RSA_SHA256, DKIMOptions::RELAXED,
                                                  DKIMOptions::RELAXED));
    std::string bad = sig;
    // The edit spoils the signature too, but that could show only once a key was fetched, and the
    // verdict falls before that.
    bad.replace(bad.find("s=sel"), 5, "s=a/../b");
    auto r = verifyDkim(dns, bad + kMessage);
    EXPECT_EQ("permerror", r[0].code);
    EXPECT_EQ("invalid key name \"a/../b._domainkey.example.com\"", r[0].comment);
    EXPECT_EQ(0, dns.lookups);
}

TEST_F(VerifierTest, DkimUnsignedManySignaturesAndOrder)
{
    // No signature still gives one neutral result, not an empty list.
    auto r = verifyDkim(dns, kMessage);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("Authentication-Results: mx.test; dkim=neutral (message not signed)", r[0].header);

    std::string good = dkimSign(kMessage, options(DKIMOptions::RSA_SHA256, DKIMOptions::RELAXED,
                                                   DKIMOptions::RELAXED));
    // The field name is in lower case and must be recognized all the same. The missing s= gives
    // this one an error of its own, so the two results can be told apart and their order checked.
    std::string lower = "dkim-signature: v=1; a=rsa-sha256; d=example.com; h=from; bh=x; b=\r\n";
    r = verifyDkim(dns, good + lower + kMessage);
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ("pass", r[0].code);
    EXPECT_EQ("s= tag missing or empty", r[1].comment);

    std::string many;
    for (int i = 0; i < 50; i++)
        many += lower;
    // There are 51 signature fields here. The results stop at maxSignatures and are taken from the
    // top, so the valid first one keeps its place.
    r = verifyDkim(dns, good + many + kMessage);
    ASSERT_EQ(static_cast<size_t>(DKIMVerifier::maxSignatures), r.size());
    EXPECT_EQ("pass", r[0].code);
}

TEST_F(VerifierTest, DkimWriteAfterResultsAndTrace)
{
    std::string message = dkimSign(kMessage, options(DKIMOptions::RSA_SHA256, DKIMOptions::SIMPLE,
                                                      DKIMOptions::SIMPLE)) + kMessage;
    // The recorder wraps the fake resolver and keeps the records that pass through it; the DNS
    // part of the trace is checked below.
    dns::RecordingSyncResolver recorder(dns);
    DKIMVerifier v(recorder);
    v.setTrace(true);
    // The signature covers a body that ends in CRLF. Cutting these 2 bytes must still give a pass,
    // since canonicalization completes the last line.
    v.write(dsc(message.substr(0, message.size() - 2)));  // no final line end
    Ptr<LinkedList> results = v.getResults();
    Ptr<AuthResult> r(results->getFirst());
    EXPECT_EQ(AuthResult::Pass, r->getCode());
    ASSERT_TRUE(r->getTraceInfo());
    std::string trace = str(r->getTraceInfo()->getString());
    // With simple canonicalization the field name keeps its capital letter, and the double blank
    // in the body shows up as two hex codes.
    EXPECT_EQ(0u, trace.find("Canonicalized Headers:\n    From:'20'Joe"));
    EXPECT_NE(std::string::npos, trace.find("\nCanonicalized Body:\n    Hello'20''20'there'0D''0A'"));
    EXPECT_NE(std::string::npos, trace.find("\nDNS record(s):\n    sel._domainkey.example.com. 300 IN TXT"));
    // Asking for the results closes the verifier. Text written later could not be part of the
    // verdict, so it is refused with an exception.
    try {
        v.write("x");
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_EQ("DKIMVerifier::write invoked after getResult", str(e.getMessage()));
    }
}

// ------------------------------------------------------------ DomainKeys

TEST_F(VerifierTest, DomainKeysVerdicts)
{
    for (auto canon : {DomainKeySigner::Simple, DomainKeySigner::Nofws}) {
        std::string message = dkSign(kMessage, canon) + kMessage;
        Outcome o = verifyDk(dns, message);
        EXPECT_EQ("pass", o.code) << o.comment;
        EXPECT_EQ("Authentication-Results: mx.test; domainkeys=pass header.From=joe@example.com", o.header);

        // DomainKeys has one signature over header and body and no separate body hash, so a
        // changed body shows up as a bad signature.
        std::string changed = message + "more\r\n";
        o = verifyDk(dns, changed);
        EXPECT_EQ("fail", o.code);
        EXPECT_EQ("bad signature", o.comment);
    }
    std::string message = dkSign(kMessage, DomainKeySigner::Nofws) + kMessage;
    // Fields above the signature are not covered.
    Outcome o = verifyDk(dns, "Received: from x\r\n" + message);
    EXPECT_EQ("pass", o.code);

    // Even without a signature the sender's address is reported, which the DKIM result for an
    // unsigned message leaves out.
    o = verifyDk(dns, kMessage);
    EXPECT_EQ("Authentication-Results: mx.test; domainkeys=neutral (message not signed) header.From=joe@example.com",
              o.header);

    dns.answers["dk._domainkey.example.com"] = {0, {"k=rsa; p="}};
    o = verifyDk(dns, message);
    EXPECT_EQ("fail", o.code);
    EXPECT_EQ("key revoked", o.comment);

    dns.answers["dk._domainkey.example.com"] = {StatusDnsQueryFailed, {}};
    o = verifyDk(dns, message);
    EXPECT_EQ("temperror", o.code);
    EXPECT_EQ(str(DomainKeyVerifier::statusText(DomainKeyVerifier::StatCantVerify)), o.comment);

    // The flag takes effect in the lookup made by verifyDk, by which time the next line has put
    // back a usable entry for the name.
    dns.throwInterrupted = true;
    dns.answers["dk._domainkey.example.com"] = {0, {"p=" + pub}};
    o = verifyDk(dns, message);
    EXPECT_EQ("temperror", o.code);
    dns.throwInterrupted = false;

    dns.answers.erase("dk._domainkey.example.com");
    o = verifyDk(dns, message);
    EXPECT_EQ("permerror", o.code);
    EXPECT_EQ("DK_STAT_NOKEY: No public key available (permanent failure)", o.comment);

    // A signature for another domain than the sender's.
    dns.answers["dk._domainkey.other.org"] = {0, {"p=" + pub}};
    // The record for other.org exists and holds the right key, so the permerror comes from the
    // sender being at example.com and not from a missing key.
    o = verifyDk(dns, dkSign(kMessage, DomainKeySigner::Nofws, "other.org") + kMessage);
    EXPECT_EQ("permerror", o.code);
}

TEST_F(VerifierTest, DomainKeysWriteAfterResult)
{
    DomainKeyVerifier v(dns);
    v.write(dsc(kMessage));
    // The message is unsigned and the result is ignored; the call alone is enough to close the
    // verifier.
    v.getResult();
    EXPECT_THROW(v.write("x"), IllegalStateException);
}

// A field beyond the parser's bound is dropped where the verdict does not
// need it: an unsigned message is still "not signed", and the PRA is still
// found; a signed message cannot be verified and fails as before.
TEST_F(VerifierTest, OversizedFieldsOfUnsignedMessages)
{
    // Each line break is followed by a blank, so this is one folded field: 1100 pieces of 1003
    // bytes plus 12 make 1103312 bytes, while no single line is much over 1000 characters.
    std::string big = "X-Big: ";
    for (int i = 0; i < 1100; i++)
        big += std::string(1000, 'a') + "\r\n ";
    big += "end\r\n";
    const std::string unsignedMessage = "Received: from x\r\n" + big + kMessage;

    auto r = verifyDkim(dns, unsignedMessage, 4096);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("Authentication-Results: mx.test; dkim=neutral (message not signed)", r[0].header);
    Outcome o = verifyDk(dns, unsignedMessage);
    EXPECT_EQ("Authentication-Results: mx.test; domainkeys=neutral (message not signed) header.From=joe@example.com",
              o.header);
    PRAExtractor extractor;
    writeInChunks(extractor, unsignedMessage, 4096);
    EXPECT_EQ("joe@example.com", str(extractor.getPRA()));

    const std::string dkimSigned = dkimSign(kMessage, options(DKIMOptions::RSA_SHA256, DKIMOptions::RELAXED,
                                                               DKIMOptions::RELAXED));
    const std::string dkSigned = dkSign(kMessage, DomainKeySigner::Nofws);
    // The large field is tried above and below the signature; its place makes no difference once a
    // signature is there.
    for (const std::string& message : {big + dkimSigned + kMessage, dkimSigned + big + kMessage}) {
        DKIMVerifier v(dns);
        // The exception may come from a write or from asking for the results, so both are inside
        // the block.
        EXPECT_THROW(
            {
                writeInChunks(v, message, 4096);
                v.getResults();
            },
            HeaderTooLongException);
    }
    for (const std::string& message : {big + dkSigned + kMessage, dkSigned + big + kMessage}) {
        DomainKeyVerifier v(dns);
        EXPECT_THROW(
            {
                writeInChunks(v, message, 4096);
                v.getResult();
            },
            HeaderTooLongException);
    }
    // The fields the PRA is chosen from are never dropped.
    PRAExtractor fromTooLong;
    // substr(6) takes off the name "X-Big:" and leaves the folded value, so here the From field
    // itself is the one that is too long.
    EXPECT_THROW(writeInChunks(fromTooLong, "From: joe@example.com," + big.substr(6) + kMessage, 4096),
                 HeaderTooLongException);
}

// Damaged messages end in results, never in a crash or an escaping error:
// bytes of signed messages are changed at random (a fixed seed).
TEST_F(VerifierTest, DamagedMessagesGiveResults)
{
    const std::string dkimSigned = dkimSign(kMessage, options(DKIMOptions::RSA_SHA256, DKIMOptions::RELAXED,
                                                               DKIMOptions::RELAXED)) + kMessage;
    const std::string dkSigned = dkSign(kMessage, DomainKeySigner::Nofws) + kMessage;
    // Mostly characters that mean something to the parsers: line ends, separators, quoting and
    // white space, along with NUL and a byte above 127. The array has no terminator, so sizeof
    // gives exactly the 14 choices.
    const char noise[] = {'\0', '\r', '\n', ';', '=', ':', ' ', '\t', '@', '(', '"', '\xff', 'A', '/'};
    uint32_t seed = 12345;
    // The unsigned 32-bit product wraps around as intended. The low 8 bits are shifted out because
    // in a generator of this kind they repeat after few steps; the result lies between 0 and
    // 65535.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFF; };
    for (int round = 0; round < 300; round++) {
        // Odd rounds damage the DKIM message and even rounds the DomainKeys one, but both
        // verifiers read each message and so also meet the other kind.
        std::string message = round % 2 ? dkimSigned : dkSigned;
        int changes = 1 + static_cast<int>(next() % 6);
        for (int i = 0; i < changes; i++)
            message[next() % message.size()] = noise[next() % sizeof noise];
        // Every seventh round also cuts the message at a random point, possibly down to nothing.
        if (round % 7 == 0)
            message.resize(next() % message.size());
        DKIMVerifier dkimVerifier(dns);
        DomainKeyVerifier dkVerifier(dns);
        // Chunks of 1 to 40 bytes vary where the damaged text is split.
        writeInChunks(dkimVerifier, message, 1 + next() % 40);
        writeInChunks(dkVerifier, message, 1 + next() % 40);
        Ptr<LinkedList> results = dkimVerifier.getResults();
        // A damaged signature field may no longer be recognized, and then the neutral result for
        // unsigned messages still fills the list.
        ASSERT_GE(results->size(), 1) << round;
        for (Ptr<ListIterator> it = results->iterator(); it->hasNext();) {
            Ptr<AuthResult> r(it->next());
            std::string header = str(r->makeHeader("mx.test"));
            // The length of 3 is given because the NUL would otherwise end the literal, and NUL is
            // one of the bytes looked for.
            EXPECT_EQ(std::string::npos, header.find_first_of(std::string("\r\n\0", 3))) << header;
        }
        std::string dkHeader = str(dkVerifier.getResult()->makeHeader("mx.test"));
        EXPECT_EQ(std::string::npos, dkHeader.find_first_of(std::string("\r\n\0", 3))) << dkHeader;
    }
}
