/*
 * Checks a wrapper around the Unix calls for user and group ids, name lookups, environment
 * variables and file ownership, and the bounds checks of the Array it returns groups in. Results
 * are compared with the direct system calls, and failures by exception type, message and status.
 * Tests that give up root privileges do so inside inChild, where the exit code carries the result
 * back, since a dropped identity could not be regained. Those tests are skipped when the effective
 * user is not root.
 */
#include "lib/UnixSystem.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/Array.h"

namespace {

std::string str(const StringDsc& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

// Runs check in a forked child, so that identity changes never reach the
// test process; the child's exit code (0 for success).
int inChild(const std::function<int()>& check)
{
    pid_t pid = fork();
    if (pid == 0) {
        // A check that throws ends as 98, so an unexpected exception is told apart from the small
        // numbers the checks return for their own failed steps.
        int rc = 99;
        try {
            rc = check();
        } catch (...) {
            rc = 98;
        }
        // _exit skips the exit handlers and the flushing of stdio buffers inherited from the
        // parent, which would otherwise run or print twice.
        _exit(rc);
    }
    int status = 0;
    // A signal may interrupt the wait before the child has ended, so EINTR starts it again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal gives 100 plus the signal number, for example 111 for signal 11,
    // and so cannot pass for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (status & 0x7F);
}

// The RuntimeException text of call, or "" when it does not throw one.
std::string runtimeText(const std::function<void()>& call)
{
    // Exceptions of other types pass through to the caller; inside inChild they become exit code
    // 98.
    try {
        call();
    } catch (const RuntimeException& e) {
        return str(e.getMessage());
    }
    return "";
}

class TempFile {
public:
    TempFile()
    {
        // mkstemp creates the file and writes its name into the array. The descriptor is closed at
        // once because the tests work by path.
        char path[] = "/tmp/orvn_unix_XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        close(fd);
        _path = path;
    }
    ~TempFile() { unlink(_path.c_str()); }
    CString path() const { return CString(_path.c_str()); }

private:
    std::string _path;
};

// Used as a bare number, so the tests that switch to it need no such entry in the user database.
const long long nobody = 65534;

TEST(UnixSystem, Identity)
{
    UnixSystem sys;
    EXPECT_EQ(sys.getRealUid(), static_cast<long long>(getuid()));
    EXPECT_EQ(sys.getEffectiveUid(), static_cast<long long>(geteuid()));
    EXPECT_EQ(sys.getRealGid(), static_cast<long long>(getgid()));
    EXPECT_EQ(sys.getEffectiveGid(), static_cast<long long>(getegid()));

    // A size of 0 asks for the count alone. The vector has at least one element, and the second
    // call's count is the one compared.
    int n = getgroups(0, nullptr);
    std::vector<gid_t> ids(static_cast<size_t>(n > 0 ? n : 1));
    n = getgroups(n, ids.data());
    Ptr<Array<long long>> groups = sys.getGroups();
    ASSERT_EQ(groups->length(), n);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ((*groups)[i], static_cast<long long>(ids[static_cast<size_t>(i)]));
}

TEST(UnixSystem, NameLookups)
{
    UnixSystem sys;
    EXPECT_EQ(str(sys.getUidName(0)), "root");
    EXPECT_EQ(sys.getUidByName(SSTR("root")), 0);
    EXPECT_EQ(str(sys.getGidName(0)), "root");
    EXPECT_EQ(sys.getGidByName(SSTR("root")), 0);

    // An unknown name gives -1 and an unknown id an empty string, without an exception. The id
    // 3999999999 fits in 32 unsigned bits but would turn negative as a signed int.
    EXPECT_EQ(sys.getUidByName(SSTR("orvn-no-such-user")), -1);
    EXPECT_EQ(sys.getGidByName(SSTR("orvn-no-such-group")), -1);
    EXPECT_EQ(str(sys.getUidName(3999999999LL)), "");
    EXPECT_EQ(str(sys.getGidName(3999999999LL)), "");

    // Ids above 2^31 come back without a sign.
    long long uid = sys.getUidByName(SSTR("nobody"));
    // The system may have no such user; the lookup then gives -1 and there is nothing to translate
    // back.
    if (uid >= 0) {
        EXPECT_EQ(str(sys.getUidName(uid)), "nobody");
    }
}

TEST(UnixSystem, EnvironmentVariables)
{
    UnixSystem sys;
    setenv("ORVN_UNIX_TEST_VAR", "some value", 1);
    EXPECT_EQ(str(sys.getEnvVar(SSTR("ORVN_UNIX_TEST_VAR"))), "some value");
    unsetenv("ORVN_UNIX_TEST_VAR");
    try {
        sys.getEnvVar(SSTR("ORVN_UNIX_TEST_VAR"));
        FAIL() << "no exception";
    } catch (const FileNotFoundException& e) {
        EXPECT_EQ(str(e.getMessage()), "Environment variable \"ORVN_UNIX_TEST_VAR\" not found.");
        // Status 2 is ENOENT, the same as for a missing file.
        EXPECT_EQ(e.getStatus(), 2u);
    }
}

TEST(UnixSystem, ChownErrors)
{
    UnixSystem sys;
    try {
        sys.chown(SSTR("/tmp/orvn-no-such-dir/file"), 0, 0);
        FAIL() << "no exception";
    } catch (const FileNotFoundException& e) {
        EXPECT_EQ(str(e.getMessage()), "Unable to change ownership of \"/tmp/orvn-no-such-dir/file\"");
        EXPECT_EQ(e.getStatus(), 2u);
    }
    // /etc/passwd is a regular file, so a path below it fails with ENOTDIR, which has no exception
    // type of its own here and is named in the text instead.
    EXPECT_EQ(runtimeText([&] { sys.chown(SSTR("/etc/passwd/x"), 0, 0); }),
              "Error changing ownership of \"/etc/passwd/x\", status = ENOTDIR");
}

TEST(UnixSystem, ChownToAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TempFile file;
    UnixSystem sys;
    sys.chown(file.path(), nobody, nobody);
    struct stat info;
    ASSERT_EQ(stat(file.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, static_cast<uid_t>(nobody));
    EXPECT_EQ(info.st_gid, static_cast<gid_t>(nobody));
    // -1 keeps the owner.
    sys.chown(file.path(), -1, 0);
    ASSERT_EQ(stat(file.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, static_cast<uid_t>(nobody));
    EXPECT_EQ(info.st_gid, 0u);

    // Without the privilege it is a SecurityException.
    std::string expected = "Access denied to change ownership of \"" + std::string(file.path().c_str()) + "\"";
    int rc = inChild([&] {
        UnixSystem child;
        // The group has to change first: once the uid is not 0, the process may no longer set its
        // gid. Exit code 1 means a wrong message and 2 that chown did not throw.
        child.setGid(nobody);
        child.setUid(nobody);
        try {
            child.chown(file.path(), 0, 0);
        } catch (const SecurityException& e) {
            return str(e.getMessage()) == expected ? 0 : 1;
        }
        return 2;
    });
    EXPECT_EQ(rc, 0);
}

TEST(UnixSystem, ChangeIdentityInChild)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The order is groups, gid, uid, because giving up uid 0 takes away the right to change the
    // others. The returned number tells which step failed.
    int rc = inChild([] {
        UnixSystem sys;
        long long ids[] = {1, 2};
        sys.setGroups(2, ids);
        Ptr<Array<long long>> groups = sys.getGroups();
        if (groups->length() != 2 || (*groups)[0] != 1 || (*groups)[1] != 2)
            return 1;
        sys.setGid(nobody);
        if (sys.getRealGid() != nobody || sys.getEffectiveGid() != nobody)
            return 2;
        sys.setUid(nobody);
        if (sys.getRealUid() != nobody || sys.getEffectiveUid() != nobody)
            return 3;
        // setUid as root replaced the real, effective and saved ids together, so there is no way
        // back to 0.
        if (runtimeText([&] { sys.setUid(0); }) != "Error setting uid to 0, status = EPERM")
            return 4;
        if (runtimeText([&] { sys.setGid(0); }) != "Error setting gid to 0, status = EPERM")
            return 5;
        // The last id is above 2^31 and must appear in the message without a sign.
        long long back[] = {0, 7, 4000000000LL};
        if (runtimeText([&] { sys.setGroups(3, back); }) !=
            "Error setting groups to 0, 7, 4000000000, status = EPERM")
            return 6;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(getuid(), 0u);
}

TEST(Array, BoundsAndLength)
{
    Ptr<Array<long long>> a(new Array<long long>(3));
    EXPECT_EQ(a->length(), 3);
    EXPECT_EQ((*a)[0], 0);
    EXPECT_EQ((*a)[2], 0);
    (*a)[2] = 1LL << 40;
    EXPECT_EQ((*a)[2], 1LL << 40);
    // The bound reported is the limit that was crossed: 0 for a negative index and the length for
    // one too large, so -7 gives 0 and 100 gives 3.
    struct Case {
        int index, bound;
    } cases[] = {{-1, 0}, {-7, 0}, {3, 3}, {100, 3}};
    for (const Case& c : cases) {
        try {
            (*a)[c.index];
            ADD_FAILURE() << c.index;
        } catch (const ArrayIndexOutOfBoundsException& e) {
            EXPECT_EQ(str(e.getMessage()), "Array index out of bounds");
            EXPECT_EQ(e.getIndex(), c.index);
            EXPECT_EQ(e.getBound(), c.bound) << c.index;
        }
    }
    // Length 0 is legal, but then even index 0 is out of bounds; a negative length is refused by
    // the constructor.
    Ptr<Array<long long>> empty(new Array<long long>(0));
    EXPECT_EQ(empty->length(), 0);
    EXPECT_THROW((*empty)[0], IndexOutOfBoundsException);
    try {
        Ptr<Array<long long>> negative(new Array<long long>(-1));
        FAIL() << "no exception";
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(str(e.getMessage()), "Negative size array");
    }
}

}  // namespace
