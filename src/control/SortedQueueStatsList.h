// The top N of a stream of queue or domain statistics records: each record
// offered is filtered by connection, pause and backoff state, counted, and
// kept only while it ranks among the first N in the sort order. The list
// owns the records it keeps; the slots grow with the records kept, so a
// large N costs nothing until records fill it.
#pragma once

#include <cstdint>
#include <vector>

#include "lang/String.h"
#include "queue/QueueStats.h"

class XmlProcessor;

class SortedQueueStatsList {
public:
    enum class SortKey { Name, Rcpt, Size };

    static constexpr int32_t defaultMaxItems = 20;

    SortedQueueStatsList() = default;
    ~SortedQueueStatsList();
    SortedQueueStatsList(const SortedQueueStatsList&) = delete;
    SortedQueueStatsList& operator=(const SortedQueueStatsList&) = delete;

    // IllegalArgumentException "Invalid maxItems" below 1.
    void setMaxItems(int32_t n);
    // "name", "rcpt" or "size" in any case; "Invalid sort criteria".
    void setSortBy(const StringDsc& key);
    // "yes" or empty, "no", "both"; "Invalid connection criteria".
    void setShowConnected(const StringDsc& value);
    // "yes" or empty, "no", "both"; "Invalid pause criteria".
    void setShowPaused(const StringDsc& value);
    // "backoff", "normal", "any"; "Invalid mode criteria".
    void setShowMode(const StringDsc& value);

    // Takes ownership of record in every case: kept, or deleted at once.
    void add(QueueStats* record);
    int32_t size() const { return static_cast<int32_t>(_slots.size()); }
    int32_t matchCount() const { return _matchCount; }
    int32_t maxItems() const { return _maxItems; }
    const QueueStats* get(int32_t i) const { return _slots[static_cast<size_t>(i)]; }
    // The kept records from the first; nothing around them.
    void serialize(XmlProcessor& out) const;

private:
    bool passes(const QueueStats* record) const;
    // Whether record goes before kept.
    bool goesBefore(const QueueStats* record, const QueueStats* kept) const;

    int32_t _maxItems = defaultMaxItems;
    SortKey _sortKey = SortKey::Name;
    bool _showConnected = true;
    bool _showUnconnected = true;
    bool _showPaused = true;
    bool _showRunning = true;
    bool _showBackoff = true;
    bool _showNormal = true;
    std::vector<QueueStats*> _slots;
    int32_t _matchCount = 0;
};
