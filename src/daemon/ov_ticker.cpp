/*
 * Does the process's periodic housekeeping in a single thread. run() calls begin() once to set the
 * counters and the starting day, then alternates a sleep with tick(). Each tick adds to the
 * elapsed-time counters and acts on those that reach their interval, so intervals are measured in
 * ticks, not by the clock. Only the change of day looks at the clock. The configuration is fetched
 * anew at each tick, so changed settings apply without a restart.
 */
#include "daemon/ov_ticker.h"

#include "acct/AccountingWriter.h"
#include "control/CommandThread.h"
#include "daemon/ov_accwriters.h"
#include "dns/Resolver.h"
#include "lang/Exception.h"
#include "lang/Format.h"
#include "queue/ColdVmtaRerouter.h"
#include "queue/Queues.h"
#include "runtime/ov.h"
#include "runtime/ov_log.h"
#include "spool/ov_msgload.h"
#include "spool/ov_spool.h"

namespace {

const char* plural(int32_t n)
{
    return n == 1 ? "" : "s";
}

}  // namespace

QueueSizeFigures QueueSizeFigures::take()
{
    // Recipients, domains and kilobytes are derived from the same status snapshot as the spool
    // figures, so those agree with each other; the queue count is read separately.
    OvRunStatus status = CommandThread::getRunStatus();
    OvQueueTotals totals = CommandThread::getQueueTotals(status);
    QueueSizeFigures f;
    f.recipients = static_cast<int32_t>(totals.rcp);
    f.domains = static_cast<int32_t>(totals.dom);
    f.kilobytes = totals.kb;
    f.queues = gQueues.getQueueCount();
    f.filesInUse = static_cast<int32_t>(status.spoolFilesInUse);
    f.files = static_cast<int32_t>(status.spoolFilesTotal);
    f.directories = static_cast<int32_t>(status.spoolDirs);
    f.revirirerRecipients = static_cast<int32_t>(status.vuRevirirer.rcp);
    return f;
}

String QueueSizeFigures::format() const
{
    String line;
    Format(line, "Queue size: %d rcpt%s, %d domain%s, %d queue%s, %.1f KB; %d/%d file%s, %d dir%s; vuRevirirer=%d",
           recipients, plural(recipients), domains, plural(domains), queues, plural(queues), kilobytes, filesInUse,
           files, plural(files), directories, plural(directories), revirirerRecipients);
    return line;
}

int TickerThread::reportTicks(int32_t intervalSeconds)
{
    if (intervalSeconds <= 0)
        return 0;
    // Rounds up to whole ticks: 45 seconds gives (45 + 29) / 30 = 2 ticks, and 1 second still
    // gives 1.
    return (intervalSeconds + kTickSeconds - 1) / kTickSeconds;
}

void TickerThread::begin()
{
    BinaryTime start;
    {
        // The lock is held just long enough to check the state and copy the start time.
        Monitor::Synchronizer sync(gRunState);
        if (!gRunState.starting && !gRunState.running)
            throw IllegalStateException(SSTR("Oravane not yet started"));
        start = gRunState.startTime;
    }
    _day = NumericTime::toLocal(start);
    _purgeSeconds = 0;
    _saveSeconds = 0;
    _reportTicks = 0;
}

void TickerThread::run()
{
    begin();
    for (;;) {
        try {
            Thread::sleep(kTickSeconds * 1000);
        } catch (const InterruptedException&) {
            return;
        }
        tick();
    }
}

void TickerThread::tick()
{
    _purgeSeconds += kTickSeconds;
    if (_purgeSeconds >= kPurgeSeconds) {
        gQueues.purge();
        _purgeSeconds = 0;
    }
    Ptr<OvConfig const> config = OvConfig::getCurrent();

    _saveSeconds += kTickSeconds;
    if (config->getColdVmtaSaveInterval() > 0 && _saveSeconds >= config->getColdVmtaSaveInterval()) {
        // Reset before the attempt, so a failed save waits a full interval again.
        _saveSeconds = 0;
        if (_coldVmtaFile) {
            try {
                ColdVmtaRerouter::getInstance()->writeObject(_coldVmtaFile, config->getMode0640());
            } catch (const IOException& e) {
                String text = e.toString();
                gMainLog.Write("Error saving cold vmta counters: %s", text.c_str());
            }
        }
    }
    NumericTime now = NumericTime::toLocal(BinaryTime::now());

    int every = reportTicks(static_cast<int32_t>(config->getDebugLogStatsInterval()));
    // With the line disabled, the short circuit leaves _reportTicks where it stands.
    if (every != 0 && ++_reportTicks >= every) {
        _reportTicks = 0;
        String line = QueueSizeFigures::take().format();
        gMainLog.Write("%z", &line);
    }
    if (config->getLogSync())
        gMainLog.sync();
    else
        gMainLog.flush();

    if (gAccWriters) {
        // Held for the whole walk, so a slow flush delays whoever else synchronizes on the
        // writers.
        Monitor::Synchronizer sync(*gAccWriters);
        for (Ptr<Iterator<Ptr<Object>>> it = gAccWriters->iterator(); it->hasNext();) {
            Ptr<AccountingWriter> writer(it->next());
            writer->flush();
            writer->timeCheck();
        }
    }
    syncAuditLog();

    // Only a day after the last one handled is new: a clock set back
    // starts none.
    if (now.isLaterDayThan(_day)) {
        // Recorded before the rotation, so a rotation that fails is logged and not tried again
        // until the next day.
        _day = now;
        if (config->getLogAutoRotation()) {
            try {
                rotateLogging(config);
            } catch (const IOException& e) {
                String text = e.toString();
                gMainLog.Write("Error rotating logging file: %s", text.c_str());
            }
        }
        ColdVmtaRerouter::getInstance()->startDay(now);
    }
    if (Ptr<Resolver> resolver = Resolver::getInstance())
        resolver->purgeExpired();
    gSpool.checkDiskSpace();
    SpoolInitThread::retryLoads();
}
