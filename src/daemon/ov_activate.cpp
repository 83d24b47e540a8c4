/*
 * Puts a configuration in force in two phases: the prepare steps collect opened files and
 * worked-out limits in a Prepared value, then the commit steps publish the configuration and hand
 * it to the running parts. An exception while preparing drops the Prepared value and leaves the
 * current configuration in place. activateConfig and reloadConfig hold gActivationLock throughout,
 * which also guards the list of running listeners that a new configuration is checked against.
 */
#include "daemon/ov_activate.h"

#include "acct/AccountingWriter.h"
#include "config/ResourceLender.h"
#include "config/SmtpOutPermits.h"
#include "daemon/ov_accwriters.h"
#include "daemon/ov_crash.h"
#include "daemon/ov_limits.h"
#include "dns/Resolver.h"
#include "lang/Exception.h"
#include "queue/Queues.h"
#include "runtime/WorkerPool.h"
#include "runtime/ov.h"
#include "runtime/ov_log.h"
#include "runtime/ov_thread.h"
#include "smtp/PickupThread.h"
#include "spool/ov_spool.h"

namespace {

// Has to be reentrant: reloadConfig holds it while calling activateConfig, which takes it again on
// the same thread.
Monitor gActivationLock;
// Guarded by gActivationLock.
List<TcpListenerItem> gRunningListeners(true);

}  // namespace

void setRunningListeners(const List<TcpListenerItem>& listeners)
{
    // Builds its own items instead of keeping the caller's, under the lock that activateConfig
    // holds while it reads them.
    Monitor::Synchronizer sync(gActivationLock);
    gRunningListeners.Drop();
    for (TcpListenerItem* item = listeners.First(); item; item = listeners.Next(item))
        gRunningListeners.Append(new TcpListenerItem(item->address, item->source));
}

void checkListenerSources(const List<TcpListenerItem>& running, Ptr<OvConfig const> config)
{
    for (TcpListenerItem* item = running.First(); item; item = running.Next(item)) {
        if (item->source.length == 0)
            continue;
        try {
            // Called for its exception alone: an unknown name throws, and the message is replaced
            // by one that tells the operator to restart.
            config->getSourceSettings(item->source);
        } catch (const IllegalArgumentException&) {
            String text("named source \"");
            text.append(item->source);
            text.append("\" referenced by currently running SMTP listener has been removed.  Please restart instead.");
            throw ConfigurationException(text);
        }
    }
}

namespace {

// What putting a configuration in force needs that can fail, made ready
// while the configuration in force stays whole.
struct Prepared {
    PendingLog log;
    PendingAccounting accounting;
    // The pool maxima, worked out once the pools exist.
    List<PoolLimit> limits;
};

void prepareBase(Ptr<OvConfig const> config, Prepared& prepared)
{
    // A log file that cannot be opened is reported as a configuration error, so callers have one
    // exception type to handle for a refused configuration.
    try {
        prepareLog(config, prepared.log);
    } catch (const IOException& e) {
        throw ConfigurationException(e.toString());
    }
    Resolver::check(config);
}

// Every step takes what prepareBase checked or opened.
void commitBase(Ptr<OvConfig const> config, Prepared& prepared)
{
    // Published before commitAccounting runs, so a StatusSource asked from then on reports this
    // configuration's MTA information.
    OvConfig::setCurrent(config);
    switchLog(prepared.log);
    prepareCrashLog(config->getCrashDir());
    if (gVevAuditLog)
        gVevAuditLog->setDirectory(config->getAuditLogDir());
    Resolver::activate(config);
    gQueues.updateSettings(config);
    gSpool.reloadConfig(config);
    SmtpInLimits::getInstance()->configure(config->getSourceGroups(), config->getTotalMaxSmtpIn());
    SmtpOutPermits::getInstance()->configure(config->getMxLimits());
}

}  // namespace

// Takes no lock and leaves out the listener check, the accounting writers and the pools; the
// caller must keep it from overlapping another activation.
void activateBaseConfig(Ptr<OvConfig const> config)
{
    Prepared prepared;
    prepareBase(config, prepared);
    commitBase(config, prepared);
}

void activateConfig(Ptr<OvConfig const> config)
{
    Monitor::Synchronizer sync(gActivationLock);
    checkListenerSources(gRunningListeners, config);
    Prepared prepared;
    prepareBase(config, prepared);
    // Before the pools exist (tests of the base steps) there is nothing to size.
    if (gSmtpOutThreadPool)
        calculateMaxThreads(prepared.limits, config, true);
    // Must stay ahead of commitBase: an output that cannot be opened throws here, while the old
    // configuration and log are still in use.
    prepareAccounting(config, prepared.accounting);
    commitBase(config, prepared);
    commitAccounting(config, prepared.accounting);
    if (!gSmtpOutThreadPool)
        return;
    gSmtpOutThreadPool->setPerVmtaLimits(config->getPerVmtaMaxSmtpOut());
    for (PoolLimit* limit = prepared.limits.First(); limit; limit = prepared.limits.Next(limit))
        limit->pool->setMaximum(limit->maximum);
    // Outside the budget: its workers exist only where a domain signs.
    if (gKvssSignerThreadPool)
        gKvssSignerThreadPool->setMaximum(config->getTotalMaxKvssSigner());
}

void reloadConfig(const std::function<Ptr<OvConfig const>()>& load, ReloadStep& step)
{
    Monitor::Synchronizer sync(gActivationLock);
    step = ReloadStep::Load;
    // Loading happens under the lock as well. Otherwise one reload could read the old files, a
    // second could read and activate newer ones, and the first would then put the old settings
    // back.
    Ptr<OvConfig const> config = load();
    step = ReloadStep::Activate;
    activateConfig(config);
    // Reached only after a successful activation, so a failed reload is not noted.
    PickupThread::noteReload(*config);
}

void reloadConfig(ReloadStep& step)
{
    reloadConfig([] { return Ptr<OvConfig const>(OvConfig::loadConfig(gMainLog.getTraceSink())); }, step);
}
