/*
 * Fits the configured worker maxima into what the process may use by subtracting from a budget.
 * Spool files, threads that are not workers and the inbound pools at their full maxima are paid
 * for first; the outbound pools then draw on the rest in table order and are lowered where they do
 * not fit. The result is one PoolLimit per pool, or a ConfigurationException when the inbound side
 * overdraws the budget or a wanted outbound pool is left with no worker.
 */
#include "daemon/ov_limits.h"

#include "config/OvConfig.h"
#include "lang/Exception.h"
#include "runtime/WorkerPool.h"
#include "runtime/ov.h"
#include "runtime/ov_thread.h"

namespace {

// One worker's declaration for a pool whose worker class does not exist yet
// in this program: processes, open files, threads.
struct Figures {
    // Pointers to members, so the same table works for whichever PoolSet and configuration
    // calculateMaxThreads is given.
    WorkerPool* PoolSet::*pool;
    const char* text;
    int32_t (OvConfig::*maximum)() const;
    Resources declared;
    bool inbound;
};

// The order of the outbound rows matters: an earlier pool takes its share before a later one is
// considered.
const Figures kFigures[] = {
    {&PoolSet::smtpIn, "incoming smtp connection(s)", &OvConfig::getTotalMaxSmtpIn, Resources(1, 2, 1), true},
    {&PoolSet::http, "http connection(s)", &OvConfig::getTotalMaxHttp, Resources(1, 1, 1), true},
    {&PoolSet::command, "command thread(s)", &OvConfig::getTotalMaxCmd, Resources(2, 1, 2), true},
    {&PoolSet::smtpOut, "outgoing smtp connection(s)", &OvConfig::getTotalMaxSmtpOut, Resources(1, 2, 1), false},
    {&PoolSet::pipe, "pipe delivery thread(s)", &OvConfig::getTotalMaxPipe, Resources(3, 4, 2), false},
    {&PoolSet::discard, "discard delivery thread(s)", &OvConfig::getTotalMaxDiscard, Resources(1, 1, 1), false},
    {&PoolSet::file, "file delivery thread(s)", &OvConfig::getTotalMaxFile, Resources(1, 1, 1), false},
    {&PoolSet::gmImprinter, "GM imprinter thread(s)", &OvConfig::getTotalMaxGmImprinter, Resources(1, 2, 1), false},
    {&PoolSet::bounceProcessor, "bounce processor thread(s)", &OvConfig::getTotalMaxBounceProcessor,
     Resources(1, 1, 1), false},
    {&PoolSet::fblProcessor, "feedback loop processor thread(s)", &OvConfig::getTotalMaxFeedbackLoopProcessor,
     Resources(1, 1, 1), false},
    {&PoolSet::dummySmtp, "dummy SMTP connection(s)", &OvConfig::getTotalMaxDummySmtp, Resources(1, 1, 1), false},
};

// What one worker of the limit's pool declares: the worker class's own
// figures when the pool has one, else those of the table.
Resources declaration(const PoolLimit& limit)
{
    for (const Figures& f : kFigures) {
        // Compares addresses, not characters. This works because calculateMaxThreads puts the
        // table's own pointer into each PoolLimit.
        if (f.text == limit.text) {
            Resources r;
            if (limit.pool && limit.pool->getWorkerResources(r))
                return r;
            return f.declared;
        }
    }
    OV_ASSERT(false);
    return Resources();
}

}  // namespace

PoolSet PoolSet::globals()
{
    // Filled by position, so the order has to follow the fields of PoolSet.
    return PoolSet{gSmtpInThreadPool,    gHttpThreadPool,       gCommandThreadPool,         gSmtpOutThreadPool,
                   gPipeThreadPool,      gDiscardThreadPool,    gFileThreadPool,            gVuRevirirerThreadPool,
                   gBounceProcessorThreadPool, gFblProcessorThreadPool, gDummySmtpThreadPool};
}

void calculateMaxThreads(List<PoolLimit>& limits, Ptr<OvConfig const> config, bool verbose)
{
    calculateMaxThreads(limits, config, verbose, gOvThreads.budget, OvThreads::getThreadGroup(), PoolSet::globals());
}

void calculateMaxThreads(List<PoolLimit>& limits, Ptr<OvConfig const> config, bool verbose,
                         const Resources& recorded, const Ptr<ThreadGroup>& group, const PoolSet& pools)
{
    List<PoolLimit> inbound;
    List<PoolLimit> outbound;
    for (const Figures& f : kFigures) {
        int maximum = ((*config).*f.maximum)();
        // Without a port the pool counts as 0 workers and claims nothing, but it still gets its
        // entry in the list.
        if (f.pool == &PoolSet::dummySmtp && config->getDummySmtpAddress().getPort() == 0)
            maximum = 0;
        (f.inbound ? inbound : outbound).Append(new PoolLimit(f.text, pools.*f.pool, maximum));
    }

    Resources remaining = recorded;
    remaining.DeductFileHandles(static_cast<unsigned>(config->getSpoolMaxRecycledFiles()) + 3u);
    {
        // Workers are left out because the pool maxima below already pay for them; counting both
        // would charge them twice. The lock is held while the member list is walked.
        Monitor::Synchronizer sync(*group);
        List<Thread>& members = group->members();
        for (Thread* t = members.First(); t; t = members.Next(t))
            if (!dynamic_cast<Worker*>(t))
                remaining -= t->getMaxResources();
    }
    for (PoolLimit* l = inbound.First(); l; l = inbound.Next(l))
        remaining -= l->maximum * declaration(*l);
    bool exhausted = remaining.IsBelowZero();

    // What full maxima would take: the part already spent plus all outbound wishes. With 100 files
    // recorded, 60 remaining and 70 wanted outbound, it is 100 + 70 - 60 = 110. It has to be
    // computed before the loop below lowers the maxima.
    Resources need = recorded;
    for (PoolLimit* l = outbound.First(); l; l = outbound.Next(l))
        need += l->maximum * declaration(*l);
    need -= remaining;

    for (PoolLimit* l = outbound.First(); l && !exhausted; l = outbound.Next(l)) {
        // A pool configured with 0 must not be mistaken for one the budget left with nothing.
        if (l->maximum <= 0)
            continue;
        Resources declared = declaration(*l);
        int allowance = remaining / declared;
        // A maximum of 20 with an allowance of 12 becomes 12 and is logged only when verbose. An
        // allowance of 0 sets exhausted, which is logged in either case and ends the loop.
        int allowed = l->maximum < allowance ? l->maximum : allowance;
        bool lowered = allowed < l->maximum;
        l->maximum = allowed;
        if (allowed == 0)
            exhausted = true;
        if (exhausted || (verbose && lowered))
            gMainLog.Write("Resources allow for at most %d %s", allowed, l->text);
        remaining -= allowed * declared;
        OV_ASSERT_MSG(!remaining.IsBelowZero(), "remaining: %s", remaining.toString().c_str());
    }

    // Done before the exception below, so the list is filled even on failure; pools after the one
    // that got 0 then still show their configured maxima.
    limits.AppendFrom(outbound);
    limits.AppendFrom(inbound);

    // Compared with the need at full maxima, so with verbose the hint also appears when pools were
    // merely lowered. In the example above, 110 against 100 is logged as "need at least 110".
    if (exhausted || verbose) {
        if (need.nproc > recorded.nproc)
            gMainLog.Write("Process limit (ulimit -H -u) too low (%d), need at least %d", recorded.nproc.value(),
                           need.nproc.value());
        if (need.nofile > recorded.nofile)
            gMainLog.Write("Open file limit (ulimit -H -n) too low (%d), need at least %d", recorded.nofile.value(),
                           need.nofile.value());
    }
    if (exhausted)
        throw ConfigurationException(SSTR("Insufficient process resources"));
}
