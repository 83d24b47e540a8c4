/*
 * Checks how a JobTracker counts recipients by job id and what it writes as XML. add() and
 * subtract() each take a list of recipients and change the counts, while serialize() sends the
 * listing to an XML processor and returns a one-line summary. dump() turns both results into plain
 * strings, so the tests can compare whole listings. The second test calls add() from another
 * thread while the listing is still being output.
 */
#include "queue/JobTracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "queue/QueueFixture.h"
#include "xml/XmlProcessor.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

class XmlText : public XmlProcessor {
public:
    void beginElement(const CString& name, const char**) override { text += "<" + str(name) + ">"; }
    void endElement(const CString& name) override { text += "</" + str(name) + ">"; }
    void handleData(const StringDsc& data) override { text += str(data); }
    std::string text;
};

std::string dump(const JobTracker& t, std::string* summary = nullptr)
{
    XmlText x;
    String s = t.serialize(x);
    if (summary)
        *summary = str(s);
    return x.text;
}

TEST(JobTrackerTest, CountsPerJobAndDropsJobsAtZero)
{
    Ptr<JobTracker> t(new JobTracker());
    std::string summary;
    EXPECT_EQ("", dump(*t, &summary));
    EXPECT_EQ("Total of 0 jobs.", summary);

    Ptr<Message> m = makeMessage(2048, 5);
    List<Recipient> l;
    // The three ids differ only in case, so they count as one job, listed under the spelling that
    // was added first. Each recipient adds the message's 2048 bytes, so kb is 3 * 2048 / 1024 =
    // 6.0.
    l.Append(makeRecipient(m, RcptSpec{"a", 1, false, false, "Job-A"}));
    l.Append(makeRecipient(m, RcptSpec{"b", 1, false, false, "JOB-a"}));
    l.Append(makeRecipient(m, RcptSpec{"c", 1, false, false, "job-A"}));
    l.Append(makeRecipient(m, RcptSpec{"none"}));                  // no job id
    l.Append(makeRecipient(m, RcptSpec{"rep", 1, true, false}));   // report: never counted
    t->add(l);
    EXPECT_EQ("<job><id>Job-A</id><rcp>3</rcp><kb>6.0</kb></job>", dump(*t, &summary));
    EXPECT_EQ("Total of 1 job.", summary);

    const char* expected[] = {"<job><id>Job-A</id><rcp>2</rcp><kb>4.0</kb></job>",
                              "<job><id>Job-A</id><rcp>1</rcp><kb>2.0</kb></job>", ""};
    for (const char* e : expected) {
        // Each round subtracts one recipient, in the order they were appended. The third takes the
        // count to zero, and the job vanishes from the listing instead of showing 0.
        List<Recipient> one;
        Recipient* r = l.First();
        l.Unlink(r);
        one.Append(r);
        t->subtract(one);
        EXPECT_EQ(e, dump(*t));
    }
    // Recipients never added leave the tracker as it was.
    List<Recipient> stranger;
    stranger.Append(makeRecipient(m, RcptSpec{"s", 1, false, false, "other"}));
    t->subtract(stranger);
    EXPECT_EQ("", dump(*t, &summary));
    EXPECT_EQ("Total of 0 jobs.", summary);
}

// The listing is written after the tracker's lock is released: a queue may
// count a recipient while a slow reader is still being written to.
class BlockingXml : public XmlText {
public:
    explicit BlockingXml(std::function<void()> during) : _during(std::move(during)) {}
    void handleData(const StringDsc& data) override
    {
        // Runs on the first piece of data only, here the job id, because the hook is cleared once
        // it returns.
        if (_during) {
            _during();
            _during = nullptr;
        }
        XmlText::handleData(data);
    }

private:
    std::function<void()> _during;
};

TEST(JobTrackerTest, WritesWithoutHoldingItsLock)
{
    Ptr<JobTracker> t(new JobTracker());
    Ptr<Message> m = makeMessage(1024, 5);
    List<Recipient> first;
    first.Append(makeRecipient(m, RcptSpec{"a", 1, false, false, "J1"}));
    t->add(first);
    List<Recipient> second;
    second.Append(makeRecipient(m, RcptSpec{"b", 1, false, false, "J2"}));

    std::atomic<bool> added(false);
    std::thread other;
    BlockingXml out([&] {
        other = std::thread([&] {
            t->add(second);
            added = true;
        });
        // Waits at most 200 * 10 ms = 2 s, so an add() that cannot proceed does not hang the test.
        for (int i = 0; i < 200 && !added; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    String summary = t->serialize(out);
    other.join();
    EXPECT_TRUE(added.load()) << "the tracker stayed locked while its listing was written";
    // J2 was counted after serialize() had begun, so neither the listing nor the summary includes
    // it.
    EXPECT_EQ("<job><id>J1</id><rcp>1</rcp><kb>1.0</kb></job>", out.text);
    EXPECT_EQ("Total of 1 job.", str(summary));
    // J1 and J2 produce entries of equal length, so a ratio of 2 means both jobs are now listed.
    EXPECT_EQ(2, static_cast<int>(dump(*t).size() / out.text.size()));
}

}  // namespace
