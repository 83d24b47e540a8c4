/*
 * Issues and checks the tokens that tie a form submission to a form, a client address and a time.
 * Nothing is stored per token: verify reads the time from the token, computes the MAC again
 * through mac and compares. refusal joins this with the origin check and is what a form handler
 * calls, while hiddenField supplies the token when the page is built. The secret is made on first
 * use and lives as long as the process, so forms loaded before a restart are refused afterwards.
 */
#include "console/FormToken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <ctime>
#include <mutex>

#include "crypto/OpenSSL.h"
#include "lang/Exception.h"

namespace {

constexpr int kSecretSize = 32;
constexpr int kMacSize = 32;
constexpr int kHexMacSize = 2 * kMacSize;
// More digits than any time of this era needs, fewer than int64_t holds.
constexpr int kMaxTimeDigits = 15;

std::once_flag secretMade;
unsigned char secret[kSecretSize];

void makeSecret()
{
    if (RAND_bytes(secret, kSecretSize) != 1) {
        String text("Cannot make the form token secret: ");
        text.append(OpenSSL::getErrors());
        throw RuntimeException(text);
    }
}

// The hex MAC of form, client and time.
String mac(const StringDsc& form, IpAddress client, int64_t issued)
{
    // When makeSecret throws, call_once leaves the flag unset, so the next token tries again
    // instead of using an unfilled secret.
    std::call_once(secretMade, makeSecret);
    String input(form);
    // The zero bytes mark where one part ends; without them form "ab" with "1" and form "a" with
    // "b1" would give the same input.
    input.append('\0').append(client.toString()).append('\0').append(static_cast<long long>(issued));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), secret, kSecretSize, reinterpret_cast<const unsigned char*>(input.pointer),
              static_cast<size_t>(input.length), digest, &length) ||
        length != kMacSize) {
        String text("Cannot compute a form token: ");
        text.append(OpenSSL::getErrors());
        throw RuntimeException(text);
    }
    String hex;
    for (unsigned int i = 0; i < length; ++i)
        hex.appendHexByte(digest[i]);
    return hex;
}

int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

// "scheme://host" followed by nothing or by a path.
bool namesHost(const StringDsc& url, const StringDsc& host)
{
    for (const char* scheme : {"http://", "https://"}) {
        StringDsc prefix(scheme);
        if (!url.startsWithIgnoreCase(prefix))
            continue;
        StringDsc rest = url.substring(prefix.length);
        if (!rest.startsWithIgnoreCase(host))
            return false;
        StringDsc after = rest.substring(host.length);
        return after.isEmpty() || after.pointer[0] == '/';
    }
    return false;
}

}  // namespace

String FormToken::issue(const StringDsc& form, IpAddress client, int64_t time)
{
    String token;
    token.append(static_cast<long long>(time)).append('.').append(mac(form, client, time));
    return token;
}

String FormToken::issue(const StringDsc& form, IpAddress client) { return issue(form, client, now()); }

bool FormToken::verify(const StringDsc& form, IpAddress client, const StringDsc& token, int64_t time)
{
    int dot = token.indexOf('.');
    // The exact length also keeps the comparison below within the token: a 10-digit time needs 10
    // + 1 + 64 = 75 characters.
    if (dot < 1 || dot > kMaxTimeDigits || token.length - dot - 1 != kHexMacSize)
        return false;
    int64_t issued = 0;
    for (int i = 0; i < dot; ++i) {
        char c = token.pointer[i];
        if (c < '0' || c > '9')
            return false;
        issued = issued * 10 + (c - '0');
    }
    // Both limits are inclusive: a token issued at 1000 is good from 940 to 4600.
    if (time - issued > lifetimeSeconds || issued - time > clockSkewSeconds)
        return false;
    String expected = mac(form, client, issued);
    // Lower-case hex digits are refused like any other wrong byte.
    return CRYPTO_memcmp(expected.pointer, token.pointer + dot + 1, kHexMacSize) == 0;
}

String FormToken::hiddenField(const StringDsc& form, IpAddress client)
{
    String field("<input type=\"hidden\" name=\"");
    field.append(fieldName).append(SSTR("\" value=\"")).append(issue(form, client)).append(SSTR("\" />"));
    return field;
}

bool FormToken::sameOrigin(const StringObject* host, const StringObject* origin, const StringObject* referer)
{
    if (!host)
        return false;
    StringDsc name = host->getString().trim();
    if (name.isEmpty())
        return false;
    // An Origin header decides alone; a matching Referer does not make up for a wrong one.
    if (origin)
        return namesHost(origin->getString().trim(), name);
    if (referer)
        return namesHost(referer->getString().trim(), name);
    return false;
}

String FormToken::refusal(const HttpServletRequest& request, const StringDsc& form)
{
    return refusal(request, form, now());
}

String FormToken::refusal(const HttpServletRequest& request, const StringDsc& form, int64_t time)
{
    Ptr<StringObject> token = request.getParameter(StringDsc(fieldName));
    if (!token)
        return String("form token missing");
    if (!verify(form, request.getRemoteAddr(), token->getString(), time))
        return String("form token invalid or expired");
    Ptr<StringObject> host = request.getHeader(SSTR("Host"));
    Ptr<StringObject> origin = request.getHeader(SSTR("Origin"));
    Ptr<StringObject> referer = request.getHeader(SSTR("Referer"));
    if (!sameOrigin(host.get(), origin.get(), referer.get()))
        return String(origin || referer ? "request not sent from this console" : "Origin and Referer missing");
    return String();
}
