// The spool file writer and the completion of received messages, on real
// spool files from the store; completed files are checked with the
// independent decoder and read back by the loader.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>

#include "lang/StringObject.h"
#include "lib/status.h"
#include "spool/MessageFixture.h"
#include "spool/RecipientRecord.h"
#include "spool/SpoolFileWriter.h"
#include "spool/SpoolFixture.h"
#include "spool/SpoolMemoryFile.h"
#include "spool/ov_msgload.h"

namespace {

using namespace spoolfix;

// Drives the spool file writer through complete messages and checks what ends up on disk, in the
// returned recipient list and in the accounting output. A test opens the writer on a new message,
// sets options before the sender, feeds recipients and lines, then ends with close(), which
// completes the file, or abort(), which empties it. The fixture supplies the running spool
// environment and one writer that is opened again for message after message; later tests with
// their own settings or clock build both themselves. Completed files are decoded independently, so
// a mistake shared by writer and loader still shows.
class SpoolWriterTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works on a spool that did
    // not start.
    void SetUp() override { ASSERT_TRUE(env.start()) << env.error; }

    // Hands the message back because the caller has to hold it: the spool file is emptied when the
    // last reference goes, and the tests look at the file after close().
    Ptr<Message> open()
    {
        Ptr<Message> m = gSpool.newMessage(0);
        writer.open(m);
        return m;
    }
    // The recipient is deleted straight after the call, so the writer must be done with the
    // pointer by then. The default notify value of 2 asks for failure reports; 0 asks for none.
    void add(const char* address, unsigned notify = 2)
    {
        Recipient* r = writer.newRecipient();
        r->address = address;
        r->notifyWhen = notify;
        writer.addRecipient(r);
        delete r;
    }
    // Adds a recipient that was refused at reception. What close() makes of it depends on notify:
    // with 0 it is just accounted, with 2 its report is stored in its place.
    void addFailed(const char* address, unsigned notify)
    {
        Recipient* r = writer.newRecipient();
        r->address = address;
        r->notifyWhen = notify;
        writer.addFailedRecipient(r, ReportData(0x05010100, SSTR("remote.example"), SSTR("550 no such user")));
        delete r;
    }
    // A merge message with X-Job and X-EnvId taken and a Bcc copy, from
    // s@x.example to a@, b@ and c@y.example; each gets *parts when given,
    // else its own address as the variable name.
    Ptr<Message> openMerge(const char* parts)
    {
        Ptr<Message> m = open();
        // Merge mode has to be chosen before setOriginator, which closes the door on it; X-Job
        // handling has to be chosen before any content is written.
        writer.setMailmerge(true);
        writer.enableXJob(true, false);
        writer.enableXEnvid(true);
        writer.setBcc(SSTR("bcc@copy.example"));
        writer.setOriginator(SSTR("s@x.example"));
        for (const char* a : {"a@y.example", "b@y.example", "c@y.example"}) {
            Recipient* r = writer.newRecipient();
            r->address = a;
            if (parts)
                r->defineVariable(SSTR("*parts"), StringDsc(parts));
            else
                r->defineVariable(SSTR("name"), StringDsc(a));
            writer.addRecipient(r);
            delete r;
        }
        return m;
    }
    // Sends lines without their ends; writeln adds CR LF to each, which the expected offsets and
    // sizes below count as two bytes.
    void lines(std::initializer_list<const char*> text)
    {
        for (const char* t : text)
            writer.writeln(StringDsc(t));
    }

    // Declared before the writer so that it is destroyed after it: the writer still has a running
    // spool while it is torn down.
    SpoolEnv env;
    SpoolFileWriter writer;
};

TEST_F(SpoolWriterTest, CompletedFileHasTheRecordsAndOffsetsTheDecoderAndLoaderExpect)
{
    Ptr<Message> m = open();
    std::string name = str(m->spoolFile.fileName);
    writer.setSyncOnClose(true);
    writer.enableXJob(true, false);
    writer.enableXEnvid(true);
    writer.setJobIdPrefix(SSTR("p-"));
    writer.setBcc(SSTR("bcc@copy.example"));
    writer.setMessageSource(0, SSTR("client.example"));
    writer.setOriginator(SSTR("sender@from.example"));
    // One recipient comes before the content and one after it, since the writer accepts both
    // orders. The second wants no notices, so the two records differ.
    add("one@to.example");
    // The two X- fields are taken out of the content and become job and envelope ids. Text after
    // the blank line is stored exactly as given: the leading dots are neither doubled nor dropped.
    lines({"X-Job: job7", "X-EnvId: env9", "Subject: hi", "", ".dot line", "body", ".."});
    add("two@to.example", 0);
    writer.addPrependData(SSTR("PRE\r\n"));
    Ptr<SpoolFileWriter::RecipientList> list = writer.close(nullptr, nullptr);
    // Two added recipients and the Bcc copy make three. The copy comes last, with notices off and
    // no original recipient.
    ASSERT_EQ(3u, list->list.Count());
    EXPECT_EQ(3, m->spoolFile.fileRecipients);

    std::map<std::string, std::string> d = decodeFile(name);
    // Stops here on a decoding error, as the comparisons below would otherwise fail one by one and
    // hide the cause.
    ASSERT_EQ(0u, d.count("error")) << d["error"];
    EXPECT_EQ("16", d["contentBegin"]);
    EXPECT_EQ("Subject: hi\\x0D\\x0A\\x0D\\x0A.dot line\\x0D\\x0Abody\\x0D\\x0A..\\x0D\\x0A", d["content"]);
    EXPECT_EQ("1,1,1,8,0,3,35,32,5,36,37", d["records"]);
    EXPECT_EQ("one@to.example", d["recipients0.address"]);
    EXPECT_EQ("two@to.example", d["recipients1.address"]);
    EXPECT_EQ("bcc@copy.example", d["recipients2.address"]);
    EXPECT_EQ("0", d["recipients2.notify"]);
    EXPECT_EQ("", d["recipients2.orig"]);
    EXPECT_EQ("env9", d["message.envid"]);
    EXPECT_EQ("client.example", d["message.mtaName"]);
    // Lines that begin with a dot leave no offsets behind: readers skip them.
    EXPECT_EQ("", d["message.dots"]);
    // The prefix "p-" is put in front of the value of X-Job, "job7".
    EXPECT_EQ("p-job7", d["jobId"]);
    EXPECT_EQ("PRE\\x0D\\x0A", d["prepend"]);
    EXPECT_EQ("sender@from.example", d["originator"]);
    // The recorded end must be the real file length: nothing may follow the last record.
    EXPECT_EQ(std::to_string(readFile(name).size()), std::to_string(m->spoolFile.fileEnd));

    // The loader reads back what was written.
    Ptr<Message> loaded(new Message());
    loaded->spoolFile.fileName = m->spoolFile.fileName;
    loaded->spoolFile.retired = true;
    List<Recipient> rcpts;
    BufferedFile file;
    EXPECT_EQ(0u, LoadMessage(loaded, rcpts, file, nullptr));
    ASSERT_EQ(3u, rcpts.Count());
    EXPECT_EQ("one@to.example", str(rcpts.First()->address));
    EXPECT_EQ("p-job7", str(loaded->jobId));
    EXPECT_EQ(m->receiptTimestamp, loaded->receiptTimestamp);
    EXPECT_EQ(m->spoolFile.fileEnd, loaded->spoolFile.fileEnd);
    EXPECT_EQ(m->prependDataBegin, loaded->prependDataBegin);
    rcpts.Drop();
    // The message and the recipient list are both let go before the file is looked at, because
    // either may keep the spool file in use.
    m = nullptr;
    list = nullptr;
    EXPECT_EQ(0u, readFile(name).size()) << "the last release empties the file";
}

// Near the top of the range (the content moved up there through a hole): a
// message whose records fit but leave no room for a report on each of its
// recipients that may get one is refused; one whose recipients want no
// reports, or one with room for them, is stored.
TEST_F(SpoolWriterTest, ReceptionKeepsRoomInTheRangeForAReportOnEachRecipient)
{
    // Highest offset the format allows; the cases are placed by their distance below it.
    const int64_t top = SpoolFormat::maxFileOffset;
    struct Case {
        const char* what;
        // Bytes left between the start of the content and the top of the range. The content takes
        // 20 of them (12 for the subject line, 2 for the blank one, 6 for the body), the records
        // take more, and what is left must hold the reports.
        int64_t below;
        unsigned notify;
        bool stored;
    } cases[] = {
        {"no room for the reports", 600, 2, false},
        {"no reports wanted", 600, 0, true},
        {"room for both reports", 600 + 2 * 1100, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ptr<Message> m = open();
        const std::string name = str(m->spoolFile.fileName);
        writer.setOriginator(SSTR("s@x.example"));
        add("a@y.example", c.notify);
        add("b@y.example", c.notify);
        // The seek follows the adds on purpose. Adding a recipient also checks the range from the
        // file position, as the next test shows, so seeking first could get the recipient refused
        // before close() makes the check meant here.
        writer.file().seek(top - c.below);
        writer.writeln(SSTR("Subject: t"));
        writer.writeln(SSTR(""));
        writer.writeln(SSTR("body"));
        if (c.stored) {
            Ptr<SpoolFileWriter::RecipientList> list = writer.close(nullptr, nullptr);
            EXPECT_EQ(2u, list->list.Count());
            // The space left above the file must hold two reports. Doubling the first recipient's
            // room is enough because both addresses have the same length; without notices no room
            // is asked for.
            EXPECT_GE(top - m->spoolFile.fileEnd, c.notify ? 2 * RecipientRecord::reportRoom(*list->list.First()) : 0);
        } else {
            // A refused close leaves the message open, so abort() has to follow before the writer
            // can take the next case.
            EXPECT_THROW(writer.close(nullptr, nullptr), MessageTooLargeForSpoolException);
            writer.abort();
        }
        m = nullptr;
        // file_size throws for a file that does not exist, so this also shows that the file stays
        // in the store at length zero once its message is released.
        EXPECT_EQ(0u, std::filesystem::file_size(name));
    }
}

// Each recipient is counted against the range as it comes in: its record
// and the room for a report on it. Near the top of the range (the file
// position moved up there through a hole) the recipient whose share would
// pass the range is refused at once, and the message keeps the others.
TEST_F(SpoolWriterTest, RecipientsAreRefusedOnceTheirRecordsWouldPassTheRange)
{
    const int64_t top = SpoolFormat::maxFileOffset;
    struct Case {
        const char* what;
        // Decides whether room for reports is part of a recipient's share: none for 0, one or more
        // kinds of report for 2 and 3.
        unsigned notify;
        // Length of the padding after "rfc822;" in the original recipient, used to make the share
        // large.
        size_t orcpt;
        int64_t slack;  // bytes of the range beyond what five recipients take
        int taken;
    } cases[] = {
        {"no reports wanted, exactly five", 0, 0, 0, 5},
        {"no reports wanted, a byte short", 0, 0, -1, 4},
        {"failure reports, exactly five", 2, 0, 0, 5},
        {"failure reports, a byte short", 2, 0, -1, 4},
        {"a long original recipient", 2, 70000, 100, 5},
        {"a long original recipient, a byte short", 2, 70000, -1, 4},
        {"success and failure reports", 3, 300, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ptr<Message> m = open();
        writer.setOriginator(SSTR("s@x.example"));
        std::string orcpt = "rfc822;" + std::string(c.orcpt, 'o');
        // Builds recipient i. One-digit numbers keep the addresses equally long, so every
        // recipient made here takes the same share as the sample.
        auto make = [&](int i) {
            std::unique_ptr<Recipient> r(writer.newRecipient());
            r->address = StringDsc(("r" + std::to_string(i) + "@y.example").c_str());
            r->origRecipient = StringDsc(orcpt.c_str());
            r->notifyWhen = c.notify;
            return r;
        };
        // What one recipient takes: the record as written, and the room.
        std::unique_ptr<Recipient> sample = make(0);
        // Writing the sample to memory measures the record with the code that writes the real one,
        // so the test need not know the record's layout.
        SpoolMemoryFile record;
        RecipientRecord::write(*sample, record);
        const int64_t share = static_cast<int64_t>(record.data.size()) + RecipientRecord::reportRoom(*sample);
        // Leaves exactly five shares plus the slack below the top. With slack 0 the fifth
        // recipient ends right at the top and is accepted; with -1 it would pass it by one byte,
        // so four are taken.
        writer.file().seek(top - 5 * share - c.slack);
        // Declared outside the loop because its value after the break is the number of recipients
        // taken.
        int i = 0;
        for (; i < 5; ++i) {
            std::unique_ptr<Recipient> r = make(i);
            try {
                writer.addRecipient(r.get());
            } catch (const MessageTooLargeForSpoolException& e) {
                // The text is compared in full. The offset in it is the top of the range, 2^31 -
                // 1, written out so that a change of the limit is noticed here.
                EXPECT_EQ("too many recipients (their records and the room for reports on them would pass offset "
                          "2147483647 of the spool file)",
                          str(e.getMessage()));
                break;
            }
        }
        EXPECT_EQ(c.taken, i);
        EXPECT_EQ(c.taken, writer.getRecipientCount());
        // With five shares used up, a failed recipient must be refused as well, and the refusal
        // must not change the count. The slack of 100 in the long case makes no difference, as a
        // share there is over 70000 bytes.
        if (i == 5) {
            std::unique_ptr<Recipient> r = make(5);
            EXPECT_THROW(writer.addFailedRecipient(r.get(), ReportData(0x05010100, SSTR("h"), SSTR("550 no"))),
                         MessageTooLargeForSpoolException);
            EXPECT_EQ(5, writer.getRecipientCount());
        }
        writer.abort();
    }
}

// The spool's recipient bound counts the recipients queued when the message
// was made and the message's own as they come in; the message keeps those
// it took. A notification's message has no bound.
TEST(SpoolWriterCountTest, RecipientsPastTheSpoolBoundAreRefusedAsTheyComeIn)
{
    SpoolEnv env;
    // Has to be set before start() for the spool to come up with this bound.
    env.set("spool-max-recipients", {"5"});
    ASSERT_TRUE(env.start()) << env.error;
    // Two recipients queued.
    RecipientBudget::shared().enterQueued(2);
    SpoolFileWriter w;
    Ptr<Message> m = gSpool.newMessage(0);
    w.open(m);
    w.setOriginator(SSTR("s@x.example"));
    // Takes either way in, normal or failed, so that both can be tried against the same bound.
    auto add = [&](int i, bool failed) {
        std::unique_ptr<Recipient> r(w.newRecipient());
        r->address = StringDsc(("r" + std::to_string(i) + "@y.example").c_str());
        if (failed)
            w.addFailedRecipient(r.get(), ReportData(0x05010100, SSTR("h"), SSTR("550 no")));
        else
            w.addRecipient(r.get());
    };
    add(0, false);
    // A failed recipient uses up a place like any other: after these three calls 2 + 3 = 5 and the
    // bound is reached.
    add(1, true);
    add(2, false);
    // Both ways of adding must refuse the fourth recipient, with the same status and text.
    for (bool failed : {false, true}) {
        try {
            add(3, failed);
            ADD_FAILURE() << "no refusal";
        } catch (const SpoolFileIOException& e) {
            // The status is checked besides the text, as callers can tell this refusal from other
            // spool errors by it.
            EXPECT_EQ(StatusSpoolAtMaxRcpts, e.getStatus());
            EXPECT_EQ("Maximum number of recipients reached (5 in queue)", str(e.getMessage()));
        }
    }
    EXPECT_EQ(3, w.getRecipientCount());
    w.writeln(SSTR("Subject: t"));
    w.writeln(SSTR(""));
    // The refusals did not spoil the message: it still completes, with the recipients it had.
    Ptr<SpoolFileWriter::RecipientList> stored = w.close(nullptr, nullptr);
    // The failed recipient gave way to its report.
    EXPECT_EQ(3u, stored->list.Count());

    Ptr<Message> notice = gSpool.newMessage(OvSpool::NoLimits);
    w.open(notice);
    w.setOriginator(SSTR(""));
    // Eight recipients go past the bound of five, which shows that NoLimits switches off the check
    // and does not just raise it by a little.
    for (int i = 0; i < 8; ++i)
        add(i, false);
    EXPECT_EQ(8, w.getRecipientCount());
    w.abort();
    // Takes back the two entered above. The budget is shared, so a leftover count would go on
    // using up places for others.
    RecipientBudget::shared().leaveQueued(2);
}

TEST_F(SpoolWriterTest, CallOrderIsEnforced)
{
    // A call wrapped in a function so that the table can be built without running it, and the text
    // its exception must carry.
    struct Case {
        const char* expected;
        std::function<void()> call;
    };
    // Each call throws IllegalStateException with exactly its text.
    auto expectRefused = [](const auto& cases) {
        for (const Case& c : cases) {
            try {
                c.call();
                ADD_FAILURE() << c.expected << ": no exception";
            } catch (const IllegalStateException& e) {
                EXPECT_EQ(c.expected, str(e.getMessage()));
            }
        }
    };
    // Nothing has been opened yet; a writer in this state must refuse calls that need a current
    // message.
    const Case closed[] = {
        {"write before opening spool file", [&] { writer.write(SSTR("x")); }},
        {"writeln before opening spool file", [&] { writer.writeln(SSTR("x")); }},
        {"setOriginator before opening spool file", [&] { writer.setOriginator(SSTR("a@b.c")); }},
        {"close before opening spool file", [&] { writer.close(nullptr, nullptr); }},
        {"setPatternList with no current message", [&] { writer.setPatternList(nullptr); }},
        {"addBcc before opening spool file", [&] { writer.setBcc(SSTR("x@y.z")); }},
        {"enableAddReceivedheader before opening spool file", [&] { writer.enableAddReceivedHeader(true); }},
    };
    expectRefused(closed);
    writer.abort();  // harmless with nothing open

    Ptr<Message> m = open();
    writer.setOriginator(SSTR("a@b.example"));
    // Setting the sender ends the phase for message-wide choices, so these come too late, and a
    // second sender is refused too.
    const Case afterSender[] = {
        {"setOriginator called twice", [&] { writer.setOriginator(SSTR("x@y.example")); }},
        {"setPatternList after setting originator", [&] { writer.setPatternList(nullptr); }},
        {"setMailmerge after setting originator", [&] { writer.setMailmerge(true); }},
        {"setVerp after setting originator", [&] { writer.setVerp(true); }},
    };
    expectRefused(afterSender);
    // The refused second call must leave the first sender in place.
    EXPECT_EQ("a@b.example", str(m->originator));
    add("r@x.example");
    lines({"A: 1"});
    // A recipient and a line of content have been given by now, which rules out settings for
    // headers that have already gone by.
    const Case afterContent[] = {
        {"setHeaderToRemove after addRecipient", [&] { writer.setHeaderToRemove(SSTR("X-A")); }},
        {"enableXJob after beginning content", [&] { writer.enableXJob(true, true); }},
        {"setReceiptAcctHeaders after writing to spool file", [&] { writer.setReceiptAcctHeaders(nullptr); }},
        {"beginPart called for non-mailmerge message", [&] { writer.beginPart(1); }},
    };
    expectRefused(afterContent);
    writer.abort();
    EXPECT_FALSE(writer.file().isOpen());
    // The message is still held here, so it is abort() itself that empties the file and not the
    // last release.
    EXPECT_EQ(0u, readFile(str(m->spoolFile.fileName)).size());

    m = open();
    writer.setMailmerge(true);
    try {
        // Merge mode is on, so the call comes at a proper time and its argument is at fault. After
        // merge mode is switched off, even version 1 is refused, with the state exception.
        writer.setMailmergeVersion(3);
        ADD_FAILURE() << "no exception";
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ("invalid mailmerge protocol version (3)", str(e.getMessage()));
    }
    writer.setMailmerge(false);
    EXPECT_THROW(writer.setMailmergeVersion(1), IllegalStateException);
    writer.setVerp(true);
    // With VERP on, this special sender is refused although its turn in the call order is right.
    EXPECT_THROW(writer.setOriginator(SSTR("#@[]")), IllegalEmailArgumentException);
    writer.abort();
}

TEST_F(SpoolWriterTest, CompletionEdgeCases)
{
    // No content: both offsets 16, the first record right there, size 0.
    {
        Ptr<Message> m = open();
        writer.setOriginator(SSTR("s@x.example"));
        add("r@y.example");
        Ptr<RecordingProcessor> acct(new RecordingProcessor());
        Ptr<SpoolFileWriter::RecipientList> list = writer.close(acct, nullptr);
        EXPECT_EQ(16, m->spoolFile.contentBegin);
        EXPECT_EQ(16, m->spoolFile.contentEnd);
        EXPECT_EQ(16, list->list.First()->offset);
        // The size is the last field before "end receipt", hence the second entry from the end.
        EXPECT_EQ("size=0", acct->lines[acct->lines.size() - 2]);
        // Recipients get the message's own entry time, not a later reading of the clock.
        EXPECT_EQ(m->entryTime.getValue(), list->list.First()->entryTime.getValue());
    }
    // Only failed recipients without notices: aborted, but accounted.
    {
        Ptr<Message> m = open();
        std::string name = str(m->spoolFile.fileName);
        writer.setOriginator(SSTR("s@x.example"));
        // With notices off there is neither a recipient to deliver to nor a report to store, so
        // close() has nothing to keep in the spool.
        addFailed("bad@y.example", 0);
        lines({"A: 1", "", "b"});
        Ptr<RecordingProcessor> acct(new RecordingProcessor());
        Ptr<SpoolFileWriter::RecipientList> list = writer.close(acct, nullptr);
        EXPECT_EQ(0u, list->list.Count());
        // The message is still held, so close() emptied the file itself; no abort() is needed
        // before the writer is opened again.
        EXPECT_EQ(0u, readFile(name).size());
        std::string all;
        for (const std::string& l : acct->lines)
            all += l + ";";
        EXPECT_NE(std::string::npos, all.find("begin receipt;")) << all;
        EXPECT_NE(std::string::npos, all.find("begin delivery;")) << all;
        // Searching the joined lines checks that these fields follow one another directly in this
        // order. The final report=0 says that no bounce was made.
        EXPECT_NE(std::string::npos, all.find("action=failed;status=05010100;remMTA=remote.example;diag=550 no such user;report=0;"))
            << all;
    }
    // A failed recipient asking for notices is replaced by its bounce.
    {
        Ptr<Message> m = open();
        writer.setOriginator(SSTR("s@x.example"));
        // Same failure as above but with notices wanted, which turns the result from an aborted
        // file into a stored report.
        addFailed("bad@y.example", 2);
        lines({"A: 1"});
        Ptr<SpoolFileWriter::RecipientList> list = writer.close(nullptr, nullptr);
        ASSERT_EQ(1u, list->list.Count());
        Recipient* r = list->list.First();
        EXPECT_TRUE(r->isReport);
        EXPECT_EQ(ReportActionFailed, r->reportAction());
        EXPECT_EQ(0x05010100u, r->reportData().status);
        EXPECT_EQ(m->entryTime.getValue(), r->entryTime.getValue());
        std::map<std::string, std::string> d = decodeFile(str(m->spoolFile.fileName));
        EXPECT_EQ("1", d["recipients0.report"]);
        // The file holds the report alone; the failed recipient does not get a record of its own
        // beside it.
        EXPECT_EQ(0u, d.count("recipients1.address"));
    }
    // A job-id prefix without any job id becomes the job id.
    {
        Ptr<Message> m = open();
        writer.setJobIdPrefix(SSTR("only"));
        // An empty sender has nobody to send notices to, so the notify value of 2 asked for below
        // must come out as 0.
        writer.setOriginator(SSTR(""));
        add("r@y.example", 2);
        Ptr<SpoolFileWriter::RecipientList> list = writer.close(nullptr, nullptr);
        EXPECT_EQ("only", str(m->jobId));
        EXPECT_EQ(0u, list->list.First()->notifyWhen) << "no notices to the null sender";
    }
}

// Records the order in which close() shows it the recipients and changes each one, so that the
// test can see both that the visit took place and that its change lasted.
class MarkingVisitor : public RecipientVisitor {
public:
    void visit(Recipient* r) override
    {
        seen.push_back(str(r->address));
        // Read back by the merge test as the recipient's "*vmta" variable.
        r->setVirtualMta(Ptr<StringObject>(new StringObject(SSTR("visited"))));
    }
    std::vector<std::string> seen;
};

TEST_F(SpoolWriterTest, MergeMessagesCheckPartsAndGetPerRecipientValues)
{
    // Each recipient's own address as its name.
    Ptr<Message> m = openMerge(nullptr);
    writer.beginPart(1);
    // Nine characters without a line end. Starting part 2 supplies the CR LF, so that part begins
    // at offset 11.
    writer.write(SSTR("X-Job: j1"));  // the line is ended before the next part
    writer.beginPart(2);
    lines({"To: [name]", "", "hello [name]"});

    Recipient* odd = writer.newRecipient();
    odd->address = "d@y.example";
    // Asks for a part that is never written. Adding the recipient succeeds, since parts may still
    // follow; the gap can be known for sure at close().
    odd->defineVariable(SSTR("*parts"), SSTR("1,3"));
    writer.addRecipient(odd);
    delete odd;
    try {
        writer.close(nullptr, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const IllegalEmailArgumentException& e) {
        EXPECT_EQ("part number 3 missing (requested by <d@y.example>)", str(e.getMessage()));
    }
    // The failed close leaves the message open, so it must be given up before openMerge starts the
    // next.
    writer.abort();

    // A range this time: each recipient gets parts 1 and 2.
    m = openMerge("1-2");
    writer.beginPart(1);
    writer.write(SSTR("X-Job: j1"));
    writer.beginPart(2);
    lines({"To: [*to]", "", "hello"});
    Ptr<MarkingVisitor> visitor(new MarkingVisitor());
    Ptr<SpoolFileWriter::RecipientList> list = writer.close(nullptr, visitor);
    // Three recipients and a Bcc copy for each make six, where an ordinary message has a single
    // copy. The last one visited is a copy.
    ASSERT_EQ(6u, list->list.Count());
    EXPECT_EQ(6u, visitor->seen.size());
    EXPECT_EQ("bcc@copy.example", visitor->seen[5]);
    for (Recipient* r = list->list.First(); r; r = list->list.Next(r)) {
        // Merge recipients carry the job id as a variable of their own, and that goes for the
        // copies as well.
        EXPECT_EQ("j1", str(r->getVariable(SSTR("*jobid"))->getString()));
        // Unlike in an ordinary message, the X-Job line stays in the stored content. It is listed
        // for removal on each recipient instead, and X-EnvId is listed although this message has
        // no such field.
        EXPECT_TRUE(r->getHeadersToRemove()->contains(SSTR("X-Job")));
        EXPECT_TRUE(r->getHeadersToRemove()->contains(SSTR("X-EnvId")));
        EXPECT_EQ("visited", str(r->getVariable(SSTR("*vmta"))->getString()));
    }
    std::map<std::string, std::string> d = decodeFile(str(m->spoolFile.fileName));
    ASSERT_EQ(0u, d.count("error")) << d["error"];
    // Offsets are counted from the start of the content: part 2 follows the 11 bytes of "X-Job:
    // j1" and its line end.
    EXPECT_EQ("1=0,2=11", d["parts"]);
    EXPECT_EQ("X-Job: j1\\x0D\\x0ATo: [*to]\\x0D\\x0A\\x0D\\x0Ahello\\x0D\\x0A", d["content"]);
}

// The job id of an ordinary message passes the check a merge recipient's
// "*jobid" passes: a bad one fails the close with the same text.
TEST_F(SpoolWriterTest, JobIdsOfEveryMessageKindPassTheSyntaxCheck)
{
    // The first literal is split after \x01 because a hex escape swallows every hex digit that
    // follows, and the "c" would become part of it. That row has several bad characters and the
    // first is the one reported. The \x7f row has its bad character in the prefix, so the check
    // covers prefix and value together. In the last row the id ends at the first blank.
    const struct {
        const char* prefix;
        const char* field;
        const char* error;
    } cases[] = {
        {"", "X-Job: ab\x01" "c\"d<e>", "Illegal character '\x01' (0x01) in jobId"},
        {"", "X-Job: a\"b", "Illegal character '\"' (0x22) in jobId"},
        {"", "X-Job: caf\xc3\xa9", "Illegal character '\xc3' (0xC3) in jobId"},
        {"p\x7f", "X-Job: j1", "Illegal character '\x7f' (0x7F) in jobId"},
        {"p-", "X-Job: j1", ""},
        {"", "X-Job: j1  more words", ""},
    };
    for (bool merge : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(merge ? "merge " : "ordinary ") + c.prefix + c.field);
            // openMerge already enables X-Job and sets the sender, so the ordinary branch below
            // has to do both itself.
            Ptr<Message> m = merge ? openMerge("1") : open();
            if (merge) {
                writer.beginPart(1);
            } else {
                writer.enableXJob(true, false);
                writer.setOriginator(SSTR("s@x.example"));
                add("r@y.example");
            }
            writer.setJobIdPrefix(StringDsc(c.prefix));
            lines({c.field, "", "body"});
            try {
                Ptr<SpoolFileWriter::RecipientList> list = writer.close(nullptr, nullptr);
                // A close that succeeds is right just for rows without an error text; a row that
                // should have been refused fails here.
                EXPECT_EQ("", std::string(c.error));
                std::string prefixed = std::string(c.prefix) + "j1";
                EXPECT_EQ(prefixed, str(list->list.First()->getJobId()->getString()));
            } catch (const IllegalEmailArgumentException& e) {
                EXPECT_EQ(c.error, str(e.getMessage()));
                // Needed in the failure branch alone, since a successful close has already
                // finished with the message.
                writer.abort();
            }
        }
    }
}

// An envelope id from X-EnvId passes the check MAIL's ENVID passes, for
// every kind of message; a job id is derived from it only when it passes
// the job-id check.
TEST_F(SpoolWriterTest, EnvelopeIdsOfEveryMessageKindPassTheXtextCheck)
{
    // In xtext a plus sign starts two hex digits, so "+ZZ" fails at the first Z, 0x5A. "orvn-J7-x"
    // yields the job id between its two hyphens, J7. The last row is a valid envelope id, but the
    // quote is not allowed in a job id, so the job id stays empty and the message is still
    // accepted.
    const struct {
        const char* envId;
        const char* error;
        const char* jobId;  // of the ordinary message
    } cases[] = {
        {"env9", "", ""},
        {"E\x1b", "illegal ENVID syntax: Invalid character 0x1B in xtext", ""},
        {"E+ZZ", "illegal ENVID syntax: Invalid character 0x5A in hexchar", ""},
        {"E\xe9", "illegal ENVID syntax: Invalid character 0xE9 in xtext", ""},
        {"orvn-J7-x", "", "J7"},
        {"orvn-J\"x", "", ""},
    };
    for (bool merge : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(merge ? "merge " : "ordinary ") + c.envId);
            Ptr<Message> m = merge ? openMerge("1") : open();
            if (merge) {
                writer.beginPart(1);
            } else {
                writer.enableXEnvid(true);
                writer.setOriginator(SSTR("s@x.example"));
                add("r@y.example");
            }
            // The temporary string lives until the end of this statement, so the pointer taken
            // from it stays valid while lines() runs.
            lines({(std::string("X-EnvId: ") + c.envId).c_str(), "", "body"});
            try {
                Ptr<SpoolFileWriter::RecipientList> list = writer.close(nullptr, nullptr);
                EXPECT_EQ("", std::string(c.error));
                EXPECT_EQ(c.envId, str(list->list.First()->getEnvId()->getString()));
                // In a merge message no job id is derived from the envelope id, even for the row
                // that gives J7 otherwise.
                EXPECT_EQ(merge ? "" : c.jobId, str(list->list.First()->getJobId()->getString()));
            } catch (const IllegalEmailArgumentException& e) {
                EXPECT_EQ(c.error, str(e.getMessage()));
                writer.abort();
            }
        }
    }
}

TEST_F(SpoolWriterTest, AbortEmptiesTheFileAlsoAfterItWasClosedByAFailure)
{
    Ptr<Message> m = open();
    std::string name = str(m->spoolFile.fileName);
    writer.setOriginator(SSTR("s@x.example"));
    lines({"A: 1", "", "body"});
    // Pushes the buffered lines out to the file, so that the check below proves there is something
    // for abort() to remove.
    writer.file().flush();
    EXPECT_GT(readFile(name).size(), 16u);
    writer.file().close();  // as a close whose flush failed leaves it
    // With the descriptor gone, abort() must still empty the file, and it must not throw from what
    // is already a failure path.
    EXPECT_NO_THROW(writer.abort());
    EXPECT_EQ(0u, readFile(name).size());
    m = nullptr;
}

// Run by the next test under strace: one synced completion.
TEST_F(SpoolWriterTest, SyncedCompletionChild)
{
    // In a normal run the variable is unset and the test skips itself; the next test sets it when
    // it starts this binary again under strace.
    if (!getenv("ORVN_SYNC_ORDER_CHILD"))
        GTEST_SKIP() << "run by SyncedCompletionWritesRecordsBeforeTheOffsets";
    Ptr<Message> m = open();
    writer.setSyncOnClose(true);
    writer.setOriginator(SSTR("s@x.example"));
    add("r@y.example");
    lines({"A: 1", "", "body"});
    writer.close(nullptr, nullptr);
}

TEST_F(SpoolWriterTest, SyncedCompletionWritesRecordsBeforeTheOffsets)
{
    if (::access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace not installed";
    std::string trace = env.dir.path + "/trace";
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    // The child runs the same executable with a filter that selects the one test. -f also follows
    // its threads, and the -o file keeps the trace apart from the discarded test output.
    std::string cmd = "ORVN_SYNC_ORDER_CHILD=1 /usr/bin/strace -f -e trace=openat,write,lseek,fdatasync -o '" + trace +
                      "' '" + exe + "' --gtest_filter=SpoolWriterTest.SyncedCompletionChild >/dev/null 2>&1";
    int rc = system(cmd.c_str());
    std::string t = readFile(trace);
    // Skips when tracing is not permitted, which shows as a failed command without a single sync
    // in the trace. If syncs were traced, the order is checked even after a failed command.
    if (rc != 0 && t.find("fdatasync") == std::string::npos)
        GTEST_SKIP() << "cannot trace here: " << t.substr(0, 300);
    // The descriptor of the spool file: the open of .../0/00000000.
    size_t open = t.find("/0/00000000\", O_RDWR");
    ASSERT_NE(std::string::npos, open) << t.substr(0, 2000);
    // The descriptor is the number after "= " up to the end of the line: a call ending in "= 7"
    // gives "7".
    size_t eq = t.find("= ", open);
    std::string fd = t.substr(eq + 2, t.find('\n', eq) - eq - 2);
    // The calls on it, in order.
    std::vector<std::string> calls;
    // Reading starts at the open, so earlier calls on another file that had the same descriptor
    // number are left out.
    std::istringstream in(t.substr(open));
    for (std::string line; std::getline(in, line);) {
        for (const char* call : {"write(", "lseek(", "fdatasync("}) {
            // The character after the number matters: a comma for calls with more arguments, a
            // closing bracket for fdatasync. Without it descriptor 7 would also match 70.
            size_t at = line.find(std::string(call) + fd + ",");
            if (at == std::string::npos)
                at = line.find(std::string(call) + fd + ")");
            // Keeps the bare call name and marks a seek to offset 8, so "lseek(7, 8, SEEK_SET)"
            // becomes "lseek@8".
            if (at != std::string::npos)
                calls.push_back(line.substr(at, line.find('(', at) - at) +
                                (line.find(", 8, SEEK_SET") != std::string::npos ? "@8" : ""));
        }
    }
    std::string order;
    for (const std::string& c : calls)
        order += c + " ";
    // Content and records, a sync, then the two offsets at 8 and a sync.
    size_t firstSync = order.find("fdatasync");
    ASSERT_NE(std::string::npos, firstSync) << order;
    // Something must have been written before the first sync, or that sync would protect nothing.
    EXPECT_NE(std::string::npos, order.substr(0, firstSync).find("write")) << order;
    // (The number is reused by other files once the spool file is closed.)
    const std::string expected = "fdatasync lseek@8 write lseek fdatasync ";
    EXPECT_EQ(expected, order.substr(firstSync, expected.size())) << order.substr(0, 300);
}

}  // namespace

namespace {

// A writer whose clock stands still.
class FixedClockWriter : public SpoolFileWriter {
public:
    // 2021-01-01 00:00:00 UTC as 100-ns units since 1601.
    uint64_t timeNow() override { return BinaryTime(1609459200).toHiresTimestamp(); }
};

// Extra accounting data that consists of the single field "extra=1". It appears in the receipt
// right after the source and not in the delivery structure.
class SourceInfo : public ExtraAcctInfo {
public:
    int getAcctLength() const override { return 0; }
    void writeAcct(BinaryWriter&) const override {}
    void writeNewAcct(AccountingProcessor& p) const override { p.procString(SSTR("extra"), SSTR("1")); }
};

TEST(SpoolWriterAcctTest, ReceiptAndFailureStructuresInOrder)
{
    SpoolEnv env;
    ASSERT_TRUE(env.start()) << env.error;
    // With the clock fixed, every time in the expected list is the same known number and the whole
    // output can be compared at once.
    FixedClockWriter w;
    Ptr<Message> m = gSpool.newMessage(0);
    w.open(m);
    Ptr<StringSet> names(new StringSet());
    // Given in lower case while the message has "Subject": the match ignores case, and the output
    // shows the name as the message wrote it.
    names->add(SSTR("subject"));
    w.setReceiptAcctHeaders(names);
    w.setDeliveryAcctHeaders(names);
    w.setAcctExtraInfo(Ptr<ExtraAcctInfo>(new SourceInfo()));
    w.enableXJob(true, false);
    w.setMessageSource(0, SSTR("helo.example"));
    w.setDefaultVirtualMta(SSTR("vm"));
    w.setOriginator(SSTR("s@x.example"));
    Recipient* r = w.newRecipient();
    r->address = "ok@y.example";
    w.addRecipient(r);
    r->address = "bad@y.example";
    // The remote host is empty, and the expected list accordingly has no remMTA line for this
    // recipient. No notify value was set, yet a report is made.
    w.addFailedRecipient(r, ReportData(0x05010100, SSTR(""), SSTR("no")));
    delete r;
    w.writeln(SSTR("Subject: s1"));
    w.writeln(SSTR("X-Job: j"));
    w.writeln(SSTR(""));
    w.writeln(SSTR("b"));
    Ptr<RecordingProcessor> acct(new RecordingProcessor());
    Ptr<SpoolFileWriter::RecipientList> list = w.close(acct, nullptr);
    // The receipt lists both recipients, the delivery structure just the failed one. The size of
    // 18 is 13 bytes for the subject line, 2 for the blank line and 3 for the body; the X-Job line
    // was taken out and does not count.
    const std::vector<std::string> expected = {
        "begin receipt", "timeLogged=1609459200", "begin source", "type=smtp", "mta=helo.example", "end source",
        "extra=1",
        "begin perRcptStat", "orig=s@x.example", "timeQueued=1609459200", "r=ok@y.example", "vmta=vm", "jobId=j",
        "begin header", "name=Subject", "content=s1", "end header", "end perRcptStat",
        "begin perRcptStat", "orig=s@x.example", "timeQueued=1609459200", "r=bad@y.example", "vmta=vm", "jobId=j",
        "begin header", "name=Subject", "content=s1", "end header", "end perRcptStat",
        "size=18", "end receipt",
        "begin delivery", "timeLogged=1609459200", "vmta=vm", "begin source", "type=smtp", "mta=helo.example",
        "end source", "orig=s@x.example", "jobId=j",
        "begin perRcptStat", "timeQueued=1609459200", "r=bad@y.example", "action=failed", "status=05010100",
        "diag=no", "report=1", "end perRcptStat",
        "begin header", "name=Subject", "content=s1", "end header", "end delivery"};
    EXPECT_EQ(expected, acct->lines);
    ASSERT_EQ(2u, list->list.Count());
    EXPECT_TRUE(list->list.Last()->isReport) << "the failed recipient gave way to its bounce";
    EXPECT_EQ(1609459200, m->entryTime.getValue());
}

// A refused address may hold any byte: the failed recipient, its report
// and its records get it as the refusal's reply shows it.
TEST(SpoolWriterAcctTest, AFailedRecipientIsStoredWithItsControlBytesEscaped)
{
    struct Case {
        std::string written;
        std::string stored;
    };
    // Control bytes and 0x7F are escaped as \x and two hex digits, while a tab and bytes from 0x80
    // up stay as they are. The entry with a zero byte gives its length, 12, because the string
    // would otherwise end at the zero.
    const Case cases[] = {
        {"forged@victim.test\rAction:delivered\rStatus:2.0.0@dst.test",
         "forged@victim.test\\x0DAction:delivered\\x0DStatus:2.0.0@dst.test"},
        {"a\r\nb@dst.test", "a\\x0D\\x0Ab@dst.test"},
        {std::string("d\0e@dst.test", 12), "d\\x00e@dst.test"},
        {"e\x1b[31m@dst.test", "e\\x1B[31m@dst.test"},
        {"f\x7f@dst\x01.test", "f\\x7F@dst\\x01.test"},
        {"t\tu@dst.test", "t\tu@dst.test"},
        {"j\xc3\xb6rg@dst.test", "j\xc3\xb6rg@dst.test"},
        {"plain@dst.test", "plain@dst.test"},
    };
    SpoolEnv env;
    ASSERT_TRUE(env.start()) << env.error;
    for (const Case& c : cases) {
        FixedClockWriter w;
        w.open(gSpool.newMessage(0));
        w.setOriginator(SSTR("s@x.example"));
        std::string diag = "smtp;553 5.1.3 unable to parse \"" + c.written + "\"";
        // Built from pointer and length so that the zero byte in one of the cases does not cut the
        // address short.
        StringDsc written(c.written.data(), static_cast<int>(c.written.size()));
        std::unique_ptr<Recipient> r(w.newRecipient());
        r->address = written;
        // The raw address goes in at three places: as the recipient, as the remote host and inside
        // the diagnostic text. Each has to come out escaped.
        w.addFailedRecipient(r.get(), ReportData(0x05010300, written,
                                                 StringDsc(diag.data(), static_cast<int>(diag.size()))));
        EXPECT_EQ(c.written, str(r->address)) << "the caller's recipient is left as it is";
        w.writeln(SSTR("Subject: s"));
        Ptr<RecordingProcessor> acct(new RecordingProcessor());
        Ptr<SpoolFileWriter::RecipientList> list = w.close(acct, nullptr);
        ASSERT_EQ(1u, list->list.Count()) << c.stored;
        Recipient* report = list->list.First();
        ASSERT_TRUE(report->isReport) << c.stored;
        std::string shownDiag = "smtp;553 5.1.3 unable to parse \"" + c.stored + "\"";
        EXPECT_EQ(c.stored, str(report->address));
        EXPECT_EQ(shownDiag, str(report->reportData().diag));
        EXPECT_EQ(c.stored, str(report->reportData().remoteMta));
        // The address appears once in the receipt and once in the delivery structure; the
        // diagnostic text belongs to the delivery alone.
        EXPECT_EQ(2, std::count(acct->lines.begin(), acct->lines.end(), "r=" + c.stored)) << c.stored;
        EXPECT_EQ(1, std::count(acct->lines.begin(), acct->lines.end(), "diag=" + shownDiag)) << c.stored;
    }
}

}  // namespace

namespace {

// A header field that the writer collects for itself may not grow without bound: it must be
// refused while it is being written, and abort() must still work afterwards.
TEST(SpoolWriterLimitTest, AnOverlongSelectedHeaderIsAPermanentErrorAndTheMessageCanBeGivenUp)
{
    SpoolEnv env;
    ASSERT_TRUE(env.start()) << env.error;
    SpoolFileWriter w;
    Ptr<Message> m = gSpool.newMessage(0);
    std::string name = str(m->spoolFile.fileName);
    w.open(m);
    // Makes X-Job a field the writer takes out and keeps, which is what brings its length limit
    // into play.
    w.enableXJob(true, false);
    w.setOriginator(SSTR("s@x.example"));
    std::string chunk(64 * 1024, 'j');
    w.write(SSTR("X-Job: "));
    // Twenty chunks of 64 KiB without a line end make one field of 1.25 MiB. The exception may
    // come from any of the writes; the test does not depend on the exact limit.
    EXPECT_THROW(
        {
            for (int i = 0; i < 20; ++i)
                w.write(StringDsc(chunk.data(), static_cast<int32_t>(chunk.size())));
        },
        IllegalEmailArgumentException);
    w.abort();
    m = nullptr;
    // Neither the refused field nor anything written before it may stay in the store after the
    // message is given up.
    EXPECT_EQ(0u, readFile(name).size());
}

}  // namespace
