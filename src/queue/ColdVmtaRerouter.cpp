#include "queue/ColdVmtaRerouter.h"

#include "io/FileHandle.h"
#include "io/FileLineReader.h"
#include "io/LogFile.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"
#include "lib/status.h"
#include "spool/Recipient.h"
#include "util/DebugCmd.h"

namespace {

const int64_t kInvalidObject = 1010008;

InvalidObjectException invalid(const StringDsc& text)
{
    return InvalidObjectException(text, static_cast<uint32_t>(kInvalidObject));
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
    _counters->put(Ptr<Object>(coldVmta), Ptr<Object>(made));
    return made;
}

void ColdVmtaRerouter::PerSourceQueue::copyCounts(Counts& out) const
{
    Ptr<Iterator<Ptr<Object>>> keys = _counters->keys();
    while (keys->hasNext()) {
        Ptr<Object> key = keys->next();
        out.emplace_back(Ptr<StringObject>(key), Ptr<Counter>(_counters->get(key))->_count);
    }
}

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

Ptr<StringObject> ColdVmtaRerouter::PerSourceVmta::nextVmtaBelow(const StringDsc& domain, long long limit)
{
    Ptr<PerSourceQueue> queue = queueOf(domain);
    const int32_t count = static_cast<int32_t>(_coldVmtas.size());
    for (int32_t step = 0; step < count; ++step) {
        int32_t i = (_next + step) % count;
        Ptr<Counter> c = queue->counter(_coldVmtas[static_cast<size_t>(i)]);
        if (c->_count < limit) {
            c->_count++;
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

NumericTime ColdVmtaRerouter::timeNow() const
{
    return NumericTime::localTime();
}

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
    if (!_config)
        _startTime = timeNow();
    _config = config;
    Ptr<Iterator<Ptr<Object>>> it = _perSourceVmtas->iterator();
    while (it->hasNext())
        Ptr<PerSourceVmta>(it->next())->configure(config);
}

void ColdVmtaRerouter::rerouteIfBelowLimit(Recipient* recipient)
{
    if (recipient->isReport)
        return;
    Synchronizer sync(*this);
    if (!_config)
        throw IllegalStateException(SSTR("ColdVmtaRerouter not yet configured"));
    Ptr<StringObject> source = _config->assignSpecificVirtualMta(recipient->getVariable(SSTR("*vmta")));
    Ptr<StringObject> chosen = source;
    Ptr<LinkedList> cold(_config->getColdVmtas(source));
    if (cold && cold->size() > 0) {
        const String domain = recipient->getDestination().getDomain();
        QueueSettings settings = _config->getQueueSettings(domain, source->getString());
        Ptr<StringObject> reroute = getReroute(domain, source, settings.maxColdVirtualMtaMsg.value);
        if (reroute)
            chosen = reroute;
    }
    recipient->setVirtualMta(chosen);
}

Ptr<StringObject> ColdVmtaRerouter::getReroute(const StringDsc& domain, const Ptr<StringObject>& vmta, int limit)
{
    if (limit <= 0)
        return Ptr<StringObject>();
    Synchronizer sync(*this);
    Ptr<PerSourceVmta> source = sourceOf(_perSourceVmtas, vmta, _config);
    return source->nextVmtaBelow(domain, limit);
}

void ColdVmtaRerouter::reset()
{
    Synchronizer sync(*this);
    _perSourceVmtas = new StringMap();
    _startTime = timeNow();
}

bool ColdVmtaRerouter::copyCounters(std::vector<Copied>& out, NumericTime& started) const
{
    Synchronizer sync(*this);
    started = _startTime;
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
    Mutex::Guard saving(_saving);
    // The counts are copied under the monitor; the text is made and written
    // after it, so that rerouting never waits for the file.
    std::vector<Copied> saved;
    NumericTime started;
    bool none = !copyCounters(saved, started);
    const String path = file->getPath();
    if (none) {
        file->delet();
        return;
    }

    String content("2,");
    content.append(started.format()).append('\n');
    for (const Copied& s : saved) {
        try {
            QueueName name(s.domain, s.source->getString());
            PerSourceQueue::appendCounts(name.asString(), s.counts, ',', content);
        } catch (const ParseException& e) {
            if (gLog)
                gLog->Write("Cold vmta counters for domain %s of virtual MTA %s not saved: %s", s.domain.c_str(),
                            s.source->c_str(), e.getMessage().c_str());
        }
    }

    const mode_t mode = static_cast<mode_t>(protection ? protection->getMode() : 0640);
    replaceFile(CString(path.c_str()), content, mode);
}

void ColdVmtaRerouter::readObject(Ptr<File> file)
{
    const String path = file->getPath();
    FileLineReader reader(CString(path.c_str()));
    // The file is read and parsed without the monitor; the counters replace
    // the current ones under it.
    Ptr<const OvConfig> config;
    {
        Synchronizer sync(*this);
        config = _config;
    }

    String first;
    if (!reader.readLine(first))
        first = String();
    int version;
    if (first.startsWith(SSTR("1,")))
        version = 1;
    else if (first.startsWith(SSTR("2,")))
        version = 2;
    else
        throw invalid(SSTR("Unsupported or invalid cold vmta counters file"));

    NumericTime saved;
    try {
        saved = NumericTime::parse(first.substring(2));
    } catch (const ParseException& e) {
        String text("Unable to parse timestamp in \"");
        text.append(first).append(SSTR("\" in cold vmta counters file: ")).append(e.getMessage());
        throw invalid(text);
    }
    NumericTime now = timeNow();
    if (saved.year != now.year || saved.month != now.month || saved.dayOfMonth != now.dayOfMonth)
        return;

    Ptr<StringMap> map(new StringMap());
    int lineNo = 1;
    String line;
    while (reader.readLine(line)) {
        ++lineNo;
        try {
            int comma = line.indexOf(',');
            if (comma < 0)
                throw ParseException(SSTR("comma missing"));
            QueueName queue(line.substring(0, comma));
            int at = comma + 1;
            String coldName;
            if (version == 1) {
                coldName = queue.vmta();
                coldName.append(SSTR("-cold"));
            } else {
                int next = line.indexOf(',', at);
                if (next < 0)
                    throw ParseException(SSTR("comma missing"));
                coldName = line.substring(at, next);
                at = next + 1;
            }
            Ptr<StringObject> source(new StringObject(queue.vmta()));
            Ptr<PerSourceVmta> perSource = sourceOf(map, source, config);
            StringParser parser(line.substring(at));
            int64_t count = parser.scanInt64();
            if (count < 0)
                throw ParseException(SSTR("positive number expected"));
            Ptr<PerSourceQueue> perQueue = perSource->queueOf(queue.domain());
            perQueue->_counters->put(Ptr<Object>(new StringObject(coldName)), Ptr<Object>(new Counter(count)));
        } catch (const ParseException& e) {
            String text("Unable to parse \"");
            text.append(line).append(SSTR("\" (in line ")).append(lineNo);
            text.append(SSTR(") in cold vmta counters file: ")).append(e.getMessage());
            throw invalid(text);
        }
    }
    Synchronizer sync(*this);
    if (!(_config == config)) {
        Ptr<Iterator<Ptr<Object>>> it = map->iterator();
        while (it->hasNext())
            Ptr<PerSourceVmta>(it->next())->configure(_config);
    }
    _startTime = saved;
    _perSourceVmtas = map;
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
        result = ColdVmtaRerouter::getInstance()->dbgDump();
        return true;
    }
};

ShowColdVmtaRerouteCmd gShowColdVmtaRerouteCmd;

}  // namespace
