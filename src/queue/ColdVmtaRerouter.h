// Warm-up of cold virtual MTAs: received recipients of a virtual MTA that has
// cold virtual MTAs go, in rotation, to a cold one whose count for the
// recipient's domain today is below the domain's max-cold-virtual-mta-msg.
// The counters are saved to and reloaded from cold-vmtas.state; once a state
// file is restored, each cold choice is saved before it is handed out.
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
        // counted (its counter in *counted when given); null when none.
        Ptr<StringObject> nextVmtaBelow(const StringDsc& domain, long long limit, Ptr<Counter>* counted = nullptr);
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
    // The cold virtual MTA for one recipient, counted; null when none. With
    // a restored state file the count is saved first, outside the monitor;
    // when that save fails the count is taken back and null returned.
    Ptr<StringObject> getReroute(const StringDsc& domain, const Ptr<StringObject>& vmta, int limit);
    // Clears all counters and starts a new daily period.
    void reset();
    // A new day, today, has begun: reset at today unless the counters'
    // period is of today or a later day (saved before the clock was set
    // back), which it keeps until that day is over.
    void startDay(const NumericTime& today);
    // Saves the counters: a temporary file "<file>.tmp" is created (never
    // through a symbolic link) with exactly the protection's mode, written,
    // synced and renamed over the file; the directory is synced. On failure
    // the old file is untouched. With no counters the file is deleted. A
    // counter whose names form no queue name is logged and skipped.
    void writeObject(Ptr<File> file, Ptr<const SecurityAttr> protection);
    // Loads saved counters of today or a later day; FileNotFoundException,
    // InvalidObjectException (state unchanged), also for a file whose last
    // line has no line end. The file is opened without following a link and
    // read only when it is a regular file of one link that root or orvn owns
    // and no one else may write (else an IOException naming what is wrong).
    void readObject(Ptr<File> file);
    // Start-up: loads file as readObject and makes it the file that every
    // cold choice is saved to. A damaged file is logged and renamed to
    // "<file>.damaged"; each cold virtual MTA it names, as far as it can be
    // read, counts as full for its day (kFull). A refused file is logged and
    // renamed alike, unread. No log line quotes the file. A missing file is
    // no error; other IOExceptions propagate, and the file is then not
    // taken.
    void restore(Ptr<File> file);
    // The count of a cold virtual MTA that may take no more today.
    static constexpr int64_t kFull = INT64_MAX;
    String dbgDump() const;
    virtual NumericTime timeNow() const;

private:
    // The counters of one source virtual MTA for one domain, copied.
    struct Copied {
        String domain;
        Ptr<StringObject> source;
        PerSourceQueue::Counts counts;
    };
    // The counters at one moment, taken under the monitor, with the number
    // of cold choices made so far; false when there is no source virtual
    // MTA at all.
    bool copyCounters(std::vector<Copied>& out, NumericTime& started, uint64_t* choices = nullptr) const;
    // writeObject under _saving; the number of cold choices it holds.
    uint64_t save(const Ptr<File>& file, const Ptr<const SecurityAttr>& protection);
    // Saves to the state file unless a save already holds choice; false
    // when that fails (logged once until a save works again).
    bool saveThrough(uint64_t choice, const Ptr<File>& file);
    // A saved state read: its counters and period, and whether it is of
    // today or a later day. salvage takes every line as far as it can be read, every cold
    // virtual MTA it names at kFull, and never fails for its content.
    struct Loaded {
        Ptr<StringMap> map;
        NumericTime saved;
        bool today = false;
    };
    Loaded load(const String& path, const Ptr<const OvConfig>& config, bool salvage) const;
    void install(const Loaded& loaded, const Ptr<const OvConfig>& readWith);
    static Ptr<PerSourceVmta> sourceOf(Ptr<StringMap>& map, const Ptr<StringObject>& vmta,
                                       const Ptr<const OvConfig>& config);

    Ptr<const OvConfig> _config;
    NumericTime _startTime;
    Ptr<StringMap> _perSourceVmtas;

    // The state file of restore, saved to at each cold choice; null before.
    Ptr<File> _stateFile;
    // Cold choices made, under the monitor.
    uint64_t _choices = 0;

    // One save at a time; reception takes it only to make a cold choice
    // durable.
    Mutex _saving;
    // Under _saving: the choices that a save for them holds, and whether
    // such saves fail.
    uint64_t _savedChoices = 0;
    bool _choiceSavesFail = false;

    static Ptr<ColdVmtaRerouter> _instance;
    static Monitor _instanceAccess;
};
