// PENDING-GROUP: replaced by the Resolver directives while this round works.
#include "OvConfig.h"

bool OvConfig::setResolverDirective(const StringDsc&, const ArgList&, ReadContext&, Ptr<CfgChecker>, Ptr<TraceSink>)
{
    return false;
}
