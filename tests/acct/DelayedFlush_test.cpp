// Records reach their file about a second after they were written, with no
// flush from the ticker: the CSV file, the binary file and the audit log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acct/AccountingWriter.h"
#include "acct/AcctFixture.h"
#include "acct/BinaryAccountingWriter.h"
#include "acct/BinaryFixture.h"
#include "acct/ProcessTimer.h"
#include "io/BinaryWriter.h"
#include "support/TempDir.h"
#include "util/NumericTime_tzguard.h"

namespace {

using namespace acctfix;
using Clock = std::chrono::steady_clock;

// A binary record holding one text.
class Text : public OldAccountingInfo {
public:
    explicit Text(std::string text) : _text(std::move(text)) {}
    int getAcctLength() const override { return 0; }
    void writeAcct(BinaryWriter& w) const override
    {
        // The length given to writeHeader is worked out from the same text that writeString puts
        // out next, so the two calls must change together.
        w.writeHeader(1, static_cast<unsigned>(BinaryWriter::stringLength(StringDsc(_text.c_str()))));
        w.writeString(StringDsc(_text.c_str()));
    }

private:
    std::string _text;
};

// Returns the first entry met, in whatever order the directory yields them, so the result is
// definite just while the directory holds a single file. An empty directory gives an empty string.
std::string onlyFile(const std::string& directory)
{
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        return entry.path().string();
    return std::string();
}

struct Output {
    const char* name;
    std::function<void(const std::string&)> write;
    // Asked again at each poll instead of being stored once, since the audit log's name is found
    // by listing its directory and may not exist before the first write-out.
    std::function<std::string()> file;
};

TEST(DelayedFlush, RecordsReachTheFileWithinAboutASecond)
{
    TimeZoneGuard utc("UTC");
    // Declared before the writers, so it is destroyed after them. Nothing below calls flush or
    // timeCheck while the test waits.
    ProcessTimer timer;
    TempDir dir;
    Ptr<FileCsvAccountingWriter> csv(new FileCsvAccountingWriter());
    csv->open(output(dir / "acct.csv", {{"records", "d"}, {"record-fields", "d", "rcpt"}}));
    Ptr<BinaryAccountingWriter> binary(new BinaryAccountingWriter(Ptr<binfix::FixedStatus>(new binfix::FixedStatus())));
    binary->open(binfix::binaryOutput(dir / "acct.dat"));
    std::filesystem::create_directories(dir / "audit");
    Ptr<VevAuditLogWriter> audit(new VevAuditLogWriter());
    audit->setDirectory(CString((dir / "audit").c_str()));

    const std::vector<Output> outputs = {
        {"CSV file", [&](const std::string& r) { csv->write(CsvRecordFormatter(delivery(r), nullptr)); },
         [&] { return str(csv->getCurrentFile()->getPath()); }},
        {"binary file", [&](const std::string& r) { binary->write(Text(r)); }, [&] { return dir / "acct.dat"; }},
        {"audit log", [&](const std::string& r) { audit->writeData(StringDsc((r + "\t\n").c_str())); },
         [&] { return onlyFile(dir / "audit"); }},
    };
    // The second record comes after the first one's write-out.
    for (const std::string rcpt : {"first@x.test", "second@x.test"}) {
        // Taken before the three writes, so the measured time includes them and can overstate a
        // delay but not understate it.
        Clock::time_point written = Clock::now();
        for (const Output& o : outputs)
            o.write(rcpt);
        std::vector<bool> arrived(outputs.size(), false);
        // Waits up to 4 seconds, longer than the 2000 ms allowed below: a record that comes after
        // 3 seconds is reported as late with its time, one that does not come at all as still
        // buffered.
        for (size_t left = outputs.size(); left > 0 && Clock::now() - written < std::chrono::seconds(4);) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (size_t i = 0; i < outputs.size(); ++i) {
                // The two rounds use different addresses, so the first record, still in the file,
                // cannot pass for the second. Skipping outputs already marked lets each lower left
                // just once.
                if (arrived[i] || TempDir::readFile(outputs[i].file()).find(rcpt) == std::string::npos)
                    continue;
                arrived[i] = true;
                --left;
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - written).count();
                EXPECT_LT(ms, 2000) << outputs[i].name << ": " << rcpt;
            }
        }
        for (size_t i = 0; i < outputs.size(); ++i)
            EXPECT_TRUE(arrived[i]) << outputs[i].name << ": " << rcpt << " still buffered";
    }
    csv->close();
    binary->close();
    audit->setDirectory(CString(""));
}

}  // namespace
