/*
 * Writes one statistics record as an XML element, where the kind of record and the sign of its
 * recipient count decide which fields follow the name.
 */
#include "queue/QueueStats.h"

#include "config/XmlSerializer.h"
#include "io/LogFile.h"
#include "util/BinaryTime.h"

void QueueStats::serialize(XmlProcessor& target) const
{
    XmlSerializer out(target);
    CString element = queue ? SSTR("queue") : SSTR("domain");
    out.beginElement(element, nullptr);
    out.handleString(SSTR("name"), name);
    // A negative count leaves out the figures and the events together, so uncounted is never shown
    // as zero.
    if (rcpts >= 0) {
        out.handleUint32(SSTR("rcp"), static_cast<uint32_t>(rcpts));
        // The float step rounds large sizes: 16777217 bytes becomes 16777216 and is written as
        // 16384 kb.
        out.handleDouble1(SSTR("kb"), static_cast<double>(static_cast<float>(bytes)) / 1024.0);
        out.handleUint32(SSTR("conn"), static_cast<uint32_t>(connections));
        if (events) {
            for (Ptr<ListIterator> it = events->iterator(); it->hasNext();) {
                Ptr<MemLog::Entry> entry(it->next());
                out.beginElement(SSTR("event"), nullptr);
                out.handleString(SSTR("type"), SSTR("error"));
                out.handleString(SSTR("time"), entry->_time.formatLocal());
                out.handleString(SSTR("text"), entry->_text);
                out.endElement(SSTR("event"));
            }
        }
    }
    if (queue) {
        out.handleString(SSTR("paused"), paused ? SSTR("yes") : SSTR("no"));
        out.handleString(SSTR("mode"), backoff ? SSTR("backoff") : SSTR("normal"));
    }
    out.endElement(element);
}
