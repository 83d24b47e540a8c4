// PENDING-GROUP: replaced by the Log directives while this round works.
#include "OvConfig.h"

bool OvConfig::setLogDirective(const StringDsc&, const ArgList&, ReadContext&, Ptr<CfgChecker>, Ptr<TraceSink>)
{
    return false;
}
