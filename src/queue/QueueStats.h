// The statistics snapshot of one queue or one destination domain, owned by
// whoever receives it.
#pragma once

#include <cstdint>

#include "lang/Object.h"
#include "lang/String.h"
#include "util/Item.h"
#include "util/LinkedList.h"

class XmlProcessor;

class QueueStats : public Item {
public:
    QueueStats() = default;
    QueueStats(bool queue_, const StringDsc& name_) : queue(queue_), name(name_) {}
    ~QueueStats() override = default;

    // One "queue" or "domain" element: name; for counted records rcp, kb,
    // conn and the error events; for queue records paused and mode.
    void serialize(XmlProcessor& out) const;

    bool queue = true;          // false for a domain record
    String name;
    int32_t rcpts = 0;          // -1: not counted
    int64_t bytes = 0;
    int32_t connections = 0;    // deliveries running
    bool paused = false;
    bool backoff = false;
    Ptr<LinkedList> events;     // MemLog::Entry objects, newest first; may be null
};
