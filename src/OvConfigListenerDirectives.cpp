// PENDING-GROUP: replaced by the Listener directives while this round works.
#include "OvConfig.h"

bool OvConfig::setListenerDirective(const StringDsc&, const ArgList&, ReadContext&, Ptr<CfgChecker>, Ptr<TraceSink>)
{
    return false;
}
