// Handing one accounting tree to the writers of the registries.
#pragma once

#include <functional>

#include "acct/ReportMarks.h"
#include "config/OvConfig.h"
#include "util/HashMap.h"
#include "util/Iterator.h"
#include "util/LinkedList.h"
#include "xml/XmlTree.h"

namespace acctout {

// The writers of a registry that are of the given kind; the caller holds the
// registry's lock.
template <class Writer>
Ptr<LinkedList> writersOf(const Ptr<HashMap>& registry)
{
    Ptr<LinkedList> writers(new LinkedList());
    for (Ptr<Iterator<Ptr<Object>>> it = registry->iterator(); it->hasNext();) {
        Ptr<Writer> writer(dynamic_cast<Writer*>(it->next().get()));
        if (writer)
            writers->addLast(writer);
    }
    return writers;
}

// One formatter over the tree to every CSV writer of the registry (the tree
// is neither made nor formatted when there is none); the registry's lock is
// held only while its writers are copied. A writer's own failures are
// logged by it.
void writeCsv(const std::function<Ptr<XmlTree>()>& makeTree, Ptr<BounceCategoryPatterns> patterns);
void writeCsv(Ptr<XmlTree> tree, Ptr<BounceCategoryPatterns> patterns);
// As writeCsv, for records that are the only outcome of what they record:
// each writer has them written out (CsvAccountingWriter::writeOut) before
// the next is called. The IOException of the first writer that could not
// take them; the later ones are not called. marks (may be null) note
// each piece a file output writes out and where each output begins.
void writeCsvOut(Ptr<XmlTree> tree, Ptr<BounceCategoryPatterns> patterns, reportmarks::Journal* marks);

// The receipt record of a reception: the repDlv record to every binary
// writer (unless full repDlv records are configured), then the CSV writers;
// the two registries are never locked together.
void writeReceipt(Ptr<XmlTree> tree, const OvConfig& config);

}  // namespace acctout
