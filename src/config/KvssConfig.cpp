/*
 * Holds the signing settings of one configuration level. set finds a directive in the table, and
 * its function parses the text and stores the result in the matching SettingValue. inheritFrom
 * then fills what was left at its default from the parent, so it belongs after the block's own
 * lines have been read.
 */
#include "config/KvssConfig.h"

#include <arpa/inet.h>

#include <cstdint>

#include "config/ConfigValues.h"
#include "config/DirectiveTable.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"

KvssConfig::KvssConfig()
    : host(IpAddress(htonl(0x7f000001u))), port(6575), timeout(600), authEntity(), authKey()
{
}

KvssConfig::~KvssConfig() = default;

namespace {

using Directive = NamedDirective<void (*)(KvssConfig& config, const CString& value)>;

const Directive directives[] = {
    {"host", [](KvssConfig& c, const CString& v) { c.host.set(IpAddress(v)); }},
    {"port",
     [](KvssConfig& c, const CString& v) {
         StringParser parser(v);
         uint32_t n = parser.scanUnsigned();
         // Refuses trailing text, so "6575x" is an error and not port 6575.
         parser.expectEnd();
         // Stored before the range check; a refused line fails the load.
         c.port.set(static_cast<int>(n));
         if (n < 1 || n > 65535)
             throw ConfigurationException(SSTR("Invalid port number"));
     }},
    {"timeout",
     [](KvssConfig& c, const CString& v) { c.timeout.set(cfgvalue::nonZero("timeout", cfgvalue::intervalValue(v))); }},
    {"auth-entity", [](KvssConfig& c, const CString& v) { c.authEntity.set(String(v)); }},
    {"auth-key", [](KvssConfig& c, const CString& v) { c.authKey.set(String(v)); }},
};

}  // namespace

void KvssConfig::set(const CString& name, const CString& value)
{
    const Directive* directive = findDirective(directives, name);
    if (!directive) {
        String message(SSTR("Unknown kvss directive \""));
        message.append(name).append('"');
        throw ParseException(message);
    }
    directive->apply(*this, value);
}

std::vector<std::string_view> KvssConfig::directiveNames()
{
    return directiveNamesOf(directives);
}

void KvssConfig::inheritFrom(Ptr<const KvssConfig> parent)
{
    // A null parent is allowed and leaves the settings as they are.
    if (!parent)
        return;
    // Each setting is decided on its own: a block that sets only the port keeps it and can still
    // take host, timeout and credentials from the parent. A new setting needs its own line here.
    host.inheritFrom(parent->host);
    port.inheritFrom(parent->port);
    timeout.inheritFrom(parent->timeout);
    authEntity.inheritFrom(parent->authEntity);
    authKey.inheritFrom(parent->authKey);
}
