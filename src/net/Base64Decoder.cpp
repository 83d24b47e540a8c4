/*
 * Checks the whole text first, then lets an OpenSSL filter chain decode it in steps of 512 bytes.
 * The base64 filter sits in front of a memory source, and BioChain owns both from the moment they
 * are joined.
 */
#include "net/Base64Decoder.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <new>

#include "lang/CharSet.h"
#include "lang/Exception.h"

namespace {

// Frees the filter chain however decoding ends.
class BioChain {
public:
    // BIO_push returns the filter, now the head of the chain, so freeing from the head releases
    // the source too.
    BioChain(BIO* source, BIO* filter) : _head(BIO_push(filter, source)) {}
    BioChain(const BioChain&) = delete;
    BioChain& operator=(const BioChain&) = delete;
    ~BioChain() { BIO_free_all(_head); }

    BIO* get() const noexcept { return _head; }

private:
    BIO* _head;
};

[[noreturn]] void badPadding()
{
    throw IllegalArgumentException(SSTR("Invalid syntax for base64 padding character ('=')"));
}

}  // namespace

String Base64Decoder::decode(const StringDsc& text)
{
    static const CharSet base64Set = CharSet()
                                         .addRange('A', 'Z')
                                         .addRange('a', 'z')
                                         .addRange('0', '9')
                                         .add("+/=");
    base64Set.checkContains(text, SSTR("in base64 data"));

    int32_t padding = text.indexOf('=');
    if (padding == 0)
        badPadding();
    // The first "=" must be the last character, or the last but one with another "=" behind it.
    // "QQ==" has it at 2 of length 4 and passes; "Q=Q=" has it at 1 and fails.
    if (padding > 0 && padding != text.length - 1
        && !(padding == text.length - 2 && text.pointer[text.length - 1] == '='))
        badPadding();

    BIO* source = BIO_new_mem_buf(text.pointer, text.length);
    if (!source)
        throw std::bad_alloc();
    BIO* filter = BIO_new(BIO_f_base64());
    if (!filter) {
        // No BioChain owns the source yet, so it is freed by hand.
        BIO_free(source);
        throw std::bad_alloc();
    }
    // Tells the filter to expect all data on one line, without line feeds.
    BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
    BioChain chain(source, filter);

    String decoded;
    for (;;) {
        decoded.NeedMore(512);
        int got = BIO_read(chain.get(), decoded.wpointer() + decoded.length, 512);
        if (got <= 0)
            break;
        decoded.SetLength(decoded.length + got);
    }
    return decoded;
}
