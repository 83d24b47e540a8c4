/*
 * Runs FileHandle and the free functions that delete, rename, truncate, rotate and hand over files
 * against real files, pipes and locks, and checks what is left on disk. Most failures go through
 * expectThrow, which compares the status and the whole message, so rewording an error breaks tests
 * here. Open flags appear both as names and as raw numbers such as 0x17, and the tests pin how the
 * bits combine. Several tests set the umask, which belongs to the whole process, and restore it
 * after the call under test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "TempDir.h"
#include "io/FileHandle.h"
#include "io/FileInfo.h"
#include "lang/Exception.h"
#include "lib/status.h"

namespace {

// Runs fn and checks that it throws E with the given status and message.
template <class E, class Fn>
void expectThrow(Fn fn, uint32_t status, const std::string& message)
{
    // The catch is by reference, so an exception derived from E passes too. One of an unrelated
    // type is not caught here and leaves the helper, which fails the calling test.
    try {
        fn();
        ADD_FAILURE() << "nothing thrown, expected " << message;
    } catch (const E& e) {
        EXPECT_EQ(e.getStatus(), status) << message;
        EXPECT_EQ(str(e.getMessage()), message);
    }
}

class FileHandleTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so the tests can reuse short names
    // such as "log" and "pid".
    TempDir dir;
};

}  // namespace

TEST_F(FileHandleTest, OpenModesCreateOrRefuse)
{
    std::string path = dir / "f";
    FileHandle h;
    // Read-only ignores the creation bit: a missing file is never made.
    expectThrow<FileNotFoundException>([&] { h.open(cs(path), FileOpenCreate, nullptr); }, 2,
                                       "Error opening " + path);
    EXPECT_FALSE(h.isOpen());
    EXPECT_FALSE(TempDir::exists(path));
    expectThrow<FileNotFoundException>([&] { h.open(cs(path), FileOpenWrite, nullptr); }, 2,
                                       "Error opening " + path);
    // 0x02 alone does not create either.
    expectThrow<FileNotFoundException>([&] { h.open(cs(path), FileOpenWrite | FileOpenOrCreate, nullptr); }, 2,
                                       "Error opening " + path);

    // With umask 077 a file created with 0666 would also end up as 0600. Clearing the umask proves
    // that open itself asks for 0600 when no attributes are given.
    mode_t old = ::umask(0);
    h.open(cs(path), 5, nullptr);
    ::umask(old);
    EXPECT_TRUE(h.isOpen());
    h.write("hello");
    h.close();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Flags 5 create the file and refuse an existing one, here with 17, which is EEXIST on Linux.
    // The handle stays closed after the refusal, so the next open can use it.
    expectThrow<IOException>([&] { h.open(cs(path), 5, nullptr); }, 17, "Error opening " + path);
    EXPECT_FALSE(h.isOpen());

    // 7 is 5 plus 0x02: the file that 5 refused is now opened. Its content is kept and the
    // position is at the start, so the first read returns the 5 bytes of "hello".
    h.open(cs(path), 7, nullptr);
    char buf[16];
    EXPECT_EQ(h.read(buf, sizeof buf), 5);
    EXPECT_EQ(h.read(buf, sizeof buf), -1);   // the end is -1, never 0
    // A zero-length read returns -1 too, here with the file at its end, where POSIX read would
    // return 0.
    EXPECT_EQ(h.read(buf, 0), -1);
    try {
        // A handle must be closed before it is opened again, whatever the flags. The error is
        // about the handle's state, so its message has no path.
        h.open(cs(path), 0, nullptr);
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(str(e.getMessage()), "File already open");
    }
}

TEST_F(FileHandleTest, CreatedFileGetsAttrMode)
{
    mode_t old = ::umask(0);
    std::string path = dir / "g";
    FileHandle h;
    // The attributes replace the 0600 used for a null pointer. With the umask cleared, the group
    // read bit of 0640 must reach the disk.
    h.open(cs(path), 7, Ptr<SecurityAttr const>(new SecurityAttr(0640)));
    h.close();
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FileHandleTest, AppendSeekTruncateAndPosition)
{
    std::string path = dir / "a";
    TempDir::writeFile(path, "0123456789");
    FileHandle h;
    h.open(cs(path), FileOpenWrite | FileOpenAppend, nullptr);
    // Opening for append puts the position at the end at once, before anything is written.
    EXPECT_EQ(h.getPosition(), 10);
    h.write("ab", 2);
    h.seek(4);
    EXPECT_EQ(h.getPosition(), 4);
    // truncate() takes no length and cuts at the current position. The file has 10 + 2 = 12 bytes
    // after the write, the seek goes back to 4, and "0123" is what remains.
    h.truncate();
    EXPECT_EQ(h.getFileInfo().getEof(), 4);
    h.sync();
    h.close();
    EXPECT_EQ(TempDir::readFile(path), "0123");
    // One handle is counted as one open descriptor and no process.
    EXPECT_EQ(FileHandle::getMaxResources().nofile.value(), 1);
    EXPECT_EQ(FileHandle::getMaxResources().nproc.value(), 0);
}

TEST_F(FileHandleTest, ReadOnAClosedHandleThrowsWithErrno)
{
    FileHandle h;
    char c;
    // read has no path to report, so the message is just the class name and the status carries the
    // reason.
    expectThrow<IOException>([&] { h.read(&c, 1); }, EBADF, "IOException");
}

TEST_F(FileHandleTest, ExclusiveLockExcludesSecondHandle)
{
    std::string path = dir / "pid";
    FileHandle first;
    // 0x17 is 0x07, open for writing and create if missing, plus 0x10, the exclusive lock.
    first.open(cs(path), 0x17, nullptr);
    FileHandle second;
    // Both handles are in one process. Record locks taken with fcntl F_SETLK would not conflict
    // there, so the lock must belong to the open file. The call must also fail at once: waiting
    // for the lock would hang the test.
    expectThrow<IOException>([&] { second.open(cs(path), 0x17, nullptr); }, EWOULDBLOCK,
                             "Error opening (locking) " + path);
    // A failed lock must close the file that was already opened. Otherwise the next open on this
    // handle would throw IllegalStateException instead of the lock error.
    EXPECT_FALSE(second.isOpen());
    // Read-only with an exclusive lock is refused the same way (a held pickup file).
    expectThrow<IOException>([&] { second.open(cs(path), 0x12, nullptr); }, EWOULDBLOCK,
                             "Error opening (locking) " + path);
    first.close();   // releases the lock
    second.open(cs(path), 0x12, nullptr);
    EXPECT_TRUE(second.isOpen());
}

TEST_F(FileHandleTest, SharedLocksCoexistButExcludeExclusive)
{
    std::string path = dir / "log";
    FileHandle a, b, c;
    // 0x2F contains 0x20, the shared lock, next to the 0x07 that opens or creates for writing. Two
    // such handles may be open together.
    a.open(cs(path), 0x2F, nullptr);
    b.open(cs(path), 0x2F, nullptr);
    EXPECT_TRUE(a.isOpen() && b.isOpen());
    expectThrow<IOException>([&] { c.open(cs(path), 0x17, nullptr); }, EWOULDBLOCK,
                             "Error opening (locking) " + path);
    // 0x10 with 0x20 is exclusive.
    a.close();
    // Both shared holders have to go, because a single one left would still refuse the exclusive
    // lock.
    b.close();
    // 0x37 is 0x07 + 0x10 + 0x20. The shared open that follows is refused, which shows that 0x10
    // wins over 0x20.
    a.open(cs(path), 0x37, nullptr);
    expectThrow<IOException>([&] { b.open(cs(path), 0x2F, nullptr); }, EWOULDBLOCK,
                             "Error opening (locking) " + path);
}

TEST_F(FileHandleTest, LockIsVisibleToAChildProcess)
{
    std::string path = dir / "pid";
    FileHandle h;
    h.open(cs(path), 0x17, nullptr);
    // Forks a child that tries the same open and reports through its exit code: 0 opened, 1
    // locked, 2 another IOException, 3 any other exception. The result is -1 if the child did not
    // exit normally. The child leaves through _exit, so it neither returns into the test nor runs
    // the exit handlers inherited from the parent.
    auto childResult = [&]() {
        pid_t pid = ::fork();
        if (pid == 0) {
            int code = 0;
            try {
                FileHandle other;
                other.open(cs(path), 0x17, nullptr);
                code = 0;
            } catch (const IOException& e) {
                code = e.getStatus() == EWOULDBLOCK ? 1 : 2;
            } catch (...) {
                code = 3;
            }
            ::_exit(code);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(childResult(), 1);
    h.close();
    // A forked child inherits a copy of h's descriptor, which can keep a lock on the open file
    // alive. childResult waits for the child to end, so after h.close() no copy is left and the
    // new child gets the lock.
    EXPECT_EQ(childResult(), 0);
}

TEST_F(FileHandleTest, CaptureAndRelease)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        FileHandle h;
        // 0x81 is write mode 1 plus 0x80, which leaves the descriptor with the caller: close()
        // only detaches the handle.
        h.capture(fds[1], 0x81);
        h.write("x", 1);
        h.close();
        EXPECT_FALSE(h.isOpen());
    }
    // Not owned: the descriptor is still usable.
    ASSERT_EQ(::write(fds[1], "y", 1), 1);
    char buf[4];
    // Neither byte was read earlier, so one read returns the "x" written through the handle and
    // the "y" written directly.
    ASSERT_EQ(::read(fds[0], buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "xy");
    {
        FileHandle h;
        h.capture(fds[1], 1);
        // release() returns the descriptor and empties the handle, so the destructor at the end of
        // the block has nothing to close.
        EXPECT_EQ(h.release(), fds[1]);
        EXPECT_FALSE(h.isOpen());
    }
    EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);   // released, not closed
    {
        FileHandle h;
        h.capture(fds[1], 1);
    }
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);   // owned: closed by the destructor
    ::close(fds[0]);

    FileHandle h;
    try {
        // The flags are refused before the handle takes the descriptor. Descriptor 5 does not come
        // from this test, and the destructor must not close it.
        h.capture(5, 2);
        FAIL();
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(str(e.getMessage()), "Invalid flags 2 passed to FileHandle::capture");
    }
    EXPECT_FALSE(h.isOpen());
}

TEST_F(FileHandleTest, CreatePipeAndSwap)
{
    FileHandle r, w;
    FileHandle::createPipe(r, w);
    EXPECT_EQ(r.getMode(), 0);
    EXPECT_EQ(w.getMode(), 1);
    w.write("ping", 4);
    char buf[8];
    // A pipe read returns what is there, 4 bytes, and does not wait to fill the buffer of 8.
    EXPECT_EQ(r.read(buf, sizeof buf), 4);
    w.close();
    // With the only write end closed, the empty pipe is at its end, reported as -1 just like the
    // end of a file.
    EXPECT_EQ(r.read(buf, sizeof buf), -1);

    FileHandle other;
    int fd = r.getFd();
    // Swapping with a closed handle moves the descriptor: the number stays the same and r is left
    // closed.
    r.swapHandle(other);
    EXPECT_FALSE(r.isOpen());
    EXPECT_EQ(other.getFd(), fd);

    FileHandle a, b;
    // An open handle is refused in either position, so createPipe cannot overwrite a descriptor
    // that is in use. After the refusal the closed partner is still closed, not left with half a
    // pipe.
    expectThrow<IOException>([&] { FileHandle::createPipe(other, a); }, StatusFileAlreadyOpen, "IOException");
    expectThrow<IOException>([&] { FileHandle::createPipe(b, other); }, StatusFileAlreadyOpen, "IOException");
    EXPECT_FALSE(a.isOpen());
}

TEST_F(FileHandleTest, FileOperationsReportPathAndStatus)
{
    std::string missing = dir / "missing";
    std::string file = dir / "file";
    TempDir::writeFile(file, "abcdef");
    expectThrow<FileNotFoundException>([&] { deleteFile(cs(missing)); }, 2, "Error deleting file " + missing);
    // The target exists and must survive the failed rename: its "abcdef" is what truncateFile
    // later cuts to "abc".
    expectThrow<FileNotFoundException>([&] { renameFile(cs(missing), cs(file)); }, 2,
                                       "Error renaming file " + missing + " to " + file);
    expectThrow<FileNotFoundException>([&] { truncateFile(cs(missing), 0); }, 2,
                                       "Error truncating file " + missing);
    expectThrow<FileNotFoundException>([&] { rmDir(cs(missing)); }, 2, "Error removing directory " + missing);
    expectThrow<IOException>([&] { mkDir(cs(file), nullptr); }, EEXIST, "Error creating directory " + file);
    // For mkDir, ENOENT means that the parent is missing. The message still names the full path
    // that was asked for.
    expectThrow<IOException>([&] { mkDir(cs(missing + "/x"), nullptr); }, ENOENT,
                             "Error creating directory " + missing + "/x");
    expectThrow<IOException>([&] { rmDir(cs(file)); }, ENOTDIR, "Error removing directory " + file);

    truncateFile(cs(file), 3);
    EXPECT_EQ(TempDir::readFile(file), "abc");
    renameFile(cs(file), cs(missing));
    EXPECT_EQ(TempDir::readFile(missing), "abc");
    deleteFile(cs(missing));
    EXPECT_FALSE(TempDir::exists(missing));

    std::string sub = dir / "sub";
    mode_t old = ::umask(0);
    // A umask of 077 would turn 0710 into 0700, so it is cleared while the directory is made.
    mkDir(cs(sub), Ptr<SecurityAttr const>(new SecurityAttr(0710)));
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0710u);
    rmDir(cs(sub));
    EXPECT_FALSE(TempDir::exists(sub));
}

TEST(RotatedFileNameTest, AppendsGeneration)
{
    // Generation 0 is the live file and gets no suffix. Higher numbers are appended without
    // padding.
    EXPECT_EQ(str(getRotatedFileName("x", 0)), "x");
    EXPECT_EQ(str(getRotatedFileName("x", 1)), "x.1");
    EXPECT_EQ(str(getRotatedFileName("x", 12)), "x.12");
}

TEST_F(FileHandleTest, RotateFilesShiftsGenerations)
{
    std::string name = dir / "log";
    auto gen = [&](int k) { return k == 0 ? name : name + "." + std::to_string(k); };

    TempDir::writeFile(name, "live");
    // The count includes the live file, so 0 and 1 leave no room for an old generation. The live
    // file is then kept as it is, not deleted.
    rotateFiles(cs(name), 0);
    rotateFiles(cs(name), 1);
    EXPECT_EQ(TempDir::readFile(name), "live");

    // With count 3: name.2 deleted, name.1 -> name.2, name -> name.1.
    TempDir::writeFile(gen(1), "one");
    TempDir::writeFile(gen(2), "two");
    rotateFiles(cs(name), 3);
    EXPECT_FALSE(TempDir::exists(name));
    EXPECT_EQ(TempDir::readFile(gen(1)), "live");
    EXPECT_EQ(TempDir::readFile(gen(2)), "one");
    EXPECT_FALSE(TempDir::exists(gen(3)));

    // Gaps in the generations are skipped.
    TempDir::writeFile(name, "new");
    ::unlink(gen(1).c_str());
    // Count 4 makes name.3 the oldest, and it does not exist yet. name.2 ("one") moves to name.3,
    // the missing name.1 is passed over, and the live file becomes name.1. That leaves name.2
    // empty.
    rotateFiles(cs(name), 4);
    EXPECT_EQ(TempDir::readFile(gen(1)), "new");
    EXPECT_FALSE(TempDir::exists(gen(2)));
    EXPECT_EQ(TempDir::readFile(gen(3)), "one");

    // Only the live file with count 2.
    std::string solo = dir / "solo";
    TempDir::writeFile(solo, "s");
    rotateFiles(cs(solo), 2);
    EXPECT_FALSE(TempDir::exists(solo));
    EXPECT_EQ(TempDir::readFile(solo + ".1"), "s");
    // The live file missing: name.1 is deleted first, then the rename fails.
    expectThrow<FileNotFoundException>([&] { rotateFiles(cs(solo), 2); }, 2,
                                       "Error renaming file " + solo + " to " + solo + ".1");
    EXPECT_FALSE(TempDir::exists(solo + ".1"));
}

TEST_F(FileHandleTest, RotateFilesStopsAtOtherErrors)
{
    // The oldest generation is a directory: unlink fails with EISDIR and
    // nothing is shifted.
    std::string name = dir / "log";
    TempDir::writeFile(name, "live");
    TempDir::writeFile(name + ".1", "one");
    // With count 3, name.2 is the oldest generation and is deleted before any rename, so a failure
    // there cannot leave a half-shifted set. EISDIR is Linux's answer to unlink on a directory;
    // POSIX names EPERM.
    ASSERT_EQ(::mkdir((name + ".2").c_str(), 0700), 0);
    expectThrow<IOException>([&] { rotateFiles(cs(name), 3); }, EISDIR, "Error deleting file " + name + ".2");
    EXPECT_EQ(TempDir::readFile(name), "live");
    EXPECT_EQ(TempDir::readFile(name + ".1"), "one");
}

TEST_F(FileHandleTest, NoFollowRefusesALink)
{
    std::string target = dir / "target";
    std::string link = dir / "link";
    FileHandle h;
    h.open(CString(target.c_str()), FileOpenWrite | FileOpenAlways, nullptr);
    h.close();
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    // ELOOP is what open reports when O_NOFOLLOW meets a symbolic link as the last part of the
    // path. The target exists, so only the link can cause the refusal.
    expectThrow<IOException>(
        [&] { h.open(CString(link.c_str()), FileOpenWrite | FileOpenAlways | FileOpenNoFollow, nullptr); }, ELOOP,
        "Error opening " + link);
    EXPECT_FALSE(h.isOpen());
    h.open(CString(target.c_str()), FileOpenWrite | FileOpenNoFollow, nullptr);
    EXPECT_TRUE(h.isOpen());
}

// What root finds where another user could have put it: only a regular file
// with one link, owned by root or the user it goes to, is opened or handed
// over; the rest is refused and left as it was.
TEST_F(FileHandleTest, RegularOpenAndHandOverRefuseLinksFifosSecondLinksAndForeignFiles)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change owners";
    const std::string target = dir / "target";
    TempDir::writeFile(target, "secret");
    ASSERT_EQ(0, ::chmod(target.c_str(), 0640));
    const std::string link = dir / "link", fifo = dir / "fifo", second = dir / "second", foreign = dir / "foreign",
                      plain = dir / "plain";
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // second and target are now one file with a link count of 2, so the checks on target at the
    // end cover the link and the second name alike.
    ASSERT_EQ(0, ::link(target.c_str(), second.c_str()));
    TempDir::writeFile(foreign, "");
    ASSERT_EQ(0, ::chown(foreign.c_str(), 12345, 12345));
    TempDir::writeFile(plain, "");

    // reason is both the text expected from handOverFile and the end of the message from open. An
    // empty one marks the file that is handed over.
    struct Case {
        std::string path;
        const char* reason;
    } cases[] = {
        {link, "a symbolic link"},
        {fifo, "not a regular file"},
        {second, "a file with 2 links"},
        {foreign, "owned by uid 12345"},
        {plain, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        String reason;
        // A refusal is a false result with a reason, not an exception. This call comes before the
        // open, so plain already belongs to 54321 when it is opened.
        EXPECT_EQ(*c.reason == '\0', handOverFile(cs(c.path), 54321, 54321, reason));
        EXPECT_EQ(c.reason, str(reason));
        // The owner check is the hand-over's: the open takes any owner.
        FileHandle h;
        if (c.path == foreign || c.path == plain) {
            h.open(cs(c.path), FileOpenWrite | FileOpenAlways | FileOpenRegular, nullptr);
            EXPECT_TRUE(h.isOpen());
        } else {
            // A plain write-only open of a FIFO without a reader blocks, so the fifo case also
            // shows that this open returns. The link fails with ELOOP; the fifo and the second
            // link fail with EINVAL.
            expectThrow<IOException>(
                [&] { h.open(cs(c.path), FileOpenWrite | FileOpenAlways | FileOpenAppend | FileOpenRegular, nullptr); },
                c.path == link ? ELOOP : EINVAL, "Error opening " + c.path + ": " + c.reason);
            EXPECT_FALSE(h.isOpen());
        }
    }
    struct stat st;
    ASSERT_EQ(0, ::stat(target.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    // The mask 07777 takes in the setuid, setgid and sticky bits, so a change to those would show
    // as well.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ("secret", TempDir::readFile(target));
    ASSERT_EQ(0, ::stat(foreign.c_str(), &st));
    EXPECT_EQ(12345u, st.st_uid);
    ASSERT_EQ(0, ::stat(plain.c_str(), &st));
    EXPECT_EQ(54321u, st.st_uid);
    EXPECT_EQ(54321u, st.st_gid);
    // A file already the user's is accepted; a missing one is reported.
    String reason;
    // plain now belongs to 54321 and no longer to root, so this takes the other branch of the
    // owner rule.
    EXPECT_TRUE(handOverFile(cs(plain), 54321, -1, reason));
    EXPECT_THROW(handOverFile(cs(dir / "missing"), 54321, 54321, reason), FileNotFoundException);
}

TEST_F(FileHandleTest, AWriteTimeOutBoundsTheWaitForAReader)
{
    FileHandle r, w;
    FileHandle::createPipe(r, w);
    w.setWriteTimeout(100);
    std::string block(65536, 'z');
    // Nobody reads: the pipe fills, then the write gives up.
    expectThrow<IOException>(
        [&] {
            // 16 blocks of 65536 bytes make 1 MiB. A Linux pipe holds 65536 bytes by default, so
            // with no reader a write soon has to wait, and the timeout ends it.
            for (int i = 0; i < 16; ++i)
                w.write(block.data(), static_cast<int>(block.size()));
        },
        ETIMEDOUT, "Write timed out");
    // Once the reader takes bytes, writing goes on.
    char buffer[65536];
    // This read frees room in the pipe, so the 4 bytes below fit. The earlier timeout must not
    // have closed the handle.
    EXPECT_GT(r.read(buffer, sizeof buffer), 0);
    w.write("more", 4);
    FileHandle moved;
    w.swapHandle(moved);
    // The timeout travels with the descriptor in a swap. w takes over the -1 of the fresh handle.
    EXPECT_EQ(100, moved.getWriteTimeout());
    EXPECT_EQ(-1, w.getWriteTimeout());
}
