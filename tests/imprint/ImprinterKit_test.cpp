// The kit on packets built by hand: the authentication proof, and malformed
// packets refused with an error instead of being read past their end.
#include "imprint/ImprinterKit.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Builds packets byte by byte and checks which of them the kit accepts. packet writes the
// eight-byte header, mac computes the proofs, and Ready takes a session through authentication and
// domain loading so that a test can start with messages. The order matters: the authentication
// request supplies the nonce that the answer has to prove, and a session whose answer failed gives
// out no message.
Bytes packet(int type, const Bytes& body, int length = -1)
{
    // By default the header states the real size of the body; a length of zero or more replaces
    // that figure without changing the body. It is written high byte first, so 33 becomes 0, 0, 0,
    // 33.
    int n = length < 0 ? static_cast<int>(body.size()) : length;
    const unsigned char header[] = {'I',
                                    'M',
                                    1,
                                    static_cast<unsigned char>(type),
                                    static_cast<unsigned char>(n >> 24),
                                    static_cast<unsigned char>(n >> 16),
                                    static_cast<unsigned char>(n >> 8),
                                    static_cast<unsigned char>(n)};
    // Room after the packet as the session's buffer has.
    Bytes p(sizeof header + body.size() + GMSI_MIN_BUFFER);
    std::copy(header, header + sizeof header, p.begin());
    std::copy(body.begin(), body.end(), p.begin() + sizeof header);
    return p;
}

// HMAC-SHA256 over the label followed directly by the data, hence the 32 bytes of output. The
// label keeps a proof made for the request from serving as the one for the answer.
Bytes mac(const std::string& key, const std::string& label, const unsigned char* data, size_t n)
{
    Bytes input(label.begin(), label.end());
    input.insert(input.end(), data, data + n);
    Bytes out(32);
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), input.data(), input.size(), out.data(), &len);
    return out;
}

// A session authenticated with "pw" whose domain data is complete.
struct Ready {
    Ready()
    {
        s = gmsi_session_new(11, 22, "pw", 2);
        Bytes request(GMSI_MIN_BUFFER);
        EXPECT_TRUE(gmsi_session_buildAuthReq(s, request.data()));
        int size = 0;
        EXPECT_TRUE(gmsi_session_getBufferSize(s, &size));
        // The header's 8 bytes, then 4 for the account, 4 for the imprinter, 16 of nonce and 32 of
        // proof.
        EXPECT_EQ(8 + 56, size);
        // Account 11, imprinter 22, nonce, and the proof of the password.
        EXPECT_EQ((Bytes{0, 0, 0, 11, 0, 0, 0, 22}), Bytes(request.begin() + 8, request.begin() + 16));
        // The proof covers the 24 bytes before it, from offset 8 up to 32, so it binds both
        // numbers and the nonce.
        EXPECT_EQ(mac("pw", "auth", request.data() + 8, 24), Bytes(request.begin() + 32, request.begin() + 64));
        nonce.assign(request.begin() + 16, request.begin() + 32);
        Bytes ok = {0};
        // The answer's proof covers the nonce alone, so it can be made only after the request has
        // been built.
        Bytes proof = mac("pw", "ok", nonce.data(), nonce.size());
        ok.insert(ok.end(), proof.begin(), proof.end());
        EXPECT_TRUE(gmsi_session_processAuthResp(s, packet(GMSI_PACKET_AUTH_RESP, ok).data()));
        Bytes domains = {1, 'a', '.', 't', '=', 'b', '.', 't'};
        Bytes p = packet(GMSI_PACKET_DOMAIN, domains);
        // The length passed includes the header: 8 + 8 = 16 here.
        EXPECT_TRUE(gmsi_session_loadDomainTX(s, p.data(), 8 + static_cast<int>(domains.size())));
        EXPECT_TRUE(gmsi_session_loadDomainDone(s));
    }
    ~Ready() { gmsi_session_delete(s); }
    gmsi_session* s;
    Bytes nonce;
};

TEST(ImprinterKit, AuthenticationNeedsTheMultiplexersProof)
{
    gmsi_session* s = gmsi_session_new(11, 22, "pw", 2);
    Bytes request(GMSI_MIN_BUFFER);
    ASSERT_TRUE(gmsi_session_buildAuthReq(s, request.data()));
    Bytes forged = {0};
    // One byte and 32 of filler give the same 33 bytes as a genuine answer, so the refusal comes
    // from the proof and not from the size.
    forged.resize(33, 0xAB);
    EXPECT_FALSE(gmsi_session_processAuthResp(s, packet(GMSI_PACKET_AUTH_RESP, forged).data()));
    EXPECT_EQ("multiplexer failed to prove the imprinter password", std::string(gmsi_session_lastError(s)));
    EXPECT_EQ(nullptr, gmsi_session_newMsg(s));
    gmsi_session_delete(s);
    EXPECT_EQ(nullptr, gmsi_session_new(-1, 22, "pw", 2));
}

TEST(ImprinterKit, DomainTranslationGivesTheNewRecipient)
{
    Ready r;
    gmsi_msg* m = gmsi_session_newMsg(r.s);
    const char* out = nullptr;
    // The domain is found although its case differs from the loaded "a.t", and the part before the
    // @ is kept.
    ASSERT_TRUE(gmsi_msg_recipient(m, "x@A.T", 5, &out));
    EXPECT_EQ("x@b.t", std::string(out));
    gmsi_msg_delete(m);
}

TEST(ImprinterKit, MalformedPacketsAreRefused)
{
    Ready r;
    int length = 0;
    Bytes bad = packet(GMSI_PACKET_TOKEN_RESP, {});
    bad[0] = 'X';
    EXPECT_FALSE(gmsi_session_parsePacketHeader(r.s, bad.data(), &length));
    // This header is well formed; it is the packet type that is refused.
    EXPECT_FALSE(gmsi_session_parsePacketHeader(r.s, packet(GMSI_PACKET_TOKEN_REQ, {}).data(), &length));
    // A domain packet whose header does not match the length read.
    Bytes d = packet(GMSI_PACKET_DOMAIN, {0, 'x'});
    // The header announces 2 body bytes, which makes 10 with the header, but 9 are passed.
    EXPECT_FALSE(gmsi_session_loadDomainTX(r.s, d.data(), 9));

    gmsi_msg* m = gmsi_session_newMsg(r.s);
    const char* out = nullptr;
    ASSERT_TRUE(gmsi_msg_recipient(m, "x@y.t", 5, &out));
    // Each body breaks one rule and names its error. In the third the count is 2 with one name and
    // value present; in the fourth a string claims 65535 bytes where one is left.
    const struct {
        const char* what;
        Bytes body;
        const char* error;
    } cases[] = {
        {"short", {0, 0}, "short token response"},
        {"unknown message", {0, 0, 0, 99, 0, 0, 0}, "token response for unknown message 99"},
        {"count past the end", {0, 0, 0, 1, 0, 0, 2, 0, 1, 'A', 0, 1, 'b'}, "truncated token response"},
        {"string past the end", {0, 0, 0, 1, 0, 0, 1, 0, 1, 'A', 0xFF, 0xFF, 'b'}, "truncated token response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gmsi_msg* answered = nullptr;
        EXPECT_FALSE(gmsi_session_processTokenResp(r.s, &answered, packet(GMSI_PACKET_TOKEN_RESP, c.body).data()));
        EXPECT_EQ(c.error, std::string(gmsi_session_lastError(r.s)));
        // A refused response must leave nothing behind, even where the name "A" could be read
        // before the fault was met.
        EXPECT_FALSE(gmsi_msg_hasNextHeader(m, 0));
    }
    gmsi_msg* answered = nullptr;
    Bytes good = {0, 0, 0, 1, 0, 0, 1, 0, 1, 'A', 0, 1, 'b'};
    ASSERT_TRUE(gmsi_session_processTokenResp(r.s, &answered, packet(GMSI_PACKET_TOKEN_RESP, good).data()));
    // The earlier refusals did not use up the message: it can still be answered, and the response
    // is matched to it by its number, 1.
    EXPECT_EQ(m, answered);
    const char* name = nullptr;
    const char* value = nullptr;
    int index = 0;
    // The call moves index past the header it returns, so the check below finds no second one.
    ASSERT_TRUE(gmsi_msg_getHeader(m, &name, &value, &index));
    EXPECT_EQ("A", std::string(name));
    EXPECT_EQ("b", std::string(value));
    EXPECT_FALSE(gmsi_msg_hasNextHeader(m, index));
    gmsi_msg_delete(m);
}

}  // namespace
