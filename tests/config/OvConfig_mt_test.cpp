// Publishing configurations while other threads take and read them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/OvConfig.h"
#include "support/TestThread.h"

namespace {

// Each reader checks whole snapshots in a loop while one publisher, the test's own thread,
// replaces them.
constexpr int readers = 6;
constexpr int publishes = 1000;

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Configuration number i: host name "h<i>.example.com" and i % 4 + 1 source
// hosts that all carry that name, with the addresses 10.0.0.1 upwards.
Ptr<OvConfig> numbered(int i)
{
    Ptr<OvConfig> c(new OvConfig("/etc/orvn/", Ptr<FileSystem>(new RealFileSystem())));
    std::string name = "h" + std::to_string(i) + ".example.com";
    c->setHostName(name.c_str());
    for (int h = 0; h < i % 4 + 1; ++h)
        c->addSmtpSourceHost(SMTPHost(name.c_str(), IpAddress(htonl(0x0A000001u + uint32_t(h)))));
    return c;
}

// The number of a whole configuration; -1 when its parts disagree.
int check(const OvConfig& c)
{
    std::string name = str(c.getHostName());
    // stoi stops at the first character that is not a digit, so "h12.example.com" gives 12;
    // rebuilding the name on the next line catches a damaged tail.
    int i = std::stoi(name.substr(1));
    if (name != "h" + std::to_string(i) + ".example.com")
        return -1;
    const List<SMTPHostItem>& hosts = c.getSmtpSourceHosts();
    if (hosts.Count() != uint32_t(i % 4 + 1))
        return -1;
    uint32_t expected = 0x0A000001u;
    for (const SMTPHostItem* h = hosts.First(); h; h = hosts.Next(h), ++expected) {
        if (str(h->hostName) != name || h->address.address != htonl(expected))
            return -1;
    }
    return i;
}

}  // namespace

TEST(OvConfigMtTest, ReadersSeeOnlyWholeConfigurationsWhilePublishing)
{
    // Readers dereference getCurrent() as soon as they start, so a configuration has to be
    // published first.
    OvConfig::setCurrent(numbered(0));
    std::atomic<bool> done{false};
    std::atomic<int> ready{0};
    std::atomic<int> faults{0};
    std::atomic<long> reads{0};
    std::vector<Ptr<FnThread>> running;
    for (int t = 0; t < readers; ++t) {
        running.push_back(startThread([&] {
            ready.fetch_add(1);
            int last = 0;
            // Held for the whole run while the publisher replaces the current object, to show that
            // replacing it does not destroy it for a holder.
            Ptr<const OvConfig> kept = OvConfig::getCurrent();
            const int keptNumber = check(*kept);
            // The body runs before done is tested, so each reader checks at least one
            // configuration even if publishing has already finished.
            do {
                Ptr<const OvConfig> c = OvConfig::getCurrent();
                int i = check(*c);
                // Whole, and never older than one seen before (one publisher).
                if (i < last)
                    faults.fetch_add(1);
                // last starts at 0, so the -1 that check() returns for a mixed configuration has
                // been counted as a fault above as well.
                last = i;
                c->getNextSmtpSource();
                reads.fetch_add(1);
            } while (!done.load());
            // The snapshot taken first is still intact.
            if (check(*kept) != keptNumber)
                faults.fetch_add(1);
        }));
    }
    // Publishing waits until all readers run, so that the two overlap.
    while (ready.load() < readers)
        std::this_thread::yield();
    for (int i = 1; i <= publishes; ++i)
        OvConfig::setCurrent(numbered(i));
    done.store(true);
    for (auto& t : running)
        t->join();

    EXPECT_EQ(0, faults.load());
    EXPECT_GT(reads.load(), 0);
    // After the joins the readers' own references are gone, which makes the exact counts below
    // predictable.
    Ptr<const OvConfig> last = OvConfig::getCurrent();
    EXPECT_EQ(publishes, check(*last));
    EXPECT_EQ(2, last->getRefCount());  // the published reference and ours
    OvConfig::setCurrent(Ptr<const OvConfig>());
    EXPECT_EQ(1, last->getRefCount());
}

TEST(OvConfigMtTest, SmtpSourceRotationIsSharedBySnapshot)
{
    Ptr<OvConfig> c = numbered(3);  // four source hosts
    constexpr int threads = 8;
    constexpr int calls = 2000;
    std::atomic<int> counts[4] = {};
    std::atomic<int> ready{0};
    std::vector<Ptr<FnThread>> running;
    for (int t = 0; t < threads; ++t) {
        running.push_back(startThread([&] {
            ready.fetch_add(1);
            // Holds the threads back until all eight have started, so that their calls compete.
            while (ready.load() < threads)
                std::this_thread::yield();
            for (int n = 0; n < calls; ++n) {
                SMTPHost h = c->getNextSmtpSource();
                counts[ntohl(h.address.address) - 0x0A000001u].fetch_add(1);
            }
        }));
    }
    for (auto& t : running)
        t->join();
    // Strict round robin: every host handed out equally often.
    for (auto& n : counts)
        EXPECT_EQ(threads * calls / 4, n.load());
    // 8 * 2000 = 16000 calls are 4000 full turns over four hosts, so the next call hands out the
    // first host again.
    EXPECT_EQ("10.0.0.1", str(c->getNextSmtpSource().address.toString()));
}
