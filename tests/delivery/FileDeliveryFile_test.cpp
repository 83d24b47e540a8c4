/*
 * Runs FileDeliveryFile and the PipeFile beneath it against real files in a temporary directory. A
 * test opens with appendTo() or createNew(), writes, and then ends with close(), discard() or
 * plain destruction; what counts is the state left on disk. Refusals are turned into a text and a
 * status that can be compared, so both the wording and the number are fixed by the tests. A clock
 * that stands still and a second lock holder make name clashes and lock waits repeatable.
 */
#include "delivery/FileDeliveryFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "io/TempDir.h"
#include "lib/status.h"

namespace {

namespace fs = std::filesystem;

// Copies by length, so the text needs no terminating zero.
std::string text(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// An empty text with status 0 means that the call went through.
struct Failure {
    std::string text;
    uint32_t status = 0;
};

// Catches IOException only; any other exception escapes and fails the test that made the call.
template <class F>
Failure failure(F&& call)
{
    try {
        call();
    } catch (const IOException& e) {
        return Failure{text(e.getMessage()), e.getStatus()};
    }
    return Failure{};
}

std::vector<std::string> names(const std::string& dir)
{
    std::vector<std::string> out;
    for (auto& entry : fs::directory_iterator(dir))
        out.push_back(entry.path().filename().string());
    // The order in which a directory is listed is unspecified, so the names are sorted before they
    // are compared.
    std::sort(out.begin(), out.end());
    return out;
}

mode_t modeOf(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type and keeps the permission bits together with set-id and sticky, so a
    // stray special bit would show as well.
    return st.st_mode & 07777;
}

// An unique-name generator whose clock stands still.
class FixedClockName : public PipeFile::AutoFileName {
public:
    // A fixed start makes the candidates predictable: now, then now + 1, and so on while names are
    // taken.
    FixedClockName(const char* dir, const char* suffix, uint64_t now) : AutoFileName(dir, suffix), _now(now) {}
    uint64_t getTimestamp() const override { return _now; }

private:
    uint64_t _now;
};

// Sixteen lower-case hex digits, padded with zeros, and the suffix: 0x2a with ".tmp" gives
// 000000000000002a.tmp, 20 characters in all.
std::string uniqueName(uint64_t n, const char* suffix)
{
    char text[64];
    snprintf(text, sizeof text, "%016llx%s", static_cast<unsigned long long>(n), suffix);
    return text;
}

TEST(FileDeliveryFile, AppendCreatesDirectoriesAndFileThenAppends)
{
    TempDir dir;
    // The umask can only be read by setting it, so it is cleared for a moment and put back at
    // once. It belongs to the whole process.
    mode_t mask = ::umask(0);
    ::umask(mask);
    std::string path = dir / "a/b/mbox";
    {
        FileDeliveryFile file;
        file.appendTo(CString(path.c_str()));
        file.write(SSTR("first\n"));
        file.write(SSTR("message\n"));
        // 6 bytes for "first\n" and 8 for "message\n".
        EXPECT_EQ(file.getBytes(), 14);
        file.close();
    }
    // Directories follow the umask: with 022 the expected mode is 0750.
    EXPECT_EQ(modeOf(dir / "a"), 0770 & ~mask);
    EXPECT_EQ(modeOf(dir / "a/b"), 0770 & ~mask);
    // The mbox is open to its owner alone, however generous the umask is.
    EXPECT_EQ(modeOf(path), 0600u);
    {
        FileDeliveryFile file;
        file.appendTo(CString(path.c_str()));
        file.write(SSTR("second\n"));
        // Counts what this object wrote, not the 14 bytes that were already in the file.
        EXPECT_EQ(file.getBytes(), 7);
        file.close();
    }
    EXPECT_EQ(TempDir::readFile(path), "first\nmessage\nsecond\n");
    EXPECT_EQ(names(dir / "a/b"), std::vector<std::string>{"mbox"});  // close of an append renames nothing
}

TEST(FileDeliveryFile, PlantedLinksAndSpecialFilesAreNeverWrittenThrough)
{
    TempDir dir;
    TempDir::writeFile(dir / "target", "keep");
    fs::create_symlink(dir / "target", dir / "symlink");
    fs::create_symlink(dir / "missing", dir / "dangling");
    TempDir::writeFile(dir / "linked", "keep");
    // Both names now lead to one file with a link count of 2, so writing through either would
    // change the other.
    fs::create_hard_link(dir / "linked", dir / "second-link");
    // Opening a fifo for writing can block until a reader turns up; the refusal must come without
    // such a wait, or the test would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    for (const char* name : {"symlink", "second-link", "fifo"}) {
        FileDeliveryFile file;
        Failure f = failure([&] { file.appendTo(CString((dir / name).c_str())); });
        EXPECT_EQ(f.text, "Writing to this file not allowed for security reasons") << name;
        EXPECT_EQ(f.status, StatusDirPathTooLong) << name;
        // A refused file is not left open: a write after the refusal fails by itself instead of
        // reaching the target.
        EXPECT_EQ(failure([&] { file.write(SSTR("x")); }).text.substr(0, 5), "write") << name;
    }
    FileDeliveryFile file;
    // Only the fact of a failure is checked here, not its wording. What matters is that the link's
    // missing target is not created, as looked up below.
    EXPECT_NE(failure([&] { file.appendTo(CString((dir / "dangling").c_str())); }).text, "");
    EXPECT_EQ(TempDir::readFile(dir / "target"), "keep");
    EXPECT_EQ(TempDir::readFile(dir / "linked"), "keep");
    EXPECT_FALSE(TempDir::exists(dir / "missing"));

    // The lock of a refused file is released: a later append of a good file
    // in the same process does not wait.
    FileDeliveryFile good;
    // The target is a plain file with a single link, so it is accepted under its own name although
    // the symlink to it was refused.
    good.appendTo(CString((dir / "target").c_str()));
    good.close();
}

TEST(FileDeliveryFile, NoLinkIsFollowedBelowAFolderOthersCanChange)
{
    TempDir dir;
    // Set outright so that the top folder can be changed by its owner only; the last part of the
    // test depends on that.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::string open = dir / "open";
    fs::create_directories(open + "/boxes");
    // chmod is needed because the mode of a newly created directory is cut down by the umask.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod((open + "/boxes").c_str(), 0777), 0);
    fs::create_directory(dir / "target");
    TempDir::writeFile(dir / "target/victim", "keep");
    fs::create_directory_symlink(dir / "target", open + "/mail");
    fs::create_directory_symlink(dir / "target", open + "/boxes/dom");
    // link is the path component at which the walk must stop. For mail/new/victim that is already
    // mail, before the folder new could be created on the other side of the link.
    struct Case {
        std::string path;
        bool append;
        std::string link;
    } cases[] = {
        {open + "/mail/victim", true, open + "/mail"},
        {open + "/mail/new/victim", true, open + "/mail"},
        {open + "/mail", false, open + "/mail"},
        {open + "/boxes/dom/victim", true, open + "/boxes/dom"},
        {open + "/boxes/dom/sub", false, open + "/boxes/dom"},
    };
    for (const Case& c : cases) {
        FileDeliveryFile file;
        Failure f = failure([&] {
            if (c.append)
                file.appendTo(CString(c.path.c_str()));
            else
                file.createNew(CString(c.path.c_str()));
        });
        // The message names the link itself and not the path asked for, so the offending folder
        // can be found; 40 is ELOOP on Linux.
        EXPECT_EQ(f.text, "symbolic link " + c.link + " not followed (40): Too many levels of symbolic links")
            << c.path;
        EXPECT_EQ(f.status, static_cast<uint32_t>(ELOOP)) << c.path;
    }
    EXPECT_EQ(TempDir::readFile(dir / "target/victim"), "keep");
    // Neither "new" nor "sub" has appeared, so nothing was created through a link before the
    // refusal.
    EXPECT_EQ(names(dir / "target"), std::vector<std::string>{"victim"});

    // A link in a folder only this user can change is taken as configured.
    fs::create_directory_symlink(dir / "target", dir / "own");
    FileDeliveryFile file;
    file.appendTo(CString((dir / "own/victim").c_str()));
    file.write(SSTR("+"));
    file.close();
    EXPECT_EQ(TempDir::readFile(dir / "target/victim"), "keep+");
}

TEST(FileDeliveryFile, PathLengthLimit)
{
    TempDir dir;
    std::string path = dir.path();
    // Grows the path by 201 bytes a round, a slash and 200 letters, which keeps each component
    // below the usual limit of 255. A base of 26 bytes passes through 227, 428 and 629 to 830 and
    // stops there, since 830 + 201 is more than 1023.
    while (path.size() + 201 < 1023)
        path += "/" + std::string(200, 'd');
    // Fills up to exactly 1023 bytes: from 830 it adds a slash and 192 letters.
    path += "/" + std::string(1023 - path.size() - 1, 'f');
    ASSERT_EQ(path.size(), 1023u);
    FileDeliveryFile ok;
    ok.appendTo(CString(path.c_str()));
    ok.close();
    EXPECT_TRUE(TempDir::exists(path));

    FileDeliveryFile tooLong;
    // One byte more than the path that has just been accepted.
    Failure f = failure([&] { tooLong.appendTo(CString((path + "x").c_str())); });
    EXPECT_EQ(f.text, "file name too long");
    EXPECT_EQ(f.status, StatusDirPathTooLong);
    // The directory of a new file falls under the same limit, even before a file name is added to
    // it.
    f = failure([&] { tooLong.createNew(CString(std::string(1024, 'd').c_str())); });
    EXPECT_EQ(f.text, "file name too long");
}

TEST(FileDeliveryFile, DirectoryCreationFailureCarriesTheErrorNumber)
{
    TempDir dir;
    TempDir::writeFile(dir / "plain", "");
    FileDeliveryFile file;
    // A plain file stands where a directory is needed, so mkdir fails with ENOTDIR. Its number,
    // 20, becomes the status as it is.
    Failure f = failure([&] { file.createNew(CString((dir / "plain/sub").c_str())); });
    EXPECT_EQ(f.text, "mkdir (20): Not a directory");
    EXPECT_EQ(f.status, 20u);
}

TEST(FileDeliveryFile, NewFileIsWrittenUnderTmpNameAndRenamedWhenComplete)
{
    TempDir dir;
    // Neither level exists beforehand; createNew() makes both.
    std::string spool = dir / "new/dir";
    FileDeliveryFile file;
    file.createNew(CString(spool.c_str()));
    file.write(SSTR("content\n"));
    // Looked at before close(), when a program that collects .msg files must not yet find the
    // message.
    std::vector<std::string> during = names(spool);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].size(), 20u);
    EXPECT_EQ(during[0].substr(16), ".tmp");
    file.close();
    std::vector<std::string> after = names(spool);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].size(), 20u);
    EXPECT_EQ(after[0].substr(16), ".msg");
    // The first character that is not a lower-case hex digit is the dot at position 16, so all 16
    // before it are digits.
    EXPECT_EQ(after[0].find_first_not_of("0123456789abcdef"), 16u);
    EXPECT_EQ(TempDir::readFile(spool + "/" + after[0]), "content\n");
    // The count survives close(), so it can be read once the file is complete.
    EXPECT_EQ(file.getBytes(), 8);
}

TEST(PipeFile, UniqueNamesSkipTakenOnesAndGiveUpAfterHundred)
{
    TempDir dir;
    const uint64_t now = 0x5f00000000000ull;
    // Takes the very first candidate, so that the creation below has to move on to now + 1.
    TempDir::writeFile(dir / uniqueName(now, ".tmp"), "taken");
    {
        PipeFile file;
        FixedClockName name(dir.path().c_str(), ".tmp", now);
        file.createNew(name);
        EXPECT_EQ(std::string(file.getName()), dir / uniqueName(now + 1, ".tmp"));
        file.write("x", -1);
        file.close();
        // The final name never overwrites: a taken one is skipped.
        TempDir::writeFile(dir / uniqueName(now, ".msg"), "old");
        FixedClockName final(dir.path().c_str(), ".msg", now);
        file.rename(final);
        // The search starts again at now for the new suffix: that .msg name is taken, so the file
        // ends up as now + 1.
        EXPECT_EQ(std::string(file.getName()), dir / uniqueName(now + 1, ".msg"));
        EXPECT_EQ(TempDir::readFile(dir / uniqueName(now, ".msg")), "old");
        EXPECT_FALSE(TempDir::exists(dir / uniqueName(now + 1, ".tmp")));
    }
    // Fills now + 2 up to now + 99. With now from the start and now + 1 below, exactly 100 names
    // in a row are taken.
    for (uint64_t n = now + 2; n < now + 100; ++n)
        TempDir::writeFile(dir / uniqueName(n, ".tmp"), "");
    // This name was free again, because the rename above moved its file away.
    TempDir::writeFile(dir / uniqueName(now + 1, ".tmp"), "");
    PipeFile file;
    FixedClockName name(dir.path().c_str(), ".tmp", now);
    try {
        // Tries now to now + 99, finds each one taken and gives up, although now + 100 would be
        // free.
        file.createNew(name);
        FAIL() << "created " << file.getName();
    } catch (const PipeException& e) {
        EXPECT_STREQ(e.what(), "unable to create unique file");
        EXPECT_EQ(e.getCode(), 75);
    }
    // An overlong suffix, here 32 characters, is refused on construction, before any file is
    // touched.
    EXPECT_THROW(PipeFile::AutoFileName(dir.path().c_str(), std::string(32, 's').c_str()), PipeException);
}

TEST(PipeFile, ParentOfPath)
{
    // Runs of slashes count as one, and a slash at the end is ignored, so "a/b/" has the parent
    // "a". The parent of a name directly below the root is "/"; a bare name and an empty path have
    // an empty parent.
    struct Case {
        const char* path;
        const char* parent;
    } cases[] = {
        {"/a//b/c", "/a/b"}, {"/x", "/"}, {"x", ""}, {"a/b/", "a"}, {"//a///b", "/a"}, {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(PipeFile::FileName(c.path).getParent().c_str(), c.parent) << c.path;
}

TEST(FileDeliveryFile, DiscardCutsAppendBackAndRemovesNewFile)
{
    TempDir dir;
    std::string mbox = dir / "mbox";
    TempDir::writeFile(mbox, "earlier message\n");
    {
        FileDeliveryFile file;
        file.appendTo(CString(mbox.c_str()));
        file.write(SSTR("half a mess"));
        // Cuts the file back to the length it had before the append, so the half message goes and
        // the earlier one stays.
        file.discard();
    }
    EXPECT_EQ(TempDir::readFile(mbox), "earlier message\n");
    {
        // Dropped without close after a failure: the same.
        FileDeliveryFile file;
        file.appendTo(CString(mbox.c_str()));
        file.write(SSTR("torn"));
    }
    EXPECT_EQ(TempDir::readFile(mbox), "earlier message\n");
    {
        FileDeliveryFile file;
        file.createNew(CString((dir / "new").c_str()));
        file.write(SSTR("torn"));
        // The unfinished file is removed, but the directory made for it remains: names() would
        // throw if it were missing.
        file.discard();
    }
    EXPECT_TRUE(names(dir / "new").empty());
}

// A mail reader's hold on an mbox: its own open file, locked exclusively.
class ReaderLock {
public:
    // Opens the file for itself because flock() ties the lock to the open file description. It
    // therefore conflicts with the writer's lock even within one process.
    explicit ReaderLock(const std::string& path) : _fd(::open(path.c_str(), O_RDWR))
    {
        EXPECT_GE(_fd, 0) << path;
        EXPECT_EQ(::flock(_fd, LOCK_EX), 0);
    }
    ~ReaderLock() { release(); }
    // Closing the only descriptor gives up the lock. The -1 turns a second call into a no-op,
    // which the destructor relies on after an early release.
    void release()
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }

private:
    int _fd;
};

TEST(FileDeliveryFile, ALockHeldElsewhereIsWaitedForBoundedAndAReplacedFileIsOpenedAgain)
{
    TempDir dir;
    std::string mbox = dir / "mbox";
    TempDir::writeFile(mbox, "kept\ngone\n");
    ReaderLock reader(mbox);
    {
        PipeFile* writer = new PipeFile();
        // A small bound, so that the append gives up while the reader is still holding the lock.
        writer->setLockWait(3, 10);
        FileDeliveryFile file(writer);
        Failure f = failure([&] { file.appendTo(CString(mbox.c_str())); });
        EXPECT_EQ(f.text, "flock (11): Resource temporarily unavailable");
        EXPECT_EQ(f.status, static_cast<uint32_t>(EWOULDBLOCK));
    }
    // The reader keeps one message in a new file, renames it over the mbox
    // and lets go while the append waits; the message lands in the new file.
    PipeFile* writer = new PipeFile();
    // A bound large enough to outlast the 50 milliseconds for which the reader keeps its lock
    // below.
    writer->setLockWait(500, 10);
    FileDeliveryFile file(writer);
    // Written by the thread and read only after join(), so it needs no lock.
    std::string error = "none";
    // Exceptions are caught inside the thread, since one that left it would end the whole process.
    std::thread append([&] {
        try {
            file.appendTo(CString(mbox.c_str()));
            file.write(SSTR("new\n"));
            file.close();
        } catch (const std::exception& e) {
            error = exceptionText(e).c_str();
        }
    });
    ::usleep(50000);
    // The rename puts a different file under the same name. The writer is waiting on the old one,
    // so once it has the lock it must notice the change and open the path again; otherwise its
    // message would go into a file that no longer has a name.
    TempDir::writeFile(mbox + ".new", "kept");
    ASSERT_EQ(::rename((mbox + ".new").c_str(), mbox.c_str()), 0);
    reader.release();
    append.join();
    EXPECT_EQ(error, "none");
    // Only the new file's "kept" comes before the message. It had no line end, so the two run
    // together.
    EXPECT_EQ(TempDir::readFile(mbox), "kept" "new\n");
    EXPECT_FALSE(file.endsInLineEnd()) << "the file ended in a partial line";
}

TEST(PipeException, MessageNamesTheSystemError)
{
    // The third argument is a system error number, which adds itself and its description to the
    // text. Without it the text stays as given; the second argument appears in neither message.
    PipeException e("open", 75, 13);
    EXPECT_STREQ(e.what(), "open (13): Permission denied");
    EXPECT_STREQ(PipeException("seek", 74).what(), "seek");
}

}  // namespace
