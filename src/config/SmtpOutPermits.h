// Outbound SMTP connections counted per source address and mail-exchanger
// name against the mx-connection-limit directives.
#pragma once

#include <cstdint>

#include "config/DomainPattern.h"
#include "config/SettingValue.h"
#include "io/TraceSink.h"
#include "lang/Exception.h"
#include "lang/Monitor.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "net/IpAddress.h"
#include "util/HashMap.h"

// acquirePermit found the limit of its key reached.
class PermitUnavailableException : public Exception {
public:
    using Exception::Exception;
};

// The value of one mx-connection-limit directive.
class MxConnectionLimit : public Object {
public:
    MxConnectionLimit() : _maxConnections(-1) {}

    // "unlimited" (any case) or an unsigned number that fits 32 bits signed;
    // ParseException otherwise. The sink is not written to.
    void set(const StringDsc& value, Ptr<TraceSink> sink = nullptr);
    // A still-default limit takes general's explicit or inherited one.
    void inheritFrom(const MxConnectionLimit& general);

    // -1 for unlimited.
    int32_t maxConnections() const { return _maxConnections.value; }
    bool isDefault() const { return _maxConnections.isDefault; }
    bool isInherited() const { return _maxConnections.isInherited; }

private:
    SettingValue<int32_t> _maxConnections;
};

class SmtpOutPermits : public Object {
public:
    // A source address and a mail-exchanger name (case ignored).
    class PermitKey : public Object {
    public:
        PermitKey(const IpAddress& address, const StringDsc& name) : _address(address), _name(name) {}

        uint32_t hashCode() const override;
        bool equals(const Ptr<Object>& other) const override;

        const IpAddress& getAddress() const { return _address; }
        const String& getName() const { return _name; }
        // The dotted address, "-" and the name.
        String toString() const;

    private:
        IpAddress _address;
        String _name;
    };

    // The count of one key; the permit handed out is the entry itself.
    class PermitEntry : public Object {
    public:
        PermitEntry(const Ptr<PermitKey>& key, int32_t total) : _key(key), _total(total), _inUse(0) {}

        const Ptr<PermitKey>& getKey() const { return _key; }

    private:
        Ptr<PermitKey> _key;
        int32_t _total;
        int32_t _inUse;

        friend class SmtpOutPermits;
    };

    // Empty table, no limits.
    SmtpOutPermits();
    ~SmtpOutPermits() override;

    // The process-wide instance, created on first use.
    static Ptr<SmtpOutPermits> getInstance();

    // Installs the limits (pattern -> MxConnectionLimit, most specific
    // first; null for none) and recomputes the total of every active key.
    void configure(Ptr<const DomainPatternMap> limits);
    // A permit for one connection from source to mxName, or
    // PermitUnavailableException.
    Ptr<Object> acquirePermit(const IpAddress& source, const StringDsc& mxName);
    // Gives back a permit of acquirePermit; null does nothing.
    void releasePermit(Ptr<Object> permit);

    // The active table and the configured limits.
    String dbgDump() const;

    // Permits out for a key (0 when it has no entry), and the number of keys
    // with permits out; for tests and diagnostics.
    int32_t getInUse(const IpAddress& source, const StringDsc& mxName) const;
    int getActiveCount() const;

private:
    // The limit of the first pattern matching the key's name, -1 when none
    // does; monitor held.
    int32_t limitForKey(const Ptr<const PermitKey>& key) const;

    Ptr<const DomainPatternMap> _limits;
    Ptr<HashMap> _activeTable;

    static Monitor _instanceAccess;
    static Ptr<SmtpOutPermits> _instance;
};
