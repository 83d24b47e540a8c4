#include <gtest/gtest.h>

#include "lang/Thread.h"

// ThreadSanitizer does not see glibc's own locks: mktime and localtime
// rebuild the time-zone state under glibc's tzset lock, which it reports as
// a race between two threads converting local times.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:tzset_internal\n";
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests re-run the program, which is safe with threads around.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The main thread gets its Thread object and SIGUSR2 its no-op handler
    // before any test runs, so that tests may wait on monitors here.
    Thread::ensureReadyForMultipleThreads();
    return RUN_ALL_TESTS();
}
