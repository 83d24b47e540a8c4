// The queue reader's accounting of committed attempts, through recording
// writers in the registries and the audit log, and bouncing by filter.
#include <gtest/gtest.h>

#include <cstdio>

#include "acct/AccountingWriter.h"
#include "acct/BinaryAccountingWriter.h"
#include "acct/CsvRecordFormatter.h"
#include "acct/RepDlvRecordFormatter.h"
#include "delivery/ConcreteQueueReader.h"
#include "delivery/DeliveryFixture.h"
#include "runtime/ov.h"
#include "util/HashMap.h"

namespace {

using namespace dlvfix;

// The recording writers keep references to one Log, so tests empty it by assigning a fresh value
// and the references stay valid.
struct Log {
    std::vector<std::string> binary;
    std::string csv;
    int audits = 0;
};

// Overrides the output side of a writer class with empty bodies, so a derived recorder has to
// supply only write().
template <class Base>
class NoOutput : public Base {
public:
    void setLogging(Ptr<TraceSink>) override {}
    Ptr<AccountingWriter::Prepared> prepare(Ptr<AccountingFileConfig const>) override
    {
        // The caller gets an empty object here, not a null pointer.
        return Ptr<AccountingWriter::Prepared>(new AccountingWriter::Prepared());
    }
    void commit(Ptr<AccountingWriter::Prepared>) override {}
    void close() override {}
    void flush() override {}
    void timeCheck() override {}
};

// Records what reaches a binary writer: the delivery's own record, or the
// tree of a repDlv formatter.
class RecordingBinary : public BinaryAccountingWriter {
public:
    explicit RecordingBinary(Log& log) : BinaryAccountingWriter(nullptr), _log(log) {}
    void write(const OldAccountingInfo& record) override
    {
        // A failed pointer cast gives null, which marks the delivery's own record as opposed to a
        // formatter's tree.
        const RepDlvRecordFormatter* repDlv = dynamic_cast<const RepDlvRecordFormatter*>(&record);
        if (!repDlv) {
            _log.binary.push_back(record.getAcctLength() > 0 ? "msgDlv" : "msgDlv empty");
            return;
        }
        // Passing null asks for the first child of the root, whose name becomes part of the entry,
        // as in "repDlv delivery".
        XmlNode* first = repDlv->getTree()->getRoot()->nextChild(nullptr);
        // A missing header set changes the entry, so the exact comparisons in the tests would fail
        // on it.
        _log.binary.push_back("repDlv " + (first ? str(first->getName()) : std::string("-")) +
                              (repDlv->getHeaders() ? "" : " without header set"));
    }

private:
    Log& _log;
};

class RecordingCsv : public NoOutput<CsvAccountingWriter> {
public:
    explicit RecordingCsv(Log& log) : _log(log), _records(new StringMap())
    {
        for (const char* type : {"d", "b", "t"})
            _records->put(StringDsc(type), AccountingFileConfig::parseList(SSTR("rcpt,dsnStatus,srcType")));
    }
    void write(const CsvRecordFormatter& records) override { _log.csv += str(records.getRecords(*_records, false)); }

private:
    Log& _log;
    Ptr<StringMap> _records;
};

class RecordingAudit : public VevAuditLogWriter {
public:
    explicit RecordingAudit(Log& log) : _log(log) {}
    void write(const AccountingInfo&) override { ++_log.audits; }

private:
    Log& _log;
};

// Registries holding one recording writer of each kind, restored afterwards.
class Outputs {
public:
    // The initializer list keeps the current outputs before the body replaces them. The writers
    // refer to log, which must therefore outlive this object.
    explicit Outputs(Log& log) : _bin(gBinAccWriters), _csv(gCsvAccWriters), _audit(gVevAuditLog)
    {
        gBinAccWriters = new HashMap();
        gCsvAccWriters = new HashMap();
        gBinAccWriters->put(StringObject::New(SSTR("bin")), Ptr<Object>(new RecordingBinary(log)));
        gCsvAccWriters->put(StringObject::New(SSTR("csv")), Ptr<Object>(new RecordingCsv(log)));
        gVevAuditLog = new RecordingAudit(log);
    }
    ~Outputs()
    {
        gBinAccWriters = _bin;
        gCsvAccWriters = _csv;
        gVevAuditLog = _audit;
    }

private:
    Ptr<HashMap> _bin, _csv;
    Ptr<VevAuditLogWriter> _audit;
};

class AccountingTest : public ::testing::Test {
protected:
    explicit AccountingTest(const std::string& extra = "") : env(extra), outputs(log) {}

    // Acknowledges (or refuses with status) every recipient of the next
    // message of the queue and commits it.
    void deliverNext(const char* domain, unsigned failStatus = 0)
    {
        ConcreteQueueReader reader;
        reader.open(env.queue(domain), Ptr<OvConfig const>(env.config));
        // The limit of -1 takes all recipients of the message for this domain at once.
        Ptr<OutboundEmail> email = reader.getEmail(-1, 0);
        // A fatal failure here returns from this helper only; the calling test goes on.
        ASSERT_TRUE(email);
        CollectingSender sender;
        // The sender collects the addresses, and their number tells how many answers are due. Each
        // ack or nak applies to the next recipient in order, so there must be one for each
        // address.
        email->sendRecipients(sender);
        for (size_t i = 0; i < sender.addresses.size(); ++i) {
            if (failStatus)
                email->nakNextRecipient(ReportData(failStatus, StringDsc(), StringDsc()));
            else
                email->ackNextRecipient();
        }
        reader.commit(email);
        reader.close();
    }

    DeliveryEnv env;
    Log log;
    // Declared last, so it is destroyed first and the global outputs are put back while log still
    // exists.
    Outputs outputs;
};

TEST_F(AccountingTest, DefaultSettings)
{
    env.store({"ok@dropped.test"});
    deliverNext("dropped.test");
    EXPECT_EQ(log.binary, (std::vector<std::string>{"msgDlv", "repDlv delivery"}));
    EXPECT_EQ(log.csv, "d,ok@dropped.test,2.0.0 (success),api\r\n");
    EXPECT_EQ(log.audits, 1);

    // A delivery that failed as a whole has no msgDlv record.
    log = Log();
    env.store({"gone@dropped.test"});
    // The status holds one byte for each part: 0x05010100 is 5.1.1, as the CSV line shows. The
    // record type changes from d to b.
    deliverNext("dropped.test", 0x05010100u);
    EXPECT_EQ(log.binary, (std::vector<std::string>{"repDlv delivery"}));
    EXPECT_EQ(log.csv, "b,gone@dropped.test,5.1.1 (bad destination mailbox address),api\r\n");

    // Its notification goes to no CSV output, but to the audit log (which
    // handles its own failures).
    log = Log();
    // The stored message has its sender at x.example, so the failure above queued a notification
    // there, and this call delivers it.
    deliverNext("x.example");
    EXPECT_EQ(log.binary, (std::vector<std::string>{"repDlv delivery"}));
    EXPECT_EQ(log.csv, "");
    EXPECT_EQ(log.audits, 1);
    EXPECT_EQ(env.queued("x.example"), 0);
}

class FullRepDlvTest : public AccountingTest {
protected:
    // The base fixture reads these settings when it builds env, so they are in force before the
    // first message is stored.
    FullRepDlvTest() : AccountingTest("acct-write-msgDlv no\nacct-write-full-repDlv yes\nacct-includes-reports yes\n") {}
};

TEST_F(FullRepDlvTest, ReportsAreRecordedAndDsnMessagesHaveNoRepDlv)
{
    env.store({"gone@dropped.test"});
    deliverNext("dropped.test", 0x05010100u);
    // The sending domain makes notifications: no repDlv, and msgDlv is off.
    EXPECT_EQ(log.binary, std::vector<std::string>{});
    EXPECT_EQ(log.csv, "b,gone@dropped.test,5.1.1 (bad destination mailbox address),api\r\n");

    // A notification gets its msgDlv record whatever acct-write-msgDlv says.
    log = Log();
    deliverNext("x.example");
    EXPECT_EQ(log.binary, (std::vector<std::string>{"msgDlv"}));
    // With acct-includes-reports on, the notification gets a CSV line with source type report;
    // under the default settings it got none.
    EXPECT_EQ(log.csv, "d,s@x.example,2.0.0 (success),report\r\n");
}

TEST_F(AccountingTest, BounceMatchingWithoutTraceRemovesQuietly)
{
    env.store({"a@dropped.test", "b@dropped.test"});
    env.store({"c@dropped.test"});
    ArgList args;
    args.append(SSTR("rcpt"), SSTR("B@dropped.test"));
    RecipientFilter filter(args);
    ConcreteQueueReader reader;
    reader.quietOpen(env.queue("dropped.test"), Ptr<OvConfig const>(env.config));
    // The two final flags switch accounting and reports. With both off, the recipient disappears
    // without a record or a notification.
    EXPECT_EQ(reader.bounceMatching(filter, ReportData::orvnDiag(0x05000000u, SSTR("deleted by administrator")),
                                    false, false),
              1);
    EXPECT_EQ(env.queued("dropped.test"), 2);
    // The sum is zero only when all three outputs stayed empty.
    EXPECT_EQ(log.binary.size() + log.csv.size() + static_cast<size_t>(log.audits), 0u);

    // With accounting and reports every match fails, one message at a time.
    EXPECT_EQ(reader.bounceMatching(RecipientFilter(),
                                    ReportData::orvnDiag(0x05000000u, SSTR("deleted by administrator")), true, true),
              2);
    reader.close();
    EXPECT_EQ(env.queued("dropped.test"), 0);
    EXPECT_EQ(log.csv, "b,a@dropped.test,5.0.0 (undefined status),api\r\nb,c@dropped.test,5.0.0 (undefined status),api\r\n");
    EXPECT_EQ(log.audits, 2);
    // Two messages had one recipient left each, which makes two notifications. The one removed
    // quietly before adds none.
    EXPECT_EQ(env.queued("x.example"), 2);
}

TEST_F(AccountingTest, BounceMatchingCountsOnlyWhatItRemoved)
{
    Ptr<Message> lost = env.store({"a@dropped.test", "b@dropped.test"});
    env.store({"c@dropped.test"});
    // A spool file that cannot be opened keeps its recipients queued.
    std::string name(lost->spoolFile.fileName.pointer, static_cast<size_t>(lost->spoolFile.fileName.length));
    std::string moved = name + ".away";
    // If the rename failed, the file could still be opened and the counts below would mean
    // nothing, so the test stops here.
    ASSERT_EQ(::rename(name.c_str(), moved.c_str()), 0);
    ConcreteQueueReader reader;
    reader.quietOpen(env.queue("dropped.test"), Ptr<OvConfig const>(env.config));
    EXPECT_EQ(reader.bounceMatching(RecipientFilter(), ReportData::orvnDiag(0x05000000u, SSTR("deleted by administrator")),
                                    false, false),
              1);
    reader.close();
    EXPECT_EQ(env.queued("dropped.test"), 2);
    // The file gets its name back while its recipients are still queued and before the fixture is
    // torn down.
    ASSERT_EQ(::rename(moved.c_str(), name.c_str()), 0);
}

}  // namespace
