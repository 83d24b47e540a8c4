/*
 * Adds up figures per name in a hash map, then moves the entries into a priority queue to write
 * them in order. All update calls belong before serialize, which empties the map but leaves the
 * total as it is.
 */
#include "queue/VirtualMtaStats.h"

#include <new>

#include "config/XmlSerializer.h"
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

VirtualMtaStats::VmtaStats* VirtualMtaStats::VmtaMap::takeFirst()
{
    VmtaStats* first = Next(nullptr);
    if (!first)
        return nullptr;
    // The entry is taken straight out of its bucket, so the map's count has to be lowered by hand.
    bucketOf(static_cast<Item*>(first)->storedHash()).Unlink(first);
    _count--;
    return first;
}

int VirtualMtaStats::SortedVmtaStats::CompareItemToItem(const VmtaStats* a, const VmtaStats* b) const
{
    // A positive result puts b first: 5 against 8 gives 3, so the entry with 8 leads.
    return b->rcpts - a->rcpts;
}

void VirtualMtaStats::VmtaStats::serialize(XmlProcessor& p, long long total) const
{
    XmlSerializer out(p);
    out.beginElement(SSTR("vmta"), nullptr);
    out.handleString(SSTR("name"), name);
    out.handleUint32(SSTR("rcp"), static_cast<uint32_t>(rcpts));
    float kb = static_cast<float>(bytes) / 1024.0f;
    out.handleDouble1(SSTR("kb"), static_cast<double>(kb));
    // Widened before multiplying, so large counts do not overflow 32 bits. The division truncates:
    // 1 of 3 gives 33, and the percentages may add up to less than 100.
    long long pct = total > 0 ? static_cast<long long>(rcpts) * 100 / total : 0;
    out.handleUint32(SSTR("pctOfTotal"), static_cast<uint32_t>(pct));
    out.endElement(SSTR("vmta"));
}

void VirtualMtaStats::update(const StringDsc& vmta, int rcpts, long long bytes)
{
    if (rcpts == 0)
        return;
    // Counted before the name is checked, so the percentages also refer to recipients without a
    // virtual MTA.
    _total += rcpts;
    if (vmta.length == 0)
        return;
    VmtaStats* entry = _map.FindOrInsert(vmta);
    if (!entry)
        throw std::bad_alloc();
    entry->rcpts += rcpts;
    entry->bytes += bytes;
}

String VirtualMtaStats::serialize(XmlProcessor& out)
{
    SortedVmtaStats sorted;
    while (VmtaStats* entry = _map.takeFirst())
        sorted.Link(entry);
    int count = 0;
    for (VmtaStats* entry = sorted.FindFirst(); entry; entry = sorted.Next(entry)) {
        entry->serialize(out, _total);
        ++count;
    }
    String summary("Total of ");
    summary.append(static_cast<long long>(count)).append(count == 1 ? " virtual MTA." : " virtual MTAs.");
    return summary;
}
