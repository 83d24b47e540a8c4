// Cold virtual-MTA rerouting beside the counters' state file: recipients are
// rerouted while a large table of counters is saved or loaded, and the file
// still holds every counter; cold choices made at once on several threads
// are each saved, and none passes the limit.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "io/File.h"
#include "io/SecurityAttr.h"
#include "queue/ColdVmtaRerouter.h"
#include "queue/QueueFixture.h"
#include "queue/RegistryFixture.h"
#include "support/TestThread.h"

namespace {

std::string coldConfig()
{
    return coldVmtaConfigText() + "<domain warm.test>\nmax-cold-virtual-mta-msg 1000000000/day\n</domain>\n";
}

TEST(ColdVmtaRerouterMtTest, ReroutingGoesOnWhileTheCountersAreSavedAndLoaded)
{
    const int domains = 100000;
    ConfigDir dir;
    Ptr<OvConfig> config = loadTestConfig(dir, coldConfig());
    Ptr<ColdVmtaRerouter> rerouter(new ColdVmtaRerouter());
    rerouter->configure(Ptr<const OvConfig>(config));
    const std::string path = dir.root + "/cold-vmtas.state";
    {
        std::ofstream out(path);
        out << "2," << NumericTime::localTime().format().c_str() << "\n";
        for (int i = 0; i < domains; ++i)
            out << "d" << i << ".test/v1,c1,1\n";
    }
    Ptr<File> file(new File(StringDsc(path.c_str())));
    Ptr<Message> message = makeMessage(100, 1);
    Ptr<StringObject> v1(new StringObject(SSTR("v1")));
    auto reroute = [&] {
        std::unique_ptr<Recipient> r(makeRecipient(message, RcptSpec{"a@warm.test"}));
        r->setVirtualMta(v1);
        rerouter->rerouteIfBelowLimit(r.get());
    };

    // Only the copy, or the change to what was read, is made under the
    // rerouter's monitor.
    Stall load = stallBeside([&] { rerouter->readObject(file); }, reroute);
    EXPECT_LT(load.longest * 2, load.work) << load.longest.count() << " of " << load.work.count() << " us";
    Stall save = stallBeside([&] { rerouter->writeObject(file, Ptr<const SecurityAttr>(new SecurityAttr(0640))); },
                             reroute);
    // The copy of the counts is about as much work as their text.
    EXPECT_LT(save.longest * 4, save.work * 3) << save.longest.count() << " of " << save.work.count() << " us";

    // The file holds every counter loaded, and warm.test's.
    std::ifstream in(path);
    std::stringstream saved;
    saved << in.rdbuf();
    const std::string text = saved.str();
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    EXPECT_EQ(static_cast<size_t>(domains) + 1 + 2, lines);
    EXPECT_NE(std::string::npos, text.find("\nd99999.test/v1,c1,1\n"));
    EXPECT_NE(std::string::npos, text.find("\nwarm.test/v1,c2,"));
}

TEST(ColdVmtaRerouterMtTest, ColdChoicesOnSeveralThreadsAreEachSavedAndStayWithinTheLimit)
{
    ConfigDir dir;
    Ptr<OvConfig> config =
        loadTestConfig(dir, coldVmtaConfigText() + "<domain warm.test>\nmax-cold-virtual-mta-msg 10/day\n</domain>\n");
    Ptr<ColdVmtaRerouter> rerouter(new ColdVmtaRerouter());
    rerouter->configure(Ptr<const OvConfig>(config));
    const std::string path = dir.root + "/cold-vmtas.state";
    Ptr<File> file(new File(StringDsc(path.c_str())));
    rerouter->restore(file);
    Ptr<Message> message = makeMessage(100, 1);
    Ptr<StringObject> v1(new StringObject(SSTR("v1")));
    std::atomic<int> cold{0};
    std::vector<Ptr<FnThread>> threads;
    for (int t = 0; t < 4; ++t)
        threads.push_back(startThread([&] {
            for (int i = 0; i < 15; ++i) {
                std::unique_ptr<Recipient> r(makeRecipient(message, RcptSpec{i % 3 ? "a@warm.test" : "a@plain.test"}));
                r->setVirtualMta(v1);
                rerouter->rerouteIfBelowLimit(r.get());
                if (!r->getVariable(SSTR("*vmta"))->getString().equals(SSTR("v1")))
                    ++cold;
            }
        }));
    for (Ptr<FnThread>& t : threads)
        t->join();
    // 40 recipients of warm.test, 10 for each of the two cold ones.
    EXPECT_EQ(20, cold.load());
    // The file holds what was handed out.
    Ptr<ColdVmtaRerouter> reread(new ColdVmtaRerouter());
    reread->configure(Ptr<const OvConfig>(config));
    reread->readObject(file);
    auto lines = [](const Ptr<ColdVmtaRerouter>& of) {
        std::stringstream dump(of->dbgDump().c_str());
        std::vector<std::string> out;
        for (std::string line; std::getline(dump, line);)
            out.push_back(line);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(lines(rerouter), lines(reread));
    const std::vector<std::string> counts = lines(reread);
    EXPECT_NE(counts.end(), std::find(counts.begin(), counts.end(), "warm.test/v1 c1 10"));
    EXPECT_NE(counts.end(), std::find(counts.begin(), counts.end(), "warm.test/v1 c2 10"));
}

}  // namespace
