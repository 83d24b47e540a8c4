/*
 * Hands one accounting record, given as an XML tree, to the writers registered in the global CSV
 * and binary maps. The CSV entry points all run through toCsvWriters, which builds one formatter
 * and shares it among the writers. writeReceipt serves the binary writers first, unless the
 * configuration rules them out, and then the CSV ones.
 */
#include "acct/AccountingOutputs.h"

#include "acct/AccountingWriter.h"
#include "acct/BinaryAccountingWriter.h"
#include "acct/CsvRecordFormatter.h"
#include "acct/RepDlvRecordFormatter.h"
#include "runtime/ov.h"
#include "util/HashMap.h"

namespace acctout {

namespace {

void toCsvWriters(const std::function<Ptr<XmlTree>()>& makeTree, Ptr<BounceCategoryPatterns> patterns, bool out,
                  reportmarks::Journal* marks)
{
    Ptr<HashMap> registry = gCsvAccWriters;
    if (!registry)
        return;
    // The writers are copied under the registry's lock and called without
    // it: each makes the lines outside its own lock too.
    Ptr<LinkedList> writers;
    {
        Monitor::Synchronizer sync(*registry);
        writers = writersOf<CsvAccountingWriter>(registry);
    }
    // Checked before makeTree is called, so no tree is built when nobody would write it.
    if (!writers->size())
        return;
    CsvRecordFormatter records(makeTree(), patterns);
    for (Ptr<ListIterator> it = writers->iterator(); it->hasNext();) {
        Ptr<CsvAccountingWriter> writer(it->next());
        if (out)
            writer->writeOut(records, marks);
        else
            writer->write(records);
    }
}

}  // namespace

void writeCsv(Ptr<XmlTree> tree, Ptr<BounceCategoryPatterns> patterns)
{
    // Capturing by reference works because the function is called before this one returns.
    writeCsv([&tree] { return tree; }, patterns);
}

void writeCsv(const std::function<Ptr<XmlTree>()>& makeTree, Ptr<BounceCategoryPatterns> patterns)
{
    toCsvWriters(makeTree, patterns, false, nullptr);
}

void writeCsvOut(Ptr<XmlTree> tree, Ptr<BounceCategoryPatterns> patterns, reportmarks::Journal* marks)
{
    toCsvWriters([&tree] { return tree; }, patterns, true, marks);
}

void writeReceipt(Ptr<XmlTree> tree, const OvConfig& config)
{
    if (Ptr<HashMap> registry = gBinAccWriters) {
        // This setting holds back only the binary writers; the CSV output below is written either
        // way.
        if (!config.getAcctWriteFullRepDlv()) {
            // Unlike in the CSV path, the lock also covers the write calls, so a writer must not
            // wait there for a thread that needs this registry.
            Monitor::Synchronizer sync(*registry);
            Ptr<LinkedList> writers = writersOf<BinaryAccountingWriter>(registry);
            RepDlvRecordFormatter records(tree, config.getBinaryFileHeaders());
            for (Ptr<ListIterator> it = writers->iterator(); it->hasNext();)
                Ptr<BinaryAccountingWriter>(it->next())->write(records);
        }
    }
    writeCsv(tree, config.getBounceCategoryPatterns());
}

}  // namespace acctout
