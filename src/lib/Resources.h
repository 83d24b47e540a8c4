// The budget of processes, file handles and threads that threads, files,
// sockets and child processes declare, and the process's own limits.
#pragma once

#include "lang/String.h"

class Resources {
public:
    // A counter with two special values, infinite and minus infinite.
    class Resource {
    public:
        static constexpr int infinite = 0x0FFFFFFF;
        static constexpr int minusInfinite = -0x0FFFFFFF;

        constexpr Resource(int value = 0) noexcept : _value(value) {}  // NOLINT: implicit by design

        constexpr operator int() const noexcept { return _value; }
        constexpr int value() const noexcept { return _value; }
        constexpr bool isInfinite() const noexcept { return _value == infinite || _value == minusInfinite; }

        // Adding an infinity to a finite counter sets it; adding anything
        // to an infinite counter leaves it, except the opposite infinity,
        // which makes it 0.
        Resource& operator+=(int n) noexcept;
        // An infinity keeps its magnitude: negated by a negative n, 0 by 0.
        Resource& operator*=(int n) noexcept;
        // Infinities turn into each other.
        Resource operator-() const noexcept;

        // The decimal value, "infinite" or "-infinite".
        void appendTo(String& text) const;

    private:
        int _value;
    };

    constexpr Resources() noexcept : nproc(0), nofile(0), threads(0) {}
    constexpr Resources(int processes, int fileHandles, int threadCount) noexcept
        : nproc(processes), nofile(fileHandles), threads(threadCount)
    {
    }

    void addProcesses(int n) noexcept { nproc += n; }
    void AddFileHandles(unsigned n) noexcept { nofile += static_cast<int>(n); }
    void DeductFileHandles(unsigned n) noexcept { nofile += -static_cast<int>(n); }

    Resources& operator+=(const Resources& other) noexcept;
    Resources& operator-=(const Resources& other) noexcept;

    // True when any counter is negative.
    bool IsBelowZero() const noexcept;

    // "nproc=..., nofile=..., threads=...".
    String toString() const;

    // Processes and file handles from the soft limits of RLIMIT_NPROC and
    // RLIMIT_NOFILE, threads from sysconf; infinite where unlimited.
    static Resources GetProcessLimits();

    Resource nproc;
    Resource nofile;
    Resource threads;
};

// Every counter of r multiplied by n.
Resources operator*(int n, Resources r) noexcept;
// How many times b fits into a: the smallest quotient over the counters of b
// that are not 0; b.threads must not be 0.
int operator/(Resources a, Resources b);
