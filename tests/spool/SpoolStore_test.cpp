// The spool store: allocation over locations and directories, file modes,
// recycling, the free-space and recipient limits, purging, the start-up
// scan with its name rules and link safety, and loading a fixture spool
// tree of good, broken and odd files.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "spool/MessageFixture.h"
#include "spool/SpoolFileReader.h"
#include "spool/SpoolFileWriter.h"
#include "spool/SpoolFixture.h"
#include "spool/ov_msgload.h"

namespace {

using namespace spoolfix;

// Runs the store, gSpool, on directory trees of its own and checks what it leaves behind: file
// names, modes and counts, logged lines, and recipients entered into the queues. Tests receive
// messages through a SpoolFileWriter and hold the returned recipient lists, because dropping a
// list releases its message and empties its file. Calling markLog before a step limits logLines to
// the lines of that step. Loading is tested by clearing the store, placing files in the tree,
// starting again and letting initializePhase2 read them.
bool hasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines)
        s += l + "\n";
    return s;
}

// A new message for reception is refused with this status and text.
void expectNoNewMessage(uint32_t status, const char* text)
{
    // Only SpoolFileIOException is caught, so an exception of another type leaves the helper and
    // fails the calling test.
    try {
        gSpool.newMessage(0);
        ADD_FAILURE() << "no exception";
    } catch (const SpoolFileIOException& e) {
        EXPECT_EQ(status, e.getStatus());
        EXPECT_EQ(text, str(e.getMessage()));
    }
}

// Empty files count too: a file emptied for reuse leaves the number as it was, and only a deletion
// lowers it.
int countFiles(const std::string& root)
{
    int n = 0;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            ++n;
    return n;
}

TEST(SpoolStoreTest, AllocatesRoundRobinWithExactModesAndRecyclesFiles)
{
    SpoolEnv env(2);
    ASSERT_TRUE(env.start()) << env.error;
    // This mask would cut a requested 0660 to 0600 and 0770 to 0700. The exact modes checked below
    // therefore show that the store sets them itself, whatever the umask of the process.
    mode_t oldMask = umask(077);
    SpoolFileWriter w;
    // Holding the lists keeps all six files in use. A message released in between would free its
    // file for the next reception, and the expected names would not come out.
    std::vector<Ptr<SpoolFileWriter::RecipientList>> held;
    for (int i = 0; i < 6; ++i)
        held.push_back(receive(w));
    // The umask belongs to the whole process and would otherwise reach the tests that follow.
    umask(oldMask);
    // Alternating locations; new files spread over directories 0 to 2 of
    // each, file 0 in every one.
    for (int i = 0; i < 6; ++i) {
        const SpoolFile& f = held[i]->list.First()->message->spoolFile;
        // For i = 5 this is location 1 (5 % 2), directory 2 (5 / 2), file 00000000.
        EXPECT_EQ(env.locationPaths[i % 2] + std::to_string(i / 2) + "/00000000", str(f.fileName));
        EXPECT_EQ(i % 2, f.receiptSpoolNumber);
        struct stat st;
        ASSERT_EQ(0, stat(str(f.fileName).c_str(), &st));
        // The mask 07777 takes in the setuid, setgid and sticky bits, so these must be clear as
        // well.
        EXPECT_EQ(0660u, st.st_mode & 07777);
    }
    struct stat st;
    ASSERT_EQ(0, stat((env.locationPaths[0] + "0").c_str(), &st));
    EXPECT_EQ(0770u, st.st_mode & 07777);

    // Delivered: the files are emptied and reused, no new file is made.
    held.clear();
    int files = countFiles(env.dir.path + "/spool0") + countFiles(env.dir.path + "/spool1");
    EXPECT_EQ(6, files);
    // Each round takes six files and gives them all back, so 18 more messages have to fit into the
    // same 6 files.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 6; ++i)
            held.push_back(receive(w));
        held.clear();
    }
    EXPECT_EQ(files, countFiles(env.dir.path + "/spool0") + countFiles(env.dir.path + "/spool1"));
    for (const std::string& l : env.logLines())
        EXPECT_EQ(std::string::npos, l.find("Re-creating")) << l;
    String dump;
    gSpool.DbgDump(dump);
    // After the last release no number is in use, yet file 0 of each directory still exists and
    // can be taken again.
    for (const char* dir : {"0", "1", "2"})
        EXPECT_NE(std::string::npos, str(dump).find(env.locationPaths[0] + dir + "/\n    filesUsed:  \n    filesExists:  0\n"))
            << str(dump);
}

TEST(SpoolStoreTest, DiskFullAndRecipientLimitRefuseReceptionButNotNotifications)
{
    SpoolEnv env;
    env.set("spool-min-free-space", {"99999999"});
    env.set("spool-max-recipients", {"2"});
    ASSERT_TRUE(env.start()) << env.error;
    env.markLog();
    // Two refusals but a single log line below: the stop is logged when reception changes state,
    // not for each message refused.
    for (int i = 0; i < 2; ++i)
        expectNoNewMessage(StatusSpoolDiskFull, "Insufficient disk space in spool");
    std::vector<std::string> lines = env.logLines();
    ASSERT_EQ(1u, lines.size()) << joined(lines);
    // Only the start of the line is compared, since the number of free bytes differs from machine
    // to machine.
    EXPECT_EQ(0u, lines[0].find("Message reception stopped due to insufficient space in the spool file system (free "
                                "bytes: "))
        << lines[0];
    // NoLimits gets a message while the disk limit still refuses ordinary ones. Holding it
    // matters: together with the message taken after the reload it makes the "2 in queue" of the
    // last refusal, though no recipient was added to either.
    Ptr<Message> notification = gSpool.newMessage(OvSpool::NoLimits);
    EXPECT_TRUE(notification->spoolFile.handle.isOpen());

    // Names no minimum free space, so the reload lifts the disk limit, while the limit of 2
    // recipients is set again and stays.
    SpoolEnv::ConfigOnly relaxed(env);
    relaxed.set("spool-max-recipients", {"2"});
    gSpool.reloadConfig(relaxed.config);
    // Marked after the reload, so the resumed line has to come from the next newMessage and not
    // from the reload itself.
    env.markLog();
    Ptr<Message> second = gSpool.newMessage(0);
    EXPECT_EQ((std::vector<std::string>{"Message reception resumed (free bytes: no minimum)"}), env.logLines());
    expectNoNewMessage(StatusSpoolAtMaxRcpts, "Maximum number of recipients reached (2 in queue)");
}

TEST(SpoolStoreTest, PurgeDeletesEmptyFilesAboveTheLastInUseAndStops)
{
    SpoolEnv env;
    env.set("spool-max-recycled-files", {"0"});
    ASSERT_TRUE(env.start()) << env.error;
    SpoolFileWriter w;
    // Five files in each of the directories new files are spread over.
    const int dirs = OvSpool::spreadDirs;
    std::vector<Ptr<SpoolFileWriter::RecipientList>> held;
    for (int i = 0; i < 5 * dirs; ++i)
        held.push_back(receive(w));
    // Reception i becomes file i / dirs of directory i % dirs, so index n * dirs + d is file n of
    // directory d. Files 4, 3 and 1 are released, while 0 and 2 stay in use.
    for (int n : {4, 3, 1})
        for (int d = 0; d < dirs; ++d)
            held[n * dirs + d] = nullptr;
    EXPECT_EQ(5 * dirs, countFiles(env.locationPaths[0]));
    env.markLog();
    // In each directory files 3 and 4 lie above 2, the last number in use, and are deleted. File 1
    // is just as empty but lies below it and stays, which leaves three files per directory.
    EXPECT_EQ(2 * dirs, gSpool.PurgeAll());
    EXPECT_EQ(3 * dirs, countFiles(env.locationPaths[0]));
    std::vector<std::string> expected;
    for (int d = 0; d < dirs; ++d) {
        char name[8];
        snprintf(name, sizeof name, "%X", d);
        EXPECT_TRUE(fs::exists(env.locationPaths[0] + name + "/00000001")) << "below the last number in use";
        EXPECT_FALSE(fs::exists(env.locationPaths[0] + name + "/00000003"));
        // firstUnused is one above the last number in use: 2 + 1 = 3.
        expected.push_back("Purging " + env.locationPaths[0] + name + "/ (firstUnused=0x3)");
    }
    EXPECT_EQ(expected, env.logLines());

    // A file that cannot be deleted does not make the command loop.
    held.clear();
    // A directory with something in it takes the place of file 2. Neither unlink nor rmdir can
    // remove it, so the purge meets the same failure however often it tries, and Execute has to
    // return all the same.
    fs::remove(env.locationPaths[0] + "0/00000002");
    fs::create_directory(env.locationPaths[0] + "0/00000002");
    fs::create_directory(env.locationPaths[0] + "0/00000002/x");
    String out;
    EXPECT_TRUE(gPurgeCmd.Execute(out, ArgList()));
    EXPECT_TRUE(fs::exists(env.locationPaths[0] + "0/00000002"));
    // One failed deletion does not keep the other files of the directory from being purged.
    EXPECT_FALSE(fs::exists(env.locationPaths[0] + "0/00000000"));
}

TEST(SpoolStoreTest, MessagesReleasedAfterShutdownKeepTheirFilesForTheNextStart)
{
    SpoolEnv env;
    // The entered recipients are counted right after initializePhase2 returns, so the load must
    // not go on in threads of its own.
    env.set("spool-init-threads", {"0"});
    ASSERT_TRUE(env.start()) << env.error;
    SpoolFileWriter w;
    Ptr<SpoolFileWriter::RecipientList> running = receive(w);
    Ptr<SpoolFileWriter::RecipientList> queued = receive(w, 0, {"a@y.example", "b@y.example"});
    // The names are copied now, because the lists that lead to them are dropped before the files
    // are read.
    std::string runningName = str(running->list.First()->message->spoolFile.fileName);
    std::string queuedName = str(queued->list.First()->message->spoolFile.fileName);
    std::string stored = readFile(queuedName);
    ASSERT_FALSE(stored.empty());

    // Released while running: emptied for reuse.
    running = nullptr;
    EXPECT_EQ("", readFile(runningName));
    // Released after the shutdown: kept as stored, and loaded again.
    gSpool.shutdown();
    // The same kind of release that emptied the first file must now leave the stored bytes alone,
    // or the queued message would be lost to the next start.
    queued = nullptr;
    EXPECT_EQ(stored, readFile(queuedName));
    // The store gives up what it holds in memory, so the second start has to find the message on
    // disk.
    gSpool.clear();
    ASSERT_TRUE(env.start()) << env.error;
    String text;
    ASSERT_TRUE(gSpool.initializePhase2(text)) << str(text);
    // Both come from the queued message; the file emptied before the shutdown adds none.
    EXPECT_EQ(2, env.queues.entered);
}

TEST(SpoolStoreTest, AMessageReleasedAfterItsStoreIsGoneIsFreedWithoutIt)
{
    auto* store = new OvSpool();
    // The handler is shared by all messages, so the store has to take itself out when it is
    // deleted. The message made next outlives the store, and its release must not call into it.
    Message::setReleaseHandler(store);
    Ptr<Message> m(new Message());
    delete store;
    // A store left as the handler would be entered after its end here.
    EXPECT_EQ(nullptr, Message::getReleaseHandler());
    m = nullptr;
}

// Run by the next test under strace: messages received from the reserve;
// each hand-out is marked in the trace by an access() of the file's name.
TEST(SpoolReserveTest, ReceptionChild)
{
    // The parent test sets the variable to "on" or "off". In an ordinary run of the suite it is
    // not set, and there is nothing to check here.
    const char* sync = getenv("ORVN_RESERVE_CHILD");
    if (!sync)
        GTEST_SKIP() << "run by ReceptionCreatesNoFileAndTakesOnlySyncedEntries";
    SpoolEnv env;
    ASSERT_TRUE(env.start()) << env.error;
    gSpool.startReserve(8);
    SpoolFileWriter w;
    w.setSyncOnClose(std::string(sync) == "on");
    // Held to the end so that no file comes back for reuse: the 40 messages need 40 files, five
    // times the 8 the reserve is started with, and it has to be filled again while reception runs.
    std::vector<Ptr<SpoolFileWriter::RecipientList>> held;
    for (int i = 0; i < 40; ++i) {
        // The steps are written out instead of calling receive, so that the access() mark comes
        // right after the hand-out and before anything is written to the file.
        Ptr<Message> m = gSpool.newMessage(0);
        (void)::access(m->spoolFile.fileName.c_str(), F_OK);
        beginMessage(w, m, {"r@y.example"});
        w.writeln(SSTR("Subject: t"));
        w.writeln(SSTR(""));
        w.writeln(SSTR("body"));
        held.push_back(w.close(nullptr, nullptr));
    }
    (void)::access("reception-done", F_OK);
    gSpool.stopReserve();
}

// One system call of a trace, at the line where it completed.
struct TracedCall {
    // The number strace -f puts before each line. It differs between the threads of one process,
    // which is how the receiving thread is told from the store's own.
    int pid;
    std::string name;
    std::string text;  // arguments and result
};

// strace -f output as calls in order of completion.
std::vector<TracedCall> parseTrace(const std::string& trace)
{
    std::vector<TracedCall> calls;
    // One entry per thread is enough, since a thread can wait in only one system call at a time.
    std::map<int, std::string> pending;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        int pid = atoi(line.c_str());
        std::string rest = line.substr(line.find_first_not_of(' ', space));
        // A call interrupted by the output of another thread comes as two lines. The kept start
        // "fsync(5" and the rest ") = 0" after "resumed>" (8 characters) give "fsync(5) = 0",
        // which is stored at the place where the call completed.
        if (rest.rfind("<... ", 0) == 0) {
            rest = pending[pid] + rest.substr(rest.find("resumed>") + 8);
        } else if (rest.find("<unfinished ...>") != std::string::npos) {
            std::string start = rest.substr(0, rest.find("<unfinished ...>"));
            // The blank before the marker is cut off, because the text up to the closing
            // parenthesis serves later as a descriptor key: "5 " would not match the "5" returned
            // by openat.
            pending[pid] = start.substr(0, start.find_last_not_of(' ') + 1);
            continue;
        }
        size_t paren = rest.find('(');
        // Lines that are no calls, such as the notice that a thread has exited, have no
        // parenthesis and are dropped.
        if (paren == std::string::npos)
            continue;
        calls.push_back(TracedCall{pid, rest.substr(0, paren), rest.substr(paren + 1)});
    }
    return calls;
}

// Gives the path argument of a call: /a/b for the text AT_FDCWD, "/a/b", O_RDONLY) = 3. Without a
// pair of quotes the result is empty; when there is none at all, a + 1 wraps to 0 and the second
// search finds nothing either.
std::string firstQuoted(const std::string& text)
{
    size_t a = text.find('"');
    size_t b = text.find('"', a + 1);
    return a == std::string::npos || b == std::string::npos ? "" : text.substr(a + 1, b - a - 1);
}

TEST(SpoolReserveTest, ReceptionCreatesNoFileAndTakesOnlySyncedEntries)
{
    if (::access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace not installed";
    TempDir dir;
    for (const char* sync : {"on", "off"}) {
        SCOPED_TRACE(std::string("sync-msg-create ") + sync);
        std::string trace = dir.path + "/trace-" + sync;
        // The link is resolved here because in the shell started by system() /proc/self would mean
        // another process.
        std::string exe = fs::read_symlink("/proc/self/exe").string();
        // The -f option includes the threads of the child, without which the creates made for the
        // reserve would be missing from the trace. The filter runs ReceptionChild alone, so this
        // test does not start itself again.
        std::string cmd = std::string("ORVN_RESERVE_CHILD=") + sync +
                          " /usr/bin/strace -f -e trace=openat,mkdir,access,fsync,fdatasync,fchmod,fchown -o '" +
                          trace + "' '" + exe + "' --gtest_filter=SpoolReserveTest.ReceptionChild >/dev/null 2>&1";
        int rc = system(cmd.c_str());
        std::string t = readFile(trace);
        if (rc != 0 && t.find("access(") == std::string::npos)
            GTEST_SKIP() << "cannot trace here: " << t.substr(0, 300);
        // (LeakSanitizer refuses to run under a tracer: rc is not looked at.)
        std::vector<TracedCall> calls = parseTrace(t);

        // The receiving thread: the one that marks the hand-outs, from the
        // first to the end of the reception.
        int receiver = -1;
        // For begin and end, calls.size() stands for "not found": min brings begin down to the
        // first hand-out, and the assertion on end fails when the closing mark is missing.
        size_t begin = calls.size();
        size_t end = calls.size();
        std::map<std::string, size_t> handedOut;
        for (size_t i = 0; i < calls.size(); ++i) {
            std::string name = firstQuoted(calls[i].text);
            // Picks out the marks of spool files from other access() calls, such as those made
            // while the program is loaded.
            if (calls[i].name == "access" && name.find("/spool0/") != std::string::npos) {
                receiver = calls[i].pid;
                handedOut[name] = i;
                begin = std::min(begin, i);
            }
            if (calls[i].name == "access" && name == "reception-done")
                end = i;
        }
        // The map is keyed by name, so 40 entries also mean that no file was handed out twice.
        ASSERT_EQ(40u, handedOut.size());
        ASSERT_LT(end, calls.size());

        // Other threads' creates and directory syncs, by where they happen.
        std::map<std::string, size_t> created;
        std::map<std::string, std::vector<size_t>> dirSyncs;
        std::map<std::pair<int, std::string>, std::string> openDirs;  // (pid, fd) -> path
        int receiverSyncs = 0;
        for (size_t i = 0; i < calls.size(); ++i) {
            const TracedCall& c = calls[i];
            // The return value follows the last "= ": "7" for an openat that gave descriptor 7. A
            // failed call leaves "-1" and the error name, which does not equal the "0" asked for
            // below.
            std::string result = c.text.substr(c.text.rfind("= ") + 2);
            // The window opens with the first mark, so whatever the thread did to start up and to
            // get its first message lies outside it.
            if (c.pid == receiver && i > begin && i < end) {
                EXPECT_FALSE(c.name == "mkdir" || c.name == "fsync" || c.name == "fchmod" || c.name == "fchown" ||
                             (c.name == "openat" && c.text.find("O_CREAT") != std::string::npos))
                    << "in the reception path: " << c.name << "(" << c.text;
                // fdatasync is counted, not refused: with sync on, two for each of the 40 messages
                // make the 80 expected below.
                receiverSyncs += c.name == "fdatasync";
                continue;
            }
            if (c.name == "openat" && c.text.find("O_CREAT") != std::string::npos)
                created[firstQuoted(c.text)] = i;
            // An fsync names only a descriptor, so the path is remembered from the openat that
            // returned it. A directory opened later under the same number replaces the entry.
            if (c.name == "openat" && c.text.find("O_DIRECTORY") != std::string::npos)
                openDirs[{c.pid, result}] = firstQuoted(c.text);
            if (c.name == "fsync" && result == "0")
                dirSyncs[openDirs[{c.pid, c.text.substr(0, c.text.find(')'))}]].push_back(i);
        }
        // Both syncs of a completion with sync-msg-create, none without.
        EXPECT_EQ(std::string(sync) == "on" ? 80 : 0, receiverSyncs);

        // Every file was made by the store's thread, and its directory
        // synced after that, before it was handed out.
        std::set<std::string> dirs;
        for (const auto& [name, taken] : handedOut) {
            ASSERT_TRUE(created.count(name)) << name;
            std::string parent = name.substr(0, name.rfind('/'));
            dirs.insert(parent);
            bool synced = false;
            // A sync before the create cannot cover the new directory entry, and one after the
            // hand-out comes too late, so only a sync between the two counts.
            for (size_t at : dirSyncs[parent])
                synced = synced || (at > created[name] && at < taken);
            EXPECT_TRUE(synced) << name;
        }
        // Spread over the directories, not one filled at a time.
        EXPECT_EQ(static_cast<size_t>(OvSpool::spreadDirs), dirs.size());
    }
}

TEST(SpoolStoreTest, ScanFollowsNoLinksAndSkipsFilesTakenForDirectories)
{
    // Each is skipped with its line, the others load, and the number is never
    // made again.
    {
        SpoolEnv env;
        fs::create_directory(env.dir.path + "/elsewhere");
        writeFile(env.dir.path + "/elsewhere/00000001", "x");
        // Directory 0 is a link to a directory with a file of valid name in it. Were the link
        // followed, the scan below would count that file too.
        fs::create_directory_symlink(env.dir.path + "/elsewhere", env.locationPaths[0] + "0");
        writeFile(env.locationPaths[0] + "1A", "x");
        fs::create_directories(env.locationPaths[0] + "2");
        writeFile(env.locationPaths[0] + "2/00000001", "");
        env.markLog();
        ASSERT_TRUE(env.start()) << env.error;
        std::vector<std::string> lines = env.logLines();
        for (const char* dir : {"0/", "1A/"})
            EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                             "Skipping " + env.locationPaths[0] + dir + ": not a directory"))
                << joined(lines);
        // Only directory 2 and its file are counted. The next directory to make is 1: number 0
        // stays taken by the link although it was skipped.
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "      1 file, 1 directory, nextDir=1"))
            << joined(lines);
    }
    {
        // The configured location itself may be a link.
        SpoolEnv env;
        fs::create_directory_symlink(env.locationPaths[0], env.dir.path + "/linked");
        SpoolEnv::ConfigOnly other(env);
        other.config = new OvConfig("/etc/orvn/", env.files);
        other.set("spool", {(env.dir.path + "/linked").c_str()});
        gSpool.reloadConfig(other.config);
        String text;
        EXPECT_TRUE(gSpool.initializePhase1(text, other.config)) << str(text);
    }
}

// ---- loading ----

struct Fixture {
    const char* what;
    const char* dir;   // directory name under the location
    const char* file;  // file name
    // Makes the file's bytes from the good file. It is called again after the load to compare a
    // file that must be kept, so it has to give the same result each time.
    std::function<std::string(const std::string& good)> bytes;
    // Log lines of the loading with the file name as %F.
    std::vector<std::string> log;
    // After loading: "kept", "empty", "gone", or "good" (cut back to the
    // good file).
    const char* state;
    // Such a file adds 2 to the expected count, one for each recipient of the good file.
    bool loaded;  // recipients entered
};

// Changes its own copy, so the good file stays whole for the next fixture. The index must lie
// inside the string; findRecord's npos must not reach it.
std::string patchByte(std::string s, size_t at, char value)
{
    s[at] = value;
    return s;
}

// The offset of the first record of type t behind the content.
size_t findRecord(const std::string& file, unsigned t)
{
    // Bytes 12 to 15 hold the end of the content, high byte first: 00 00 01 20 gives 288, and the
    // records start there.
    size_t contentEnd = (static_cast<unsigned char>(file[12]) << 24) | (static_cast<unsigned char>(file[13]) << 16) |
                        (static_cast<unsigned char>(file[14]) << 8) | static_cast<unsigned char>(file[15]);
    size_t p = contentEnd;
    while (p < file.size()) {
        unsigned char b = static_cast<unsigned char>(file[p]);
        // The low six bits are the type, and the top bit selects the header: 2 bytes with a
        // one-byte length, or 4 bytes with a three-byte length. The bytes 83 00 01 2C mean type 3
        // and length 300, so the next record lies 304 bytes further on.
        unsigned type = b & 0x3F;
        size_t header = b < 0x80 ? 2 : 4;
        size_t length = b < 0x80 ? static_cast<unsigned char>(file[p + 1])
                                 : (static_cast<unsigned char>(file[p + 1]) << 16) |
                                       (static_cast<unsigned char>(file[p + 2]) << 8) |
                                       static_cast<unsigned char>(file[p + 3]);
        if (type == t)
            return p;
        p += header + length;
    }
    return std::string::npos;
}

// Each search starts again at the beginning, so the new text must not contain the old one, or the
// loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
    for (size_t p; (p = s.find(from)) != std::string::npos;)
        s.replace(p, from.size(), to);
    return s;
}

// The parameter tells whether corrupted and unsupported files are to be deleted.
class SpoolLoadTest : public ::testing::TestWithParam<bool> {};

TEST_P(SpoolLoadTest, FixtureTreeGivesTheLoggedOutcomesAndFileStates)
{
    const bool deleting = GetParam();
    SpoolEnv env;
    env.set("spool-init-threads", {"0"});
    if (deleting) {
        env.set("spool-delete-corrupted", {"yes"});
        env.set("spool-delete-unsupported", {"yes"});
    }
    ASSERT_TRUE(env.start()) << env.error;
    // A good file, made by the writer, and a merge message.
    std::string good;
    std::string merge;
    {
        SpoolFileWriter w;
        Ptr<SpoolFileWriter::RecipientList> list = receive(w, 0, {"a@y.example", "b@y.example"});
        good = readFile(str(list->list.First()->message->spoolFile.fileName));
        // The message is held in m as well, so its file still has its content when it is read
        // below.
        Ptr<Message> m = gSpool.newMessage(0);
        w.open(m);
        w.setMailmerge(true);
        w.setOriginator(SSTR("s@x.example"));
        Recipient* r = w.newRecipient();
        r->address = "a@y.example";
        w.addRecipient(r);
        // The recipient still belongs to the caller after addRecipient and is deleted here.
        delete r;
        w.beginPart(1);
        w.writeln(SSTR("Subject: [name]"));
        // Assigning to list releases the first message and empties its file; its bytes were saved
        // in good before that.
        list = w.close(nullptr, nullptr);
        merge = readFile(str(m->spoolFile.fileName));
    }
    gSpool.clear();
    fs::remove_all(env.locationPaths[0] + "0");

    // Patches at findRecord + 2 + n change byte n of a record's data, the 2 being the short
    // header. The appended bytes read as in findRecord: 0x68 is type 0x28, skipped when whole, and
    // 0x54 is type 0x14, which makes the file unsupported. A lone 0x68 lacks its length byte, so
    // it is cut off and the good file remains. The unfinished file has zeros in bytes 8 to 15,
    // where the end of the content is kept.
    const Fixture fixtures[] = {
        {"good", "0", "00000001", [](const std::string& g) { return g; }, {}, "kept", true},
        {"empty", "0", "00000002", [](const std::string&) { return std::string(); }, {}, "empty", false},
        {"five bytes", "0", "00000003", [](const std::string&) { return std::string("OVmsg"); },
         {"Error reading signature from message file %F: IOException, status = StatusEndOfFile"}, "kept", false},
        {"other version", "0", "00000004", [](const std::string& g) { return patchByte(g, 7, '2'); },
         {"Unsupported format version in message file %F"}, "kept", false},
        {"other magic", "0", "00000005", [](const std::string& g) { return patchByte(g, 0, 'X'); },
         {"Corrupted message file %F %D"}, "%C", false},
        {"cut in a record", "0", "00000006", [](const std::string& g) { return g.substr(0, g.size() - 3); },
         {"Error processing %F: at offset 0x*: file too short at offset 0x*", "Corrupted message file %F %D"}, "%C",
         false},
        {"never finished", "0", "00000007", [](const std::string& g) { return g.substr(0, 8) + std::string(8, '\0') + g.substr(16); },
         {}, "empty", false},
        {"optional record skipped", "0", "00000008", [](const std::string& g) { return g + std::string("\x68\x03xyz", 5); },
         {}, "kept", true},
        {"unknown required record", "0", "00000009", [](const std::string& g) { return g + std::string("\x54\x00", 2); },
         {"Error processing %F: at offset 0x*: unknown record (0x14) at offset 0x*", "Unsupported message file %F %D"},
         "%U", false},
        {"header cut after its first byte", "0", "0000000A", [](const std::string& g) { return g + "\x68"; },
         {"Cut off a torn record at offset 0x* of message file %F"}, "good", true},
        {"binary body", "0", "0000000B",
         [](const std::string& g) { return patchByte(g, findRecord(g, 3) + 2 + 2, 2); },
         {"Unsupported body type (0x2) in message %F", "Unsupported message file %F %D"}, "%U", false},
        {"no live recipient", "0", "0000000C",
         [](const std::string& g) {
             // The good file has two records of type 1. The first patch turns one into type 2
             // (0x42 & 0x3F), so the second search finds the other. Their lengths stay, and the
             // walk over the records still works.
             std::string s = patchByte(g, findRecord(g, 1), 0x42);
             return patchByte(s, findRecord(s, 1), 0x42);
         },
         {}, "empty", false},
        {"null sender asking for notices", "0", "0000000D",
         [](const std::string& g) {
             // The originator record becomes an empty one and an optional
             // record of the same total size.
             std::string s = g;
             size_t o = findRecord(s, 0);
             // The 13 bytes taken out, 2 of header and 11 of data, are replaced by 2 + 2 + 9
             // bytes, so nothing behind them moves and the stored offsets stay right.
             s.replace(o, 2 + 11, std::string("\x40\x00", 2) + std::string("\x68\x09", 2) + "#@[]12345");
             return s;
         },
         {"Invalid notification mask (0x2) for recipient a@y.example with empty originator in message %F",
          "Corrupted message file %F %D"},
         "%C", false},
        {"merge part missing", "0", "0000000E",
         [&merge](const std::string&) { return patchByte(merge, findRecord(merge, 6) + 2 + 3, 2); },
         {"part #1 missing for recipient a@y.example in message %F", "Corrupted message file %F %D"}, "%C", false},
        {"hex directory 0ff", "0ff", "00000001", [](const std::string& g) { return g; }, {}, "kept", true},
        {"file number above the bit sets", "0", "FFFFFFFF", [](const std::string& g) { return g; }, {}, "kept", true},
        {"short name ignored", "0", "1000", [](const std::string& g) { return g; }, {}, "kept", false},
        {"nine digits ignored", "0", "00000000A", [](const std::string& g) { return g; }, {}, "kept", false},
        {"directory 1g ignored", "1g", "00000001", [](const std::string& g) { return g; }, {}, "kept", false},
        {"directory 1000 ignored", "1000", "00000001", [](const std::string& g) { return g; },
         {"Warning: directory %L1000 ignored"}, "kept", false},
    };
    for (const Fixture& f : fixtures) {
        fs::create_directories(env.locationPaths[0] + f.dir);
        writeFile(env.locationPaths[0] + f.dir + "/" + f.file, f.bytes(good));
    }
    // A link among the spool files is never followed or changed.
    writeFile(env.dir.path + "/target", good);
    // The name 0000000F is file number 15, looked up in the bit set further down.
    fs::create_symlink(env.dir.path + "/target", env.locationPaths[0] + "0/0000000F");

    env.markLog();
    ASSERT_TRUE(env.start()) << env.error;
    String text;
    ASSERT_TRUE(gSpool.initializePhase2(text));
    std::vector<std::string> lines = env.logLines();
    std::string all = joined(lines);

    // Fills in what depends on the fixture and on the delete settings; the stars stay in the text
    // for matches.
    auto expand = [&](std::string pattern, const Fixture& f) {
        pattern = replaceAll(pattern, "%F", env.locationPaths[0] + f.dir + "/" + f.file);
        pattern = replaceAll(pattern, "%L", env.locationPaths[0]);
        return replaceAll(pattern, "%D", deleting ? "deleted" : "skipped");
    };
    auto matches = [](const std::string& pattern, const std::string& line) {
        size_t star = pattern.find('*');
        if (star == std::string::npos)
            return pattern == line;
        // Stars stand for any text.
        size_t p = 0;
        size_t from = 0;
        // Goes from star to star. For "at 0x* of F" and the line "at 0x1F of F", the part "at 0x"
        // must stand at position 0; " of F" is then found at 7 and ends at 12, the length of the
        // line.
        while (true) {
            size_t next = pattern.find('*', from);
            std::string part = pattern.substr(from, next == std::string::npos ? std::string::npos : next - from);
            size_t at = line.find(part, p);
            if (at == std::string::npos || (from == 0 && at != 0))
                return false;
            p = at + part.size();
            // The last part has to reach the end of the line. A pattern ending in a star leaves it
            // empty, and then any rest will do.
            if (next == std::string::npos)
                return part.empty() || p == line.size();
            from = next + 1;
        }
    };
    int entered = 0;
    for (const Fixture& f : fixtures) {
        for (const std::string& pattern : f.log) {
            std::string want = expand(pattern, f);
            // The whole log is searched for each pattern, so the order of the lines does not
            // matter.
            bool found = false;
            for (const std::string& l : lines)
                found = found || matches(want, l);
            EXPECT_TRUE(found) << f.what << ": no line " << want << "\n" << all;
        }
        std::string path = env.locationPaths[0] + f.dir + "/" + f.file;
        std::string state = f.state;
        // %C marks a corrupted file and %U an unsupported one. With the delete settings on, either
        // is emptied, not removed from the directory; with them off it keeps its bytes.
        if (state == "%C" || state == "%U")
            state = deleting ? "empty" : "kept";
        // A missing file gets a text that equals no expected content, so it cannot pass for one
        // that was emptied.
        std::string now = fs::exists(path) ? readFile(path) : "<gone>";
        if (state == "kept")
            EXPECT_EQ(f.bytes(good), now) << f.what;
        else if (state == "good")
            EXPECT_EQ(good, now) << f.what;
        else
            EXPECT_EQ("", now) << f.what;
        // Five fixtures are loaded, which makes 10 recipients.
        if (f.loaded)
            entered += 2;
    }
    // The good files' recipients reached the queues; the link was set aside.
    EXPECT_EQ(entered, env.queues.entered) << all;
    EXPECT_TRUE(hasLine(lines, "Spool initialization complete.")) << all;
    bool linkLine = false;
    for (const std::string& l : lines)
        linkLine = linkLine || l.find("Error opening file " + env.locationPaths[0] + "0/0000000F: Error opening") == 0;
    EXPECT_TRUE(linkLine) << all;
    // The target is a complete good file: had the link been followed, its recipients would have
    // raised the count and their release would have emptied it.
    EXPECT_EQ(good, readFile(env.dir.path + "/target"));
    EXPECT_TRUE(fs::is_symlink(env.locationPaths[0] + "0/0000000F"));
    EXPECT_EQ(100, gSpool.getLastPercent());

    // Numbers: loaded and retired files stay in use, empty ones are free.
    const SpoolLoc& loc = gSpool.getLocation(0);
    // The location holds other directories as well, such as 0ff, so directory 0 is looked up by
    // its number.
    const SpoolDir* dir0 = loc.dirs.First();
    while (dir0 && dir0->number != 0)
        dir0 = loc.dirs.Next(dir0);
    ASSERT_NE(nullptr, dir0);
    EXPECT_TRUE(dir0->filesUsed[1]);
    EXPECT_FALSE(dir0->filesUsed[2]) << "empty file: number free";
    EXPECT_FALSE(dir0->filesUsed[7]) << "unfinished file: emptied, number free";
    EXPECT_TRUE(dir0->filesUsed[3]) << "retired until the next start";
    // The corrupted file 6 is emptied in the deleting run and its number is free again; in the
    // other run it keeps its bytes and its number.
    EXPECT_EQ(!deleting, dir0->filesUsed[6]);
    EXPECT_TRUE(dir0->filesUsed[15]) << "the link is retired";

    // Releasing the queued recipients empties the files; the file above the
    // bit sets is removed.
    env.queues.clear();
    EXPECT_EQ("", readFile(env.locationPaths[0] + "0/00000001"));
    EXPECT_FALSE(fs::exists(env.locationPaths[0] + "0/FFFFFFFF"));
}

INSTANTIATE_TEST_SUITE_P(DeleteSettings, SpoolLoadTest, ::testing::Values(false, true));

// The file of a message received in env, whose folder 0 is then emptied
// for copies of it.
std::string receivedFileInEmptiedFolder(SpoolEnv& env)
{
    std::string good;
    {
        SpoolFileWriter w;
        Ptr<SpoolFileWriter::RecipientList> list = receive(w);
        good = readFile(str(list->list.First()->message->spoolFile.fileName));
    }
    // The block above has ended, so the message is released while its store and file still exist.
    // The bytes were read before that, since the release empties the file. The store is left
    // cleared, and the caller has to start env again.
    gSpool.clear();
    fs::remove_all(env.locationPaths[0] + "0");
    fs::create_directories(env.locationPaths[0] + "0");
    return good;
}

TEST(SpoolLoadProgressTest, ThousandMessagesLogQuartersAndCompletion)
{
    SpoolEnv env;
    env.set("spool-init-threads", {"0"});
    ASSERT_TRUE(env.start()) << env.error;
    std::string good = receivedFileInEmptiedFolder(env);
    for (int i = 0; i < 1000; ++i) {
        char name[16];
        // Names need eight hexadecimal digits to be taken as spool files; the last one, 999, is
        // 000003E7.
        snprintf(name, sizeof name, "%08X", i);
        writeFile(env.locationPaths[0] + "0/" + name, good);
    }
    env.markLog();
    ASSERT_TRUE(env.start()) << env.error;
    String text;
    ASSERT_TRUE(gSpool.initializePhase2(text));
    std::vector<std::string> progress;
    for (const std::string& l : env.logLines())
        if (l.find("Spool initialization") == 0)
            progress.push_back(l);
    // The whole list is compared, so each quarter has to be logged once and in order, and the
    // closing line stands in place of one for 100%.
    EXPECT_EQ((std::vector<std::string>{"Spool initialization starting", "Spool initialization 25% done",
                                        "Spool initialization 50% done", "Spool initialization 75% done",
                                        "Spool initialization complete."}),
              progress);
    EXPECT_EQ(1000, env.queues.entered);
}

// Queues that raise an Error while the first message is entered.
class FaultyQueues : public KeepingQueues {
public:
    void tryEnter(List<Recipient>& rcpts, Ptr<OvConfig const> config, int flags) override
    {
        // The flag is set before the assertion, which leaves the method by throwing. Set after it,
        // the flag would stay false and every message would fail.
        if (!failed) {
            failed = true;
            OV_ASSERT_MSG(false, "entering the first message");
        }
        KeepingQueues::tryEnter(rcpts, config, flags);
    }
    bool failed = false;
};

TEST(SpoolLoadProgressTest, AnErrorWhileOneFileIsLoadedSetsOnlyThatFileAside)
{
    SpoolEnv env;
    env.set("spool-init-threads", {"0"});
    ASSERT_TRUE(env.start()) << env.error;
    std::string good = receivedFileInEmptiedFolder(env);
    for (const char* name : {"00000000", "00000001"})
        writeFile(env.locationPaths[0] + "0/" + name, good);
    FaultyQueues queues;
    env.markLog();
    ASSERT_TRUE(env.start()) << env.error;
    // Has to stand before initializePhase2, which enters the loaded messages into the queues set
    // at that time.
    gSpool.setQueues(&queues);
    String text;
    EXPECT_TRUE(gSpool.initializePhase2(text));
    // The local queues end with this test while the store lives on, so the store is pointed back
    // at those of env.
    gSpool.setQueues(&env.queues);
    std::vector<std::string> errors;
    bool complete = false;
    for (const std::string& l : env.logLines()) {
        // The prefix stops before the last digit of the name, since either file may be the first
        // to be entered.
        if (l.find("Error loading message file " + env.locationPaths[0] + "0/0000000") == 0)
            errors.push_back(l);
        complete |= l == "Spool initialization complete.";
    }
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("entering the first message")) << errors[0];
    EXPECT_TRUE(complete);
    // Two files with one recipient each, of which the first to be entered failed.
    EXPECT_EQ(1, queues.entered);
    queues.clear();
}

}  // namespace

namespace {

TEST(SpoolStoreOwnerTest, ScanGivesFilesToTheServiceUserThroughTheirOwnDescriptors)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change owners";
    SpoolEnv env;
    // Must come before the start, whose scan changes the owners.
    gSpool.setOwner(65534, 65534);
    fs::create_directories(env.locationPaths[0] + "0");
    writeFile(env.locationPaths[0] + "0/00000001", "");
    ASSERT_TRUE(env.start()) << env.error;
    struct stat st;
    ASSERT_EQ(0, stat((env.locationPaths[0] + "0/00000001").c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid);
    EXPECT_EQ(65534u, st.st_gid);
    ASSERT_EQ(0, stat((env.locationPaths[0] + "0").c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid);

    // A link, a FIFO, a second link to a file and a file of another user
    // among the files: each is skipped with its line, keeps its owner, and
    // the start goes on with the others.
    gSpool.clear();
    writeFile(env.dir.path + "/target", "x");
    const std::string dir0 = env.locationPaths[0] + "0/";
    fs::create_symlink(env.dir.path + "/target", dir0 + "00000002");
    ASSERT_EQ(0, ::mkfifo((dir0 + "00000003").c_str(), 0600));
    // This gives target a second name inside the spool. Changing the owner through it would change
    // target too, which the check for uid 0 at the end would show.
    ASSERT_EQ(0, ::link((env.dir.path + "/target").c_str(), (dir0 + "00000004").c_str()));
    writeFile(dir0 + "00000005", "");
    // Files owned by root are given to the service user, as 00000001 was; this one belongs to
    // neither of them.
    ASSERT_EQ(0, ::chown((dir0 + "00000005").c_str(), 12345, 12345));
    env.markLog();
    ASSERT_TRUE(env.start()) << env.error;
    std::vector<std::string> lines = env.logLines();
    for (const std::string& expected :
         {"Skipping " + dir0 + "00000002: a symbolic link", "Skipping " + dir0 + "00000003: not a regular file",
          "Skipping " + dir0 + "00000004: a file with 2 links", "Skipping " + dir0 + "00000005: owned by uid 12345"})
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), expected)) << joined(lines);
    // The directory's line must end in " 1 file", 7 characters: of the five entries only 00000001
    // counts. The size check keeps the subtraction from wrapping on short lines.
    EXPECT_NE(lines.end(), std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
                  return l.rfind("      " + dir0, 0) == 0 && l.size() > 7 && l.compare(l.size() - 7, 7, " 1 file") == 0;
              })) << joined(lines);
    ASSERT_EQ(0, lstat((env.dir.path + "/target").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    ASSERT_EQ(0, lstat((dir0 + "00000005").c_str(), &st));
    EXPECT_EQ(12345u, st.st_uid);
}

}  // namespace

namespace {

// A new spool file whose owner cannot be changed is still used, and the
// failure is logged.
TEST(SpoolStoreOwnerTest, AFailedOwnerChangeOfANewFileIsLogged)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to another user";
    SpoolEnv env;
    // The child gives up root and has to own the tree to make files in it.
    for (auto& e : fs::recursive_directory_iterator(env.dir.path))
        ASSERT_EQ(0, ::chown(e.path().c_str(), 65534, 65534));
    ASSERT_EQ(0, ::chown(env.dir.path.c_str(), 65534, 65534));
    // The directory already has the wanted group; a new file gets the
    // user's own group, which only root could change.
    const std::string dir0 = env.locationPaths[0] + "0";
    ASSERT_TRUE(fs::create_directory(dir0));
    ASSERT_EQ(0, ::chown(dir0.c_str(), 65534, 0));
    ASSERT_EQ(0, ::chmod(dir0.c_str(), 0770));
    // Root cannot be regained once it is dropped, so this happens in a child and the test program
    // keeps its rights.
    pid_t child = ::fork();
    ASSERT_NE(-1, child);
    // The child leaves through _exit, so it does not run the rest of the suite a second time. Its
    // status tells what went wrong: 2 for changing the user, 3 for the start, 5 for an exception
    // from newMessage, 4 for a missing log line.
    if (child == 0) {
        // The order matters: after setuid the process may no longer change its groups. Dropping
        // the supplementary groups is needed too, since a member of group 0 could give its file to
        // that group and no error would arise.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        // For chown, -1 leaves the user as it is, so only the change to group 0 is asked for, and
        // that one is refused.
        gSpool.setOwner(-1, 0);
        if (!env.start())
            ::_exit(3);
        env.markLog();
        Ptr<Message> m;
        try {
            m = gSpool.newMessage(0);
        } catch (const Exception& e) {
            fprintf(stderr, "%s\n", str(e.toString()).c_str());
            ::_exit(5);
        }
        const std::string prefix = "Error changing owner of " + env.locationPaths[0] + "0/";
        const std::string suffix = ", status = EPERM";
        const std::vector<std::string> lines = env.logLines();
        // The 8 characters between prefix and suffix are the file name, whose number is left open.
        // Testing m as well makes sure that the message was handed out despite the failure.
        for (const std::string& l : lines)
            if (m && l.size() == prefix.size() + 8 + suffix.size() && l.rfind(prefix, 0) == 0 &&
                l.compare(prefix.size() + 8, std::string::npos, suffix) == 0)
                ::_exit(0);
        fprintf(stderr, "%s", joined(lines).c_str());
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
