// The imprinter kit (see ImprinterKit.h for the wire format). Plain C-style
// code: all its memory comes from gmsi_malloc and friends, and every field
// read from a packet is checked against the packet's length.
#include "imprint/ImprinterKit.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kNonceSize = 16;
constexpr int kMacSize = 32;
constexpr int kErrorSize = 256;

// One domain rewrite. Both strings are owned by the session; from is compared by its length, to is
// read as a null-terminated string.
struct Translation {
    char* from;
    int fromLength;  // compared first for every recipient
    char* to;
};

}  // namespace

// State of one connection to the multiplexer. The normal order is buildAuthReq, processAuthResp,
// loadDomainTX until domainsDone is set, and then newMsg, which refuses to work before that.
struct gmsi_session {
    int accountId;
    int imprinterId;
    unsigned char* password;
    int passwordLength;
    // -1 means not set. The slot order is shared with gmsi_msg::settings, with the names in
    // messageSetting and with the order on the wire, so all four must change together.
    int defaults[4];  // token class, content type, payer id, OBO id
    unsigned char nonce[kNonceSize];
    bool authRequested;
    bool authenticated;
    bool domainsDone;
    // Size of the request built last, header included, whether for authentication or for a token.
    // Building another request replaces it.
    int requestSize;
    Translation* translations;
    int translationCount;
    int translationCapacity;
    gmsi_msg* messages;  // live messages, chained through next
    uint32_t nextMessageId;
    char error[kErrorSize];
};

// One mail being imprinted. It is linked into its session's list but freed by its own
// gmsi_msg_delete, so it may outlive the session.
struct gmsi_msg {
    // Null once the session has been deleted.
    gmsi_session* session;
    gmsi_msg* next;
    uint32_t id;
    void* userData;
    int settings[4];  // per-message overrides, -1 for none
    char* recipient;
    char* newRecipient;
    // Running SHA-256 over the headers and body chunks, in the order in which they are added.
    EVP_MD_CTX* digest;
    char** names;     // headers of the token response
    char** values;
    int headerCount;
    bool tokenReceived;
    char error[kErrorSize];
};

namespace {

// The target must be one of the kErrorSize arrays. vsnprintf cuts longer text and still terminates
// it.
void setError(char* target, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(target, kErrorSize, format, args);
    va_end(args);
}

// Takes a length because the source is usually a slice of a packet without a terminator. The extra
// byte holds the terminator, so a length of 0 gives a valid empty string.
char* copyText(const char* text, int length)
{
    char* copy = static_cast<char*>(gmsi_malloc(static_cast<size_t>(length) + 1));
    memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = '\0';
    return copy;
}

// Writes big-endian and moves the caller's pointer past the value, so that successive calls lay
// out a packet body field by field.
void putU32(unsigned char*& p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
    p += 4;
}

void putU16(unsigned char*& p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
    p += 2;
}

uint32_t getU32(const unsigned char* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Fills the fixed 8 bytes: magic, version 1, type and big-endian body length. The length excludes
// the header, so a body of 56 bytes is stored as 0, 0, 0, 56.
void putHeader(unsigned char* buffer, int type, int bodyLength)
{
    buffer[0] = 'I';
    buffer[1] = 'M';
    buffer[2] = 1;
    buffer[3] = static_cast<unsigned char>(type);
    unsigned char* p = buffer + 4;
    putU32(p, static_cast<uint32_t>(bodyLength));
}

// A bounded reader over one packet body.
struct Reader {
    // The position moves forward as left shrinks. A failed u8, u16, u32 or bytes changes neither.
    const unsigned char* p;
    int left;

    bool u8(unsigned& v)
    {
        if (left < 1)
            return false;
        v = *p++;
        --left;
        return true;
    }
    bool u16(unsigned& v)
    {
        if (left < 2)
            return false;
        v = (static_cast<unsigned>(p[0]) << 8) | p[1];
        p += 2;
        left -= 2;
        return true;
    }
    bool u32(uint32_t& v)
    {
        if (left < 4)
            return false;
        v = getU32(p);
        p += 4;
        left -= 4;
        return true;
    }
    // Hands out a pointer into the packet itself, not a copy, so the result is valid only as long
    // as the caller's buffer.
    bool bytes(const unsigned char*& out, int n)
    {
        if (n < 0 || left < n)
            return false;
        out = p;
        p += n;
        left -= n;
        return true;
    }
    // Reads a 16-bit length and then that many bytes, without a terminator. The bytes 0, 3, 'a',
    // 'b', 'c' give n = 3. If the text is cut short, the length has already been consumed, so the
    // reader should not be used further after a failure.
    bool string(const char*& out, int& n)
    {
        unsigned length;
        const unsigned char* b;
        if (!u16(length) || !bytes(b, static_cast<int>(length)))
            return false;
        out = reinterpret_cast<const char*>(b);
        n = static_cast<int>(length);
        return true;
    }
};

// The body of a whole packet of the expected type; false with the error set.
bool openPacket(gmsi_session* s, const unsigned char* buffer, int type, Reader& body)
{
    if (buffer[0] != 'I' || buffer[1] != 'M' || buffer[2] != 1) {
        setError(s->error, "bad packet header");
        return false;
    }
    if (buffer[3] != type) {
        setError(s->error, "unexpected packet type %u (expected %d)", buffer[3], type);
        return false;
    }
    // The length comes from the packet's own header, so the caller must already hold that many
    // body bytes. Values from 2^31 up turn negative here and are refused.
    int32_t length = static_cast<int32_t>(getU32(buffer + 4));
    if (length < 0) {
        setError(s->error, "bad packet length %d", length);
        return false;
    }
    body.p = buffer + GMSI_HEADER_SIZE;
    body.left = length;
    return true;
}

// Computes HMAC-SHA256 over label and data, keyed with the password. The label keeps the two uses
// apart: "auth" with 24 bytes makes 28 bytes of input, "ok" with the nonce makes 18, both within
// the 64-byte buffer. Longer input fails instead of being cut.
bool hmac(const gmsi_session* s, const char* label, const unsigned char* data, int length, unsigned char* out)
{
    unsigned char input[64];
    size_t labelLength = strlen(label);
    if (labelLength + static_cast<size_t>(length) > sizeof input)
        return false;
    memcpy(input, label, labelLength);
    memcpy(input + labelLength, data, static_cast<size_t>(length));
    unsigned outLength = 0;
    static const unsigned char kEmpty = 0;
    // A password of length zero still passes a non-null key pointer, together with a key length of
    // 0.
    const void* key = s->passwordLength > 0 ? static_cast<const void*>(s->password) : &kEmpty;
    return HMAC(EVP_sha256(), key, s->passwordLength, input, labelLength + static_cast<size_t>(length), out,
                &outLength) != nullptr &&
           outLength == kMacSize;
}

// Negative values are refused because -1 marks an unset slot. A null session gives false with no
// error text, as there is nowhere to store one.
bool setDefault(gmsi_session* s, int slot, int value, const char* what)
{
    if (!s)
        return false;
    if (value < 0) {
        setError(s->error, "invalid default %s %d", what, value);
        return false;
    }
    s->defaults[slot] = value;
    return true;
}

void freeHeaders(gmsi_msg* m)
{
    // headerCount covers only entries whose name is set and whose value is set or null, so this
    // also cleans up a list that was filled only in part.
    for (int i = 0; i < m->headerCount; ++i) {
        gmsi_free(m->names[i]);
        gmsi_free(m->values[i]);
    }
    gmsi_free(m->names);
    gmsi_free(m->values);
    m->names = nullptr;
    m->values = nullptr;
    m->headerCount = 0;
}

bool digestUpdate(gmsi_msg* m, const void* data, int length)
{
    // A length of zero or less counts as success without touching data, so empty header values and
    // empty chunks are accepted.
    return length <= 0 || EVP_DigestUpdate(m->digest, data, static_cast<size_t>(length)) == 1;
}

// A per-message setting from an "X-TokenInfo-" field; 1 taken, 0 not a
// setting, -1 a bad value.
int messageSetting(gmsi_msg* m, const char* name, int nameLength, const char* value, int valueLength)
{
    // The index in this table is the slot in settings and defaults.
    static const char* const kNames[] = {"X-TokenInfo-TokenClass", "X-TokenInfo-ContentType",
                                         "X-TokenInfo-PayerId", "X-TokenInfo-OBO"};
    for (int slot = 0; slot < 4; ++slot) {
        // The lengths are compared first, so strncasecmp decides on the full name and not on a
        // mere prefix.
        if (static_cast<int>(strlen(kNames[slot])) != nameLength || strncasecmp(kNames[slot], name, nameLength) != 0)
            continue;
        // Blanks in front and blanks or line ends behind are dropped by moving the local pointer
        // and length; " 42\r\n" is read as "42". The caller's value is unchanged and is hashed
        // untrimmed.
        while (valueLength > 0 && (*value == ' ' || *value == '\t')) {
            ++value;
            --valueLength;
        }
        while (valueLength > 0 && (value[valueLength - 1] == ' ' || value[valueLength - 1] == '\t' ||
                                   value[valueLength - 1] == '\r' || value[valueLength - 1] == '\n'))
            --valueLength;
        // The token class may also be given as a word: standard is 1, transactional 2 and test
        // 500, in any letter case. Other values must be decimal digits, as for the other slots.
        if (slot == 0 && valueLength == 8 && strncasecmp(value, "standard", 8) == 0) {
            m->settings[0] = 1;
            return 1;
        }
        if (slot == 0 && valueLength == 13 && strncasecmp(value, "transactional", 13) == 0) {
            m->settings[0] = 2;
            return 1;
        }
        if (slot == 0 && valueLength == 4 && strncasecmp(value, "test", 4) == 0) {
            m->settings[0] = 500;
            return 1;
        }
        // Nine digits at most keep the sum below within an int: 999999999 is less than 2147483647.
        // A sign is not a digit, so a negative value is refused and cannot collide with the -1
        // marker.
        if (valueLength == 0 || valueLength > 9)
            return -1;
        int number = 0;
        for (int i = 0; i < valueLength; ++i) {
            if (value[i] < '0' || value[i] > '9')
                return -1;
            number = number * 10 + (value[i] - '0');
        }
        m->settings[slot] = number;
        return 1;
    }
    return 0;
}

}  // namespace

extern "C" {

gmsi_session* gmsi_session_new(int accountId, int imprinterId, const char* password, int passwordLength)
{
    if (accountId < 0 || imprinterId < 0 || passwordLength < 0 || (passwordLength > 0 && !password))
        return nullptr;
    gmsi_session* s = static_cast<gmsi_session*>(gmsi_malloc(sizeof(gmsi_session)));
    memset(s, 0, sizeof *s);
    s->accountId = accountId;
    s->imprinterId = imprinterId;
    // One byte more than the password, so an empty password still asks for a non-zero size. The
    // password is kept by length and gets no terminator.
    s->password = static_cast<unsigned char*>(gmsi_malloc(static_cast<size_t>(passwordLength) + 1));
    if (passwordLength > 0)
        memcpy(s->password, password, static_cast<size_t>(passwordLength));
    s->passwordLength = passwordLength;
    for (int& d : s->defaults)
        d = -1;
    s->nextMessageId = 1;
    return s;
}

int gmsi_session_setDefTokenClass(gmsi_session* s, int value)
{
    return setDefault(s, 0, value, "token class");
}

int gmsi_session_setDefContentType(gmsi_session* s, int value)
{
    return setDefault(s, 1, value, "content type");
}

int gmsi_session_setDefPayerId(gmsi_session* s, int value)
{
    return setDefault(s, 2, value, "payer id");
}

int gmsi_session_setDefOboId(gmsi_session* s, int value)
{
    return setDefault(s, 3, value, "OBO id");
}

// Writes the account id, the imprinter id, a new nonce and the HMAC over those three: 4 + 4 + 16 +
// 32 = 56 body bytes. The buffer must have room for these and the header.
int gmsi_session_buildAuthReq(gmsi_session* s, unsigned char* buffer)
{
    if (RAND_bytes(s->nonce, kNonceSize) != 1) {
        setError(s->error, "no random bytes for the nonce");
        return 0;
    }
    unsigned char* p = buffer + GMSI_HEADER_SIZE;
    putU32(p, static_cast<uint32_t>(s->accountId));
    putU32(p, static_cast<uint32_t>(s->imprinterId));
    memcpy(p, s->nonce, kNonceSize);
    p += kNonceSize;
    // Covers the 24 bytes just written, starting after the header; p already points to where the
    // MAC belongs.
    if (!hmac(s, "auth", buffer + GMSI_HEADER_SIZE, 8 + kNonceSize, p)) {
        setError(s->error, "HMAC failed");
        return 0;
    }
    p += kMacSize;
    int body = static_cast<int>(p - buffer) - GMSI_HEADER_SIZE;
    putHeader(buffer, GMSI_PACKET_AUTH_REQ, body);
    s->requestSize = GMSI_HEADER_SIZE + body;
    s->authRequested = true;
    // A new request means a new nonce, so the session must be authenticated again by a response
    // that matches it.
    s->authenticated = false;
    return 1;
}

int gmsi_session_getBufferSize(gmsi_session* s, int* size)
{
    if (s->requestSize <= 0) {
        setError(s->error, "no request built");
        return 0;
    }
    *size = s->requestSize;
    return 1;
}

// Looks only at the header, so the caller can learn how many body bytes to receive before the
// matching process or load function is called. Only types sent towards the imprinter are accepted,
// which is why the token request inside the range is excluded.
int gmsi_session_parsePacketHeader(gmsi_session* s, const unsigned char* buffer, int* bodyLength)
{
    if (buffer[0] != 'I' || buffer[1] != 'M') {
        setError(s->error, "bad packet magic 0x%02x%02x", buffer[0], buffer[1]);
        return 0;
    }
    if (buffer[2] != 1) {
        setError(s->error, "unsupported packet version %u", buffer[2]);
        return 0;
    }
    if (buffer[3] < GMSI_PACKET_AUTH_RESP || buffer[3] > GMSI_PACKET_TOKEN_RESP ||
        buffer[3] == GMSI_PACKET_TOKEN_REQ) {
        setError(s->error, "unknown packet type %u", buffer[3]);
        return 0;
    }
    *bodyLength = static_cast<int32_t>(getU32(buffer + 4));
    return 1;
}

int gmsi_session_processAuthResp(gmsi_session* s, const unsigned char* buffer)
{
    Reader body;
    if (!openPacket(s, buffer, GMSI_PACKET_AUTH_RESP, body))
        return 0;
    if (!s->authRequested) {
        setError(s->error, "authentication response without request");
        return 0;
    }
    unsigned status;
    if (!body.u8(status)) {
        setError(s->error, "short authentication response");
        return 0;
    }
    if (status != 0) {
        // The multiplexer's reason is cut to 200 bytes, which leaves room for the 24-character
        // prefix and the terminator in the 256-byte error buffer.
        int n = body.left > 200 ? 200 : body.left;
        setError(s->error, "authentication refused: %.*s", n, reinterpret_cast<const char*>(body.p));
        return 0;
    }
    const unsigned char* proof;
    unsigned char expected[kMacSize];
    // The multiplexer proves that it knows the password by returning the HMAC of "ok" and the
    // nonce from the latest request. CRYPTO_memcmp takes the same time wherever the first
    // difference lies.
    if (!body.bytes(proof, kMacSize) || !hmac(s, "ok", s->nonce, kNonceSize, expected) ||
        CRYPTO_memcmp(proof, expected, kMacSize) != 0) {
        setError(s->error, "multiplexer failed to prove the imprinter password");
        return 0;
    }
    s->authenticated = true;
    return 1;
}

int gmsi_session_loadDomainDone(gmsi_session* s)
{
    return s->domainsDone ? 1 : 0;
}

// Adds the "from=to" lines of one packet to the translations. The list may span several packets,
// but each is parsed alone, so a line cannot continue in the next one. Bit 0 of the flags marks
// the last packet.
int gmsi_session_loadDomainTX(gmsi_session* s, const unsigned char* buffer, int length)
{
    Reader body;
    if (!openPacket(s, buffer, GMSI_PACKET_DOMAIN, body))
        return 0;
    if (body.left + GMSI_HEADER_SIZE != length) {
        setError(s->error, "domain packet length mismatch");
        return 0;
    }
    if (!s->authenticated) {
        setError(s->error, "domain data before authentication");
        return 0;
    }
    unsigned flags;
    if (!body.u8(flags)) {
        setError(s->error, "short domain packet");
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(body.p);
    int left = body.left;
    while (left > 0) {
        const char* end = static_cast<const char*>(memchr(text, '\n', static_cast<size_t>(left)));
        int lineLength = end ? static_cast<int>(end - text) : left;
        if (lineLength > 0) {
            const char* eq = static_cast<const char*>(memchr(text, '=', static_cast<size_t>(lineLength)));
            int fromLength = eq ? static_cast<int>(eq - text) : lineLength;
            // Lines without '=' or with an empty side are skipped without an error. In
            // "old.com=new.com" fromLength is 7, which leaves 15 - 7 - 1 = 7 characters for the
            // target.
            if (eq && fromLength > 0 && lineLength - fromLength - 1 > 0) {
                if (s->translationCount == s->translationCapacity) {
                    // Doubled, so that a long list is copied a bounded number
                    // of times per entry.
                    int capacity = s->translationCapacity ? 2 * s->translationCapacity : 16;
                    s->translations = static_cast<Translation*>(
                        gmsi_realloc(s->translations, sizeof(Translation) * static_cast<size_t>(capacity)));
                    s->translationCapacity = capacity;
                }
                Translation& t = s->translations[s->translationCount];
                t.from = copyText(text, fromLength);
                t.fromLength = fromLength;
                // The entry is counted with a null target before the second copy is made. If that
                // copy throws, gmsi_session_delete still finds and frees the first one.
                t.to = nullptr;
                ++s->translationCount;
                t.to = copyText(eq + 1, lineLength - fromLength - 1);
            }
        }
        // Steps over the newline when there was one; a last line without it ends exactly at left =
        // 0.
        text += lineLength + (end ? 1 : 0);
        left -= lineLength + (end ? 1 : 0);
    }
    if (flags & 1)
        s->domainsDone = true;
    return 1;
}

gmsi_msg* gmsi_session_newMsg(gmsi_session* s)
{
    if (!s->authenticated || !s->domainsDone) {
        setError(s->error, "session not ready");
        return nullptr;
    }
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    if (!digest || EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(digest);
        setError(s->error, "no digest");
        return nullptr;
    }
    gmsi_msg* m;
    // The digest belongs to no message yet, so it must be freed here if the allocation throws.
    try {
        m = static_cast<gmsi_msg*>(gmsi_malloc(sizeof(gmsi_msg)));
    } catch (...) {
        EVP_MD_CTX_free(digest);
        throw;
    }
    memset(m, 0, sizeof *m);
    m->session = s;
    m->id = s->nextMessageId++;
    // Zero would be a valid setting, so the slots cleared by memset must be set to -1 for the
    // session defaults to apply.
    for (int& v : m->settings)
        v = -1;
    m->digest = digest;
    // New messages go to the front of the session's list, where processTokenResp looks them up by
    // id.
    m->next = s->messages;
    s->messages = m;
    return m;
}

int gmsi_session_buildTokenReq(gmsi_session* s, gmsi_msg* m, unsigned char* buffer)
{
    if (m->session != s) {
        setError(s->error, "message of another session");
        return 0;
    }
    if (!m->recipient) {
        setError(s->error, "message without recipient");
        return 0;
    }
    int rcptLength = static_cast<int>(strlen(m->recipient));
    // Message id, four settings, recipient length, recipient and digest: 54 bytes plus the
    // recipient, so an address of 20 characters gives a body of 74.
    int body = 4 + 16 + 2 + rcptLength + kMacSize;
    if (GMSI_HEADER_SIZE + body > GMSI_MIN_BUFFER) {
        setError(s->error, "token request too large");
        return 0;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digestLength = 0;
    // Finalising ends a digest context, so a copy is finalised. The message's own digest stays
    // open and the request can be built again.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (!copy || EVP_MD_CTX_copy_ex(copy, m->digest) != 1 || EVP_DigestFinal_ex(copy, digest, &digestLength) != 1 ||
        digestLength != kMacSize) {
        EVP_MD_CTX_free(copy);
        setError(s->error, "digest failed");
        return 0;
    }
    EVP_MD_CTX_free(copy);
    unsigned char* p = buffer + GMSI_HEADER_SIZE;
    putU32(p, m->id);
    // A per-message setting wins over the session default. If neither is set, -1 goes out as
    // 0xFFFFFFFF.
    for (int slot = 0; slot < 4; ++slot)
        putU32(p, static_cast<uint32_t>(m->settings[slot] >= 0 ? m->settings[slot] : s->defaults[slot]));
    putU16(p, static_cast<unsigned>(rcptLength));
    memcpy(p, m->recipient, static_cast<size_t>(rcptLength));
    p += rcptLength;
    memcpy(p, digest, kMacSize);
    putHeader(buffer, GMSI_PACKET_TOKEN_REQ, body);
    s->requestSize = GMSI_HEADER_SIZE + body;
    return 1;
}

// Finds the message by the id in the response, so answers may arrive in a different order from the
// requests. On success the message owns copies of the token headers, and the packet buffer is no
// longer needed.
int gmsi_session_processTokenResp(gmsi_session* s, gmsi_msg** out, const unsigned char* buffer)
{
    Reader body;
    if (!openPacket(s, buffer, GMSI_PACKET_TOKEN_RESP, body))
        return 0;
    uint32_t id;
    unsigned status;
    if (!body.u32(id) || !body.u8(status)) {
        setError(s->error, "short token response");
        return 0;
    }
    gmsi_msg* m = s->messages;
    while (m && m->id != id)
        m = m->next;
    if (!m) {
        setError(s->error, "token response for unknown message %u", id);
        return 0;
    }
    if (status != 0) {
        int n = body.left > 200 ? 200 : body.left;
        setError(s->error, "token refused: %.*s", n, reinterpret_cast<const char*>(body.p));
        return 0;
    }
    unsigned count;
    if (!body.u16(count)) {
        setError(s->error, "short token response");
        return 0;
    }
    // Checked whole before anything is kept.
    Reader check = body;
    for (unsigned i = 0; i < count; ++i) {
        const char* text;
        int n;
        if (!check.string(text, n) || !check.string(text, n) || n < 0) {
            setError(s->error, "truncated token response");
            return 0;
        }
    }
    freeHeaders(m);
    if (count > 0) {
        m->names = static_cast<char**>(gmsi_malloc(sizeof(char*) * count));
        m->values = static_cast<char**>(gmsi_malloc(sizeof(char*) * count));
    }
    for (unsigned i = 0; i < count; ++i) {
        const char* name = nullptr;
        const char* value = nullptr;
        int nameLength = 0, valueLength = 0;
        // The results need no test, because the loop above has already read these same strings
        // successfully.
        body.string(name, nameLength);
        body.string(value, valueLength);
        m->names[i] = copyText(name, nameLength);
        // The value is null and the entry counted before the second copy, so freeHeaders can
        // release the entry if that copy throws.
        m->values[i] = nullptr;
        ++m->headerCount;
        m->values[i] = copyText(value, valueLength);
    }
    m->tokenReceived = true;
    *out = m;
    return 1;
}

const char* gmsi_session_lastError(gmsi_session* s)
{
    return s->error;
}

void gmsi_session_delete(gmsi_session* s)
{
    if (!s)
        return;
    // Messages are detached, not freed: their owner still has to delete each one, and
    // gmsi_msg_delete then skips the unlinking.
    for (gmsi_msg* m = s->messages; m; m = m->next)
        m->session = nullptr;
    for (int i = 0; i < s->translationCount; ++i) {
        gmsi_free(s->translations[i].from);
        gmsi_free(s->translations[i].to);
    }
    gmsi_free(s->translations);
    if (s->password)
        memset(s->password, 0, static_cast<size_t>(s->passwordLength));
    gmsi_free(s->password);
    gmsi_free(s);
}

void gmsi_msg_setUserData(gmsi_msg* m, void* data)
{
    m->userData = data;
}

void* gmsi_msg_getUserData(gmsi_msg* m)
{
    return m->userData;
}

// Sets the recipient once per message and returns the address to use after domain translation. The
// returned text belongs to the message and lasts until gmsi_msg_delete. The token request carries
// the original address, not the translated one.
int gmsi_msg_recipient(gmsi_msg* m, const char* address, int length, const char** newAddress)
{
    if (!m->session) {
        setError(m->error, "session gone");
        return 0;
    }
    if (m->recipient) {
        setError(m->error, "recipient already set");
        return 0;
    }
    // The last '@' separates the domain, so a local part may itself contain one. An empty local
    // part or an empty domain is refused.
    const char* at = length > 0 ? static_cast<const char*>(memrchr(address, '@', static_cast<size_t>(length)))
                                : nullptr;
    if (!at || at == address || at == address + length - 1) {
        setError(m->error, "invalid recipient address");
        return 0;
    }
    // An embedded null byte would make the later strlen of the recipient shorter than the address
    // checked here.
    if (memchr(address, '\0', static_cast<size_t>(length)) || length > 1000) {
        setError(m->error, "invalid recipient address");
        return 0;
    }
    m->recipient = copyText(address, length);
    int localLength = static_cast<int>(at - address);
    const char* domain = at + 1;
    int domainLength = length - localLength - 1;
    const gmsi_session* s = m->session;
    const char* target = nullptr;
    for (int i = 0; i < s->translationCount; ++i) {
        // Domains must match in full, ignoring case, and the first match in load order wins. An
        // entry for old.com does not apply to mail.old.com.
        if (s->translations[i].fromLength == domainLength &&
            strncasecmp(s->translations[i].from, domain, static_cast<size_t>(domainLength)) == 0) {
            target = s->translations[i].to;
            break;
        }
    }
    if (!target) {
        m->newRecipient = copyText(address, length);
    } else {
        int targetLength = static_cast<int>(strlen(target));
        m->newRecipient = static_cast<char*>(gmsi_malloc(static_cast<size_t>(localLength + 1 + targetLength + 1)));
        memcpy(m->newRecipient, address, static_cast<size_t>(localLength + 1));
        memcpy(m->newRecipient + localLength + 1, target, static_cast<size_t>(targetLength) + 1);
    }
    *newAddress = m->newRecipient;
    return 1;
}

int gmsi_msg_addHeader(gmsi_msg* m, const char* name, int nameLength, const char* value, int valueLength)
{
    if (m->tokenReceived) {
        setError(m->error, "header after token");
        return 0;
    }
    if (nameLength <= 0 || valueLength < 0) {
        setError(m->error, "invalid header");
        return 0;
    }
    int setting = messageSetting(m, name, nameLength, value, valueLength);
    if (setting < 0) {
        setError(m->error, "invalid value of %.*s", nameLength > 64 ? 64 : nameLength, name);
        return 0;
    }
    // Every accepted header enters the digest as name, colon, value and line end, setting fields
    // included. The multiplexer gets only the digest, so changing these bytes or the order of
    // calls changes what the token is requested for.
    if (!digestUpdate(m, name, nameLength) || !digestUpdate(m, ":", 1) || !digestUpdate(m, value, valueLength) ||
        !digestUpdate(m, "\r\n", 2)) {
        setError(m->error, "digest failed");
        return 0;
    }
    return 1;
}

int gmsi_msg_addBodyChunk(gmsi_msg* m, const char* data, int length)
{
    // The recipient must be set before the first chunk, and nothing may be added once the token
    // has arrived.
    if (!m->recipient || m->tokenReceived || length < 0) {
        setError(m->error, "body chunk out of order");
        return 0;
    }
    if (!digestUpdate(m, data, length)) {
        setError(m->error, "digest failed");
        return 0;
    }
    return 1;
}

int gmsi_msg_hasNextHeader(gmsi_msg* m, int index)
{
    return m->tokenReceived && index >= 0 && index < m->headerCount ? 1 : 0;
}

// The caller starts with an index of 0, and each success moves it to the next header. The returned
// strings belong to the message and are replaced if another token response for it is processed.
int gmsi_msg_getHeader(gmsi_msg* m, const char** name, const char** value, int* index)
{
    if (!gmsi_msg_hasNextHeader(m, *index)) {
        setError(m->error, "no header at index %d", *index);
        return 0;
    }
    *name = m->names[*index];
    *value = m->values[*index];
    ++*index;
    return 1;
}

const char* gmsi_msg_lastError(gmsi_msg* m)
{
    return m->error;
}

void gmsi_msg_delete(gmsi_msg* m)
{
    if (!m)
        return;
    if (gmsi_session* s = m->session) {
        // Walks the links rather than the messages, so removing the first message needs no special
        // case: link then points at the session's own list head.
        gmsi_msg** link = &s->messages;
        while (*link && *link != m)
            link = &(*link)->next;
        if (*link)
            *link = m->next;
    }
    freeHeaders(m);
    EVP_MD_CTX_free(m->digest);
    gmsi_free(m->recipient);
    gmsi_free(m->newRecipient);
    gmsi_free(m);
}

}  // extern "C"
