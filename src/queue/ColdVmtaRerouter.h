// Warm-up of cold virtual MTAs: received recipients of a virtual MTA that has
// cold virtual MTAs go, in rotation, to a cold one whose count for the
// recipient's domain today is below the domain's max-cold-virtual-mta-msg.
// The counters are saved to and reloaded from cold-vmtas.state.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "config/OvConfig.h"
#include "io/File.h"
#include "io/SecurityAttr.h"
#include "lang/Monitor.h"
#include "lang/Mutex.h"
#include "lang/StringObject.h"
#include "queue/QueueName.h"
#include "spool/RecipientVisitor.h"
#include "util/HashMap.h"
#include "util/NumericTime.h"
#include "util/StringMap.h"

class Recipient;

class ColdVmtaRerouter : public Object {
public:
    class Counter : public Object {
    public:
        explicit Counter(int64_t count = 0) : _count(count) {}
        int64_t _count;
    };

    // The counters of one source virtual MTA for one destination domain:
    // cold virtual-MTA name (case-sensitive) to Counter.
    class PerSourceQueue : public Object {
    public:
        // The counts of a moment, by cold virtual-MTA name.
        using Counts = std::vector<std::pair<Ptr<StringObject>, int64_t>>;

        PerSourceQueue() : _counters(new HashMap()) {}
        void copyCounts(Counts& out) const;
        // One "<queue><separator><cold vmta><separator><count>\n" line per
        // counter: "," in the state file, " " in the debug dump.
        static void appendCounts(const StringDsc& queue, const Counts& counts, char separator, String& out);
        Ptr<Counter> counter(const Ptr<StringObject>& coldVmta);
        Ptr<HashMap> _counters;
    };

    class PerSourceVmta : public Object {
    public:
        explicit PerSourceVmta(const Ptr<StringObject>& name) : _name(name), _next(0), _perSourceQueues(new StringMap()) {}
        void configure(const Ptr<const OvConfig>& config);
        // The next cold virtual MTA whose count for domain is below limit,
        // counted; null when none.
        Ptr<StringObject> nextVmtaBelow(const StringDsc& domain, long long limit);
        Ptr<PerSourceQueue> queueOf(const StringDsc& domain);

        Ptr<StringObject> _name;
        std::vector<Ptr<StringObject>> _coldVmtas;
        int32_t _next;
        Ptr<StringMap> _perSourceQueues;
    };

    class Visitor : public RecipientVisitor {
    public:
        explicit Visitor(const Ptr<ColdVmtaRerouter>& rerouter) : _rerouter(rerouter) {}
        void visit(Recipient* recipient) override;

    private:
        Ptr<ColdVmtaRerouter> _rerouter;
    };

    static Ptr<ColdVmtaRerouter> getInstance();
    static Ptr<Visitor> getVisitor();

    ColdVmtaRerouter();

    void configure(Ptr<const OvConfig> config);
    // Pins the recipient's virtual MTA (a pool name to one member) and moves
    // it to a cold virtual MTA below its limit. Report recipients are left
    // alone. IllegalStateException "ColdVmtaRerouter not yet configured".
    void rerouteIfBelowLimit(Recipient* recipient);
    Ptr<StringObject> getReroute(const StringDsc& domain, const Ptr<StringObject>& vmta, int limit);
    void reset();
    // Saves the counters: a temporary file "<file>.tmp" is created (never
    // through a symbolic link) with exactly the protection's mode, written,
    // synced and renamed over the file; the directory is synced. On failure
    // the old file is untouched. With no counters the file is deleted. A
    // counter whose names form no queue name is logged and skipped.
    void writeObject(Ptr<File> file, Ptr<const SecurityAttr> protection);
    // Loads saved counters of today; FileNotFoundException,
    // InvalidObjectException (state unchanged).
    void readObject(Ptr<File> file);
    String dbgDump() const;
    virtual NumericTime timeNow() const;

private:
    // The counters of one source virtual MTA for one domain, copied.
    struct Copied {
        String domain;
        Ptr<StringObject> source;
        PerSourceQueue::Counts counts;
    };
    // The counters at one moment, taken under the monitor; false when there
    // is no source virtual MTA at all.
    bool copyCounters(std::vector<Copied>& out, NumericTime& started) const;
    static Ptr<PerSourceVmta> sourceOf(Ptr<StringMap>& map, const Ptr<StringObject>& vmta,
                                       const Ptr<const OvConfig>& config);

    Ptr<const OvConfig> _config;
    NumericTime _startTime;
    Ptr<StringMap> _perSourceVmtas;

    // One save at a time; reception never takes it.
    Mutex _saving;

    static Ptr<ColdVmtaRerouter> _instance;
    static Monitor _instanceAccess;
};
