#include "daemon/ov_activate.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/DaemonFixture.h"
#include "lang/Exception.h"
#include "queue/Queues.h"
#include "queue/RegistryFixture.h"

namespace {

class OvActivateTest : public testing::Test {
protected:
    void TearDown() override
    {
        gMainLog.OpenStdout();
        OvConfig::setCurrent(nullptr);
    }
    Ptr<OvConfig const> config(const std::string& extra, const std::string& logName = "orvn.log")
    {
        return loadTestConfig(dir, "host-name mta.example.com\nspool " + dir.root + "/spool\nlog-file " + dir.root +
                                       "/" + logName + "\n" + extra);
    }
    ConfigDir dir;
};

TEST_F(OvActivateTest, ListenerCheckRefusesOnlyAMissingNamedSource)
{
    Ptr<OvConfig const> withRelay = config("<source relay>\n</source>\n");
    Ptr<OvConfig const> without = config("");
    List<TcpListenerItem> running;
    running.Append(new TcpListenerItem(InetSocketAddress(IpAddress(), 25), SSTR("")));
    checkListenerSources(running, without);  // no source name: never refused
    running.Append(new TcpListenerItem(InetSocketAddress(IpAddress(), 2525), SSTR("relay")));
    checkListenerSources(running, withRelay);
    try {
        checkListenerSources(running, without);
        ADD_FAILURE() << "a missing source passed";
    } catch (const ConfigurationException& e) {
        EXPECT_STREQ("named source \"relay\" referenced by currently running SMTP listener has been removed.  "
                     "Please restart instead.",
                     e.getMessage().c_str());
    }

    // The full activation checks against the listeners recorded as running.
    setRunningListeners(running);
    OvConfig::setCurrent(withRelay);
    EXPECT_THROW(activateConfig(without), ConfigurationException);
    EXPECT_EQ(withRelay.get(), OvConfig::getCurrent().get());  // nothing changed
    setRunningListeners(List<TcpListenerItem>());
}

// Each way a new configuration can fail while it is put in force, with the
// log moving to another file and the queue's settings changing: nothing of
// it takes effect, and the running log goes on in its file.
TEST_F(OvActivateTest, AFailedActivationLeavesTheRunningConfigurationWhole)
{
    Ptr<OvConfig const> good = config("<domain q.test>\nretry-after 7m\n</domain>\n");
    activateBaseConfig(good);
    EXPECT_EQ(good.get(), OvConfig::getCurrent().get());
    Ptr<ConcreteEmailQueue> q = gQueues.getQueue(SSTR("q.test"), SSTR(""));
    gMainLog.Write("in the log");

    struct Case {
        const char* extra;
        const char* logName;
        std::string error;
    };
    const Case cases[] = {
        {"", "missing/orvn.log", "Error opening log file " + dir.root + "/missing/orvn.log, status = ENOENT"},
    };
    std::string expected = "in the log\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logName);
        Ptr<OvConfig const> bad = config(std::string("<domain q.test>\nretry-after 20m\n") + c.extra + "</domain>\n",
                                         c.logName);
        testing::internal::CaptureStdout();
        try {
            activateBaseConfig(bad);
            ADD_FAILURE() << "no failure";
        } catch (const ConfigurationException& e) {
            EXPECT_EQ(c.error, e.getMessage().c_str());
        }
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        EXPECT_EQ(good.get(), OvConfig::getCurrent().get());
        EXPECT_EQ(420, q->getQueueSettings().retryAfter.value);
        gMainLog.Write("after %s", c.logName);
        gMainLog.flush();
        // The log's own failure is written where the log is.
        if (std::string(c.logName) == "missing/orvn.log")
            expected += c.error + "\n";
        expected += std::string("after ") + c.logName + "\n";
        EXPECT_EQ(expected, unstamped(readWholeFile(dir.root + "/orvn.log")));
    }
    q = nullptr;
    clearAllSchedules();
    gQueues.purge();
}

TEST_F(OvActivateTest, BaseActivationHandsTheSettingsToExistingQueues)
{
    activateBaseConfig(config("<domain q.test>\nretry-after 7m\n</domain>\n"));
    Ptr<ConcreteEmailQueue> q = gQueues.getQueue(SSTR("q.test"), SSTR(""));
    EXPECT_EQ(420, q->getQueueSettings().retryAfter.value);
    activateBaseConfig(config("<domain q.test>\nretry-after 20m\n</domain>\n"));
    EXPECT_EQ(1200, q->getQueueSettings().retryAfter.value);
    activateBaseConfig(config(""));
    EXPECT_EQ(600, q->getQueueSettings().retryAfter.value);
    // Every count the setting takes is put in force, those past the signed
    // range included.
    activateBaseConfig(config("<domain q.test>\nmax-events-recorded 3000000000\n</domain>\n"));
    EXPECT_EQ(3000000000u, q->getQueueSettings().maxEventsRecorded.value);
    q = nullptr;
    clearAllSchedules();
    gQueues.purge();
}

// The one reload path: which step failed, and the running configuration
// untouched by a failure of either step.
TEST_F(OvActivateTest, ReloadTellsTheFailedStepAndKeepsTheRunningConfiguration)
{
    Ptr<OvConfig const> withRelay = config("<source relay>\n</source>\n");
    Ptr<OvConfig const> without = config("");
    List<TcpListenerItem> running;
    running.Append(new TcpListenerItem(InetSocketAddress(IpAddress(), 2525), SSTR("relay")));
    setRunningListeners(running);
    OvConfig::setCurrent(withRelay);

    ReloadStep step = ReloadStep::Activate;
    EXPECT_THROW(reloadConfig([]() -> Ptr<OvConfig const> { throw ConfigurationException(SSTR("broken")); }, step),
                 ConfigurationException);
    EXPECT_EQ(ReloadStep::Load, step);
    EXPECT_EQ(withRelay.get(), OvConfig::getCurrent().get());

    EXPECT_THROW(reloadConfig([&] { return without; }, step), ConfigurationException);
    EXPECT_EQ(ReloadStep::Activate, step);
    EXPECT_EQ(withRelay.get(), OvConfig::getCurrent().get());

    // The full activation also sets up the accounting outputs.
    newAccountingRegistries();
    Ptr<OvConfig const> next = config("<source relay>\n</source>\n");
    reloadConfig([&] { return next; }, step);
    EXPECT_EQ(next.get(), OvConfig::getCurrent().get());
    setRunningListeners(List<TcpListenerItem>());
}

}  // namespace
