// The audit log: lines of final recipient outcomes of messages with an
// "X-Vev-UniqueId" header, and the hourly UTC files they go to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "acct/AccountingWriter.h"
#include "acct/AcctFixture.h"
#include "acct/VevAuditLogRecordFormatter.h"
#include "lang/Exception.h"
#include "support/FileSizeLimit.h"
#include "support/TempDir.h"
#include "util/NumericTime_tzguard.h"

namespace {

using namespace acctfix;

// Runs one delivery tree through the formatter and returns its lines as a single string, so that a
// test compares the whole output; a tree that yields no line gives "".
std::string lines(Ptr<XmlTree> tree) { return str(VevAuditLogRecordFormatter(tree).getRecords()); }

// A delivery record with the header (unless name is null) and recipients.
class Record {
public:
    // Leaves the "delivery" element open so that rcpt() can add recipients inside it; tree()
    // closes it and therefore comes last. The time 1277902800 is 2010-06-30 13:00:00 UTC, the
    // 20100630130000 of the expected lines.
    explicit Record(const char* headerName = "X-Vev-UniqueId", const char* esmtp = nullptr,
                    const char* dlvTo = nullptr)
    {
        t.open("delivery").field("timeLogged", "1277902800").field("orig", "s@example.com");
        if (dlvTo)
            t.field("dlvTo", dlvTo);
        if (esmtp)
            t.field("esmtpUsed", esmtp);
        // An unrelated header comes first, so the formatter has to search by name rather than take
        // the first one.
        t.header("Subject", "hello");
        if (headerName)
            t.header(headerName, "uid-17");
    }
    // Adds one closed recipient element. A null diag or report leaves that field out altogether,
    // which is not the same input as an empty text or "0".
    Record& rcpt(const char* action, const char* r, const char* status = "02000000", const char* diag = nullptr,
                 const char* report = nullptr)
    {
        t.open("perRcptStat").field("action", action).field("r", r).field("status", status);
        if (diag)
            t.field("diag", diag);
        if (report)
            t.field("report", report);
        t.close();
        return *this;
    }
    Ptr<XmlTree> tree()
    {
        t.close();
        return t.tree();
    }

private:
    Tree t;
};

TEST(VevAuditLogFormat, LinesPerFinalOutcome)
{
    // Without the header even a delivered recipient gives no line.
    EXPECT_EQ("", lines(Record(nullptr).rcpt("delivered", "a@x.test").tree()));
    // The header name matches in any case. The delayed recipient is not final and gets no line;
    // the failed one with report "1" gets type b and its status and diagnostic, while a delivery
    // has "-" in both places.
    EXPECT_EQ("d\tuid-17\ts@example.com\ta@x.test\t-\t20100630130000\t--\t-\t-\t\n"
              "b\tuid-17\ts@example.com\tc@x.test\t-\t20100630130000\t--\t5.1.1 (bad destination mailbox address)\tsmtp;550 no such user\t\n",
              lines(Record("x-vev-uniqueid")
                        .rcpt("delivered", "a@x.test")
                        .rcpt("delayed", "b@x.test", "04040700")
                        .rcpt("failed", "c@x.test", "05010100", "smtp;550 no such user", "1")
                        .tree()));
    // A failure gets type x instead of b when report is missing or "0". STARTTLS and AUTH turn the
    // flags from "--" into "ta", and PIPELINING has no effect on them.
    EXPECT_EQ("x\tuid-17\ts@example.com\ta@x.test\t10.0.0.1\t20100630130000\tta\t5.0.0 (undefined status)\t-\t\n"
              "x\tuid-17\ts@example.com\tb@x.test\t10.0.0.1\t20100630130000\tta\t5.0.0 (undefined status)\t-\t\n",
              lines(Record("X-Vev-UniqueId", "PIPELINING,STARTTLS,AUTH", "10.0.0.1")
                        .rcpt("failed", "a@x.test", "05000000")
                        .rcpt("failed", "b@x.test", "05000000", nullptr, "0")
                        .tree()));
    // AUTH only as a whole item; every control byte of a field becomes a
    // blank, so that a line keeps its nine fields.
    EXPECT_EQ("d\tuid-17\ts@example.com\ta@x.test\t-\t20100630130000\t--\t-\t-\t\n",
              lines(Record("X-Vev-UniqueId", "AUTH:LOGIN").rcpt("relayed", "a@x.test").tree()));
    // Blanks replace control bytes one for one: CR LF becomes two blanks here, not one.
    EXPECT_EQ("b\tuid-17\ts@example.com\ta b@x.test\t-\t20100630130000\t--\t5.0.0 (undefined status)\tx-orvn;a b  c\t\n",
              lines(Record().rcpt("failed", "a\nb@x.test", "05000000", "x-orvn;a\tb\r\nc", "1").tree()));
}

TEST(VevAuditLogFormat, DamagedRecordsGiveNoLines)
{
    // Returns the message of a RuntimeException, or "nothing" if the call succeeds, so a missing
    // exception shows up as a failed comparison. Other exception types pass through.
    auto thrown = [](Ptr<XmlTree> tree) {
        try {
            lines(tree);
        } catch (const RuntimeException& e) {
            return str(e.getMessage());
        }
        return std::string("nothing");
    };
    // Nine digits are refused although the leading zero would keep the value within 32 bits. The
    // exception also takes away the line of the recipient before it.
    EXPECT_EQ("Unable to parse DSN status \"050000001\" in VevAuditLogRecordFormatter :number too large",
              thrown(Record().rcpt("delivered", "a@x.test").rcpt("failed", "b@x.test", "050000001").tree()));
    // Only the start of the message is compared, which leaves the wording of the cause open.
    EXPECT_EQ(0u, thrown(Record().rcpt("failed", "b@x.test", "05g").tree())
                      .find("Unable to parse DSN status \"05g\" in VevAuditLogRecordFormatter :"));
    // An unknown action raises an AssertionError, which thrown() does not catch, hence the direct
    // check.
    EXPECT_THROW(lines(Record().rcpt("bounced", "a@x.test").tree()), AssertionError);
    EXPECT_EQ("19700101000000", str(VevAuditLogRecordFormatter::formatTime(SSTR("0"))));
    EXPECT_EQ("", str(VevAuditLogRecordFormatter::formatTime(SSTR(""))));
    EXPECT_THROW(VevAuditLogRecordFormatter::formatTime(SSTR("12x")), RuntimeException);
}

// The audit log on a UTC clock the test sets.
class ClockedAuditLog : public VevAuditLogWriter {
public:
    NumericTime getCurrentUtcTime() const override { return NumericTime::toUtc(BinaryTime(now)); }
    // Seconds since 1970. This picks the hour's file; the time inside a line comes from the
    // record's timeLogged.
    int64_t now = 0;
};

// What the delivery pipeline hands over: an object that describes itself.
class Attempt : public AccountingInfo {
public:
    // Keeps the pointer without copying the text, so the text must outlive the object; null stands
    // for a message without the header.
    explicit Attempt(const char* uid) : _uid(uid) {}
    // The binary form is left empty, so the expected lines can come only from writeNewAcct().
    int getAcctLength() const override { return 0; }
    void writeAcct(BinaryWriter&) const override {}
    // Reports the same nesting that Record builds as a tree. Each beginStruct needs its endStruct
    // with the same name, inner ones first.
    void writeNewAcct(AccountingProcessor& p) const override
    {
        p.beginStruct(SSTR("delivery"));
        p.procString(SSTR("timeLogged"), SSTR("1277902800"));
        p.procString(SSTR("orig"), SSTR("s@example.com"));
        if (_uid) {
            p.beginStruct(SSTR("header"));
            p.procString(SSTR("name"), SSTR("X-Vev-UniqueId"));
            p.procString(SSTR("content"), StringDsc(_uid));
            p.endStruct(SSTR("header"));
        }
        p.beginStruct(SSTR("perRcptStat"));
        p.procString(SSTR("action"), SSTR("delivered"));
        p.procString(SSTR("r"), SSTR("a@x.test"));
        p.endStruct(SSTR("perRcptStat"));
        p.endStruct(SSTR("delivery"));
    }

private:
    const char* _uid;
};

// The line expected for an Attempt. Its time stays 13:00:00 whatever the test clock says, because
// timeLogged is fixed.
std::string lineOf(const char* uid)
{
    return std::string("d\t") + uid + "\ts@example.com\ta@x.test\t-\t20100630130000\t--\t-\t-\t\n";
}

TEST(VevAuditLogWriter, HourlyFilesInUtc)
{
    TimeZoneGuard zone("America/New_York");  // local time plays no part
    TempDir dir;
    ClockedAuditLog log;
    log.now = 1277902800 + 3599;  // 2010-06-30 13:59:59 UTC
    log.write(Attempt("u1"));     // inactive: nothing
    log.setDirectory(CString(dir.path().c_str()));
    EXPECT_TRUE(log.isActive());
    log.write(Attempt(nullptr));  // no header: no file
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    log.write(Attempt("u1"));
    // One second takes the clock to 14:00:00, so u2 belongs in a new file.
    log.now += 1;
    log.write(Attempt("u2"));
    // Lines may still sit in a buffer, so sync() comes before the files are read.
    log.sync();
    EXPECT_EQ(lineOf("u1"), TempDir::readFile(dir / "mta20100630-13.log"));
    EXPECT_EQ(lineOf("u2"), TempDir::readFile(dir / "mta20100630-14.log"));

    // A reload closes the file; the next line appends to the hour's file,
    // also with a trailing "/".
    log.setDirectory(CString((dir.path() + "/").c_str()));
    log.write(Attempt("u3"));
    log.sync();
    EXPECT_EQ(lineOf("u2") + lineOf("u3"), TempDir::readFile(dir / "mta20100630-14.log"));

    log.now = 1277942399 + 1;  // after 23:59:59 on 30 June: 1 July, hour 00
    log.write(Attempt("u4"));
    // An empty directory turns the log off and closes its file, which writes out u4 without a
    // sync().
    log.setDirectory(CString(""));
    EXPECT_FALSE(log.isActive());
    EXPECT_EQ(lineOf("u4"), TempDir::readFile(dir / "mta20100701-00.log"));
}

TEST(VevAuditLogWriter, OpenFailuresAreLoggedOnceCountedAndTheLogResumes)
{
    TempDir dir;
    const std::string sub = dir / "audit";
    std::filesystem::create_directories(sub);
    Ptr<RecordingSink> sink(new RecordingSink());
    ClockedAuditLog log;
    log.setLogging(sink);
    log.now = 1277902800;
    log.setDirectory(CString(sub.c_str()));
    log.write(Attempt("u1"));
    std::filesystem::remove_all(sub);
    // The hour has not changed, so this goes to the file already open, though its name is gone. It
    // is not among the dropped records counted below.
    log.write(Attempt("u2"));  // the open file of the hour
    log.now += 3600;
    // The delivery goes on; one line names the file and the cause.
    EXPECT_NO_THROW(log.write(Attempt("u3")));
    // This second failure in a row is counted but adds no log line.
    EXPECT_NO_THROW(log.write(Attempt("u3")));
    std::vector<std::string> logged = sink->take();
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ(0u, logged[0].find("Error opening file " + sub + "/mta20100630-14.log: ")) << logged[0];
    EXPECT_NE(std::string::npos, logged[0].find("ENOENT")) << logged[0];
    std::filesystem::create_directories(sub);
    log.write(Attempt("u4"));
    log.sync();
    EXPECT_EQ(lineOf("u4"), TempDir::readFile(sub + "/mta20100630-14.log"));
    // The two are the u3 records. The count is reported once a file can be opened again.
    EXPECT_EQ((std::vector<std::string>{"Dropped 2 records for audit log " + sub + ", which had no file open"}),
              sink->take());

    // The hour's file is never opened through a link.
    TempDir::writeFile(dir / "target", "");
    // The target exists, so following the link would succeed; only a refusal to follow it produces
    // the error expected below.
    ASSERT_EQ(0, ::symlink((dir / "target").c_str(), (sub + "/mta20100630-15.log").c_str()));
    log.now += 3600;
    EXPECT_NO_THROW(log.write(Attempt("u5")));
    EXPECT_EQ("", TempDir::readFile(dir / "target"));
    logged = sink->take();
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ(0u, logged[0].find("Error opening file " + sub + "/mta20100630-15.log: ")) << logged[0];
}

TEST(VevAuditLogWriter, AReloadOnAFullDiskDropsWholeLinesAndGoesOn)
{
    TempDir dir;
    Ptr<RecordingSink> sink(new RecordingSink());
    ClockedAuditLog log;
    log.setLogging(sink);
    log.now = 1277902800;
    log.setDirectory(CString(dir.path().c_str()));
    log.write(Attempt("u1"));
    log.sync();
    const std::string path = dir / "mta20100630-13.log";
    FileSizeLimit limit;
    // Ten more bytes fit, but a line for u2 takes 53, so a plain write would leave a torn line
    // behind.
    limit.set(static_cast<int64_t>(std::filesystem::file_size(path)) + 10);
    log.write(Attempt("u2"));
    log.write(Attempt("u3"));
    // The reload closes the file: what it cannot write is dropped whole.
    EXPECT_NO_THROW(log.setDirectory(CString(dir.path().c_str())));
    // With room again, u4 must follow u1 directly, with no fragment of u2 between them.
    limit.lift();
    log.write(Attempt("u4"));
    log.sync();
    EXPECT_EQ(lineOf("u1") + lineOf("u4"), TempDir::readFile(path));
    std::vector<std::string> logged = sink->take();
    // The failed close is logged first, then the loss of u2 and u3 as one count.
    ASSERT_EQ(2u, logged.size());
    EXPECT_EQ(0u, logged[0].find("Error closing " + path + ": ")) << logged[0];
    EXPECT_EQ("Dropped 2 records for audit log " + dir.path() + ", which could not write them", logged[1]);
}

}  // namespace
