/*
 * Keeps one shared Resolver for the process and runs the threads that drive its DNS queries. The
 * constructor applies the configuration, creates one dispatcher per thread from the shared
 * multi-resolver, then starts the threads; the destructor interrupts and joins them. Mail-host
 * lookups enter through the multi-resolver itself, while MX, A and general lookups go straight to
 * its caching resolver. A later configuration passes through activate and reload to configure,
 * which changes the settings under the multi-resolver's monitor while the threads keep running.
 */
#include "dns/Resolver.h"

#include "io/LogFile.h"
#include "io/PrefixingTraceSink.h"
#include "lang/Format.h"
#include "net/DatagramSocket.h"

// Read and written only while _instanceAccess is held.
Ptr<Resolver> Resolver::_instance;
Monitor Resolver::_instanceAccess;

namespace {

// The result is null while gLog is unset. The constructor then skips its start-up line.
Ptr<TraceSink> mainLogSink()
{
    return gLog ? Ptr<TraceSink>(gLog->getTraceSink()) : nullptr;
}

[[noreturn]] void reloadRefused(const std::exception& e)
{
    String text("Error reloading resolver configuration: ");
    text.append(e.what());
    throw ConfigurationException(text);
}

}  // namespace

// ResolverThread

ResolverThread::ResolverThread(const CString& name, Ptr<dns::QueryDispatcher> dispatcher, Ptr<TraceSink> logSink)
    : OvThread(String(name)), _dispatcher(dispatcher), _logSink(logSink)
{
}

ResolverThread::~ResolverThread() {}

// Adds the needs of the dispatcher's sockets to the base thread's figure: a dispatcher with 3
// sockets adds three times DatagramSocket's maximum.
Resources ResolverThread::getMaxResources() const
{
    Resources r = Thread::getMaxResources();
    r += _dispatcher->socketCount() * DatagramSocket::getMaxResources();
    return r;
}

const Thread::Attributes* ResolverThread::getAttributes() const
{
    return OvThread::threadAttr(ThreadClass::Resolver);
}

// The loop ends only by an exception. An interruption returns quietly, an IOException is logged
// and the dispatcher is run again after the pause, and other exceptions leave run.
void ResolverThread::run()
{
    Ptr<TraceSink> sink(new PrefixingTraceSink(SSTR("Resolver"), _logSink));
    for (;;) {
        try {
            _dispatcher->run();
        } catch (const InterruptedException&) {
            return;
        } catch (const IOException& e) {
            String line(" error: ");
            line.append(e.toString());
            sink->write(line);
            // The pause needs its own try, because the outer catch clauses do not cover an
            // exception thrown inside a handler. An interruption during the pause thus ends the
            // thread too.
            try {
                Thread::sleep(errorPauseMs);
            } catch (const InterruptedException&) {
                return;
            }
        }
    }
}

// Resolver

void Resolver::makeInstance(Ptr<const OvConfig> config)
{
    // Held through the whole construction, so two callers cannot both find _instance empty, and
    // getInstance waits until the threads are started. If the constructor throws, _instance stays
    // null.
    Monitor::Synchronizer sync(_instanceAccess);
    if (_instance)
        AssertionError::raise("`_instance == 0' false", "src/Resolver", 54);
    _instance = new Resolver(config);
}

Ptr<Resolver> Resolver::getInstance()
{
    Monitor::Synchronizer sync(_instanceAccess);
    return _instance;
}

Resolver::Resolver(Ptr<const OvConfig> config, Ptr<TraceSink> logSink)
    : _logSink(logSink ? logSink : mainLogSink()),
      _multiResolver(Ptr<TraceSink>(new PrefixingTraceSink(SSTR("Resolver: "), _logSink)))
{
    // Comes before any dispatcher or thread exists, so refused settings end the construction with
    // nothing to stop.
    configure(config);
    bool multi = config->getUseMultiQueryDispatcher();
    // Without a thread no lookup that misses the cache would ever be
    // answered: at least one is started.
    int count = config->getTotalMaxResolver() > 0 ? config->getTotalMaxResolver() : 1;
    if (_logSink) {
        String line;
        Format(line, "Resolver: %s, %d dispatchers", multi ? "multi" : "simple", count);
        _logSink->write(line);
    }
    for (int i = 0; i < count; i++)
        _threads.push_back(new ResolverThread(SSTR("DNS Resolver"), _multiResolver.newDispatcher(multi), _logSink));
    // Counts the threads whose start succeeded. If the third start throws, started is 2 and only
    // threads 0 and 1 are interrupted and joined. This cleanup must happen here because the
    // destructor does not run for an object whose constructor throws.
    size_t started = 0;
    try {
        for (; started < _threads.size(); started++)
            gOvThreads.start(Ptr<Thread>(_threads[started]));
    } catch (...) {
        // The threads already running are stopped before the error goes on.
        for (size_t i = 0; i < started; i++)
            _threads[i]->interrupt();
        for (size_t i = 0; i < started; i++)
            _threads[i]->join();
        _threads.clear();
        throw;
    }
}

Resolver::~Resolver()
{
    // The order matters: a resolver thread normally runs until interrupted, so join without stop
    // could wait forever.
    stop();
    join();
}

void Resolver::configure(Ptr<const OvConfig> config)
{
    Ptr<MailhostResolver::Config> mailhostConfig(new MailhostResolver::Config(
        Ptr<const StringSet>(config->localDomains()), config->getLocalAddresses(), config->getDiscardBadMailers()));
    Monitor::Synchronizer sync(_multiResolver);
    // The core may refuse the settings: it goes first, so that a refused
    // configuration leaves every setting as it was, cache bounds included.
    _multiResolver.asyncResolver().configure(config->getNameServers(), config->getMaxNameQueries(),
                                             config->getNameQueryTimeout(), config->getLogResolverErrors(),
                                             config->getLogMismatchedPackets());
    _multiResolver.cachingResolver().setMinTtl(config->getMinCacheTtl());
    _multiResolver.cachingResolver().setMaxTtl(config->getMaxCacheTtl());
    _multiResolver.setConfig(mailhostConfig);
}

void Resolver::reload(Ptr<const OvConfig> config)
{
    try {
        configure(config);
    } catch (const std::exception& e) {
        reloadRefused(e);
    }
}

void Resolver::check(Ptr<const OvConfig> config)
{
    if (!getInstance())
        return;
    try {
        // Tests the name servers, query limit and timeout without touching the running instance;
        // the cache lifetimes are not part of the test.
        dns::ConcreteAsyncResolver::checkSettings(config->getNameServers(), config->getMaxNameQueries(),
                                                  config->getNameQueryTimeout());
    } catch (const std::exception& e) {
        reloadRefused(e);
    }
}

void Resolver::activate(Ptr<const OvConfig> config)
{
    if (Ptr<Resolver> r = getInstance())
        r->reload(config);
}

void Resolver::lookupMailhosts(const StringDsc& name, bool trace, Ptr<Notifier<MailhostList>> notifier)
{
    _multiResolver.lookupMailhosts(name, notifier, trace ? _logSink : nullptr);
}

void Resolver::lookupMx(const StringDsc& name, Ptr<TraceSink> trace, const Ptr<Notifier<dns::DnsInfo>>& notifier)
{
    _multiResolver.cachingResolver().lookupMx(name, trace, notifier);
}

void Resolver::lookupA(const StringDsc& name, Ptr<TraceSink> trace, const Ptr<Notifier<dns::DnsInfo>>& notifier)
{
    _multiResolver.cachingResolver().lookupA(name, trace, notifier);
}

void Resolver::lookup(int type, const StringDsc& name, Ptr<TraceSink> trace,
                      const Ptr<Notifier<dns::DnsInfo>>& notifier)
{
    _multiResolver.cachingResolver().lookup(type, name, trace, notifier);
}

void Resolver::getStats(unsigned int& cached, unsigned int& pending) const
{
    // The accessors are reached through a non-const reference, hence the cast. The two counts come
    // from separate calls and need not describe the same instant.
    MultiMailhostResolver& m = const_cast<MultiMailhostResolver&>(_multiResolver);
    cached = static_cast<unsigned int>(m.cachingResolver().getCachedCount());
    pending = static_cast<unsigned int>(m.asyncResolver().getCurrentQueryCount());
}

void Resolver::purgeExpired()
{
    _multiResolver.cachingResolver().purgeExpired();
}

void Resolver::clearCache()
{
    _multiResolver.cachingResolver().clearCache();
}

void Resolver::clearCache(const StringDsc& name)
{
    _multiResolver.cachingResolver().clearCache(name);
}

void Resolver::stop()
{
    for (const Ptr<ResolverThread>& t : _threads)
        t->interrupt();
}

void Resolver::join()
{
    for (const Ptr<ResolverThread>& t : _threads)
        t->join();
}
