// Loading a spool file that a crash left with an append unfinished: the torn
// record behind the content is cut off and every record before it loads; a
// file cut or damaged anywhere else stays a damaged file.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "lib/status.h"
#include "spool/MessageFixture.h"
#include "spool/SpoolFileReader.h"
#include "spool/SpoolFixture.h"
#include "spool/ov_msgload.h"

namespace {

using namespace spoolfix;

// Keeps the text of each writeLines call as one element, so a test that compares the whole vector
// also notices an extra or a missing call.
class Lines : public TraceSink {
public:
    void writeLines(const StringDsc& text) override { lines.push_back(str(text)); }
    std::vector<std::string> lines;
};

std::string upperHex(int64_t value)
{
    // 16 hex digits, the most a 64-bit value needs, fit with the terminator; 300 gives 12C.
    char text[24];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

// Loads the file of name as the start-up loader does; the trace lines in
// lines.
uint32_t load(const String& name, size_t& rcptCount, int& fileEnd, std::vector<std::string>& lines,
              std::set<std::string>* addresses = nullptr)
{
    // Starts from the file name, as at start-up; the recipients and the end of the file have to
    // come from the file itself.
    Ptr<Message> loaded(new Message());
    loaded->spoolFile.fileName = name;
    loaded->spoolFile.retired = true;
    List<Recipient> rcpts;
    BufferedFile file;
    Ptr<Lines> trace(new Lines());
    uint32_t status = LoadMessage(loaded, rcpts, file, trace);
    rcptCount = rcpts.Count();
    // Without a set to fill, the condition is false at once and the loop does nothing.
    for (Recipient* r = rcpts.First(); addresses && r; r = rcpts.Next(r))
        addresses->insert(str(r->address) + (r->isReport ? " report" : ""));
    fileEnd = loaded->spoolFile.fileEnd;
    lines = trace->lines;
    rcpts.Drop();
    return status;
}

TEST(SpoolTornAppendTest, ATornAppendIsCutOffAndEverythingBeforeItLoads)
{
    SpoolEnv env;
    ASSERT_TRUE(env.start()) << env.error;
    SpoolFileWriter w;
    Ptr<SpoolFileWriter::RecipientList> list = receive(w, 0, {"a@y.example", "b@y.example"});
    Ptr<Message> m = list->list.First()->message;
    const std::string name = str(m->spoolFile.fileName);
    // Two appended records: a report, and a copy whose record has the
    // four-byte header.
    List<Recipient> added;
    added.Append(list->list.First()->newReport(ReportActionFailed,
                                               ReportData(0x05010100u, SSTR("mx"), SSTR("smtp;550 no"))));
    Recipient* copy = list->list.Last()->clone();
    // 300 bytes of value push the record's length beyond 255, the most a two-byte header can
    // state.
    copy->defineVariable(SSTR("long"), StringDsc(std::string(300, 'v').c_str()));
    added.Append(copy);
    SpoolFileReader reader{Ptr<TraceSink>()};
    reader.open(m);
    reader.addRecipients(added);
    reader.close();
    const std::string whole = readFile(name);
    // addRecipients has stored in each recipient where its record begins; the cuts below are
    // measured from these offsets.
    const int64_t report = added.First()->offset;
    const int64_t last = added.Last()->offset;
    const int64_t contentEnd = m->spoolFile.contentEnd;
    ASSERT_EQ(static_cast<int64_t>(whole.size()), m->spoolFile.fileEnd);

    // cut is the size the file is left with, cutBackTo the size the loader should reduce it to.
    // The two received recipients remain in each case; the report makes a third as long as its
    // record is whole.
    struct Case {
        const char* what;
        int64_t cut;
        int64_t cutBackTo;
        size_t rcpts;
    } cases[] = {
        {"after the first byte of the last header", last + 1, last, 3},
        {"inside the last header", last + 3, last, 3},
        {"inside the last record's fixed part", last + 10, last, 3},
        {"one byte short of the last record's end", static_cast<int64_t>(whole.size()) - 1, last, 3},
        {"inside the first appended record", report + 5, report, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each case because the loader shortens the file on disk.
        writeFile(name, whole.substr(0, static_cast<size_t>(c.cut)));
        size_t rcpts = 0;
        int fileEnd = 0;
        std::vector<std::string> lines;
        EXPECT_EQ(0u, load(m->spoolFile.fileName, rcpts, fileEnd, lines));
        EXPECT_EQ(c.rcpts, rcpts);
        EXPECT_EQ(c.cutBackTo, fileEnd);
        // The cut must reach the disk, not just the loaded fileEnd, or a later append would follow
        // the torn bytes.
        EXPECT_EQ(whole.substr(0, static_cast<size_t>(c.cutBackTo)), readFile(name));
        EXPECT_EQ(std::vector<std::string>{"Cut off a torn record at offset 0x" + upperHex(c.cutBackTo) +
                                           " of message file " + name},
                  lines);
    }

    // A cut inside the content, and a damaged record before a tear, leave a
    // damaged file as it was.
    std::string damaged = whole.substr(0, static_cast<size_t>(last + 10));
    // Overwrites the first byte of the report's header. 0x14 has neither top bit set, so it reads
    // as a one-byte header of type 64 + 20, which is not a record type. The loader meets it before
    // the torn record and must refuse the file without cutting anything.
    damaged[static_cast<size_t>(report)] = 0x14;
    struct Refused {
        const char* what;
        std::string bytes;
        uint32_t status;
    } refused[] = {
        {"cut inside the content", whole.substr(0, static_cast<size_t>(contentEnd - 2)), StatusEndOfFile},
        {"unknown record before the tear", damaged, StatusMessageUnsupported},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.what);
        writeFile(name, c.bytes);
        size_t rcpts = 0;
        int fileEnd = 0;
        std::vector<std::string> lines;
        EXPECT_EQ(c.status, load(m->spoolFile.fileName, rcpts, fileEnd, lines));
        // A refused file keeps every byte, including the torn record at its end.
        EXPECT_EQ(c.bytes, readFile(name));
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(0u, lines[0].find("Error processing " + name + ": ")) << lines[0];
    }
    added.Drop();
}

// A step that replaces two of three recipients by their reports, cut at
// every byte from its start: the loader finds the old recipients and cuts
// the step off, or, once the step is whole, only the new ones, also while
// the old records are still live on disk. The decoder agrees.
TEST(SpoolReplacementTest, AStepCutAnywhereLoadsTheOldRecordsOrAllTheNewOnes)
{
    SpoolEnv env;
    ASSERT_TRUE(env.start()) << env.error;
    SpoolFileWriter w;
    Ptr<SpoolFileWriter::RecipientList> list = receive(w, 0, {"a@y.example", "b@y.example", "c@y.example"});
    Ptr<Message> m = list->list.First()->message;
    const std::string name = str(m->spoolFile.fileName);
    // The end of the file before the step, and so the place where its first byte will go.
    const int64_t stepAt = m->spoolFile.fileEnd;
    List<Recipient> replaced;
    List<Recipient> added;
    for (int i = 0; i < 2; ++i) {
        // Unlinking moves the next recipient to the front, so the two passes take a and b and
        // leave c in the list.
        Recipient* r = list->list.First();
        list->list.Unlink(r);
        replaced.Append(r);
        added.Append(r->newReport(ReportActionFailed, ReportData(0x05010100u, SSTR("mx"), SSTR("smtp;550 no"))));
    }
    std::vector<uint32_t> offsets;
    SpoolFileReader::recordsOf(replaced, offsets);
    SpoolFileReader reader{Ptr<TraceSink>()};
    reader.open(m);
    // Passing the offsets of the replaced records makes the append one step that counts as a
    // whole. In the test above, which passes none, a whole first record survives a tear in the
    // second.
    reader.addRecipients(added, offsets);
    reader.close();
    const std::string whole = readFile(name);
    // Three received records and two reports: the replaced ones still count as records of the
    // file.
    EXPECT_EQ(5, m->spoolFile.fileRecipients);
    const std::set<std::string> before{"a@y.example", "b@y.example", "c@y.example"};
    const std::set<std::string> after{"a@y.example report", "b@y.example report", "c@y.example"};

    for (int64_t cut = stepAt; cut <= static_cast<int64_t>(whole.size()); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        writeFile(name, whole.substr(0, static_cast<size_t>(cut)));
        size_t rcpts = 0;
        int fileEnd = 0;
        std::vector<std::string> lines;
        std::set<std::string> found;
        ASSERT_EQ(0u, load(m->spoolFile.fileName, rcpts, fileEnd, lines, &found));
        bool wholeStep = cut == static_cast<int64_t>(whole.size());
        // A cut between the two reports must not show the first one alone, or a would be known by
        // its report while the step as a whole is undone.
        EXPECT_EQ(wholeStep ? after : before, found);
        EXPECT_EQ(found.size(), rcpts);
        // However much of the step is there, it is cut back to its start and not just to the last
        // torn record.
        EXPECT_EQ(wholeStep ? cut : stepAt, fileEnd);
        // A cut at stepAt itself leaves no torn bytes, so the message is expected only beyond it.
        if (cut > stepAt && !wholeStep) {
            EXPECT_EQ(std::vector<std::string>{"Cut off a torn record at offset 0x" + upperHex(stepAt) +
                                               " of message file " + name},
                      lines);
        }
    }
    // The last pass of the loop wrote the whole file, and that is what the decoder gets here.
    std::map<std::string, std::string> d = decodeFile(name);
    ASSERT_EQ(0u, d.count("error")) << d["error"];
    EXPECT_EQ("c@y.example", d["recipients0.address"]);
    EXPECT_EQ("a@y.example", d["recipients1.address"]);
    EXPECT_EQ("b@y.example", d["recipients2.address"]);
    // Asked with count because operator[] would create the missing key. The decoder lists c, then
    // the two reports, and not the replaced records.
    EXPECT_EQ(0u, d.count("recipients3.address"));
    replaced.Drop();
    added.Drop();
}

// A file that cannot be read at start (here a folder where the file should
// be, EINVAL) is logged and read again at the next retry, which enters it;
// one that never reads is given up after the last attempt.
TEST(SpoolLoadRetryTest, AFileThatCannotBeReadIsLoadedAgainLaterInTheRun)
{
    SpoolEnv env;
    // With no loading threads the work is done within initializePhase2, so the queues and the log
    // can be checked straight after it, without joinLoaders.
    env.set("spool-init-threads", {"0"});
    ASSERT_TRUE(env.start()) << env.error;
    SpoolFileWriter w;
    Ptr<SpoolFileWriter::RecipientList> list = receive(w, 0, {"a@y.example", "b@y.example"});
    Ptr<SpoolFileWriter::RecipientList> other = receive(w, 0, {"c@y.example"});
    const std::string name = str(list->list.First()->message->spoolFile.fileName);
    const std::string never = str(other->list.First()->message->spoolFile.fileName);
    // Saved now because the file is removed below and has to come back unchanged for the retry.
    const std::string bytes = readFile(name);
    // Lets go of the recipients, and with them their messages, before the store is cleared; the
    // names above are copies and stay valid.
    list = other = nullptr;
    gSpool.clear();

    for (const std::string& n : {name, never}) {
        std::filesystem::remove(n);
        std::filesystem::create_directory(n);
    }
    ASSERT_TRUE(env.start()) << env.error;
    env.markLog();
    String text;
    ASSERT_TRUE(gSpool.initializePhase2(text)) << str(text);
    EXPECT_EQ(0, env.queues.entered);
    // The two lines that each failed attempt logs, as long as another attempt is to follow.
    auto unreadable = [](const std::string& n) {
        return std::vector<std::string>{"Error opening file " + n + ": Error opening " + n +
                                            " (not a regular file), status = EINVAL",
                                        "Message file " + n + " could not be read (EINVAL): trying again later"};
    };
    std::vector<std::string> lines = unreadable(name);
    for (const std::string& l : unreadable(never))
        lines.push_back(l);
    // Files waiting for a retry do not hold up the completion line.
    lines.push_back("Spool initialization complete.");
    EXPECT_EQ(lines, env.logLines());

    std::filesystem::remove(name);
    writeFile(name, bytes);
    env.markLog();
    // The second attempt for both files: name loads with its two recipients, never fails as
    // before.
    SpoolInitThread::retryLoads();
    EXPECT_EQ(2, env.queues.entered);
    EXPECT_EQ(unreadable(never), env.logLines());
    // Phase 2 and the retry above were attempts 1 and 2, and the loop makes the others up to the
    // last but one. If the maximum were 5, it would run for i = 2 and 3, leaving the fifth attempt
    // to the call below.
    for (int i = 2; i < SpoolInitThread::maxLoadAttempts - 1; ++i)
        SpoolInitThread::retryLoads();
    env.markLog();
    SpoolInitThread::retryLoads();
    std::vector<std::string> last = env.logLines();
    ASSERT_EQ(2u, last.size());
    // The final attempt logs the opening error first as well, but its second line gives the file
    // up.
    EXPECT_EQ("Message file " + never + " could not be read (EINVAL): skipped until the next start", last[1]);
    EXPECT_TRUE(gSpool.takeLoadRetries().empty());
    // Still the two from name: the further retries did not load it again.
    EXPECT_EQ(2, env.queues.entered);
}

}  // namespace
