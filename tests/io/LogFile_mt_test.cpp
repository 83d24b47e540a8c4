/*
 * Writes to one log from four threads by two routes, the trace sink and Write, then reads the file
 * back to check that no line was torn, lost or put out of order within its thread. Each text
 * carries its thread and round number, so the checks need not know how the threads interleaved.
 * The reading starts only after the workers are joined and the log has gone out of scope.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "io/LogFile.h"
#include "support/TestThread.h"

namespace {

// Threads writing single lines and three-line traces at once: every line
// arrives whole, and the three lines of a trace stay together under one stamp.
TEST(LogFileMtTest, LinesOfOneTextStayTogether) {
    char templ[] = "/tmp/orvn_logmt_XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    std::string dir = templ;
    std::string path = dir + "/log";
    constexpr int threads = 4;
    constexpr int rounds = 300;
    {
        LogFile log;
        ASSERT_EQ(log.Open(CString(path.c_str()), nullptr), 0u);
        std::vector<Ptr<FnThread>> workers;
        for (int t = 0; t < threads; ++t) {
            workers.push_back(startThread([&log, t] {
                Ptr<TraceSink> sink = log.getTraceSink();
                for (int i = 0; i < rounds; ++i) {
                    String text;
                    for (char part : {'a', 'b', 'c'}) {
                        if (part != 'a')
                            text.append('\n');
                        text.append('t');
                        text.append(t);
                        text.append('-');
                        text.append(i);
                        text.append(part);
                    }
                    sink->writeLines(text);
                    log.Write("t%d-%dw", t, i);
                    if (i % 50 == 0)
                        log.flush();
                }
            }));
        }
        // The workers hold log by reference, so they must finish before the block ends and
        // destroys it.
        for (auto& w : workers)
            w->join();
        log.flush();
    }
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    for (size_t start = 0; start < content.size();) {
        size_t end = content.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    // A round gives three trace lines and one from Write: 4 threads x 300 rounds x 4 = 4800 lines.
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * rounds * 4));
    std::map<int, int> nextTrace, nextWrite;
    for (size_t k = 0; k < lines.size(); ++k) {
        ASSERT_GE(lines[k].size(), 21u);
        // A stamp such as "2000-01-01 00:00:00 " takes 20 characters, so the text starts at index
        // 20.
        std::string text = lines[k].substr(20);
        char kind = text.back();
        int t = 0, i = 0;
        ASSERT_EQ(sscanf(text.c_str(), "t%d-%d", &t, &i), 2) << text;
        if (kind == 'w') {
            // Threads may mix freely, but the rounds of one thread must come in order; a new map
            // entry starts at 0.
            EXPECT_EQ(i, nextWrite[t]++);
            continue;
        }
        ASSERT_EQ(kind, 'a') << "trace split at line " << k;
        ASSERT_LT(k + 2, lines.size());
        std::string prefix = text.substr(0, text.size() - 1);
        EXPECT_EQ(lines[k + 1].substr(20), prefix + "b");
        EXPECT_EQ(lines[k + 2].substr(20), prefix + "c");
        EXPECT_EQ(lines[k + 1].substr(0, 20), lines[k].substr(0, 20));
        EXPECT_EQ(lines[k + 2].substr(0, 20), lines[k].substr(0, 20));
        EXPECT_EQ(i, nextTrace[t]++);
        // Steps over the b and c lines; the loop's own ++k then reaches the next entry.
        k += 2;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
