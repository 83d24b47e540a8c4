/*
 * Checks the arithmetic of an amount made of three counters (processes, file handles and threads)
 * in which two large values stand for plus and minus infinity. Tables of operands drive the
 * addition on one counter and the scaling of a whole amount; the later tests cover subtraction,
 * text, division, the limits of the running process and the share of one thread. The expected
 * values go through expectCounters in the order the three-argument constructor takes them.
 */
#include "lib/Resources.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "lang/Thread.h"

namespace {

constexpr int inf = Resources::Resource::infinite;
constexpr int minf = Resources::Resource::minusInfinite;

std::string text(const Resources& r)
{
    // The String stays in a local, so its bytes are still there while std::string copies them.
    String s = r.toString();
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

void expectCounters(const Resources& r, int nproc, int nofile, int threads)
{
    EXPECT_EQ(static_cast<int>(r.nproc), nproc);
    EXPECT_EQ(static_cast<int>(r.nofile), nofile);
    EXPECT_EQ(static_cast<int>(r.threads), threads);
}

TEST(Resources, InfiniteValues)
{
    EXPECT_EQ(inf, 0x0FFFFFFF);
    EXPECT_EQ(minf, -0x0FFFFFFF);
    expectCounters(Resources(), 0, 0, 0);
}

TEST(Resources, CounterAddition)
{
    // An infinity absorbs a finite amount, so inf + -100 stays inf, while opposite infinities
    // cancel to 0. Finite sums may go below zero: 5 + -7 is -2.
    struct Case {
        int start, add, result;
    } cases[] = {
        {5, 3, 8},
        {5, -7, -2},
        {inf, 100, inf},
        {inf, -100, inf},
        {inf, inf, inf},
        {inf, minf, 0},
        {minf, inf, 0},
        {minf, 5, minf},
        {minf, minf, minf},
        {7, inf, inf},
        {7, minf, minf},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        Resources::Resource r(c.start);
        r += c.add;
        EXPECT_EQ(static_cast<int>(r), c.result) << c.start << " + " << c.add;
    }
}

TEST(Resources, CounterMultiplication)
{
    // A factor of 0 beats the infinities, giving 0, 0, 0, and a negative one swaps them: -1 *
    // (inf, minf, 4) is (minf, inf, -4).
    struct Case {
        int n;
        Resources r;
        int nproc, nofile, threads;
    } cases[] = {
        {3, Resources(1, 2, 3), 3, 6, 9},
        {-2, Resources(1, 2, 3), -2, -4, -6},
        {0, Resources(inf, minf, 4), 0, 0, 0},
        {5, Resources(inf, minf, 4), inf, minf, 20},
        {-1, Resources(inf, minf, 4), minf, inf, -4},
    };
    for (const Case& c : cases) {
        // Failures are reported from inside expectCounters, so the trace is what tells the rows
        // apart.
        SCOPED_TRACE(c.n);
        expectCounters(c.n * c.r, c.nproc, c.nofile, c.threads);
    }
}

TEST(Resources, SubtractAndText)
{
    Resources r(inf, 10, 1);
    r -= Resources(5, 2, 1);
    expectCounters(r, inf, 8, 0);
    EXPECT_FALSE(r.IsBelowZero());
    EXPECT_EQ(text(r), "nproc=infinite, nofile=8, threads=0");

    // Subtracting an infinity negates it.
    Resources s(3, 4, 5);
    s -= Resources(inf, 0, 0);
    expectCounters(s, minf, 4, 5);
    // One negative counter is enough, though the other two are 4 and 5.
    EXPECT_TRUE(s.IsBelowZero());
    EXPECT_EQ(text(s), "nproc=-infinite, nofile=4, threads=5");
    EXPECT_EQ(text(Resources(-1, 0, 12)), "nproc=-1, nofile=0, threads=12");

    Resources a(1, 1, 1);
    a += Resources(2, inf, -1);
    expectCounters(a, 3, inf, 0);
}

TEST(Resources, FileHandlesAndProcesses)
{
    Resources r;
    r.addProcesses(2);
    r.AddFileHandles(5);
    r.DeductFileHandles(7);
    expectCounters(r, 2, -2, 0);
    EXPECT_TRUE(r.IsBelowZero());
}

TEST(Resources, Division)
{
    // The quotient is the smallest of the per-counter ones: 1000/1, 1024/2 and inf/1 give 512.
    Resources limits(1000, 1024, inf);
    EXPECT_EQ(limits / Resources(1, 2, 1), 512);
    EXPECT_EQ(Resources(1000, 1024, 300) / Resources(0, 0, 1), 300);
    EXPECT_EQ(limits / Resources(0, 0, 1), inf);
    // The processes quotient is the smallest.
    EXPECT_EQ(Resources(10, 1024, 100) / Resources(1, 1, 1), 10);
    // Zero processes and file handles in the divisor are not counted.
    EXPECT_EQ(Resources(0, 0, 100) / Resources(0, 0, 3), 33);
}

TEST(Resources, ProcessLimitsFollowRlimits)
{
    struct rlimit nproc, nofile;
    ASSERT_EQ(getrlimit(RLIMIT_NPROC, &nproc), 0);
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &nofile), 0);
    // Testing against inf before the cast keeps large soft limits from overflowing the int.
    auto expected = [](const struct rlimit& l) {
        if (l.rlim_cur == RLIM_INFINITY || l.rlim_cur >= static_cast<rlim_t>(inf))
            return inf;
        return static_cast<int>(l.rlim_cur);
    };
    Resources r = Resources::GetProcessLimits();
    EXPECT_EQ(static_cast<int>(r.nproc), expected(nproc));
    EXPECT_EQ(static_cast<int>(r.nofile), expected(nofile));
    EXPECT_GT(static_cast<int>(r.threads), 0);
}

TEST(Resources, ThreadBudget)
{
    Ptr<Thread> t(new Thread(String("budget")));
    expectCounters(t->getMaxResources(), 1, 0, 1);
}

}  // namespace
