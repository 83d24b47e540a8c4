#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "spool/Message.h"
#include "spool/MessageFixture.h"

// Many threads take and drop references; the message goes back exactly once.
TEST(MessageCountMt, ConcurrentReferencesReleaseOnce)
{
    CountingReleaseHandler handler;
    {
        Ptr<Message> m(new Message());
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([held = m] {
                for (int i = 0; i < 2000; ++i) {
                    Ptr<Message> copy(held);
                    Ptr<Message> other = copy;
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(m->getRefCount(), 1);
        EXPECT_EQ(handler.calls, 0);
    }
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(handler.countAtRelease, 0);
}

// The last release may happen on any thread; it still hands back once.
TEST(MessageCountMt, LastReleaseOnAnyThread)
{
    CountingReleaseHandler handler;
    for (int round = 0; round < 50; ++round) {
        Ptr<Message> m(new Message());
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([held = m]() mutable { held = nullptr; });
        m = nullptr;
        for (std::thread& t : threads)
            t.join();
    }
    EXPECT_EQ(handler.calls, 50);
}
