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

TEST_F(OvActivateTest, BaseActivationPublishesBeforeTheLogCanFail)
{
    Ptr<OvConfig const> good = config("");
    activateBaseConfig(good);
    EXPECT_EQ(good.get(), OvConfig::getCurrent().get());
    gMainLog.Write("in the log");
    gMainLog.flush();
    EXPECT_EQ("in the log\n", unstamped(readWholeFile(dir.root + "/orvn.log")));

    Ptr<OvConfig const> bad = config("", "missing/orvn.log");
    testing::internal::CaptureStdout();
    try {
        activateBaseConfig(bad);
        ADD_FAILURE() << "no failure";
    } catch (const ConfigurationException& e) {
        EXPECT_EQ("Error opening log file " + dir.root + "/missing/orvn.log, status = ENOENT",
                  e.getMessage().c_str());
    }
    testing::internal::GetCapturedStdout();
    // No rollback: the new configuration is current all the same.
    EXPECT_EQ(bad.get(), OvConfig::getCurrent().get());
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
