// The pickup thread over real directories, a real spool and the queue
// registry: files taken, stored and queued once; bad files moved with their
// log lines; locked files, FIFOs, directories and links; the running thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "queue/ColdVmtaRerouter.h"
#include "queue/QueueFixture.h"
#include "queue/Queues.h"
#include "queue/RegistryFixture.h"
#include "runtime/TrafficStats.h"
#include "smtp/PickupThread.h"
#include "spool/SpoolFixture.h"

namespace {

namespace fs = std::filesystem;

// Copies by the descriptor's own length, so the text needs no terminating null.
std::string text(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// While the flag is set, no entry of the directory can be created, renamed or removed, even by
// root. Returns false when the path is not a directory, the file system has no such flags or the
// process lacks the privilege, so a caller can skip its test.
bool setImmutable(const std::string& path, bool on)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // Only the one bit changes; the flags just read are written back with it, as the second
        // ioctl replaces the whole set.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// The counter belongs to the whole process and other tests add to it, so compare a value taken
// before with one taken after. The other four structures only satisfy the signature of getStats.
int32_t inboundMessages()
{
    OvTrafficData totals, a, b, c, d;
    gTrafficStats.getStats(totals, a, b, c, d);
    return totals.inMessages;
}

// The members depend on their order of declaration: config is loaded from dir, published takes
// config, and both paths are built from dir.root. Moving one of them up would use a member that is
// not yet constructed.
class PickupThreadTest : public ::testing::Test {
protected:
    PickupThreadTest()
        : config(loadTestConfig(dir, registryConfigText())),
          published(config),
          pickupDir(dir.root + "/pickup/"),
          badDir(dir.root + "/bad/")
    {
        fs::create_directories(pickupDir);
        fs::create_directories(badDir);
        // The rerouter is one shared instance, so each test gives it its own configuration before
        // anything is queued.
        ColdVmtaRerouter::getInstance()->configure(Ptr<const OvConfig>(config));
    }
    // A fatal failure here keeps the test body from running without a started spool.
    void SetUp() override { ASSERT_TRUE(env.start()) << env.error; }
    ~PickupThreadTest() override
    {
        // A test that stops at a failed assertion may leave the flag set, and the directory could
        // then not be deleted. Clearing a flag that is not set does no harm, so the result is
        // ignored.
        setImmutable(pickupDir, false);
        // gQueues outlives the test; recipients left in it would show up in the lists of the next
        // one.
        drainRegistry();
    }

    // The temporary stream is destroyed at the end of its statement, so the file is written and
    // closed before the path is returned.
    std::string drop(const std::string& name, const std::string& content)
    {
        std::string path = pickupDir + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // The tests expect 1 when one file is left because it is locked, and 0 otherwise, even when
    // files were rejected or could not be taken.
    int scan(PickupThread& thread)
    {
        Ptr<const OvConfig> snapshot(config);
        return thread.scan(snapshot);
    }
    // Directory order is unspecified, hence the sort. Names with a leading dot and subdirectories
    // are listed too, so an empty result means that nothing at all is left.
    std::vector<std::string> pickupEntries() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(pickupDir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // "queue:address notify" of every recipient in gQueues, taken out; the
    // stored contents are kept in stored.
    std::vector<std::string> drainRegistry()
    {
        std::vector<std::string> out;
        takeAllQueued([&](ConcreteEmailQueue* q, Recipient* r) {
            std::string entry = text(q->getQueueName()) + ":" + text(r->address);
            entry += r->isReport ? " report " + text(r->reportData().formatStatus())
                                 : " notify=" + std::to_string(r->notifyWhen);
            out.push_back(entry);
            // One content is kept per recipient, so a message for two recipients is stored twice.
            // The vector is neither sorted with out nor cleared between calls, so its positions
            // say nothing about the returned entries.
            stored.push_back(readAll(text(r->message->spoolFile.fileName)));
        });
        clearAllSchedules();
        gQueues.purge();
        // Expected lists can be written in alphabetical order, whatever order the queues are
        // visited in.
        std::sort(out.begin(), out.end());
        return out;
    }
    // rfind with position 0 matches only at the start of the line, so a prefix quoted further
    // inside a line does not count.
    std::vector<std::string> logged(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const std::string& l : env.logLines())
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }

    spoolfix::SpoolEnv env;
    ConfigDir dir;
    Ptr<OvConfig> config;
    PublishedConfig published;
    std::string pickupDir;
    std::string badDir;
    std::vector<std::string> stored;
};

TEST_F(PickupThreadTest, PlainAndBatchFilesAreStoredQueuedAndDeleted)
{
    PickupThread thread(StringDsc(pickupDir.c_str()), StringDsc(badDir.c_str()));
    int32_t before = inboundMessages();
    // The receivers are spelled in different case and one follows the Subject line: neither case
    // nor position among the headers may matter.
    drop("plain", "x-sender: from@origin.test\nX-Receiver: ann@dest.test\nSubject: plain one\nx-receiver: "
                  "bob@dest.test\n\nbody text\n");
    // The name starts with a dot and must be picked up all the same. joe@mailhost has no qualified
    // domain, which makes a report here instead of a bad file, because carl is still a good
    // recipient. The line "..dot" carries SMTP dot stuffing.
    drop(".batch", "HELO client\r\nXACK off\r\nMAIL FROM:<from@origin.test>\r\nRCPT TO:<carl@dest.test> "
                   "NOTIFY=NEVER\r\nRCPT TO:<joe@mailhost>\r\nDATA\r\nSubject: batch two\r\n\r\n..dot\r\n.\r\n");
    EXPECT_EQ(0, scan(thread));
    EXPECT_TRUE(pickupEntries().empty());
    EXPECT_TRUE(fs::is_empty(badDir));
    // Two files count as two messages, although four entries are queued; the report adds nothing
    // to the count.
    EXPECT_EQ(before + 2, inboundMessages());

    // The notify values are sums of bits: NOTIFY=NEVER leaves 128 alone, the mark of an explicit
    // choice, and 130 is 128 + 2, where 2 stands for failure.
    std::vector<std::string> queued = drainRegistry();
    // plain recipients notify on failure only, explicitly (130; the null
    // sender's messages of the other tests get none); the refused batch
    // recipient became a report to the sender
    EXPECT_EQ((std::vector<std::string>{"dest.test:ann@dest.test notify=130", "dest.test:bob@dest.test notify=130",
                                        "dest.test:carl@dest.test notify=128",
                                        "origin.test:joe@mailhost report 5.1.2 (bad destination system address)"}),
              queued);
    ASSERT_EQ(4u, stored.size());
    // These lines only address the message and must not reach its recipients. The search is case
    // sensitive, so both spellings used in the file are tried.
    for (const std::string& content : stored) {
        EXPECT_EQ(std::string::npos, content.find("x-sender")) << content;
        EXPECT_EQ(std::string::npos, content.find("x-receiver")) << content;
        EXPECT_EQ(std::string::npos, content.find("X-Receiver")) << content;
    }
    // The contents come in the order the queues were visited, so the texts are looked for in all
    // of them joined.
    std::string all;
    for (const std::string& content : stored)
        all += content;
    EXPECT_NE(std::string::npos, all.find("Subject: plain one"));
    EXPECT_NE(std::string::npos, all.find("body text"));
    EXPECT_NE(std::string::npos, all.find("Subject: batch two"));
    // Matches only if the stuffed dot was removed: in "\n..dot" the character after the first dot
    // is another dot, not a "d".
    EXPECT_NE(std::string::npos, all.find("\n.dot"));
}

TEST_F(PickupThreadTest, BadFilesMoveToTheBadMailDirectoryWithTheirLogLines)
{
    struct Case {
        const char* name;
        const char* content;
        const char* error;
    } cases[] = {
        {"empty", "", "Cannot determine file type"},
        {"no-receiver", "x-sender: a@origin.test\nSubject: s\n\nbody\n", "No recipients (x-receiver) specified"},
        {"headers-only", "Subject: s\n", "No recipients (x-receiver) specified"},
        {"bad-receiver", "x-receiver: joe@mailhost\n\nbody\n",
         "Invalid x-receiver address: Error in \"mailhost\": domain not fully qualified"},
        {"no-dot", "MAIL FROM:<a@origin.test>\nRCPT TO:<b@dest.test>\nDATA\nbody\n",
         "No message or message not complete"},
        {"bad-line", "MAIL FROM:<a@origin.test>\nRCPT TO:<b@dest.test>\nNOOP\n", "command unknown in line 3: NOOP"},
        // a refusal of the spool writer at completion
        {"missing-part", "XMRG FROM:<a@origin.test>\nXDFN *parts=1,2\nRCPT TO:<b@dest.test>\nXPRT 1 LAST\nx\n.\n",
         "part number 2 missing (requested by <b@dest.test>)"},
    };
    PickupThread thread(StringDsc(pickupDir.c_str()), StringDsc(badDir.c_str()));
    // an older bad file of the same name is replaced
    std::ofstream(badDir + "empty") << "older";
    for (const Case& c : cases)
        drop(c.name, c.content);
    env.markLog();
    EXPECT_EQ(0, scan(thread));

    EXPECT_TRUE(pickupEntries().empty());
    std::vector<std::string> lines = logged("Error processing file");
    for (const Case& c : cases) {
        // The file has to arrive byte for byte as it was dropped; for "empty" this also shows that
        // the older content is gone.
        EXPECT_EQ(c.content, readAll(badDir + c.name)) << c.name;
        std::string line = "Error processing file \"" + pickupDir + c.name + "\": " + c.error;
        EXPECT_EQ(1, std::count(lines.begin(), lines.end(), line)) << line;
    }
    // Together with the count of 1 for each case, the total rules out a second line for one of the
    // files with some other text.
    EXPECT_EQ(7u, lines.size());
    // Several of these files name a valid recipient before they fail; that recipient must not stay
    // queued when the file is rejected.
    EXPECT_TRUE(drainRegistry().empty());
}

TEST_F(PickupThreadTest, ABatchFileThatGoesOnAfterItsMessageIsDeliveredAndLoggedOnce)
{
    PickupThread thread(StringDsc(pickupDir.c_str()), StringDsc(badDir.c_str()));
    // Complete up to its final dot, so what follows it in the three files cannot make the message
    // itself bad.
    const std::string message = "MAIL FROM:<a@origin.test>\r\nRCPT TO:<b@dest.test>\r\nDATA\r\nSubject: kept\r\n\r\nbody\r\n.\r\n";
    drop("quit", message + "QUIT\r\n");
    drop("more", message + "\r\nMAIL FROM:<x@origin.test>\r\nRCPT TO:<y@dest.test>\r\nDATA\r\nlater\r\n.\r\n");
    // Only white space follows the message, which is accepted without a log line.
    drop("blank", message + "\r\n \t\r\n");
    env.markLog();
    EXPECT_EQ(0, scan(thread));

    EXPECT_TRUE(pickupEntries().empty());
    EXPECT_TRUE(fs::is_empty(badDir));
    EXPECT_EQ((std::vector<std::string>(3, "dest.test:b@dest.test notify=2")), drainRegistry());
    // The drain just above filled stored, so this loop has to come after it.
    for (const std::string& content : stored) {
        EXPECT_NE(std::string::npos, content.find("Subject: kept\r\n\r\nbody")) << content;
        EXPECT_EQ(std::string::npos, content.find("QUIT")) << content;
        EXPECT_EQ(std::string::npos, content.find("later")) << content;
    }
    // The lambda sorts the lines because the scan may meet the files in either order; "more" then
    // comes before "quit", and "blank" has no line.
    EXPECT_EQ((std::vector<std::string>{"PickupThread: file \"" + pickupDir + "more\": Data after end of email (ignored)",
                                        "PickupThread: file \"" + pickupDir + "quit\": Data after end of email (ignored)"}),
              [&] {
                  std::vector<std::string> lines = logged("PickupThread: file");
                  std::sort(lines.begin(), lines.end());
                  return lines;
              }());
    EXPECT_TRUE(logged("Error processing file").empty());
}

TEST_F(PickupThreadTest, AnErrorWhileAFileIsHandledSetsOnlyThatFileAside)
{
    // While this object lives, queueing for fault.test fails with an error that names the queue,
    // and other domains work as usual.
    FaultyQueueFactory faulty("fault.test");
    PickupThread thread(StringDsc(pickupDir.c_str()), StringDsc(badDir.c_str()));
    drop("fault", "x-receiver: ann@fault.test\n\nbody\n");
    drop("fine", "x-receiver: bob@dest.test\n\nbody\n");
    env.markLog();
    EXPECT_EQ(0, scan(thread));
    // stored before the queues refused it: its spool file is loaded at the
    // next start, so the file is not kept as bad mail as well
    EXPECT_TRUE(pickupEntries().empty());
    EXPECT_TRUE(fs::is_empty(badDir));
    std::vector<std::string> lines = logged("Error processing file");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].find("Error processing file \"" + pickupDir + "fault\": ")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("queue of fault.test")) << lines[0];
    // The file has no x-sender line, so its message has the null sender and notify is 0.
    EXPECT_EQ(std::vector<std::string>{"dest.test:bob@dest.test notify=0"}, drainRegistry());
}

TEST_F(PickupThreadTest, FilesStayWhileTheSpoolRefusesNewMessages)
{
    env.set("spool-max-recipients", {"0"});
    // SetUp already started the environment with the earlier settings; the new limit needs another
    // start. With 0 allowed, a single recipient is already too many.
    ASSERT_TRUE(env.start()) << env.error;
    PickupThread thread(StringDsc(pickupDir.c_str()), StringDsc(badDir.c_str()));
    drop("waiting", "x-receiver: ann@dest.test\n\nbody\n");
    env.markLog();
    EXPECT_EQ(0, scan(thread));
    // The refusal comes from the state of the spool and not from the content, so the file stays in
    // place instead of moving to the bad mail directory.
    EXPECT_EQ(std::vector<std::string>{"waiting"}, pickupEntries());
    EXPECT_TRUE(fs::is_empty(badDir));
    std::vector<std::string> lines = logged("Error processing file");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].find("Error processing file \"" + pickupDir +
                                "waiting\": Maximum number of recipients reached (0 in queue), status = "))
        << lines[0];

    env.set("spool-max-recipients", {"1000"});
    ASSERT_TRUE(env.start()) << env.error;
    // The same thread object takes the file on its very next scan: a refusal by the spool is not
    // remembered against the file.
    EXPECT_EQ(0, scan(thread));
    EXPECT_TRUE(pickupEntries().empty());
    EXPECT_EQ(std::vector<std::string>{"dest.test:ann@dest.test notify=0"}, drainRegistry());
}

TEST_F(PickupThreadTest, ALockedFileIsTakenOnceItsWriterReleasesIt)
{
    ConfigDir debugDir;
    Ptr<OvConfig> debugConfig = loadTestConfig(debugDir, std::string(registryConfigText()) + "pickup-debug yes\n");
    PublishedConfig debug(debugConfig);
    // Hides the scan of the fixture, because the snapshot passed in must be the one with
    // pickup-debug.
    auto scan = [&](PickupThread& t) {
        Ptr<const OvConfig> snapshot(debugConfig);
        return t.scan(snapshot);
    };
    env.markLog();
    PickupThread thread(StringDsc(pickupDir.c_str()), StringDsc(badDir.c_str()));
    std::string path = drop("locked", "x-receiver: ann@dest.test\n\nbody\n");
    drop("free", "x-receiver: bob@dest.test\n\nbody\n");
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Even a shared lock must hold the file back. flock locks belong to the open file and not to
    // the process, so this one conflicts with the scan although both run in the same process.
    ASSERT_EQ(0, ::flock(fd, LOCK_SH));

    // The locked file is counted and left, and the other one is still taken in the same scan.
    EXPECT_EQ(1, scan(thread));
    EXPECT_EQ(std::vector<std::string>{"locked"}, pickupEntries());
    EXPECT_EQ(std::vector<std::string>{"dest.test:bob@dest.test notify=0"}, drainRegistry());

    ::close(fd);
    // Closing the only descriptor released the lock.
    EXPECT_EQ(0, scan(thread));
    EXPECT_TRUE(pickupEntries().empty());
    EXPECT_EQ(std::vector<std::string>{"dest.test:ann@dest.test notify=0"}, drainRegistry());

    // with pickup-debug, each step of each file is logged
    std::vector<std::string> lines = logged("PickupThread: ");
    std::vector<std::string> locked = {"PickupThread: checking file \"locked\"...",
                                       "PickupThread: file \"locked\" locked, skipping..."};
    std::vector<std::string> taken = {"PickupThread: checking file \"locked\"...",
                                      "PickupThread: processing file \"locked\"...",
                                      "PickupThread: done processing file \"locked\"..."};
    // std::search wants the lines next to each other and in this order. Both sequences start with
    // the same "checking" line, one from each scan.
    EXPECT_NE(lines.end(), std::search(lines.begin(), lines.end(), locked.begin(), locked.end()));
    EXPECT_NE(lines.end(), std::search(lines.begin(), lines.end(), taken.begin(), taken.end()));
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "PickupThread: done processing file \"free\"..."));
}

TEST_F(PickupThreadTest, FifosDirectoriesAndLinksAreNeitherReadNorFollowed)
{
    PickupThread thread(StringDsc(pickupDir.c_str()), StringDsc(badDir.c_str()));
    // Opening a FIFO for reading blocks until a writer comes, and there is none here; a scan that
    // opened it in the plain way would hang.
    ASSERT_EQ(0, ::mkfifo((pickupDir + "fifo").c_str(), 0600));
    fs::create_directory(pickupDir + "subdir");
    std::string outside = dir.root + "/outside";
    // The content is a valid message on purpose: if the link were followed, ann would appear in
    // the registry at the end.
    std::ofstream(outside) << "x-receiver: ann@dest.test\n\nsecret\n";
    fs::create_symlink(outside, pickupDir + "link");
    fs::create_symlink(pickupDir + "fifo", pickupDir + "fifolink");

    // Unblocks a reader that opened the FIFO, should the scan ever do so.
    std::atomic<bool> done(false);
    // After 100 waits of 50 ms, about 5 seconds, the write end is opened and closed, which wakes a
    // blocked reader. O_NONBLOCK makes that open fail when nobody reads, so the watchdog cannot
    // hang itself.
    std::thread watchdog([&] {
        for (int i = 0; i < 100 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!done) {
            int w = ::open((pickupDir + "fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0)
                ::close(w);
        }
    });
    env.markLog();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, scan(thread));
    done = true;
    watchdog.join();
    // The limit lies below the 5 seconds of the watchdog, so a scan that needed its help still
    // fails the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

    // a link is never followed, whatever it names: it moves as it is
    EXPECT_EQ((std::vector<std::string>{"fifo", "subdir"}), pickupEntries());
    // is_symlink looks at the link itself, whereas fs::exists would look at its target.
    EXPECT_TRUE(fs::is_symlink(badDir + "link"));
    EXPECT_TRUE(fs::is_symlink(badDir + "fifolink"));
    EXPECT_EQ("x-receiver: ann@dest.test\n\nsecret\n", readAll(outside));
    std::vector<std::string> lines = logged("PickupThread: Error opening file ");
    // Only the two links give an open error; the FIFO and the subdirectory are passed over without
    // one.
    ASSERT_EQ(2u, lines.size());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(0u, lines[0].find("PickupThread: Error opening file " + pickupDir + "fifolink, status = "));
    EXPECT_EQ(0u, lines[1].find("PickupThread: Error opening file " + pickupDir + "link, status = "));
    EXPECT_TRUE(drainRegistry().empty());
}

TEST_F(PickupThreadTest, AFileThatCannotBeRemovedIsNotTaken)
{
    PickupThread thread(StringDsc(pickupDir.c_str()), StringDsc(badDir.c_str()));
    drop("stuck", "x-receiver: ann@dest.test\n\nbody\n");
    // the claim folder is there, but the file cannot be renamed into it
    fs::create_directory(pickupDir + PickupThread::kClaimFolder);
    fs::permissions(pickupDir + PickupThread::kClaimFolder, fs::perms::owner_all);
    // Setting the flag needs a privileged process and a file system that supports it; elsewhere
    // the test is skipped.
    if (!setImmutable(pickupDir, true))
        GTEST_SKIP() << "no immutable directories here";
    env.markLog();
    EXPECT_EQ(0, scan(thread));
    EXPECT_EQ(0, scan(thread));
    ASSERT_TRUE(setImmutable(pickupDir, false));
    // The obstacle is gone by now, yet this thread still remembers the file and leaves it alone.
    EXPECT_EQ(0, scan(thread));

    // it cannot be claimed, so it is never received; logged once
    EXPECT_EQ((std::vector<std::string>{PickupThread::kClaimFolder, "stuck"}), pickupEntries());
    EXPECT_TRUE(drainRegistry().empty());
    // Three scans met the file, but only the first failure is logged.
    EXPECT_EQ(1u, logged("PickupThread: file " + pickupDir + "stuck cannot be taken, status = ").size());
    EXPECT_TRUE(logged("Error processing file").empty());

    // tried again later (a new thread forgets as a retry interval does)
    PickupThread later(StringDsc(pickupDir.c_str()), StringDsc(badDir.c_str()));
    drop("next", "x-receiver: bob@dest.test\n\nbody\n");
    EXPECT_EQ(0, scan(later));
    // Empty also means that the claim folder itself is gone after this scan.
    EXPECT_TRUE(pickupEntries().empty());
    EXPECT_EQ((std::vector<std::string>{"dest.test:ann@dest.test notify=0", "dest.test:bob@dest.test notify=0"}),
              drainRegistry());
}

TEST_F(PickupThreadTest, OnlyTheFileThatWasReadMovesToTheBadMailDirectory)
{
    PickupThread thread(StringDsc(pickupDir.c_str()), StringDsc(badDir.c_str()));
    std::string path = drop("bad", "read");
    // Device and inode identify a file whatever its name is, which is how a replacement under the
    // same name is told apart.
    auto keyOf = [](int fd) {
        struct stat st;
        EXPECT_EQ(0, ::fstat(fd, &st));
        return PickupThread::FileKey(st.st_dev, st.st_ino, 0);
    };
    // The descriptor stays open to the end of the test. Otherwise the rename below would free the
    // inode, and a later file could get the same number and match readKey.
    int read = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(read, 0);
    PickupThread::FileKey readKey = keyOf(read);
    env.markLog();

    // a file renamed over the one read stays for the next scan
    std::ofstream(dir.root + "/new") << "new";
    fs::rename(dir.root + "/new", path);
    // True although nothing moved: the name now belongs to another file, so there is nothing left
    // to set aside.
    EXPECT_TRUE(thread.moveToBadMail(StringDsc("bad"), &readKey));
    EXPECT_EQ("new", readAll(path));
    EXPECT_FALSE(fs::exists(badDir + "bad"));

    // the file that was read moves
    int again = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(again, 0);
    PickupThread::FileKey newKey = keyOf(again);
    EXPECT_TRUE(thread.moveToBadMail(StringDsc("bad"), &newKey));
    EXPECT_EQ("new", readAll(badDir + "bad"));
    EXPECT_TRUE(pickupEntries().empty());

    // a name that holds no file any more needs no move
    EXPECT_TRUE(thread.moveToBadMail(StringDsc("bad"), &newKey));
    EXPECT_EQ("new", readAll(badDir + "bad"));
    EXPECT_TRUE(logged("PickupThread: ").empty());
    ::close(read);
    ::close(again);
}

TEST_F(PickupThreadTest, DirectoriesAreCheckedAndWritableOnesReported)
{
    // The constructor itself checks the directories, so a wrong path fails before any thread is
    // started.
    EXPECT_THROW(PickupThread(StringDsc((dir.root + "/none/").c_str()), StringDsc(badDir.c_str())),
                 ConfigurationException);
    std::string plainFile = drop("file", "x");
    // A try block instead of EXPECT_THROW lets the message be compared; ADD_FAILURE is reached
    // only if nothing was thrown.
    try {
        PickupThread::checkDir(SSTR("Bad mail"), CString(plainFile.c_str()));
        ADD_FAILURE() << "a file passed as a directory";
    } catch (const ConfigurationException& e) {
        EXPECT_EQ("\"Bad mail\" directory \"" + plainFile + "\" is not a directory", text(e.getMessage()));
    }
    try {
        PickupThread::checkDir(SSTR("Pickup"), CString("/nonexistent/dir/"));
        ADD_FAILURE() << "a missing directory passed";
    } catch (const ConfigurationException& e) {
        EXPECT_EQ("\"Pickup\" directory \"/nonexistent/dir/\" does not exist", text(e.getMessage()));
    }

    // Write permission counts for others, for a group other than the given 4242, and for an owner
    // other than root. So 0770 with group 4242 passes, 0775 with group 4243 warns, and 0500 owned
    // by 1000 passes because that owner may not write.
    struct Case {
        mode_t mode;
        uid_t uid;
        gid_t gid;
        bool warned;
    } cases[] = {
        {0755, 0, 0, false},   {0770, 0, 4242, false}, {0775, 0, 4243, true},
        {0757, 0, 4242, true}, {0700, 1000, 0, true},  {0500, 1000, 0, false},
    };
    std::string probe = dir.root + "/probe";
    fs::create_directory(probe);
    for (const Case& c : cases) {
        ASSERT_EQ(0, ::chmod(probe.c_str(), c.mode));
        // Giving a directory to another owner takes root, so an ordinary user skips the rest of
        // the test here.
        if (::chown(probe.c_str(), c.uid, c.gid) != 0)
            GTEST_SKIP() << "cannot change owners here";
        String warning = PickupThread::permissionWarning(SSTR("pickup"), CString(probe.c_str()), 4242);
        EXPECT_EQ(c.warned, !warning.isEmpty()) << std::oct << c.mode << " " << c.uid << " " << c.gid;
        if (c.warned) {
            EXPECT_EQ("PickupThread: warning: pickup directory \"" + probe +
                          "\" may be written by others than root and the group orvn",
                      text(warning));
        }
    }
}

TEST_F(PickupThreadTest, TheRunningThreadTakesDroppedAndReleasedFilesPromptly)
{
    ::chmod(pickupDir.c_str(), 0777);
    Ptr<PickupThread> thread(new PickupThread(StringDsc(pickupDir.c_str()), StringDsc(badDir.c_str())));
    env.markLog();
    thread->start();
    // Checks every 20 ms and once more after the limit, so the result is the state at the end and
    // not merely whether time ran out.
    auto waitUntilEmpty = [&](std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pickupEntries().empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return pickupEntries().empty();
    };
    // the first scan of the empty directory, then a file dropped into the
    // idle directory is found by its change
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    drop("first", "x-receiver: ann@dest.test\n\nbody\n");
    EXPECT_TRUE(waitUntilEmpty(std::chrono::milliseconds(2500)));

    // locked before it enters the directory, so no scan can take it first
    std::string outside = dir.root + "/held";
    std::ofstream(outside, std::ios::binary) << "x-receiver: bob@dest.test\n\nbody\n";
    // The lock belongs to the open file and not to its path, so it is still held after the rename
    // into the pickup directory.
    int fd = ::open(outside.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::flock(fd, LOCK_EX));
    fs::rename(outside, pickupDir + "held");
    // Gives the thread time to find the locked file and to leave it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(std::vector<std::string>{"held"}, pickupEntries());
    ::close(fd);
    // Releasing a lock does not change the directory, so the thread has to come back to a skipped
    // file by itself and not wait for a change.
    EXPECT_TRUE(waitUntilEmpty(std::chrono::milliseconds(1500)));

    // The thread has to end before the registry is drained, or a scan could still be queueing
    // meanwhile.
    thread->interrupt();
    thread->join();
    EXPECT_EQ((std::vector<std::string>{"dest.test:ann@dest.test notify=0", "dest.test:bob@dest.test notify=0"}),
              drainRegistry());
    // The directory was given mode 0777 at the start, so others may write to it; the warning comes
    // once, however many scans follow.
    EXPECT_EQ(1u, logged("PickupThread: warning: pickup directory \"" + pickupDir + "\" may be written").size());
}

}  // namespace
