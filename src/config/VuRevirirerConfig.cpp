#include "config/VuRevirirerConfig.h"

#include <arpa/inet.h>

#include <cstdint>

#include "lang/Exception.h"
#include "lang/StringParser.h"

namespace {

// An unsigned number filling the whole value; refused when it would not fit
// the signed setting.
int scanWholeUnsigned(const StringDsc& value)
{
    StringParser parser(value);
    uint32_t n = parser.scanUnsigned();
    parser.expectEnd();
    if (n > INT32_MAX)
        throw ParseException(SSTR("number too large"));
    return static_cast<int>(n);
}

}  // namespace

VuRevirirerConfig::VuRevirirerConfig()
    : accountId(-1), imprinterId(-1), imprinterPassword(), multiplexerHost(IpAddress(htonl(0x7f000001u))),
      multiplexerPort(4900), multiplexerTimeout(60), defaultTokenClass(-1), defaultContentType(-1),
      defaultPayerId(-1), defaultOboId(-1)
{
}

VuRevirirerConfig::~VuRevirirerConfig() = default;

void VuRevirirerConfig::set(const StringDsc& name, const StringDsc& value, Ptr<TraceSink> warnings)
{
    if (name.equalsIgnoreCase("account-id")) {
        accountId.set(scanWholeUnsigned(value));
    } else if (name.equalsIgnoreCase("imprinter-id")) {
        imprinterId.set(scanWholeUnsigned(value));
    } else if (name.equalsIgnoreCase("imprinter-password")) {
        imprinterPassword.set(String(value));
    } else if (name.equalsIgnoreCase("multiplexer-host")) {
        IpAddress address;
        try {
            address = IpAddress(value);
        } catch (const ParseException&) {
            String message(SSTR("invalid multiplexer IP address ("));
            message.append(value).append(')');
            throw ConfigurationException(message);
        }
        multiplexerHost.set(address);
    } else if (name.equalsIgnoreCase("multiplexer-port")) {
        StringParser parser(value);
        uint32_t port = parser.scanUnsigned();
        parser.expectEnd();
        if (port < 1 || port > 65535) {
            String message(SSTR("invalid port number ("));
            message.append(port).append(')');
            throw ConfigurationException(message);
        }
        multiplexerPort.set(static_cast<int>(port));
    } else if (name.equalsIgnoreCase("multiplexer-timeout")) {
        StringParser parser(value);
        uint32_t seconds = parser.scanTimeInterval();
        if (seconds > INT32_MAX)
            throw ParseException(SSTR("time interval too large"));
        multiplexerTimeout.set(static_cast<int>(seconds));
    } else if (name.equalsIgnoreCase("default-token-class")) {
        setTokenClass(value);
    } else if (name.equalsIgnoreCase("default-token-type")) {
        if (warnings)
            warnings->write(SSTR("default-token-type deprecated, use default-token-class instead"));
        setTokenClass(value);
    } else if (name.equalsIgnoreCase("default-content-type")) {
        setContentType(value);
    } else if (name.equalsIgnoreCase("default-payer-id")) {
        setPayerId(value);
    } else if (name.equalsIgnoreCase("default-obo-id")) {
        setOboId(value);
    } else if (name.equalsIgnoreCase("domain-translate-path")) {
        if (warnings)
            warnings->write(SSTR("domain-translate-path obsolete, ignored"));
    } else {
        throw ParseException(SSTR("unknown directive"));
    }
}

void VuRevirirerConfig::setTokenClass(const StringDsc& value)
{
    if (value.equalsIgnoreCase("standard"))
        defaultTokenClass.set(1);
    else if (value.equalsIgnoreCase("transactional"))
        defaultTokenClass.set(2);
    else if (value.equalsIgnoreCase("test"))
        defaultTokenClass.set(500);
    else
        defaultTokenClass.set(scanWholeUnsigned(value));
}

void VuRevirirerConfig::setContentType(const StringDsc& value)
{
    defaultContentType.set(scanWholeUnsigned(value));
}

void VuRevirirerConfig::setPayerId(const StringDsc& value)
{
    defaultPayerId.set(scanWholeUnsigned(value));
}

void VuRevirirerConfig::setOboId(const StringDsc& value)
{
    defaultOboId.set(scanWholeUnsigned(value));
}

void VuRevirirerConfig::inheritFrom(Ptr<const VuRevirirerConfig> parent)
{
    if (!parent)
        return;
    accountId.inheritFrom(parent->accountId);
    imprinterId.inheritFrom(parent->imprinterId);
    imprinterPassword.inheritFrom(parent->imprinterPassword);
    multiplexerHost.inheritFrom(parent->multiplexerHost);
    multiplexerPort.inheritFrom(parent->multiplexerPort);
    multiplexerTimeout.inheritFrom(parent->multiplexerTimeout);
    defaultTokenClass.inheritFrom(parent->defaultTokenClass);
    defaultContentType.inheritFrom(parent->defaultContentType);
    defaultPayerId.inheritFrom(parent->defaultPayerId);
    defaultOboId.inheritFrom(parent->defaultOboId);
}
