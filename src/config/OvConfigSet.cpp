// Recognition of the global directives.
#include "config/OvConfig.h"

#include "config/ConfigValues.h"

#include "lang/Exception.h"

namespace {

// Accepted with any arguments, without effect.
void ignoreLine(OvConfig&, const OvConfig::DirectiveLine& line) { line.args.takeAll(); }

// Without these entries both names would end in unknownDirective and stop the configuration from
// being accepted.
const OvConfig::Directive kInertDirectives[] = {
    {"process-priority-class", &ignoreLine},
    {"thread-concurrency", &ignoreLine},
};

}  // namespace

std::span<const OvConfig::DirectiveTable> OvConfig::directiveGroups()
{
    // Static because the returned span points into this array. The order is also the search order
    // of set: a name present in two groups would be served by the earlier one.
    static const DirectiveTable groups[] = {
        spoolDirectives(),    logDirectives(),      listenerDirectives(), threadDirectives(),
        resolverDirectives(), identityDirectives(), kInertDirectives,
    };
    return groups;
}

std::vector<std::string_view> OvConfig::directiveNames()
{
    std::vector<std::string_view> names;
    for (const DirectiveTable& group : directiveGroups())
        appendDirectiveNames(names, group);
    return names;
}

// Applies the first entry that matches and stops; whatever its handler throws goes straight to the
// caller.
void OvConfig::set(const StringDsc& name, const ArgList& args, ReadContext& context, Ptr<CfgChecker> checker,
                   Ptr<TraceSink> sink)
{
    for (const DirectiveTable& group : directiveGroups()) {
        if (const Directive* directive = findDirective(group, name)) {
            directive->apply(*this, DirectiveLine{name, args, context, checker, sink});
            return;
        }
    }
    // Reached only when none of the groups has the name.
    cfgvalue::unknownDirective(name);
}
