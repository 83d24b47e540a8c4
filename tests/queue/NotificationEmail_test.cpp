// Notification mail: the folded To header, the stored message and its
// recipients, entry through the registry, and a message given up unsent.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "lang/StringObject.h"
#include "queue/NotificationEmail.h"
#include "queue/QueueFixture.h"
#include "queue/Queues.h"
#include "queue/RegistryFixture.h"
#include "spool/SpoolFixture.h"

namespace {

std::string text(const StringDsc& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

// Builds the list of string objects that the mail classes take as recipients, in the order given.
Ptr<LinkedList> addresses(std::initializer_list<std::string> list)
{
    Ptr<LinkedList> out(new LinkedList());
    for (const std::string& a : list)
        out->addLast(Ptr<Object>(new StringObject(StringDsc(a.c_str()))));
    return out;
}

// Returns an address of exactly length characters: address(30, 'a') is 23 letters plus the 7 of
// "@x.test". The length must be at least 7, since the unsigned subtraction would wrap below that.
std::string address(size_t length, char c)
{
    std::string domain = "@x.test";
    return std::string(length - domain.size(), c) + domain;
}

TEST(NotificationToTest, FoldsBeforeAnAddressThatWouldPassColumn75)
{
    const std::string a30 = address(30, 'a'), b30 = address(30, 'b'), c30 = address(30, 'c');
    const std::string a71 = address(71, 'a'), a72 = address(72, 'a');
    struct Case {
        Ptr<LinkedList> list;
        std::string expected;
    } const cases[] = {
        {addresses({a30, b30, c30}), "To:  " + a30 + ", " + b30 + ",\n " + c30 + "\n"},
        {addresses({a71}), "To:  " + a71 + "\n"},
        {addresses({a72}), "To: \n " + a72 + "\n"},
        {addresses({"one@x.test"}), "To:  one@x.test\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, text(NotificationEmail::foldedTo(c.list)));
    // The longest unfolded line has 76 characters, which puts its last one in column 75 when
    // counting from zero.
    EXPECT_EQ(76u, ("To:  " + a71).size());
}

class NotificationTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(env.start()) << env.error; }
    // The queues are global and would carry over into the next test. This body runs before the
    // members are destroyed, so schedules and queues are emptied while the spool environment and
    // config directory still exist.
    ~NotificationTest() override
    {
        clearAllSchedules();
        gQueues.purge();
    }

    // The recipients of the queue of domain, taken out, as
    // "address notify=<mask> filtered=<b><f>".
    std::vector<std::string> takeQueued(const char* domain, Ptr<Message>* message = nullptr)
    {
        std::vector<std::string> out;
        // findQueue() may return null, so a domain without a queue gives the same empty result as
        // a queue without recipients.
        Ptr<ConcreteEmailQueue> q = gQueues.findQueue(StringDsc(domain), SSTR(""));
        if (!q)
            return out;
        // The recipients leave the queue here, so a second call for the same domain does not see
        // them again. When several are taken, message ends up as that of the last one; when none
        // are, it is left untouched.
        takeAllOf(q.get(), [&](Recipient* r) {
            out.push_back(text(r->address) + " notify=" + std::to_string(r->notifyWhen) + " filtered=" +
                          std::to_string(r->wasFiltered(Recipient::FilterBounce)) +
                          std::to_string(r->wasFiltered(Recipient::FilterFbl)));
            if (message)
                *message = r->message;
        });
        return out;
    }

    KeepMainLog keepLog;
    spoolfix::SpoolEnv env;
    ConfigDir dir;
};

TEST_F(NotificationTest, ANoticeIsStoredAndEnteredLikeReceivedMail)
{
    Ptr<OvConfig> config = loadTestConfig(dir, registryConfigText());
    // notify() is given no config, so one is published before the call and stays published until
    // the test ends.
    PublishedConfig published(config);
    ConcreteEmailNotifier::New()->notify(addresses({"ops@both.test", "admin@plain.test"}),
                                         SSTR("q.test/v1 entered backoff mode"),
                                         SSTR("q.test/v1 entered backoff mode due to 421 busy"));
    Ptr<Message> message;
    // Neither processor takes it, though both.test is on both lists.
    EXPECT_EQ((std::vector<std::string>{"ops@both.test notify=0 filtered=11"}), takeQueued("both.test", &message));
    EXPECT_EQ((std::vector<std::string>{"admin@plain.test notify=0 filtered=11"}), takeQueued("plain.test"));
    ASSERT_TRUE(message);
    EXPECT_EQ("monitor@mx.example.com", text(message->originator));
    std::string content = spoolfix::readFile(text(message->spoolFile.fileName));
    // The second argument of notify() becomes the subject and the third the body, with a blank
    // line between header and body and CRLF line ends. The To header names both recipients
    // although they went to different queues.
    EXPECT_NE(std::string::npos,
              content.find("From: monitor@mx.example.com\r\nTo:  ops@both.test, admin@plain.test\r\n"
                           "Subject: q.test/v1 entered backoff mode\r\n\r\n"
                           "q.test/v1 entered backoff mode due to 421 busy\r\n"))
        << content;
    // New() hands out one shared notifier, not a new object for each call.
    EXPECT_EQ(ConcreteEmailNotifier::New().get(), ConcreteEmailNotifier::New().get());
}

TEST_F(NotificationTest, NotifyFromIsTheSenderAndAnUnsentMessageLeavesNothing)
{
    Ptr<OvConfig> config = loadTestConfig(
        dir, std::string(registryConfigText()) + "<monitor>\nnotify-from alerts@example.org\n</monitor>\n");
    PublishedConfig published(config);
    std::string name;
    {
        Ptr<NotificationEmail> mail(new NotificationEmail(addresses({"ops@plain.test"}), Ptr<const OvConfig>(config)));
        mail->writeln(SSTR("Subject: never sent"));
        // Writing lines does not enter the mail: no queue for plain.test exists until send(). The
        // block then ends and destroys the mail unsent.
        Ptr<ConcreteEmailQueue> none = gQueues.findQueue(SSTR("plain.test"), SSTR(""));
        EXPECT_FALSE(none);
    }
    EXPECT_TRUE(takeQueued("plain.test").empty());
    // The spool holds no stored message: a new one reuses the file.
    Ptr<NotificationEmail> mail(new NotificationEmail(addresses({"ops@plain.test"}), Ptr<const OvConfig>(config)));
    mail->writeln(SSTR("Subject: sent"));
    // The empty line ends the header; the text after it is the body. The test writes no From line
    // itself, yet the stored file is expected to have one.
    mail->writeln(SSTR(""));
    mail->writeln(SSTR("text"));
    mail->send();
    Ptr<Message> message;
    EXPECT_EQ(1u, takeQueued("plain.test", &message).size());
    ASSERT_TRUE(message);
    EXPECT_EQ("alerts@example.org", text(message->originator));
    std::string content = spoolfix::readFile(text(message->spoolFile.fileName));
    EXPECT_NE(std::string::npos, content.find("From: alerts@example.org\r\n")) << content;
    // Text left behind by the abandoned mail would show up here if the file were reused without
    // being emptied.
    EXPECT_EQ(std::string::npos, content.find("never sent")) << content;
}

}  // namespace

namespace {

TEST_F(NotificationTest, AQueueEnteringBackoffModeMailsItsNotice)
{
    Ptr<OvConfig> config = loadTestConfig(
        dir, std::string(registryConfigText()) + "<domain watched.test>\nbackoff-notify ops@plain.test\n</domain>\n");
    PublishedConfig published(config);
    // The notice is addressed to plain.test, so it is looked for in that domain's queue and not in
    // the one entering backoff mode.
    Ptr<ConcreteEmailQueue> q = gQueues.getQueue(SSTR("watched.test"), SSTR("v1"));
    // The reason given here is repeated in the body of the notice after "due to", while the
    // subject names only the queue.
    q->setBackoff(true, CString("421 try later"));
    Ptr<Message> message;
    EXPECT_EQ((std::vector<std::string>{"ops@plain.test notify=0 filtered=11"}), takeQueued("plain.test", &message));
    ASSERT_TRUE(message);
    std::string content = spoolfix::readFile(text(message->spoolFile.fileName));
    EXPECT_NE(std::string::npos,
              content.find("Subject: watched.test/v1 entered backoff mode\r\n\r\n"
                           "watched.test/v1 entered backoff mode due to 421 try later\r\n"))
        << content;
    q = nullptr;
}

}  // namespace
