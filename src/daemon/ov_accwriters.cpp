#include "daemon/ov_accwriters.h"

#include "acct/AccountingWriter.h"
#include "acct/FileCsvAccountingWriter.h"
#include "acct/PipeCsvAccountingWriter.h"
#include "util/HashMap.h"
#include "control/CommandThread.h"
#include "lang/Exception.h"
#include "queue/ColdVmtaRerouter.h"
#include "runtime/ov.h"
#include "util/LinkedList.h"

OvRunStatus StatusSource::getRunStatus() const
{
    return CommandThread::getRunStatus();
}

MtaInfo StatusSource::getMtaInfo() const
{
    Ptr<OvConfig const> config = OvConfig::getCurrent();
    return config ? config->getMtaInfo() : gMtaInfo;
}

namespace {

// The registry that serves an output of this kind.
Ptr<HashMap> registryOf(const AccountingFileConfig& output)
{
    return output.isCsv() ? gCsvAccWriters : gBinAccWriters;
}

// A new writer for the output.
Ptr<AccountingWriter> newWriter(const AccountingFileConfig& output)
{
    if (!output.isCsv())
        return Ptr<AccountingWriter>(new BinaryAccountingWriter(Ptr<StatusSource const>(new StatusSource())));
    if (output.isPipe())
        return Ptr<AccountingWriter>(new PipeCsvAccountingWriter());
    return Ptr<AccountingWriter>(new FileCsvAccountingWriter());
}

}  // namespace

void prepareAccounting(Ptr<OvConfig const> config, PendingAccounting& pending)
{
    Ptr<HashMap> outputs = config->getAccountingFiles();
    if (!outputs)
        return;
    // The registries change only while a configuration is put in force: the
    // writers are looked up under their locks and prepared outside them.
    {
        Monitor::Synchronizer binary(*gBinAccWriters);
        Monitor::Synchronizer csv(*gCsvAccWriters);
        for (Ptr<Iterator<Ptr<Object>>> it = outputs->keys(); it->hasNext();) {
            PendingAccounting::Output output;
            output.key = it->next();
            output.settings = Ptr<AccountingFileConfig const>(outputs->get(output.key));
            output.writer = Ptr<AccountingWriter>(registryOf(*output.settings)->get(output.key));
            pending.outputs.push_back(output);
        }
    }
    for (PendingAccounting::Output& output : pending.outputs) {
        if (!output.writer) {
            output.writer = newWriter(*output.settings);
            output.writer->setLogging(gMainLog.getTraceSink());
            output.created = true;
        }
        try {
            // A new binary file records the MTA information of the
            // configuration that is to be put in force.
            auto* binary = dynamic_cast<BinaryAccountingWriter*>(output.writer.get());
            output.prepared = binary ? binary->prepare(output.settings, config->getMtaInfo())
                                     : output.writer->prepare(output.settings);
        } catch (const IOException& e) {
            throw ConfigurationException(e.toString());
        }
    }
}

void commitAccounting(Ptr<OvConfig const> config, PendingAccounting& pending)
{
    // Each writer takes its prepared output before a new one is found in
    // the registries.
    for (PendingAccounting::Output& output : pending.outputs)
        output.writer->commit(output.prepared);

    Ptr<LinkedList> gone(new LinkedList());
    {
        Monitor::Synchronizer all(*gAccWriters);
        Monitor::Synchronizer binary(*gBinAccWriters);
        Monitor::Synchronizer csv(*gCsvAccWriters);
        Ptr<HashMap> outputs = config->getAccountingFiles();
        // Outputs gone, or turned from CSV to binary or back: their writers
        // end.
        Ptr<LinkedList> keys = gAccWriters->keysToList();
        for (Ptr<Iterator<Ptr<Object>>> it = keys->iterator(); it->hasNext();) {
            Ptr<Object> key = it->next();
            Ptr<AccountingFileConfig> output = outputs ? Ptr<AccountingFileConfig>(outputs->get(key)) : nullptr;
            if (output && !(output->isCsv() ? gBinAccWriters : gCsvAccWriters)->get(key))
                continue;
            gone->addLast(gAccWriters->get(key));
            gAccWriters->remove(key);
            gBinAccWriters->remove(key);
            gCsvAccWriters->remove(key);
        }
        for (PendingAccounting::Output& output : pending.outputs) {
            if (!output.created)
                continue;
            gAccWriters->put(output.key, Ptr<Object>(output.writer));
            registryOf(*output.settings)->put(output.key, Ptr<Object>(output.writer));
        }
    }
    // Outside the registries' locks: what producers find there meanwhile
    // is the new writers.
    for (Ptr<ListIterator> it = gone->iterator(); it->hasNext();)
        Ptr<AccountingWriter>(it->next())->close();
    ColdVmtaRerouter::getInstance()->configure(config);
}

void activateAccounting(Ptr<OvConfig const> config)
{
    PendingAccounting pending;
    prepareAccounting(config, pending);
    commitAccounting(config, pending);
}

void syncAuditLog()
{
    if (gVevAuditLog)
        gVevAuditLog->sync();
}
