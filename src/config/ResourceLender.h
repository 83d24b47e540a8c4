// Counted leases lent to named users from a shared total, with per-user
// maxima and reservations; the inbound SMTP connection limits built on it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lang/Exception.h"
#include "lang/Monitor.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "util/StringMap.h"

// getLease found no lease for the user; nothing was changed.
class LeaseUnavailableException : public Exception {
public:
    using Exception::Exception;
};

// "unlimited" for -1, otherwise the number in decimal.
String formatMaximum(int maximum);

class ResourceLender : public Object {
public:
    // What applies to one user: leases set aside for it and the most it may
    // hold at once (-1 unlimited).
    class PerUserConfig : public Object {
    public:
        PerUserConfig() : _reserved(0), _maximum(-1) {}
        PerUserConfig(int32_t reserved, int32_t maximum) : _reserved(reserved), _maximum(maximum) {}

        int32_t getReserved() const { return _reserved; }
        int32_t getMaximum() const { return _maximum; }

    protected:
        int32_t _reserved;
        int32_t _maximum;

        friend class ResourceLender;
    };

    // One user's current use; also the lease token getLease hands out.
    class LeaseEntry : public Object {
    public:
        LeaseEntry(const StringDsc& user, const Ptr<const PerUserConfig>& config)
            : _user(user), _config(config), _inUse(0) {}

        const String& getUser() const { return _user; }

    private:
        String _user;
        Ptr<const PerUserConfig> _config;
        int32_t _inUse;

        friend class ResourceLender;
    };

    // Unconfigured: every user unlimited and unreserved, 268435455 unreserved
    // leases, total -1.
    ResourceLender();
    ~ResourceLender() override;

    // Installs user name -> PerUserConfig and the shared total. Leases out
    // stay out and are counted against the new figures. AssertionError when
    // the reservations exceed the total.
    void configure(Ptr<const StringMap> userConfigs, int total);

    // Whether getLease(user) would succeed now; changes nothing.
    bool leaseAvailable(const StringDsc& user) const;
    // One lease for user, or LeaseUnavailableException.
    Ptr<Object> getLease(const StringDsc& user);
    // Gives back a lease of this lender, exactly once. AssertionError when
    // its user holds none.
    void returnLease(Ptr<Object> lease);

    // Totals, the users holding leases and the configured users.
    String dbgDump() const;

    // Figures for tests and diagnostics (each read under the monitor).
    int32_t getTotalResources() const;
    int32_t getUnreservedTotal() const;
    int32_t getUnreservedUsed() const;
    // Leases user holds now.
    int32_t getInUse(const StringDsc& user) const;
    // Users holding at least one lease.
    int getActiveCount() const;

private:
    // The entry of _userConfigs for user, else the default; monitor held.
    Ptr<const PerUserConfig> configForUser(const StringDsc& user) const;

    Ptr<const StringMap> _userConfigs;
    Ptr<PerUserConfig> _defaultConfig;
    int32_t _totalResources;
    Ptr<StringMap> _activeTable;
    int32_t _unreservedTotal;
    int32_t _unreservedUsed;
};

// The value of one source-group block: the group's maximum (max-smtp-in) and
// reservation (reserved-smtp-in) of inbound SMTP connections.
class SourceGroup : public ResourceLender::PerUserConfig {
public:
    SourceGroup() = default;

    // "max-smtp-in" (a number or "unlimited") or "reserved-smtp-in" (a
    // number); ParseException for anything else.
    void set(const StringDsc& name, const StringDsc& value);
    // The names set accepts, in its table's order.
    static std::vector<std::string_view> directiveNames();

private:
    struct Directives;
};

// The process-wide lender of inbound SMTP connections, whose users are the
// source-group names.
class SmtpInLimits {
public:
    SmtpInLimits() = delete;

    // Created on first use; never replaced.
    static Ptr<ResourceLender> getInstance();

private:
    static Monitor _instanceAccess;
    static Ptr<ResourceLender> _instance;
};
