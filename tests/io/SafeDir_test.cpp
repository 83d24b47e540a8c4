/*
 * Tests how folders and files are opened when other users may have planted links or own part of
 * the path. SafeDir returns errno values, with 0 for success, and open and openTrustedFile also
 * put the reason into words. Once open, a SafeDir works on the folder itself and not on its path,
 * which is shown by swapping the path for a link in between. The last part covers walk, which goes
 * down a path part by part and decides at each link whether to follow it. Cases that need files of
 * other users run only as root.
 */
#include "io/SafeDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/FileHandle.h"
#include "io/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Builds the string from pointer and length, so it does not rely on a closing NUL.
std::string text(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

TEST(SafeDirTest, OpensOnlyAFolderThatIsNoLinkAndNamesWhatIsWrong)
{
    TempDir tmp;
    std::string root = tmp.path();
    fs::create_directory(root + "/real");
    fs::create_directory_symlink(root + "/real", root + "/link");
    std::ofstream(root + "/file") << "x";
    // The closing slash matters: with it, a plain open would follow "/link/" to the real folder,
    // yet the link must still be reported as ELOOP.
    struct Case {
        std::string path;
        int status;
        std::string problem;
    } cases[] = {
        {root + "/real/", 0, ""},
        {root + "/link/", ELOOP, "is a symbolic link"},
        {root + "/file", ENOTDIR, "is not a directory"},
        {root + "/none/", ENOENT, "does not exist"},
        {root + "/none/deeper/", ENOENT, "does not exist"},
    };
    for (const Case& c : cases) {
        SafeDir dir;
        String problem;
        EXPECT_EQ(c.status, dir.open(CString(c.path.c_str()), -1, problem)) << c.path;
        EXPECT_EQ(c.problem, text(problem)) << c.path;
        // A refused folder must not leave the object open.
        EXPECT_EQ(c.status == 0, dir.isOpen());
    }
}

// A file root reads although another user could have put it in place.
TEST(SafeDirTest, ATrustedFileIsARegularFileOfATrustedUserThatNoOneElseWrites)
{
    TempDir tmp;
    std::string root = tmp.path();
    fs::create_directory(root + "/real");
    std::ofstream(root + "/real/file") << "x";
    std::ofstream(root + "/open") << "x";
    // Set by chmod because the umask would take the write bit for others away at creation. 0646
    // leaves the group with read only, so the write bit for others alone causes the refusal.
    ASSERT_EQ(0, ::chmod((root + "/open").c_str(), 0646));
    fs::create_symlink(root + "/real/file", root + "/link");
    fs::create_directory_symlink(root + "/real", root + "/dirlink");
    // The folder holding the file is checked as well, and the text then names that folder, so the
    // reader knows which of the two to correct.
    struct Case {
        std::string path;
        int status;
        std::string problem;
    };
    std::vector<Case> cases = {
        {root + "/real/file", 0, ""},
        {root + "/link", ELOOP, "is a symbolic link"},
        {root + "/open", EPERM, "is writable by others"},
        {root + "/real", EINVAL, "is not a regular file"},
        {root + "/real/", EINVAL, "is not a regular file"},
        {root + "/none", ENOENT, "does not exist"},
        {root + "/none/file", ENOENT, "its directory " + root + "/none does not exist"},
        {root + "/dirlink/file", ELOOP, "its directory " + root + "/dirlink is a symbolic link"},
    };
    // Only root can give files away, so these cases are added just for root.
    if (::geteuid() == 0) {
        fs::create_directory(root + "/theirs");
        std::ofstream(root + "/theirs/file") << "x";
        std::ofstream(root + "/foreign") << "x";
        ASSERT_EQ(0, ::chown((root + "/foreign").c_str(), 4242, 4242));
        ASSERT_EQ(0, ::chown((root + "/theirs").c_str(), 4242, 4242));
        cases.push_back({root + "/foreign", EPERM, "belongs to uid 4242"});
        // The file itself still belongs to root; its folder alone is the reason for the refusal.
        cases.push_back({root + "/theirs/file", EPERM, "its directory " + root + "/theirs belongs to uid 4242"});
    }
    for (const Case& c : cases) {
        struct stat st;
        // Starts at a value no case expects, so an error left unset would show.
        int error = -1;
        String problem;
        int fd = SafeDir::openTrustedFile(CString(c.path.c_str()), -1, st, error, problem);
        EXPECT_EQ(c.status, error) << c.path;
        EXPECT_EQ(c.problem, text(problem)) << c.path;
        EXPECT_EQ(c.status == 0, fd >= 0) << c.path;
        if (fd >= 0)
            ::close(fd);
    }
    if (::geteuid() == 0) {
        // The trusted user's own file passes.
        struct stat st;
        int error = -1;
        String problem;
        // The folder around the file still belongs to root and passes, so naming 4242 adds a
        // trusted user and does not replace root.
        int fd = SafeDir::openTrustedFile(CString((root + "/foreign").c_str()), 4242, st, error, problem);
        EXPECT_GE(fd, 0) << text(problem);
        ::close(fd);
    }
}

TEST(SafeDirTest, TheFolderAndItsParentMustBelongToATrustedUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders away";
    TempDir tmp;
    std::string root = tmp.path();
    // inner stays with root while its parent is given away, so only the parent can be the cause
    // below.
    fs::create_directories(root + "/theirs/inner");
    fs::create_directory(root + "/mine");
    ASSERT_EQ(0, ::chown((root + "/theirs").c_str(), 4242, 4242));
    ASSERT_EQ(0, ::chown((root + "/mine").c_str(), 4243, 4243));
    SafeDir dir;
    String problem;
    EXPECT_EQ(EPERM, dir.open(CString((root + "/theirs/inner").c_str()), -1, problem));
    EXPECT_EQ("is in a directory that belongs to uid 4242", text(problem));
    // The same folder passes once the owner of its parent is named as trusted.
    EXPECT_EQ(0, dir.open(CString((root + "/theirs/inner").c_str()), 4242, problem));
    EXPECT_EQ(EPERM, dir.open(CString((root + "/mine").c_str()), 4242, problem));
    EXPECT_EQ("belongs to uid 4243", text(problem));
    // kAnyOwner lifts the owner check that refused this folder just before.
    EXPECT_EQ(0, dir.open(CString((root + "/mine").c_str()), kAnyOwner, problem));
}

TEST(SafeDirTest, WorksInTheOpenFolderEvenWhenItsPathIsReplaced)
{
    TempDir tmp;
    std::string root = tmp.path();
    fs::create_directory(root + "/work");
    fs::create_directory(root + "/elsewhere");
    std::ofstream(root + "/work/a") << "inside";
    std::ofstream(root + "/elsewhere/a") << "outside";
    SafeDir dir;
    String problem;
    ASSERT_EQ(0, dir.open(CString((root + "/work").c_str()), -1, problem));
    // the path now leads elsewhere; the open folder stays the one checked
    fs::rename(root + "/work", root + "/moved");
    // From here on the old path leads to the folder whose a says "outside"; any step that used the
    // path again would show it.
    fs::create_directory_symlink(root + "/elsewhere", root + "/work");

    std::vector<std::string> names;
    // The exact match also proves that "." and ".." are not passed on.
    EXPECT_EQ(0, dir.forEach([&](const char* name) {
        names.push_back(name);
        return true;
    }));
    EXPECT_EQ(std::vector<std::string>{"a"}, names);

    struct stat st;
    int error = 0;
    bool notRegular = false;
    int fd = dir.openFile("a", O_RDONLY, 0, st, error, notRegular);
    ASSERT_GE(fd, 0);
    // Zeroed and longer than the 6 bytes read, so the text is closed by a NUL for the comparison.
    char buffer[16] = {};
    EXPECT_EQ(6, ::read(fd, buffer, sizeof buffer));
    EXPECT_EQ("inside", std::string(buffer));
    ::close(fd);

    SafeDir claims;
    // With true the missing folder is created and opened into claims.
    EXPECT_EQ(0, dir.openPrivate("claims", true, claims));
    EXPECT_EQ(0, dir.rename("a", claims, "a"));
    std::ofstream(root + "/moved/a") << "new";
    // The last argument forbids replacing: a new a is in the way, so the move fails with EEXIST
    // and works only after that file is removed.
    EXPECT_EQ(EEXIST, claims.rename("a", dir, "a", true));
    EXPECT_EQ(0, dir.remove("a"));
    EXPECT_EQ(0, claims.rename("a", dir, "a", true));
    EXPECT_EQ(EISDIR, dir.remove("claims"));
    // A folder goes only when the caller asks for one, and it is empty by now because a has been
    // moved out.
    EXPECT_EQ(0, dir.remove("claims", true));
    EXPECT_EQ("outside", [&] {
        std::ifstream in(root + "/elsewhere/a");
        std::string s;
        in >> s;
        return s;
    }());
    EXPECT_TRUE(fs::exists(root + "/moved/a"));

    // a link in the folder is neither opened nor taken as a private folder
    fs::create_symlink(root + "/elsewhere/a", root + "/moved/link");
    fs::create_directory_symlink(root + "/elsewhere", root + "/moved/linkdir");
    EXPECT_LT(dir.openFile("link", O_RDONLY, 0, st, error, notRegular), 0);
    EXPECT_EQ(ELOOP, error);
    EXPECT_NE(0, dir.openPrivate("linkdir", false, claims));
    ::chmod((root + "/moved").c_str(), 0755);
    fs::create_directory(root + "/moved/open");
    ::chmod((root + "/moved/open").c_str(), 0777);
    // Write permission for others is enough to refuse it as a private folder, even though it is a
    // real one.
    EXPECT_EQ(EPERM, dir.openPrivate("open", false, claims));
}

}  // namespace

namespace walking {

// Whether walk opened the folder that the path names once every link is
// followed.
bool opened(const SafeDir& dir, const std::string& path)
{
    struct stat got, want;
    // Inode and device together identify a folder; an inode number alone can occur on several file
    // systems. stat follows the links, so want is the place where the path really ends.
    return dir.isOpen() && dir.status(got) == 0 && ::stat(path.c_str(), &want) == 0 && got.st_ino == want.st_ino &&
           got.st_dev == want.st_dev;
}

TEST(SafeDirTest, AWalkFollowsALinkOnlyInAFolderNoOneElseCanChange)
{
    TempDir tmp;
    std::string root = tmp.path();
    ASSERT_EQ(0, ::chmod(root.c_str(), 0755));
    fs::create_directories(root + "/real/inner");
    fs::create_directory(root + "/open");
    // Set afterwards, since the umask would normally remove the write bits for others at creation.
    ASSERT_EQ(0, ::chmod((root + "/open").c_str(), 0777));
    fs::create_directory(root + "/open/deep");
    ASSERT_EQ(0, ::chmod((root + "/open/deep").c_str(), 0777));
    // Only root can change it, though it lies in a folder others can.
    fs::create_directory(root + "/open/closed");
    // Four links to the same folder differ only in where they lie, so the place of the link alone
    // decides whether it is followed.
    fs::create_directory_symlink(root + "/real", root + "/open/closed/link");
    fs::create_directory_symlink(root + "/real", root + "/own-link");
    fs::create_directory_symlink(root + "/real", root + "/open/link");
    fs::create_directory_symlink(root + "/real", root + "/open/deep/link");
    std::ofstream(root + "/open/file") << "x";
    // Plain folders are entered even when others can write to them; only links there are refused.
    // With create set, missing parts are made, as in "/open/new/er", but a file in the way stays
    // an error.
    struct Case {
        std::string path;
        bool create;
        int status;
        // The part that failed.
        std::string failedAt;
    } cases[] = {
        {root + "/own-link/inner", false, 0, ""},
        {root + "/open/deep", false, 0, ""},
        {root + "/open/closed/link/inner", false, 0, ""},
        {root + "/open/link", false, ELOOP, root + "/open/link"},
        {root + "/open/link/inner", true, ELOOP, root + "/open/link"},
        {root + "/open/deep/link/", false, ELOOP, root + "/open/deep/link"},
        {root + "/open//./deep/link", false, ELOOP, root + "/open//./deep/link"},
        {root + "/open/file/x", true, ENOTDIR, root + "/open/file"},
        {root + "/open/none/x", false, ENOENT, root + "/open/none"},
        {root + "/open/new/er", true, 0, ""},
    };
    for (const Case& c : cases) {
        SafeDir dir;
        size_t failedAt = 0;
        EXPECT_EQ(c.status, dir.walk(CString(c.path.c_str()), c.create, 0750, failedAt)) << c.path;
        if (c.status == 0)
            EXPECT_TRUE(opened(dir, c.path)) << c.path;
        else
            EXPECT_EQ(c.failedAt, c.path.substr(0, failedAt)) << c.path;
    }
    // Nothing was made through a link.
    EXPECT_FALSE(fs::exists(root + "/real/inner/inner"));
    // The case with create set was stopped at the link, so the folder behind it holds only what
    // the test put there.
    EXPECT_EQ(std::vector<std::string>{"inner"}, [&] {
        std::vector<std::string> names;
        for (auto& entry : fs::directory_iterator(root + "/real"))
            names.push_back(entry.path().filename().string());
        return names;
    }());
    // Both new and er were missing, so a single walk made two levels.
    struct stat st;
    ASSERT_EQ(0, ::stat((root + "/open/new/er").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace walking
