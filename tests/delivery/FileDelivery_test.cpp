/*
 * Delivers queued messages to files through FileDeliveryThread and compares what is on disk with
 * the accounting of the same delivery. Most tests store a message, call run() for one delivery
 * with the given settings, and then read both the files and the accounting fields. The remaining
 * ones go a level deeper: the quoting of mbox lines is fed directly, and a failing append drives
 * the agent and the queue reader by hand. Queued recipients carry over from one run to the next
 * within a test, so the order of the store and run calls matters.
 */
#include "delivery/FileDeliveryThread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "delivery/LocalDeliveryFixture.h"
#include "lib/status.h"
#include "smtp/PickupHeaderFilter.h"

namespace {

using namespace dlvfix;
namespace fs = std::filesystem;

std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> out;
    // A directory that was never created counts as empty, so a test can ask about a destination to
    // which nothing was delivered.
    if (fs::exists(dir))
        for (auto& e : fs::directory_iterator(dir))
            out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A line writer that keeps what it is given, line ends as "|".
class Collect : public LineWriter {
public:
    // Appends by length, so pieces cut out of the middle of a string arrive exactly as given.
    void write(const StringDsc& t) override { text.append(t.pointer, static_cast<size_t>(t.length)); }
    void writeln(const StringDsc& t) override
    {
        write(t);
        text += "|";
    }
    std::string text;
};

// A line that starts with any number of ">" followed by "From " gets one more ">", which lets a
// reader undo the quoting exactly. The space is part of the pattern: "From" alone and "Fromage"
// stay as they are, and so does a line with a blank in front.
TEST(MboxLineWriter, QuotesFromLinesEvenWhenWrittenInPieces)
{
    struct Case {
        const char* line;
        const char* out;
    } cases[] = {
        {"From me", ">From me"}, {">From x", ">>From x"}, {">>From x", ">>>From x"}, {"From", "From"},
        {"Fromage", "Fromage"},  {" From x", " From x"}, {">>", ">>"},              {">F", ">F"},
        {"Fro m", "Fro m"},      {"", ""},              {"From  ", ">From  "},     {">x From ", ">x From "},
    };
    for (const Case& c : cases) {
        // Pieces of 1 and 2 bytes split the pattern over several writes, so the writer has to
        // remember how far the line start has matched. 100 passes each line in whole.
        for (int piece : {1, 2, 100}) {
            Collect out;
            MboxLineWriter mbox(out);
            std::string line(c.line);
            // The last piece may be shorter: "From me" in pieces of 2 arrives as 2, 2, 2 and 1
            // bytes.
            for (size_t i = 0; i < line.size(); i += static_cast<size_t>(piece))
                mbox.write(StringDsc(line.c_str() + i, static_cast<int32_t>(std::min(line.size() - i,
                                                                                     static_cast<size_t>(piece)))));
            // An empty writeln ends the line and must bring out anything still held back, such as
            // a line that consists of ">>" alone.
            mbox.writeln(StringDsc());
            // A second line shows that the matching starts anew after each line end.
            mbox.writeln(SSTR("From again"));
            EXPECT_EQ(out.text, std::string(c.out) + "|>From again|") << c.line << " in pieces of " << piece;
        }
    }
}

class FileTest : public ::testing::Test {
protected:
    // The limit on recipients has an effect for the pickup format only; the other two formats take
    // one per message whatever it says.
    QueueSettings settings(QueueSettings::FileFormatType format, const std::string& destination, int maxRcpts = 1000)
    {
        QueueSettings s;
        s.type.set(QueueSettings::TYPE_FILE);
        s.fileFormat.set(format);
        s.fileDestination.set(String(StringDsc(destination.c_str())));
        s.maxRcptPerMessage.set(maxRcpts);
        return s;
    }
    std::vector<std::string> run(const QueueSettings& s)
    {
        FileDeliveryThread worker(nullptr);
        // Takes one message's worth of recipients from the queue and returns its accounting lines.
        // Recipients beyond the worker's limit stay queued for the next run.
        return deliverNext(env, "dropped.test", worker, s, worker.getMaxRecipients(s));
    }

    DeliveryEnv env;
    ScratchDir dir;
};

TEST_F(FileTest, MboxAppendsSeparatedQuotedMessages)
{
    StoreOptions o;
    o.lines = {"Subject: hi", "", "From me", ">From you", "Fromage", "end"};
    env.store({"a@dropped.test"}, o);
    env.store({"b@dropped.test"});
    std::string mbox = dir / "mail/$user";
    auto first = run(settings(QueueSettings::FORMAT_APPEND_MBOX, mbox));
    auto second = run(settings(QueueSettings::FORMAT_APPEND_MBOX, dir / "mail/a"));
    EXPECT_EQ(field(first, "dlvThrough"), "file");
    std::string text = ScratchDir::readFile(dir / "mail/a");
    // The mbox has bare line feeds, although the message travels with CR LF elsewhere.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // The day of the month is padded with a blank and not a zero, hence the blank in its first
    // character class.
    std::regex separator("From s@x\\.example (Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [ 1-3][0-9] "
                         "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\nReturn-Path: <s@x\\.example>\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, separator));
    EXPECT_EQ(m.position(0), 0);
    // Also covers the seam: the second separator follows directly after the line end of the first
    // message's last line.
    EXPECT_NE(text.find("\n>From me\n>>From you\nFromage\nend\nFrom s@x.example "), std::string::npos) << text;
    // The first message ends with its line "end", so the position of that line plus its 4 bytes is
    // the message's length in the file.
    size_t firstSize = text.find("end\n") + 4;
    EXPECT_EQ(field(first, "size"), std::to_string(firstSize));
    // The second size is what the append added, so the two sizes together make up the whole file.
    EXPECT_EQ(field(second, "size"), std::to_string(text.size() - firstSize));
}

TEST_F(FileTest, PickupFileListsEveryAcceptedRecipient)
{
    env.store({"a@dropped.test", "b@dropped.test", "c@dropped.test"});
    std::string out = dir / "pickup";
    // The limit of 1000 is far above 3, so all the recipients share one file.
    auto acct = run(settings(QueueSettings::FORMAT_NEWFILE_PICKUP, out));
    EXPECT_EQ(field(acct, "action"), "delivered");
    std::vector<std::string> files = filesIn(out);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(fs::path(files[0]).filename().string(), std::regex("[0-9a-f]{16}\\.msg")));
    std::string text = ScratchDir::readFile(files[0]);
    // rfind with position 0 makes this a prefix check: the envelope lines must come first, in this
    // order, ahead of the message's own header.
    EXPECT_EQ(text.rfind("x-sender: s@x.example\nx-receiver: a@dropped.test\nx-receiver: b@dropped.test\n"
                         "x-receiver: c@dropped.test\nReturn-Path: <s@x.example>\nReceived: ",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(field(acct, "size"), std::to_string(text.size()));

    // One recipient per plain file, and per pickup file with a limit of 1.
    env.store({"d@dropped.test", "e@dropped.test"});
    // With a limit of 1 only d is taken, which adds one file to the first; e is left for the plain
    // format below.
    run(settings(QueueSettings::FORMAT_NEWFILE_PICKUP, out, 1));
    EXPECT_EQ(filesIn(out).size(), 2u);
    run(settings(QueueSettings::FORMAT_NEWFILE_PLAIN, dir / "plain"));
    std::vector<std::string> plain = filesIn(dir / "plain");
    ASSERT_EQ(plain.size(), 1u);
    // A plain file has no x-sender or x-receiver lines and starts directly with the trace header.
    EXPECT_EQ(ScratchDir::readFile(plain[0]).rfind("Return-Path: <s@x.example>\nReceived: ", 0), 0u);
}

// The pickup reads each x-receiver line back as the address it was written
// for; one it would not give back is refused instead.
TEST_F(FileTest, PickupFileAddressesReadBackAsWritten)
{
    // In a(b the parenthesis would open a comment when the line is parsed, so this address cannot
    // be read back. The other three are quoted, which keeps blank, comma and ">" as part of the
    // local part.
    env.store({"\"a b\"@dropped.test", "a(b@dropped.test", "\"r, s\"@dropped.test", "\"e>f\"@dropped.test"});
    std::string out = dir / "pickup";
    auto acct = run(settings(QueueSettings::FORMAT_NEWFILE_PICKUP, out));
    // Exactly one recipient is refused; the file is still written for the other three.
    EXPECT_EQ(std::count(acct.begin(), acct.end(), "status=05010301"), 1);
    std::vector<std::string> files = filesIn(out);
    ASSERT_EQ(files.size(), 1u);
    std::string text = ScratchDir::readFile(files[0]);
    EXPECT_EQ(text.rfind("x-sender: s@x.example\nx-receiver: \"a b\"@dropped.test\n"
                         "x-receiver: \"r, s\"@dropped.test\nx-receiver: \"e>f\"@dropped.test\nReturn-Path: ",
                         0),
              0u)
        << text;

    Collect rest;
    // Feeds the file to the filter that reads pickup files, so the check follows the real parser
    // and not a second idea of the syntax.
    PickupHeaderFilter pickup(rest);
    // Hands over each line without its line feed and moves on to the byte after it.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        pickup.writeln(StringDsc(text.c_str() + start, static_cast<int32_t>(end - start)));
    pickup.signalEof();
    EXPECT_EQ(std::string(pickup.getOriginator().c_str()), "s@x.example");
    std::vector<std::string> read;
    for (Ptr<ListIterator> it = pickup.getRecipients(); it->hasNext();)
        read.push_back(Ptr<StringObject>(it->next())->getString().c_str());
    EXPECT_EQ(read, (std::vector<std::string>{"\"a b\"@dropped.test", "\"r, s\"@dropped.test",
                                              "\"e>f\"@dropped.test"}));

    // A sender that would not read back fails the file; the null sender is
    // written as such.
    StoreOptions from;
    // The same unreadable form, now as the sender. There is one x-sender line for the whole file,
    // so the failure hits the delivery and not a single recipient.
    from.originator = "a(b@x.example";
    env.store({"c@dropped.test"}, from);
    acct = run(settings(QueueSettings::FORMAT_NEWFILE_PICKUP, out));
    EXPECT_EQ(field(acct, "status"), "05010700");
    // Still the one file from before: the refusal leaves no partial file behind.
    EXPECT_EQ(filesIn(out).size(), 1u);
    from.originator = "";
    env.store({"c@dropped.test"}, from);
    acct = run(settings(QueueSettings::FORMAT_NEWFILE_PICKUP, out));
    EXPECT_EQ(field(acct, "action"), "delivered");
    EXPECT_EQ(filesIn(out).size(), 2u);
}

TEST_F(FileTest, ValueLeavingItsPathComponentFailsPermanently)
{
    // Put into $user, this local part would turn mail/$user into mail/../x, a file next to the
    // mail folder.
    env.store({"\"../x\"@dropped.test"});
    auto acct = run(settings(QueueSettings::FORMAT_APPEND_MBOX, dir / "mail/$user"));
    EXPECT_EQ(field(acct, "status"), "05010301");
    EXPECT_EQ(field(acct, "action"), "failed");
    EXPECT_TRUE(filesIn(dir / "mail").empty());
    // This is where the message would have ended up if the value had been used as it is.
    EXPECT_FALSE(ScratchDir::exists(dir / "x"));

    env.store({"\"../x\"@dropped.test"});
    // The same address is delivered when the destination does not use $user, so it is the
    // substitution that fails and not the address.
    acct = run(settings(QueueSettings::FORMAT_APPEND_MBOX, dir / "mail/fixed"));
    EXPECT_EQ(field(acct, "action"), "delivered");
}

TEST_F(FileTest, AnEmptyDestinationFailsTheRecipientForGood)
{
    // Another attempt would find the same empty setting, so the failure is final, for an append as
    // well as for a new file.
    for (auto format : {QueueSettings::FORMAT_APPEND_MBOX, QueueSettings::FORMAT_NEWFILE_PLAIN}) {
        env.store({"a@dropped.test"});
        auto acct = run(settings(format, ""));
        EXPECT_EQ(field(acct, "status"), "05030501");
        EXPECT_EQ(field(acct, "action"), "failed");
    }
}

TEST_F(FileTest, FileSystemErrorsAreTransient)
{
    env.store({"a@dropped.test"});
    // The 1100 letters alone go beyond the limit on the path length, so the file is refused before
    // anything is created.
    std::string destination = dir / (std::string(1100, 'd') + "/$user");
    auto acct = run(settings(QueueSettings::FORMAT_APPEND_MBOX, destination));
    EXPECT_EQ(field(acct, "action"), "delayed");
    EXPECT_EQ(field(acct, "status"), "04030000");
    // The diagnostic quotes the destination as configured, with $user still in it, so an
    // administrator can find the setting.
    EXPECT_EQ(field(acct, "diag"), "x-orvn;Error delivering to \"" + destination +
                                       "\": file name too long, status = " +
                                       std::string(statusCode(StatusDirPathTooLong).c_str()));
    // Delayed means that the recipient is still in the queue, ready for another attempt.
    EXPECT_EQ(env.queued("dropped.test"), 1);
}

// A file whose writes fail after the first one.
class FailingFile : public PipeFile {
public:
    void write(const char* data, int length) override
    {
        // The first write goes through, so the mbox has really grown by the time the second one
        // fails; without that there would be nothing to cut back.
        if (++_writes > 1)
            throw PipeException("write", 74, 28);
        PipeFile::write(data, length);
    }

private:
    int _writes = 0;
};

class FailingAgent : public FileDeliveryAgent {
public:
    // The agent asks this method for its file, which makes it the place to slip in the failing
    // one.
    Ptr<FileDeliveryFile> newFile() override { return Ptr<FileDeliveryFile>(new FileDeliveryFile(new FailingFile())); }
};

TEST_F(FileTest, FailedAppendLeavesTheMboxAsItWas)
{
    std::string mbox = dir / "mbox";
    ScratchDir::writeFile(mbox, "From old\nkept\n");
    env.store({"a@dropped.test"});
    // Reader and agent are driven by hand here, since run() uses the worker's own agent and could
    // not take this one.
    ConcreteQueueReader reader;
    reader.open(env.queue("dropped.test"), Ptr<OvConfig const>(env.config));
    Ptr<OutboundEmail> email = reader.getEmail(1, 0);
    ASSERT_TRUE(email);
    FailingAgent agent;
    try {
        agent.deliver(email, settings(QueueSettings::FORMAT_APPEND_MBOX, mbox));
        ADD_FAILURE() << "delivered";
    } catch (const IOException& e) {
        // The system error number given to PipeException comes out as the status of the
        // IOException.
        EXPECT_EQ(e.getStatus(), 28u);
    }
    // Checked right after the throw: the cut back to the old length belongs to the failed delivery
    // and needs no further call.
    EXPECT_EQ(ScratchDir::readFile(mbox), "From old\nkept\n");
    // The agent has thrown without settling the recipient, so the test gives it an outcome itself
    // before the email is committed back to the queue.
    email->failDelivery(ReportData(0x04030000u, StringDsc(), StringDsc()));
    reader.commit(email);
    reader.close();
}

TEST(FileDeliveryThread, RecipientsPerMessageByFormat)
{
    FileDeliveryThread worker(nullptr);
    QueueSettings s;
    s.maxRcptPerMessage.set(7);
    // An mbox append and a plain file name no recipients inside, so each takes one per message. A
    // pickup file lists its recipients and can use the configured 7.
    for (auto [format, expected] : std::vector<std::pair<QueueSettings::FileFormatType, int>>{
             {QueueSettings::FORMAT_APPEND_MBOX, 1},
             {QueueSettings::FORMAT_NEWFILE_PLAIN, 1},
             {QueueSettings::FORMAT_NEWFILE_PICKUP, 7}}) {
        s.fileFormat.set(format);
        EXPECT_EQ(worker.getMaxRecipients(s), expected);
    }
}

}  // namespace
