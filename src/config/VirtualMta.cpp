/*
 * Collects the directives of one virtual MTA, then answers queries from the combined result. set
 * looks a directive up in a static table and lets that entry change the object; inheritFromGlobal
 * afterwards fills what the block left open, and finishQueueSettings trades the builder for an
 * index, from which point domain lookups work. Once _localHostsSet is true the source list holds
 * at least one entry, and getLocalHost depends on that when its rotation wraps round. The rotation
 * position points into the same list, so code that drops the list must reset it too.
 */
#include "config/VirtualMta.h"

#include <arpa/inet.h>

#include "config/DirectiveTable.h"
#include "config/EmailAddress.h"
#include "config/QueueSettingsResolver.h"
#include "config/VirtualMtaPool.h"
#include "lang/Exception.h"
#include "util/Pattern.h"

namespace {

const IpAddress anyLocal;                       // 0.0.0.0
const IpAddress loopback(htonl(0x7f000001u));   // 127.0.0.1

// The i-th argument's value (from 0), empty when the line has fewer.
StringDsc argument(const ArgList& args, int index)
{
    ArgList::Arg* arg = args.first();
    for (int i = 0; arg && i < index; ++i)
        arg = args.next(arg);
    return arg ? StringDsc(arg->value) : StringDsc();
}

void hostNameNotSet()
{
    throw IllegalStateException(SSTR("virtual MTA's host name not set"));
}

void localIpsNotSet()
{
    throw IllegalStateException(SSTR("virtual MTA's local IPs not set"));
}

}  // namespace

VirtualMta::VirtualMta(const StringDsc& name)
    : _localHostsSet(false), _localHostsInherited(false), _localHosts(true, true), _lastLocalHost(nullptr),
      _vuRevirirerConfig(new VuRevirirerConfig()), _kvssConfig(new KvssConfig()),
      _queueSettingsBuilder(new QueueSettingsBuilder())
{
    // Throws out of the constructor on a bad name, so an object that exists has a name of the
    // permitted characters.
    VirtualMtaSyntax::checkName(name);
    _name = StringObject::New(name);
}

VirtualMta::~VirtualMta()
{
    // The index goes before the map it was built over, and the rotation pointer is cleared before
    // the entries it may point at are dropped.
    _queueSettingsBuilder = nullptr;
    _queueSettingsIndex = nullptr;
    _queueSettings = nullptr;
    _kvssConfig = nullptr;
    _vuRevirirerConfig = nullptr;
    _lastLocalHost = nullptr;
    _localHosts.Drop();
}

struct VirtualMta::Directives {
    // Bundles one directive line for the table's functions. It mostly holds references to set's
    // parameters, so it must not outlive that call.
    struct Line {
        const StringDsc& directive;  // as written
        const ArgList& args;
        StringDsc first;
        const List<IpAddrItem>& localAddresses;
        const Ptr<TraceSink>& warnings;
        const Ptr<FileSystem>& files;
    };
    using Entry = NamedDirective<void (*)(VirtualMta& vmta, const Line& line)>;
    static const Entry table[];

    // A retired token directive: warns with text after the name, then sets
    // the imprinting default.
    static void tokenDefault(VirtualMta& vmta, const Line& line, const char* text,
                             void (VuRevirirerConfig::*setter)(const StringDsc&))
    {
        // Without a sink the warning is skipped, but the value is still applied.
        if (line.warnings) {
            String warning(line.directive);
            warning.append(text);
            line.warnings->write(warning);
        }
        ((*vmta._vuRevirirerConfig).*setter)(line.first);
    }
    static void tokenClass(VirtualMta& vmta, const Line& line)
    {
        tokenDefault(vmta, line, " deprecated; use default-token-class within <gm-imprinter> tag instead",
                     &VuRevirirerConfig::setTokenClass);
    }
};

// Lines take effect in the order they are read. smtp-source-ip uses the host name known at that
// moment: if host-name comes later, the entries get an empty name, which inheritFromGlobal fills
// in. smtp-source-host carries its own name as second argument and is unaffected by host-name.
const VirtualMta::Directives::Entry VirtualMta::Directives::table[] = {
    {"host-name",
     [](VirtualMta& v, const Line& line) {
         v._hostName = line.first;
         EmailAddress::checkValidDomain(v._hostName);
     }},
    {"smtp-source-ip",
     [](VirtualMta& v, const Line& line) { v.addSourceHosts(line.first, v._hostName, false, line.localAddresses); }},
    {"smtp-source-host",
     [](VirtualMta& v, const Line& line) {
         v.addSourceHosts(line.first, argument(line.args, 1), true, line.localAddresses);
     }},
    {"include-headers-from", [](VirtualMta& v, const Line& line) { v.includeHeaders(line.first, line.files); }},
    {"domain-key", [](VirtualMta& v, const Line& line) { v._domainKeys.add(line.args, line.files, line.warnings); }},
    {"gm-token-type", tokenClass},
    {"gm-token-class", tokenClass},
    {"gm-content-type",
     [](VirtualMta& v, const Line& line) {
         tokenDefault(v, line, " deprecated; use default-content-type within <gm-imprinter> tag instead",
                      &VuRevirirerConfig::setContentType);
     }},
    {"gm-payer-id",
     [](VirtualMta& v, const Line& line) {
         tokenDefault(v, line, " deprecated; use default-payer-id within <gm-imprinter> tag instead",
                      &VuRevirirerConfig::setPayerId);
     }},
    {"gm-obo-id",
     [](VirtualMta& v, const Line& line) {
         tokenDefault(v, line, " deprecated; use default-obo-id within <gm-imprinter> tag instead",
                      &VuRevirirerConfig::setOboId);
     }},
};

void VirtualMta::set(const StringDsc& directive, const ArgList& args, const List<IpAddrItem>& localAddresses,
                     Ptr<TraceSink> warnings, Ptr<FileSystem> files)
{
    Synchronizer lock(this);
    const Directives::Entry* entry = findDirective(Directives::table, directive);
    if (!entry)
        throw ParseException(SSTR("unknown directive"));
    // The Line is a temporary that lasts until apply returns; an entry's exception passes to the
    // caller, and the lock is released on the way out.
    entry->apply(*this, Directives::Line{directive, args, argument(args, 0), localAddresses, warnings, files});
}

std::vector<std::string_view> VirtualMta::directiveNames()
{
    return directiveNamesOf(Directives::table);
}

// Turns a range into concrete source entries, one for each matching interface address of this
// machine. Port 0 is stored with each of them.
void VirtualMta::addSourceHosts(const StringDsc& rangeText, const StringDsc& hostName, bool checkHostName,
                                const List<IpAddrItem>& localAddresses)
{
    CIDR range(rangeText);
    String name(hostName);
    if (checkHostName)
        EmailAddress::checkValidDomain(name);
    uint32_t mask = CIDR::bits2Mask(static_cast<unsigned>(range.bits));
    // Built aside so that a failing line adds nothing.
    List<SMTPHostItem> added(true, true);
    for (IpAddrItem* local = localAddresses.First(); local; local = localAddresses.Next(local)) {
        if (local->address == loopback)
            continue;
        if ((local->address.address & mask) == range.address.address)
            added.Append(new SMTPHostItem(SMTPHost(name, local->address, 0)));
    }
    // A range that matches nothing is an error, which also keeps _localHostsSet from being set
    // over an empty list.
    if (added.IsEmpty())
        throw ConfigurationException(SSTR("specification does not match any valid local IP addresses"));
    _localHosts.AppendFrom(added);
    _localHostsSet = true;
}

void VirtualMta::includeHeaders(const StringDsc& path, Ptr<FileSystem> files)
{
    // Accepts a header name followed by a colon, as in "X-Tag: a" or "X-Tag : a", or a line
    // starting with white space, which continues the header above. "no colon here" fails.
    static const Pattern headerLine(SSTR("(^[^\\s:]+\\s*:)|(^\\s+)"), 0);
    String collected;
    try {
        Ptr<LineReader> reader = files->newLineReader(String(path));
        String line;
        int number = 0;
        while (reader->readLine(line)) {
            ++number;
            const char* error = nullptr;
            // An empty line would end the header section of a message, and a leading dot has a
            // special meaning in SMTP data, so both are refused before the general syntax check.
            // The dot test may read the first character because the line is known not to be empty.
            if (line.isEmpty())
                error = "Empty line found in line ";
            else if (line.pointer[0] == '.')
                error = "Header line begins with dot in line ";
            else if (!headerLine.matches(line))
                error = "Invalid header syntax in line ";
            if (error) {
                reader->close();
                String message(error);
                message.append(number).append(" of ").append(path);
                throw ConfigurationException(message);
            }
            // Every line gets CR LF here, so the stored text does not depend on how the file ended
            // its lines.
            collected.append(line).append("\r\n");
        }
        reader->close();
    } catch (const IOException& e) {
        // Failures to open, read or close the file all end here and are reported as configuration
        // errors that name the path.
        String message(SSTR("Error reading from file \""));
        message.append(path).append("\": ").append(e.toString());
        throw ConfigurationException(message);
    }
    // Reached only when the whole file was accepted, so a bad file adds no headers. Several
    // include lines add up in order.
    _headers.append(collected);
}

void VirtualMta::setLocalHost(const SMTPHost& host)
{
    _hostName = host.hostName;
    // Dropping the list leaves _lastLocalHost without a valid target; with it null, the rotation
    // starts again at the new entry.
    _localHosts.Drop();
    _lastLocalHost = nullptr;
    _localHosts.Append(new SMTPHostItem(host));
    _localHostsSet = true;
}

Ptr<QueueSettingsObject> VirtualMta::findOrInsertQueueSettings(const StringDsc& pattern)
{
    // The builder doubles as the state flag: it exists from construction until finishQueueSettings
    // clears it.
    if (!_queueSettingsBuilder)
        throw IllegalStateException(SSTR("finishQueueSettings already invoked"));
    return _queueSettingsBuilder->getEntry(pattern);
}

// Call this after the block's own directives, since it only fills gaps. The host name is settled
// first because both the fallback source entry and the unnamed entries take it.
void VirtualMta::inheritFromGlobal(const StringDsc& hostName, const List<SMTPHostItem>& sourceHosts,
                                   Ptr<const VuRevirirerConfig> vuRevirirerConfig, Ptr<const KvssConfig> kvssConfig)
{
    Synchronizer lock(this);
    if (_hostName.isEmpty()) {
        // The block's own named source entries come before the global name. If the sources are
        // unnamed, then "a.example", then "b.example", the host name becomes "a.example".
        for (SMTPHostItem* h = _localHosts.First(); h; h = _localHosts.Next(h)) {
            if (!h->hostName.isEmpty()) {
                _hostName = h->hostName;
                break;
            }
        }
        if (_hostName.isEmpty())
            _hostName = hostName;
    }
    if (!_localHostsSet) {
        _localHostsSet = true;
        // Remembered so that isSpecificallyConfiguredIpAddress can tell global addresses from
        // those the block named itself.
        _localHostsInherited = true;
        // Makes new items, so this list owns its entries separately from the global one.
        for (SMTPHostItem* h = sourceHosts.First(); h; h = sourceHosts.Next(h))
            _localHosts.Append(new SMTPHostItem(SMTPHost(h->hostName, h->address, h->port)));
        if (_localHosts.IsEmpty())
            _localHosts.Append(new SMTPHostItem(SMTPHost(_hostName, anyLocal, 0)));
    }
    // Gives unnamed entries the final host name while keeping their address and port. This covers
    // inherited entries as well as the block's own.
    for (SMTPHostItem* h = _localHosts.First(); h; h = _localHosts.Next(h)) {
        if (h->hostName.isEmpty())
            static_cast<SMTPHost&>(*h) = SMTPHost(_hostName, h->address, h->port);
    }
    if (vuRevirirerConfig)
        _vuRevirirerConfig->inheritFrom(vuRevirirerConfig);
    if (kvssConfig)
        _kvssConfig->inheritFrom(kvssConfig);
}

void VirtualMta::finishQueueSettings(Ptr<const StringSet> localDomains, Ptr<DomainMacroTable> macros)
{
    if (!_queueSettingsBuilder)
        throw IllegalStateException(SSTR("finishQueueSettings already invoked"));
    // If resolving throws, the builder is still in place and the object stays unfinished. Clearing
    // it last is what makes a second call fail.
    Ptr<DomainPatternMap> map = _queueSettingsBuilder->getQueueSettings(localDomains, macros);
    _queueSettingsIndex = new DomainPatternIndex(Ptr<const DomainPatternMap>(map));
    _queueSettings = map;
    _queueSettingsBuilder = nullptr;
}

String VirtualMta::getHostname(IpAddress address) const
{
    Synchronizer lock(this);
    if (_hostName.isEmpty())
        hostNameNotSet();
    // Before any sources are known, the virtual MTA's own name is the answer for every address.
    if (_localHostsSet) {
        for (SMTPHostItem* h = _localHosts.First(); h; h = _localHosts.Next(h)) {
            if (h->address == address)
                return h->hostName;
        }
    }
    return _hostName;
}

SMTPHost VirtualMta::getLocalHost()
{
    Synchronizer lock(this);
    if (_hostName.isEmpty())
        hostNameNotSet();
    if (!_localHostsSet)
        localIpsNotSet();
    // Next gives null after the last entry, and the code then goes back to the first. Entries A,
    // B, C are handed out as A, B, C, A. A fresh or reset rotation takes the same path and starts
    // at A.
    SMTPHostItem* next = _lastLocalHost ? _localHosts.Next(_lastLocalHost) : nullptr;
    if (!next)
        next = _localHosts.First();
    _lastLocalHost = next;
    // The caller gets a copy and so holds no pointer into the list.
    return SMTPHost(*next);
}

void VirtualMta::getIpAddresses(List<IpAddrItem>& ips) const
{
    OV_ASSERT(ips.Count() == 0);
    if (!_localHostsSet)
        localIpsNotSet();
    for (SMTPHostItem* h = _localHosts.First(); h; h = _localHosts.Next(h)) {
        if (h->address != anyLocal)
            ips.Append(new IpAddrItem(h->address));
    }
}

bool VirtualMta::isSpecificallyConfiguredIpAddress(IpAddress address) const
{
    Synchronizer lock(this);
    // Inherited entries are in the same list, so the flag has to be tested before searching it.
    if (_localHostsInherited)
        return false;
    for (SMTPHostItem* h = _localHosts.First(); h; h = _localHosts.Next(h)) {
        if (h->address == address)
            return true;
    }
    return false;
}

QueueSettings VirtualMta::getQueueSettings(const StringDsc& domain) const
{
    // The index is created only by finishQueueSettings, so null means the domain blocks are not
    // resolved yet.
    if (!_queueSettingsIndex)
        throw IllegalStateException(SSTR("finishQueueSettings not yet invoked"));
    return QueueSettingsResolver::firstMatch(*_queueSettingsIndex, domain);
}

void VirtualMta::writeHeaders(OutputStream& out) const
{
    out.write(_headers);
}

bool VirtualMta::hasDomainKeys() const
{
    return _domainKeys.size() > 0;
}

Ptr<DomainKey> VirtualMta::getDomainKey(const StringDsc& domain) const
{
    return _domainKeys.get(domain);
}

void VirtualMta::dbgListKeys(Ptr<TraceSink> out, Ptr<StringSet> listed) const
{
    _domainKeys.dbgListKeys(out, listed);
}

String VirtualMta::dbgGetSmtpSourceIps() const
{
    Synchronizer lock(this);
    String text;
    for (SMTPHostItem* h = _localHosts.First(); h; h = _localHosts.Next(h)) {
        if (h->address == anyLocal)
            continue;
        if (!text.isEmpty())
            text.append(", ");
        text.append(h->address.toString());
    }
    if (text.isEmpty())
        text = "(any local)";
    return text;
}
