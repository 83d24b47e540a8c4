// The daemon's process timer, on which the accounting writers write their
// buffers out, and a main that stops it before the process ends.
#pragma once

#include <benchmark/benchmark.h>

#include "runtime/ov.h"
#include "util/Timer.h"

namespace benchsup {

inline void startProcessTimer()
{
    if (!gTimer)
        gTimer = new Timer();
}

inline int runWithProcessTimer(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // No write-out may run while the process ends.
    if (gTimer)
        gTimer->cancel();
    return 0;
}

}  // namespace benchsup
