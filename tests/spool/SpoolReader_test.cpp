// The spool file reader on files completed by the writer: content and
// prepend data, in-place record changes, and the rollback of appends that
// fail part-way (a real short write under a lowered file-size limit).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include "lang/StringObject.h"
#include "spool/MessageFixture.h"
#include "spool/SpoolFileReader.h"
#include "spool/SpoolFileWriter.h"
#include "spool/SpoolFixture.h"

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
    EXPECT_EQ(size + 2 * b->length + 2 * 2, message->spoolFile.fileEnd);
    std::map<std::string, std::string> d = decodeFile(name);
    ASSERT_EQ(0u, d.count("error")) << d["error"];
    EXPECT_EQ("1,2,1,8,0,3,35,32,36,37,2,1", d["records"]);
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
    EXPECT_EQ("2,2,1,8,0,3,35,32,36,37,2,2,1,1", d["records"]);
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

// Lowers the file-size limit so that the next append is cut short.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &_old);
        _oldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit l = _old;
        l.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &_old);
        signal(SIGXFSZ, _oldHandler);
    }

private:
    rlimit _old;
    sighandler_t _oldHandler;
};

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
