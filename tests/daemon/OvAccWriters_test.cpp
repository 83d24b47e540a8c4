// Accounting writer activation: writers of outputs gone or changed in kind
// are closed and dropped, kept ones are reopened, an open failure stops the
// activation, and each kind of output gets its own writer class.
#include "daemon/ov_accwriters.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "acct/AccountingWriter.h"
#include "acct/BinaryAccountingWriter.h"
#include "acct/FileCsvAccountingWriter.h"
#include "acct/PipeCsvAccountingWriter.h"
#include "daemon/DaemonFixture.h"
#include "io/File.h"
#include "lang/Exception.h"
#include "runtime/ov_log.h"

namespace {

// Records the calls a writer receives.
class RecordingWriter : public AccountingWriter {
public:
    explicit RecordingWriter(std::vector<std::string>& calls, const char* name, bool failOpen = false)
        : _calls(calls), _name(name), _failOpen(failOpen)
    {
    }
    void setLogging(Ptr<TraceSink>) override { _calls.push_back(_name + " setLogging"); }
    Ptr<Prepared> prepare(Ptr<AccountingFileConfig const> config) override
    {
        _calls.push_back(_name + " prepare " + config->getFile()->getPath().c_str());
        if (_failOpen)
            throw IOException(SSTR("Error opening accounting file"), 13);
        return Ptr<Prepared>(new Prepared());
    }
    void commit(Ptr<Prepared>) override { _calls.push_back(_name + " commit"); }
    void close() override { _calls.push_back(_name + " close"); }
    void flush() override {}
    void timeCheck() override {}

private:
    std::vector<std::string>& _calls;
    std::string _name;
    bool _failOpen;
};

class AccWritersTest : public testing::Test {
protected:
    void SetUp() override { newAccountingRegistries(); }
    void TearDown() override { gMainLog.OpenStdout(); }

    Ptr<OvConfig const> config(const std::string& outputs)
    {
        Ptr<OvConfig const> c = loadTestConfig(dir, "host-name mta.example.com\nspool " + dir.root +
                                                        "/spool\nlog-file " + dir.root + "/orvn.log\n" + outputs);
        openLog(c);
        return c;
    }
    std::string csv(const std::string& name) { return "<acct-file " + dir.root + "/" + name + ">\n</acct-file>\n"; }
    Ptr<Object> key(const std::string& name) { return Ptr<Object>(new File(StringDsc((dir.root + "/" + name).c_str()))); }
    void add(Ptr<HashMap> kind, const std::string& name, AccountingWriter* writer)
    {
        gAccWriters->put(key(name), Ptr<Object>(writer));
        kind->put(key(name), Ptr<Object>(writer));
    }
    std::string log()
    {
        gMainLog.flush();
        return unstamped(readWholeFile(dir.root + "/orvn.log"));
    }

    ConfigDir dir;
    std::vector<std::string> calls;
};

TEST_F(AccWritersTest, GoneAndChangedOutputsAreClosedKeptOnesReopened)
{
    Ptr<OvConfig const> c = config(csv("kept.csv") + csv("changed.csv"));
    add(gCsvAccWriters, "kept.csv", new RecordingWriter(calls, "kept"));
    add(gBinAccWriters, "changed.csv", new RecordingWriter(calls, "changed"));  // was binary, now CSV
    add(gCsvAccWriters, "gone.csv", new RecordingWriter(calls, "gone"));

    activateAccounting(c);

    std::vector<std::string> sorted = calls;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ((std::vector<std::string>{"changed close", "gone close", "kept commit",
                                        "kept prepare " + dir.root + "/kept.csv"}),
              sorted);
    EXPECT_EQ(2, gAccWriters->size());
    EXPECT_EQ(2, gCsvAccWriters->size());
    EXPECT_EQ(0, gBinAccWriters->size());
    EXPECT_TRUE(gCsvAccWriters->get(key("kept.csv")));
    // changed.csv gets a new file writer, opened on its first file.
    Ptr<FileCsvAccountingWriter> created(gCsvAccWriters->get(key("changed.csv")));
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->isOpen());

    activateAccounting(config(""));
    EXPECT_EQ(0, gAccWriters->size());
    EXPECT_FALSE(created->isOpen());
}

TEST_F(AccWritersTest, PipeAndBinaryOutputsGetTheirWriters)
{
    StartingForTest starting;
    std::string binary = dir.root + "/binary.acct";
    Ptr<OvConfig const> c = config("<acct-file \"|/bin/cat\">\n</acct-file>\nacct-file " + binary + "\n");
    activateAccounting(c);
    ASSERT_EQ(1, gBinAccWriters->size());
    Ptr<BinaryAccountingWriter> writer(gBinAccWriters->get(key("binary.acct")));
    ASSERT_TRUE(writer);
    EXPECT_TRUE(gAccWriters->get(key("binary.acct")));
    EXPECT_TRUE(writer->isOpen());
    activateAccounting(c);
    EXPECT_EQ(writer.get(), gBinAccWriters->get(key("binary.acct")).get()) << "kept and opened again";
    EXPECT_TRUE(writer->isOpen());

    ASSERT_EQ(1, gCsvAccWriters->size());
    Ptr<PipeCsvAccountingWriter> pipe(gCsvAccWriters->iterator()->next());
    ASSERT_TRUE(pipe);
    EXPECT_TRUE(pipe->isRunning());
    activateAccounting(config(""));
    EXPECT_FALSE(pipe->isRunning());
    EXPECT_FALSE(writer->isOpen());
    starting.end();
    // The magic, the MTA-information record and a run-status record at each
    // of the two closes.
    std::string bytes = readWholeFile(binary);
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ("OVacc001", bytes.substr(0, 8));
    EXPECT_EQ(0x43, bytes[8]) << "MTA information";
    EXPECT_EQ(std::string::npos, log().find("Error")) << log();
}

TEST_F(AccWritersTest, AnOpenFailureStopsTheActivation)
{
    Ptr<OvConfig const> c = config(csv("bad.csv"));
    add(gCsvAccWriters, "bad.csv", new RecordingWriter(calls, "bad", true));
    try {
        activateAccounting(c);
        FAIL() << "no exception";
    } catch (const ConfigurationException& e) {
        EXPECT_STREQ("Error opening accounting file, status = EACCES", e.getMessage().c_str());
    }
    // The failing writer stays registered.
    EXPECT_EQ(1, gAccWriters->size());
}

TEST_F(AccWritersTest, AnOutputThatCannotBeOpenedLeavesEveryWriterAsItWas)
{
    StartingForTest starting;
    std::string binary = dir.root + "/binary.acct";
    Ptr<OvConfig const> before = config(csv("kept.csv") + "acct-file " + binary + "\n");
    activateAccounting(before);
    Ptr<FileCsvAccountingWriter> kept(gCsvAccWriters->get(key("kept.csv")));
    ASSERT_TRUE(kept);
    Ptr<File> file = kept->getCurrentFile();
    Ptr<BinaryAccountingWriter> bin(gBinAccWriters->get(key("binary.acct")));
    ASSERT_TRUE(bin);

    // The kept output changes its fields (a new file) and the binary one
    // goes to another file; a third output's file is a link, which is never followed.
    ASSERT_EQ(0, ::symlink((dir.root + "/target").c_str(), (dir.root + "/link.acct").c_str()));
    std::string changed = "<acct-file " + dir.root + "/kept.csv>\nrecords d\nrecord-fields d rcpt\n</acct-file>\n";
    Ptr<OvConfig const> failing = config(changed + "acct-file " + dir.root + "/moved.acct\n" +
                                         "acct-file " + dir.root + "/link.acct\n");
    PendingAccounting pending;
    try {
        prepareAccounting(failing, pending);
        FAIL() << "no exception";
    } catch (const ConfigurationException& e) {
        EXPECT_NE(std::string::npos, std::string(e.getMessage().c_str()).find("ELOOP")) << e.getMessage().c_str();
    }
    pending.outputs.clear();
    EXPECT_EQ(2, gAccWriters->size());
    EXPECT_EQ(kept.get(), gCsvAccWriters->get(key("kept.csv")).get());
    EXPECT_TRUE(kept->isOpen());
    EXPECT_TRUE(kept->writingTo(file));
    EXPECT_TRUE(bin->writingTo(Ptr<File>(new File(StringDsc(binary.c_str())))));

    // Prepared whole, nothing is in force before the commit.
    Ptr<OvConfig const> after = config(changed + "acct-file " + dir.root + "/moved.acct\n" + csv("new.csv"));
    PendingAccounting ready;
    prepareAccounting(after, ready);
    EXPECT_TRUE(kept->writingTo(file));
    EXPECT_EQ(2, gAccWriters->size());
    commitAccounting(after, ready);
    EXPECT_EQ(3, gAccWriters->size());
    EXPECT_FALSE(kept->writingTo(file)) << "a new file for the new fields";
    EXPECT_FALSE(bin->isOpen()) << "its output is gone";
    Ptr<BinaryAccountingWriter> moved(gBinAccWriters->get(key("moved.acct")));
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->isOpen());
    Ptr<FileCsvAccountingWriter> added(gCsvAccWriters->get(key("new.csv")));
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->isOpen());
    activateAccounting(config(""));
    starting.end();
}

}  // namespace
