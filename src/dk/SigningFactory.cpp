/*
 * Builds the concrete signers and the address reader behind the MessageSigners interface, gives
 * each caller sole ownership, and registers one shared factory.
 */
#include "dk/SigningFactory.h"

#include "dk/DKIMSigner.h"
#include "dk/DomainKeySigner.h"
#include "dk/PRAExtractor.h"

std::unique_ptr<MessageSigners::DomainKeySigner> SigningFactory::newDomainKeySigner(DomainKeySigner::Canon canon)
{
    // The leading :: picks the global class; the bare name here means the type nested in
    // MessageSigners.
    return std::unique_ptr<MessageSigners::DomainKeySigner>(new ::DomainKeySigner(canon));
}

std::unique_ptr<MessageSigners::DKIMSigner> SigningFactory::newDKIMSigner(const DKIMOptions& options)
{
    return std::unique_ptr<MessageSigners::DKIMSigner>(new ::DKIMSigner(options));
}

std::unique_ptr<MessageSigners::PRAExtractor> SigningFactory::newPRAExtractor()
{
    return std::unique_ptr<MessageSigners::PRAExtractor>(new ::PRAExtractor());
}

void SigningFactory::installDefault()
{
    static SigningFactory factory;
    MessageSigners::install(&factory);
}
