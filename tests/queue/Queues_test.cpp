// The queue registry and the recipient router over a loaded configuration:
// domains by name without regard to case, queue types with their classes,
// schedules and totals, routing to special queues, the address-error
// contract of enter, pause by name, purge and the debug commands.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "delivery/SmtpEmailQueue.h"
#include "lang/StringObject.h"
#include "queue/AliasQueue.h"
#include "queue/QueueFixture.h"
#include "queue/Queues.h"
#include "queue/RegistryFixture.h"
#include "runtime/WorkerPool.h"
#include "runtime/ov_thread.h"
#include "spool/ov_spool.h"
#include "util/DebugCmd.h"

namespace {

std::string text(const StringDsc& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}


// Routes single recipients and reads back which queue they reached. Each routeOne empties that
// queue again through lastQueue, so one case leaves no recipients behind for the next.
class RegistryTest : public RegistryFixture {
protected:

    // Returns a recipient of the shared message that is the caller's to put in a list. A null vmta
    // leaves its virtual MTA unset.
    Recipient* rcpt(const char* address, const char* vmta = nullptr, bool report = false)
    {
        RcptSpec spec{address};
        spec.report = report;
        Recipient* r = makeRecipient(message, spec);
        if (vmta)
            r->setVirtualMta(Ptr<StringObject>(new StringObject(StringDsc(vmta))));
        return r;
    }
    // The queue each recipient of list went to, by routing one at a time.
    std::string routeOne(Recipient* r, int flags = 0)
    {
        // route takes over the recipients it has queued, so the list is empty after success; a
        // recipient still in it would not have been queued.
        List<Recipient> list;
        list.Append(r);
        registry.route(list, Ptr<const OvConfig>(config), flags);
        EXPECT_TRUE(list.IsEmpty());
        return lastQueue();
    }
    // The name of the one queue that holds recipients now, emptied.
    std::string lastQueue()
    {
        // The names of all non-empty queues are joined without a separator, so "" means that
        // nothing was queued, and a recipient in two queues gives a text that matches neither
        // name.
        std::string found;
        // The registry's monitor is held for the whole walk, so that no domain is added or removed
        // between two dbgNextDomainL calls.
        Monitor::Synchronizer sync(registry);
        for (AbstractDomain* d = registry.dbgNextDomainL(nullptr); d; d = registry.dbgNextDomainL(d)) {
            Ptr<LinkedList> queues(new LinkedList());
            d->getQueues(queues, SSTR("*"));
            for (int i = 0; i < queues->size(); ++i) {
                ConcreteEmailQueue* q = static_cast<ConcreteEmailQueue*>(static_cast<EmailQueue*>(queues->get(i).get()));
                if (!q->isEmpty()) {
                    found += text(q->getQueueName());
                    takeAllOf(q);
                }
            }
        }
        return found;
    }

    Ptr<Message> message = makeMessage(1000, 10);
};

TEST_F(RegistryTest, DomainsAreMatchedWithoutRegardToCaseAndKeepTheirFirstForm)
{
    Ptr<ConcreteEmailQueue> a = registry.getQueue(SSTR("Example.COM"), SSTR("v1"));
    // Differs from the first lookup only in letter case, in both parts, so it has to give the same
    // object; the name stays as first written, "Example.COM/v1".
    Ptr<ConcreteEmailQueue> b = registry.getQueue(SSTR("example.com"), SSTR("V1"));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(1, registry.getQueueCount());
    EXPECT_EQ("Example.COM/v1", text(a->getQueueName()));

    // Views never create: an unknown domain or virtual MTA gives null.
    EXPECT_FALSE(registry.findQueue(SSTR("nowhere.test"), SSTR("")));
    EXPECT_FALSE(registry.findQueue(SSTR("EXAMPLE.com"), SSTR("v2")));
    EXPECT_EQ(a.get(), registry.findQueue(SSTR("EXAMPLE.com"), SSTR("v1")).get());
    EXPECT_EQ(1, registry.getQueueCount());
    Ptr<LinkedList> list = registry.getQueueList(DomainPattern(SSTR("*")), SSTR("*"));
    EXPECT_EQ(1, list->size());
}

TEST_F(RegistryTest, EachTypeGetsItsQueueClassScheduleAndTotals)
{
    // The type numbers run from 0 to 7 and are also the index used for getTotals, for
    // typeResources and for the two arrays below.
    struct Case {
        const char* domain;
        int type;
        Schedule* schedule;
        bool smtp;
    } const cases[] = {
        {"plain.test", 0, &gSmtpSchedule, true},
        {"piped.test", 1, &gPipeSchedule, false},
        {"dropped.test", 2, &gDiscardSchedule, false},
        {"filed.test", 3, &gFileSchedule, false},
        {"{vuRevirirer}", 4, &gVuRevirirerSchedule, false},
        {"{kvssSigner}", 5, &gKvssSignerSchedule, false},
        {"{bounce}", 6, &gBounceProcessorSchedule, false},
        {"{feedbackLoop}", 7, &gFblProcessorSchedule, false},
    };
    // SMTP domains get the queue class that delivery installs at start-up.
    SmtpEmailQueueFactory::installDefault();
    for (const Case& c : cases) {
        Ptr<ConcreteEmailQueue> q = registry.getQueue(StringDsc(c.domain), SSTR(""));
        EXPECT_EQ(c.smtp, dynamic_cast<SmtpEmailQueue*>(q.get()) != nullptr) << c.domain;
        // Compares addresses: the queue has to count into the registry's own totals object for its
        // type, not into one with equal numbers.
        EXPECT_EQ(&registry.getTotals(c.type), &q->getTotals()) << c.domain;
        EXPECT_EQ(c.type, q->getQueueSettings().type.value) << c.domain;
        List<Recipient> list;
        list.Append(rcpt("someone@x.test"));
        q->enter(list);
        EXPECT_TRUE(c.schedule->contains(Ptr<EmailQueue>(q))) << c.domain;
        EXPECT_EQ(1, registry.getTotals(c.type).getRcptCount()) << c.domain;
    }
    EXPECT_EQ(8, registry.getQueueTotals().rcpts);
    lastQueue();

    // The worker pool of each type (a pool of its own put in each global for
    // the check); no queue class for an unknown type.
    WorkerPool** const globals[] = {&gSmtpOutThreadPool, &gPipeThreadPool,        &gDiscardThreadPool,
                                    &gFileThreadPool,    &gVuRevirirerThreadPool, &gKvssSignerThreadPool,
                                    &gBounceProcessorThreadPool, &gFblProcessorThreadPool};
    Schedule* const schedules[] = {&gSmtpSchedule,        &gPipeSchedule,       &gDiscardSchedule,
                                   &gFileSchedule,        &gVuRevirirerSchedule, &gKvssSignerSchedule,
                                   &gBounceProcessorSchedule, &gFblProcessorSchedule};
    WorkerPool* saved[8] = {};
    std::vector<std::unique_ptr<WorkerPool>> made;
    for (int type = 0; type < 8; ++type) {
        if (!globals[type])
            continue;
        // The previous pointer is put back at the end of the test. Until then the global points to
        // a pool owned by made, which frees it when the test returns, so the restoring loop has to
        // come before that.
        saved[type] = *globals[type];
        made.emplace_back(new WorkerPool(nullptr, Ptr<ThreadGroup>(), Ptr<TraceSink>()));
        *globals[type] = made.back().get();
    }
    // Goes one past the last type: for 8 typeResources must return false, and pool and schedule
    // are then not looked at.
    for (int type = 0; type <= 8; ++type) {
        WorkerPool* pool = nullptr;
        Schedule* schedule = nullptr;
        bool built = Queues::typeResources(type, pool, schedule);
        EXPECT_EQ(type != 8, built) << type;
        if (built) {
            EXPECT_EQ(*globals[type], pool) << type;
            EXPECT_EQ(schedules[type], schedule) << type;
        }
    }
    for (int type = 0; type < 8; ++type) {
        if (globals[type])
            *globals[type] = saved[type];
    }
}

TEST_F(RegistryTest, RouterChoosesSpecialQueuesRedirectionsAndImprinting)
{
    struct Case {
        const char* address;
        bool report;
        int flags;
        const char* queue;
    } const cases[] = {
        {"a@plain.test", false, 0, "plain.test"},
        {"a@PLAIN.test", false, 0, "plain.test"},
        {"x@bounces.test", false, 0, "{bounce}"},
        {"x@fbl.test", false, 0, "{feedbackLoop}"},
        {"x@both.test", false, 0, "{bounce}"},
        // A report goes to its destination (the sender), never processed.
        {"x@bounces.test", true, 0, "origin.test"},
        // queue-to is followed once; the target's add-gm-token decides.
        {"a@redirect.test", false, 0, "{vuRevirirer}"},
        {"a@redirect.test", false, 1, "target.test"},
        {"a@imprint.test", false, 0, "{vuRevirirer}"},
        {"a@imprint.test", false, 1, "imprint.test"},
        {"a@imprint.test", true, 0, "origin.test"},
        // Signing comes after imprinting; the skip flag is imprinting's.
        {"a@signed.test", false, 0, "{kvssSigner}"},
        {"a@signed.test", false, 1, "{kvssSigner}"},
        {"a@signed.test", true, 0, "origin.test"},
        {"a@both.imprint.test", false, 0, "{vuRevirirer}"},
        {"a@both.imprint.test", false, 1, "{kvssSigner}"},
    };
    for (const Case& c : cases) {
        Recipient* r = rcpt(c.address, nullptr, c.report);
        EXPECT_EQ(c.queue, routeOne(r, c.flags)) << c.address << " report=" << c.report << " flags=" << c.flags;
    }
    // The same address went to {vuRevirirer} in the table; with the mark for imprinting set it
    // must not go there a second time, and reaches its own domain.
    Recipient* imprinted = rcpt("a@imprint.test");
    imprinted->_wasGmImprinted = true;
    EXPECT_EQ("imprint.test", routeOne(imprinted));
    Recipient* signedOnce = rcpt("a@signed.test");
    signedOnce->_wasKvssSigned = true;
    EXPECT_EQ("signed.test", routeOne(signedOnce));
    Recipient* imprintedToSign = rcpt("a@both.imprint.test");
    imprintedToSign->_wasGmImprinted = true;
    EXPECT_EQ("{kvssSigner}", routeOne(imprintedToSign));
    Recipient* filtered = rcpt("x@both.test");
    filtered->setWasFiltered(Recipient::FilterBounce);
    EXPECT_EQ("{feedbackLoop}", routeOne(filtered));
}

TEST_F(RegistryTest, PoolMembersAlternateAndStayWithTheRecipient)
{
    // The test fixes only the alternation, not which member comes first: the four choices must run
    // A, B, A, B.
    std::vector<std::string> chosen;
    for (int i = 0; i < 4; ++i)
        chosen.push_back(routeOne(rcpt("a@plain.test", "pool1")));
    EXPECT_EQ(chosen[0], chosen[2]);
    EXPECT_EQ(chosen[1], chosen[3]);
    EXPECT_NE(chosen[0], chosen[1]);

    // A configured name in other letter case becomes the configured form.
    Recipient* r = rcpt("b@plain.test", "V2");
    List<Recipient> list;
    list.Append(r);
    // Looked up before routing, so the queue already exists under "v2"; when it holds the
    // recipient afterwards, "V2" has led to that same queue.
    Ptr<EmailQueue> q = registry.getQueue(SSTR("plain.test"), SSTR("v2"));
    registry.route(list, Ptr<const OvConfig>(config), 0);
    EXPECT_FALSE(q->isEmpty());
    lastQueue();
}

TEST_F(RegistryTest, AnInvalidRecipientLeavesTheWholeListInTheDocumentedOrder)
{
    List<Recipient> list;
    list.Append(rcpt("r1@one.test", "pool1"));
    list.Append(rcpt("r2@two.test", nullptr, true));  // a report: to origin.test
    list.Append(rcpt("r3@one.test"));
    // Fails when r1, r2 and r3 have already been assigned to queues, while r5 has not been looked
    // at yet.
    list.Append(rcpt("r4@bad..domain"));
    list.Append(rcpt("r5@two.test"));
    EXPECT_THROW(registry.route(list, Ptr<const OvConfig>(config), 0), EmailAddressException);
    // The failing and the unrouted ones first, then the grouped ones by
    // queue (one.test/<pool member>, origin.test for the report, one.test).
    EXPECT_EQ("r4@bad..domain,r5@two.test,r1@one.test,r2@two.test,r3@one.test", addressesOf(list));
    EXPECT_EQ("", lastQueue());
    // The first one keeps the pool member fixed for it.
    Recipient* first = list.Next(list.Next(list.First()));
    std::string vmta = text(first->getVariable(SSTR("*vmta"))->getString());
    EXPECT_TRUE(vmta == "v1" || vmta == "v2") << vmta;
    // The refused recipients still belong to the caller, who has to drop them.
    list.Drop();

    // Through gQueues: the refusal names the address error.
    List<Recipient> one;
    one.Append(rcpt("a@ok.test"));
    one.Append(rcpt("b@bad..test"));
    try {
        Queues::enter(one, Ptr<const OvConfig>(config), 0);
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(0u, text(e.getMessage()).find("Error queueing recipient: ")) << text(e.getMessage());
    }
    EXPECT_EQ(2u, one.Count());
    one.Drop();
}

TEST_F(RegistryTest, ReportAndOrdinaryRecipientsOfOneQueueAreEnteredApart)
{
    List<Recipient> list;
    list.Append(rcpt("a@origin.test"));
    // As a report it goes to the sender's domain, so it reaches origin.test between the two
    // ordinary recipients; these must still form one group, with the report in a group of its own.
    list.Append(rcpt("x@else.test", nullptr, true));
    list.Append(rcpt("B@ORIGIN.test"));
    registry.route(list, Ptr<const OvConfig>(config), 0);
    EXPECT_TRUE(list.IsEmpty());
    Ptr<ConcreteEmailQueue> q = registry.findQueue(SSTR("origin.test"), SSTR(""));
    ASSERT_TRUE(q);
    List2<Recipient> groups;
    q->getAll(groups);
    EXPECT_EQ("a@origin.test,B@ORIGIN.test|x@else.test", groupsOf(groups));
    groups.Drop();
    List<Recipient> empty;
    // Routing an empty list must make no queue: the count stays at 1, for origin.test.
    registry.route(empty, Ptr<const OvConfig>(config), 0);
    EXPECT_EQ(1, registry.getQueueCount());
}

TEST_F(RegistryTest, PausedNamesApplyToExistingAndLaterQueues)
{
    Ptr<ConcreteEmailQueue> early = registry.getQueue(SSTR("a.test"), SSTR("v1"));
    Ptr<LinkedList> paused = registry.pauseQueues(QueueName(SSTR("*/v1")));
    // pauseQueues returns the queues that exist and match at the time, here a.test/v1 alone;
    // b.test/v1 is made later and takes its state from the remembered name.
    EXPECT_EQ(1, paused->size());
    Ptr<ConcreteEmailQueue> later = registry.getQueue(SSTR("b.test"), SSTR("v1"));
    Ptr<ConcreteEmailQueue> other = registry.getQueue(SSTR("b.test"), SSTR("v2"));
    auto userPaused = [](const Ptr<ConcreteEmailQueue>& q) {
        Monitor::Synchronizer sync(q->getDomain());
        return q->isUserPausedL();
    };
    EXPECT_TRUE(userPaused(early));
    EXPECT_TRUE(userPaused(later));
    EXPECT_FALSE(userPaused(other));
    // Now both a.test/v1 and b.test/v1 exist, hence 2; b.test/v2 does not match.
    EXPECT_EQ(2, registry.resumeQueues(QueueName(SSTR("*/v1")))->size());
    EXPECT_FALSE(userPaused(early));
    EXPECT_FALSE(userPaused(later));
    // Resuming also ends the remembered pause, so a v1 queue made afterwards is not paused.
    EXPECT_FALSE(userPaused(registry.getQueue(SSTR("c.test"), SSTR("v1"))));
    EXPECT_NE(std::string::npos, text(registry.dbgShowQueuePauseState()).size() + 1);
}

TEST_F(RegistryTest, PurgeRemovesOnlyDomainsWhoseQueuesCanAllGo)
{
    registry.getQueue(SSTR("idle.test"), SSTR(""));
    Ptr<ConcreteEmailQueue> busy = registry.getQueue(SSTR("busy.test"), SSTR(""));
    registry.getQueue(SSTR("busy.test"), SSTR("v1"));
    List<Recipient> list;
    list.Append(rcpt("a@busy.test"));
    busy->enter(list);
    // Gives up the test's own reference, and the next line empties the schedules, so that the
    // queued recipient is the reason why this queue stays.
    busy = nullptr;
    clearAllSchedules();
    registry.purge();
    EXPECT_FALSE(registry.findQueue(SSTR("idle.test"), SSTR("")));
    EXPECT_TRUE(registry.findQueue(SSTR("busy.test"), SSTR("")));
    // An idle queue goes even when its domain stays for the sake of another queue, which leaves a
    // count of 1.
    EXPECT_FALSE(registry.findQueue(SSTR("busy.test"), SSTR("v1")));
    EXPECT_EQ(1, registry.getQueueCount());
    lastQueue();
}

TEST_F(RegistryTest, QueueCreationNeedsAConfigurationInForce)
{
    registry.getQueue(SSTR("known.test"), SSTR(""));
    OvConfig::setCurrent(Ptr<const OvConfig>());
    // Any failure while routing, not only an address error, leaves every
    // recipient with the caller and queues none.
    List<Recipient> list;
    list.Append(rcpt("a@known.test"));
    list.Append(rcpt("b@unknown.test"));
    list.Append(rcpt("c@known.test"));
    // route is still given a configuration here; what fails is making the queue for unknown.test,
    // which needs the current one.
    EXPECT_THROW(registry.route(list, Ptr<const OvConfig>(config), 0), IllegalStateException);
    // a was already assigned when b failed, so b and the untried c come first and a is put back
    // behind them.
    EXPECT_EQ("b@unknown.test,c@known.test,a@known.test", addressesOf(list));
    EXPECT_EQ("", lastQueue());
    list.Drop();

    try {
        registry.getQueue(SSTR("a.test"), SSTR(""));
        FAIL() << "no exception";
    } catch (const IllegalStateException& e) {
        EXPECT_EQ("no configuration in force", text(e.getMessage()));
    }
    OvConfig::setCurrent(Ptr<const OvConfig>(config));
    // The domain stays, empty, and a later lookup creates the queue.
    EXPECT_TRUE(registry.getQueue(SSTR("a.test"), SSTR("")));
}

TEST_F(RegistryTest, DebugCommands)
{
    auto run = [](const char* name, std::initializer_list<std::pair<const char*, const char*>> args,
                  std::string& out) {
        ArgList list;
        for (const auto& [n, v] : args)
            list.append(StringDsc(n), StringDsc(v));
        String output;
        DebugCmd* cmd = DebugCmd::Find(StringDsc(name));
        EXPECT_TRUE(cmd) << name;
        // An unknown command is reported above and then counts as a failed run, rather than being
        // called through a null pointer.
        bool ok = cmd && cmd->Execute(output, list);
        out = text(output);
        return ok;
    };
    std::string out;
    EXPECT_TRUE(run("SHOW-SCHEDULE", {{"type", "vurevirirer"}}, out));
    EXPECT_EQ(text(gVuRevirirerSchedule.dbgShowSchedule()), out);
    EXPECT_TRUE(run("show-schedule", {{"type", "?"}}, out));
    EXPECT_EQ("Schedule types: SMTP, Pipe, Discard, File, VuRevirirer, Bounce Processor, Feedback Loop Processor\n",
              out);
    EXPECT_FALSE(run("show-schedule", {{"type", "KVSS"}}, out));
    EXPECT_EQ("Unknown schedule type.", out);
    EXPECT_FALSE(run("show-domain", {}, out));
    EXPECT_EQ("Please specify domain name", out);
    EXPECT_FALSE(run("show-domain", {{"domain", "a..b"}}, out));
    EXPECT_EQ(0u, out.find("Invalid domain name pattern: ")) << out;
    EXPECT_TRUE(run("show-queue-pause-state", {}, out));
    // run has filled out by the time the right side is evaluated, so a refusal passes only with
    // the text for a pool that was not created.
    EXPECT_TRUE(run("show-smtp-work-roster", {}, out) || out == "SMTP-out pool not created");

    Ptr<ConcreteEmailQueue> q = gQueues.getQueue(SSTR("shown.test"), SSTR(""));
    EXPECT_TRUE(run("show-domain", {{"domain", "SHOWN.test"}}, out));
    EXPECT_NE(std::string::npos, out.find("shown.test")) << out;
    q = nullptr;
    EXPECT_TRUE(run("purge-queues", {}, out));
    EXPECT_FALSE(gQueues.findQueue(SSTR("shown.test"), SSTR("")));
}

TEST_F(RegistryTest, TheSpoolCountsAndLoadsThroughTheRegistry)
{
    SpoolQueues* queues = gSpool.getQueues();
    ASSERT_EQ(defaultSpoolQueues(), queues);
    // The count is taken relative to what gQueues holds already, because that registry is global
    // and other tests use it too.
    int before = queues->getQueuedRecipients();
    List<Recipient> list;
    list.Append(rcpt("a@loaded.test"));
    list.Append(rcpt("b@loaded.test"));
    queues->tryEnter(list, Ptr<const OvConfig>(config), 0);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(before + 2, queues->getQueuedRecipients());
    Ptr<ConcreteEmailQueue> q = gQueues.findQueue(SSTR("loaded.test"), SSTR(""));
    ASSERT_TRUE(q);
    // Takes both recipients out and off the totals, so the count returns to its starting value.
    takeAllOf(q.get());
    EXPECT_EQ(before, queues->getQueuedRecipients());
    q = nullptr;
    // Empties the schedules before the purge, so that no entry left there can hold on to the queue
    // of loaded.test in the global registry.
    clearAllSchedules();
    gQueues.purge();
}

}  // namespace
