// The KVSS signing settings of the configuration or of one virtual MTA, each
// with its still-default and inherited flags.
#pragma once

#include <string_view>
#include <vector>

#include "config/SettingValue.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "net/IpAddress.h"

class KvssConfig : public Object {
public:
    KvssConfig();
    ~KvssConfig() override;

    // One line of a kvss block (name compared without regard to case):
    // host, port, timeout, auth-entity, auth-key. ParseException "Unknown
    // kvss directive \"<name>\"" for any other name.
    void set(const CString& name, const CString& value);
    // The names set accepts, in its table's order.
    static std::vector<std::string_view> directiveNames();

    // Still-default settings take the values parent does not leave default.
    void inheritFrom(Ptr<const KvssConfig> parent);

    IpAddress getHost() const { return host.value; }
    int getPort() const { return port.value; }
    int getTimeout() const { return timeout.value; }
    String getAuthEntity() const { return authEntity.value; }
    String getAuthKey() const { return authKey.value; }

    SettingValue<IpAddress> host;
    SettingValue<int> port;
    SettingValue<int> timeout;  // seconds
    SettingValue<String> authEntity;
    SettingValue<String> authKey;
};
