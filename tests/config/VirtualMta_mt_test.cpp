// Rotation of pools and of virtual MTAs' source addresses under many threads:
// every caller gets a different position in turn, none is lost or repeated.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "config/VirtualMta.h"
#include "config/VirtualMtaPool.h"
#include "support/TestThread.h"

namespace {

constexpr int threads = 8;
// 8 threads times 3000 calls make 24000, which both 6 pool members and 4 addresses divide evenly:
// 4000 and 6000 turns each. Other values need the same property, or the equal counts and the final
// checks for the first entry no longer hold.
constexpr int callsPerThread = 3000;

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Runs body(thread index) on `threads` threads started together.
template <class F>
void runTogether(F body)
{
    // Start gate: each thread counts itself in and then yields until the count reaches the full
    // number, so no thread can finish its calls before the last one has started.
    std::atomic<int> ready{0};
    std::vector<Ptr<FnThread>> running;
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value because the loop goes on changing; the gate and the body
        // are captured by reference.
        running.push_back(startThread([&, t] {
            ready.fetch_add(1);
            while (ready.load() < threads)
                std::this_thread::yield();
            body(t);
        }));
    }
    // The threads use locals of this function and of its caller by reference, so they must be
    // joined before it returns.
    for (auto& t : running)
        t->join();
}

TEST(VirtualMtaRotationMtTest, PoolHandsOutEachMemberEquallyAcrossThreads)
{
    Ptr<VirtualMtaPool> pool(new VirtualMtaPool());
    const std::vector<std::string> members = {"a", "b", "c", "d", "e", "f"};
    for (const auto& m : members)
        pool->addVirtualMta(m.c_str());

    // One list per thread, sized beforehand, so the threads append without a lock and never touch
    // each other's list.
    std::vector<std::vector<std::string>> got(threads);
    runTogether([&](int t) {
        for (int i = 0; i < callsPerThread; ++i) {
            got[t].push_back(str(pool->getNextVirtualMta()->getString()));
            // Mixes in lookups of the first member, which must stay the same and must not use up a
            // turn while other threads rotate.
            if (i % 100 == 0) {
                EXPECT_EQ("a", str(pool->getFirstVirtualMta()->getString()));
            }
        }
    });
    std::map<std::string, int> counts;
    for (const auto& list : got)
        for (const auto& n : list)
            ++counts[n];
    ASSERT_EQ(members.size(), counts.size());
    for (const auto& m : members)
        EXPECT_EQ(threads * callsPerThread / static_cast<int>(members.size()), counts[m]) << m;
    // One shared sequence: the next call continues where the threads stopped.
    EXPECT_EQ("a", str(pool->getNextVirtualMta()->getString()));
}

TEST(VirtualMtaRotationMtTest, SourceAddressesRotateAcrossThreads)
{
    Ptr<VirtualMta> vmta(new VirtualMta("mt"));
    List<IpAddrItem> local(true, true);
    for (const char* a : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"})
        local.Append(new IpAddrItem(IpAddress(StringDsc(a))));
    ArgList args;
    args.append("", "192.0.2.0/24");
    args.append("", "out.example.com");
    vmta->set("smtp-source-host", args, local, nullptr, nullptr);
    List<SMTPHostItem> none(true, true);
    // Completes the virtual MTA before the threads start. The source host line supplied a host
    // name, so the global one is not used.
    vmta->inheritFromGlobal("global.example.com", none, nullptr, nullptr);

    std::vector<std::map<std::string, int>> counts(threads);
    runTogether([&](int t) {
        for (int i = 0; i < callsPerThread; ++i) {
            SMTPHost h = vmta->getLocalHost();
            ++counts[t][str(h.address.toString())];
            if (i % 100 == 0) {
                EXPECT_EQ("out.example.com", str(vmta->getHostname(h.address)));
            }
        }
    });
    std::map<std::string, int> total;
    for (const auto& c : counts)
        for (const auto& [addr, n] : c)
            total[addr] += n;
    ASSERT_EQ(4u, total.size());
    for (const auto& [addr, n] : total)
        EXPECT_EQ(threads * callsPerThread / 4, n) << addr;
    // 24000 calls are 6000 full rounds of four addresses, so the next call is back at the first
    // one.
    EXPECT_EQ("192.0.2.1", str(vmta->getLocalHost().address.toString()));
}

}  // namespace
