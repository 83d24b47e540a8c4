/*
 * Moves recipients from their virtual MTA to one of its cold ones while that one's count for the
 * domain and day is below the configured limit. A visitor hands in each recipient; its source
 * virtual MTA and domain lead to a set of counters, one per cold name, and a choice is used only
 * once the counters are saved, if a state file is set. Configuration must come before the first
 * recipient. The monitor guards counters and settings, and _saving lets one writer at a time at
 * the file. _saving is taken first and the monitor inside it, never the other way round.
 */
#include "queue/ColdVmtaRerouter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/FileHandle.h"
#include "io/FileLineReader.h"
#include "io/LogFile.h"
#include "io/SafeDir.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"
#include "lib/UnixSystem.h"
#include "lib/status.h"
#include "spool/Recipient.h"
#include "util/DebugCmd.h"

namespace {

const int64_t kInvalidObject = 1010008;

// A state file whose line cannot be read. The text quotes the line, so a
// log line names only its number.
class DamagedStateFile : public InvalidObjectException {
public:
    DamagedStateFile(const StringDsc& text, int line)
        : InvalidObjectException(text, static_cast<uint32_t>(kInvalidObject)), line(line)
    {
    }
    int line;
};

// A state file not read at all: a link, not a regular file, of more than
// one link, of another owner or writable by others.
class RefusedStateFile : public IOException {
public:
    RefusedStateFile(const StringDsc& problem, int error) : IOException(problem, static_cast<uint32_t>(error)) {}
};

DamagedStateFile invalid(const StringDsc& text, int line = 1)
{
    return DamagedStateFile(text, line);
}

long long serviceUid()
{
    UnixSystem system;
    return system.getUidByName(SSTR("orvn"));
}

}  // namespace

Ptr<ColdVmtaRerouter> ColdVmtaRerouter::_instance;
Monitor ColdVmtaRerouter::_instanceAccess;

// -------------------------------------------------------------- PerSourceQueue

Ptr<ColdVmtaRerouter::Counter> ColdVmtaRerouter::PerSourceQueue::counter(const Ptr<StringObject>& coldVmta)
{
    Ptr<Object> found = _counters->get(Ptr<Object>(coldVmta));
    if (found)
        return Ptr<Counter>(found);
    Ptr<Counter> made(new Counter());
    // Stored before it is returned, so that the caller's changes reach the shared count.
    _counters->put(Ptr<Object>(coldVmta), Ptr<Object>(made));
    return made;
}

// Takes the values, not the counter objects, so the text can be made after the monitor is released
// while counting goes on.
void ColdVmtaRerouter::PerSourceQueue::copyCounts(Counts& out) const
{
    Ptr<Iterator<Ptr<Object>>> keys = _counters->keys();
    while (keys->hasNext()) {
        Ptr<Object> key = keys->next();
        out.emplace_back(Ptr<StringObject>(key), Ptr<Counter>(_counters->get(key))->_count);
    }
}

// Writes one line per cold name. With queue "a.example/v1", a blank as separator, cold name "c1"
// and a count of 5, the line is "a.example/v1 c1 5".
void ColdVmtaRerouter::PerSourceQueue::appendCounts(const StringDsc& queue, const Counts& counts, char separator,
                                                    String& out)
{
    for (const auto& [coldVmta, count] : counts) {
        out.append(queue).append(separator).append(coldVmta->getString()).append(separator);
        out.append(static_cast<long long>(count)).append('\n');
    }
}

// --------------------------------------------------------------- PerSourceVmta

void ColdVmtaRerouter::PerSourceVmta::configure(const Ptr<const OvConfig>& config)
{
    // Counters are left alone, even those of names no longer listed: a name put back the same day
    // goes on from its old count.
    Ptr<LinkedList> list;
    if (config)
        list = config->getColdVmtas(_name);
    if (!list || list->size() == 0) {
        _coldVmtas.clear();
        _next = 0;
        return;
    }
    std::vector<Ptr<StringObject>> names;
    for (int i = 0; i < list->size(); ++i)
        names.push_back(Ptr<StringObject>(list->get(i)));
    // Names and their order must both match for the turn to be kept; otherwise _next could point
    // past the end of a shorter list.
    bool same = names.size() == _coldVmtas.size();
    for (size_t i = 0; same && i < names.size(); ++i)
        same = names[i]->getString().equals(_coldVmtas[i]->getString());
    if (same)
        return;
    _coldVmtas = names;
    _next = 0;
}

Ptr<ColdVmtaRerouter::PerSourceQueue> ColdVmtaRerouter::PerSourceVmta::queueOf(const StringDsc& domain)
{
    Ptr<Object> found = _perSourceQueues->get(domain);
    if (found)
        return Ptr<PerSourceQueue>(found);
    Ptr<PerSourceQueue> made(new PerSourceQueue());
    _perSourceQueues->put(domain, Ptr<Object>(made));
    return made;
}

// Takes the cold names in turn, one turn for all domains of the source. With three names and _next
// at 2 it tries 2, 0, 1; if 2 is full and 0 has room, 0 is counted and _next becomes 1. When all
// are full, or the list is empty, it returns null and _next stays.
Ptr<StringObject> ColdVmtaRerouter::PerSourceVmta::nextVmtaBelow(const StringDsc& domain, long long limit,
                                                                 Ptr<Counter>* counted)
{
    Ptr<PerSourceQueue> queue = queueOf(domain);
    const int32_t count = static_cast<int32_t>(_coldVmtas.size());
    for (int32_t step = 0; step < count; ++step) {
        int32_t i = (_next + step) % count;
        Ptr<Counter> c = queue->counter(_coldVmtas[static_cast<size_t>(i)]);
        if (c->_count < limit) {
            c->_count++;
            // The caller gets the counter itself, so that it can take the count back when the save
            // fails.
            if (counted)
                *counted = c;
            _next = (i + 1) % count;
            return _coldVmtas[static_cast<size_t>(i)];
        }
    }
    return Ptr<StringObject>();
}

// --------------------------------------------------------------------- Visitor

void ColdVmtaRerouter::Visitor::visit(Recipient* recipient)
{
    _rerouter->rerouteIfBelowLimit(recipient);
}

// ------------------------------------------------------------ ColdVmtaRerouter

Ptr<ColdVmtaRerouter> ColdVmtaRerouter::getInstance()
{
    Monitor::Synchronizer sync(_instanceAccess);
    if (!_instance)
        _instance = new ColdVmtaRerouter();
    return _instance;
}

Ptr<ColdVmtaRerouter::Visitor> ColdVmtaRerouter::getVisitor()
{
    return Ptr<Visitor>(new Visitor(getInstance()));
}

ColdVmtaRerouter::ColdVmtaRerouter() : _perSourceVmtas(new StringMap()) {}

// Counting days follow local time, not UTC.
NumericTime ColdVmtaRerouter::timeNow() const
{
    return NumericTime::localTime();
}

// The map is a parameter because load fills one of its own before install puts it in force; for
// the shared map the caller holds the monitor. Without a configuration the new source has no cold
// names until configure reaches it.
Ptr<ColdVmtaRerouter::PerSourceVmta> ColdVmtaRerouter::sourceOf(Ptr<StringMap>& map, const Ptr<StringObject>& vmta,
                                                                const Ptr<const OvConfig>& config)
{
    Ptr<Object> found = map->get(vmta->getString());
    if (found)
        return Ptr<PerSourceVmta>(found);
    Ptr<PerSourceVmta> made(new PerSourceVmta(vmta));
    if (config)
        made->configure(config);
    map->put(vmta->getString(), Ptr<Object>(made));
    return made;
}

void ColdVmtaRerouter::configure(Ptr<const OvConfig> config)
{
    Synchronizer sync(*this);
    // Only the first configuration starts the period; a later one must not move the start of a day
    // whose counts go on.
    if (!_config)
        _startTime = timeNow();
    _config = config;
    Ptr<Iterator<Ptr<Object>>> it = _perSourceVmtas->iterator();
    // Sources already known get their new cold lists here; those made later are configured by
    // sourceOf.
    while (it->hasNext())
        Ptr<PerSourceVmta>(it->next())->configure(config);
}

void ColdVmtaRerouter::rerouteIfBelowLimit(Recipient* recipient)
{
    // Reports keep the virtual MTA they have and use up no cold count.
    if (recipient->isReport)
        return;
    Ptr<StringObject> source;
    String domain;
    int limit = 0;
    {
        Synchronizer sync(*this);
        if (!_config)
            throw IllegalStateException(SSTR("ColdVmtaRerouter not yet configured"));
        // The wish in "*vmta" is first settled to one specific virtual MTA, as cold lists and
        // counters are kept by that name.
        source = _config->assignSpecificVirtualMta(recipient->getVariable(SSTR("*vmta")));
        Ptr<LinkedList> cold(_config->getColdVmtas(source));
        // A source without cold names leaves the limit at 0, which makes getReroute return at
        // once.
        if (cold && cold->size() > 0) {
            domain = recipient->getDestination().getDomain();
            limit = _config->getQueueSettings(domain, source->getString()).maxColdVirtualMtaMsg.value;
        }
    }
    // Outside the monitor: a cold choice may wait for its save.
    Ptr<StringObject> reroute = getReroute(domain, source, limit);
    recipient->setVirtualMta(reroute ? reroute : source);
}

// Returns the cold virtual MTA to use, or null to stay with the source. The choice is counted
// under the monitor and then saved outside it, so a slow disk does not hold up other users of the
// counters.
Ptr<StringObject> ColdVmtaRerouter::getReroute(const StringDsc& domain, const Ptr<StringObject>& vmta, int limit)
{
    if (limit <= 0)
        return Ptr<StringObject>();
    Ptr<StringObject> cold;
    Ptr<Counter> counted;
    uint64_t choice;
    Ptr<File> file;
    {
        Synchronizer sync(*this);
        Ptr<PerSourceVmta> source = sourceOf(_perSourceVmtas, vmta, _config);
        cold = source->nextVmtaBelow(domain, limit, &counted);
        // Until restore has set the state file, choices are counted in memory only.
        if (!cold || !_stateFile)
            return cold;
        // Numbered in the same hold of the monitor as the count, so any later copy that carries
        // this number or a higher one includes this choice.
        choice = ++_choices;
        file = _stateFile;
    }
    if (saveThrough(choice, file))
        return cold;
    // Not saved, so not used: the count is taken back.
    Synchronizer sync(*this);
    // counted keeps its counter alive even if reset or startDay has replaced the map meanwhile;
    // the correction then touches only the discarded one.
    if (counted->_count > 0)
        --counted->_count;
    return Ptr<StringObject>();
}

// One write can serve many choices. If choices 5, 6 and 7 wait and the first writer's copy already
// carries 7, _savedChoices becomes 7 and the other two return without writing. After a failed
// write each waiting choice tries for itself.
bool ColdVmtaRerouter::saveThrough(uint64_t choice, const Ptr<File>& file)
{
    Mutex::Guard saving(_saving);
    if (_savedChoices >= choice)
        return true;
    Ptr<const OvConfig> config;
    {
        Synchronizer sync(*this);
        config = _config;
    }
    try {
        // Assigned only when save returns; an exception leaves the old number, so nothing unsaved
        // passes for saved.
        _savedChoices = save(file, config ? config->getMode0640() : Ptr<const SecurityAttr>());
    } catch (const IOException& e) {
        // The flag limits the log to one line when saving starts to fail and one when it works
        // again, not one per recipient.
        if (!_choiceSavesFail) {
            String text = e.toString();
            writeLog("Error saving cold vmta counters: %s; recipients keep their virtual MTA until the counters can "
                     "be saved",
                     text.c_str());
        }
        _choiceSavesFail = true;
        return false;
    }
    if (_choiceSavesFail)
        writeLog("Cold vmta counters saved again");
    _choiceSavesFail = false;
    return true;
}

void ColdVmtaRerouter::reset()
{
    Synchronizer sync(*this);
    _perSourceVmtas = new StringMap();
    _startTime = timeNow();
}

// Drops the counters only when today is a later day than the start of the period; the same day, or
// a clock set back, keeps them. Since the start then moves to today, further calls that day change
// nothing.
void ColdVmtaRerouter::startDay(const NumericTime& today)
{
    Synchronizer sync(*this);
    if (!today.isLaterDayThan(_startTime))
        return;
    _perSourceVmtas = new StringMap();
    _startTime = today;
}

// Counts, start time and choice number are read in one hold of the monitor, so they belong
// together. The result is false when no source has been counted, which save takes as a reason to
// delete the file.
bool ColdVmtaRerouter::copyCounters(std::vector<Copied>& out, NumericTime& started, uint64_t* choices) const
{
    Synchronizer sync(*this);
    started = _startTime;
    if (choices)
        *choices = _choices;
    Ptr<Iterator<Ptr<Object>>> sources = _perSourceVmtas->iterator();
    while (sources->hasNext()) {
        Ptr<PerSourceVmta> source(sources->next());
        // Keys and values walk the map in the same order.
        Ptr<Iterator<String>> domains = source->_perSourceQueues->keys();
        Ptr<Iterator<Ptr<Object>>> queues = source->_perSourceQueues->iterator();
        while (domains->hasNext()) {
            out.push_back({domains->next(), source->_name, {}});
            Ptr<PerSourceQueue>(queues->next())->copyCounts(out.back().counts);
        }
    }
    return _perSourceVmtas->size() != 0;
}

void ColdVmtaRerouter::writeObject(Ptr<File> file, Ptr<const SecurityAttr> protection)
{
    // Held through the copy and the write; otherwise a slower writer could put an older copy over
    // a newer one.
    Mutex::Guard saving(_saving);
    save(file, protection);
}

// The caller holds _saving. The number returned was read with the copy, so it may be higher than
// the choice the caller came to save.
uint64_t ColdVmtaRerouter::save(const Ptr<File>& file, const Ptr<const SecurityAttr>& protection)
{
    // The counts are copied under the monitor; the text is made and written
    // after it, so that rerouting never waits for the file.
    std::vector<Copied> saved;
    NumericTime started;
    uint64_t choices = 0;
    bool none = !copyCounters(saved, started, &choices);
    const String path = file->getPath();
    if (none) {
        // No file stands for no counters: restore takes a missing one as a normal start.
        file->delet();
        return choices;
    }

    // The first line holds the format version and the start of the period; each later line holds
    // queue name, cold name and count, separated by commas.
    String content("2,");
    content.append(started.format()).append('\n');
    for (const Copied& s : saved) {
        try {
            QueueName name(s.domain, s.source->getString());
            // A queue name that cannot be formed costs only its own lines; the other counters are
            // still saved.
            PerSourceQueue::appendCounts(name.asString(), s.counts, ',', content);
        } catch (const ParseException& e) {
            if (gLog)
                gLog->Write("Cold vmta counters for domain %s of virtual MTA %s not saved: %s", s.domain.c_str(),
                            s.source->c_str(), e.getMessage().c_str());
        }
    }

    const mode_t mode = static_cast<mode_t>(protection ? protection->getMode() : 0640);
    replaceFile(CString(path.c_str()), content, mode);
    return choices;
}

namespace {

// What one line of the state file names, as far as it can be read.
struct CounterLine {
    String domain;
    String source;
    String cold;
    // Both flags are set as soon as their part has been read, so after an error they tell how far
    // the line was usable.
    bool hasQueue = false;
    bool hasCold = false;
    int64_t count = 0;
    String error;  // the first fault; empty when the line is whole
};

// Keeps the first fault in error rather than throwing, so that salvage can use the parts read
// before it. In version 2 "a.example/v1,c1,7" gives cold name c1 and count 7; version 1 has no
// cold name, so "a.example/v1,7" gives v1-cold and 7.
CounterLine parseLine(const String& line, int version)
{
    CounterLine out;
    try {
        int comma = line.indexOf(',');
        if (comma < 0)
            throw ParseException(SSTR("comma missing"));
        QueueName queue(line.substring(0, comma));
        out.domain = queue.domain();
        out.source = queue.vmta();
        out.hasQueue = true;
        int at = comma + 1;
        if (version == 1) {
            out.cold = queue.vmta();
            out.cold.append(SSTR("-cold"));
        } else {
            int next = line.indexOf(',', at);
            if (next < 0)
                throw ParseException(SSTR("comma missing"));
            out.cold = line.substring(at, next);
            at = next + 1;
        }
        out.hasCold = true;
        StringParser parser(line.substring(at));
        out.count = parser.scanInt64();
        // A negative count would stretch the limit: starting at -5 with a limit of 10, 15 messages
        // would pass.
        if (out.count < 0)
            throw ParseException(SSTR("positive number expected"));
    } catch (const ParseException& e) {
        out.error = e.getMessage();
    }
    return out;
}

DamagedStateFile badLine(const String& line, int lineNo, const StringDsc& why)
{
    String text("Unable to parse \"");
    text.append(line).append(SSTR("\" (in line ")).append(lineNo);
    text.append(SSTR(") in cold vmta counters file: ")).append(why);
    return invalid(text, lineNo);
}

// The state file, read as root from the service user's folder: never
// through a link, only a regular file of one link that root or orvn owns and
// no one else may write; with whether its last byte is a line feed, as the
// writer leaves it.
Ptr<FileLineReader> openStateFile(const String& path, bool& endsWithLineEnd)
{
    struct stat st;
    int error = 0;
    String problem;
    int fd = SafeDir::openServiceFile(CString(path.c_str()), serviceUid(), st, error, problem);
    if (fd < 0) {
        // A missing file gets its own exception, since restore treats it as normal and not as a
        // refusal.
        if (error == ENOENT)
            throw FileNotFoundException(String("Error opening ").append(path), ENOENT);
        throw RefusedStateFile(problem, error);
    }
    char last = 0;
    // pread leaves the file position alone, so the reader still begins at the first byte. An empty
    // file counts as having no line end.
    endsWithLineEnd = st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last == '\n';
    return Ptr<FileLineReader>(new FileLineReader(fd, CString(path.c_str()), st.st_size, -1));
}

}  // namespace

// Reads the file into a map of its own and changes no current counter. Without salvage the first
// fault throws; with it, whatever names can be read are marked full. The today flag tells the
// caller whether the result belongs to the current day and may be installed.
ColdVmtaRerouter::Loaded ColdVmtaRerouter::load(const String& path, const Ptr<const OvConfig>& config,
                                                bool salvage) const
{
    bool lineEnd = false;
    Ptr<FileLineReader> file = openStateFile(path, lineEnd);
    FileLineReader& reader = *file;
    Loaded out;
    out.map = new StringMap();
    out.saved = timeNow();

    String first;
    if (!reader.readLine(first))
        first = String();
    int version = 0;
    if (first.startsWith(SSTR("1,")))
        version = 1;
    else if (first.startsWith(SSTR("2,")))
        version = 2;
    else if (!salvage)
        throw invalid(SSTR("Unsupported or invalid cold vmta counters file"));
    // Reached only in salvage: without a known version no line can be split, so the map stays
    // empty.
    if (version == 0) {
        out.today = true;
        return out;
    }

    try {
        out.saved = NumericTime::parse(first.substring(2));
    } catch (const ParseException& e) {
        if (!salvage) {
            String text("Unable to parse timestamp in \"");
            text.append(first).append(SSTR("\" in cold vmta counters file: ")).append(e.getMessage());
            throw invalid(text);
        }
        // A period that cannot be read is taken as today's.
        out.saved = timeNow();
    }
    NumericTime now = timeNow();
    // Checked before the counter lines are read, so damage in the lines of a past day does no harm
    // and raises no error.
    if (now.isLaterDayThan(out.saved))
        return out;
    out.today = true;

    int lineNo = 1;
    String line = first;
    while (reader.readLine(line)) {
        ++lineNo;
        CounterLine parsed = parseLine(line, version);
        if (!salvage && !parsed.error.isEmpty())
            throw badLine(line, lineNo, parsed.error);
        // Without a queue name there is nothing to mark as full, so salvage passes over the line.
        if (!parsed.hasQueue)
            continue;
        // config gives the new source its cold names, which a line with a cut cold name needs just
        // below.
        Ptr<PerSourceVmta> perSource = sourceOf(out.map, Ptr<StringObject>(new StringObject(parsed.source)), config);
        Ptr<PerSourceQueue> perQueue = perSource->queueOf(parsed.domain);
        if (salvage && !parsed.hasCold) {
            // The cold name is cut: each cold virtual MTA of the source.
            for (const Ptr<StringObject>& cold : perSource->_coldVmtas)
                perQueue->counter(cold)->_count = kFull;
            continue;
        }
        // Salvage distrusts even counts that look whole: a line ending in 7 becomes kFull, not 7.
        const int64_t count = salvage ? kFull : parsed.count;
        perQueue->_counters->put(Ptr<Object>(new StringObject(parsed.cold)), Ptr<Object>(new Counter(count)));
    }
    // Every line the writer writes ends with a line feed; without it the
    // last line may be cut anywhere, even inside its count.
    if (!salvage && !lineEnd)
        throw badLine(line, lineNo, SSTR("line end missing"));
    return out;
}

void ColdVmtaRerouter::install(const Loaded& loaded, const Ptr<const OvConfig>& readWith)
{
    Synchronizer sync(*this);
    // The configuration may have changed while the file was read without the monitor; the loaded
    // sources then take their cold names from the one now in force.
    if (!(_config == readWith)) {
        Ptr<Iterator<Ptr<Object>>> it = loaded.map->iterator();
        while (it->hasNext())
            Ptr<PerSourceVmta>(it->next())->configure(_config);
    }
    // The period keeps the start saved in the file, so startDay still notices when that day is
    // over.
    _startTime = loaded.saved;
    _perSourceVmtas = loaded.map;
}

void ColdVmtaRerouter::readObject(Ptr<File> file)
{
    // The file is read and parsed without the monitor; the counters replace
    // the current ones under it.
    Ptr<const OvConfig> config;
    {
        Synchronizer sync(*this);
        config = _config;
    }
    // When this throws, the current counters stay as they were, since load has filled only its own
    // map.
    Loaded loaded = load(file->getPath(), config, false);
    if (loaded.today)
        install(loaded, config);
}

// Reads the counters back and then switches saving on. A missing file is no fault. A damaged or
// refused one is renamed, what can be salvaged from a damaged one is installed as full, and the
// result is written under the usual name. Other read failures from readObject go to the caller,
// and the state file then stays unset.
void ColdVmtaRerouter::restore(Ptr<File> file)
{
    // The file lies in the service user's folder: no log line quotes it.
    String why;
    bool refused = false;
    try {
        readObject(file);
    } catch (const FileNotFoundException&) {
    } catch (const RefusedStateFile& e) {
        why = e.getMessage();
        refused = true;
    } catch (const DamagedStateFile& e) {
        why.append(SSTR("line ")).append(static_cast<long long>(e.line)).append(SSTR(" cannot be read"));
    }
    if (!why.isEmpty()) {
        const char* kind = refused ? "Refused" : "Damaged";
        const String path = file->getPath();
        String aside(path);
        aside.append(SSTR(".damaged"));
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            const int error = errno;
            writeLog("%s cold vmta counters file %s not set aside, status = %m: %s", kind, path.c_str(),
                     static_cast<uint32_t>(error), why.c_str());
            // When the rename fails, the file is still at its old path, so salvage reads it there.
            aside = path;
        } else {
            writeLog("%s cold vmta counters file %s set aside as %s: %s", kind, path.c_str(), aside.c_str(),
                     why.c_str());
        }
        Ptr<const OvConfig> config;
        {
            Synchronizer sync(*this);
            config = _config;
        }
        try {
            // What a refused file holds is never read.
            Loaded salvaged = refused ? Loaded() : load(aside, config, true);
            if (salvaged.today)
                install(salvaged, config);
        } catch (const IOException& again) {
            String text = again.toString();
            writeLog("Error reading damaged cold vmta counters file %s: %s", aside.c_str(), text.c_str());
        }
        // What counts as full must outlive the next crash as well.
        try {
            // save expects _saving to be held, here as in writeObject.
            Mutex::Guard saving(_saving);
            save(file, config ? config->getMode0640() : Ptr<const SecurityAttr>());
        } catch (const IOException& failed) {
            String text = failed.toString();
            writeLog("Error saving cold vmta counters: %s", text.c_str());
        }
    }
    Synchronizer sync(*this);
    // Set last, because a choice saved earlier would have overwritten the file before its counters
    // were read.
    _stateFile = file;
}

String ColdVmtaRerouter::dbgDump() const
{
    std::vector<Copied> copied;
    NumericTime started;
    copyCounters(copied, started);
    String out("startTime=");
    out.append(started.format()).append('\n');
    for (const Copied& c : copied) {
        String name(c.domain);
        // A source with an empty name is shown by its domain alone, without the slash.
        if (c.source->getString().length > 0)
            name.append('/').append(c.source->getString());
        PerSourceQueue::appendCounts(name, c.counts, ' ', out);
    }
    return out;
}

namespace {

class ShowColdVmtaRerouteCmd : public DebugCmd {
public:
    ShowColdVmtaRerouteCmd() : DebugCmd("show-cold-vmta-reroute", 11) {}
    bool Execute(String& result, const ArgList&) const override
    {
        // getInstance makes the rerouter if there is none yet; the dump then has just the start
        // time line.
        result = ColdVmtaRerouter::getInstance()->dbgDump();
        return true;
    }
};

// Built during static initialization, but it asks for the rerouter only when the command runs, so
// the order in which static objects are built does not matter to it.
ShowColdVmtaRerouteCmd gShowColdVmtaRerouteCmd;

}  // namespace
