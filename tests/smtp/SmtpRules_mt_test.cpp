// Published rule lists are read by many threads at once without locks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/BounceCategoryPatterns.h"
#include "config/SmtpPatternList.h"

namespace {

// Both lists are filled by one thread before the readers start and are only read afterwards; the
// test depends on that order.
TEST(SmtpRulesMtTest, ConcurrentReadersSeeTheSameAnswers)
{
    Ptr<SmtpPatternList> smtp(new SmtpPatternList(SSTR("sp")));
    const char* lines[][3] = {{"quota", "mode", "backoff"}, {"421", "skip-mx", ""}, {"ok", "mode", "normal"}};
    for (auto& line : lines) {
        ArgList args;
        // The pattern goes in as a value without a name; the setting it carries follows as a name
        // and value pair.
        args.append(StringDsc(), StringDsc(line[0]));
        args.append(StringDsc(line[1]), StringDsc(line[2]));
        smtp->set(SSTR("reply"), args);
    }
    Ptr<BounceCategoryPatterns> bounces(new BounceCategoryPatterns());
    // Matches a literal "...@...", so the lookup must have masked the address and dropped " (bad)"
    // from the status first.
    bounces->addPattern(SSTR("^5\\.1\\.1;smtp;550 \\.\\.\\.@\\.\\.\\."), SSTR("bad-mailbox"));
    bounces->addPattern(SSTR("quota"), SSTR("quota-issues"));

    // Threads only count mismatches; the one assertion runs after the join.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Gives each lookup its own address: thread 3, round 7 uses user3007.
                std::string address = "user" + std::to_string(t * 1000 + i) + "@example.com";
                std::string diag = "smtp;550 " + address + " unknown";
                Ptr<StringObject> c = bounces->getBounceCategory(SSTR("5.1.1 (bad)"), StringDsc(diag.c_str()));
                if (!c || std::string(c->c_str()) != "bad-mailbox")
                    ++failures;
                // This reply contains two of the patterns, "421" and "quota".
                if (smtp->match(SSTR("421 quota reached")) != 9)
                    ++failures;
                // "250 OK" has to find the pattern "ok", so case is ignored.
                if (std::string(smtp->getModeRuleMatching(SSTR("250 OK")).c_str()) != "ok")
                    ++failures;
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
