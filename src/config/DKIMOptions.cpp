/*
 * Turns DKIM directive lines into typed option values and back into text. One table drives both
 * set and directiveNames: set looks up the line's name, and the entry's function converts the text
 * before storing it, so a value that fails to convert leaves the option as it was. inheritFrom
 * then merges in a more general set of options, field by field.
 */
#include "config/DKIMOptions.h"

#include <cstdint>

#include "config/DirectiveTable.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"

const CString DKIMOptions::ID_SENDER_OR_FROM = SSTR("sender-or-from");

DKIMOptions::DKIMOptions()
    : algorithm(RSA_SHA1), headersCanon(RELAXED), bodyCanon(RELAXED), addBodyLimit(false), addTimestamp(false),
      expireAfter(-1)
{
}

DKIMOptions::ALG DKIMOptions::string2alg(const StringDsc& text)
{
    if (text.equalsIgnoreCase("rsa-sha1"))
        return RSA_SHA1;
    if (text.equalsIgnoreCase("rsa-sha256"))
        return RSA_SHA256;
    throw ConfigurationException(SSTR("Unknown algorithm"));
}

DKIMOptions::CANON DKIMOptions::string2canon(const StringDsc& text)
{
    if (text.equalsIgnoreCase("simple"))
        return SIMPLE;
    if (text.equalsIgnoreCase("relaxed"))
        return RELAXED;
    throw ConfigurationException(SSTR("Unknown canonicalization"));
}

// Gives back the spellings string2alg accepts, so the text written for a valid value can be read
// in again.
String DKIMOptions::alg2String(ALG a)
{
    switch (a) {
    case RSA_SHA1:
        return String("rsa-sha1");
    case RSA_SHA256:
        return String("rsa-sha256");
    }
    return String("???");
}

// Unlike the other two texts, "nowsp" is not accepted by string2canon and cannot be read back.
String DKIMOptions::canon2String(CANON c)
{
    switch (c) {
    case SIMPLE:
        return String("simple");
    case NOWSP:
        return String("nowsp");
    case RELAXED:
        return String("relaxed");
    }
    return String("???");
}

namespace {

bool scanBoolean(const StringDsc& value)
{
    StringParser parser(value);
    return parser.scanBoolean();
}

// Gives the lifetime in seconds, or -1 for "never", the same value the constructor starts with.
// Zero is refused rather than taken to mean no expiry.
int32_t expiration(const StringDsc& value)
{
    if (value.startsWithIgnoreCase(SSTR("never")))
        return -1;
    StringParser parser(value);
    uint32_t seconds = parser.scanTimeInterval();
    if (seconds == 0)
        throw ConfigurationException(SSTR(
            "Invalid DKIM expiration interval: must be either \"never\" or a time interval of at least one second"));
    // The field is signed 32-bit: refuse what would wrap, as the
    // scanner refuses what exceeds its own range.
    if (seconds > INT32_MAX)
        throw ParseException(SSTR("time interval too large"));
    // The value is now between 1 and 2147483647, so the cast keeps it. Without the check above,
    // 4294967295 would turn into -1 and mean never.
    return static_cast<int32_t>(seconds);
}

using Directive = NamedDirective<void (*)(DKIMOptions& options, const StringDsc& value)>;

// The functions capture nothing, which lets them convert to the plain function pointer of
// Directive. A new option needs an entry here and also a line in both inheritFrom and serialize.
const Directive directives[] = {
    {"dkim-algorithm", [](DKIMOptions& o, const StringDsc& v) { o.algorithm.set(DKIMOptions::string2alg(v)); }},
    {"dkim-headers-canon",
     [](DKIMOptions& o, const StringDsc& v) { o.headersCanon.set(DKIMOptions::string2canon(v)); }},
    {"dkim-body-canon", [](DKIMOptions& o, const StringDsc& v) { o.bodyCanon.set(DKIMOptions::string2canon(v)); }},
    {"dkim-add-body-limit", [](DKIMOptions& o, const StringDsc& v) { o.addBodyLimit.set(scanBoolean(v)); }},
    {"dkim-add-timestamp", [](DKIMOptions& o, const StringDsc& v) { o.addTimestamp.set(scanBoolean(v)); }},
    {"dkim-expire-after", [](DKIMOptions& o, const StringDsc& v) { o.expireAfter.set(expiration(v)); }},
};

}  // namespace

void DKIMOptions::set(const StringDsc& name, const StringDsc& value)
{
    const Directive* directive = findDirective(directives, name);
    if (!directive) {
        String message(SSTR("Unknown directive \""));
        message.append(name).append('"');
        throw ConfigurationException(message);
    }
    directive->apply(*this, value);
}

std::vector<std::string_view> DKIMOptions::directiveNames()
{
    return directiveNamesOf(directives);
}

// Each option is merged on its own, so a queue can set one and still inherit the rest.
void DKIMOptions::inheritFrom(const DKIMOptions& general)
{
    algorithm.inheritFrom(general.algorithm);
    headersCanon.inheritFrom(general.headersCanon);
    bodyCanon.inheritFrom(general.bodyCanon);
    addBodyLimit.inheritFrom(general.addBodyLimit);
    addTimestamp.inheritFrom(general.addTimestamp);
    expireAfter.inheritFrom(general.expireAfter);
}
