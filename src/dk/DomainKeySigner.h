// The DomainKey-Signature (rsa-sha1) of one outgoing message: the whole
// message goes through one canonicalizer into the hash; every header field is
// signed, so the field carries no "h=" tag. The fields stream into the
// canonicalizer as they come; only From, Sender and earlier signatures are
// held, within the bounds of the header filter: a message whose such fields
// go beyond them is read no further and cannot be signed.
#pragma once

#include <memory>

#include "config/DomainKey.h"
#include "config/EmailAddress.h"
#include "dk/Canonicalizer.h"
#include "dk/MessageSigners.h"
#include "dk/SignerInput.h"
#include "dk/SigningOutputStream.h"
#include "io/LineSplitter.h"
#include "lang/StringObject.h"
#include "spool/AbstractHeaderFilter.h"

class DomainKeySigner : public MessageSigners::DomainKeySigner {
public:
    using CANON = Canon;

    explicit DomainKeySigner(Canon canon);
    ~DomainKeySigner() override;

    DomainKeySigner(const DomainKeySigner&) = delete;
    DomainKeySigner& operator=(const DomainKeySigner&) = delete;

    // IllegalStateException "Write called after getSignature or
    // getSendingDomain" once the input has ended.
    void write(const StringDsc& text) override;
    void flush() override {}

    // Ends the input; the domain of the sending address, or empty.
    String getSendingDomain() override;
    // A sending domain exists and no earlier signature forbids signing.
    bool shouldSign() override;
    // Why shouldSign() is false: the bound the message went beyond, why it
    // has no sending address, or the earlier signature; empty when it is
    // true.
    String getFailure() override;
    // The folded base64 signature, computed once; IllegalStateException for
    // a message that cannot be signed.
    String getSignature(Ptr<DomainKey const> key);
    void writeHeader(OutputStream& out, Ptr<DomainKey const> key) override;

    // The value of the one-letter tag of a DomainKey-Signature value, or
    // null; the search stops at the first item that is no one-letter tag.
    static Ptr<StringObject> getTag(char tag, const StringDsc& value);
    // Whether an "h" tag's list of names holds Sender (case ignored).
    static bool senderInHTag(const StringDsc& value);

private:
    class HeaderStream;
    class SenderExtractor;

    void endInput();

    // Freed in the reverse order of these members.
    std::unique_ptr<SigningOutputStream> _signer;
    std::unique_ptr<Canonicalizer> _canon;
    std::unique_ptr<HeaderStream> _stream;
    std::unique_ptr<SenderExtractor> _extractor;
    std::unique_ptr<LineSplitter> _splitter;
    bool _inputEnded;
    SignerInput _input;
    String _signature;
};
