// The finished rule lists are read by many reception threads without locks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/FilterAddressList.h"
#include "config/PatternList.h"
#include "config/RewriteList.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// One thread builds the three lists completely before any reader starts. After that the lists are
// only queried, and starting a thread makes all earlier writes visible to it.
TEST(RuleListsConcurrency, FinishedListsAnswerConcurrentReaders)
{
    PatternList::Builder builder(nullptr);
    builder.beginTag("pattern-list", "p", "");
    ArgList ruleArgs;
    builder.directive("rcpt-to", ruleArgs, "");  // empty expression, waits for a sublist
    // This nested list belongs to the rcpt-to directive just before it.
    builder.beginTag("pattern-list", "", "");
    ArgList headerArgs;
    headerArgs.append(StringDsc(), "X-Class");
    headerArgs.append(StringDsc(), "^bulk$");
    headerArgs.append("virtual-mta", "bulk");
    builder.directive("header", headerArgs, "");
    builder.endTag("pattern-list", "");
    ArgList allArgs;
    allArgs.append("virtual-mta", "default");
    // Placed after the nested list, so it decides only when the header rule there did not match.
    builder.directive("*", allArgs, "");
    builder.endTag("pattern-list", "");
    Ptr<PatternList> patterns = builder.getPatternList();

    Ptr<RewriteList> rewrites(new RewriteList("r"));
    ArgList rewriteArgs;
    rewriteArgs.append(StringDsc(), "[*.]old.example");
    rewriteArgs.append(StringDsc(), "new.example");
    rewrites->set("from-domain", rewriteArgs, nullptr);

    Ptr<FilterAddressList> filter(new FilterAddressList());
    ArgList filterArgs;
    // The back reference \1 requires the same digits twice: "bounce-42-42@" matches and
    // "bounce-4-2@" does not. Matching needs captured positions, which would mix up answers if
    // readers shared them.
    filterArgs.append(StringDsc(), "^bounce-(\\d+)-\\1@");
    filter->set("address", filterArgs);

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Threads with odd and even t expect opposite answers in the same round, so a
                // result leaking between them shows as wrong.
                bool bulk = (i + t) % 2 == 0;
                // Headers are built anew in each round, leaving the finished lists as the only
                // shared input.
                Ptr<StringMap> headers(new StringMap());
                Ptr<LinkedList> values(new LinkedList());
                values->addLast(Ptr<Object>(StringObject::New(bulk ? "bulk" : "first-class")));
                headers->put("x-class", Ptr<Object>(values));
                Ptr<StringObject> vmta = patterns->getVirtualMta("a@b.c", "d@e.f", headers);
                if (!vmta || str(vmta->getString()) != (bulk ? "bulk" : "default"))
                    ++wrong;
                if (str(rewrites->rewriteHeader("From", "Joe <joe@mail.old.example>")) != "Joe <joe@new.example>")
                    ++wrong;
                if (!filter->contains(EmailAddress("bounce-42-42@x.y")) || filter->contains(EmailAddress("bounce-4-2@x.y")))
                    ++wrong;
            }
        });
    }
    // The threads use locals of this function by reference, so they must end before it returns and
    // before the count is read.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
