// The DKIM signing options of a queue, each with its own still-default and
// inherited flags.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "config/SettingValue.h"
#include "lang/String.h"

class XmlProcessor;

class DKIMOptions {
public:
    enum ALG { RSA_SHA1 = 0, RSA_SHA256 = 1 };
    // NOWSP has a canonicalizer but no configuration text selects it.
    enum CANON { SIMPLE = 0, NOWSP = 1, RELAXED = 2 };

    // "sender-or-from": the default DKIM identity.
    static const CString ID_SENDER_OR_FROM;

    DKIMOptions();
    virtual ~DKIMOptions() = default;
    DKIMOptions(const DKIMOptions&) = default;
    DKIMOptions& operator=(const DKIMOptions&) = default;

    // "dkim-algorithm", "dkim-headers-canon", "dkim-body-canon",
    // "dkim-add-body-limit", "dkim-add-timestamp", "dkim-expire-after";
    // ConfigurationException for bad values and other names.
    void set(const StringDsc& name, const StringDsc& value);
    // The names set accepts, in its table's order.
    static std::vector<std::string_view> directiveNames();
    // Still-default options take general's explicit or inherited values.
    void inheritFrom(const DKIMOptions& general);
    // The option elements, in the order dkim-algorithm, dkim-body-canon,
    // dkim-headers-canon, dkim-add-body-limit, dkim-add-timestamp,
    // dkim-expire-after.
    void serialize(XmlProcessor& out) const;

    // "rsa-sha1" or "rsa-sha256" (whole text, case ignored);
    // ConfigurationException "Unknown algorithm" otherwise.
    static ALG string2alg(const StringDsc& text);
    // "simple" or "relaxed" (whole text, case ignored);
    // ConfigurationException "Unknown canonicalization" otherwise.
    static CANON string2canon(const StringDsc& text);
    // The text of a value; "???" for any other.
    static String alg2String(ALG a);
    static String canon2String(CANON c);

    SettingValue<ALG> algorithm;
    SettingValue<CANON> headersCanon;
    SettingValue<CANON> bodyCanon;
    SettingValue<bool> addBodyLimit;
    SettingValue<bool> addTimestamp;
    SettingValue<int32_t> expireAfter;  // seconds, -1 never
};
