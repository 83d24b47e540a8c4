// Handing one accounting tree to the writers of the registries.
#pragma once

#include "config/OvConfig.h"
#include "xml/XmlTree.h"

namespace acctout {

// Under the CSV registry's lock, one formatter over the tree to every CSV
// writer (nothing is formatted when there is none). A writer's own failures
// are logged by it.
void writeCsv(Ptr<XmlTree> tree, Ptr<BounceCategoryPatterns> patterns);

// The receipt record of a reception: the repDlv record to every binary
// writer (unless full repDlv records are configured), then the CSV writers;
// the two registries are never locked together.
void writeReceipt(Ptr<XmlTree> tree, const OvConfig& config);

}  // namespace acctout
