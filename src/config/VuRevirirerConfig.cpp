/*
 * Parses the imprinting directives into settings that can later be filled from a parent
 * configuration. set finds the directive in a table, and its entry converts the text and stores
 * the result; conversion comes first, so a refused value leaves the setting as it was. The token,
 * content, payer and obo setters are public and also serve callers that bypass the table.
 * inheritFrom belongs after the block's own lines, because it only fills settings still at their
 * default.
 */
#include "config/VuRevirirerConfig.h"

#include <arpa/inet.h>

#include <cstdint>

#include "config/ConfigValues.h"
#include "config/DirectiveTable.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"

namespace {

// An unsigned number filling the whole value; refused when it would not fit
// the signed setting.
int scanWholeUnsigned(const StringDsc& value)
{
    StringParser parser(value);
    uint32_t n = parser.scanUnsigned();
    // "42" passes, while "42x" is refused here because text remains after the number.
    parser.expectEnd();
    // The largest accepted value is 2147483647; 2147483648 fits the unsigned scan but would not
    // fit the int returned.
    if (n > INT32_MAX)
        throw ParseException(SSTR("number too large"));
    return static_cast<int>(n);
}

void warn(const Ptr<TraceSink>& warnings, const StringDsc& text)
{
    if (warnings)
        warnings->write(text);
}

IpAddress multiplexerAddress(const StringDsc& value)
{
    try {
        return IpAddress(value);
    } catch (const ParseException&) {
        // Replaces the parser's error with one that quotes the value as it was written.
        String message(SSTR("invalid multiplexer IP address ("));
        message.append(value).append(')');
        throw ConfigurationException(message);
    }
}

int portNumber(const StringDsc& value)
{
    StringParser parser(value);
    uint32_t port = parser.scanUnsigned();
    parser.expectEnd();
    // 0 and 65536 are both refused. The test is made on the unsigned value, before it is narrowed
    // to int.
    if (port < 1 || port > 65535) {
        String message(SSTR("invalid port number ("));
        message.append(port).append(')');
        throw ConfigurationException(message);
    }
    return static_cast<int>(port);
}

using Config = VuRevirirerConfig;
using Directive = NamedDirective<void (*)(Config& config, const StringDsc& value, const Ptr<TraceSink>& warnings)>;

// default-token-type writes the same setting as default-token-class, so if both appear the later
// line wins. domain-translate-path is still accepted but changes nothing.
const Directive directives[] = {
    {"account-id", [](Config& c, const StringDsc& v, const Ptr<TraceSink>&) { c.accountId.set(scanWholeUnsigned(v)); }},
    {"imprinter-id",
     [](Config& c, const StringDsc& v, const Ptr<TraceSink>&) { c.imprinterId.set(scanWholeUnsigned(v)); }},
    {"imprinter-password",
     [](Config& c, const StringDsc& v, const Ptr<TraceSink>&) { c.imprinterPassword.set(String(v)); }},
    {"multiplexer-host",
     [](Config& c, const StringDsc& v, const Ptr<TraceSink>&) { c.multiplexerHost.set(multiplexerAddress(v)); }},
    {"multiplexer-port",
     [](Config& c, const StringDsc& v, const Ptr<TraceSink>&) { c.multiplexerPort.set(portNumber(v)); }},
    {"multiplexer-timeout",
     [](Config& c, const StringDsc& v, const Ptr<TraceSink>&) {
         // The interval is converted first and then checked for zero under the directive's name.
         c.multiplexerTimeout.set(cfgvalue::nonZero("multiplexer-timeout", cfgvalue::intervalValue(v)));
     }},
    {"default-token-class", [](Config& c, const StringDsc& v, const Ptr<TraceSink>&) { c.setTokenClass(v); }},
    {"default-token-type",
     [](Config& c, const StringDsc& v, const Ptr<TraceSink>& w) {
         // The warning goes out before the value is parsed, so it appears even when the value is
         // then refused.
         warn(w, SSTR("default-token-type deprecated, use default-token-class instead"));
         c.setTokenClass(v);
     }},
    {"default-content-type", [](Config& c, const StringDsc& v, const Ptr<TraceSink>&) { c.setContentType(v); }},
    {"default-payer-id", [](Config& c, const StringDsc& v, const Ptr<TraceSink>&) { c.setPayerId(v); }},
    {"default-obo-id", [](Config& c, const StringDsc& v, const Ptr<TraceSink>&) { c.setOboId(v); }},
    {"domain-translate-path",
     [](Config&, const StringDsc&, const Ptr<TraceSink>& w) {
         warn(w, SSTR("domain-translate-path obsolete, ignored"));
     }},
};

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
    const Directive* directive = findDirective(directives, name);
    if (!directive)
        throw ParseException(SSTR("unknown directive"));
    directive->apply(*this, value, warnings);
}

std::vector<std::string_view> VuRevirirerConfig::directiveNames()
{
    return directiveNamesOf(directives);
}

void VuRevirirerConfig::setTokenClass(const StringDsc& value)
{
    // The words are compared without regard to case and stored as numbers, so "Transactional" and
    // "2" give the same setting. Any other word fails in the number scan.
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
    // A null parent leaves every setting untouched.
    if (!parent)
        return;
    // Each setting decides for itself, so a block that sets only the port still takes the parent's
    // host. A new setting needs its own line here or it will not be inherited.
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
