// Throughput and latency of the asynchronous DNS client against a local
// server (run by bench/dns_vs_dnspython.sh inside a private network
// namespace with dnsmasq on 127.0.0.53).
//
//   Dns_bench throughput <names> <max-in-flight> <dispatchers>
//   Dns_bench latency <rounds>
//   Dns_bench mailhosts <domains> <max-in-flight>
//
// throughput: <names> distinct names under bench.test through the answer
// cache and the resolver core with multi-query dispatchers.
// latency: the time to an answer of a query started on an idle client, and
// of one started while the dispatcher waits for an unanswered query (sent
// to a silent server on 127.0.0.54).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "dns/CachingResolver.h"
#include "dns/ConcreteAsyncResolver.h"
#include "dns/MultiMailhostResolver.h"
#include "dns/MultiQueryDispatcher.h"
#include "lang/Semaphore.h"
#include "lang/Thread.h"
#include "support/DispatcherLoop.h"

using namespace dns;

namespace {

// Measures the DNS client in one of three modes picked by the first argument. Dispatcher threads
// run in the background while the main thread starts asynchronous lookups, giving each a notifier
// that raises two shared atomic counters. The measuring function then polls the counter of answers
// until the lookups it times are complete, and reads the clock. The dispatchers deliver the
// answers, so they are started before the first lookup and are interrupted and joined once the
// measuring is over.
class DispatcherThread : public Thread {
public:
    explicit DispatcherThread(Ptr<QueryDispatcher> d) : Thread(String("DNS Resolver")), _d(d) {}
    void run() override
    {
        runDispatcher(*_d, [](const std::exception& e) { fprintf(stderr, "dispatcher: %s\n", e.what()); });
    }

private:
    Ptr<QueryDispatcher> _d;
};

// An answer can arrive through notifySuccess and still carry an error: a status other than 0
// counts as failed.
bool usable(const DnsInfo& a) { return a.GetStatus() == 0; }
// An empty list counts as failed even with status 0, since a generated domain is expected to have
// a mail host.
bool usable(const MailhostList& l) { return l._status == 0 && !l.IsEmpty(); }

// Counts the answers, and separately those that failed or are unusable.
template <class T>
class Counting : public Notifier<T> {
public:
    Counting(std::atomic<int>& done, std::atomic<int>& failed) : _done(done), _failed(failed) {}
    void notifySuccess(const Ptr<const T>& a) override
    {
        // The failure is counted before the answer, here and in notifyFailure. The main thread
        // waits for _done and then reads _failed; the other way round, the last failure could be
        // missed and the run reported with failed=0.
        if (!usable(*a))
            _failed++;
        // This must stay the last use of the counters. Once it reaches the awaited number, the
        // waiting function may return, and its counters on the stack are gone.
        _done++;
    }
    void notifyFailure(const std::exception&) override
    {
        _failed++;
        _done++;
    }

private:
    // References to the counters of the measuring function, so that one pair sums up many
    // notifiers. They are atomic because several dispatcher threads can raise them while the main
    // thread reads.
    std::atomic<int>& _done;
    std::atomic<int>& _failed;
};

using CountingNotifier = Counting<DnsInfo>;
using ListNotifier = Counting<MailhostList>;

// A resolver core together with its running dispatcher threads: constructing one starts them,
// destroying it stops them.
struct Client {
    // The timeout is handed on to the core. The latency test raises it from 5 to 30 for the client
    // that has the silent server.
    Client(std::vector<const char*> servers, int maxInFlight, int dispatchers, int timeout = 5)
        : core(new ConcreteAsyncResolver(nullptr)), floor(new Semaphore(1))
    {
        List<IpAddrItem> l;
        for (const char* s : servers)
            l.Append(new IpAddrItem(IpAddress(StringDsc(s))));
        // The core gets its servers and limits before the first dispatcher is started on it.
        core->configure(l, maxInFlight, timeout, true, false);
        for (int i = 0; i < dispatchers; i++) {
            // Each dispatcher has a socket and an index of its own, while the core and the
            // semaphore are shared. With dispatchers=4, four threads work for one core.
            Ptr<Thread> t(new DispatcherThread(
                Ptr<QueryDispatcher>(new MultiQueryDispatcher(Ptr<DatagramSocket>(new DatagramSocket()), core, floor, i))));
            t->start();
            threads.push_back(t);
        }
    }
    ~Client()
    {
        // Every thread is interrupted and waited for here, so that none still runs when the
        // members it shares are released after this body.
        for (auto& t : threads) {
            t->interrupt();
            t->join();
        }
    }
    Ptr<ConcreteAsyncResolver> core;
    Ptr<Semaphore> floor;
    std::vector<Ptr<Thread>> threads;
};

// The steady clock never goes back, so setting the system time during a run can't distort the
// result.
double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Starts all lookups without waiting for any, then waits for the whole set. The time covers both
// phases, but not the building of the client and its threads.
int throughput(int names, int maxInFlight, int dispatchers)
{
    Client c({"127.0.0.53"}, maxInFlight, dispatchers);
    // Built on the client's core and declared after it, so it is destroyed first.
    CachingResolver cache(*c.core, nullptr);
    std::atomic<int> done{0}, failed{0};
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < names; i++) {
        char name[64];
        // The number makes every name distinct, so no lookup can be served by the cached answer to
        // an earlier one.
        snprintf(name, sizeof name, "n%d.bench.test", i);
        cache.lookupA(name, nullptr, Ptr<Notifier<DnsInfo>>(new CountingNotifier(done, failed)));
    }
    // Failures raise done as well, so failed lookups don't keep the loop waiting. Sleeping leaves
    // the processor to the dispatchers and blurs the end by roughly 0.2 ms, which is little
    // against thousands of lookups.
    while (done.load() < names)
        usleep(200);
    double s = seconds(start);
    printf("oravane throughput: names=%d in-flight=%d dispatchers=%d seconds=%.3f lookups/s=%.0f failed=%d\n", names,
           maxInFlight, dispatchers, s, names / s, failed.load());
    return failed.load() ? 1 : 0;
}

// Runs one lookup and returns its time in milliseconds. The prefix and number form the name:
// "idle" and 3 give idle3.bench.test.
double timeOne(AsyncResolver& r, const char* prefix, int i)
{
    char name[64];
    snprintf(name, sizeof name, "%s%d.bench.test", prefix, i);
    std::atomic<int> done{0}, failed{0};
    auto start = std::chrono::steady_clock::now();
    r.lookupA(name, nullptr, Ptr<Notifier<DnsInfo>>(new CountingNotifier(done, failed)));
    // Yields instead of sleeping, because a sleep would add its own length to a time that is
    // itself short.
    while (done.load() == 0)
        std::this_thread::yield();
    return seconds(start) * 1000.0;
}

// Takes a copy, so sorting leaves the caller's order alone. For an even count it returns the upper
// of the two middle values: of 50 values, the one at index 25. The vector must not be empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int latency(int rounds)
{
    // A server that never answers.
    int silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.54", &a.sin_addr);
    // Nothing ever reads this socket, but it has to be bound: on a closed port the kernel would
    // answer with an ICMP error, and the query would not stay unanswered. Port 53 normally needs
    // privileges to bind.
    if (bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        perror("bind 127.0.0.54:53");
        return 1;
    }
    std::vector<double> idle, behind;
    {
        // The block ends this client, and joins its dispatcher, before the second client starts.
        Client c({"127.0.0.53"}, 2048, 1);
        // The result is dropped, so that the cost of first use doesn't enter the samples. The
        // lookups go to the core directly, without the answer cache.
        timeOne(*c.core, "warm", 0);
        for (int i = 0; i < rounds; i++)
            idle.push_back(timeOne(*c.core, "idle", i));
    }
    {
        // Queries alternate between the silent server and dnsmasq: each
        // measured query starts while the dispatcher waits for the silent one.
        Client c({"127.0.0.54", "127.0.0.53"}, 2048, 1, 30);
        for (int i = 0; i < rounds; i++) {
            std::atomic<int> done{0}, failed{0};
            char silentName[64];
            snprintf(silentName, sizeof silentName, "silent%d.bench.test", i);
            c.core->lookupA(silentName, nullptr,
                            Ptr<Notifier<DnsInfo>>(new CountingNotifier(done, failed)));
            // Gives the dispatcher 2 ms to send the silent query and go back to waiting. Without
            // the pause the measured query could reach it while it is still busy.
            usleep(2000);
            behind.push_back(timeOne(*c.core, "fast", i));
        }
    }
    // Closed only after the second client is gone, so the silent port stays open for as long as
    // its dispatcher may send to it.
    close(silent);
    printf("oravane latency: rounds=%d idle-median-ms=%.3f behind-unanswered-median-ms=%.3f extra-ms=%.3f\n", rounds,
           median(idle), median(behind), median(behind) - median(idle));
    return 0;
}

// Mail-host lists of m<i>.mx.test (MX 10 mx<i>.mx.test), cold and warm.
int mailhosts(int domains, int inFlight)
{
    MultiMailhostResolver front(nullptr);
    List<IpAddrItem> servers, none;
    servers.Append(new IpAddrItem(IpAddress(StringDsc("127.0.0.53"))));
    front.asyncResolver().configure(servers, inFlight, 5, true, false);
    front.setConfig(Ptr<MailhostResolver::Config>(
        new MailhostResolver::Config(Ptr<const StringSet>(new StringSet()), none, true)));
    std::vector<Ptr<Thread>> threads;
    // The front makes its own dispatchers, and their number is fixed at four, whatever the
    // in-flight limit is.
    for (int i = 0; i < 4; i++) {
        threads.push_back(new DispatcherThread(front.newDispatcher(true)));
        threads.back()->start();
    }
    int rc = 0;
    // Both passes ask for the same names, so the second can use what the first left behind. Each
    // pass has its own counters and clock.
    for (const char* pass : {"cold", "warm"}) {
        std::atomic<int> done{0}, failed{0};
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < domains; i++) {
            char name[64];
            snprintf(name, sizeof name, "m%d.mx.test", i);
            front.lookupMailhosts(name, Ptr<Notifier<MailhostList>>(new ListNotifier(done, failed)), nullptr);
        }
        // The warm pass can't begin until every cold list has been reported.
        while (done.load() < domains)
            usleep(100);
        double s = seconds(start);
        printf("oravane mailhosts %s: domains=%d in-flight=%d seconds-to-last=%.4f lists/s=%.0f failed=%d\n", pass, domains,
               inFlight, s, domains / s, failed.load());
        // One failed pass is enough to make the exit status 1, even if the other one succeeded.
        rc |= failed.load() ? 1 : 0;
    }
    for (auto& t : threads) {
        t->interrupt();
        t->join();
    }
    return rc;
}

}  // namespace

// A first argument other than mailhosts or latency runs the throughput test, and missing numbers
// take the defaults given here.
int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "throughput";
    if (mode == "mailhosts")
        return mailhosts(argc > 2 ? atoi(argv[2]) : 1000, argc > 3 ? atoi(argv[3]) : 2048);
    if (mode == "latency")
        return latency(argc > 2 ? atoi(argv[2]) : 50);
    return throughput(argc > 2 ? atoi(argv[2]) : 50000, argc > 3 ? atoi(argv[3]) : 2048, argc > 4 ? atoi(argv[4]) : 4);
}
