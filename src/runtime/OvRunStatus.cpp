/*
 * Turns a filled status record and the system's own description into XML. Small helpers each write
 * one repeated shape (a flow, a traffic period, connection figures, queue totals), and
 * serializeOvRunStatus strings them together under one root. The begin and end calls must stay
 * paired and nested, since the order of calls is the order of the output. The status values come
 * only from the record passed in, while the product and system details are fetched at the time of
 * the call.
 */
#include "runtime/OvRunStatus.h"

#include <cstdio>
#include <cstring>

#include "config/MtaInfo.h"
#include "config/OvConfig.h"
#include "lang/Format.h"
#include "lib/SystemInfo.h"

String formatBuildDate(const StringDsc& text)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    String copy(text);
    // Three letters and the terminator, matching the %3s below.
    char month[4] = {};
    unsigned day = 0, year = 0, hours = 0, minutes = 0, seconds = 0;
    int used = 0;
    // %n stores how many characters were consumed and does not add to the result, so a full match
    // returns 6. Comparing used with the length then refuses trailing text, such as a zone after
    // the seconds. The blanks in the pattern match any run of white space, which lets the two
    // blanks before a one-digit day through.
    if (sscanf(copy.c_str(), "%3s %u %u %u:%u:%u%n", month, &day, &year, &hours, &minutes, &seconds, &used) != 6 ||
        used != copy.length)
        return copy;
    for (int m = 0; m < 12; ++m) {
        // The comparison is case-sensitive. "Mar" is found at index 2 and becomes "03"; a word
        // that is not in the table falls out of the loop and the text is returned as it came.
        if (strcmp(month, months[m]) == 0) {
            String result;
            Format(result, "%04u-%02d-%02u %02u:%02u:%02u", year, m + 1, day, hours, minutes, seconds);
            return result;
        }
    }
    return copy;
}

void serializeMtaInfoContents(XmlSerializer& out)
{
    // Fetched once, so the host name and the user string below come from the same configuration.
    Ptr<OvConfig const> config = OvConfig::getCurrent();
    SystemInfo system = SystemInfo::obtain();

    // The elements are written without a parent; the caller opens and closes the one around them.
    out.beginElement(CString("product"), nullptr);
    out.handleString(CString("name"), SSTR("Oravane"));
    out.handleString(CString("version"), CString(gOvVersionText));
    out.handleString(CString("buildDate"), formatBuildDate(CString(gOvBuildDate)));
    out.endElement(CString("product"));

    out.beginElement(CString("os"), nullptr);
    out.handleString(CString("name"), CString(system.sysname));
    out.handleString(CString("version"), CString(system.release));
    out.handleString(CString("build"), CString(system.version));
    out.endElement(CString("os"));

    out.beginElement(CString("cpu"), nullptr);
    out.handleString(CString("type"), CString(system.machine));
    out.handleUint32(CString("count"), static_cast<uint32_t>(system.numProcessorsOnline));
    out.endElement(CString("cpu"));

    out.beginElement(CString("ram"), nullptr);
    out.handleUint32(CString("real"), static_cast<uint32_t>(system.memoryKB));
    out.endElement(CString("ram"));

    // With no configuration in force, an empty string is handed on in place of the value.
    out.handleString(CString("fullHostName"), config ? StringDsc(config->getHostName()) : StringDsc());
    out.handleString(CString("userString"), config ? StringDsc(config->getUserString()) : StringDsc());
}

namespace {

// rcp, msg and kb of one direction.
void serializeFlow(XmlSerializer& out, const char* name, int32_t rcp, int32_t msg, double kb)
{
    out.beginElement(CString(name), nullptr);
    // The counters are signed but go out as unsigned numbers, so a stored -1 would be written as
    // 4294967295. This agrees with TrafficStats, which compares its counts as unsigned too.
    out.handleUint32(CString("rcp"), static_cast<uint32_t>(rcp));
    out.handleUint32(CString("msg"), static_cast<uint32_t>(msg));
    out.handleDouble1(CString("kb"), kb);
    out.endElement(CString(name));
}

void serializeTraffic(XmlSerializer& out, const char* name, const OvTrafficData& data)
{
    out.beginElement(CString(name), nullptr);
    serializeFlow(out, "out", data.outRecipients, data.outMessages, data.outKB);
    serializeFlow(out, "in", data.inRecipients, data.inMessages, data.inKB);
    // Not tied to a direction, so it stands beside the two flows and not inside one.
    out.handleUint32(CString("gmImprinted"), static_cast<uint32_t>(data.gmImprinted));
    out.endElement(CString(name));
}

void serializeConnections(XmlSerializer& out, const char* name, uint32_t cur, uint32_t max, uint32_t top)
{
    out.beginElement(CString(name), nullptr);
    out.handleUint32(CString("cur"), cur);
    out.handleUint32(CString("max"), max);
    out.handleUint32(CString("top"), top);
    out.endElement(CString(name));
}

void serializeQueue(XmlSerializer& out, const char* name, const OvQueueTotals& totals)
{
    out.beginElement(CString(name), nullptr);
    // These totals are unsigned already and need no cast, unlike the traffic counters.
    out.handleUint32(CString("rcp"), totals.rcp);
    out.handleUint32(CString("dom"), totals.dom);
    out.handleDouble1(CString("kb"), totals.kb);
    out.endElement(CString(name));
}

}  // namespace

// Takes no lock and reads nothing but the record, so the values agree with each other as far as
// they did when the record was filled.
void serializeOvRunStatus(XmlSerializer& out, const OvRunStatus& s)
{
    out.beginElement(CString("status"), nullptr);
    out.handleTime(CString("timeNow"), s.timeNow);
    out.handleTime(CString("startupTime"), s.startupTime);
    out.handleBool(CString("shuttingDown"), s.shuttingDown);

    out.beginElement(CString("traffic"), nullptr);
    // The five periods share one layout and differ only in the element name.
    serializeTraffic(out, "total", s.total);
    serializeTraffic(out, "lastHr", s.lastHr);
    serializeTraffic(out, "lastMin", s.lastMin);
    serializeTraffic(out, "topPerHr", s.topPerHr);
    serializeTraffic(out, "topPerMin", s.topPerMin);
    out.endElement(CString("traffic"));

    out.beginElement(CString("conn"), nullptr);
    serializeConnections(out, "smtpIn", s.smtpInCur, s.smtpInMax, s.smtpInTop);
    serializeConnections(out, "smtpOut", s.smtpOutCur, s.smtpOutMax, s.smtpOutTop);
    out.endElement(CString("conn"));

    out.beginElement(CString("resolver"), nullptr);
    out.handleUint32(CString("namesCached"), s.namesCached);
    out.handleUint32(CString("queriesPending"), s.queriesPending);
    out.endElement(CString("resolver"));

    out.beginElement(CString("queue"), nullptr);
    serializeQueue(out, "smtp", s.smtp);
    serializeQueue(out, "pipe", s.pipe);
    serializeQueue(out, "discard", s.discard);
    serializeQueue(out, "file", s.file);
    serializeQueue(out, "vuRevirirer", s.vuRevirirer);
    serializeQueue(out, "alias", s.alias);
    out.endElement(CString("queue"));

    out.beginElement(CString("spool"), nullptr);
    out.handleUint32(CString("initPct"), s.spoolInitPct);
    out.handleUint32(CString("dirs"), s.spoolDirs);
    // Nested inside "spool", so it has to be closed before its parent; initPct and dirs are direct
    // children of "spool".
    out.beginElement(CString("files"), nullptr);
    out.handleUint32(CString("inUse"), s.spoolFilesInUse);
    out.handleUint32(CString("recycled"), s.spoolFilesRecycled);
    out.handleUint32(CString("total"), s.spoolFilesTotal);
    out.endElement(CString("files"));
    out.endElement(CString("spool"));

    out.endElement(CString("status"));
}
