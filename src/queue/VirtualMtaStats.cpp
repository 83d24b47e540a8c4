#include "queue/VirtualMtaStats.h"

#include <new>

#include "util/StringMap.h"

int32_t VirtualMtaStats::VmtaMap::Hash(const StringDsc& key) const
{
    return StringKeyRules::hash(key);
}

int VirtualMtaStats::VmtaMap::CompareKeyToItem(const StringDsc& key, const VmtaStats* item) const
{
    return StringKeyRules::compare(key, item->name);
}

VirtualMtaStats::VmtaStats* VirtualMtaStats::VmtaMap::NewItem(const StringDsc& key) const
{
    return new VmtaStats(key);
}

void VirtualMtaStats::update(const StringDsc& vmta, int rcpts, long long bytes)
{
    if (rcpts == 0)
        return;
    _total += rcpts;
    if (vmta.length == 0)
        return;
    VmtaStats* entry = _map.FindOrInsert(vmta);
    if (!entry)
        throw std::bad_alloc();
    entry->rcpts += rcpts;
    entry->bytes += bytes;
}
