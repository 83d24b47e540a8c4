// Queued recipients and bytes per virtual-MTA name, gathered from every queue
// for one request and written once as "vmta" elements, most recipients first.
#pragma once

#include <cstdint>

#include "lang/String.h"
#include "util/Map.h"
#include "util/PriQueue.h"
#include "xml/XmlProcessor.h"

class VirtualMtaStats {
public:
    class VmtaStats : public Item {
    public:
        explicit VmtaStats(const StringDsc& name_) : name(name_) {}
        // <vmta><name/><rcp/><kb/><pctOfTotal/></vmta> against the overall
        // recipient total.
        void serialize(XmlProcessor& out, long long total) const;

        String name;
        int32_t rcpts = 0;
        int64_t bytes = 0;
    };

    // Keyed by name without regard to case; owns its entries.
    class VmtaMap : public Map<StringDsc, VmtaStats> {
    public:
        int32_t Hash(const StringDsc& key) const override;
        int CompareKeyToItem(const StringDsc& key, const VmtaStats* item) const override;
        VmtaStats* NewItem(const StringDsc& key) const override;
        // Unlinks the first entry in bucket order (not deleted); null when
        // the map is empty.
        VmtaStats* takeFirst();
    };

    // Most recipients first; equal counts in the order they were linked.
    class SortedVmtaStats : public PriQueue<VmtaStats> {
    public:
        int CompareItemToItem(const VmtaStats* a, const VmtaStats* b) const override;
    };

    VirtualMtaStats() = default;
    VirtualMtaStats(const VirtualMtaStats&) = delete;
    VirtualMtaStats& operator=(const VirtualMtaStats&) = delete;

    // Adds one queue's figures; a zero count changes nothing, an empty name
    // counts into the total only. std::bad_alloc when no entry can be made.
    void update(const StringDsc& vmta, int rcpts, long long bytes);

    // Writes one "vmta" element per entry, most recipients first, and
    // returns "Total of <n> virtual MTA." (or "MTAs."). Consumes the
    // entries; call it with no queue lock held.
    String serialize(XmlProcessor& out);

    int64_t getTotal() const { return _total; }
    // The entry of name, null when there is none.
    const VmtaStats* find(const StringDsc& name) const { return _map.Find(name); }
    int size() const { return _map.Count(); }

private:
    VmtaMap _map;
    int64_t _total = 0;
};
