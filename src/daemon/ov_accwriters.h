// Keeping the accounting writers in line with the configuration in force.
#pragma once

#include "config/OvConfig.h"

// Closes and drops the writers of outputs that are gone or changed their
// kind, creates a writer for each new CSV file or pipe output (logging to
// the main log), opens every writer with its new settings, then configures
// the cold virtual-MTA rerouter. This build has no binary writer: a binary
// output gets no writer, and that is logged once per process.
// ConfigurationException when a writer cannot be opened.
void activateAccounting(Ptr<OvConfig const> config);

// Writes the audit log's buffer to disk, when there is an audit log; a
// failure is logged.
void syncAuditLog();

// The line logged when a binary accounting output is configured, which this
// build cannot serve.
inline constexpr char kNoAccountingWriterText[] =
    "A binary accounting file is configured, but this build has no binary accounting writer: no binary records are "
    "written";
