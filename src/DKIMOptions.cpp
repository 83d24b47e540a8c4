/*
 * Turns DKIM directives, given as name and value text, into typed settings. The constructor lays
 * down the defaults, set() handles one directive per call, and inheritFrom() hands each general
 * setting to its counterpart here. The two text functions turn enum values back into the words
 * set() accepts.
 */
#include "DKIMOptions.h"

#include <cstdint>

#include "lang/Exception.h"
#include "lang/StringParser.h"

const CString DKIMOptions::ID_SENDER_OR_FROM = SSTR("sender-or-from");

namespace {

// Leaves canon untouched when it returns false, so the caller must not read it then.
bool parseCanon(const StringDsc& value, DKIMOptions::Canonicalization& canon)
{
    if (value.equalsIgnoreCase("relaxed"))
        canon = DKIMOptions::RELAXED;
    else if (value.equalsIgnoreCase("simple"))
        canon = DKIMOptions::SIMPLE;
    else if (value.equalsIgnoreCase("nowsp"))
        canon = DKIMOptions::NOWSP;
    else
        return false;
    return true;
}

}  // namespace

DKIMOptions::DKIMOptions()
    : algorithm(RSA_SHA1), headersCanon(RELAXED), bodyCanon(RELAXED), addBodyLimit(false), addTimestamp(false),
      expireAfter(-1)
{
}

void DKIMOptions::set(const StringDsc& name, const StringDsc& value)
{
    if (name.equalsIgnoreCase("dkim-algorithm")) {
        if (value.equalsIgnoreCase("rsa-sha1"))
            algorithm.set(RSA_SHA1);
        else if (value.equalsIgnoreCase("rsa-sha256"))
            algorithm.set(RSA_SHA256);
        else
            throw ConfigurationException(SSTR("Unknown algorithm"));
    } else if (name.equalsIgnoreCase("dkim-headers-canon") || name.equalsIgnoreCase("dkim-body-canon")) {
        Canonicalization canon;
        if (!parseCanon(value, canon))
            throw ConfigurationException(SSTR("Unknown canonicalization"));
        (name.equalsIgnoreCase("dkim-body-canon") ? bodyCanon : headersCanon).set(canon);
    } else if (name.equalsIgnoreCase("dkim-add-body-limit")) {
        StringParser parser(value);
        addBodyLimit.set(parser.scanBoolean());
    } else if (name.equalsIgnoreCase("dkim-add-timestamp")) {
        StringParser parser(value);
        addTimestamp.set(parser.scanBoolean());
    } else if (name.equalsIgnoreCase("dkim-expire-after")) {
        // -1 stands for no expiry. Accepted intervals are at least one second, so the two can't be
        // confused.
        if (value.startsWithIgnoreCase(SSTR("never"))) {
            expireAfter.set(-1);
            return;
        }
        // Stays 0 when the scanner refuses the text for any reason other than size, so malformed
        // text and an explicit zero both end in the "Invalid DKIM expiration interval" error.
        uint64_t seconds = 0;
        try {
            StringParser parser(value);
            seconds = parser.scanTimeInterval();
        } catch (const ParseException& e) {
            // Beyond the scanner's range: as large as any other refused value.
            if (e.getMessage().equals(SSTR("time interval too large")))
                seconds = UINT64_MAX;
        }
        if (seconds == 0)
            throw ConfigurationException(SSTR(
                "Invalid DKIM expiration interval: must be either \"never\" or a time interval of at least one second"));
        // Keeps the cast below from overflowing: 2147483647 passes, 2147483648 is refused, and so
        // is the UINT64_MAX set in the handler.
        if (seconds > INT32_MAX)
            throw ConfigurationException(SSTR("time interval too large"));
        expireAfter.set(static_cast<int32_t>(seconds));
    } else {
        String message(SSTR("Unknown directive \""));
        message.append(name).append('"');
        throw ConfigurationException(message);
    }
}

void DKIMOptions::inheritFrom(const DKIMOptions& general)
{
    // Works field by field, so a new option needs its own line here or the general value won't
    // reach it.
    algorithm.inheritFrom(general.algorithm);
    headersCanon.inheritFrom(general.headersCanon);
    bodyCanon.inheritFrom(general.bodyCanon);
    addBodyLimit.inheritFrom(general.addBodyLimit);
    addTimestamp.inheritFrom(general.addTimestamp);
    expireAfter.inheritFrom(general.expireAfter);
}

const char* DKIMOptions::algorithmToText(Algorithm a)
{
    // Any value other than RSA_SHA256 reads as rsa-sha1, so a further algorithm needs its own case
    // here.
    return a == RSA_SHA256 ? "rsa-sha256" : "rsa-sha1";
}

const char* DKIMOptions::canonToText(Canonicalization c)
{
    // RELAXED is covered by the default branch.
    switch (c) {
    case SIMPLE:
        return "simple";
    case NOWSP:
        return "nowsp";
    default:
        return "relaxed";
    }
}
