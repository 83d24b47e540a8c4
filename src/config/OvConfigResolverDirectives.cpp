// The DNS client's settings and the per-mail-exchanger connection limits.
#include "config/ConfigValues.h"
#include "config/DomainPattern.h"
#include "config/OvConfig.h"
#include "config/SmtpOutPermits.h"
#include "lang/Exception.h"
#include "net/IpAddress.h"
#include "net/LocalAddresses.h"

namespace {

struct Switch {
    const char* name;
    bool OvConfig::*member;
};

}  // namespace

bool OvConfig::setResolverDirective(const StringDsc& name, const ArgList& args, ReadContext& context,
                                    Ptr<CfgChecker>, Ptr<TraceSink> sink)
{
    static const Switch switches[] = {
        {"log-resolver-errors", &OvConfig::_logResolverErrors},
        {"log-mismatched-packets", &OvConfig::_logMismatchedPackets},
        {"discard-bad-mailers", &OvConfig::_discardBadMailers},
        {"use-multi-query-dispatcher", &OvConfig::_useMultiQueryDispatcher},
    };
    for (const Switch& s : switches) {
        if (name.equalsIgnoreCase(s.name)) {
            this->*s.member = cfgvalue::booleanValue(cfgvalue::first(args));
            return true;
        }
    }

    if (name.equalsIgnoreCase("name-server")) {
        IpAddress address(cfgvalue::first(args));
        _nameServers.Append(new IpAddrItem(address));
    } else if (name.equalsIgnoreCase("max-name-queries")) {
        _maxNameQueries = cfgvalue::countValue(cfgvalue::first(args));
    } else if (name.equalsIgnoreCase("name-query-timeout")) {
        int32_t seconds = cfgvalue::intervalValue(cfgvalue::first(args));
        if (seconds == 0)
            throw ConfigurationException(SSTR("timeout too short"));
        _nameQueryTimeout = seconds;
    } else if (name.equalsIgnoreCase("min-cache-ttl")) {
        _minCacheTtl = cfgvalue::intervalValue(cfgvalue::first(args));
    } else if (name.equalsIgnoreCase("max-cache-ttl")) {
        _maxCacheTtl = cfgvalue::intervalValue(cfgvalue::first(args));
    } else if (name.equalsIgnoreCase("mx-connection-limit")) {
        // Keyed by the canonical text, so differently written forms of one
        // pattern share their entry and the last line wins.
        DomainPattern pattern(cfgvalue::first(args));
        Ptr<MxConnectionLimit> limit = context.mxLimits.getEntry(pattern.toString());
        limit->set(cfgvalue::second(args), sink);
    } else {
        return false;
    }
    return true;
}
