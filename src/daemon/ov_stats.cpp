/*
 * Runs a thread that refreshes the global traffic counters and then appends a sample to one static
 * statistics file. The file is shared by the static methods and the thread, and until it has been
 * opened each sample skips the writing and still updates the counters.
 */
#include "daemon/ov_stats.h"

#include "control/CommandThread.h"
#include "lang/Exception.h"
#include "lang/Thread.h"
#include "xml/StreamXmlProcessor.h"

BufferedFile StatsThread::_dumpStatsFile;

uint32_t StatsThread::openDumpStatsFile(const CString& path)
{
    try {
        _dumpStatsFile.open(path, FileOpenWrite | FileOpenCreate, Ptr<SecurityAttr const>(new SecurityAttr(0600)));
    } catch (const IOException& e) {
        return e.getStatus();
    }
    return 0;
}

void StatsThread::closeDumpStatsFile()
{
    try {
        if (_dumpStatsFile.isOpen())
            _dumpStatsFile.close();
    } catch (const IOException&) {
    }
}

void StatsThread::dumpStats()
{
    if (!_dumpStatsFile.isOpen())
        return;
    try {
        StreamXmlProcessor xml(_dumpStatsFile);
        xml.beginElement(SSTR("stats"), nullptr);
        // The inner try keeps an early sample well formed: the exception stops at this point, so
        // the end tag below is still written.
        try {
            CommandThread::serializeRunStatus(xml);
        } catch (const IllegalStateException&) {
            // Not started yet: the element holds only the "mta" element.
        }
        xml.endElement(SSTR("stats"));
        // Readers see each sample as soon as it is taken.
        _dumpStatsFile.flush();
    } catch (const IOException&) {
    }
}

void StatsThread::run()
{
    for (;;) {
        try {
            Thread::sleep(kIntervalMs);
        } catch (const InterruptedException&) {
            return;
        }
        gTrafficStats.update();
        dumpStats();
    }
}
