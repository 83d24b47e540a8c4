/*
 * Runs four threads that search and replace through one shared Pattern, each with its own Matcher
 * and text, and then lets each thread run one search that gives up at its limit. Failures are
 * gathered in an atomic and checked after the joins. The hit counter and limit sink belong to the
 * Pattern class, so the test compares with an earlier reading and detaches its sink at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "io/TraceSink.h"
#include "lang/Exception.h"
#include "support/TestThread.h"
#include "util/Pattern.h"

namespace {

class CountingSink : public TraceSink {
public:
    void writeLines(const StringDsc&) override { lines.fetch_add(1); }
    std::atomic<int> lines{0};
};

// One pattern shared by several threads, each with its own matchers, while
// another pattern hits its limit and the limit sink is swapped.
TEST(PatternMt, SharedPatternAcrossThreads) {
    Ptr<Pattern> shared(new Pattern(SSTR("(\\w+)@(\\w+)\\.com"), Pattern::CASE_INSENSITIVE));
    Ptr<Pattern> hostile(new Pattern(SSTR("^(a+)+$"), 0));
    Ptr<CountingSink> sink(new CountingSink);
    Pattern::setLimitSink(sink);
    uint64_t before = Pattern::getLimitHits();
    std::atomic<int> failures{0};
    std::vector<Ptr<FnThread>> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it; the other locals are captured by
        // reference and must outlive the threads, which the joins ensure.
        threads.push_back(startThread([&, t] {
            std::string text = "to u" + std::to_string(t) + "@Host.COM and v@w.com";
            for (int i = 0; i < 200; ++i) {
                Ptr<Matcher> m = shared->matcher(StringDsc(text.c_str()));
                String out = m->replaceAll(SSTR("$2:$1"));
                std::string expected = "to Host:u" + std::to_string(t) + " and w:v";
                if (std::string(out.pointer, out.length) != expected || !shared->matches(StringDsc(text.c_str())))
                    failures.fetch_add(1);
            }
            if (hostile->matches(SSTR("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!")))
                failures.fetch_add(1);
        }));
    }
    for (auto& t : threads)
        t->join();
    Pattern::setLimitSink(nullptr);
    EXPECT_EQ(failures.load(), 0);
    // One abandoned search per thread makes 4 hits and 4 lines.
    EXPECT_EQ(Pattern::getLimitHits() - before, 4u);
    EXPECT_EQ(sink->lines.load(), 4);
}

}  // namespace
