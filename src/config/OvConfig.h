// The whole configuration of one load. A load builds one object, fills it and
// publishes it with setCurrent(); from then on it is read, never changed
// (apart from the rotation cursors of the SMTP source hosts, of the pools and
// of the virtual MTAs, each under its own lock). Every unit of work takes the
// current object with getCurrent() and keeps that counted pointer until it is
// done, so a reload never changes a configuration under a reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "config/AliasTable.h"
#include "config/BounceCategoryPatterns.h"
#include "config/CfgChecker.h"
#include "config/ConfigurationParser.h"
#include "config/DirectiveTable.h"
#include "config/DomainKey.h"
#include "config/DomainPattern.h"
#include "config/EmailAddress.h"
#include "config/EmailFilterThreadConfig.h"
#include "config/FileSystem.h"
#include "config/HttpAccess.h"
#include "config/KvssConfig.h"
#include "config/Priority.h"
#include "config/QueueSettings.h"
#include "config/QueueSettingsResolver.h"
#include "config/ReadContext.h"
#include "config/ReferenceChecker.h"
#include "config/SMTPHost.h"
#include "config/SmtpUser.h"
#include "config/SourceSettings.h"
#include "config/SourceSettingsObject.h"
#include "config/SpoolLocSettings.h"
#include "config/TcpListenerItem.h"
#include "config/VirtualMta.h"
#include "config/VirtualMtaPool.h"
#include "config/VuRevirirerConfig.h"
#include "config/WarningTraceSink.h"
#include "io/File.h"
#include "io/SecurityAttr.h"
#include "io/TraceSink.h"
#include "lang/Monitor.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "lang/StringObject.h"
#include "net/IpAddress.h"
#include "net/LocalAddresses.h"
#include "util/ArgList.h"
#include "util/HashMap.h"
#include "util/Item.h"
#include "util/LinkedList.h"
#include "util/StringMap.h"

class PatternList;
class RewriteList;
class SmtpPatternList;

// The text of the build date of this program.
extern const char* const gOvBuildDate;

class OvConfig : public Object {
public:
    using ReadContext = ::ReadContext;
    using WarningTraceSink = ::WarningTraceSink;
    using ReferenceChecker = ::ReferenceChecker;
    using ValueChecker = ::ValueChecker;
    using StringKeyChecker = ::StringKeyChecker;
    using SourceSettingsObject = ::SourceSettingsObject;
    using SpoolLocSettings = ::SpoolLocSettings;
    using CIDRItem = ::CIDRItem;

    // Every member at its default; the root directory is
    // fileSystem->newFile(rootPath).
    OvConfig(const StringDsc& rootPath, Ptr<FileSystem> fileSystem);
    ~OvConfig() override;

    OvConfig(const OvConfig&) = delete;
    OvConfig& operator=(const OvConfig&) = delete;

    // The published configuration with a reference for the caller; null
    // before the first setCurrent().
    static Ptr<const OvConfig> getCurrent();
    // Makes config the published configuration; the previous one goes when
    // its last holder lets go.
    static void setCurrent(Ptr<const OvConfig> config);
    // False once another configuration than config has been published: a
    // pointer compare without a lock, cheap enough for every message. A
    // holder keeps config alive, so its address cannot come back.
    static bool isCurrent(const OvConfig* config);

    // The built-in listener addresses: any address with port 25, 0 and 8080.
    static InetSocketAddress getDefaultSmtpAddress();
    static InetSocketAddress getDefaultDummySmtpAddress();
    static InetSocketAddress getDefaultHttpAddress();

    // --- Settings lookups ---------------------------------------------------

    // Mail to domain through the named virtual MTA (which may be empty or
    // name a pool): the virtual MTA's own settings, completed from the most
    // specific domain block of config, then of config-defaults.
    QueueSettings getQueueSettings(const StringDsc& domain, const StringDsc& vmtaName) const;
    // A copy of the named source's settings; IllegalArgumentException
    // "Requested \"<name>\" source settings does not exist" when unknown.
    SourceSettings getSourceSettings(const StringDsc& name) const;
    // The named source (when name is not empty), then every source range that
    // holds client, in the order read.
    SourceSettings getSourceSettings(const StringDsc& name, IpAddress client) const;
    // The first http-access entry whose range holds client; 0.0.0.0/0 with
    // level none when there is none.
    HttpAccess getHttpAccess(IpAddress client) const;
    Ptr<StringSet> localDomains() const { return _localDomains; }
    bool isLocalDomain(const StringDsc& domain) const;
    bool isRelayDomain(const StringDsc& domain) const;
    bool isValidLocal(const EmailAddress& address) const;
    bool hasAliases() const { return _aliases.hasAliases(); }
    Ptr<Object> getAlias(const EmailAddress& address) const { return _aliases.getAlias(address); }
    bool hasAliasFor(const EmailAddress& address) const { return _aliases.hasAliasFor(address); }
    Ptr<SmtpUser> getSmtpUser(const StringDsc& name) const;

    // --- Virtual-MTA lookups ------------------------------------------------

    // The virtual MTA of that name; null for a pool or an unknown name.
    Ptr<VirtualMta> getVirtualMta(const StringDsc& name) const;
    // A concrete virtual MTA for a virtual-MTA or pool name (a pool's first
    // member, without moving its rotation), or by the fallback.
    Ptr<VirtualMta> getSpecificVirtualMta(const StringDsc& name) const;
    // The name of the concrete virtual MTA for one recipient; moves a pool's
    // rotation.
    Ptr<StringObject> assignSpecificVirtualMta(Ptr<StringObject> name) const;
    // The virtual MTA that names address as one of its source addresses.
    Ptr<VirtualMta> getVirtualMtaByAddress(const IpAddress& address) const;
    // The host name of the first SMTP source host on address, else the
    // global host name.
    String getHostnameByAddress(const IpAddress& address) const;
    // The next global SMTP source host, in round robin over this snapshot.
    SMTPHost getNextSmtpSource() const;
    // The cold virtual MTAs configured for a virtual MTA, null when none.
    Ptr<Object> getColdVmtas(Ptr<StringObject> vmtaName) const;
    // /var/lib/orvn/cold-vmtas.state
    Ptr<File> getColdVmtaSaveFile() const;
    Ptr<StringMap> getPerVmtaMaxSmtpOut() const { return _perVmtaMaxSmtpOut; }
    // The configured source addresses, one line per entry.
    void listSmtpSourceIps(Ptr<TraceSink> sink) const;

    // --- Members as loaded --------------------------------------------------

    Ptr<File> getRootDirectory() const { return _rootDirectory; }
    int32_t getHostId() const { return _hostId; }
    const String& getHostName() const { return _hostName; }
    const String& getDomainSuffix() const { return _domainSuffix; }
    const String& getUserString() const { return _userString; }
    const List<IpAddrItem>& getLocalAddresses() const { return _localAddresses; }
    const List<IpAddrItem>& getNameServers() const { return _nameServers; }
    int32_t getMaxNameQueries() const { return _maxNameQueries; }
    int32_t getNameQueryTimeout() const { return _nameQueryTimeout; }
    int32_t getMinCacheTtl() const { return _minCacheTtl; }
    int32_t getMaxCacheTtl() const { return _maxCacheTtl; }
    bool getLogResolverErrors() const { return _logResolverErrors; }
    bool getLogMismatchedPackets() const { return _logMismatchedPackets; }
    bool getDiscardBadMailers() const { return _discardBadMailers; }
    bool getUseMultiQueryDispatcher() const { return _useMultiQueryDispatcher; }
    const List<TcpListenerItem>& getSmtpListeners() const { return _smtpListeners; }
    bool getSmtpAwaitSlot() const { return _smtpAwaitSlot; }
    bool getRelayDebug() const { return _relayDebug; }
    const List<DomainPatternItem>& getRelayDomains() const { return _relayDomains; }
    const InetSocketAddress& getHttpAddress() const { return _httpAddress; }
    bool getHttpMgmtDebugging() const { return _httpMgmtDebugging; }
    bool getHttpLogRequests() const { return _httpLogRequests; }
    bool getHttpLogData() const { return _httpLogData; }
    bool getHttpCompress() const { return _httpCompress; }
    const List<HttpAccess>& getHttpAccessList() const { return _httpAccess; }
    const InetSocketAddress& getDummySmtpAddress() const { return _dummySmtpAddress; }
    bool getDummySmtpHasChunking() const { return _dummySmtpHasChunking; }
    bool getDummySmtpHasMailmerge() const { return _dummySmtpHasMailmerge; }
    bool getDummySmtpHasPipelining() const { return _dummySmtpHasPipelining; }
    bool getDummySmtpHasVerp() const { return _dummySmtpHasVerp; }
    bool getDummySmtpHasSubmitter() const { return _dummySmtpHasSubmitter; }
    bool getDummySmtpUpdateStats() const { return _dummySmtpUpdateStats; }
    bool getDummySmtpAwaitSlot() const { return _dummySmtpAwaitSlot; }
    int32_t getDummySmtpLatency() const { return _dummySmtpLatency; }
    // The support address of the dummy sink's HELP reply.
    const String& getDummySmtpHelpAddress() const { return _dummySmtpHelpAddress; }
    Ptr<DomainPatternMap> getDefaultsMap() const { return _defaultsMap; }
    Ptr<DomainPatternMap> getConfigMap() const { return _configMap; }
    int32_t getTotalMaxSmtpIn() const { return _totalMaxSmtpIn; }
    int32_t getTotalMaxSmtpOut() const { return _totalMaxSmtpOut; }
    int32_t getTotalMaxDummySmtp() const { return _totalMaxDummySmtp; }
    int32_t getTotalMaxCmd() const { return _totalMaxCmd; }
    int32_t getTotalMaxHttp() const { return _totalMaxHttp; }
    int32_t getTotalMaxPipe() const { return _totalMaxPipe; }
    int32_t getTotalMaxDiscard() const { return _totalMaxDiscard; }
    int32_t getTotalMaxFile() const { return _totalMaxFile; }
    int32_t getTotalMaxGmImprinter() const { return _totalMaxGmImprinter; }
    int32_t getTotalMaxKvssSigner() const { return _totalMaxKvssSigner; }
    int32_t getTotalMaxResolver() const { return _totalMaxResolver; }
    int32_t getTotalMaxBounceProcessor() const { return _totalMaxBounceProcessor; }
    int32_t getTotalMaxFeedbackLoopProcessor() const { return _totalMaxFeedbackLoopProcessor; }
    const Priority& getSmtpInPriority() const { return _smtpInPriority; }
    const Priority& getSmtpOutPriority() const { return _smtpOutPriority; }
    const Priority& getSpoolInitPriority() const { return _spoolInitPriority; }
    int32_t getSpoolInitThreads() const { return _spoolInitThreads; }
    int32_t getSpoolMaxRecycledFiles() const { return _spoolMaxRecycledFiles; }
    bool getSpoolDeleteCorrupted() const { return _spoolDeleteCorrupted; }
    bool getSpoolDeleteUnsupported() const { return _spoolDeleteUnsupported; }
    int32_t getSpoolMaxRecipients() const { return _spoolMaxRecipients; }
    int64_t getSpoolMinFreeSpace() const { return _spoolMinFreeSpace; }
    bool getSpoolLogErrors() const { return _spoolLogErrors; }
    bool getSyncMsgCreate() const { return _syncMsgCreate; }
    bool getSyncMsgUpdate() const { return _syncMsgUpdate; }
    const List<SpoolLocSettings>& getSpoolLocations() const { return _spoolLocations; }
    bool getRunAsRoot() const { return _runAsRoot; }
    bool getThreadReuse() const { return _threadReuse; }
    int32_t getThreadMinPriority() const { return _threadMinPriority; }
    int32_t getThreadMaxPriority() const { return _threadMaxPriority; }
    bool getThreadScopeSystem() const { return _threadScopeSystem; }
    bool getThreadUseRealtime() const { return _threadUseRealtime; }
    Ptr<File> getLogFile() const { return _logFile; }
    int32_t getLogRotate() const { return _logRotate; }
    bool getLogAutoRotation() const { return _logAutoRotation; }
    bool getLogSync() const { return _logSync; }
    Ptr<const SecurityAttr> getLogFileMode() const { return _logFileMode; }
    Ptr<HashMap> getAccountingFiles() const { return _accountingFiles; }
    Ptr<StringSet> getReceiptHeaders() const { return _receiptHeaders; }
    Ptr<StringSet> getDeliveryHeaders() const { return _deliveryHeaders; }
    Ptr<StringSet> getBinaryFileHeaders() const { return _binaryFileHeaders; }
    bool getAcctWriteMsgDlv() const { return _acctWriteMsgDlv; }
    bool getAcctWriteFullRepDlv() const { return _acctWriteFullRepDlv; }
    bool getAcctIncludesReports() const { return _acctIncludesReports; }
    Ptr<EmailFilterThreadConfig> getBounceProcessorConfig() const { return _bounceProcessorConfig; }
    Ptr<EmailFilterThreadConfig> getFblProcessorConfig() const { return _fblProcessorConfig; }
    Ptr<File> getConfigDirectory() const { return _configDirectory; }
    const String& getCrashDir() const { return _crashDir; }
    const String& getAuditLogDir() const { return _auditLogDir; }
    Ptr<LinkedList> getPostmasters() const { return _postmasters; }
    const String& getPickupDir() const { return _pickupDir; }
    const String& getBadMailDir() const { return _badMailDir; }
    int32_t getPickupRetryInterval() const { return _pickupRetryInterval; }
    bool getPickupDebug() const { return _pickupDebug; }
    int32_t getDebugLogStatsInterval() const { return _debugLogStatsInterval; }
    int32_t getColdVmtaSaveInterval() const { return _coldVmtaSaveInterval; }
    int32_t getMaxApiSubmitBacklog() const { return _maxApiSubmitBacklog; }
    bool getDontSeek() const { return _dontSeek; }
    bool getTraceAliasExpansion() const { return _traceAliasExpansion; }
    Ptr<StringObject> getInvalidVmtaFallback() const { return _invalidVmtaFallback; }
    const String& getNotifyFrom() const { return _notifyFrom; }
    // The creation modes 0660, 0770, 0640 and 0644.
    Ptr<const SecurityAttr> getMode0660() const { return _mode0660; }
    Ptr<const SecurityAttr> getMode0770() const { return _mode0770; }
    Ptr<const SecurityAttr> getMode0640() const { return _mode0640; }
    Ptr<const SecurityAttr> getMode0644() const { return _mode0644; }
    bool getSmtpReplyWithSpoolId() const { return _smtpReplyWithSpoolId; }
    const InetSocketAddress& getSmtpAddress() const { return _smtpAddress; }
    Ptr<StringMap> getVirtualMtas() const { return _vmtas; }
    Ptr<StringMap> getVirtualMtaPools() const { return _vmtaPools; }
    Ptr<StringMap> getVmtasOrPools() const { return _vmtasOrPools; }
    Ptr<HashMap> getColdVmtaTable() const { return _coldVmtas; }
    Ptr<HashMap> getColdVmtaLines() const { return _coldVmtaLines; }
    const List<CIDRItem>& getSourceRanges() const { return _sourceRanges; }
    Ptr<StringMap> getNamedSources() const { return _namedSources; }
    const List<SMTPHostItem>& getSmtpSourceHosts() const { return _smtpSourceHosts; }
    Ptr<StringMap> getPatternLists() const { return _patternLists; }
    Ptr<StringMap> getRewriteLists() const { return _rewriteLists; }
    Ptr<StringMap> getSmtpPatternLists() const { return _smtpPatternLists; }
    Ptr<BounceCategoryPatterns> getBounceCategoryPatterns() const { return _bounceCategories; }
    Ptr<StringMap> getSmtpUsers() const { return _smtpUsers; }
    bool hasMailboxList() const { return _mailboxListConfigured; }
    Ptr<StringSet> getMailboxes() const { return _mailboxes; }
    const AliasTable& getAliasTable() const { return _aliases; }
    Ptr<VuRevirirerConfig> getVuRevirirerConfig() const { return _vuRevirirerConfig; }
    Ptr<KvssConfig> getKvssConfig() const { return _kvssConfig; }
    const DomainKeyList& getDomainKeys() const { return _domainKeys; }
    Ptr<DomainPatternMap> getMxLimits() const { return _mxLimits; }
    Ptr<StringMap> getSourceGroups() const { return _sourceGroups; }

    // --- Filling, while the object is being loaded (never once published) ---

    // Applies one global directive line (any directive outside every tag
    // scope but include and domain-macro); ParseException "unknown directive
    // \"<name>\"" for a name no group knows.
    void set(const StringDsc& name, const ArgList& args, ReadContext& context, Ptr<CfgChecker> checker,
             Ptr<TraceSink> sink);

    void setHostName(const StringDsc& name) { _hostName = name; }
    void setInvalidVmtaFallback(const StringDsc& name);
    // The resolved domain blocks of config-defaults and of config.
    void setDomainMaps(Ptr<DomainPatternMap> defaults, Ptr<DomainPatternMap> config);
    // Adds to the VMTA map (or the pool map) and to the VMTA-or-pool map;
    // ConfigurationException "a virtual MTA or pool already exists with the
    // same name" when the name is taken by either.
    void addVirtualMta(const StringDsc& name, Ptr<VirtualMta> vmta);
    void addVirtualMtaPool(const StringDsc& name, Ptr<VirtualMtaPool> pool);
    void addLocalAddress(IpAddress address) { _localAddresses.Append(new IpAddrItem(address)); }
    void addSmtpSourceHost(const SMTPHost& host) { _smtpSourceHosts.Append(new SMTPHostItem(host)); }
    void addSourceRange(const CIDR& range, Ptr<SourceSettingsObject> settings);
    void addNamedSource(const StringDsc& name, Ptr<SourceSettingsObject> settings);
    void addHttpAccess(const HttpAccess& access) { _httpAccess.Append(new HttpAccess(access)); }
    void addRelayDomain(const DomainPattern& pattern) { _relayDomains.Append(new DomainPatternItem(pattern)); }
    void addLocalDomain(const StringDsc& domain) { _localDomains->add(domain); }
    void addSmtpUser(const StringDsc& name, Ptr<SmtpUser> user) { _smtpUsers->put(name, Ptr<Object>(user)); }
    // Turns the mailbox check on and adds a local part.
    void addMailbox(const StringDsc& localPart);
    AliasTable& aliasTable() { return _aliases; }

    // One global directive line as a handler of the directive tables gets it.
    struct DirectiveLine {
        const StringDsc& name;
        const ArgList& args;
        ReadContext& context;
        Ptr<CfgChecker> checker;
        Ptr<TraceSink> sink;
    };
    // A name that set() dispatches on, and its handler.
    using Directive = NamedDirective<void (*)(OvConfig& config, const DirectiveLine& line)>;
    using DirectiveTable = std::span<const Directive>;

    // Every name set() accepts, as its tables write it.
    static std::vector<std::string_view> directiveNames();

private:
    // The groups of global directives, in the order set() looks in them.
    static std::span<const DirectiveTable> directiveGroups();
    static DirectiveTable spoolDirectives();
    static DirectiveTable logDirectives();
    static DirectiveTable listenerDirectives();
    static DirectiveTable threadDirectives();
    static DirectiveTable resolverDirectives();
    static DirectiveTable identityDirectives();

    // Members and helpers added by the directive groups, one block each.
    // spool directives:
    void addSpoolLocation(const ArgList& args, ReadContext& context, Ptr<TraceSink> sink);
    void setPickup(const ArgList& args);
    // log directives:
    // listener directives:
public:
    // Returns when address is one of the local addresses of the load;
    // ConfigurationException "<address> is not a valid local IP address"
    // otherwise.
    void assertIsLocalIpAddress(IpAddress address) const;

private:
    void addSmtpListener(const ArgList& args, Ptr<CfgChecker> checker);
    void addSmtpSourceHosts(const CIDR& range, const StringDsc& hostName);
    // thread directives:
    // resolver directives:
    // identity directives:
public:
    // The users file "passwd" of the configuration directory, when there is
    // one, into the SMTP-user map; warnings to context.traceSink, source
    // references to context.checker.
    void readUserFile(ReadContext& context);
    // One mailboxes file into the mailbox set (turning the mailbox check on).
    void readMailboxesFile(Ptr<FileSystem> fileSystem, const CString& path);
    // One aliases file into the alias table.
    void readAliasesFile(Ptr<FileSystem> fileSystem, const CString& path);
    // Cuts line at the first "#" outside double quotes; ParseException
    // "unbalanced quotes" for a quote left open before any such "#".
    static void deleteComments(String& line);
    // Writes a warning to sink when the file on disk may be read by anyone
    // but root and the group orvn; true when it warned. A file that cannot be
    // examined is passed over silently.
    static bool warnIfReadableByOthers(const Ptr<File>& file, Ptr<TraceSink> sink);

private:
    void setCrashDir(const StringDsc& value, FileSystem& files);
    void addPostmaster(const StringDsc& value);
    // parser handler:
public:
    // The tag handler of one load (OvConfigParserHandler.h).
    class ParserHandler;
    friend class ParserHandler;

    // One automatic cold virtual MTA that the virtual-MTA finishing pass
    // creates: its generated name, its source host (host name, the matched
    // local address, port 0) and whether the older cold-virtual-mta / cold-vmta
    // form made it.
    class AutoVirtualMta : public Object {
    public:
        AutoVirtualMta(const StringDsc& coldVmtaName, const SMTPHost& sourceHost, bool oldForm)
            : _coldVmtaName(coldVmtaName), _sourceHost(sourceHost), _oldForm(oldForm) {}
        String _coldVmtaName;
        SMTPHost _sourceHost;
        bool _oldForm;
    };

    // _coldVmtas maps a virtual-MTA name (StringObject) to the StringSet of
    // its cold virtual-MTA names; _coldVmtaLines maps it to the LinkedList of
    // its AutoVirtualMta records, in directive order.
private:
    // finishing passes:
public:
    // Passes run on a loaded, unpublished configuration, in this order;
    // refusals are ConfigurationException.
    static void finishLoggingAndAccounting(Ptr<OvConfig> config);
    // Reads the system's DNS view from resolvConf; a skipped name-server line
    // (IPv6) warns to warnings (null: the process log), and a file left with
    // no IPv4 server fails only when no name-server was configured.
    static void finishLocalDomains(Ptr<OvConfig> config, const CString& resolvConf = SSTR("/etc/resolv.conf"),
                                   Ptr<TraceSink> warnings = Ptr<TraceSink>());
    // The special queues of every virtual MTA, with the type
    // adjustProcessingQueue takes; the processors' rates are unlimited.
    struct ProcessingQueue {
        const char* name;
        const char* type;
        bool unlimitedRates;
    };
    static constexpr ProcessingQueue kProcessingQueues[] = {
        {"{vuRevirirer}", "gm-imprinter", false},
        {"{kvssSigner}", "kvss-signer", false},
        {"{bounce}", "bounce-processor", true},
        {"{feedbackLoop}", "feedback-loop-processor", true},
    };
    // Forces the settings of a processing queue's entry (type "gm-imprinter",
    // "kvss-signer", "bounce-processor" or "feedback-loop-processor"), then
    // fills the rest from defaults when it is not null.
    static void adjustProcessingQueue(Ptr<QueueSettingsObject> entry, const StringDsc& type,
                                      Ptr<QueueSettingsObject> defaults);
    static void setUnlimitedRates(Ptr<QueueSettingsObject> entry);
    // Defines the automatic cold virtual MTAs and completes every virtual
    // MTA; macros must be the finished DomainMacroTable.
    static void finishVmtaSettings(Ptr<OvConfig> config, Ptr<Object> macros);
    static void rebuildColdVmtaTableUsingVmtaNames(Ptr<OvConfig> config);
    // Every pool member must name a virtual MTA (else a fallback pool could
    // send assignSpecificVirtualMta round for ever).
    static void checkVmtaPoolMembers(Ptr<OvConfig> config);
    static void finishSmtpListeners(Ptr<OvConfig> config);
    static void checkSourceSettings(Ptr<OvConfig> config);
    // A file domain needs its file-destination, a pipe domain its command,
    // as each domain block resolves.
    static void checkDomainDeliveries(const OvConfig& config, const ReadContext& context);
    static void finishAliases(Ptr<OvConfig> config);

private:
    // loading:
public:
    // The load as the processes use it: the machine's local addresses, the
    // disk and the root path getRootPath().
    static Ptr<OvConfig> loadConfig(Ptr<TraceSink> sink);
    // Both configuration files under root into a new, complete and checked
    // configuration; nothing is published. Exceptions pass unchanged.
    static Ptr<OvConfig> loadConfig(const StringDsc& root, Ptr<FileSystem> fileSystem,
                                    const List<IpAddrItem>& localAddresses, Ptr<TraceSink> sink);
    // Same, with the system's resolver configuration read from
    // resolverConfigPath in place of /etc/resolv.conf; configPath, when not
    // empty, is read in place of root's config, and observer, when given,
    // sees every event of the reader before the load does.
    static Ptr<OvConfig> loadConfig(const StringDsc& root, Ptr<FileSystem> fileSystem,
                                    const List<IpAddrItem>& localAddresses, Ptr<TraceSink> sink,
                                    const StringDsc& resolverConfigPath, const StringDsc& configPath = StringDsc(),
                                    Ptr<ConfigurationParser::Handler> observer = nullptr);
    // The load as the processes run it, of the file at path read as config
    // with config-defaults and passwd from its folder, for a check of the
    // files: nothing is published, no log or socket opened.
    static Ptr<OvConfig> checkConfigFile(const CString& path, Ptr<ConfigurationParser::Handler> observer,
                                         Ptr<TraceSink> sink);
    // The resolver configuration file that finishLocalDomains reads.
    const String& getResolverConfigPath() const { return _resolverConfigPath; }

private:
    String _resolverConfigPath{"/etc/resolv.conf"};
    // queries:
public:
    // Whether candidate is the log file or a numbered copy of it, in the log
    // file's own directory.
    bool isLoggingFile(Ptr<File> candidate) const;
    // Whether candidate is a file of an accounting output (its numbered
    // copies, or its dated copies for a dated output), in that output's own
    // directory.
    bool isAccountingFile(Ptr<File> candidate) const;

    // <configuration directory>/config-defaults and .../config.
    String getDefaultsConfigFile() const;
    String getConfigFile() const;
    // The description of the running system (MtaInfo.h).
    struct MtaInfo getMtaInfo() const;

    // Null when the processor's block had no address-list.
    Ptr<class FilterAddressList> getBounceAddressList() const;
    Ptr<class FilterAddressList> getFblAddressList() const;
    // By name without regard to case; null for an unknown name.
    Ptr<PatternList> getPatternList(const StringDsc& name) const;
    Ptr<RewriteList> getRewriteList(const StringDsc& name) const;
    Ptr<SmtpPatternList> getSmtpPatternList(const StringDsc& name) const;
    // Only the global domain-key lines count.
    bool hasDomainKeys() const { return _domainKeys.size() != 0; }
    Ptr<DomainKey> getDomainKey(const StringDsc& name) const { return _domainKeys.get(name); }

    // Every signing key once: the global ones, then those of each virtual MTA.
    void dbgListDomainKeys(Ptr<TraceSink> sink) const;
    // "<mailbox>\n" per mailbox, then the aliases.
    String dbgListLocal() const;
    // "<pool>: <members>\n" per pool.
    String dbgListVmtaPools() const;

private:

    static Monitor& currentAccess();
    static const OvConfig* _current;  // one reference held; under currentAccess()
    static std::atomic<const OvConfig*> _published;  // _current, for isCurrent

    // Root, identity and local domains.
    Ptr<File> _rootDirectory;
    int32_t _hostId;
    String _hostName;
    String _domainSuffix;
    Ptr<StringSet> _localDomains;
    String _userString;
    List<IpAddrItem> _localAddresses;
    List<IpAddrItem> _nameServers;

    // Resolver.
    int32_t _maxNameQueries;
    int32_t _nameQueryTimeout;
    int32_t _minCacheTtl;
    int32_t _maxCacheTtl;
    bool _logResolverErrors;
    bool _logMismatchedPackets;
    bool _discardBadMailers;
    bool _useMultiQueryDispatcher;

    // Listeners and the console.
    List<TcpListenerItem> _smtpListeners;
    bool _smtpAwaitSlot;
    bool _relayDebug;
    List<DomainPatternItem> _relayDomains;
    InetSocketAddress _httpAddress;
    bool _httpMgmtDebugging;
    bool _httpLogRequests;
    bool _httpLogData;
    bool _httpCompress;
    List<HttpAccess> _httpAccess;
    InetSocketAddress _dummySmtpAddress;
    // The place of the last line that set the SMTP or the dummy SMTP address
    // (empty when none did), for the check that they differ.
    String _listenerPlace;
    bool _dummySmtpHasChunking;
    bool _dummySmtpHasMailmerge;
    bool _dummySmtpHasPipelining;
    bool _dummySmtpHasVerp;
    bool _dummySmtpHasSubmitter;
    bool _dummySmtpUpdateStats;
    bool _dummySmtpAwaitSlot;
    int32_t _dummySmtpLatency;
    String _dummySmtpHelpAddress;

    // Domain settings.
    Ptr<DomainPatternMap> _defaultsMap;
    Ptr<DomainPatternMap> _configMap;
    Ptr<QueueSettingsResolver> _queueSettings;  // over the two maps

    // Worker pools and threads.
    int32_t _totalMaxSmtpIn;
    int32_t _totalMaxSmtpOut;
    int32_t _totalMaxDummySmtp;
    int32_t _totalMaxCmd;
    int32_t _totalMaxHttp;
    int32_t _totalMaxPipe;
    int32_t _totalMaxDiscard;
    int32_t _totalMaxFile;
    int32_t _totalMaxGmImprinter;
    int32_t _totalMaxKvssSigner;
    int32_t _totalMaxResolver;
    int32_t _totalMaxBounceProcessor;
    int32_t _totalMaxFeedbackLoopProcessor;
    Priority _smtpInPriority;
    Priority _smtpOutPriority;
    Priority _spoolInitPriority;

    // Spool.
    int32_t _spoolInitThreads;
    int32_t _spoolMaxRecycledFiles;
    bool _spoolDeleteCorrupted;
    bool _spoolDeleteUnsupported;
    int32_t _spoolMaxRecipients;
    int64_t _spoolMinFreeSpace;
    bool _spoolLogErrors;
    bool _syncMsgCreate;
    bool _syncMsgUpdate;
    List<SpoolLocSettings> _spoolLocations;

    // Process.
    bool _runAsRoot;
    bool _threadReuse;
    int32_t _threadMinPriority;
    int32_t _threadMaxPriority;
    bool _threadScopeSystem;
    bool _threadUseRealtime;

    // Log and accounting.
    Ptr<File> _logFile;
    int32_t _logRotate;
    bool _logAutoRotation;
    bool _logSync;
    Ptr<const SecurityAttr> _logFileMode;
    Ptr<HashMap> _accountingFiles;  // File or name -> accounting file configuration
    Ptr<StringSet> _receiptHeaders;
    Ptr<StringSet> _deliveryHeaders;
    Ptr<StringSet> _binaryFileHeaders;
    bool _acctWriteMsgDlv;
    bool _acctWriteFullRepDlv;
    bool _acctIncludesReports;
    Ptr<EmailFilterThreadConfig> _bounceProcessorConfig;
    Ptr<EmailFilterThreadConfig> _fblProcessorConfig;

    // Directories and housekeeping.
    Ptr<File> _configDirectory;
    String _crashDir;
    String _auditLogDir;
    Ptr<LinkedList> _postmasters;
    String _pickupDir;
    String _badMailDir;
    int32_t _pickupRetryInterval;
    bool _pickupDebug;
    int32_t _debugLogStatsInterval;
    int32_t _coldVmtaSaveInterval;
    int32_t _maxApiSubmitBacklog;
    bool _dontSeek;
    bool _traceAliasExpansion;
    Ptr<StringObject> _invalidVmtaFallback;
    String _notifyFrom;
    Ptr<const SecurityAttr> _mode0660;
    Ptr<const SecurityAttr> _mode0770;
    Ptr<const SecurityAttr> _mode0640;
    Ptr<const SecurityAttr> _mode0644;
    bool _smtpReplyWithSpoolId;
    InetSocketAddress _smtpAddress;

    // Virtual MTAs and sources.
    Ptr<StringMap> _vmtas;               // name -> VirtualMta
    Ptr<StringMap> _vmtaPools;           // name -> VirtualMtaPool
    Ptr<StringMap> _vmtasOrPools;        // name -> either
    Ptr<HashMap> _coldVmtas;             // StringObject name -> LinkedList of cold virtual MTAs
    Ptr<HashMap> _coldVmtaLines;         // the cold-virtual-MTA lines as read
    Ptr<StringMap> _perVmtaMaxSmtpOut;   // name -> Integer
    List<CIDRItem> _sourceRanges;
    Ptr<StringMap> _namedSources;        // name -> SourceSettingsObject
    List<SMTPHostItem> _smtpSourceHosts;
    mutable SMTPHostItem* _smtpSourceCursor;  // in _smtpSourceHosts; under this object's monitor

    // Rule lists, users, mailboxes, aliases, signing.
    Ptr<StringMap> _patternLists;
    Ptr<StringMap> _rewriteLists;
    Ptr<StringMap> _smtpPatternLists;
    Ptr<BounceCategoryPatterns> _bounceCategories;
    Ptr<StringMap> _smtpUsers;           // name -> SmtpUser
    bool _mailboxListConfigured;
    Ptr<StringSet> _mailboxes;
    AliasTable _aliases;
    Ptr<VuRevirirerConfig> _vuRevirirerConfig;
    Ptr<KvssConfig> _kvssConfig;
    DomainKeyList _domainKeys;
    Ptr<DomainPatternMap> _mxLimits;     // MX-name pattern -> MxConnectionLimit
    Ptr<StringMap> _sourceGroups;        // name -> SourceGroup
};
