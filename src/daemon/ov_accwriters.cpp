#include "daemon/ov_accwriters.h"

#include "acct/AccountingWriter.h"
#include "acct/FileCsvAccountingWriter.h"
#include "acct/PipeCsvAccountingWriter.h"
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

void activateAccounting(Ptr<OvConfig const> config)
{
    Monitor::Synchronizer all(*gAccWriters);
    Monitor::Synchronizer binary(*gBinAccWriters);
    Monitor::Synchronizer csv(*gCsvAccWriters);
    Ptr<HashMap> outputs = config->getAccountingFiles();

    // Outputs gone, or turned from CSV to binary or back: their writers end.
    Ptr<LinkedList> keys = gAccWriters->keysToList();
    for (Ptr<Iterator<Ptr<Object>>> it = keys->iterator(); it->hasNext();) {
        Ptr<Object> key = it->next();
        Ptr<AccountingFileConfig> output = outputs ? Ptr<AccountingFileConfig>(outputs->get(key)) : nullptr;
        if (output && !(output->isCsv() ? gBinAccWriters : gCsvAccWriters)->get(key))
            continue;
        Ptr<AccountingWriter> writer(gAccWriters->get(key));
        writer->close();
        gAccWriters->remove(key);
        gBinAccWriters->remove(key);
        gCsvAccWriters->remove(key);
    }

    if (outputs) {
        for (Ptr<Iterator<Ptr<Object>>> it = outputs->keys(); it->hasNext();) {
            Ptr<Object> key = it->next();
            Ptr<AccountingFileConfig> output(outputs->get(key));
            Ptr<AccountingWriter> writer(registryOf(*output)->get(key));
            if (!writer) {
                writer = newWriter(*output);
                writer->setLogging(gMainLog.getTraceSink());
                gAccWriters->put(key, Ptr<Object>(writer));
                registryOf(*output)->put(key, Ptr<Object>(writer));
            }
            try {
                writer->open(output);
            } catch (const IOException& e) {
                throw ConfigurationException(e.toString());
            }
        }
    }
    ColdVmtaRerouter::getInstance()->configure(config);
}

void syncAuditLog()
{
    if (gVevAuditLog)
        gVevAuditLog->sync();
}
