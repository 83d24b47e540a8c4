/*
 * Opens the statistics dump file, writes samples to it by direct calls to dumpStats() and checks
 * the text. A sample taken before start-up has no status part, and the two taken afterwards carry
 * the traffic added here. Closing twice is harmless, and a dump after closing writes nothing.
 */
#include "daemon/ov_stats.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "daemon/DaemonFixture.h"

namespace {

TEST(TrafficStatsTest, DumpFileIsCreatedNewAndTakesOneElementPerSample)
{
    ConfigDir dir;
    std::string path = dir.root + "/stats.xml";
    ASSERT_EQ(0u, StatsThread::openDumpStatsFile(CString(path.c_str())));
    EXPECT_EQ(0600u, fileMode(path));
    StatsThread::dumpStats();  // before start-up: no status
    StartingForTest starting;
    gTrafficStats.reset();
    gTrafficStats.addOutbound(4, 2, 2048);
    StatsThread::dumpStats();
    StatsThread::dumpStats();
    starting.end();
    gTrafficStats.reset();
    StatsThread::closeDumpStatsFile();
    StatsThread::closeDumpStatsFile();
    std::string text = readWholeFile(path);
    std::regex element("<stats><mta><product><name>Oravane</name>.*?</mta>(<status>.*?</status>)?</stats>");
    std::vector<std::string> statuses;
    std::string rest = text;
    for (std::smatch m; std::regex_search(rest, m, element); rest = m.suffix()) {
        // Each element must begin where the last one ended, so stray text between samples fails
        // the test.
        EXPECT_EQ(0, m.position(0)) << text;
        statuses.push_back(m[1].str());
    }
    EXPECT_EQ("", rest) << text;
    ASSERT_EQ(3u, statuses.size()) << text;
    EXPECT_EQ("", statuses[0]);
    for (int i : {1, 2})
        EXPECT_NE(std::string::npos,
                  statuses[i].find("<traffic><total><out><rcp>4</rcp><msg>2</msg><kb>2.0</kb></out>"))
            << statuses[i];
    StatsThread::dumpStats();  // closed: nothing more
    EXPECT_EQ(text, readWholeFile(path));

    // An existing file is refused with EEXIST and left as it was.
    EXPECT_EQ(static_cast<uint32_t>(EEXIST), StatsThread::openDumpStatsFile(CString(path.c_str())));
    EXPECT_EQ(text, readWholeFile(path));
}

}  // namespace
