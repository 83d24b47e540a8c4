/*
 * Runs whole messages through DKIMSigner and checks the DKIM-Signature field it writes, as text
 * and by verifying its RSA signature with OpenSSL. sign() feeds a message to a fresh signer and
 * returns the field, lines() and tag() take that field apart, and verifies() checks b= against
 * header text that the test spells out itself. A signer must get its whole message through write()
 * first, because asking for the identity ends the input. The fake clock is shared by the process,
 * so a test that sets it also clears it.
 */
#include "dk/DKIMSigner.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/DigestOutputStream.h"
#include "dk/DkTestSupport.h"
#include "dk/SigningFactory.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"
#include "net/Base64Decoder.h"
#include "net/Base64Encoder.h"
#include "support/TestKeys.h"
#include "util/BinaryTime.h"
#include "util/Pattern.h"

namespace {

// With a domain of "*" the signer takes d= from the identity it finds; with a named domain, d= is
// that name. The selector "sel" comes back as s=sel.
Ptr<DomainKey const> key(const char* domain, const char* pem = testRsa1024Pem, const char* selector = "sel")
{
    return Ptr<DomainKey const>(new DomainKey(selector, domain, "test.pem", pem));
}

// Sets just these three options. The rest keep their defaults, under which the field has no l=, t=
// or x= tag and so does not depend on the clock.
DKIMOptions options(DKIMOptions::ALG alg = DKIMOptions::RSA_SHA256, DKIMOptions::CANON header = DKIMOptions::RELAXED,
                    DKIMOptions::CANON body = DKIMOptions::RELAXED)
{
    DKIMOptions o;
    o.algorithm.set(alg);
    o.headersCanon.set(header);
    o.bodyCanon.set(body);
    return o;
}

// The whole DKIM-Signature field for message.
std::string sign(const std::string& message, const DKIMOptions& o, const Ptr<DomainKey const>& k,
                 const char* rule = "sender-or-from", size_t chunk = 0)
{
    DKIMSigner signer(o);
    writeInChunks(signer, message, chunk);
    StringSink out;
    // The two empty pointers stand for the rewriting pattern and its replacement, so the field is
    // signed as the signer builds it.
    signer.writeHeader(out, k, CString(rule), Ptr<Object const>(), Ptr<Object>());
    return out.text;
}

// The value of a tag of the field (folding removed), or "-" when missing.
std::string tag(const std::string& field, const std::string& name)
{
    std::string flat;
    // Cuts off the field name. Without a colon, find() gives npos, and npos + 1 wraps to 0, so the
    // whole text is kept.
    for (char c : field.substr(field.find(':') + 1))
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
            flat += c;
    size_t at = 0;
    while (at < flat.size()) {
        size_t end = flat.find(';', at);
        if (end == std::string::npos)
            end = flat.size();
        std::string item = flat.substr(at, end - at);
        // The "=" is part of the comparison, so that asking for "b" does not match "bh=...".
        if (item.compare(0, name.size() + 1, name + "=") == 0)
            return item.substr(name.size() + 1);
        at = end + 1;
    }
    return "-";
}

// A line end at the very end adds no empty last element: "a\r\nb\r\n" gives two lines. Text after
// the last line end still counts as a line, so the size can be compared with the number of folded
// lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

std::string base64OfDigest(DigestOutputStream::DigestType type, const std::string& data)
{
    DigestOutputStream d(type);
    d.write(dsc(data));
    return str(Base64Encoder::encode(d.getDigest()));
}

// Checks b= against the given hashed header text (with an empty b=).
bool verifies(const std::string& hashed, const std::string& b64, bool sha256)
{
    String raw = Base64Decoder::decode(dsc(b64));
    // An RSA private key also holds the public numbers, so it can serve for verifying. This is the
    // 1024-bit test key, so only fields signed with that key can be checked here.
    Ptr<PrivateKey> pk = PrivateKey::readPem(StringDsc(testRsa1024Pem));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Both OpenSSL calls report success as exactly 1 and may return negative values on errors,
    // hence the comparisons. The second runs only if the first succeeded, and the context is freed
    // either way.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, sha256 ? EVP_sha256() : EVP_sha1(), nullptr, pk->getKey()) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(raw.pointer), size_t(raw.length),
                               reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Holds the cases the tests lean on: a repeated To, a folded Subject, an unsigned Received, and a
// body with double, trailing and blank-line white space. Its relaxed body is "Hello world\r\n", 13
// bytes.
const std::string kMessage =
    "From: Joe <joe@example.com>\r\n"
    "To: x@example.org\r\n"
    "Subject: hi\r\n"
    "  there\r\n"
    "To: y@example.org\r\n"
    "Received: from somewhere\r\n"
    "\r\n"
    "Hello  world \r\n"
    "\r\n";

}  // namespace

TEST(DKIMSignerTest, FieldLayoutSignedNamesAndSignature)
{
    BinaryTime::setFakeTime(BinaryTime(1700000000));
    std::string field = sign(kMessage, options(), key("example.com"));
    BinaryTime::clearFakeTime();
    std::vector<std::string> l = lines(field);
    // Stops the test on a wrong count, because l[0] to l[5] are read below.
    ASSERT_EQ(6u, l.size()) << field;
    EXPECT_EQ("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; s=sel; d=example.com;", l[0]);
    EXPECT_EQ(" h=From:To:Subject; i=joe@example.com;", l[1]);
    const std::string bh = base64OfDigest(DigestOutputStream::Sha256, "Hello world\r\n");
    EXPECT_EQ(" bh=" + bh + ";", l[2]);
    // 1024 bits: 172 base64 characters in lines of 76, 76 and 20.
    EXPECT_EQ(3u + 76u, l[3].size());
    EXPECT_EQ(" b=", l[3].substr(0, 3));
    EXPECT_EQ(3u + 76u, l[4].size());
    EXPECT_EQ(3u + 20u, l[5].size());
    // Three blanks are as wide as " b=", so the base64 text starts in the same column on each of
    // its lines.
    EXPECT_EQ("   ", l[4].substr(0, 3));
    EXPECT_EQ("\r\n", field.substr(field.size() - 2));

    // The header hash: the last To, then the field with an empty b=.
    const std::string hashed =
        "from:Joe <joe@example.com>\r\nto:y@example.org\r\nsubject:hi there\r\n"
        "dkim-signature:v=1; a=rsa-sha256; c=relaxed/relaxed; s=sel; d=example.com; h=From:To:Subject; "
        "i=joe@example.com; bh=" + bh + "; b=";
    EXPECT_TRUE(verifies(hashed, tag(field, "b"), true));
    // One extra byte must make the check fail, which shows that verifies() does not simply accept
    // anything.
    EXPECT_FALSE(verifies(hashed + "x", tag(field, "b"), true));

    // The same bytes whatever the chunks the message arrives in.
    BinaryTime::setFakeTime(BinaryTime(1700000000));
    // RSA signatures with PKCS #1 v1.5 padding contain no random part, so b= can be compared as
    // well as the other tags.
    EXPECT_EQ(field, sign(kMessage, options(), key("example.com"), "sender-or-from", 1));
    EXPECT_EQ(field, sign(kMessage, options(), key("example.com"), "sender-or-from", 7));
    BinaryTime::clearFakeTime();
}

// TO and To are one name when case is ignored, and the last one is signed. h= repeats the spelling
// found in the message, giving "from:To".
TEST(DKIMSignerTest, SimpleHeadersHashTheFieldsAsReceived)
{
    std::string field = sign("from: a@example.com\r\nTO: b@example.org\r\nTo: c@example.org\r\n\r\nx\r\n",
                             options(DKIMOptions::RSA_SHA1, DKIMOptions::SIMPLE, DKIMOptions::SIMPLE),
                             key("example.com"));
    EXPECT_EQ("from:To", tag(field, "h"));
    EXPECT_EQ("rsa-sha1", tag(field, "a"));
    EXPECT_EQ("simple", tag(field, "c"));
    // Keeps the field up to and including " b=", folding and all, with no line end after it, as
    // the simple form hashes it. The leading blank is harmless to the search, since " bh=" does
    // not contain " b=".
    std::string unsignedField = field.substr(0, field.find(" b=") + 3);
    std::string hashed = "from: a@example.com\r\nTo: c@example.org\r\n" + unsignedField;
    EXPECT_TRUE(verifies(hashed, tag(field, "b"), false)) << hashed;
}

// A simple body is the default and is left out of c=, so relaxed/simple is written as "relaxed". A
// relaxed body has to be named, even after a simple header.
TEST(DKIMSignerTest, CanonicalizationTag)
{
    const struct {
        DKIMOptions::CANON header, body;
        const char* c;
    } cases[] = {
        {DKIMOptions::SIMPLE, DKIMOptions::SIMPLE, "simple"},
        {DKIMOptions::RELAXED, DKIMOptions::SIMPLE, "relaxed"},
        {DKIMOptions::SIMPLE, DKIMOptions::RELAXED, "simple/relaxed"},
        {DKIMOptions::RELAXED, DKIMOptions::RELAXED, "relaxed/relaxed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.c, tag(sign(kMessage, options(DKIMOptions::RSA_SHA256, c.header, c.body), key("example.com")), "c"));
}

// A message without a blank line, with one, and with several all have an empty body. Its simple
// form is one line end, so l=2, and its relaxed form has no bytes, so l=0; bh= is the digest of
// those bytes.
TEST(DKIMSignerTest, EmptyBodyHashesAndLengths)
{
    const struct {
        DKIMOptions::ALG alg;
        DKIMOptions::CANON body;
        const char* bh;
        const char* l;
    } cases[] = {
        {DKIMOptions::RSA_SHA256, DKIMOptions::SIMPLE, "frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=", "2"},
        {DKIMOptions::RSA_SHA256, DKIMOptions::RELAXED, "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", "0"},
        {DKIMOptions::RSA_SHA1, DKIMOptions::SIMPLE, "uoq1oCgLlTqpdDX/iUbLy7J1Wic=", "2"},
        {DKIMOptions::RSA_SHA1, DKIMOptions::RELAXED, "2jmj7l5rSw0yVb/vlWAYkK/YBwk=", "0"},
    };
    for (const char* message : {"From: a@example.com\r\n", "From: a@example.com\r\n\r\n", "From: a@example.com\r\n\r\n\r\n\r\n"}) {
        for (const auto& c : cases) {
            DKIMOptions o = options(c.alg, DKIMOptions::RELAXED, c.body);
            o.addBodyLimit.set(true);
            std::string field = sign(message, o, key("example.com"));
            EXPECT_EQ(c.bh, tag(field, "bh")) << message;
            EXPECT_EQ(c.l, tag(field, "l")) << message;
        }
    }
}

TEST(DKIMSignerTest, TimeStampAndExpiry)
{
    BinaryTime::setFakeTime(BinaryTime(1700000000));
    DKIMOptions o = options();
    // x= is the signing time plus this many seconds: 1700000000 + 3600 = 1700003600. It is written
    // even when t= is not.
    o.expireAfter.set(3600);
    std::string field = sign(kMessage, o, key("example.com"));
    EXPECT_EQ("1700003600", tag(field, "x"));
    EXPECT_EQ("-", tag(field, "t"));
    EXPECT_EQ("-", tag(field, "l"));
    o.addTimestamp.set(true);
    o.addBodyLimit.set(true);
    field = sign(kMessage, o, key("example.com"));
    BinaryTime::clearFakeTime();
    EXPECT_EQ("1700000000", tag(field, "t"));
    // l= counts the bytes after canonicalization: the body arrives as 17 bytes and is hashed as
    // 13.
    EXPECT_EQ("13", tag(field, "l"));
    EXPECT_NE(std::string::npos, field.find(" h=From:To:Subject; l=13; t=1700000000; x=1700003600; i=joe@example.com;\r\n"))
        << field;
}

TEST(DKIMSignerTest, IdentityRules)
{
    const std::string both = "From: a@example.com\r\nSender: Bob <bob@news.example.com>\r\n\r\nx\r\n";
    // A "*" key takes d= from the identity, while a named key may sign for an identity in a
    // subdomain. An identity of "@" plus the d= domain is what a missing i= already means, so i=
    // is then left out. In the last row ";" and "=" are encoded, or they would start a new tag
    // inside the value.
    const struct {
        std::string message;
        const char* keyDomain;
        const char* rule;
        const char* d;
        const char* i;
    } cases[] = {
        {both, "*", "sender-or-from", "news.example.com", "bob@news.example.com"},
        {both, "example.com", "Sender-Or-From", "example.com", "bob@news.example.com"},
        {kMessage, "example.com", "@example.com", "example.com", "-"},
        {kMessage, "example.com", "@news.example.com", "example.com", "@news.example.com"},
        {kMessage, "*", "@example.net", "example.net", "-"},
        {kMessage, "example.com", "list@example.com", "example.com", "list@example.com"},
        {kMessage, "example.com", "j;d=o e@example.com", "example.com", "j=3Bd=3Do=20e@example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        std::string field = sign(c.message, options(), key(c.keyDomain), c.rule);
        EXPECT_EQ(c.d, tag(field, "d"));
        // tag() drops blanks; i= has none left after encoding.
        EXPECT_EQ(c.i, tag(field, "i"));
    }

    // An empty domain means no identity. Two Sender fields, or one Sender with two addresses, do
    // not fall back to From. A rule without "@" other than sender-or-from gives nothing, nor does
    // the undotted "@localhost". A full address as the rule needs no address in the message and
    // keeps its case.
    const struct {
        std::string message;
        const char* rule;
        const char* domain;
    } domains[] = {
        {both, "sender-or-from", "news.example.com"},
        {"From: a@example.com\r\nFrom: b@example.com\r\n\r\n", "sender-or-from", ""},
        {"From: a@example.com\r\nSender: a@x.example\r\nSender: b@y.example\r\n\r\n", "sender-or-from", ""},
        {"From: a@example.com\r\nSender: a@x.example, b@y.example\r\n\r\n", "sender-or-from", ""},
        {"Subject: none\r\n\r\n", "sender-or-from", ""},
        {"Subject: none\r\n\r\n", "", ""},
        {"Subject: none\r\n\r\n", "nobody", ""},
        {"Subject: none\r\n\r\n", "@localhost", ""},
        {"Subject: none\r\n\r\n", "x@Example.ORG", "Example.ORG"},
    };
    for (const auto& c : domains) {
        // Asking for the domain ends the input, so each message needs its own signer.
        DKIMSigner signer(options());
        signer.write(dsc(c.message));
        EXPECT_EQ(c.domain, str(signer.getIdentityDomain(CString(c.rule)))) << c.message << " / " << c.rule;
    }
}

// With a "*" key and no identity there is nothing to put into d=. Callers have to look at
// getIdentityDomain() first; going on to writeHeader() regardless is treated as a programming
// error, not as a property of the message.
TEST(DKIMSignerTest, WildcardKeyWithoutIdentityIsAnInternalError)
{
    DKIMSigner signer(options());
    signer.write(dsc(std::string("Subject: none\r\n\r\nx\r\n")));
    EXPECT_EQ("", str(signer.getIdentityDomain(CString("sender-or-from"))));
    StringSink out;
    try {
        signer.writeHeader(out, key("*"), CString("sender-or-from"), Ptr<Object const>(), Ptr<Object>());
        FAIL() << "no exception";
    } catch (const AssertionError& e) {
        EXPECT_EQ("Signature requested for message without sending address (message does not contain exactly one "
                  "From header)",
                  str(e.getCondition()));
        EXPECT_STREQ("src/dk/DKIMSigner.cpp", e.getFile());
    }
}

TEST(DKIMSignerTest, WriteAfterTheInputEndedFails)
{
    DKIMSigner signer(options());
    signer.write(dsc(kMessage));
    // The result is not used; the call is made because it ends the input.
    signer.getIdentityDomain(CString("sender-or-from"));
    try {
        signer.write(SSTR("more"));
        FAIL() << "no exception";
    } catch (const IllegalStateException& e) {
        EXPECT_EQ("Write called after getSignature or getSendingDomain", str(e.getMessage()));
    }
    // A second writeHeader writes the same field.
    StringSink first, second;
    signer.writeHeader(first, key("example.com"), CString("sender-or-from"), Ptr<Object const>(), Ptr<Object>());
    signer.writeHeader(second, key("example.com"), CString("sender-or-from"), Ptr<Object const>(), Ptr<Object>());
    EXPECT_EQ(first.text, second.text);
}

// 2048 bits are 256 bytes, or 344 base64 characters: four lines of 76 and one of 40. With the
// three lines of other tags before them that makes eight.
TEST(DKIMSignerTest, LargerKeyFoldsIntoFiveLines)
{
    std::string field = sign(kMessage, options(), key("example.com", testRsa2048Pem));
    std::vector<std::string> l = lines(field);
    ASSERT_EQ(8u, l.size()) << field;
    EXPECT_EQ(344u, tag(field, "b").size());
    EXPECT_EQ(3u + 40u, l[7].size());
}

TEST(DKIMSignerTest, PatternRewritesTheFieldBeforeSigning)
{
    DKIMSigner signer(options());
    signer.write(dsc(kMessage));
    // The group stops before the next ";", so $1 is just the address and the tags after it stay
    // untouched. The rewriting has to come before signing, because the signature covers the
    // field's own text.
    Ptr<Pattern> pattern(new Pattern(CString("; i=([^;]*)"), 0));
    StringSink out;
    signer.writeHeader(out, key("example.com"), CString("sender-or-from"), Ptr<Object const>(pattern),
                       Ptr<Object>(StringObject::New(SSTR("; z=$1"))));
    EXPECT_EQ("-", tag(out.text, "i"));
    EXPECT_EQ("joe@example.com", tag(out.text, "z"));
    EXPECT_EQ(172u, tag(out.text, "b").size());
}

// Semicolon, equals sign, blank, tab and bytes above 127 become "=" and two upper-case hex digits.
// The encoding works on bytes, so a two-byte UTF-8 letter gives two codes.
TEST(DKIMSignerTest, QuotedPrintableIdentity)
{
    EXPECT_EQ("a=3Bb=3Dc=20d=09=C3=A9~!@x", str(DKIMSigner::qpEncode(dsc(std::string("a;b=c d\t\xc3\xa9~!@x")))));
    EXPECT_EQ("", str(DKIMSigner::qpEncode(StringDsc())));
}

// Names match as a whole and without regard to case, so "Froms" is not "from". Received and
// Return-Path are added or changed on the way, and a signature over them would no longer verify.
TEST(DKIMSignerTest, SignedNames)
{
    for (const char* name : {"from", "MESSAGE-ID", "List-Unsubscribe", "VBR-Info", "X-GoodmailSystems-Token", "cc"})
        EXPECT_TRUE(DKIMSigner::isSignedName(name)) << name;
    for (const char* name : {"Received", "DKIM-Signature", "DomainKey-Signature", "Return-Path", "X-Mailer", "Froms"})
        EXPECT_FALSE(DKIMSigner::isSignedName(name)) << name;
}

// A signer holds the signed fields only: an unsigned field of any size
// costs it nothing and leaves the signature as it is; a signed field over
// the field bound, or signed fields kept over the message bound, leave the
// message unsigned, with the reason.
TEST(DKIMSignerTest, OnlySignedFieldsAreHeldWithinTheBounds)
{
    const size_t bound = AbstractHeaderFilter::maxFieldLength;
    // 1048576 - 52428 = 996148 bytes: below the field bound, and four such fields (3984592) stay
    // below the message bound of 4194304 while five (4980740) exceed it. Five To fields still
    // pass, because only the last one is kept.
    const size_t large = bound - bound / 20;  // 0.95 MiB
    const std::string from = "From: Joe <joe@example.com>\r\n";
    const std::string body = "\r\nHello\r\n";
    const struct {
        std::vector<std::pair<std::string, size_t>> fields;
        const char* failure;  // "" when signed
        const char* h;
    } cases[] = {
        {{{"X-Big", bound + bound / 10}}, "", "From"},
        {{{"Received", 3 * bound}, {"X-Other", 3 * bound}}, "", "From"},
        {{{"X-A", large}, {"X-B", large}, {"X-C", large}, {"X-D", large}, {"X-E", large}, {"X-F", large}}, "",
         "From"},
        {{{"Subject", large}}, "", "From:Subject"},
        {{{"To", large}, {"To", large}, {"To", large}, {"To", large}, {"To", large}}, "", "From:To"},
        {{{"Subject", bound + 10}}, "header field longer than 1048576 bytes", nullptr},
        {{{"From", bound + 10}}, "header field longer than 1048576 bytes", nullptr},
        {{{"To", large}, {"Cc", large}, {"Reply-To", large}, {"Subject", large}, {"References", large}},
         "header fields kept longer than 4194304 bytes", nullptr},
    };
    for (const auto& c : cases) {
        std::string signedFields, unsignedFields;
        for (const auto& [name, size] : c.fields)
            (DKIMSigner::isSignedName(dsc(name)) ? signedFields : unsignedFields) += foldedField(name, size);
        SCOPED_TRACE(c.fields.front().first + " " + std::to_string(c.fields.front().second));
        // The standard From is left out when the row brings its own; two From fields would fail
        // for a different reason than the one expected.
        const std::string message = (c.fields.front().first == "From" ? "" : from) + signedFields + unsignedFields + body;
        DKIMSigner signer(options());
        // A field near the bound spans about sixteen of these writes, so its length has to be
        // added up across calls.
        writeInChunks(signer, message, 65536);
        if (*c.failure) {
            EXPECT_EQ("", str(signer.getIdentityDomain(CString("sender-or-from"))));
            EXPECT_EQ(c.failure, str(signer.getFailure(CString("sender-or-from"))));
            StringSink out;
            EXPECT_THROW(signer.writeHeader(out, key("example.com"), CString("sender-or-from"), Ptr<Object const>(),
                                            Ptr<Object>()),
                         IllegalStateException);
            // Rows with a failure have a null h, which must not reach the comparison below.
            continue;
        }
        EXPECT_EQ("example.com", str(signer.getIdentityDomain(CString("sender-or-from"))));
        EXPECT_EQ("", str(signer.getFailure(CString("sender-or-from"))));
        StringSink out;
        signer.writeHeader(out, key("example.com"), CString("sender-or-from"), Ptr<Object const>(), Ptr<Object>());
        EXPECT_EQ(c.h, tag(out.text, "h"));
        // The unsigned fields change nothing: the same field as without them.
        EXPECT_EQ(out.text, sign(from + signedFields + body, options(), key("example.com")));
    }
}

TEST(DKIMSignerTest, FailureNamesWhyThereIsNoIdentity)
{
    const struct {
        const char* message;
        const char* rule;
        const char* failure;
    } cases[] = {
        {"Subject: none\r\n\r\nx\r\n", "sender-or-from", "message does not contain exactly one From header"},
        {"From: a@example.com\r\nFrom: b@example.com\r\n\r\nx\r\n", "sender-or-from",
         "message does not contain exactly one From header"},
        {"From:\r\n\r\nx\r\n", "sender-or-from", "email address empty or missing"},
        {"From: a@example.com\r\nSender: s@x.example\r\nSender: t@y.example\r\n\r\nx\r\n", "sender-or-from",
         "too many Sender headers"},
        {"From: a@example.com\r\n\r\nx\r\n", "sender-or-from", ""},
        {"Subject: none\r\n\r\nx\r\n", "@example.net", ""},
    };
    for (const auto& c : cases) {
        DKIMSigner signer(options());
        signer.write(dsc(std::string(c.message)));
        EXPECT_EQ(c.failure, str(signer.getFailure(CString(c.rule)))) << c.message;
        // Keeps the two answers in step: there is a reason exactly when there is no identity
        // domain.
        EXPECT_EQ(*c.failure != 0, signer.getIdentityDomain(CString(c.rule)).isEmpty()) << c.message;
    }
}

// Each object gets the whole message before it is asked for a result. There is no Sender in it, so
// all three answers come from the From address.
TEST(DKIMSignerTest, FactoryMakesBothSignersAndTheResponsibleAddressReader)
{
    SigningFactory factory;
    std::unique_ptr<MessageSigners::DKIMSigner> dkim = factory.newDKIMSigner(options());
    std::unique_ptr<MessageSigners::DomainKeySigner> dk =
        factory.newDomainKeySigner(MessageSigners::DomainKeySigner::Nofws);
    dkim->write(dsc(kMessage));
    dk->write(dsc(kMessage));
    EXPECT_EQ("example.com", str(dkim->getIdentityDomain(CString("sender-or-from"))));
    EXPECT_EQ("example.com", str(dk->getSendingDomain()));
    std::unique_ptr<MessageSigners::PRAExtractor> pra = factory.newPRAExtractor();
    pra->write(dsc(kMessage));
    EXPECT_EQ("joe@example.com", str(pra->getPRA()));
}
