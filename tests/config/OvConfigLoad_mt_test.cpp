// Loads running on several threads at once, each publishing its result,
// while readers take the current configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "config/NullTraceSink.h"
#include "config/OvConfig.h"
#include "support/TestThread.h"

namespace {

// The writers wait until this many readers have started, so it is both the number of reader
// threads and the value "ready" has to reach.
constexpr int readers = 4;
// Three writers: a thousand loads published while the readers run.
constexpr int loadsPerWriter = 334;

// Copies by length, so the text need not end in a null character.
std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// A root whose configuration is told apart by its letter: host name
// "<letter>.example.com", <spools> spool locations and that many listeners.
struct Variant {
    std::string letter;
    unsigned spools;
};

// For {"b", 2} the text names host b.example.com, spools /var/spool/orvn-b0 and orvn-b1, and
// listeners on ports 2500 and 2501. The log file line is the same for every variant.
std::string configText(const Variant& v)
{
    std::string text = "host-name " + v.letter + ".example.com\nlog-file /var/log/orvn/orvn.log\n";
    for (unsigned i = 0; i < v.spools; ++i) {
        text += "spool /var/spool/orvn-" + v.letter + std::to_string(i) + "\n";
        text += "smtp-listener 0.0.0.0:" + std::to_string(2500 + i) + "\n";
    }
    return text;
}

// The letter of a whole configuration; "?" when its parts disagree.
std::string check(const OvConfig& c)
{
    const std::string host = str(c.getHostName());
    const std::string letter = host.substr(0, host.find('.'));
    const unsigned spools = c.getSpoolLocations().Count();
    // The text sets neither the notify address nor a name server. The address has to follow from
    // the host name of the same load, and the one server comes from resolv.conf.
    if (str(c.getNotifyFrom()) != "monitor@" + host || c.getSmtpListeners().Count() != spools ||
        c.getNameServers().Count() != 1 || !c.getNamedSources()->get(SSTR("{auth}")))
        return "?";
    // Ties the letter to its spool count, so host b with three spools counts as a mixture even
    // though each part is valid alone.
    if (!((letter == "a" && spools == 1) || (letter == "b" && spools == 2) || (letter == "c" && spools == 3)))
        return "?";
    return letter;
}

}  // namespace

TEST(OvConfigLoadMtTest, ConcurrentLoadsPublishOnlyWholeConfigurations)
{
    const std::vector<Variant> variants = {{"a", 1}, {"b", 2}, {"c", 3}};
    ConfigDir dir;
    std::vector<std::string> roots;
    for (const Variant& v : variants) {
        roots.push_back(dir.root + "/" + v.letter + "/");
        ::chmod(dir.write(v.letter + "/config-defaults", "").c_str(), 0600);
        ::chmod(dir.write(v.letter + "/config", configText(v)).c_str(), 0600);
    }
    const std::string resolv = dir.write("resolv.conf", "domain example.net\nnameserver 192.0.2.53\n");

    // Each call makes its own address list, file system and sink. The threads share only "roots"
    // and "resolv", which stay unchanged from here on.
    auto load = [&](size_t which) {
        List<IpAddrItem> none;
        return OvConfig::loadConfig(CString(roots[which].c_str()), Ptr<FileSystem>(new RealFileSystem()), none,
                                    Ptr<TraceSink>(new NullTraceSink()), CString(resolv.c_str()));
    };
    // Readers dereference the current configuration without a null check, so one has to be
    // published before they start.
    OvConfig::setCurrent(load(0));

    std::atomic<bool> done{false};
    std::atomic<int> ready{0};
    std::atomic<int> faults{0};
    std::atomic<long> reads{0};
    std::vector<Ptr<FnThread>> running;
    for (int t = 0; t < readers; ++t) {
        running.push_back(startThread([&] {
            ready.fetch_add(1);
            // The body runs before "done" is tested, so each reader makes at least one check
            // however late it is scheduled.
            do {
                // One pointer is kept for the whole check, so all parts come from the same object
                // even if a writer publishes another meanwhile.
                Ptr<const OvConfig> c = OvConfig::getCurrent();
                if (check(*c) == "?")
                    faults.fetch_add(1);
                reads.fetch_add(1);
            } while (!done.load());
        }));
    }
    std::vector<Ptr<FnThread>> writers;
    for (size_t w = 0; w < variants.size(); ++w) {
        // "w" is captured by value because the loop changes it while the threads run; everything
        // else is captured by reference and outlives the joins below.
        writers.push_back(startThread([&, w] {
            while (ready.load() < readers)
                std::this_thread::yield();
            for (int i = 0; i < loadsPerWriter; ++i) {
                Ptr<OvConfig> c = load(w);
                // Each load sees only its own files.
                if (check(*c) != variants[w].letter)
                    faults.fetch_add(1);
                OvConfig::setCurrent(c);
            }
        }));
    }
    for (auto& t : writers)
        t->join();
    // Set only after the writers have been joined, so the readers keep checking throughout the
    // publishing.
    done.store(true);
    for (auto& t : running)
        t->join();

    EXPECT_EQ(0, faults.load());
    EXPECT_GT(reads.load(), 0);
    EXPECT_NE("?", check(*OvConfig::getCurrent()));
    // Leaves no current configuration behind for other tests in the same program.
    OvConfig::setCurrent(Ptr<const OvConfig>());
}
