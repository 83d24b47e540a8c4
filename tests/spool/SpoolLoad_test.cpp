// Loading a spool file that a crash left with an append unfinished: the torn
// record behind the content is cut off and every record before it loads; a
// file cut or damaged anywhere else stays a damaged file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/status.h"
#include "spool/MessageFixture.h"
#include "spool/SpoolFileReader.h"
#include "spool/SpoolFixture.h"
#include "spool/ov_msgload.h"

namespace {

using namespace spoolfix;

class Lines : public TraceSink {
public:
    void writeLines(const StringDsc& text) override { lines.push_back(str(text)); }
    std::vector<std::string> lines;
};

std::string upperHex(int64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

// Loads the file of name as the start-up loader does; the trace lines in
// lines.
uint32_t load(const String& name, size_t& rcptCount, int& fileEnd, std::vector<std::string>& lines)
{
    Ptr<Message> loaded(new Message());
    loaded->spoolFile.fileName = name;
    loaded->spoolFile.retired = true;
    List<Recipient> rcpts;
    BufferedFile file;
    Ptr<Lines> trace(new Lines());
    uint32_t status = LoadMessage(loaded, rcpts, file, trace);
    rcptCount = rcpts.Count();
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
    copy->defineVariable(SSTR("long"), StringDsc(std::string(300, 'v').c_str()));
    added.Append(copy);
    SpoolFileReader reader{Ptr<TraceSink>()};
    reader.open(m);
    reader.addRecipients(added);
    reader.close();
    const std::string whole = readFile(name);
    const int64_t report = added.First()->offset;
    const int64_t last = added.Last()->offset;
    const int64_t contentEnd = m->spoolFile.contentEnd;
    ASSERT_EQ(static_cast<int64_t>(whole.size()), m->spoolFile.fileEnd);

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
        writeFile(name, whole.substr(0, static_cast<size_t>(c.cut)));
        size_t rcpts = 0;
        int fileEnd = 0;
        std::vector<std::string> lines;
        EXPECT_EQ(0u, load(m->spoolFile.fileName, rcpts, fileEnd, lines));
        EXPECT_EQ(c.rcpts, rcpts);
        EXPECT_EQ(c.cutBackTo, fileEnd);
        EXPECT_EQ(whole.substr(0, static_cast<size_t>(c.cutBackTo)), readFile(name));
        EXPECT_EQ(std::vector<std::string>{"Cut off a torn record at offset 0x" + upperHex(c.cutBackTo) +
                                           " of message file " + name},
                  lines);
    }

    // A cut inside the content, and a damaged record before a tear, leave a
    // damaged file as it was.
    std::string damaged = whole.substr(0, static_cast<size_t>(last + 10));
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
        EXPECT_EQ(c.bytes, readFile(name));
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(0u, lines[0].find("Error processing " + name + ": ")) << lines[0];
    }
    added.Drop();
}

}  // namespace
