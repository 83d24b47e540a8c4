// The process-wide front of the DNS client: owns the asynchronous mail-host
// resolver with its answer cache and resolver core, runs the "DNS Resolver"
// threads, and applies the DNS settings of every configuration.
#pragma once

#include <vector>

#include "config/OvConfig.h"
#include "dns/MultiMailhostResolver.h"
#include "runtime/ov_thread.h"

// One "DNS Resolver" thread: runs its dispatcher for the life of the process.
class ResolverThread : public OvThread {
public:
    ResolverThread(const CString& name, Ptr<dns::QueryDispatcher> dispatcher, Ptr<TraceSink> logSink);
    ~ResolverThread() override;

    void run() override;
    Resources getMaxResources() const override;
    const Attributes* getAttributes() const override;

    // The pause after a dispatcher failed with an I/O error.
    static constexpr uint32_t errorPauseMs = 10000;

private:
    Ptr<dns::QueryDispatcher> _dispatcher;
    Ptr<TraceSink> _logSink;
};

class Resolver : public Object, public dns::AsyncResolver {
public:
    // Builds the one instance; a second call is an internal error.
    static void makeInstance(Ptr<const OvConfig> config);
    // The instance, or null before makeInstance.
    static Ptr<Resolver> getInstance();

    // Configures the layers from config and starts the resolver threads;
    // logSink receives the log lines (null: the main log).
    Resolver(Ptr<const OvConfig> config, Ptr<TraceSink> logSink = nullptr);
    // Stops the threads and waits for them.
    ~Resolver() override;

    // Applies the DNS settings of a configuration. When the resolver core
    // refuses them, the exception passes on and nothing has changed.
    void configure(Ptr<const OvConfig> config);
    // configure at a reload: a refusal becomes a ConfigurationException
    // "Error reloading resolver configuration: <reason>".
    void reload(Ptr<const OvConfig> config);
    // What reload would refuse, changing nothing: the same
    // ConfigurationException, while there is an instance.
    static void check(Ptr<const OvConfig> config);
    // The activation of a configuration: reloads the instance when there is
    // one (at the first start the constructor configures it).
    static void activate(Ptr<const OvConfig> config);

    // The mail hosts of a domain or host list, once, to notifier; traced to
    // the main log when trace is set.
    void lookupMailhosts(const StringDsc& name, bool trace, Ptr<Notifier<MailhostList>> notifier);

    void lookupMx(const StringDsc& name, Ptr<TraceSink> trace, const Ptr<Notifier<dns::DnsInfo>>& notifier) override;
    void lookupA(const StringDsc& name, Ptr<TraceSink> trace, const Ptr<Notifier<dns::DnsInfo>>& notifier) override;
    void lookup(int type, const StringDsc& name, Ptr<TraceSink> trace,
                const Ptr<Notifier<dns::DnsInfo>>& notifier) override;

    // Cached answers, and queries active or waiting.
    void getStats(unsigned int& cached, unsigned int& pending) const;
    void purgeExpired();
    void clearCache();
    void clearCache(const StringDsc& name);
    // Interrupts every resolver thread; does not wait.
    void stop();
    // Waits for the resolver threads to end (after stop).
    void join();

    size_t threadCount() const { return _threads.size(); }
    MultiMailhostResolver& multiResolver() { return _multiResolver; }

private:
    Ptr<TraceSink> _logSink;
    MultiMailhostResolver _multiResolver;
    std::vector<Ptr<ResolverThread>> _threads;

    static Ptr<Resolver> _instance;
    static Monitor _instanceAccess;
};
