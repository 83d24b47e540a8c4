// The imprinting settings of the configuration or of one virtual MTA, each
// with its still-default and inherited flags.
#pragma once

#include <string_view>
#include <vector>

#include "config/SettingValue.h"
#include "io/TraceSink.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "net/IpAddress.h"

class VuRevirirerConfig : public Object {
public:
    VuRevirirerConfig();
    ~VuRevirirerConfig() override;

    // One line of a gm-imprinter block (name compared without regard to
    // case); warnings go to the sink. ParseException "unknown directive".
    void set(const StringDsc& name, const StringDsc& value, Ptr<TraceSink> warnings);
    // The names set accepts, in its table's order.
    static std::vector<std::string_view> directiveNames();

    // "standard" 1, "transactional" 2, "test" 500, else an unsigned number
    // with nothing after it ("trailing characters after value").
    void setTokenClass(const StringDsc& value);
    // An unsigned number with nothing after it.
    void setContentType(const StringDsc& value);
    void setPayerId(const StringDsc& value);
    void setOboId(const StringDsc& value);

    // Still-default settings take the values parent does not leave default.
    void inheritFrom(Ptr<const VuRevirirerConfig> parent);

    SettingValue<int> accountId;
    SettingValue<int> imprinterId;
    SettingValue<String> imprinterPassword;
    SettingValue<IpAddress> multiplexerHost;
    SettingValue<int> multiplexerPort;
    SettingValue<int> multiplexerTimeout;  // seconds
    SettingValue<int> defaultTokenClass;
    SettingValue<int> defaultContentType;
    SettingValue<int> defaultPayerId;
    SettingValue<int> defaultOboId;
};
