// The reader thread of an output pipe runs beside the writing thread.
#include "io/OutputPipe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace {

std::string str(const StringDsc& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

class OutputPipeMt : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(OutputPipeMt, CaptureWhileWriting)
{
    // More than a pipe holds in both directions: the child can only go on
    // while the reader thread drains its output.
    std::string input;
    for (int i = 0; input.size() < 400000; ++i)
        input += std::to_string(i) + "\n";
    for (int round = 0; round < 3; ++round) {
        OutputPipe pipe;
        pipe.open(SSTR("/bin/cat"));
        pipe.write(StringDsc(input.data(), static_cast<int32_t>(input.size())));
        pipe.close();
        String output;
        EXPECT_EQ(pipe.awaitExit(output), 0);
        EXPECT_EQ(output.length, static_cast<int32_t>(input.size()));
        EXPECT_TRUE(str(output) == input);
    }
}

TEST_F(OutputPipeMt, DestroyedWithoutAwaitingTheReader)
{
    // The destructor closes the input, lets the running reader thread go
    // and waits for the child.
    for (int round = 0; round < 3; ++round) {
        OutputPipe pipe;
        pipe.open(SSTR("/bin/cat"));
        pipe.write(SSTR("some output\n"));
        pipe.flush();
    }
    SUCCEED();
}

}  // namespace
