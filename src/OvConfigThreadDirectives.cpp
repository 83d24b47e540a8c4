// PENDING-GROUP: replaced by the Thread directives while this round works.
#include "OvConfig.h"

bool OvConfig::setThreadDirective(const StringDsc&, const ArgList&, ReadContext&, Ptr<CfgChecker>, Ptr<TraceSink>)
{
    return false;
}
