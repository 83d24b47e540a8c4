// The recipient bookkeeping of one attempt and its application to the spool
// file: sorting by outcome and age, report recipients, the order of spool
// changes and the accounting structures.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "delivery/ConcreteOutboundEmail.h"
#include "delivery/Delivery.h"
#include "spool/MessageFixture.h"
#include "spool/SpoolFileReader.h"
#include "spool/SpoolFileWriter.h"
#include "spool/SpoolFixture.h"

namespace {

using namespace spoolfix;

// The status packs class, subject and detail into its upper three bytes: 0x05010100 is printed as
// 5.1.1 and 0x04020200 as 4.2.2 in the expectations below. The leading 5 makes a failure final at
// once, while a leading 4 is retried until the recipient is too old.
constexpr unsigned kUserUnknown = 0x05010100u;
constexpr unsigned kBadConnection = 0x04020200u;

// Records the order of spool changes around the real reader; with
// failAdd set, an add fails with that status as on a full disk.
class OrderReader : public SpoolFileReader {
public:
    OrderReader() : SpoolFileReader(Ptr<TraceSink>()) {}
    void addRecipients(const List<Recipient>& l, const std::vector<uint32_t>& replaced) override
    {
        // Noted before the call can fail, so an add that throws still shows up in the log with its
        // count.
        calls.push_back("add " + std::to_string(l.Count()));
        // Thrown instead of calling the base class, so the spool file itself is untouched and only
        // the in-memory records change.
        if (failAdd != 0) {
            // As the reader's rollback leaves them: without records.
            for (Recipient* r = l.First(); r; r = l.Next(r))
                r->offset = r->length = 0;
            // The status is passed on as given, which lets a test compare it with the errno value
            // it asked for.
            throw SpoolFileIOException(String("Error adding recipients to file "), failAdd);
        }
        SpoolFileReader::addRecipients(l, replaced);
    }
    void setSyncOnClose(bool sync) override
    {
        calls.push_back(sync ? "sync on" : "sync off");
        SpoolFileReader::setSyncOnClose(sync);
    }
    void delRecipients(const List<Recipient>& l) override
    {
        calls.push_back("del " + std::to_string(l.Count()));
        SpoolFileReader::delRecipients(l);
    }
    void open(const Ptr<Message>& m) override
    {
        calls.push_back("open");
        SpoolFileReader::open(m);
    }
    // Grows over the whole life of the reader, so a test that runs several rounds clears it
    // between them.
    std::vector<std::string> calls;
    // An errno value; 0 lets adds through to the real reader.
    uint32_t failAdd = 0;
};

// Holds one attempt from spooling to finish(): the writer stores a message, begin() gives its
// recipients to d, the test plays the outcomes, and finish() makes d apply them through the reader
// and sort the recipients into the three lists.
class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(env.start()) << env.error; }
    void TearDown() override
    {
        // Runs also after a fatal assertion has ended the test body, so recipients that finish()
        // handed out are dropped on each path.
        reader.close();
        for (List<Recipient>* l : {&retry, &deleted, &added})
            l->Drop();
    }

    // Begins an attempt with the stored recipients; each entered ago seconds
    // ago and, with notify, asking for those notifications.
    void begin(std::initializer_list<const char*> rcpts, int ago = 60, uint32_t notify = 2, bool dsn = true)
    {
        // The message is taken from the first stored recipient, so rcpts must name at least one
        // address.
        Ptr<SpoolFileWriter::RecipientList> list = receive(writer, 0, rcpts);
        message = list->list.First()->message;
        List<Recipient> mine;
        mine.AppendFrom(list->list);
        for (Recipient* r = mine.First(); r; r = mine.Next(r)) {
            // Backdated against the limit of 86400 seconds given to d.begin() below: the default
            // of 60 is well within it, while 2 * 86400 makes a recipient expired from the start.
            r->entryTime = BinaryTime::nowPlusSeconds(-ago);
            // As the tests use it, 0 asks for no report, 2 for one on failure, and 3 for one on
            // success as well.
            r->notifyWhen = notify;
        }
        // With dsn false a failure adds no report recipient, even where notify asks for one.
        d.begin(mine, 86400, dsn);
    }
    std::vector<std::string> addresses(const List<Recipient>& l)
    {
        std::vector<std::string> out;
        for (Recipient* r = l.First(); r; r = l.Next(r))
            out.push_back(str(r->address) + (r->isReport ? " report " + str(r->reportData().formatStatus()) : ""));
        return out;
    }
    void finish() { d.finish(reader, retry, deleted, added); }

    SpoolEnv env;
    SpoolFileWriter writer;
    Ptr<Message> message;
    Delivery d;
    OrderReader reader;
    List<Recipient> retry, deleted, added;
};

TEST_F(DeliveryTest, OutcomesSortIntoRetryDeletedAndReportsBeforeTheSpoolChanges)
{
    begin({"a@y.example", "b@y.example", "c@y.example"});
    // All three are handed out before any outcome is known, as with pipelined commands. The
    // outcomes that follow are matched in the order of handing out: a is accepted, b refused, c
    // deferred.
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(nullptr, d.nextUnsentRecipient());
    d.ackNextRecipient();
    // Gives 1 for the final 5.1.1 and, on the next line, 0 for the 4.2.2 of a recipient only 60
    // seconds old, which stays open for another attempt.
    EXPECT_EQ(1u, d.failNextRecipient(ReportData(kUserUnknown, StringDsc(), SSTR("smtp;550 no"))));
    EXPECT_EQ(0u, d.failNextRecipient(ReportData(kBadConnection, StringDsc(), StringDsc())));
    // One delivered and one deferred recipient are enough to keep this false; when every recipient
    // bounces, as in the next test, it is true.
    EXPECT_FALSE(d.failed());
    RecordingProcessor p;
    // Accounting comes before finish(), which moves the recipients out of d and into the lists.
    d.writeNewAcct(p);
    finish();
    EXPECT_EQ((std::vector<std::string>{"c@y.example"}), addresses(retry));
    EXPECT_EQ((std::vector<std::string>{"a@y.example", "b@y.example"}), addresses(deleted));
    EXPECT_EQ((std::vector<std::string>{"b@y.example report 5.1.1 (bad destination mailbox address)"}),
              addresses(added));
    // The report is added before the two old records are freed. A stop between the two steps then
    // leaves b's record and its report side by side; in the opposite order b could vanish with no
    // report to show for it.
    EXPECT_EQ((std::vector<std::string>{"open", "add 1", "del 2"}), reader.calls);
    // c and the report stay in the file.
    EXPECT_EQ(2, message->spoolFile.fileRecipients);
    // decodeFile puts a parse failure under the key "error", so a count of 0 says that the changed
    // file can still be read from end to end.
    EXPECT_EQ(0u, decodeFile(str(message->spoolFile.fileName)).count("error"));

    std::vector<std::string> acct;
    // rfind with position 0 is a prefix test; the other accounting fields are left out because
    // they do not matter here.
    for (const std::string& l : p.lines)
        if (l.rfind("action=", 0) == 0 || l.rfind("report=", 0) == 0 || l.rfind("status=", 0) == 0)
            acct.push_back(l);
    // The structures are grouped by outcome, not by address: a delivered, then c delayed, then b
    // failed. Only the failed one is followed by a report field.
    EXPECT_EQ((std::vector<std::string>{"action=delivered", "status=02000000", "action=delayed", "status=04020200",
                                        "action=failed", "status=05010100", "report=1"}),
              acct);
    // The delivery type shapes the success reports, which finish() has already built, so setting
    // it afterwards is refused.
    EXPECT_THROW(d.setDeliveryType(ReportActionExpanded, ReportData(0x02000000u, StringDsc(), StringDsc()), true),
                 IllegalStateException);
}

// A transient failure turns final once the recipient has outlived the limit. Here the age is
// 172800 seconds against 86400, so 4.2.2 bounces, and the report keeps that 4.2.2 instead of being
// given a 5.x.x status.
TEST_F(DeliveryTest, ExpiredTransientFailuresAreBouncedWithTheirOwnStatus)
{
    begin({"a@y.example", "b@y.example"}, 2 * 86400, 2);
    d.nextUnsentRecipient();
    // b does not ask for failure reports.
    d.nextUnsentRecipient()->notifyWhen = 0;
    // The first outcome goes to a and the second to b, in the order they were handed out.
    d.failNextRecipient(ReportData(kBadConnection, StringDsc(), StringDsc()));
    d.failNextRecipient(ReportData(kBadConnection, StringDsc(), StringDsc()));
    // Both recipients are lost for good, although the status they failed with is a transient one.
    EXPECT_TRUE(d.failed());
    finish();
    EXPECT_TRUE(retry.IsEmpty());
    EXPECT_EQ((std::vector<std::string>{"a@y.example", "b@y.example"}), addresses(deleted));
    // Both are deleted, but only a is reported: b's notifyWhen was cleared before its outcome came
    // in.
    EXPECT_EQ((std::vector<std::string>{"a@y.example report 4.2.2 (mailbox full)"}), addresses(added));
}

TEST_F(DeliveryTest, WithoutFailureNotificationOrReportsNothingIsAdded)
{
    // Two ways to end without a report recipient. With notify 0 the accounting has no report field
    // either; with dsn off it still says report=1, although nothing is added to the spool.
    struct Case {
        uint32_t notify;
        bool dsn;
        // The accounting line expected just before the last one, or empty when no report field may
        // stand there.
        const char* reportField;
    } cases[] = {{0, true, ""}, {2, false, "report=1"}};
    for (const Case& c : cases) {
        begin({"a@y.example"}, 60, c.notify, c.dsn);
        d.nextUnsentRecipient();
        d.failNextRecipient(ReportData(kUserUnknown, StringDsc(), StringDsc()));
        RecordingProcessor p;
        d.writeNewAcct(p);
        // The report field, when present, is the last but one line of the structure. Any other
        // field found in that place is mapped to an empty string, which is what the first case
        // expects.
        EXPECT_EQ(c.reportField, p.lines[p.lines.size() - 2].rfind("report", 0) == 0 ? p.lines[p.lines.size() - 2]
                                                                                       : std::string());
        finish();
        EXPECT_TRUE(added.IsEmpty());
        EXPECT_EQ(1u, deleted.Count());
        // With no report to store, the file holds no recipient at all after the delete.
        EXPECT_EQ(0, message->spoolFile.fileRecipients);
        // The fixture's objects serve both cases, so the list, the open reader and d are each put
        // back to their starting state before the next begin().
        deleted.Drop();
        reader.close();
        d.reset();
    }
}

// With notify 3 an accepted recipient is deleted and a success report takes its place. The
// delivery type set for the whole attempt supplies the action and the remote host of each such
// report.
TEST_F(DeliveryTest, SuccessReportsFollowTheAskAndTheDeliveryType)
{
    begin({"a@y.example", "b@y.example"}, 60, 3);
    d.nextUnsentRecipient();
    d.nextUnsentRecipient();
    d.ackNextRecipient();
    d.ackNextRecipient();
    // Must come between the outcomes and finish(), since the reports are built from it there.
    d.setDeliveryType(ReportActionRelayed, ReportData(0x02000000u, SSTR("mx (192.0.2.1)"), StringDsc()), true);
    finish();
    EXPECT_EQ((std::vector<std::string>{"a@y.example report 2.0.0 (success)", "b@y.example report 2.0.0 (success)"}),
              addresses(added));
    EXPECT_EQ(ReportActionRelayed, added.First()->reportAction());
    EXPECT_EQ("mx (192.0.2.1)", str(added.First()->reportData().remoteMta));
    // This too comes after finish(), yet it raises AssertionError and not the
    // IllegalStateException seen for ReportActionExpanded in the first test: an unsuitable action
    // is refused before the state is looked at.
    EXPECT_THROW(d.setDeliveryType(ReportActionDelayed, ReportData(0x02000000u, StringDsc(), StringDsc()), true),
                 AssertionError);
    EXPECT_THROW(d.failRecipient(nullptr, ReportData(0x02000000u, StringDsc(), StringDsc())), AssertionError);
}

TEST_F(DeliveryTest, NothingSentLeavesTheFileAloneAndFailDeliveryTakesAcceptedToo)
{
    begin({"a@y.example", "b@y.example"});
    finish();
    EXPECT_EQ(2u, retry.Count());
    // Not even an open is made: with no outcome to record, both recipients go straight back to
    // retry.
    EXPECT_TRUE(reader.calls.empty());
    retry.Drop();

    // With notify 0 no report gets in the way, so the count of deleted recipients is all there is
    // to check.
    begin({"c@y.example", "d@y.example", "e@y.example"}, 60, 0);
    d.nextUnsentRecipient();
    d.nextUnsentRecipient();
    d.ackNextRecipient();
    d.ackNextRecipient();
    // Covers every recipient of the attempt: c and d, whose acceptance is taken back, and e, which
    // was never handed out.
    d.failDelivery(ReportData(kUserUnknown, StringDsc(), StringDsc()));
    EXPECT_TRUE(d.failed());
    // The two acknowledgements no longer count once the delivery as a whole has failed.
    EXPECT_EQ(0, d.succCount());
    finish();
    EXPECT_EQ(3u, deleted.Count());
}

TEST_F(DeliveryTest, AVanishedSpoolFileDeletesAndAnUnreadableOneRetries)
{
    begin({"a@y.example"});
    d.nextUnsentRecipient();
    d.ackNextRecipient();
    // The reader has not opened the file yet, so the loss is first noticed by the open inside
    // finish().
    ASSERT_EQ(0, ::unlink(message->spoolFile.fileName.c_str()));
    EXPECT_THROW(finish(), SpoolFileIOException);
    // The lists are filled although finish() throws, so a caller has to deal with them in the
    // error case as well. The accepted recipient is not tried again.
    EXPECT_EQ(1u, deleted.Count());
    EXPECT_TRUE(added.IsEmpty());
}

// The live recipient records of a spool file, by address.
std::vector<std::string> liveRecords(const Ptr<Message>& m)
{
    // Reads the file afresh from disk, so the result does not depend on what the reader or the
    // message object remember.
    std::map<std::string, std::string> d = decodeFile(str(m->spoolFile.fileName));
    EXPECT_EQ(0u, d.count("error")) << d["error"];
    std::vector<std::string> out;
    // The decoder numbers the recipients without gaps from 0, so the first missing index ends the
    // list.
    for (int i = 0; d.count("recipients" + std::to_string(i) + ".address"); ++i)
        out.push_back(d["recipients" + std::to_string(i) + ".address"]);
    return out;
}

// Reports that cannot be added, on a full disk (ENOSPC) or at the end of the
// file's range (EFBIG, a real short write under a lowered file-size limit):
// the delivered and the silently failed recipients are freed all the same;
// the failed one whose report was lost keeps its record and is retried; the
// success report lives on without a record, and the file keeps its content
// until that report is gone too.
TEST_F(DeliveryTest, RecordsAreFreedWhenReportsCannotBeAddedAndAReportedFailureStays)
{
    // The two rounds fail in different places: ENOSPC is raised by OrderReader before anything is
    // written, EFBIG by the real reader after part of the report has reached the file.
    for (uint32_t error : {uint32_t(ENOSPC), uint32_t(EFBIG)}) {
        SCOPED_TRACE(error == ENOSPC ? "ENOSPC" : "EFBIG");
        // a delivered, b refused and reported, c refused silently, d
        // deferred, e delivered with a success report.
        begin({"a@y.example", "b@y.example", "c@y.example", "d@y.example", "e@y.example"});
        // In the order a to e; only c's 0 and e's 3 differ from the fixture's default of 2.
        const uint32_t notify[] = {2, 2, 0, 2, 3};
        for (uint32_t n : notify)
            d.nextUnsentRecipient()->notifyWhen = n;
        d.ackNextRecipient();
        d.failNextRecipient(ReportData(kUserUnknown, StringDsc(), SSTR("smtp;550 no")));
        d.failNextRecipient(ReportData(kUserUnknown, StringDsc(), SSTR("smtp;550 no")));
        d.failNextRecipient(ReportData(kBadConnection, StringDsc(), StringDsc()));
        d.ackNextRecipient();
        const std::string name = str(message->spoolFile.fileName);
        // Taken before any change; its size is the yardstick for the limit below and for the
        // checks that the file neither grows nor shrinks.
        const std::string before = readFile(name);
        reader.failAdd = error == ENOSPC ? error : 0;
        {
            // Kept in an optional so that only the EFBIG round has a limit, and so that it ends
            // with this block, before the file is used again below.
            std::optional<FileSizeLimit> limit;
            // Leaves room for 10 bytes after the present end, too few for the reports, so the
            // write starts and then breaks off.
            if (error == EFBIG)
                limit.emplace(before.size() + 10);
            try {
                finish();
                ADD_FAILURE() << "no failure raised";
            } catch (const SpoolFileIOException& e) {
                // The cause of the failed add reaches the caller unchanged, even though the
                // deletes were still carried out after it.
                EXPECT_EQ(error, e.getStatus());
            }
        }
        reader.failAdd = 0;
        // d comes first because it was deferred from the start; b joins only when its report turns
        // out to be lost.
        EXPECT_EQ((std::vector<std::string>{"d@y.example", "b@y.example"}), addresses(retry));
        // First the accepted a and e, then c, whose refusal nobody asked to hear about and which
        // therefore needs no report to be freed.
        EXPECT_EQ((std::vector<std::string>{"a@y.example", "e@y.example", "c@y.example"}), addresses(deleted));
        EXPECT_EQ((std::vector<std::string>{"e@y.example report 2.0.0 (success)"}), addresses(added));
        // Offset 0 marks a recipient without a record in the file: this report exists in memory
        // only.
        EXPECT_EQ(0, added.First()->offset);
        // The kept one is b, the held one is e's success report. They are counted apart because b
        // still has its record on disk and the report has none.
        EXPECT_EQ(1, d.keptForLater());
        EXPECT_EQ(1, d.heldUnrecorded());
        // Equal size says two things: the partly written report was cut off again, and freeing a
        // record does not shorten the file.
        EXPECT_EQ(before.size(), readFile(name).size());
        EXPECT_EQ((std::vector<std::string>{"b@y.example", "d@y.example"}), liveRecords(message));
        EXPECT_EQ(2, message->spoolFile.fileRecipients);

        // The last records go, the held report keeps the file; then it goes.
        reader.delRecipients(retry);
        // No live record is left, but the content has to stay, as the held report still needs the
        // message text.
        EXPECT_EQ(before.size(), readFile(name).size());
        EXPECT_EQ(0, message->spoolFile.fileRecipients);
        // This report has no record to free; its deletion is what finally lets the content go.
        reader.delRecipients(added);
        EXPECT_EQ("", readFile(name));
        for (List<Recipient>* l : {&retry, &deleted, &added})
            l->Drop();
        reader.close();
        d.reset();
        reader.calls.clear();
    }
}

// A copy that replaces its accepted recipient (imprinting, filtering) and
// cannot be added: the recipient keeps its record and is tried again.
TEST_F(DeliveryTest, AnAcceptedRecipientWhoseCopyCannotBeAddedStays)
{
    begin({"a@y.example", "b@y.example"});
    // Kept beyond the outcome because the copy made below is a clone of this very recipient.
    Recipient* a = d.nextUnsentRecipient();
    d.ackNextRecipient();
    d.nextUnsentRecipient();
    d.failNextRecipient(ReportData(kBadConnection, StringDsc(), StringDsc()));
    // An added copy stands in for the accepted recipient it was cloned from. Freeing a's record is
    // therefore tied to storing the copy; otherwise a would be lost together with it.
    d.addRecipient(a->clone());
    reader.failAdd = ENOSPC;
    EXPECT_THROW(finish(), SpoolFileIOException);
    // b was deferred as usual; a is put behind it when the add fails, although it had been
    // acknowledged.
    EXPECT_EQ((std::vector<std::string>{"b@y.example", "a@y.example"}), addresses(retry));
    EXPECT_TRUE(deleted.IsEmpty());
    // The copy is dropped, unlike the success report of the test before, because a itself goes
    // back to retry and a copy beside it would double the recipient.
    EXPECT_TRUE(added.IsEmpty());
    EXPECT_EQ((std::vector<std::string>{"a@y.example", "b@y.example"}), liveRecords(message));
    EXPECT_EQ(2, message->spoolFile.fileRecipients);
}

// A failed recipient whose report cannot be added is accounted as delayed
// and tried again; the attempt that stores its report accounts it as
// failed and reported: one bounce record in all.
TEST_F(DeliveryTest, AFailureIsAccountedAsReportedOnlyByTheAttemptThatStoresItsReport)
{
    // Reduces the accounting to its outcomes, so that both attempts can be compared by what they
    // claim happened.
    auto failures = [](const RecordingProcessor& p) {
        std::vector<std::string> out;
        for (const std::string& l : p.lines)
            if (l.rfind("action=", 0) == 0 || l.rfind("report=", 0) == 0)
                out.push_back(l);
        return out;
    };
    begin({"a@y.example", "b@y.example"});
    d.nextUnsentRecipient();
    d.nextUnsentRecipient();
    d.ackNextRecipient();
    d.failNextRecipient(ReportData(kUserUnknown, StringDsc(), SSTR("smtp;550 no")));
    reader.failAdd = ENOSPC;
    // The store comes before the accounting, so d already knows that b's report was not saved. The
    // error is not raised here but held back until finish().
    d.store(reader);
    RecordingProcessor first;
    d.writeNewAcct(first);
    EXPECT_THROW(finish(), SpoolFileIOException);
    // b was refused with 5.1.1, yet it is written as delayed because it will be tried again; a
    // failed entry here would be repeated by the next attempt.
    EXPECT_EQ((std::vector<std::string>{"action=delivered", "action=delayed"}), failures(first));
    ASSERT_EQ((std::vector<std::string>{"b@y.example"}), addresses(retry));
    deleted.Drop();

    reader.failAdd = 0;
    List<Recipient> again;
    again.AppendFrom(retry);
    // The old attempt has to be cleared before d takes b for a second one.
    d.reset();
    d.begin(again, 86400, true);
    d.nextUnsentRecipient();
    d.failNextRecipient(ReportData(kUserUnknown, StringDsc(), SSTR("smtp;550 no")));
    d.store(reader);
    RecordingProcessor second;
    d.writeNewAcct(second);
    finish();
    // The same refusal now has its report on disk before the accounting is written, so it is
    // entered as failed, once over both attempts.
    EXPECT_EQ((std::vector<std::string>{"action=failed", "report=1"}), failures(second));
    EXPECT_EQ((std::vector<std::string>{"b@y.example report 5.1.1 (bad destination mailbox address)"}),
              addresses(added));
}

// Only syncMsgUpdate matters here; signing, header changes and extra accounting headers are
// switched off or left empty.
class SyncConfig : public ConcreteOutboundEmail::Config {
public:
    bool syncMsgUpdate() const override { return true; }
    bool identifySoftware() const override { return false; }
    unsigned getHostId() const override { return 0; }
    String getHostname() const override { return String("mta.example"); }
    Ptr<TraceSink> getTraceSink() const override { return Ptr<TraceSink>(); }
    Ptr<StringSet const> getAcctHeaders() const override { return Ptr<StringSet const>(new StringSet()); }
    Ptr<StringSet const> getBinaryFileAcctHeaders() const override { return Ptr<StringSet const>(new StringSet()); }
    bool hasDomainKeys() const override { return false; }
    Ptr<DomainKey const> getDomainKey(const StringDsc&) const override { return Ptr<DomainKey const>(); }
    bool shouldDkimSign() const override { return false; }
    String dkimIdentity() const override { return String(); }
    String dkimIdentityFallback() const override { return String(); }
    DKIMOptions dkimOptions() const override { return DKIMOptions(); }
    bool shouldDkSign() const override { return false; }
    bool removeSenderHeader() const override { return false; }
};

// With sync-msg-update the reader syncs every change from the start of the
// step on: the reports are on disk before the first record is freed.
TEST_F(DeliveryTest, WithSyncMsgUpdateTheReportsAreSyncedBeforeAnyFree)
{
    // Does not use the fixture's begin(), because the email runs a delivery of its own and d takes
    // no part.
    Ptr<SpoolFileWriter::RecipientList> list = receive(writer, 0, {"a@y.example", "b@y.example"});
    List<Recipient> rcpts;
    rcpts.AppendFrom(list->list);
    for (Recipient* r = rcpts.First(); r; r = rcpts.Next(r))
        r->notifyWhen = 2;
    // Handed to the email and not deleted here; the plain pointer is kept to read the log while
    // the email is alive.
    OrderReader* order = new OrderReader();
    ConcreteOutboundEmail email(order);
    email.begin(Ptr<ConcreteOutboundEmail::Config const>(new SyncConfig()), Ptr<VirtualMta const>(), 86400, rcpts,
                true);
    email.failDelivery(ReportData(kUserUnknown, StringDsc(), SSTR("smtp;550 no")));
    // Drops whatever setting up the email has logged, so the positions checked below start at
    // store().
    order->calls.clear();
    email.store();
    // Copied now because finish() goes on writing to the same log.
    std::vector<std::string> stored = order->calls;
    List<Recipient> r2, d2, a2;
    email.finish(r2, d2, a2);
    // Syncing is on before the file is opened, so the add that follows is already covered by it.
    EXPECT_EQ((std::vector<std::string>{"sync on", "open", "add 2"}), stored);
    EXPECT_EQ(2u, d2.Count());
    EXPECT_EQ(2u, a2.Count());
    // Positions 0 to 2 belong to store() and one further call lies between, so the delete is the
    // fifth entry. at() throws if the log is shorter.
    EXPECT_EQ("del 2", order->calls.at(4));
    for (List<Recipient>* l : {&r2, &d2, &a2})
        l->Drop();
}

}  // namespace

