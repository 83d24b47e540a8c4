// The recipient listing and the registry's listings beside other threads:
// a listing reads a message's spool file once and without its domain's
// lock, lists merged subjects per recipient, succeeds while deliveries
// finish the messages it copied, and a listing that waits for a busy
// domain keeps no new domain from being made.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "config/NullTraceSink.h"
#include "control/CommandTestSupport.h"
#include "control/CommandThread.h"
#include "control/SortedQueueStatsList.h"
#include "queue/QueueFixture.h"
#include "queue/RegistryFixture.h"
#include "spool/SpoolFileReader.h"
#include "spool/SpoolFileWriter.h"
#include "spool/SpoolFixture.h"
#include "support/TextOutput.h"

namespace {

using cmdtest::str;
using spoolfix::SpoolEnv;

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class ListingMt : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_env.start()) << _env.error; }
    void TearDown() override
    {
        takeAllQueued([](ConcreteEmailQueue*, Recipient*) {});
        clearAllSchedules();
    }

    // Stores one message with the Subject line given for the recipients
    // r0@<domain> ... and enters them into domain/vmta; with merge, each
    // recipient's variable "name" is n0, n1, ...; the message.
    static Ptr<Message> store(SpoolFileWriter& w, const char* domain, const char* vmta, const char* subject,
                              int recipients, bool merge = false)
    {
        Ptr<Message> m = gSpool.newMessage(0);
        w.open(m);
        w.setMailmerge(merge);
        w.setOriginator(SSTR("s@x.example"));
        for (int i = 0; i < recipients; ++i) {
            Recipient* r = w.newRecipient();
            r->address = String("r").append(i).append('@').append(domain);
            if (merge) {
                r->defineVariable(SSTR("name"), String("n").append(i));
                r->defineVariable(SSTR("*parts"), SSTR("1"));
            }
            w.addRecipient(r);
            delete r;
        }
        if (merge)
            w.beginPart(1);
        w.writeln(String("Subject: ").append(subject));
        w.writeln(SSTR(""));
        w.writeln(SSTR("body"));
        Ptr<SpoolFileWriter::RecipientList> stored = w.close(nullptr, nullptr);
        List<Recipient> mine;
        mine.AppendFrom(stored->list);
        for (Recipient* r = mine.First(); r; r = mine.Next(r))
            r->entryTime = BinaryTime(1700000000);
        gQueues.getQueue(StringDsc(domain), StringDsc(vmta))->enter(mine);
        return m;
    }

    static std::string list(const char* queue)
    {
        std::unique_ptr<ArgList> args = cmdtest::argsOf({{"queue", queue}, {"maxItems", "100000"}});
        TextOutput out;
        CommandThread::doListQueue(out, *args);
        return out.text;
    }

    KeepMainLog _log;
    ConfigDir _config;
    PublishedConfig _published{loadTestConfig(_config, registryConfigText())};
    SpoolEnv _env;
    SpoolFileWriter _writer;
};

TEST_F(ListingMt, ASpoolFileIsReadOncePerMessageAndWithoutTheDomainsLock)
{
    Ptr<Message> plain = store(_writer, "once.mt.test", "v1", "plain", 200);
    store(_writer, "once.mt.test", "v1", "Hi [name]", 2, true);
    Ptr<ConcreteEmailQueue> q = gQueues.findQueue(SSTR("once.mt.test"), SSTR("v1"));
    ASSERT_TRUE(q);

    int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, plain->spoolFile.fileName.c_str(), IN_OPEN), 0);
    // At the first open of the plain message's file, its domain's lock is
    // tried; then every open is counted.
    std::atomic<bool> listed{false};
    std::atomic<int> opens{0};
    std::atomic<int> lockFree{-1};
    std::thread watcher([&] {
        for (;;) {
            struct pollfd p = {watch, POLLIN, 0};
            if (::poll(&p, 1, listed ? 0 : 100) <= 0) {
                if (listed)
                    return;
                continue;
            }
            alignas(struct inotify_event) char buffer[4096];
            ssize_t n = ::read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
                if ((e->mask & IN_OPEN) && opens++ == 0) {
                    bool free = q->getDomain().getMutex().tryLock();
                    if (free)
                        q->getDomain().getMutex().unlock();
                    lockFree = free ? 1 : 0;
                }
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            }
        }
    });
    std::string text = list("once.mt.test/v1");
    // The last opens are reported before the watcher is told to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listed = true;
    watcher.join();
    ::close(watch);

    EXPECT_EQ(202, count(text, "<msg>"));
    EXPECT_EQ(200, count(text, "<header_subject>plain</header_subject>"));
    EXPECT_EQ(1, count(text, "<header_subject>Hi n0</header_subject>"));
    EXPECT_EQ(1, count(text, "<header_subject>Hi n1</header_subject>"));
    EXPECT_EQ(1, opens.load());
    EXPECT_EQ(1, lockFree.load());
}

TEST_F(ListingMt, ListingsSucceedWhileDeliveriesFinishTheMessagesTheyCopied)
{
    // Messages of three recipients, every other one a mail merge: one
    // thread adds them, two deliver them from the head of the queue as the
    // listings read them.
    for (int i = 0; i < 200; ++i)
        store(_writer, "churn.mt.test", "v1", "churn", 3, i % 2 == 0);
    Ptr<ConcreteEmailQueue> q = gQueues.findQueue(SSTR("churn.mt.test"), SSTR("v1"));
    ASSERT_TRUE(q);
    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    std::thread producer([&] {
        SpoolFileWriter writer;
        for (int i = 0; !stop; ++i)
            store(writer, "churn.mt.test", "v1", "churn", 3, i % 2 == 0);
    });
    std::vector<std::thread> deliveries;
    for (int t = 0; t < 2; ++t) {
        deliveries.emplace_back([&] {
            Ptr<TraceSink> trace(new NullTraceSink());
            while (!stop) {
                // A delivery that ends at once: the group leaves the queue
                // and its records the file, which is cut to nothing.
                List<Recipient> taken;
                if (!q->get(taken, false, 3)) {
                    std::this_thread::yield();
                    continue;
                }
                SpoolFileReader reader(trace);
                reader.open(taken.First()->message);
                reader.delRecipients(taken);
                reader.close();
                q->deductRemoved(taken);
                taken.Drop();
                ++finished;
            }
        });
    }
    int listings = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < until) {
        std::string text;
        try {
            text = list("churn.mt.test/v1");
        } catch (const CommandException& e) {
            ADD_FAILURE() << str(e.getMessage());
        }
        EXPECT_EQ(count(text, "<msg>"), count(text, "</msg>"));
        EXPECT_EQ(count(text, "<msg>"), count(text, "<header_subject>churn</header_subject>"));
        ++listings;
    }
    stop = true;
    producer.join();
    for (std::thread& t : deliveries)
        t.join();
    EXPECT_GT(listings, 0);
    EXPECT_GT(finished.load(), 0);
}

TEST_F(ListingMt, AListingThatWaitsForABusyDomainHoldsNoNewDomainBack)
{
    Ptr<ConcreteEmailQueue> busy = gQueues.getQueue(SSTR("busy.mt.test"), SSTR("v1"));
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
        Monitor::Synchronizer sync(busy->getDomain());
        held.set_value();
        released.wait();
    });
    held.get_future().wait();
    // Listings of every queue and domain, each waiting for the busy domain.
    std::thread queues([] { gQueues.getQueueList(DomainPattern(SSTR("*")), SSTR("*")); });
    std::thread domains([] {
        SortedQueueStatsList list;
        CommandThread::doShowDomains(list, *cmdtest::argsOf({{"domain", "*"}}));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::future<bool> made = std::async(std::launch::async, [] {
        return gQueues.getQueue(SSTR("fresh.mt.test"), SSTR("v1")).get() != nullptr;
    });
    bool ready = made.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    release.set_value();
    holder.join();
    queues.join();
    domains.join();
    EXPECT_TRUE(ready) << "a new domain waited for a listing of the registry";
    EXPECT_TRUE(made.get());
}

}  // namespace
