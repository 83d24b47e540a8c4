#include "queue/JobTracker.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
