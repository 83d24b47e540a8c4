// Recognition of the global directives.
#include "config/OvConfig.h"

#include "config/ConfigValues.h"

#include "lang/Exception.h"

void OvConfig::set(const StringDsc& name, const ArgList& args, ReadContext& context, Ptr<CfgChecker> checker,
                   Ptr<TraceSink> sink)
{
    if (setSpoolDirective(name, args, context, checker, sink) || setLogDirective(name, args, context, checker, sink) ||
        setListenerDirective(name, args, context, checker, sink) ||
        setThreadDirective(name, args, context, checker, sink) ||
        setResolverDirective(name, args, context, checker, sink) ||
        setIdentityDirective(name, args, context, checker, sink))
        return;
    // Accepted with any arguments, without effect.
    if (name.equalsIgnoreCase("process-priority-class") || name.equalsIgnoreCase("thread-concurrency"))
        return;
    cfgvalue::unknownDirective(name);
}
