/*
 * Builds a configuration at its defaults, gives a load the means to fill it, publishes it to the
 * whole process and answers lookups of virtual MTAs and source hosts. Publication rests on two
 * static pointers: _current owns one reference and changes under currentAccess(), while _published
 * mirrors it for the lock-free isCurrent(). The adding methods take no lock, so they must run
 * before setCurrent() shares the object. Lookups by name go from a pool to its member or straight
 * to a virtual MTA, and turn to the fallback name when neither map knows the name.
 */
#include "config/OvConfig.h"

#include "lang/Exception.h"

// The compiler fills in both macros, so the text gives the time this file was last compiled, not
// the time the program was linked.
const char* const gOvBuildDate = __DATE__ " " __TIME__;

const OvConfig* OvConfig::_current = nullptr;
std::atomic<const OvConfig*> OvConfig::_published{nullptr};

// A function-local static is built on first use, under the language's own guard, so code that runs
// during static initialization can already take the lock.
Monitor& OvConfig::currentAccess()
{
    static Monitor access;
    return access;
}

InetSocketAddress OvConfig::getDefaultSmtpAddress()
{
    return InetSocketAddress(IpAddress(), 25);
}

InetSocketAddress OvConfig::getDefaultDummySmtpAddress()
{
    return InetSocketAddress(IpAddress(), 0);
}

InetSocketAddress OvConfig::getDefaultHttpAddress()
{
    return InetSocketAddress(IpAddress(), 8080);
}

OvConfig::OvConfig(const StringDsc& rootPath, Ptr<FileSystem> fileSystem)
    : Object(),
      _rootDirectory(fileSystem->newFile(rootPath)),
      _hostId(0),
      _localDomains(new StringSet()),
      _maxNameQueries(2048),
      _nameQueryTimeout(30),
      _minCacheTtl(0),
      _maxCacheTtl(86400),
      _logResolverErrors(true),
      _logMismatchedPackets(false),
      _discardBadMailers(true),
      _useMultiQueryDispatcher(true),
      _smtpAwaitSlot(false),
      _relayDebug(false),
      _httpAddress(getDefaultHttpAddress()),
      _httpMgmtDebugging(false),
      _httpLogRequests(false),
      _httpLogData(false),
      _httpCompress(true),
      _dummySmtpAddress(getDefaultDummySmtpAddress()),
      _dummySmtpHasChunking(false),
      _dummySmtpHasMailmerge(false),
      _dummySmtpHasPipelining(false),
      _dummySmtpHasVerp(false),
      _dummySmtpHasSubmitter(false),
      _dummySmtpUpdateStats(true),
      _dummySmtpAwaitSlot(false),
      _dummySmtpLatency(0),
      _dummySmtpHelpAddress("postmaster@localhost"),
      _queueSettings(new QueueSettingsResolver()),
      _totalMaxSmtpIn(30),
      _totalMaxSmtpOut(1200),
      _totalMaxDummySmtp(800),
      _totalMaxCmd(50),
      _totalMaxHttp(50),
      _totalMaxPipe(10),
      _totalMaxDiscard(50),
      _totalMaxFile(10),
      _totalMaxGmImprinter(100),
      _totalMaxKvssSigner(100),
      _totalMaxResolver(4),
      _totalMaxBounceProcessor(10),
      _totalMaxFeedbackLoopProcessor(10),
      _spoolInitThreads(-1),
      _spoolMaxRecycledFiles(1000),
      _spoolDeleteCorrupted(false),
      _spoolDeleteUnsupported(false),
      _spoolMaxRecipients(-1),
      _spoolMinFreeSpace(-1),
      _spoolLogErrors(true),
      _syncMsgCreate(false),
      _syncMsgUpdate(false),
      _runAsRoot(true),
      _threadReuse(true),
      _threadMinPriority(15),
      _threadMaxPriority(0),
      _threadScopeSystem(true),
      _threadUseRealtime(false),
      _logRotate(-1),
      _logAutoRotation(true),
      _logSync(true),
      _accountingFiles(new HashMap()),
      _receiptHeaders(new StringSet()),
      _deliveryHeaders(new StringSet()),
      _binaryFileHeaders(new StringSet()),
      _acctWriteMsgDlv(true),
      _acctWriteFullRepDlv(false),
      _acctIncludesReports(false),
      _bounceProcessorConfig(new EmailFilterThreadConfig()),
      _fblProcessorConfig(new EmailFilterThreadConfig()),
      _crashDir("/opt/orvn/"),
      _postmasters(new LinkedList()),
      _pickupRetryInterval(300),
      _pickupDebug(false),
      _debugLogStatsInterval(60),
      _coldVmtaSaveInterval(600),
      _maxApiSubmitBacklog(1000),
      _dontSeek(false),
      _traceAliasExpansion(false),
      _mode0660(new SecurityAttr(0660)),
      _mode0770(new SecurityAttr(0770)),
      _mode0640(new SecurityAttr(0640)),
      _mode0644(new SecurityAttr(0644)),
      _smtpReplyWithSpoolId(false),
      _smtpAddress(getDefaultSmtpAddress()),
      _vmtas(new StringMap()),
      _vmtaPools(new StringMap()),
      _vmtasOrPools(new StringMap()),
      _coldVmtas(new HashMap()),
      _coldVmtaLines(new HashMap()),
      _perVmtaMaxSmtpOut(new StringMap()),
      _namedSources(new StringMap()),
      _smtpSourceCursor(nullptr),
      _patternLists(new StringMap()),
      _rewriteLists(new StringMap()),
      _smtpPatternLists(new StringMap()),
      _smtpUsers(new StringMap()),
      _mailboxListConfigured(false),
      _mailboxes(new StringSet()),
      _vuRevirirerConfig(new VuRevirirerConfig()),
      _kvssConfig(new KvssConfig()),
      _sourceGroups(new StringMap())
{
    // Set in the body because the header declares _logFileMode before _mode0640 and members are
    // built in that order: an initializer would read the pointer before it existed.
    _logFileMode = _mode0640;
    _configDirectory = _rootDirectory;
}

// The cursor points into _smtpSourceHosts, so it is cleared before that list drops its items.
OvConfig::~OvConfig()
{
    // The lists own their items; the counted members let go by themselves.
    _smtpSourceCursor = nullptr;
    _localAddresses.Drop();
    _nameServers.Drop();
    _smtpListeners.Drop();
    _relayDomains.Drop();
    _httpAccess.Drop();
    _spoolLocations.Drop();
    _sourceRanges.Drop();
    _smtpSourceHosts.Drop();
}

Ptr<const OvConfig> OvConfig::getCurrent()
{
    // The lock covers both reading the pointer and counting the new reference; without it
    // setCurrent() could release the last reference between the two steps.
    Monitor::Synchronizer lock(currentAccess());
    return Ptr<const OvConfig>(_current);
}

// _current is a raw pointer, so its reference is counted by hand: one is added for next and one
// taken from previous, which leaves the count unchanged when the same object is published again.
// Null is accepted and leaves nothing published. If previous loses its last reference here, it
// goes while the lock is still held.
void OvConfig::setCurrent(Ptr<const OvConfig> config)
{
    Monitor::Synchronizer lock(currentAccess());
    const OvConfig* next = config.get();
    if (next)
        next->incReference();
    const OvConfig* previous = _current;
    _current = next;
    _published.store(next, std::memory_order_release);
    if (previous)
        previous->decReference();
}

bool OvConfig::isCurrent(const OvConfig* config)
{
    // Pairs with the release store in setCurrent(). Null counts as current, so a configuration
    // used before the first publication is not taken for an outdated one.
    const OvConfig* published = _published.load(std::memory_order_acquire);
    return published == nullptr || published == config;
}

void OvConfig::setInvalidVmtaFallback(const StringDsc& name)
{
    // Even an empty name makes a non-null object, and the lookups test only for null, so any call
    // turns the fallback on.
    _invalidVmtaFallback = Ptr<StringObject>(new StringObject(name));
}

void OvConfig::setDomainMaps(Ptr<DomainPatternMap> defaults, Ptr<DomainPatternMap> config)
{
    // A new resolver gets both maps before it replaces the old one, so _queueSettings is never
    // left with one map of each set. It shares its maps with _defaultsMap and _configMap.
    Ptr<QueueSettingsResolver> resolver(new QueueSettingsResolver());
    resolver->setDefaultsMap(Ptr<const DomainPatternMap>(defaults));
    resolver->setConfigMap(Ptr<const DomainPatternMap>(config));
    _defaultsMap = defaults;
    _configMap = config;
    _queueSettings = resolver;
}

namespace {

// Virtual MTAs and pools share one set of names. Both callers check before their first put, so a
// refused name leaves every map as it was.
void refuseTakenName(const StringMap& vmtasOrPools, const StringDsc& name)
{
    if (vmtasOrPools.get(name))
        throw ConfigurationException("a virtual MTA or pool already exists with the same name");
}

}  // namespace

void OvConfig::addVirtualMta(const StringDsc& name, Ptr<VirtualMta> vmta)
{
    refuseTakenName(*_vmtasOrPools, name);
    _vmtas->put(name, Ptr<Object>(vmta));
    _vmtasOrPools->put(name, Ptr<Object>(vmta));
}

void OvConfig::addVirtualMtaPool(const StringDsc& name, Ptr<VirtualMtaPool> pool)
{
    refuseTakenName(*_vmtasOrPools, name);
    _vmtaPools->put(name, Ptr<Object>(pool));
    _vmtasOrPools->put(name, Ptr<Object>(pool));
}

void OvConfig::addSourceRange(const CIDR& range, Ptr<SourceSettingsObject> settings)
{
    _sourceRanges.Append(new CIDRItem(range, settings));
}

void OvConfig::addNamedSource(const StringDsc& name, Ptr<SourceSettingsObject> settings)
{
    _namedSources->put(name, Ptr<Object>(settings));
}

void OvConfig::addMailbox(const StringDsc& localPart)
{
    // The flag is kept apart from the set so that an empty mailbox list can be told from no list
    // at all.
    _mailboxListConfigured = true;
    _mailboxes->add(localPart);
}

namespace {

template <class T>
Ptr<T> lookupAs(const StringMap& map, const StringDsc& name)
{
    Ptr<Object> found = map.get(name);
    if (!found)
        return Ptr<T>();
    return Ptr<T>(found);  // checked: std::bad_cast for another type
}

}  // namespace

// --- Virtual-MTA lookups ----------------------------------------------------

Ptr<VirtualMta> OvConfig::getVirtualMta(const StringDsc& name) const
{
    return lookupAs<VirtualMta>(*_vmtas, name);
}

Ptr<VirtualMta> OvConfig::getSpecificVirtualMta(const StringDsc& name) const
{
    // Pools come first. A pool that is empty, or whose first member is unknown, gives null here
    // without trying the fallback, which serves only a name found in neither map.
    if (Ptr<VirtualMtaPool> pool = lookupAs<VirtualMtaPool>(*_vmtaPools, name)) {
        Ptr<StringObject> first = pool->getFirstVirtualMta();
        if (!first)
            return Ptr<VirtualMta>();
        return getVirtualMta(first->getString());
    }
    if (Ptr<VirtualMta> vmta = getVirtualMta(name))
        return vmta;
    if (!_invalidVmtaFallback)
        return Ptr<VirtualMta>();
    const CString* invalidVmtaFallback = &_invalidVmtaFallback->getString();
    // Ends the recursion: if the fallback name is itself unknown, the second call arrives here
    // with that same name and would otherwise call itself for ever.
    OV_ASSERT(!name.equalsIgnoreCase(*invalidVmtaFallback));
    return getSpecificVirtualMta(*invalidVmtaFallback);
}

Ptr<StringObject> OvConfig::assignSpecificVirtualMta(Ptr<StringObject> requested) const
{
    // A null or empty name passes through unchanged, so a recipient without a virtual MTA does not
    // get the fallback.
    if (!requested || requested->length() == 0)
        return requested;
    if (Ptr<VirtualMtaPool> pool = lookupAs<VirtualMtaPool>(*_vmtaPools, requested->getString())) {
        // From here on requested is the member's name, no longer the pool's. An empty pool yields
        // an empty name, not null and not the fallback.
        requested = pool->getNextVirtualMta();
        if (!requested)
            return Ptr<StringObject>(new StringObject(StringDsc("")));
    }
    // The result is the name object the virtual MTA itself holds, not the one passed in.
    if (Ptr<VirtualMta> vmta = getVirtualMta(requested->getString()))
        return vmta->getName();
    // Without a fallback an unknown name is returned as it is, so the caller can receive a name
    // that getVirtualMta() does not find.
    if (!_invalidVmtaFallback)
        return requested;
    const CString* name = &requested->getString();
    const CString* invalidVmtaFallback = &_invalidVmtaFallback->getString();
    // The name compared may be a pool member. If fallback pool "p" held an unknown member "m", the
    // two would differ, the assertion would pass and the next round would draw from "p" again;
    // checkVmtaPoolMembers() rules such pools out during the load.
    OV_ASSERT(!name->equalsIgnoreCase(*invalidVmtaFallback));
    return assignSpecificVirtualMta(_invalidVmtaFallback);
}

// Walks the whole map, so the cost grows with the number of virtual MTAs; if several name the
// address, the first in the map's iteration order wins.
Ptr<VirtualMta> OvConfig::getVirtualMtaByAddress(const IpAddress& address) const
{
    Ptr<Iterator<Ptr<Object>>> values = _vmtas->iterator();
    while (values->hasNext()) {
        Ptr<VirtualMta> vmta(values->next());
        if (vmta->isSpecificallyConfiguredIpAddress(address))
            return vmta;
    }
    return Ptr<VirtualMta>();
}

String OvConfig::getHostnameByAddress(const IpAddress& address) const
{
    for (const SMTPHostItem* host = _smtpSourceHosts.First(); host; host = _smtpSourceHosts.Next(host)) {
        if (host->address == address)
            return host->hostName;
    }
    return _hostName;
}

SMTPHost OvConfig::getNextSmtpSource() const
{
    // Threads share this snapshot, so moving the cursor and copying its host happen under one
    // lock.
    Monitor::Synchronizer lock(this);
    _smtpSourceCursor = _smtpSourceHosts.Next(_smtpSourceCursor);
    // Past the last host the cursor is null and wraps: with hosts a and b, the call after b
    // returns a again.
    if (!_smtpSourceCursor)
        _smtpSourceCursor = _smtpSourceHosts.First();
    if (!_smtpSourceCursor)
        return SMTPHost(_hostName, IpAddress(), 0);
    return SMTPHost(*_smtpSourceCursor);
}

Ptr<Object> OvConfig::getColdVmtas(Ptr<StringObject> vmtaName) const
{
    return _coldVmtas->get(Ptr<Object>(vmtaName));
}

// The path is fixed and does not follow the root or configuration directory.
Ptr<File> OvConfig::getColdVmtaSaveFile() const
{
    Ptr<const File> directory(new File(StringDsc("/var/lib/orvn")));
    return Ptr<File>(new File(directory, StringDsc("cold-vmtas.state")));
}

void OvConfig::listSmtpSourceIps(Ptr<TraceSink> sink) const
{
    String global("    global: ");
    if (_smtpSourceHosts.IsEmpty()) {
        global.append(" (any local)");
    } else {
        for (const SMTPHostItem* host = _smtpSourceHosts.First(); host; host = _smtpSourceHosts.Next(host)) {
            if (host != _smtpSourceHosts.First())
                global.append(", ");
            global.append(host->address.toString());
        }
    }
    sink->write(global);

    Ptr<Iterator<Ptr<Object>>> values = _vmtas->iterator();
    while (values->hasNext()) {
        Ptr<VirtualMta> vmta(values->next());
        String line("    virtual MTA \"");
        line.append(vmta->getName()->getString()).append("\": ").append(vmta->dbgGetSmtpSourceIps());
        sink->write(line);
    }
}
