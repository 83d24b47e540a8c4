// PENDING-GROUP: replaced by the Spool directives while this round works.
#include "OvConfig.h"

bool OvConfig::setSpoolDirective(const StringDsc&, const ArgList&, ReadContext&, Ptr<CfgChecker>, Ptr<TraceSink>)
{
    return false;
}
