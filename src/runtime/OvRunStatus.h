// The run status: one snapshot of the running system (times, traffic,
// connections, resolver, queued totals by kind of queue, spool files), and
// its XML form, the "mta" and "status" elements.
#pragma once

#include <cstdint>

#include "config/XmlSerializer.h"
#include "lang/String.h"
#include "runtime/TrafficStats.h"
#include "util/BinaryTime.h"

// Recipients, domains and kilobytes queued in the queues of one kind.
struct OvQueueTotals {
    uint32_t rcp = 0;
    uint32_t dom = 0;
    double kb = 0;
};

// A plain value record, filled field by field and copied by value.
struct OvRunStatus {
    BinaryTime timeNow;
    BinaryTime startupTime;
    bool shuttingDown = false;
    OvTrafficData total;
    OvTrafficData lastHr;
    OvTrafficData lastMin;
    OvTrafficData topPerHr;
    OvTrafficData topPerMin;
    uint32_t smtpInCur = 0;
    uint32_t smtpInMax = 0;
    uint32_t smtpInTop = 0;
    uint32_t smtpOutCur = 0;
    uint32_t smtpOutMax = 0;
    uint32_t smtpOutTop = 0;
    uint32_t namesCached = 0;
    uint32_t queriesPending = 0;
    OvQueueTotals smtp;
    OvQueueTotals pipe;
    OvQueueTotals discard;
    OvQueueTotals file;
    OvQueueTotals vuRevirirer;
    OvQueueTotals alias;
    uint32_t spoolInitPct = 0;
    uint32_t spoolDirs = 0;
    uint32_t spoolFilesInUse = 0;
    uint32_t spoolFilesRecycled = 0;
    uint32_t spoolFilesTotal = 0;
};

// The children of the "mta" element: product, operating system, processor,
// memory, host name and user string of the configuration in force.
void serializeMtaInfoContents(XmlSerializer& out);
// One complete "status" element.
void serializeOvRunStatus(XmlSerializer& out, const OvRunStatus& status);

// A build date of the compiler's form ("Mar  9 2024 08:05:07") as
// "2024-03-09 08:05:07"; any other text unchanged.
String formatBuildDate(const StringDsc& text);
