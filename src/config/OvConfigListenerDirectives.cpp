// The global directives of the SMTP listeners, the outbound source addresses,
// the dummy SMTP sink and the HTTP console.
#include "config/OvConfig.h"

#include <cctype>
#include <cstdint>

#include "config/ConfigValues.h"
#include "config/EmailAddress.h"
#include "config/OvConfigDirectives.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"

namespace {

// Turns the directives for listeners, source addresses, the dummy SMTP sink and the HTTP console
// into socket addresses and list entries of OvConfig. Much of it depends on _localAddresses:
// single addresses must be in that list, and ranges are expanded into the local addresses they
// contain. The list therefore has to be filled before the first directive is handled, which
// loadConfig does. A range that yields nothing is refused with an exception, so a mistyped network
// does not pass silently.
const uint32_t kMaxTcpPort = 65535;

// A port directive's value: unsigned, whole, at most 65535.
int portValue(const StringDsc& value)
{
    uint32_t port = cfgvalue::unsignedValue(value);
    // Compared while still unsigned, before the cast to int, so 70000 is refused. Zero is not
    // refused here, whereas addSmtpListener does refuse it.
    if (port > kMaxTcpPort)
        throw ConfigurationException(SSTR("TCP port out of range"));
    return static_cast<int>(port);
}

IpAddress loopbackAddress()
{
    // Constructed on first use, so it does not depend on the order in which static objects of
    // different files are initialised.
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
    // Only an exact match passes. The unspecified address gets no special treatment here, unlike
    // in addSmtpListener.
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
    // The source name is optional and stays empty without a second argument. Arguments after the
    // second are not looked at.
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

    // The unspecified address as a single host becomes one listener and is not compared with the
    // local addresses. A /0 range fails the 32-bit test and goes on to the loop, which gives one
    // listener for each local address.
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

// Adds one source host for each local address in the range, all under the same name. The name may
// be empty, and loadConfig then fills it in after the files have been read.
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

OvConfig::DirectiveTable OvConfig::listenerDirectives()
{
    using cfgvalue::first;
    using ovdirective::setCount;
    using ovdirective::setSwitch;
    // The older names of http-access.
    static constexpr auto mgmtSource = [](OvConfig& config, const DirectiveLine& line) {
        if (line.sink) {
            String warning("\"");
            warning.append(line.name).append("\" deprecated; use \"http-access\" instead");
            line.sink->write(warning);
        }
        const StringDsc& name = line.name;
        // The two names share this function and differ in their first letter: no-http-mgmt-source
        // starts with n and denies access, http-mgmt-source starts with h and grants the admin
        // level. Another name added to the table with this function is judged by the same letter.
        bool deny = name.length > 0 && std::tolower(static_cast<unsigned char>(name.pointer[0])) == 'n';
        config.addHttpAccess(HttpAccess(CIDR(first(line.args)), deny ? HttpAccess::LEVEL_NONE : HttpAccess::LEVEL_ADMIN));
    };
    static const Directive table[] = {
        {"smtp-await-slot", &setSwitch<&OvConfig::_smtpAwaitSlot>},
        {"smtp-reply-with-spool-id", &setSwitch<&OvConfig::_smtpReplyWithSpoolId>},
        {"http-mgmt-debugging", &setSwitch<&OvConfig::_httpMgmtDebugging>},
        {"http-log-requests", &setSwitch<&OvConfig::_httpLogRequests>},
        {"http-log-data", &setSwitch<&OvConfig::_httpLogData>},
        {"http-compress", &setSwitch<&OvConfig::_httpCompress>},
        {"dummy-smtp-await-slot", &setSwitch<&OvConfig::_dummySmtpAwaitSlot>},
        {"dummy-smtp-has-chunking", &setSwitch<&OvConfig::_dummySmtpHasChunking>},
        {"dummy-smtp-has-mailmerge", &setSwitch<&OvConfig::_dummySmtpHasMailmerge>},
        {"dummy-smtp-has-pipelining", &setSwitch<&OvConfig::_dummySmtpHasPipelining>},
        {"dummy-smtp-has-verp", &setSwitch<&OvConfig::_dummySmtpHasVerp>},
        {"dummy-smtp-has-submitter", &setSwitch<&OvConfig::_dummySmtpHasSubmitter>},
        {"dummy-smtp-update-stats", &setSwitch<&OvConfig::_dummySmtpUpdateStats>},
        {"smtp-listener",
         [](OvConfig& config, const DirectiveLine& line) { config.addSmtpListener(line.args, line.checker); }},
        {"smtp-ip",
         [](OvConfig& config, const DirectiveLine& line) {
             // Only the address part is replaced, so a port set by an earlier smtp-port line is
             // kept.
             config._smtpAddress.address = IpAddress(first(line.args));
             config.assertIsLocalIpAddress(config._smtpAddress.address);
             // Four directives write this one field, the address and port lines of both the SMTP
             // listener and the dummy sink, so it holds the place of the last of them.
             config._listenerPlace = line.context.place;
         }},
        {"smtp-port",
         [](OvConfig& config, const DirectiveLine& line) {
             // The address is carried over into the new pair, which lets smtp-ip and smtp-port
             // appear in either order.
             config._smtpAddress = InetSocketAddress(config._smtpAddress.address, portValue(first(line.args)));
             config._listenerPlace = line.context.place;
         }},
        {"smtp-source-host",
         [](OvConfig& config, const DirectiveLine& line) {
             CIDR range(first(line.args));
             StringDsc hostName = cfgvalue::second(line.args);
             // Checked before the range is expanded, so a bad name adds no source hosts at all.
             EmailAddress::checkValidDomain(hostName);
             config.addSmtpSourceHosts(range, hostName);
         }},
        {"smtp-source-ip",
         [](OvConfig& config, const DirectiveLine& line) {
             config.addSmtpSourceHosts(CIDR(first(line.args)), StringDsc());
         }},
        {"http-mgmt-port",
         [](OvConfig& config, const DirectiveLine& line) {
             config._httpAddress = InetSocketAddress(config._httpAddress.address, portValue(first(line.args)));
         }},
        {"http-access",
         [](OvConfig& config, const DirectiveLine& line) {
             config.addHttpAccess(HttpAccess(first(line.args), cfgvalue::second(line.args)));
         }},
        {"http-mgmt-source", mgmtSource},
        {"no-http-mgmt-source", mgmtSource},
        {"dummy-smtp-ip",
         [](OvConfig& config, const DirectiveLine& line) {
             config._dummySmtpAddress.address = IpAddress(first(line.args));
             config.assertIsLocalIpAddress(config._dummySmtpAddress.address);
             config._listenerPlace = line.context.place;
         }},
        {"dummy-smtp-port",
         [](OvConfig& config, const DirectiveLine& line) {
             config._dummySmtpAddress =
                 InetSocketAddress(config._dummySmtpAddress.address, portValue(first(line.args)));
             config._listenerPlace = line.context.place;
         }},
        {"dummy-smtp-latency", &setCount<&OvConfig::_dummySmtpLatency>},
        {"dummy-smtp-help-address",
         [](OvConfig& config, const DirectiveLine& line) {
             EmailAddress address(first(line.args));
             if (address.getLocalPart().isEmpty() || !address.hasDomain())
                 throw ConfigurationException(SSTR("address with local part and domain required"));
             config._dummySmtpHelpAddress = address.toString();
         }},
    };
    return table;
}
