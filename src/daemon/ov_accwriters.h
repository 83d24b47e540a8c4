// Keeping the accounting writers in line with the configuration in force.
#pragma once

#include <vector>

#include "acct/BinaryAccountingWriter.h"
#include "config/OvConfig.h"

// What a binary accounting writer records about the running system: the
// current run status and the MTA information of the configuration in force.
class StatusSource : public BinaryAccountingWriter::StatusSource {
public:
    OvRunStatus getRunStatus() const override;
    MtaInfo getMtaInfo() const override;
};

// The accounting outputs of a configuration, made ready (files opened,
// commands started) while the writers in force go on; dropped without a
// commit, it closes what it opened.
struct PendingAccounting {
    struct Output {
        Ptr<Object> key;
        Ptr<AccountingFileConfig const> settings;
        Ptr<AccountingWriter> writer;
        // A writer made for the output, not yet registered.
        bool created = false;
        Ptr<AccountingWriter::Prepared> prepared;
    };
    std::vector<Output> outputs;
};

// Prepares every output of the configuration: a writer is made for each
// new output or one that changed its kind (a CSV file, a CSV pipe or the
// binary file; logging to the main log), and each writer prepares its new
// settings; nothing in force changes. ConfigurationException when an output
// cannot be opened.
void prepareAccounting(Ptr<OvConfig const> config, PendingAccounting& pending);
// Puts the prepared outputs in force, registers the new writers, closes and
// drops those of outputs that are gone or changed their kind, then
// configures the cold virtual-MTA rerouter; never fails.
void commitAccounting(Ptr<OvConfig const> config, PendingAccounting& pending);
// Both at once.
void activateAccounting(Ptr<OvConfig const> config);

// Writes the audit log's buffer to disk, when there is an audit log; a
// failure is logged.
void syncAuditLog();
