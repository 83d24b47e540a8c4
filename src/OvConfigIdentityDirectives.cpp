// PENDING-GROUP: replaced by the Identity directives while this round works.
#include "OvConfig.h"

bool OvConfig::setIdentityDirective(const StringDsc&, const ArgList&, ReadContext&, Ptr<CfgChecker>, Ptr<TraceSink>)
{
    return false;
}
