// The signers that outbound messages use, DKIM and DomainKeys, and the
// responsible-address reader.
#pragma once

#include "dk/MessageSigners.h"

class SigningFactory : public MessageSigners {
public:
    std::unique_ptr<DomainKeySigner> newDomainKeySigner(DomainKeySigner::Canon canon) override;
    std::unique_ptr<DKIMSigner> newDKIMSigner(const DKIMOptions& options) override;
    std::unique_ptr<PRAExtractor> newPRAExtractor() override;

    // The process's factory, installed once with MessageSigners::install.
    static void installDefault();
};
