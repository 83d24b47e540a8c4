// The DNS client's settings and the per-mail-exchanger connection limits.
#include "config/ConfigValues.h"
#include "config/DomainPattern.h"
#include "config/OvConfig.h"
#include "config/OvConfigDirectives.h"
#include "config/SmtpOutPermits.h"
#include "lang/Exception.h"
#include "net/IpAddress.h"
#include "net/LocalAddresses.h"

// Builds the table that ties the resolver directive names to the code storing their values in an
// OvConfig. directiveGroups lists it beside the other tables, and OvConfig::set finds the entry by
// name and applies it to the configuration being read. Switches and counts go through the shared
// setSwitch and setCount templates, while the remaining entries are lambdas that convert the
// arguments themselves. The mx-connection-limit entry differs from the others: its result goes
// into the read context, not into the configuration.
OvConfig::DirectiveTable OvConfig::resolverDirectives()
{
    using cfgvalue::first;
    using ovdirective::setCount;
    using ovdirective::setSwitch;
    static const Directive table[] = {
        {"log-resolver-errors", &setSwitch<&OvConfig::_logResolverErrors>},
        {"log-mismatched-packets", &setSwitch<&OvConfig::_logMismatchedPackets>},
        {"discard-bad-mailers", &setSwitch<&OvConfig::_discardBadMailers>},
        {"use-multi-query-dispatcher", &setSwitch<&OvConfig::_useMultiQueryDispatcher>},
        {"name-server",
         [](OvConfig& config, const DirectiveLine& line) {
             // Every name-server line appends an item, so repeated lines add up in the order they
             // are read.
             IpAddress address(first(line.args));
             config._nameServers.Append(new IpAddrItem(address));
         }},
        {"max-name-queries", &setCount<&OvConfig::_maxNameQueries>},
        {"name-query-timeout",
         [](OvConfig& config, const DirectiveLine& line) {
             int32_t seconds = cfgvalue::intervalValue(first(line.args));
             // Zero is refused before the field is written, so a rejected line leaves the earlier
             // timeout in place.
             if (seconds == 0)
                 throw ConfigurationException(SSTR("timeout too short"));
             config._nameQueryTimeout = seconds;
         }},
        {"min-cache-ttl",
         [](OvConfig& config, const DirectiveLine& line) {
             // The two cache limits are stored independently and not compared here, so their lines
             // may come in either order.
             config._minCacheTtl = cfgvalue::intervalValue(first(line.args));
         }},
        {"max-cache-ttl",
         [](OvConfig& config, const DirectiveLine& line) {
             config._maxCacheTtl = cfgvalue::intervalValue(first(line.args));
         }},
        {"mx-connection-limit",
         [](OvConfig&, const DirectiveLine& line) {
             // Keyed by the canonical text, so differently written forms of one
             // pattern share their entry and the last line wins.
             DomainPattern pattern(first(line.args));
             Ptr<MxConnectionLimit> limit = line.context.mxLimits.getEntry(pattern.toString());
             limit->set(cfgvalue::second(line.args), line.sink);
         }},
    };
    return table;
}
