// Several processor workers at once: each thread has its own filters over
// the configuration's shared name sets and hands its records to the one CSV
// writer registry, as the workers of a pool do.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "acct/AccountingOutputs.h"
#include "acct/AcctFixture.h"
#include "acct/CsvRegistry.h"
#include "bounce/ArfEmailFilter.h"
#include "bounce/BounceFixture.h"
#include "bounce/DsnEmailFilter.h"
#include "support/TestThread.h"

namespace {

using bouncefix::TextEmail;

// The closing empty entry ends the block about the message, so the recipient fields form a block
// of their own. The number goes into the address, and the third part supplies the Subject for the
// header column.
std::string dsn(int i)
{
    return bouncefix::crlf({"Content-Type: multipart/report; report-type=delivery-status; boundary=b", "", "--b",
                            "Content-Type: message/delivery-status", "", "Reporting-MTA: dns; m", ""}) +
           "Final-Recipient: rfc822; u" + std::to_string(i) + "@a.test\r\nAction: failed\r\n\r\n--b\r\n"
           "Content-Type: text/rfc822-headers\r\n\r\nSubject: s\r\n\r\n--b--\r\n";
}

// Unlike in dsn(), no empty line follows the list: Original-Rcpt-To belongs to the same block as
// Feedback-Type.
std::string arf(int i)
{
    return bouncefix::crlf({"Content-Type: multipart/report; report-type=feedback-report; boundary=b", "", "--b",
                            "Content-Type: message/feedback-report", "", "Feedback-Type: abuse"}) +
           "Original-Rcpt-To: r" + std::to_string(i) + "@b.test\r\n\r\n--b--\r\n";
}

TEST(ReportFiltersMt, WorkersShareNameSetsAndTheCsvRegistry)
{
    Ptr<acctfix::MemoryCsv> writer(
        new acctfix::MemoryCsv({{"rb", "rcpt,header_Subject"}, {"f", "rcpt,arf_Feedback-Type"}}));
    acctfix::CsvRegistry registry(writer);
    Ptr<StringSet> headers(new StringSet());
    headers->add(SSTR("subject"));
    Ptr<StringSet> fields(new StringSet());
    fields->add(SSTR("feedback-type"));

    constexpr int kThreads = 4;
    constexpr int kMessages = 100;
    std::atomic<int> recognised{0};
    std::vector<Ptr<FnThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads start. The rest is
        // captured by reference and stays valid because the threads are joined in this function.
        threads.push_back(startThread([&, t] {
            DsnEmailFilter dsnFilter{Ptr<StringSet const>(headers)};
            ArfEmailFilter arfFilter{Ptr<StringSet const>(headers), Ptr<StringSet const>(fields)};
            for (int i = 0; i < kMessages; ++i) {
                // Numbers are unique over all threads: thread 2 at message 5 uses 205. Even ones
                // are delivery reports, odd ones feedback reports.
                int n = t * kMessages + i;
                // The two filter types need a common base type for the conditional operator, hence
                // the cast.
                const EmailFilter& f = n % 2 ? static_cast<const EmailFilter&>(arfFilter) : dsnFilter;
                Ptr<XmlTree> tree = f.filter(Ptr<EmailContentSender>(new TextEmail(n % 2 ? arf(n) : dsn(n))));
                if (tree) {
                    ++recognised;
                    // No writer is passed; the record gets to the one above through the registry.
                    acctout::writeCsv(tree, nullptr);
                }
            }
        }));
    }
    for (Ptr<FnThread>& t : threads)
        t->join();

    EXPECT_EQ(recognised.load(), kThreads * kMessages);
    int rb = 0, f = 0;
    size_t start = 0;
    // Rows have to come out whole: two records mixed into one line match neither form and are
    // reported. The text is read without a lock, as the threads have ended by now.
    while (start < writer->text.size()) {
        size_t end = writer->text.find("\r\n", start);
        std::string line = writer->text.substr(start, end - start);
        if (line.rfind("rb,u", 0) == 0 && line.size() > 2 && line.substr(line.size() - 2) == ",s")
            ++rb;
        else if (line.rfind("f,r", 0) == 0 && line.substr(line.size() - 6) == ",abuse")
            ++f;
        else
            ADD_FAILURE() << line;
        start = end + 2;
    }
    // Each kind has half of the 400 messages, so a lost or doubled row shows in these counts.
    EXPECT_EQ(rb, kThreads * kMessages / 2);
    EXPECT_EQ(f, kThreads * kMessages / 2);
}

}  // namespace
