// The trace sinks of an imprinting or signing worker: the log's, and the
// worker's own, which puts the worker's prefix, such as "(gm 3)", before
// every line. Both are null when there is no log.
#pragma once

#include "delivery/ConcreteQueueReader.h"
#include "io/TraceSink.h"

class WorkerTrace {
public:
    // The prefix is format with the worker's id.
    WorkerTrace(const char* format, int id);

    // One log entry, to the worker's own sink when own is set, else to the log's.
    void write(const StringDsc& text, bool own) const;
    Ptr<TraceSink> own() const { return _own; }
    // The worker's own sink when on is set, else null.
    Ptr<TraceSink> ownIf(bool on) const { return on ? _own : Ptr<TraceSink>(); }

    // After a failure: closes the reader, which gives back what it holds; a
    // failure to close is logged.
    void closeReader(ConcreteQueueReader& reader) const;

private:
    Ptr<TraceSink> _log;
    Ptr<TraceSink> _own;
};
