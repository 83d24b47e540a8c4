// A virtual MTA: a named sending identity with its source addresses and host
// names, DomainKeys, extra header lines, imprinting and KVSS settings and its
// own domain blocks.
#pragma once

#include <string_view>
#include <vector>

#include "config/DomainKey.h"
#include "config/DomainMacroTable.h"
#include "config/DomainPattern.h"
#include "config/DomainPatternIndex.h"
#include "config/FileSystem.h"
#include "config/KvssConfig.h"
#include "config/QueueSettings.h"
#include "config/QueueSettingsBuilder.h"
#include "config/SMTPHost.h"
#include "config/VuRevirirerConfig.h"
#include "io/OutputStream.h"
#include "io/TraceSink.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "lang/StringObject.h"
#include "net/IpAddress.h"
#include "net/LocalAddresses.h"
#include "util/ArgList.h"
#include "util/List2.h"
#include "util/StringMap.h"

class VirtualMta : public Object {
public:
    // ConfigurationException when the name is not a valid virtual-MTA name.
    explicit VirtualMta(const StringDsc& name);
    ~VirtualMta() override;

    VirtualMta(const VirtualMta&) = delete;
    VirtualMta& operator=(const VirtualMta&) = delete;

    // One directive line of the virtual-mta block: host-name,
    // smtp-source-ip, smtp-source-host, include-headers-from, domain-key and
    // the deprecated gm-* token directives. localAddresses are this
    // machine's interface addresses; warnings takes deprecation warnings;
    // files opens header and key files. ParseException "unknown directive"
    // for any other name.
    void set(const StringDsc& directive, const ArgList& args, const List<IpAddrItem>& localAddresses,
             Ptr<TraceSink> warnings, Ptr<FileSystem> files);
    // The names set accepts, in its table's order.
    static std::vector<std::string_view> directiveNames();

    // Makes host the only source address and its name the host name. Only
    // for a new virtual MTA that has handed out no address yet.
    void setLocalHost(const SMTPHost& host);

    // The settings of the own domain block for the pattern as written,
    // created when new. IllegalStateException once finished.
    Ptr<QueueSettingsObject> findOrInsertQueueSettings(const StringDsc& pattern);

    // Fills the host name, the source addresses and the imprinting and KVSS
    // settings the block left open from the global ones (either pointer may
    // be null).
    void inheritFromGlobal(const StringDsc& hostName, const List<SMTPHostItem>& sourceHosts,
                           Ptr<const VuRevirirerConfig> vuRevirirerConfig, Ptr<const KvssConfig> kvssConfig);

    // Resolves the own domain blocks; once.
    void finishQueueSettings(Ptr<const StringSet> localDomains, Ptr<DomainMacroTable> macros);

    Ptr<StringObject> getName() const { return _name; }

    // The host name for a source address: the first source entry with that
    // address, else the virtual MTA's own. IllegalStateException "virtual
    // MTA's host name not set" while it is empty.
    String getHostname(IpAddress address) const;
    // A copy of the next source address in rotation.
    SMTPHost getLocalHost();
    // Appends every source address but 0.0.0.0 to the empty list.
    void getIpAddresses(List<IpAddrItem>& addresses) const;
    // True when the block itself (not the global settings) named address.
    bool isSpecificallyConfiguredIpAddress(IpAddress address) const;

    // The settings of the first own domain entry matching domain, or
    // defaults. IllegalStateException before finishQueueSettings.
    QueueSettings getQueueSettings(const StringDsc& domain) const;

    // Writes the extra header lines in one write.
    void writeHeaders(OutputStream& out) const;
    String getHeaders() const { return _headers; }

    virtual bool hasDomainKeys() const;
    virtual Ptr<DomainKey> getDomainKey(const StringDsc& domain) const;

    Ptr<VuRevirirerConfig> getVuRevirirerConfig() const { return _vuRevirirerConfig; }
    Ptr<KvssConfig> getKvssConfig() const { return _kvssConfig; }

    // Lists the own key files not yet in listed (see DomainKeyList).
    void dbgListKeys(Ptr<TraceSink> out, Ptr<StringSet> listed) const;
    // The source addresses but 0.0.0.0, joined by ", "; "(any local)" when
    // there is none.
    String dbgGetSmtpSourceIps() const;

private:
    struct Directives;

    void addSourceHosts(const StringDsc& range, const StringDsc& hostName, bool checkHostName,
                        const List<IpAddrItem>& localAddresses);
    void includeHeaders(const StringDsc& path, Ptr<FileSystem> files);

    Ptr<StringObject> _name;
    String _hostName;
    bool _localHostsSet;
    bool _localHostsInherited;
    List<SMTPHostItem> _localHosts;   // owning
    SMTPHostItem* _lastLocalHost;     // in _localHosts, or null
    String _headers;                  // each line ends in CR LF
    DomainKeyList _domainKeys;
    Ptr<VuRevirirerConfig> _vuRevirirerConfig;
    Ptr<KvssConfig> _kvssConfig;
    Ptr<DomainPatternMap> _queueSettings;
    Ptr<DomainPatternIndex> _queueSettingsIndex;  // over _queueSettings
    Ptr<QueueSettingsBuilder> _queueSettingsBuilder;
};
