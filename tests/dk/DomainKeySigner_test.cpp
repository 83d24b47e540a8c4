/*
 * Feeds complete messages to DomainKeySigner and checks the header field it emits, the sending
 * domain it picks and the reason it gives for leaving a message unsigned. Signatures are verified
 * through OpenSSL against canonical text written out by hand, so a mistake in canonicalization
 * shows up as a failed verification. Each case builds its own signer, because a signer takes one
 * message: first the writes, then the questions, then the signature. A write after the signature
 * is expected to throw.
 */
#include "dk/DomainKeySigner.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "dk/DkTestSupport.h"
#include "lang/Exception.h"
#include "net/Base64Decoder.h"
#include "support/TestKeys.h"

namespace {

Ptr<DomainKey const> key(const char* domain)
{
    // Selector and key pair are the same for every domain, so verifiesSha1 can check any signature
    // made here, and the expected fields can spell out s=dk1.
    return Ptr<DomainKey const>(new DomainKey("dk1", domain, "test.pem", testRsa1024Pem));
}

// Takes the canonical text itself, not its digest, since OpenSSL computes the SHA-1 hash as part
// of the verification. The private key also holds the public half that verifying needs. Callers
// remove the folding from b64 first.
bool verifiesSha1(const std::string& hashed, const std::string& b64)
{
    String raw = Base64Decoder::decode(dsc(b64));
    Ptr<PrivateKey> pk = PrivateKey::readPem(StringDsc(testRsa1024Pem));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The && keeps EVP_DigestVerify from running on a context whose setup failed. Either way
    // control reaches the free below.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, pk->getKey()) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(raw.pointer), size_t(raw.length),
                               reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Carriage return, line feed and space do not occur in base64, so dropping them removes the
// folding and nothing of the signature. A closing ";" stays and is the caller's to remove.
std::string unfolded(const std::string& b)
{
    std::string out;
    for (char c : b)
        if (c != '\r' && c != '\n' && c != ' ')
            out += c;
    return out;
}

}  // namespace

TEST(DomainKeySignerTest, FieldLayoutAndSignatureOverTheNofwsMessage)
{
    const std::string message =
        "From: Joe <joe@news.example.com>\r\n"
        "Subject: a  b\r\n"
        "\tc\r\n"
        "\r\n"
        "x y\r\n"
        "\r\n"
        "z\r\n"
        "\r\n";
    DomainKeySigner signer(MessageSigners::DomainKeySigner::Nofws);
    // Pieces of five bytes cut through the middle of fields: the first three are "From:", " Joe "
    // and "<joe@". The result must not depend on where a write ends.
    writeInChunks(signer, message, 5);
    ASSERT_TRUE(signer.shouldSign());
    EXPECT_EQ("news.example.com", str(signer.getSendingDomain()));
    StringSink out;
    signer.writeHeader(out, key("example.com"));
    const std::string field = out.text;
    const std::string first = "DomainKey-Signature: a=rsa-sha1; c=nofws; q=dns; s=dk1; d=example.com;\r\n b=";
    ASSERT_EQ(first, field.substr(0, first.size()));
    // The 3 is the length of the closing ";\r\n", so b holds just the folded base64 text.
    const std::string b = field.substr(first.size(), field.size() - first.size() - 3);
    EXPECT_EQ(";\r\n", field.substr(field.size() - 3));
    // 76, 76 and 20 characters; continuation lines begin with three spaces.
    EXPECT_EQ(76u, b.find("\r\n"));
    EXPECT_EQ("\r\n   ", b.substr(76, 5));
    // A 1024-bit RSA signature has 128 bytes, which base64 turns into 43 groups of 4, or 172
    // characters: 76 + 76 + 20. Each of the two folds adds five characters, giving 182.
    EXPECT_EQ(76u + 5u + 76u + 5u + 20u, b.size());
    // In the signed text the folded Subject "a  b\r\n\tc" has become "abc". The empty line inside
    // the body is kept, while the one at the end of the message is dropped.
    EXPECT_TRUE(verifiesSha1("From:Joe<joe@news.example.com>\r\nSubject:abc\r\n\r\nxy\r\n\r\nz\r\n", unfolded(b)));

    StringSink wild;
    signer.writeHeader(wild, key("*"));
    // A key for "*" names no domain of its own, so d= must carry the sending domain taken from the
    // From address. This is also a second writeHeader on the same signer, which has to work.
    EXPECT_NE(std::string::npos, wild.text.find("; d=news.example.com;\r\n")) << wild.text;
    EXPECT_THROW(signer.write(SSTR("x")), IllegalStateException);
}

TEST(DomainKeySignerTest, SimpleCanonicalizationSignsTheMessageAsIs)
{
    const std::string message = "From: a@example.com\r\nSubject: a  b\r\n\r\nx  y\r\n\r\n";
    DomainKeySigner signer(MessageSigners::DomainKeySigner::Simple);
    signer.write(dsc(message));
    StringSink out;
    signer.writeHeader(out, key("example.com"));
    EXPECT_EQ(0u, out.text.find("DomainKey-Signature: a=rsa-sha1; c=simple; q=dns; s=dk1; d=example.com;\r\n b="));
    // The 3 skips " b=". Unfolding also removes the line end after the ";", which leaves the ";"
    // as the last character for pop_back.
    std::string b = unfolded(out.text.substr(out.text.find(" b=") + 3));
    b.pop_back();  // ";"
    // Simple keeps the double blanks in header and body, but an empty line at the end of the body
    // is still left out of the hash.
    EXPECT_TRUE(verifiesSha1("From: a@example.com\r\nSubject: a  b\r\n\r\nx  y\r\n", b));
}

TEST(DomainKeySignerTest, WhichMessagesAreSigned)
{
    // A single Sender takes precedence over From, but From must be there once in any case. An
    // earlier signature without h= blocks signing, and one with h= does so when the list names
    // sender. A Sender placed above the earlier signature lifts the block, as the news.example
    // case with b=x shows. In the last case bh= comes first, so the h= after it is not found and
    // the signature counts as having no list.
    const struct {
        std::string headers;
        bool sign;
        const char* domain;
    } cases[] = {
        {"From: a@example.com\r\n", true, "example.com"},
        {"From: a@example.com\r\nFrom: b@example.com\r\n", false, ""},
        {"From: a@example.com\r\nSender: s@x.example\r\nSender: t@y.example\r\n", false, ""},
        {"From: a@example.com\r\nSender: s@news.example\r\n", true, "news.example"},
        {"Sender: s@news.example\r\n", false, ""},
        {"DomainKey-Signature: a=rsa-sha1; d=example.com; b=xx\r\nFrom: a@example.com\r\n", false, "example.com"},
        {"DomainKey-Signature: a=rsa-sha1; h=from:subject; b=x\r\nFrom: a@example.com\r\n", true, "example.com"},
        {"DomainKey-Signature: a=rsa-sha1; h=From : SENDER : to; b=x\r\nFrom: a@example.com\r\n", false,
         "example.com"},
        {"Sender: s@news.example\r\nDomainKey-Signature: a=rsa-sha1; b=x\r\nFrom: a@example.com\r\n", true,
         "news.example"},
        {"DomainKey-Signature: bh=abc; h=sender\r\nFrom: a@example.com\r\n", false, "example.com"},
    };
    for (const auto& c : cases) {
        DomainKeySigner signer(MessageSigners::DomainKeySigner::Nofws);
        signer.write(dsc(c.headers + "\r\nbody\r\n"));
        EXPECT_EQ(c.sign, signer.shouldSign()) << c.headers;
        // The domain is compared for unsigned messages too: an earlier signature stops the signing
        // but leaves the domain known, whereas duplicate fields leave it empty.
        EXPECT_EQ(c.domain, str(signer.getSendingDomain())) << c.headers;
    }
}

TEST(DomainKeySignerTest, TagsOfAnEarlierSignature)
{
    // Values come back with their blanks, as in " From : to ". An item before the wanted tag that
    // is not a single letter with "=" gives no result, even if h= follows, as with "bh=abc;
    // h=sender" and "a rsa; h=x".
    const struct {
        char tag;
        const char* value;
        const char* found;  // null: none
    } cases[] = {
        {'h', "a=rsa-sha1; h=from:subject; b=x", "from:subject"},
        {'h', " h = From : to ;b=1", " From : to "},
        {'b', "a=rsa-sha1;\r\n b=abc", "abc"},
        {'h', "bh=abc; h=sender", nullptr},
        {'h', "a=rsa-sha1; b=x", nullptr},
        {'h', "a rsa; h=x", nullptr},
        {'h', "", nullptr},
    };
    for (const auto& c : cases) {
        Ptr<StringObject> found = DomainKeySigner::getTag(c.tag, c.value);
        if (!c.found) {
            EXPECT_FALSE(found) << c.value;
            continue;
        }
        ASSERT_TRUE(found) << c.value;
        EXPECT_EQ(c.found, str(found->getString()));
    }
    // Names in the list are compared whole, ignoring case and surrounding blanks, so "senders" and
    // "x-sender" do not count as sender.
    EXPECT_TRUE(DomainKeySigner::senderInHTag("From : SENDER : to"));
    EXPECT_TRUE(DomainKeySigner::senderInHTag("sender"));
    EXPECT_FALSE(DomainKeySigner::senderInHTag("from:subject"));
    EXPECT_FALSE(DomainKeySigner::senderInHTag("senders:x-sender"));
}

// Every field is signed, but only From, Sender and earlier signatures are
// held: the others stream into the hash whatever their size. A held field
// over the field bound leaves the message unsigned, with the reason.
TEST(DomainKeySignerTest, OnlyTheSendingFieldsAreHeldWithinTheBound)
{
    const size_t bound = AbstractHeaderFilter::maxFieldLength;
    const struct {
        const char* name;
        size_t size;
        const char* failure;  // "" when signed
    } cases[] = {
        {"X-Big", bound + bound / 10, ""},
        {"Subject", bound + bound / 10, ""},
        {"Received", 3 * bound, ""},
        {"Sender", bound + 10, "header field longer than 1048576 bytes"},
        {"DomainKey-Signature", bound + 10, "header field longer than 1048576 bytes"},
        {"From", bound + 10, "header field longer than 1048576 bytes"},
    };
    for (auto canon : {MessageSigners::DomainKeySigner::Nofws, MessageSigners::DomainKeySigner::Simple}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (canon == MessageSigners::DomainKeySigner::Simple ? " simple" : ""));
            const std::string field = foldedField(c.name, c.size);
            const std::string message = "From: Joe <joe@example.com>\r\n" + field + "\r\nHello  there\r\n";
            DomainKeySigner signer(canon);
            // Each piece is far smaller than the bound, so the limit can only be noticed by adding
            // up a field over several writes.
            writeInChunks(signer, message, 65536);
            if (*c.failure) {
                EXPECT_FALSE(signer.shouldSign());
                EXPECT_EQ(c.failure, str(signer.getFailure()));
                EXPECT_THROW(signer.getSignature(key("example.com")), IllegalStateException);
                continue;
            }
            ASSERT_TRUE(signer.shouldSign());
            EXPECT_EQ("", str(signer.getFailure()));
            // Simple signs this message unchanged, as it has no empty line at the end. For Nofws
            // the folds and blanks vanish, and the value is one run of c.size letters.
            std::string hashed = message;
            if (canon == MessageSigners::DomainKeySigner::Nofws)
                hashed = "From:Joe<joe@example.com>\r\n" + std::string(c.name) + ":" + std::string(c.size, 'a') +
                         "\r\n\r\nHellothere\r\n";
            EXPECT_TRUE(verifiesSha1(hashed, unfolded(str(signer.getSignature(key("example.com"))))));
        }
    }
}

TEST(DomainKeySignerTest, FailureNamesWhyTheMessageIsNotSigned)
{
    const struct {
        const char* headers;
        const char* failure;
    } cases[] = {
        {"Subject: none\r\n", "message does not contain exactly one From header"},
        {"From: a@example.com\r\nFrom: b@example.com\r\n", "message does not contain exactly one From header"},
        {"From: <>\r\n", "email address empty or missing"},
        {"From: a@example.com\r\nSender: s@x.example\r\nSender: t@y.example\r\n", "too many Sender headers"},
        {"DomainKey-Signature: a=rsa-sha1; d=example.com; b=xx\r\nFrom: a@example.com\r\n",
         "an earlier DomainKey-Signature covers the message"},
        {"From: a@example.com\r\n", ""},
    };
    for (const auto& c : cases) {
        DomainKeySigner signer(MessageSigners::DomainKeySigner::Nofws);
        signer.write(dsc(std::string(c.headers) + "\r\nbody\r\n"));
        EXPECT_EQ(c.failure, str(signer.getFailure())) << c.headers;
        // An empty failure text and permission to sign must go together: the signer may not refuse
        // without a reason, nor give a reason and still sign.
        EXPECT_EQ(*c.failure == 0, signer.shouldSign()) << c.headers;
    }
}

TEST(DomainKeySignerTest, WildcardKeyWithoutSendingAddressIsAnInternalError)
{
    DomainKeySigner signer(MessageSigners::DomainKeySigner::Nofws);
    // Without a From field there is no sending domain, and the wildcard key has none to offer
    // either, so d= could not be filled in. The assertion text repeats the signer's failure reason
    // in parentheses.
    signer.write(SSTR("Subject: x\r\n\r\n"));
    EXPECT_FALSE(signer.shouldSign());
    StringSink out;
    try {
        signer.writeHeader(out, key("*"));
        FAIL() << "no exception";
    } catch (const AssertionError& e) {
        EXPECT_EQ("Signature requested for message without sending address (message does not contain exactly one "
                  "From header)",
                  str(e.getCondition()));
        EXPECT_STREQ("src/dk/DomainKeySigner.cpp", e.getFile());
    }
}
