#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "delivery/FileDeliveryFile.h"
#include "io/TempDir.h"
#include "support/TestThread.h"

namespace {

// Two workers appending to one file: the second's appendTo returns only once
// the first has closed, so the two messages follow each other whole.
TEST(FileDeliveryFileMt, AppendsToOneFileAreSerialised)
{
    TempDir dir;
    std::string path = dir / "mbox";
    std::atomic<bool> firstOpen{false}, firstClosed{false}, secondSawClosed{false};

    Ptr<FnThread> first = startThread([&] {
        FileDeliveryFile file;
        file.appendTo(CString(path.c_str()));
        file.write(SSTR("A1\n"));
        firstOpen = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        file.write(SSTR("A2\n"));
        firstClosed = true;
        file.close();
    });
    ASSERT_TRUE(waitFor([&] { return firstOpen.load(); }));
    Ptr<FnThread> second = startThread([&] {
        FileDeliveryFile file;
        file.appendTo(CString(path.c_str()));
        secondSawClosed = firstClosed.load();
        file.write(SSTR("B1\nB2\n"));
        file.close();
    });
    first->join();
    second->join();
    EXPECT_TRUE(secondSawClosed);
    EXPECT_EQ(TempDir::readFile(path), "A1\nA2\nB1\nB2\n");
    EXPECT_EQ(FileDeliveryFile::lockedFiles()->size(), 0);
}

}  // namespace
