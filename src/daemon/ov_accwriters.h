// Keeping the accounting writers in line with the configuration in force.
#pragma once

#include "config/OvConfig.h"

// Closes and drops the writers of outputs that are gone or changed their
// kind, reopens the others with the new settings, then configures the cold
// virtual-MTA rerouter. This build has no writer classes: an output the
// configuration names gets no writer, and that is logged once per process.
// ConfigurationException when a writer cannot be opened.
void activateAccounting(Ptr<OvConfig const> config);

// The line logged when accounting outputs are configured but cannot be
// served by this build.
inline constexpr char kNoAccountingWriterText[] =
    "Accounting files are configured, but this build has no accounting writer: no accounting records are written";
