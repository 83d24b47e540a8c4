// The console pages served from several threads while recipients with job
// ids enter and leave the queues: every answer is a whole page or document.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console/ConsoleTestSupport.h"
#include "console/HomeServlet.h"
#include "console/JobsServlet.h"
#include "console/PagesFixture.h"
#include "console/StatusServlet.h"
#include "console/VmtasServlet.h"
#include "queue/QueueFixture.h"

namespace {

using PagesMt = PagesFixture;

// Two producers keep changing the queues while two readers fetch the pages, so a page is often
// built while the data behind it moves.
TEST_F(PagesMt, PagesWhileRecipientsEnterAndLeave)
{
    const char* domains[] = {"a.pages.mt.test", "b.pages.mt.test", "c.pages.mt.test"};
    const char* vmtas[] = {"v1", "v2"};
    const char* jobs[] = {"j1", "j2", "j3"};
    // The producers run until this is set, which happens only after the readers are done, so the
    // queues change during the whole reading phase.
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < 2; ++t) {
        // t is copied because the loop changes it while the thread runs; the rest is shared by
        // reference and outlives the joins below.
        producers.emplace_back([&, t] {
            Ptr<Message> m = makeMessage(2048, 1);
            for (int i = 0; !stop; ++i) {
                // The remainders walk through all pairs of domain and virtual MTA, with the second
                // thread one domain ahead: at i = 0 the threads use a and b, both with v1.
                Ptr<ConcreteEmailQueue> q = gQueues.getQueue(StringDsc(domains[(i + t) % 3]), StringDsc(vmtas[i % 2]));
                List<Recipient> rcpts;
                // Two neighbouring job ids are entered per round, so jobs overlap between rounds:
                // i = 2 gives j3 and j1.
                for (const char* job : {jobs[i % 3], jobs[(i + 1) % 3]}) {
                    RcptSpec spec{"x@mt.test"};
                    spec.jobId = job;
                    rcpts.Append(makeRecipient(m, spec));
                }
                enterAndTakeOne(q.get(), rcpts);
            }
        });
    }

    struct Page {
        const char* target;
        // A page that was cut short would lack this text at its end.
        const char* ending;
    };
    const Page pages[] = {
        {"", "</html>\n"},
        {"status", "</html>\n"},
        {"vmtas", "</html>\n"},
        {"jobs", "</html>\n"},
        {"status?format=xml", "</succ></rsp>"},
        {"vmtas?format=xml", " virtual MTAs.</succ></rsp>"},
        {"jobs?format=xml", " jobs.</succ></rsp>"},
    };
    std::atomic<int> answered{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            // Each reader has its own servlets, so the threads meet only in the data the pages
            // read.
            StatusServlet status;
            HomeServlet home;
            VmtasServlet vmtasPage;
            JobsServlet jobsPage;
            // Runs parallel to pages: servlets[k] answers pages[k]. A page added to one array has
            // to be added to the other, and the 7 below changed with them.
            HttpServlet* servlets[] = {&home, &status, &vmtasPage, &jobsPage, &status, &vmtasPage, &jobsPage};
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
            for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
                size_t k = static_cast<size_t>(i) % 7;
                consoletest::Answer a = consoletest::parseAnswer(consoletest::runServlet(
                    *servlets[k], std::string("GET /") + pages[k].target + " HTTP/1.0\r\n\r\n"));
                std::string ending = pages[k].ending;
                // The size is compared first, since the subtraction would wrap around for a body
                // shorter than the ending.
                bool whole = a.statusLine == "HTTP/1.1 200 Ok" && a.body.size() >= ending.size() &&
                             a.body.compare(a.body.size() - ending.size(), ending.size(), ending) == 0;
                EXPECT_TRUE(whole) << pages[k].target << ": " << a.statusLine << "\n" << a.body;
                ++answered;
            }
        });
    }
    for (std::thread& t : readers)
        t.join();
    // The flag has to be set between the two rounds of joins, as the producers do not return
    // without it.
    stop = true;
    for (std::thread& t : producers)
        t.join();
    // Keeps the test from passing when the readers got hardly any answers in their 400 ms.
    EXPECT_GT(answered.load(), 7);
}

}  // namespace
