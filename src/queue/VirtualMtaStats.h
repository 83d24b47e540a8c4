// Queued recipients and bytes per virtual-MTA name, gathered from every queue
// for one request.
#pragma once

#include <cstdint>

#include "lang/String.h"
#include "util/Map.h"

class VirtualMtaStats {
public:
    class VmtaStats : public Item {
    public:
        explicit VmtaStats(const StringDsc& name_) : name(name_) {}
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
    };

    VirtualMtaStats() = default;

    // Adds one queue's figures; a zero count changes nothing, an empty name
    // counts into the total only.
    void update(const StringDsc& vmta, int rcpts, long long bytes);

    int64_t getTotal() const { return _total; }
    // The entry of name, null when there is none.
    const VmtaStats* find(const StringDsc& name) const { return _map.Find(name); }
    int size() const { return _map.Count(); }

private:
    VmtaMap _map;
    int64_t _total = 0;
};
