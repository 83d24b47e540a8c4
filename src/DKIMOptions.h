// The DKIM signing options of a queue, each with its own still-default and
// inherited flags.
#pragma once

#include <cstdint>

#include "SettingValue.h"
#include "lang/String.h"

class XmlProcessor;

class DKIMOptions {
public:
    enum Algorithm { RSA_SHA1 = 0, RSA_SHA256 = 1 };
    enum Canonicalization { RELAXED = 0, SIMPLE = 1, NOWSP = 2 };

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
    // Still-default options take general's explicit or inherited values.
    void inheritFrom(const DKIMOptions& general);
    // The option elements, in the order dkim-algorithm, dkim-body-canon,
    // dkim-headers-canon, dkim-add-body-limit, dkim-add-timestamp,
    // dkim-expire-after.
    void serialize(XmlProcessor& out) const;

    static const char* algorithmToText(Algorithm a);       // "rsa-sha1", "rsa-sha256"
    static const char* canonToText(Canonicalization c);  // "relaxed", "simple", "nowsp"

    SettingValue<Algorithm> algorithm;
    SettingValue<Canonicalization> headersCanon;
    SettingValue<Canonicalization> bodyCanon;
    SettingValue<bool> addBodyLimit;
    SettingValue<bool> addTimestamp;
    SettingValue<int32_t> expireAfter;  // seconds, -1 never
};
