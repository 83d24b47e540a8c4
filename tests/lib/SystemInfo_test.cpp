/*
 * Checks the description of the host: memory sizes, kernel and processor data, the distribution's
 * release line and free disk space. The memory getters run on objects filled in by withMemoryMB,
 * while the results of obtain are compared with direct uname and sysconf calls. obtain takes two
 * release file paths and uses the first that opens; with neither present the version comes from
 * uname. ReleaseFiles supplies both files from a temporary directory of its own.
 */
#include "lib/SystemInfo.h"

#include "lang/Exception.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

namespace {

// Fills the two fields the memory getters need and zeroes the rest. With the address space at its
// limit, the usable size equals the rounded memory size. The product is an int, so mb must stay
// below 2097152.
SystemInfo withMemoryMB(int mb)
{
    SystemInfo info{};
    info.memoryKB = mb * 1024;
    info.addressSpaceKB = SystemInfo::addressSpaceLimitKB;
    return info;
}

TEST(SystemInfo, MemorySizeRounding)
{
    // Sizes below 64 stay as they are and others are rounded up: 65 becomes 128 and 1025 becomes
    // 1280. The rows fit steps of 64 up to 1024 and of 256 above it.
    struct Case {
        int mb, shown;
    } cases[] = {
        {1000, 1024}, {2000, 2048}, {3891, 4096}, {64, 64}, {65, 128}, {63, 63},
        {1024, 1024}, {1025, 1280}, {128, 128}, {0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(withMemoryMB(c.mb).getMemorySizeMB(), c.shown) << c.mb;
        EXPECT_EQ(withMemoryMB(c.mb).getUsableMemoryMB(), c.shown) << c.mb;
    }
    // Below a whole MiB the remainder is dropped.
    SystemInfo info = withMemoryMB(0);
    // One KB short of 65 MiB: the division has to come before the rounding, or the result would be
    // 128.
    info.memoryKB = 64 * 1024 + 1023;
    EXPECT_EQ(info.getMemorySizeMB(), 64);

    info = withMemoryMB(4096);
    // An address space smaller than the memory caps the usable size, here at 2048 of 4096.
    info.addressSpaceKB = 2048 * 1024;
    EXPECT_EQ(info.getUsableMemoryMB(), 2048);
}

TEST(SystemInfo, ObtainDescribesThisMachine)
{
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    SystemInfo info = SystemInfo::obtain(SSTR("/nonexistent/redhat"), SSTR("/nonexistent/suse"));
    // The expected strings are cut to 31 or 127 characters, so long kernel strings are truncated,
    // not refused.
    EXPECT_EQ(std::string(info.sysname), std::string(names.sysname).substr(0, 31));
    EXPECT_EQ(std::string(info.release), std::string(names.release).substr(0, 31));
    EXPECT_EQ(std::string(info.version), std::string(names.version).substr(0, 127));
    EXPECT_EQ(std::string(info.machine), std::string(names.machine).substr(0, 31));
    EXPECT_EQ(info.numProcessors, sysconf(_SC_NPROCESSORS_CONF));
    EXPECT_EQ(info.numProcessorsOnline, sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(info.memoryKB, static_cast<int>(static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) *
                                              sysconf(_SC_PAGESIZE) / 1024));
    EXPECT_EQ(info.addressSpaceKB, 8589934592LL);
    EXPECT_EQ(info.getUsableMemoryMB(), info.getMemorySizeMB());
}

class ReleaseFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, which needs a writable array.
        char dir[] = "/tmp/orvn_sysinfo_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        _dir = dir;
    }
    void TearDown() override
    {
        // rmdir removes an empty directory only, so the files go first; unlink on a file that was
        // not written merely fails.
        unlink((_dir + "/redhat").c_str());
        unlink((_dir + "/suse").c_str());
        rmdir(_dir.c_str());
    }
    std::string write(const char* name, const std::string& content)
    {
        std::string path = _dir + "/" + name;
        FILE* f = fopen(path.c_str(), "w");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        return path;
    }
    std::string path(const char* name) { return _dir + "/" + name; }

    std::string _dir;
};

TEST_F(ReleaseFiles, FirstLineOfTheFirstFileThatOpens)
{
    std::string redhat = path("redhat");
    std::string suse = write("suse", "SUSE Linux Enterprise Server 11 (x86_64)\nVERSION = 11\n");
    // Only the path of the redhat file exists so far, so the second file supplies the line.
    EXPECT_EQ(std::string(SystemInfo::obtain(CString(redhat.c_str()), CString(suse.c_str())).version),
              "SUSE Linux Enterprise Server 11 (x86_64)");

    write("redhat", "Red Hat Enterprise Linux Server release 5.4 (Tikanga)\r\nmore\n");
    // Now both files open and the first one wins; its line ends before the carriage return.
    EXPECT_EQ(std::string(SystemInfo::obtain(CString(redhat.c_str()), CString(suse.c_str())).version),
              "Red Hat Enterprise Linux Server release 5.4 (Tikanga)");

    // At most 64 bytes of the line.
    std::string longLine(100, 'x');
    write("redhat", longLine + "\n");
    EXPECT_EQ(std::string(SystemInfo::obtain(CString(redhat.c_str()), CString(suse.c_str())).version),
              longLine.substr(0, 64));
}

TEST(SystemInfo, DiskFreeBytes)
{
    struct statvfs info;
    ASSERT_EQ(statvfs("/tmp", &info), 0);
    int64_t bytes = SystemInfo::getDiskFreeBytes(SSTR("/tmp"));
    // The free space may move between the two calls; a block or two.
    int64_t expected = static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
    EXPECT_NEAR(static_cast<double>(bytes), static_cast<double>(expected), 64.0 * 1024 * 1024);
    try {
        SystemInfo::getDiskFreeBytes(SSTR("/nonexistent/dir"));
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        String m = e.getMessage();
        EXPECT_EQ(std::string(m.pointer, static_cast<size_t>(m.length)),
                  "getDiskFreeBytes failed for \"/nonexistent/dir\", status = ENOENT");
    }
}

}  // namespace
