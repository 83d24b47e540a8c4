// The global directives of the SMTP listeners, the outbound source addresses,
// the dummy SMTP sink and the HTTP console.
#include "config/OvConfig.h"

#include <cctype>
#include <cstdint>

#include "config/ConfigValues.h"
#include "config/EmailAddress.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"

namespace {

const uint32_t kMaxTcpPort = 65535;

// A port directive's value: unsigned, whole, at most 65535.
int portValue(const StringDsc& value)
{
    uint32_t port = cfgvalue::unsignedValue(value);
    if (port > kMaxTcpPort)
        throw ConfigurationException(SSTR("TCP port out of range"));
    return static_cast<int>(port);
}

IpAddress loopbackAddress()
{
    static const IpAddress loopback(StringDsc("127.0.0.1"));
    return loopback;
}

[[noreturn]] void throwNoLocalMatch()
{
    throw ConfigurationException(SSTR("specification does not match any valid local IP addresses"));
}

}  // namespace

void OvConfig::assertIsLocalIpAddress(IpAddress address) const
{
    for (IpAddrItem* item = _localAddresses.First(); item; item = _localAddresses.Next(item)) {
        if (item->address == address)
            return;
    }
    String message(address.toString());
    message.append(" is not a valid local IP address");
    throw ConfigurationException(message);
}

void OvConfig::addSmtpListener(const ArgList& args, Ptr<CfgChecker> checker)
{
    StringDsc value = cfgvalue::first(args);
    int colon = value.indexOf(':');
    CIDR range(colon < 0 ? value : value.substring(0, colon));
    if (colon < 0)
        throw ParseException(SSTR("port missing"));
    // Text after the port number is ignored.
    StringParser parser(value.substring(colon + 1));
    uint32_t port = parser.scanUnsigned();
    if (port == 0 || port > kMaxTcpPort)
        throw ParseException(SSTR("port number out of range"));

    StringDsc source;
    if (const ArgList::Arg* second = args.next(args.first())) {
        if (!second->key.equalsIgnoreCase("source")) {
            String message("invalid keyword \"");
            message.append(second->name).append('"');
            throw ConfigurationException(message);
        }
        source = second->value;
    }
    if (checker)
        checker->check(SSTR("source"), source);

    if (range.bits == 32 && range.address == IpAddress()) {
        _smtpListeners.Append(new TcpListenerItem(InetSocketAddress(IpAddress(), static_cast<int>(port)), source));
        return;
    }
    bool matched = false;
    for (IpAddrItem* item = _localAddresses.First(); item; item = _localAddresses.Next(item)) {
        if (range.contains(item->address)) {
            _smtpListeners.Append(
                new TcpListenerItem(InetSocketAddress(item->address, static_cast<int>(port)), source));
            matched = true;
        }
    }
    if (!matched)
        throwNoLocalMatch();
}

void OvConfig::addSmtpSourceHosts(const CIDR& range, const StringDsc& hostName)
{
    bool matched = false;
    for (IpAddrItem* item = _localAddresses.First(); item; item = _localAddresses.Next(item)) {
        if (item->address == loopbackAddress() || !range.contains(item->address))
            continue;
        addSmtpSourceHost(SMTPHost(hostName, item->address));
        matched = true;
    }
    if (!matched)
        throwNoLocalMatch();
}

bool OvConfig::setListenerDirective(const StringDsc& name, const ArgList& args, ReadContext&,
                                    Ptr<CfgChecker> checker, Ptr<TraceSink> sink)
{
    static const struct {
        const char* name;
        bool OvConfig::*member;
    } switches[] = {
        {"smtp-await-slot", &OvConfig::_smtpAwaitSlot},
        {"smtp-reply-with-spool-id", &OvConfig::_smtpReplyWithSpoolId},
        {"http-mgmt-debugging", &OvConfig::_httpMgmtDebugging},
        {"http-log-requests", &OvConfig::_httpLogRequests},
        {"http-log-data", &OvConfig::_httpLogData},
        {"http-compress", &OvConfig::_httpCompress},
        {"dummy-smtp-await-slot", &OvConfig::_dummySmtpAwaitSlot},
        {"dummy-smtp-has-chunking", &OvConfig::_dummySmtpHasChunking},
        {"dummy-smtp-has-mailmerge", &OvConfig::_dummySmtpHasMailmerge},
        {"dummy-smtp-has-pipelining", &OvConfig::_dummySmtpHasPipelining},
        {"dummy-smtp-has-verp", &OvConfig::_dummySmtpHasVerp},
        {"dummy-smtp-has-submitter", &OvConfig::_dummySmtpHasSubmitter},
        {"dummy-smtp-update-stats", &OvConfig::_dummySmtpUpdateStats},
    };
    for (const auto& entry : switches) {
        if (name.equalsIgnoreCase(entry.name)) {
            this->*entry.member = cfgvalue::booleanValue(cfgvalue::first(args));
            return true;
        }
    }

    StringDsc value = cfgvalue::first(args);
    if (name.equalsIgnoreCase("smtp-listener")) {
        addSmtpListener(args, checker);
    } else if (name.equalsIgnoreCase("smtp-ip")) {
        _smtpAddress.address = IpAddress(value);
        assertIsLocalIpAddress(_smtpAddress.address);
    } else if (name.equalsIgnoreCase("smtp-port")) {
        _smtpAddress = InetSocketAddress(_smtpAddress.address, portValue(value));
    } else if (name.equalsIgnoreCase("smtp-source-host")) {
        CIDR range(value);
        StringDsc hostName = cfgvalue::second(args);
        EmailAddress::checkValidDomain(hostName);
        addSmtpSourceHosts(range, hostName);
    } else if (name.equalsIgnoreCase("smtp-source-ip")) {
        addSmtpSourceHosts(CIDR(value), StringDsc());
    } else if (name.equalsIgnoreCase("http-mgmt-port")) {
        _httpAddress = InetSocketAddress(_httpAddress.address, portValue(value));
    } else if (name.equalsIgnoreCase("http-access")) {
        addHttpAccess(HttpAccess(value, cfgvalue::second(args)));
    } else if (name.equalsIgnoreCase("http-mgmt-source") || name.equalsIgnoreCase("no-http-mgmt-source")) {
        if (sink) {
            String warning("\"");
            warning.append(name).append("\" deprecated; use \"http-access\" instead");
            sink->write(warning);
        }
        bool deny = name.length > 0 && std::tolower(static_cast<unsigned char>(name.pointer[0])) == 'n';
        addHttpAccess(HttpAccess(CIDR(value), deny ? HttpAccess::LEVEL_NONE : HttpAccess::LEVEL_ADMIN));
    } else if (name.equalsIgnoreCase("dummy-smtp-ip")) {
        _dummySmtpAddress.address = IpAddress(value);
        assertIsLocalIpAddress(_dummySmtpAddress.address);
    } else if (name.equalsIgnoreCase("dummy-smtp-port")) {
        _dummySmtpAddress = InetSocketAddress(_dummySmtpAddress.address, portValue(value));
    } else if (name.equalsIgnoreCase("dummy-smtp-latency")) {
        _dummySmtpLatency = cfgvalue::countValue(value);
    } else if (name.equalsIgnoreCase("dummy-smtp-help-address")) {
        EmailAddress address(value);
        if (address.getLocalPart().isEmpty() || !address.hasDomain())
            throw ConfigurationException(SSTR("address with local part and domain required"));
        _dummySmtpHelpAddress = address.toString();
    } else {
        return false;
    }
    return true;
}
