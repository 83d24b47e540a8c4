// The identity, local-domain, side-file and housekeeping directives.
#include "config/ConfigValues.h"
#include "config/OvConfig.h"
#include "config/OvConfigDirectives.h"

#include "lang/Exception.h"

// Fills in the host's identity and a few housekeeping settings from configuration directives.
// identityDirectives hands out a table that pairs a directive name with a function, and that
// function converts the line's arguments and stores the result in the OvConfig it is given. Values
// that need more than a plain conversion go through members such as setCrashDir and addPostmaster,
// which refuse bad input with an exception before anything is stored.
void OvConfig::setCrashDir(const StringDsc& value, FileSystem& files)
{
    Ptr<File> dir = files.newFile(value);
    if (dir->getName().isEmpty())
        throw ConfigurationException(SSTR("no crash directory specified"));
    if (!dir->isAbsolute())
        throw ConfigurationException(SSTR("crash directory is not an absolute path"));
    _crashDir = dir->getPath();
}

void OvConfig::addPostmaster(const StringDsc& value)
{
    // Called for its check alone. The list receives the text as it was written, not a converted
    // form.
    cfgvalue::mailAddressValue(value);
    _postmasters->addLast(Ptr<Object>(new StringObject(value)));
}

OvConfig::DirectiveTable OvConfig::identityDirectives()
{
    using cfgvalue::first;
    using ovdirective::setCount;
    using ovdirective::setSwitch;
    // Built once, on the first call. The lambdas capture nothing, so whatever they need must
    // arrive through config or line.
    static const Directive table[] = {
        {"host-name",
         [](OvConfig& config, const DirectiveLine& line) {
             const StringDsc value = first(line.args);
             EmailAddress::checkValidDomain(value);
             config._localDomains->add(value);
             // Each host-name line adds a local domain, but only the first sets the host name:
             // a.example followed by b.example makes both local and leaves a.example as the name.
             if (config._hostName.isEmpty())
                 config._hostName = value;
         }},
        {"host-id", &setCount<&OvConfig::_hostId>},
        {"domain-suffix",
         [](OvConfig& config, const DirectiveLine& line) {
             const StringDsc value = first(line.args);
             EmailAddress::checkValidDomain(value);
             config._domainSuffix = value;
         }},
        {"postmaster", [](OvConfig& config, const DirectiveLine& line) { config.addPostmaster(first(line.args)); }},
        {"relay-domain",
         [](OvConfig& config, const DirectiveLine& line) {
             config._relayDomains.Append(new DomainPatternItem(first(line.args)));
         }},
        {"relay-debug", &setSwitch<&OvConfig::_relayDebug>},
        {"run-as-root", &setSwitch<&OvConfig::_runAsRoot>},
        {"crash-dir",
         [](OvConfig& config, const DirectiveLine& line) {
             config.setCrashDir(first(line.args), *line.context.fileSystem);
         }},
        {"mailboxes-file",
         [](OvConfig& config, const DirectiveLine& line) {
             config.readMailboxesFile(line.context.fileSystem, String(first(line.args)));
         }},
        {"aliases-file",
         [](OvConfig& config, const DirectiveLine& line) {
             config.readAliasesFile(line.context.fileSystem, String(first(line.args)));
         }},
        {"invalid-virtual-mta-fallback",
         [](OvConfig& config, const DirectiveLine& line) {
             const StringDsc value = first(line.args);
             // The checker may be null, and the name is then stored unchecked. The kind string
             // must equal one that loadConfig registers.
             if (line.checker)
                 line.checker->check(SSTR("vmtaOrPool"), value);
             config.setInvalidVmtaFallback(value);
         }},
        {"domain-key",
         [](OvConfig& config, const DirectiveLine& line) {
             // The reader has split the line at commas, blanks and tabs.
             config._domainKeys.add(line.args, line.context.fileSystem, line.sink);
         }},
        {"dont-seek", &setSwitch<&OvConfig::_dontSeek>},
        {"trace-alias-expansion", &setSwitch<&OvConfig::_traceAliasExpansion>},
        {"debug-log-stats-interval", &setCount<&OvConfig::_debugLogStatsInterval>},
        {"cold-vmta-save-interval",
         [](OvConfig& config, const DirectiveLine& line) {
             config._coldVmtaSaveInterval = cfgvalue::intervalValue(first(line.args));
         }},
        {"max-api-submit-backlog", &setCount<&OvConfig::_maxApiSubmitBacklog>},
    };
    return table;
}
