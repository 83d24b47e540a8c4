// The command channel's worker. The run status that it reports is taken and
// written by these class functions, which the statistics dump, the ticker
// and the binary accounting writer share.
#pragma once

#include "control/OvRunStatus.h"
#include "xml/XmlProcessor.h"

class CommandThread {
public:
    // A fresh snapshot, each source read under its own lock in turn.
    // IllegalStateException "Oravane not yet started" before start-up.
    static OvRunStatus getRunStatus();
    // The sums of the six queue kinds of a snapshot.
    static OvQueueTotals getQueueTotals(const OvRunStatus& status);
    // An "mta" element, then the "status" element of a fresh snapshot; when
    // no snapshot can be taken the exception passes on after "mta".
    static void serializeRunStatus(XmlProcessor& p);
};
