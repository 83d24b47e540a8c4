/*
 * Does the arithmetic on budgets of processes, file handles and threads, and reads the process's
 * own limits in the same form. Sums, differences and products go counter by counter through
 * Resource, which handles the two infinities, so the budget operators need no special cases. A
 * caller can take GetProcessLimits(), subtract what is declared and ask IsBelowZero() whether the
 * budget is overdrawn. Division bypasses Resource's operators and treats an infinity as the plain
 * number 268435455.
 */
#include "lib/Resources.h"

#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include "lang/Exception.h"

Resources::Resource& Resources::Resource::operator+=(int n) noexcept
{
    if (isInfinite()) {
        if (n == -_value)
            _value = 0;
    } else if (n == infinite || n == minusInfinite) {
        _value = n;
    } else {
        _value += n;
    }
    return *this;
}

Resources::Resource& Resources::Resource::operator*=(int n) noexcept
{
    if (isInfinite()) {
        if (n < 0)
            _value = -_value;
        else if (n == 0)
            _value = 0;
    } else {
        _value *= n;
    }
    return *this;
}

Resources::Resource Resources::Resource::operator-() const noexcept
{
    return Resource(-_value);
}

void Resources::Resource::appendTo(String& text) const
{
    if (_value == infinite)
        text.append(SSTR("infinite"));
    else if (_value == minusInfinite)
        text.append(SSTR("-infinite"));
    else
        text.append(_value);
}

Resources& Resources::operator+=(const Resources& other) noexcept
{
    nproc += other.nproc;
    nofile += other.nofile;
    threads += other.threads;
    return *this;
}

Resources& Resources::operator-=(const Resources& other) noexcept
{
    // Adding the negated counter reuses the infinity rules of +=: infinite minus 5 stays infinite,
    // infinite minus infinite is 0, and 5 minus infinite becomes minus infinite, which
    // IsBelowZero() reports.
    nproc += -other.nproc;
    nofile += -other.nofile;
    threads += -other.threads;
    return *this;
}

bool Resources::IsBelowZero() const noexcept
{
    return nproc < 0 || nofile < 0 || threads < 0;
}

String Resources::toString() const
{
    String text(SSTR("nproc="));
    nproc.appendTo(text);
    text.append(SSTR(", nofile="));
    nofile.appendTo(text);
    text.append(SSTR(", threads="));
    threads.appendTo(text);
    return text;
}

namespace {

// A soft limit as a counter; limits beyond the counter's range count as
// unlimited.
int softLimit(int resource, const CString& error)
{
    struct rlimit limit;
    if (getrlimit(resource, &limit) != 0)
        throw RuntimeException::withStatus(error, static_cast<uint32_t>(errno));
    // This test also protects the cast below: a limit that gets past it is under 268435455 and
    // fits an int.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= static_cast<rlim_t>(Resources::Resource::infinite))
        return Resources::Resource::infinite;
    return static_cast<int>(limit.rlim_cur);
}

}  // namespace

Resources Resources::GetProcessLimits()
{
    int processes = softLimit(RLIMIT_NPROC, SSTR("Error getting NPROC resource limit"));
    int files = softLimit(RLIMIT_NOFILE, SSTR("Error getting NOFILE resource limit"));
    long threadMax = sysconf(_SC_THREAD_THREADS_MAX);
    // sysconf returns -1 when it has no limit to report, so 0 or less counts as infinite.
    int threadCount = (threadMax <= 0 || threadMax >= Resource::infinite) ? Resource::infinite
                                                                            : static_cast<int>(threadMax);
    return Resources(processes, files, threadCount);
}

Resources operator*(int n, Resources r) noexcept
{
    r.nproc *= n;
    r.nofile *= n;
    r.threads *= n;
    return r;
}

// Example: (100, 50, 10) / (0, 20, 2) starts with 10 / 2 = 5 for threads, skips processes because
// b needs none, and lowers the result to 50 / 20 = 2 for files.
int operator/(Resources a, Resources b)
{
    OV_ASSERT(b.threads != 0);
    int quotient = a.threads / b.threads;
    if (b.nproc != 0) {
        int q = a.nproc / b.nproc;
        if (q < quotient)
            quotient = q;
    }
    if (b.nofile != 0) {
        int q = a.nofile / b.nofile;
        if (q < quotient)
            quotient = q;
    }
    return quotient;
}
