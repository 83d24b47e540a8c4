// The report marks: what a worker's marks say after a crash, and what the
// start after it keeps.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "acct/ReportMarks.h"
#include "support/TempDir.h"

namespace {

using reportmarks::Journal;
using reportmarks::Mark;
using reportmarks::Progress;
using reportmarks::Registry;

struct Identity {
    uint64_t device;
    uint64_t inode;
};

Identity identityOf(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(0, ::lstat(path.c_str(), &st));
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The marks a worker writes for a report of two pieces into an output
// file, and then what of them reaches the file.
struct Written {
    TempDir dir;
    std::string output = dir / "acct.csv";
    std::string pieceA = "rb,a@x\r\nrb,b@x\r\n";
    std::string pieceB = "rb,c@x\r\n";
    std::string marks = dir / "report-marks-0";

    // Writes the two pieces' marks for the file as it is, and then the
    // bytes given.
    void run(const std::string& reached)
    {
        TempDir::writeFile(output, "type,rcpt\r\n");
        const Identity file = identityOf(output);
        const int64_t at = 11;
        int fd = ::open(marks.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        Journal j(fd);
        j.begin("spool/1\n8\n77", Progress());
        j.piece(StringDsc(SSTR("/etc/acct.csv")), StringDsc(output.c_str()), file.device, file.inode, at,
                StringDsc(pieceA.c_str()), 0, 2);
        j.written(StringDsc(SSTR("/etc/acct.csv")), 2);
        j.piece(StringDsc(SSTR("/etc/acct.csv")), StringDsc(output.c_str()), file.device, file.inode,
                at + static_cast<int64_t>(pieceA.size()), StringDsc(pieceB.c_str()), 2, 3);
        FILE* f = ::fopen(output.c_str(), "ab");
        ::fwrite(reached.data(), 1, reached.size(), f);
        ::fclose(f);
    }

    Progress progress()
    {
        auto found = reportmarks::progressOf(reportmarks::decode(TempDir::readFile(marks), false), true);
        return found.count("spool/1\n8\n77") ? found["spool/1\n8\n77"] : Progress();
    }
};

TEST(ReportMarksTest, TheLastMarkedPieceIsLookedForWhereItWasToGo)
{
    struct Case {
        const char* name;
        std::string reached;
        int resumeAt;
    };
    const std::string a = "rb,a@x\r\nrb,b@x\r\n";
    const std::vector<Case> cases = {
        {"both pieces", a + "rb,c@x\r\n", 3},
        {"the first piece only", a, 2},
        {"a piece of the same length that is another", a + "rb,Z@x\r\n", 2},
        {"the second piece torn", a + "rb,c@", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Written w;
        w.run(c.reached);
        EXPECT_EQ(Progress({{"/etc/acct.csv", c.resumeAt}}), w.progress());
    }
}

TEST(ReportMarksTest, AFileThatIsNoLongerTheMarkedOneHoldsNothing)
{
    // Replaced by a copy of its bytes, or by a link to it: the piece is not
    // taken as found.
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "copy");
        Written w;
        w.run(w.pieceA + w.pieceB);
        const std::string bytes = TempDir::readFile(w.output);
        std::filesystem::rename(w.output, w.dir / "moved.csv");
        if (link)
            std::filesystem::create_symlink(w.dir / "moved.csv", w.output);
        else
            TempDir::writeFile(w.output, bytes);
        EXPECT_EQ(Progress({{"/etc/acct.csv", 2}}), w.progress());
    }
}

TEST(ReportMarksTest, AFileHoldsTheMarksOfItsLatestAttemptUpToATornOne)
{
    TempDir dir;
    const std::string path = dir / "report-marks-0";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    Journal j(fd);
    j.begin("first", Progress({{"/o1", 4}, {"/o2", 9}, {"/o3", 1}}));
    // A later attempt writes over the start of the earlier one's marks.
    j.begin("second", Progress({{"/o1", 5}}));
    std::vector<Mark> marks = reportmarks::decode(TempDir::readFile(path), false);
    ASSERT_EQ(1u, marks.size());
    EXPECT_EQ("second", marks[0].key);
    EXPECT_EQ(5, marks[0].next);

    // Every whole mark of a recovered file; a torn one ends the reading.
    std::string two = reportmarks::encode(Mark{1, "k1", "/o", "", 0, 0, 0, 0, 0, 3, 3}) +
                      reportmarks::encode(Mark{2, "k2", "/o", "", 0, 0, 0, 0, 0, 7, 7});
    EXPECT_EQ(2u, reportmarks::decode(two, true).size());
    EXPECT_EQ(1u, reportmarks::decode(two, false).size());
    EXPECT_EQ(1u, reportmarks::decode(two.substr(0, two.size() - 1), true).size());
    std::string flipped = two;
    flipped[flipped.size() - 2] ^= 1;
    EXPECT_EQ(1u, reportmarks::decode(flipped, true).size());
}

TEST(ReportMarksTest, TheStartKeepsWhatIsKnownOfReportsStillSpooledInOneFile)
{
    TempDir dir;
    const std::string folder = dir / "state";
    std::filesystem::create_directory(folder);
    TempDir::writeFile(dir / "spooled", "x");
    const std::string kept = reportmarks::reportKey(StringDsc((dir / "spooled").c_str()), 40, 1);
    const std::string gone = reportmarks::reportKey(StringDsc((dir / "consumed").c_str()), 40, 2);
    // Of the same file and record, an earlier message, consumed since.
    const std::string older = reportmarks::reportKey(StringDsc((dir / "spooled").c_str()), 40, 0);
    auto exists = [](const std::string& file) { return std::filesystem::exists(file); };
    {
        // Three workers' marks: one report of each, facts only.
        for (auto [slot, key, next] : {std::tuple{0, kept, 6}, std::tuple{1, gone, 2}, std::tuple{2, older, 3}}) {
            const std::string name = folder + "/report-marks-" + std::to_string(slot);
            int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0600);
            Journal j(fd);
            j.begin(key, Progress({{"/o", next}}));
        }
        // A link among them is read as nothing, and not followed.
        std::filesystem::create_symlink(dir / "spooled", folder + "/report-marks-7");
    }
    Registry r;
    ASSERT_EQ(1, r.recover(folder, exists));
    EXPECT_EQ(Progress({{"/o", 6}}), r.known(kept));
    EXPECT_TRUE(r.known(gone).empty());
    EXPECT_TRUE(r.known(older).empty());
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename());
    EXPECT_EQ(std::set<std::string>({"report-marks-recovered"}), names);
    EXPECT_EQ("x", TempDir::readFile(dir / "spooled"));

    // A worker of this run writes its own file; the next start merges it
    // with the recovered one.
    {
        std::unique_ptr<Journal> j = r.take();
        ASSERT_TRUE(j);
        j->begin(kept, r.known(kept));
        j->written(StringDsc(SSTR("/o")), 8);
        r.give(std::move(j));
    }
    Registry again;
    ASSERT_EQ(1, again.recover(folder, exists));
    EXPECT_EQ(Progress({{"/o", 6}}), again.known(kept));

    // Once the report's spool file is gone, nothing is kept.
    std::filesystem::remove(dir / "spooled");
    Registry last;
    EXPECT_EQ(0, last.recover(folder, exists));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(ReportMarksTest, ASlotFileThatIsALinkIsNotUsed)
{
    TempDir dir;
    TempDir::writeFile(dir / "target", "keep");
    Registry r;
    ASSERT_EQ(0, r.recover(dir.path(), [](const std::string&) { return true; }));
    std::filesystem::create_symlink(dir / "target", dir / "report-marks-0");
    EXPECT_FALSE(r.take());
    EXPECT_EQ("keep", TempDir::readFile(dir / "target"));
}

}  // namespace
