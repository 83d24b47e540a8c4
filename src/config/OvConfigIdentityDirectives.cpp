// The identity, local-domain, side-file and housekeeping directives.
#include "config/ConfigValues.h"
#include "config/OvConfig.h"

#include "lang/Exception.h"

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
    EmailAddress address(value);
    EmailAddress::checkValidDomain(address.getDomain());
    _postmasters->addLast(Ptr<Object>(new StringObject(value)));
}

bool OvConfig::setIdentityDirective(const StringDsc& name, const ArgList& args, ReadContext& context,
                                    Ptr<CfgChecker> checker, Ptr<TraceSink> warnings)
{
    const StringDsc value = cfgvalue::first(args);
    if (name.equalsIgnoreCase("host-name")) {
        EmailAddress::checkValidDomain(value);
        _localDomains->add(value);
        if (_hostName.isEmpty())
            _hostName = value;
    } else if (name.equalsIgnoreCase("host-id")) {
        _hostId = cfgvalue::countValue(value);
    } else if (name.equalsIgnoreCase("domain-suffix")) {
        EmailAddress::checkValidDomain(value);
        _domainSuffix = value;
    } else if (name.equalsIgnoreCase("postmaster")) {
        addPostmaster(value);
    } else if (name.equalsIgnoreCase("relay-domain")) {
        _relayDomains.Append(new DomainPatternItem(value));
    } else if (name.equalsIgnoreCase("relay-debug")) {
        _relayDebug = cfgvalue::booleanValue(value);
    } else if (name.equalsIgnoreCase("run-as-root")) {
        _runAsRoot = cfgvalue::booleanValue(value);
    } else if (name.equalsIgnoreCase("crash-dir")) {
        setCrashDir(value, *context.fileSystem);
    } else if (name.equalsIgnoreCase("mailboxes-file")) {
        readMailboxesFile(context.fileSystem, String(value));
    } else if (name.equalsIgnoreCase("aliases-file")) {
        readAliasesFile(context.fileSystem, String(value));
    } else if (name.equalsIgnoreCase("invalid-virtual-mta-fallback")) {
        if (checker)
            checker->check(SSTR("vmtaOrPool"), value);
        setInvalidVmtaFallback(value);
    } else if (name.equalsIgnoreCase("domain-key")) {
        // The reader has split the line at commas, blanks and tabs.
        _domainKeys.add(args, context.fileSystem, warnings);
    } else if (name.equalsIgnoreCase("dont-seek")) {
        _dontSeek = cfgvalue::booleanValue(value);
    } else if (name.equalsIgnoreCase("trace-alias-expansion")) {
        _traceAliasExpansion = cfgvalue::booleanValue(value);
    } else if (name.equalsIgnoreCase("debug-log-stats-interval")) {
        _debugLogStatsInterval = cfgvalue::countValue(value);
    } else if (name.equalsIgnoreCase("cold-vmta-save-interval")) {
        _coldVmtaSaveInterval = cfgvalue::intervalValue(value);
    } else if (name.equalsIgnoreCase("max-api-submit-backlog")) {
        _maxApiSubmitBacklog = cfgvalue::countValue(value);
    } else {
        return false;
    }
    return true;
}
