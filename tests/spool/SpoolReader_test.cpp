// The spool file reader on files completed by the writer: content and
// prepend data, in-place record changes, and the rollback of appends that
// fail part-way (a real short write under a lowered file-size limit).
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>

#include <csignal>

#include "lang/StringObject.h"
#include "spool/MessageFixture.h"
#include "spool/SpoolFileReader.h"
#include "spool/SpoolFileWriter.h"
#include "spool/SpoolFormat.h"
#include "spool/SpoolFixture.h"
#include "spool/ov_msgload.h"

namespace {

using namespace spoolfix;

class Sink : public OutputStream {
public:
    void write(const StringDsc& d) override { bytes += str(d); }
    void flush() override {}
    std::string bytes;
};

class Traces : public TraceSink {
public:
    void writeLines(const StringDsc& t) override { lines.push_back(str(t)); }
    std::vector<std::string> lines;
};

class SpoolReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.start()) << env.error;
        message = gSpool.newMessage(0);
        name = str(message->spoolFile.fileName);
        SpoolFileWriter writer;
        beginMessage(writer, message, {"a@y.example", "b@y.example", "c@y.example"});
        writer.addPrependData(SSTR("PREPEND"));
        writer.writeln(SSTR("Subject: x"));
        writer.writeln(SSTR(""));
        writer.writeln(SSTR("body text"));
        list = writer.close(nullptr, nullptr);
    }
    void TearDown() override
    {
        reader.close();
        list = nullptr;
        message = nullptr;
    }
    Recipient* rcpt(int i)
    {
        Recipient* r = list->list.First();
        while (i-- > 0)
            r = list->list.Next(r);
        return r;
    }

    SpoolEnv env;
    Ptr<Message> message;
    std::string name;
    Ptr<SpoolFileWriter::RecipientList> list;
    Ptr<Traces> traces{new Traces()};
    SpoolFileReader reader{traces};
};

TEST_F(SpoolReaderTest, ReadsContentAndPrependData)
{
    reader.open(message);
    EXPECT_TRUE(reader.isOpen());
    Sink s;
    int n;
    while ((n = reader.read(s, 5)) != -1)
        EXPECT_LE(n, 5);
    EXPECT_EQ("Subject: x\r\n\r\nbody text\r\n", s.bytes);
    Sink p;
    reader.readPrependData(p);
    EXPECT_EQ("PREPEND", p.bytes);
    reader.seek(8);
    Sink rest;
    while (reader.read(rest, 100) != -1) {
    }
    EXPECT_EQ(" x\r\n\r\nbody text\r\n", rest.bytes);
    EXPECT_THROW(reader.seek(1000), AssertionError);
    EXPECT_THROW(reader.open(message), AssertionError);
    reader.close();
    EXPECT_FALSE(reader.isOpen());
    reader.close();
}

TEST_F(SpoolReaderTest, UpdatesAddsAndRemovesRecordsInPlace)
{
    reader.setSyncOnClose(true);
    reader.open(message);
    int size = message->spoolFile.fileEnd;
    Recipient* b = rcpt(1);
    int firstOffset = b->offset;
    reader.updRecipient(b);
    reader.updRecipient(b);
    EXPECT_EQ(3, message->spoolFile.fileRecipients);
    // Each new record follows the 10-byte replacement record naming the old.
    EXPECT_EQ(size + 2 * b->length + 2 * 2 + 2 * 10, message->spoolFile.fileEnd);
    std::map<std::string, std::string> d = decodeFile(name);
    ASSERT_EQ(0u, d.count("error")) << d["error"];
    EXPECT_EQ("1,2,1,8,0,3,35,32,36,37,11,2,11,1", d["records"]);
    EXPECT_NE(firstOffset, b->offset);

    // Reloading reads the variables from the new record.
    b->defineVariable(SSTR("v"), SSTR("1"));
    reader.updRecipient(b);
    b->purgeVariables();
    reader.reloadVariables(b);
    EXPECT_EQ("1", str(b->getVariable(SSTR("v"))->getString()));

    List<Recipient> added;
    Recipient* report = rcpt(0)->newReport(ReportActionFailed, ReportData());
    added.Append(report);
    reader.addRecipients(added);
    EXPECT_EQ(4, message->spoolFile.fileRecipients);

    List<Recipient> gone;
    gone.Append(rcpt(0)->clone());
    reader.delRecipients(gone);
    EXPECT_EQ(3, message->spoolFile.fileRecipients);
    d = decodeFile(name);
    EXPECT_EQ("2,2,1,8,0,3,35,32,36,37,11,2,11,2,11,1,1", d["records"]);
    gone.Drop();

    List<Recipient> rest;
    rest.Append(rcpt(1)->clone());
    rest.Append(rcpt(2)->clone());
    rest.Append(report->clone());
    reader.delRecipients(rest);
    EXPECT_EQ(0, message->spoolFile.fileEnd);
    EXPECT_EQ(0u, readFile(name).size());
    EXPECT_THROW(reader.addRecipients(added), AssertionError);
    rest.Drop();
    added.Drop();
}

TEST_F(SpoolReaderTest, AFailedAppendLeavesTheFileAsItWas)
{
    reader.open(message);
    std::string before = readFile(name);
    Recipient* b = rcpt(1);
    int offset = b->offset;
    int length = b->length;
    b->defineVariable(SSTR("long"), StringDsc(std::string(300, 'v').c_str()));
    {
        FileSizeLimit limit(before.size() + 40);
        try {
            reader.updRecipient(b);
            ADD_FAILURE() << "no exception";
        } catch (const SpoolFileIOException& e) {
            char expected[200];
            snprintf(expected, sizeof expected, "Error updating recipient <b@y.example> at offset 0x%zX of %s",
                     before.size(), name.c_str());
            EXPECT_EQ(expected, str(e.getMessage()));
        }
    }
    EXPECT_EQ(before, readFile(name)) << "the partial record is cut off again";
    EXPECT_EQ(offset, b->offset);
    EXPECT_EQ(length, b->length);
    EXPECT_EQ(static_cast<int>(before.size()), message->spoolFile.fileEnd);
    EXPECT_EQ(0u, decodeFile(name).count("error"));

    List<Recipient> added;
    added.Append(b->clone());
    {
        FileSizeLimit limit(before.size() + 40);
        try {
            reader.addRecipients(added);
            ADD_FAILURE() << "no exception";
        } catch (const SpoolFileIOException& e) {
            EXPECT_EQ("Error adding recipients to file " + name, str(e.getMessage()));
        }
    }
    EXPECT_EQ(before, readFile(name));
    EXPECT_EQ(3, message->spoolFile.fileRecipients);
    // The file works on: the same update succeeds once there is room.
    reader.updRecipient(b);
    EXPECT_EQ(0u, decodeFile(name).count("error"));
    added.Drop();
}

// The first record header at offset of the file: its type.
unsigned recordTypeAt(const std::string& name, int64_t offset)
{
    FileHandle handle;
    SpoolFile::openFile(CString(name.c_str()), false, false, 0, handle);
    BufferedFile file;
    file.swapHandle(handle);
    file.seek(offset);
    SpoolRecordReader in(file);
    unsigned type = 0, length = 0;
    int64_t at = 0;
    EXPECT_TRUE(in.nextRecord(type, length, at));
    EXPECT_EQ(offset, at);
    file.close();
    return type;
}

// Records at the top of the format's range: one that ends within it lies at
// its true offset and is reloaded and deleted there; one that would pass it
// is refused, and the file and the recipients stay as they were. The file
// is moved up there through a hole (sparse).
TEST_F(SpoolReaderTest, RecordsNearTheTopOfTheRangeKeepTheirOffsetsAndNoneGoesPastIt)
{
    const int64_t top = SpoolFormat::maxFileOffset;
    SpoolFile& f = message->spoolFile;
    reader.open(message);
    ASSERT_EQ(0, ::truncate(name.c_str(), top - 4096));
    f.fileEnd = static_cast<int>(top - 4096);

    Recipient* b = rcpt(1);
    b->defineVariable(SSTR("v"), SSTR("1"));
    reader.updRecipient(b);
    EXPECT_EQ(MsgRecReplace, recordTypeAt(name, top - 4096));
    EXPECT_EQ(top - 4096 + 10, b->offset);
    EXPECT_EQ(MsgRecRcpt, recordTypeAt(name, b->offset));
    EXPECT_LE(f.fileEnd, top);
    b->purgeVariables();
    reader.reloadVariables(b);
    EXPECT_EQ("1", str(b->getVariable(SSTR("v"))->getString()));
    List<Recipient> gone;
    gone.Append(b->clone());
    reader.delRecipients(gone);
    gone.Drop();
    EXPECT_EQ(MsgRecFree, recordTypeAt(name, top - 4096 + 10));
    EXPECT_EQ(2, f.fileRecipients);

    // Ten bytes below the top: no record fits.
    ASSERT_EQ(0, ::truncate(name.c_str(), top - 10));
    f.fileEnd = static_cast<int>(top - 10);
    Recipient* c = rcpt(2);
    int offset = c->offset;
    EXPECT_THROW(reader.updRecipient(c), SpoolFileIOException);
    EXPECT_EQ(offset, c->offset);
    List<Recipient> added;
    added.Append(rcpt(0)->newReport(ReportActionFailed, ReportData()));
    EXPECT_THROW(reader.addRecipients(added), SpoolFileIOException);
    EXPECT_EQ(0, added.First()->offset);
    added.Drop();
    EXPECT_EQ(top - 10, f.fileEnd);
    EXPECT_EQ(top - 10, static_cast<int64_t>(std::filesystem::file_size(name)));
    EXPECT_EQ(2, f.fileRecipients);
    reader.close();
    ASSERT_EQ(0, ::truncate(name.c_str(), 0));
}

}  // namespace

namespace {

TEST_F(SpoolReaderTest, RecipientsOfAFailedAddKeepNoRecordAndLaterChangesSkipThem)
{
    reader.open(message);
    std::string before = readFile(name);
    List<Recipient> added;
    added.Append(rcpt(0)->newReport(ReportActionFailed, ReportData()));
    Recipient* second = rcpt(1)->clone();
    second->defineVariable(SSTR("long"), StringDsc(std::string(300, 'v').c_str()));
    added.Append(second);
    {
        // Room for the first record only.
        FileSizeLimit limit(before.size() + 100);
        EXPECT_THROW(reader.addRecipients(added), SpoolFileIOException);
    }
    EXPECT_EQ(before, readFile(name));
    for (Recipient* r = added.First(); r; r = added.Next(r))
        EXPECT_EQ(0, r->offset) << str(r->address);
    // Removing them touches nothing; the file keeps its three recipients.
    reader.delRecipients(added);
    EXPECT_EQ(before, readFile(name));
    EXPECT_EQ(3, message->spoolFile.fileRecipients);
    // An update writes the first record of such a recipient.
    reader.updRecipient(added.First());
    EXPECT_EQ(4, message->spoolFile.fileRecipients);
    EXPECT_EQ(0u, decodeFile(name).count("error"));
    added.Drop();
}

}  // namespace

namespace {

// From now on every call of the system call nr in this process fails with
// error, as a failing disk makes it fail.
bool failSystemCall(int nr, int error)
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The last recipients go while every truncation fails (EIO): the records
// are freed where they stand, so that a load finds none alive, fileEnd
// stays, and the last release of the message deletes the file.
TEST_F(SpoolReaderTest, AFailedTruncationFreesTheRecordsInPlaceAndTheFileGoesAtTheRelease)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!failSystemCall(SYS_ftruncate, EIO))
            _exit(9);
        reader.open(message);
        List<Recipient> all;
        for (int i = 0; i < 3; ++i)
            all.Append(rcpt(i)->clone());
        reader.delRecipients(all);
        all.Drop();
        reader.close();
        if (message->spoolFile.fileEnd == 0 || message->spoolFile.fileRecipients != 0)
            _exit(1);
        if (traces->lines.empty() || traces->lines[0].rfind("Error truncating file " + name + ": ", 0) != 0)
            _exit(2);
        Ptr<Message> loaded(new Message());
        loaded->spoolFile.fileName = message->spoolFile.fileName;
        loaded->spoolFile.retired = true;
        List<Recipient> found;
        BufferedFile file;
        if (LoadMessage(loaded, found, file, Ptr<TraceSink>()) != 0 || !found.IsEmpty())
            _exit(3);
        list = nullptr;
        message = nullptr;
        _exit(std::filesystem::exists(name) ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace

