// One configuration load: both files through one handler, the users file,
// the finishing passes and the last checks.
#include "config/OvConfig.h"
#include "config/OvConfigParserHandler.h"
#include "config/OvConfigQueries.h"

#include "config/ConfigurationParser.h"
#include "config/SmtpOutPermits.h"
#include "lang/Exception.h"
#include "util/StringMap.h"

namespace {

// The settings of the first entry of map whose pattern matches name.
Ptr<QueueSettingsObject> firstMatching(const Ptr<DomainPatternMap>& map, const StringDsc& name)
{
    // A missing map and a map without a match both give a null pointer, so callers must be ready
    // for one. The order of the map decides: the first match wins even if a later pattern fits the
    // name more closely.
    if (!map)
        return Ptr<QueueSettingsObject>();
    for (DomainPatternMap::MapItem* item = map->first(); item; item = map->next(item)) {
        if (item->pattern.matches(name))
            return Ptr<QueueSettingsObject>(item->value);
    }
    return Ptr<QueueSettingsObject>();
}

// The events of the reader to an observer first, then to the load.
class ObservedHandler : public ConfigurationParser::Handler {
public:
    ObservedHandler(Ptr<Handler> load, Ptr<Handler> observer) : _load(load), _observer(observer) {}

    void beginTag(const CString& name, const CString& value, const CString& context) override
    {
        // The observer goes first so that it still sees an event that the load then refuses with
        // an exception.
        _observer->beginTag(name, value, context);
        _load->beginTag(name, value, context);
    }
    void directive(const CString& name, const ArgList& args, const CString& context) override
    {
        _observer->directive(name, args, context);
        _load->directive(name, args, context);
    }
    void endTag(const CString& name, const CString& context) override
    {
        _observer->endTag(name, context);
        _load->endTag(name, context);
    }
    bool ignoreFailedInclude(const StringDsc& path) override
    {
        // Either handler can excuse the failed include. When the observer does, the load is not
        // asked.
        return _observer->ignoreFailedInclude(path) || _load->ignoreFailedInclude(path);
    }

private:
    Ptr<Handler> _load;
    Ptr<Handler> _observer;
};

void readOneFile(const String& path, Ptr<FileSystem> fileSystem, Ptr<ConfigurationParser::Handler> handler,
                 Ptr<TraceSink> sink)
{
    // The permission warning comes before reading, so it is given even if the file then fails to
    // parse.
    OvConfig::warnIfReadableByOthers(fileSystem->newFile(path), sink);
    ConfigurationParser::readConfigFile(path, fileSystem, handler, sink, 0);
}

// Fills the caller's list and returns a reference to that same list, so the list must outlive
// every use of the result.
List<IpAddrItem>& enumerateLocalAddresses(List<IpAddrItem>& localAddresses)
{
    try {
        EnumIpAddresses(localAddresses);
    } catch (const IOException& e) {
        String message("Error enumerating local IP addresses: ");
        message.append(e.toString());
        // Rethrown as a configuration error, so callers of the load see a failed enumeration as
        // the same kind of exception as a bad directive.
        throw ConfigurationException(message);
    }
    return localAddresses;
}

// Domains that sign with rsa-sha1, which current verifiers refuse.
void warnAboutSha1Signing(const OvConfig& config, const Ptr<DomainPatternMap>& map, const Ptr<TraceSink>& sink)
{
    // Warnings are the only result, so without a sink there is nothing to do.
    if (!sink || !map)
        return;
    for (Ptr<DomainPatternMap::KeysIterator> it = map->keys(); it->hasNext();) {
        String domain = it->next();
        // The settings are asked of the config by domain rather than taken from the map entry, so
        // loadConfig calls this after setDomainMaps.
        QueueSettings settings = config.getQueueSettings(domain, StringDsc());
        if (settings.dkimSign.value && settings.dkimOptions.algorithm.value == DKIMOptions::RSA_SHA1) {
            String warning(SSTR("WARNING: domain "));
            warning.append(domain).append(SSTR(" signs with dkim-algorithm rsa-sha1, which current verifiers reject; "
                                               "use rsa-sha256"));
            sink->write(warning);
        }
    }
}

}  // namespace

Ptr<OvConfig> OvConfig::loadConfig(Ptr<TraceSink> sink)
{
    List<IpAddrItem> localAddresses;
    return loadConfig(getRootPath(), Ptr<FileSystem>(new RealFileSystem()), enumerateLocalAddresses(localAddresses),
                      sink);
}

// Checks a file by running a complete load of it, finishing passes included, so it fails wherever
// a real load of that file would. The folder of the file becomes the root directory: /tmp/x/config
// gives /tmp/x, and a path without a folder gives the current directory.
Ptr<OvConfig> OvConfig::checkConfigFile(const CString& path, Ptr<ConfigurationParser::Handler> observer,
                                        Ptr<TraceSink> sink)
{
    List<IpAddrItem> localAddresses;
    enumerateLocalAddresses(localAddresses);
    Ptr<FileSystem> fileSystem(new RealFileSystem());
    Ptr<File> folder = fileSystem->newFile(path)->getParentFile();
    String root = folder ? folder->getPath() : String(".");
    return loadConfig(root, fileSystem, localAddresses, sink, SSTR("/etc/resolv.conf"), path, observer);
}

Ptr<OvConfig> OvConfig::loadConfig(const StringDsc& root, Ptr<FileSystem> fileSystem,
                                   const List<IpAddrItem>& localAddresses, Ptr<TraceSink> sink)
{
    return loadConfig(root, fileSystem, localAddresses, sink, SSTR("/etc/resolv.conf"));
}

// Reads the defaults, then the configuration, then the users file, and only then runs the passes
// that need the whole picture. The order of those passes matters, since later ones use what
// earlier ones stored. A failure leaves by exception, so a caller never receives a half-finished
// config.
Ptr<OvConfig> OvConfig::loadConfig(const StringDsc& root, Ptr<FileSystem> fileSystem,
                                   const List<IpAddrItem>& localAddresses, Ptr<TraceSink> sink,
                                   const StringDsc& resolverConfigPath, const StringDsc& configPath,
                                   Ptr<ConfigurationParser::Handler> observer)
{
    Ptr<OvConfig> config(new OvConfig(root, fileSystem));
    config->_resolverConfigPath = resolverConfigPath;

    // Must precede reading, because directives such as smtp-ip and smtp-listener are matched
    // against these addresses as soon as their line is handled.
    for (IpAddrItem* item = localAddresses.First(); item; item = localAddresses.Next(item))
        config->addLocalAddress(item->address);

    Ptr<QueueSettingsBuilder> defaultsBuilder(new QueueSettingsBuilder());
    Ptr<ParserHandler> loadHandler(new ParserHandler(config));
    // A reference into the handler, not a copy. Changes made to it between the two files steer the
    // same handler for the second one.
    ReadContext& context = loadHandler->getReadContext();
    Ptr<ConfigurationParser::Handler> handler(loadHandler);
    if (observer)
        handler = new ObservedHandler(handler, observer);
    context.fileSystem = fileSystem;
    context.traceSink = sink;
    // Queue settings read from the defaults file collect in this builder. It is exchanged before
    // the second file so that the two sets stay apart.
    context.currentBuilder = defaultsBuilder;

    // The global accounting output, still without a file.
    context.legacyAccounting = AccountingFileConfig::newBinaryOutput();

    // The checkers hold the config's own maps, which are still empty here and fill up during
    // reading. The kind strings are the contract with the directives: smtp-listener, for instance,
    // asks for "source".
    Ptr<ReferenceChecker> checker(new ReferenceChecker());
    checker->registerKind(SSTR("vmtaOrPool"), Ptr<ValueChecker>(new StringKeyChecker(
                                                  Ptr<const StringMap>(config->_vmtasOrPools), SSTR("virtual MTA"))));
    checker->registerKind(SSTR("vmta"), Ptr<ValueChecker>(new StringKeyChecker(Ptr<const StringMap>(config->_vmtas),
                                                                                 SSTR("virtual MTA"))));
    checker->registerKind(SSTR("patternList"), Ptr<ValueChecker>(new StringKeyChecker(
                                                   Ptr<const StringMap>(config->_patternLists), SSTR("pattern list"))));
    checker->registerKind(SSTR("rewriteList"), Ptr<ValueChecker>(new StringKeyChecker(
                                                   Ptr<const StringMap>(config->_rewriteLists), SSTR("rewrite list"))));
    checker->registerKind(SSTR("sourceGroup"), Ptr<ValueChecker>(new StringKeyChecker(
                                                   Ptr<const StringMap>(config->_sourceGroups), SSTR("source group"))));
    checker->registerKind(SSTR("smtpPatternList"),
                          Ptr<ValueChecker>(new StringKeyChecker(Ptr<const StringMap>(config->_smtpPatternLists),
                                                                 SSTR("smtp pattern list"))));
    checker->registerKind(SSTR("source"), Ptr<ValueChecker>(new StringKeyChecker(
                                              Ptr<const StringMap>(config->_namedSources), SSTR("named source"))));
    context.checker = checker;

    readOneFile(config->getDefaultsConfigFile(), fileSystem, handler, sink);

    // config-defaults' bounce categories stand aside until config is read.
    Ptr<BounceCategoryPatterns> defaultCategories = config->_bounceCategories;
    config->_bounceCategories = Ptr<BounceCategoryPatterns>();
    Ptr<QueueSettingsBuilder> configBuilder(new QueueSettingsBuilder());
    context.currentBuilder = configBuilder;

    readOneFile(configPath.isEmpty() ? config->getConfigFile() : String(configPath), fileSystem, handler, sink);

    // Patterns from config come first and the defaults are added after them. If config has none,
    // the defaults are used whole.
    if (defaultCategories) {
        if (config->_bounceCategories)
            config->_bounceCategories->addAll(*defaultCategories);
        else
            config->_bounceCategories = defaultCategories;
    }

    // Still uses the second builder and the same checker, so what it reads is covered by the
    // passes below.
    config->readUserFile(context);

    // The host name from the first source host; nameless source hosts take
    // the host name.
    for (SMTPHostItem* item = config->_smtpSourceHosts.First(); item; item = config->_smtpSourceHosts.Next(item)) {
        // A host-name directive wins, since the name is then already set. Without one, a source
        // host named a.example followed by a nameless one gives both the config and the nameless
        // host the name a.example.
        if (config->_hostName.isEmpty())
            config->_hostName = item->hostName;
        if (item->hostName.isEmpty())
            item->hostName = config->_hostName;
    }

    finishLoggingAndAccounting(config);
    finishLocalDomains(config, config->_resolverConfigPath, sink);
    // The macro table has to be finished before either builder is turned into a map, since both
    // maps are built with it. The local domains, completed just above, are needed for the same
    // step.
    context.macroTable->finish();

    Ptr<DomainPatternMap> defaultsMap =
        defaultsBuilder->getQueueSettings(Ptr<const StringSet>(config->_localDomains), context.macroTable);

    // Adjusts the entries of the processing queues while they are still in the builder. This has
    // to happen before configMap is built from it, and after defaultsMap, in which the matching
    // default is looked up.
    for (const ProcessingQueue& queue : kProcessingQueues) {
        const CString name(queue.name);
        Ptr<QueueSettingsObject> entry = configBuilder->getEntry(name);
        adjustProcessingQueue(entry, CString(queue.type), firstMatching(defaultsMap, name));
        if (queue.unlimitedRates)
            setUnlimitedRates(configBuilder->getEntry(name));
    }

    Ptr<DomainPatternMap> configMap =
        configBuilder->getQueueSettings(Ptr<const StringSet>(config->_localDomains), context.macroTable);
    config->setDomainMaps(defaultsMap, configMap);

    // The built-in sources are added only if the files did not define them, so a definition by the
    // user is kept. They must exist before the reference check below, or a line naming one would
    // be refused.
    if (!config->_namedSources->get(SSTR("{auth}")))
        config->addNamedSource(SSTR("{auth}"), Ptr<SourceSettingsObject>(new SourceSettingsObject()));
    if (!config->_namedSources->get(SSTR("{pickup}")))
        config->addNamedSource(SSTR("{pickup}"), Ptr<SourceSettingsObject>(new SourceSettingsObject()));

    // More specific MX patterns first; each inherits from the more general
    // ones after it, nearest first.
    config->_mxLimits = context.mxLimits.getMap();

    finishVmtaSettings(config, Ptr<Object>(context.macroTable));
    checkDomainDeliveries(*config, context);
    warnAboutSha1Signing(*config, configMap, sink);
    // Run only now that all files are read, so a name may be used on one line and defined further
    // down or in a later file.
    checker->check();
    checkVmtaPoolMembers(config);
    rebuildColdVmtaTableUsingVmtaNames(config);
    finishSmtpListeners(config);
    checkSourceSettings(config);
    finishAliases(config);

    // A processor without an address list gets no worker threads.
    if (!config->getBounceAddressList())
        config->_totalMaxBounceProcessor = 0;
    if (!config->getFblAddressList())
        config->_totalMaxFeedbackLoopProcessor = 0;

    if (config->_notifyFrom.isEmpty()) {
        String from("monitor@");
        from.append(config->_hostName);
        config->_notifyFrom = from;
    }

    if (config->_nameServers.Count() == 0)
        throw ConfigurationException("No name servers configured (neither in configuration file nor on the system)");
    if (config->_spoolLocations.Count() == 0)
        throw ConfigurationException("No spool directories specified");
    // The value -1 switches this test off, and any number of spool locations is then accepted.
    if (config->_spoolMinFreeSpace != -1 && config->_spoolLocations.Count() > 1)
        throw ConfigurationException("spool-min-free-space only supported with one spool location");

    return config;
}
