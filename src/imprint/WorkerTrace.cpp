/*
 * Gives a worker two trace sinks over one log: its own sink wraps the log's, so prefixed and plain
 * lines end up in the same place.
 */
#include "imprint/WorkerTrace.h"

#include "io/LogFile.h"
#include "io/PrefixingTraceSink.h"
#include "lang/Exception.h"
#include "lang/Format.h"

WorkerTrace::WorkerTrace(const char* format, int id)
    : _log(gLog ? Ptr<TraceSink>(gLog->getTraceSink()) : Ptr<TraceSink>())
{
    if (_log) {
        String prefix;
        Format(prefix, format, id);
        _own = new PrefixingTraceSink(prefix, _log);
    }
}

void WorkerTrace::write(const StringDsc& text, bool own) const
{
    Ptr<TraceSink> sink = own ? _own : _log;
    if (sink)
        sink->write(text);
}

void WorkerTrace::closeReader(ConcreteQueueReader& reader) const
{
    // A failed close is only logged, so it does not replace the failure the caller is already
    // handling.
    try {
        reader.close();
    } catch (const std::exception& e) {
        String line(SSTR("Error closing queue reader: "));
        line.append(exceptionText(e));
        write(line, false);
    }
}
