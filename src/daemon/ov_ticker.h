// The "Ticker" thread: the process's housekeeping on one 30-second beat.
#pragma once

#include "config/OvConfig.h"
#include "io/File.h"
#include "runtime/ov_thread.h"
#include "util/NumericTime.h"

// What the queue-size line reports.
struct QueueSizeFigures {
    int32_t recipients = 0;
    int32_t domains = 0;
    int32_t queues = 0;
    double kilobytes = 0;
    int32_t filesInUse = 0;
    int32_t files = 0;
    int32_t directories = 0;
    int32_t revirirerRecipients = 0;

    // The figures of a fresh run status and the number of queues;
    // IllegalStateException "Oravane not yet started" before start-up.
    static QueueSizeFigures take();
    // "Queue size: 2 rcpts, 1 domain, ..."
    String format() const;
};

class TickerThread : public OvThread {
public:
    static constexpr int kTickSeconds = 30;
    static constexpr int kPurgeSeconds = 300;

    // coldVmtaFile: where the cold virtual-MTA counters are saved (the
    // configuration's file at start-up; null: never saved).
    explicit TickerThread(Ptr<File> coldVmtaFile) : OvThread(String("Ticker")), _coldVmtaFile(coldVmtaFile) {}

    // begin(), then a tick every 30 seconds until interrupted.
    void run() override;
    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::Ticker); }

    // The state before the first tick: every counter 0, the day of the
    // process's start.
    // IllegalStateException "Oravane not yet started" before start-up.
    void begin();
    // One tick after its sleep: purges unused queues every 300 seconds,
    // saves the cold virtual-MTA counters every cold-vmta-save-interval,
    // logs the queue-size line every debug-log-stats-interval, syncs or
    // flushes the log, flushes and time-checks the accounting writers, at
    // the first tick of a day after the last one handled rotates the log
    // (log-auto-rotation) and starts the cold virtual-MTA counters' day,
    // purges the expired DNS answers and checks the spool's free space.
    void tick();

    // The number of ticks between two queue-size lines for an interval in
    // seconds (rounded up; 0: never).
    static int reportTicks(int32_t intervalSeconds);

private:
    int _purgeSeconds = 0;
    int _saveSeconds = 0;
    int _reportTicks = 0;
    Ptr<File> _coldVmtaFile;
    NumericTime _day;  // the last day handled
};
