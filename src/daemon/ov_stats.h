// The "Stats" thread: samples the traffic counters and writes the statistics
// file of --dumpStats.
#pragma once

#include "io/BufferedFile.h"
#include "runtime/TrafficStats.h"
#include "runtime/ov_thread.h"

// Samples the counters every 5 seconds and, with --dumpStats, appends a
// "stats" element to the statistics file at each sample.
class StatsThread : public OvThread {
public:
    static constexpr uint32_t kIntervalMs = 5000;

    StatsThread() : OvThread(String("Stats")) {}

    void run() override;
    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::Stats); }

    // Creates the statistics file new (0600); 0 or the failure's status (the
    // file must not exist).
    static uint32_t openDumpStatsFile(const CString& path);
    // Closes it when open; errors are ignored.
    static void closeDumpStatsFile();
    // One "stats" element holding the run status into the file when it is
    // open; errors are ignored.
    static void dumpStats();

private:
    static BufferedFile _dumpStatsFile;
};
