// The two other ways in, measured by hand:
//   DummySink_bench serve <port> <seconds>  the dummy SMTP listener and its
//                                           workers, for an outside load such
//                                           as smtp-source; prints the
//                                           messages counted;
//   DummySink_bench pickup <files> [dir]    that many plain pickup files,
//                                           generated in a temporary folder
//                                           (below dir when given), taken
//                                           into a real spool and the queues.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/FileSystem.h"
#include "config/OvConfig.h"
#include "daemon/ov_listener.h"
#include "io/TraceSink.h"
#include "queue/ColdVmtaRerouter.h"
#include "runtime/TrafficStats.h"
#include "runtime/WorkerPool.h"
#include "runtime/ov.h"
#include "runtime/ov_thread.h"
#include "smtp/DummySmtpThread.h"
#include "smtp/PickupThread.h"
#include "spool/ov_spool.h"

namespace {

namespace fs = std::filesystem;

// Measures two ways for mail to enter the program. In serve mode a listener hands connections to
// pooled workers, while the main thread samples the process-wide message counter until the time is
// up or a signal sets this flag. In pickup mode a complete configuration, spool and set of message
// files are built in a temporary folder, and the main thread scans that folder itself until it is
// empty. Both modes publish their configuration as the current one before any mail is taken in.
volatile sig_atomic_t gStop = 0;
// Setting a sig_atomic_t flag is among the few things a signal handler may do. The sampling loop
// in serve checks it about once a millisecond.
extern "C" void onSignal(int)
{
    gStop = 1;
}

// getStats fills five sets of figures at once; only the totals are used, and the other four are
// just places for it to write to.
int32_t inboundMessages()
{
    OvTrafficData totals, a, b, c, d;
    gTrafficStats.getStats(totals, a, b, c, d);
    return totals.inMessages;
}

// The rate is taken over the busy span, from the first sample that shows a message to the last one
// that shows a change. Waiting for the outside load to start, and idling after it, don't count.
int serve(int port, int seconds)
{
    Ptr<OvConfig> config(new OvConfig("/etc/orvn/", Ptr<FileSystem>(new RealFileSystem())));
    OvConfig::setCurrent(Ptr<const OvConfig>(config));
    WorkerPool pool(&DummySmtpThread::New, OvThreads::getThreadGroup(), gMainLog.getTraceSink());
    pool.setMaximum(800);
    Ptr<DummyListenerThread> listener(
        new DummyListenerThread(InetSocketAddress(IpAddress(htonl(INADDR_LOOPBACK)), port), false, &pool));
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    listener->start();
    auto start = std::chrono::steady_clock::now();
    int32_t last = 0;
    // -1 means that no message has been seen yet. Later it holds the count of the first non-zero
    // sample, which is subtracted because those messages came before firstTime: 3 at first and
    // 1003 two seconds later give 500 messages/s.
    int32_t first = -1;
    auto firstTime = start;
    auto lastTime = start;
    while (!gStop && std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
        usleep(1000);
        int32_t now = inboundMessages();
        if (first < 0 && now > 0) {
            first = now;
            firstTime = std::chrono::steady_clock::now();
        }
        // lastTime moves only when the count does, which cuts off the quiet tail.
        if (now != last) {
            last = now;
            lastTime = std::chrono::steady_clock::now();
        }
    }
    // The listener works with a pointer to the pool, so it is stopped and joined before the pool
    // is shut down.
    listener->interrupt();
    listener->join();
    double busy = std::chrono::duration<double>(lastTime - firstTime).count();
    // The busy span is 0 when no message came or when all came within one sample; the rate is then
    // printed as 0 instead of dividing by zero.
    printf("messages %d, worker threads built %lld, busy %.3f s, %.0f messages/s\n", last,
           static_cast<long long>(pool.getStartedWorkers()), busy, busy > 0 ? (last - first) / busy : 0.0);
    pool.shutdown();
    return 0;
}

// Drops what is traced while the configuration loads, so it doesn't mix with the result.
class QuietSink : public TraceSink {
public:
    void writeLines(const StringDsc&) override {}
};

// Replaces an existing file; the folder must exist. The stream is flushed and closed on return, so
// a reader sees the whole content.
void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Returns 0 only if no file ended up in the bad folder.
int pickup(long files, const char* parent)
{
    std::string base = std::string(parent) + "/orvn_pickup_bench_XXXXXX";
    // mkdtemp writes the final name over the X characters, which is why it gets the string's own
    // buffer. From here on base names the real folder.
    if (!mkdtemp(base.data())) {
        perror("mkdtemp");
        return 1;
    }
    std::string root = base + "/";
    for (const char* d : {"spool", "pickup", "bad"})
        fs::create_directories(root + d);
    writeFile(root + "config-defaults", "");
    // Switching sync-msg-create off keeps the syncing of message files out of the measured time.
    writeFile(root + "config", "host-name mx.example.com\nlog-file " + root + "log\nspool " + root +
                                   "spool\nsync-msg-create no\n");
    // The address comes from a range reserved for documentation, so no real name server is named.
    writeFile(root + "resolv.conf", "nameserver 192.0.2.53\n");
    chmod((root + "config").c_str(), 0600);
    chmod((root + "config-defaults").c_str(), 0600);
    List<IpAddrItem> none;
    Ptr<OvConfig> config = OvConfig::loadConfig(CString(root.c_str()), Ptr<FileSystem>(new RealFileSystem()), none,
                                                Ptr<TraceSink>(new QuietSink()),
                                                CString((root + "resolv.conf").c_str()));
    OvConfig::setCurrent(Ptr<const OvConfig>(config));
    ColdVmtaRerouter::getInstance()->configure(Ptr<const OvConfig>(config));
    gSpool.setOwner(-1, -1);
    gSpool.reloadConfig(Ptr<const OvConfig>(config));
    String error;
    // Comes after the configuration is published and given to the spool. The reason for a failure
    // is returned in the error text.
    if (!gSpool.initializePhase1(error, Ptr<const OvConfig>(config))) {
        fprintf(stderr, "spool: %s\n", error.c_str());
        return 1;
    }

    std::string body(2000, 'x');
    for (long i = 0; i < files; ++i)
        writeFile(root + "pickup/m" + std::to_string(i),
                  "x-sender: sender@origin.example\nx-receiver: r" + std::to_string(i % 50) +
                      "@dest" + std::to_string(i % 7) + ".example\nSubject: message " + std::to_string(i) + "\n\n" +
                      body + "\n");

    // The thread is never started. Its scan method is called from here, so the measured time has
    // no pauses between scans other than those within scan itself.
    PickupThread thread(StringDsc((root + "pickup/").c_str()), StringDsc((root + "bad/").c_str()));
    Ptr<const OvConfig> snapshot(config);
    auto start = std::chrono::steady_clock::now();
    int scans = 0;
    // One scan need not take every file, so scanning goes on until the folder is empty, and the
    // number of scans is reported too.
    while (!fs::is_empty(root + "pickup")) {
        thread.scan(snapshot);
        ++scans;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Counts the entries by walking the folder to its end. This has to happen before the whole
    // tree is removed below.
    long bad = std::distance(fs::directory_iterator(root + "bad"), fs::directory_iterator());
    printf("pickup: %ld files (2 KiB, sync-msg-create off) in %.3f s over %d scans: %.0f files/s, %ld bad\n", files,
           seconds, scans, files / seconds, bad);
    fs::remove_all(base);
    return bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // Called ahead of both modes, before any thread is started.
    Thread::ensureReadyForMultipleThreads();
    gMainLog.OpenStdout();
    if (argc == 4 && strcmp(argv[1], "serve") == 0)
        return serve(atoi(argv[2]), atoi(argv[3]));
    if (argc >= 3 && strcmp(argv[1], "pickup") == 0)
        return pickup(atol(argv[2]), argc > 3 ? argv[3] : "/tmp");
    // Status 2 marks a wrong command line, as opposed to 1 for a failed run.
    fprintf(stderr, "usage: %s serve <port> <seconds> | pickup <files> [dir]\n", argv[0]);
    return 2;
}
