// Keeping the accounting writers in line with the configuration in force.
#pragma once

#include "acct/BinaryAccountingWriter.h"
#include "config/OvConfig.h"

// What a binary accounting writer records about the running system: the
// current run status and the MTA information of the configuration in force.
class StatusSource : public BinaryAccountingWriter::StatusSource {
public:
    OvRunStatus getRunStatus() const override;
    MtaInfo getMtaInfo() const override;
};

// Closes and drops the writers of outputs that are gone or changed their
// kind, creates a writer for each new output (a CSV file, a CSV pipe or the
// binary file; logging to the main log), opens every writer with its new
// settings, then configures the cold virtual-MTA rerouter.
// ConfigurationException when a writer cannot be opened.
void activateAccounting(Ptr<OvConfig const> config);

// Writes the audit log's buffer to disk, when there is an audit log; a
// failure is logged.
void syncAuditLog();
