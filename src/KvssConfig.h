// The KVSS signing settings of the configuration or of one virtual MTA, each
// with its still-default and inherited flags.
#pragma once

#include "SettingValue.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "net/IpAddress.h"

class KvssConfig : public Object {
public:
    KvssConfig();
    ~KvssConfig() override;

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
