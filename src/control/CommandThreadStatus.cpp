/*
 * Gathers the state of the running process into a snapshot of plain numbers, adds up its queue
 * totals and writes it out as XML. The run state is checked first, so before start-up the call
 * fails without touching the other sources. Traffic, thread pools, resolver, queues and spool are
 * then read one after another, so their figures may be a moment apart.
 */
#include "control/CommandThread.h"

#include "config/QueueSettings.h"
#include "dns/Resolver.h"
#include "lang/Exception.h"
#include "queue/Queues.h"
#include "runtime/WorkerPool.h"
#include "runtime/ov.h"
#include "runtime/ov_thread.h"
#include "spool/ov_spool.h"

namespace {

void poolStats(WorkerPool* pool, uint32_t& cur, uint32_t& max, uint32_t& top)
{
    // A null pool leaves the caller's three values as they were.
    if (!pool)
        return;
    WorkerPoolStats stats = pool->getStats();
    cur = static_cast<uint32_t>(stats.active);
    max = static_cast<uint32_t>(stats.maximum);
    top = static_cast<uint32_t>(stats.top);
}

OvQueueTotals queueTotals(int block)
{
    QueueTotals::Totals t = gQueues.getTotals(block).getTotals();
    OvQueueTotals totals;
    // Recipients and domains are narrowed to 32 bits.
    totals.rcp = static_cast<uint32_t>(t.rcpts);
    totals.dom = static_cast<uint32_t>(t.domains);
    totals.kb = t.kb;
    return totals;
}

}  // namespace

OvRunStatus CommandThread::getRunStatus()
{
    OvRunStatus s;
    s.timeNow = BinaryTime::now();
    {
        // Either flag is enough, so a snapshot can be had while start-up is still going on. The
        // monitor is released before the next source is read.
        Monitor::Synchronizer sync(gRunState);
        if (!gRunState.starting && !gRunState.running)
            throw IllegalStateException(SSTR("Oravane not yet started"));
        s.shuttingDown = gRunState.stopping;
        s.startupTime = gRunState.startTime;
    }
    gTrafficStats.getStats(s.total, s.lastMin, s.topPerMin, s.lastHr, s.topPerHr);
    poolStats(gSmtpInThreadPool, s.smtpInCur, s.smtpInMax, s.smtpInTop);
    poolStats(gSmtpOutThreadPool, s.smtpOutCur, s.smtpOutMax, s.smtpOutTop);
    // Without a resolver both name figures keep their initial values.
    if (Ptr<Resolver> resolver = Resolver::getInstance()) {
        unsigned cached = 0, pending = 0;
        resolver->getStats(cached, pending);
        s.namesCached = cached;
        s.queriesPending = pending;
    }
    s.smtp = queueTotals(QueueSettings::TYPE_SMTP);
    s.pipe = queueTotals(QueueSettings::TYPE_PIPE);
    s.discard = queueTotals(QueueSettings::TYPE_DISCARD);
    s.file = queueTotals(QueueSettings::TYPE_FILE);
    s.vuRevirirer = queueTotals(QueueSettings::TYPE_GM_IMPRINTER);
    s.alias = queueTotals(Queues::aliasTotals);
    {
        // Held over the whole loop, so that the percentage and the sums of the locations belong
        // together. Two locations with 10 and 5 files add 15 to the total.
        Monitor::Synchronizer sync(gSpool);
        s.spoolInitPct = static_cast<uint32_t>(gSpool.getLastPercent());
        for (unsigned i = 0; i < gSpool.getLocationCount(); ++i) {
            const SpoolLoc& loc = gSpool.getLocation(i);
            s.spoolDirs += static_cast<uint32_t>(loc.dirs.Count());
            s.spoolFilesInUse += static_cast<uint32_t>(loc.nFilesInUse);
            s.spoolFilesRecycled += static_cast<uint32_t>(loc.recycled.Count());
            s.spoolFilesTotal += static_cast<uint32_t>(loc.nFiles);
        }
    }
    return s;
}

// Works on the snapshot alone, so the sums agree with the single figures shown beside them.
OvQueueTotals CommandThread::getQueueTotals(const OvRunStatus& s)
{
    OvQueueTotals sum;
    for (const OvQueueTotals* t : {&s.smtp, &s.pipe, &s.discard, &s.file, &s.vuRevirirer, &s.alias}) {
        sum.rcp += t->rcp;
        sum.dom += t->dom;
        sum.kb += t->kb;
    }
    return sum;
}

void CommandThread::serializeRunStatus(XmlProcessor& p)
{
    XmlSerializer out(p);
    out.beginElement(CString("mta"), nullptr);
    serializeMtaInfoContents(out);
    out.endElement(CString("mta"));
    // The snapshot is taken before the serializer is entered, so an exception leaves no
    // half-written status element behind.
    serializeOvRunStatus(out, getRunStatus());
}
