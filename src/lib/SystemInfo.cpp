/*
 * Fills a record describing the machine from uname, sysconf and a distribution release file, and
 * derives rounded memory sizes from it. obtain() does the collecting: a failing uname raises an
 * exception, while an unreadable release file merely leaves the kernel version in its place. The
 * memory size methods work on the stored numbers and ask the system nothing. The disk query is
 * independent of the record.
 */
#include "lib/SystemInfo.h"

#include <errno.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "io/BufferedFile.h"
#include "lang/Exception.h"

namespace {

// Copies at most size-1 bytes and always ends with a NUL.
void copyLimited(char* target, size_t size, const char* text, size_t length)
{
    // size must be at least 1, because size - 1 is unsigned and would wrap at 0. A 32-byte field
    // keeps at most 31 bytes of text.
    if (length > size - 1)
        length = size - 1;
    memcpy(target, text, length);
    target[length] = 0;
}

void copyLimited(char* target, size_t size, const char* text)
{
    copyLimited(target, size, text, strlen(text));
}

const int maxReleaseLine = 64;

// The first line of the distribution's release file into line (at most 64
// bytes); false when neither file can be opened or read.
bool readReleaseLine(const CString& redhatRelease, const CString& suseRelease, String& line)
{
    try {
        BufferedFile file;
        try {
            file.open(redhatRelease, 0, nullptr);
        } catch (const IOException&) {
            // Reached when opening the first file throws; if this open throws too, the outer
            // handler returns false. A first file that opens but yields no line does not lead
            // here.
            file.open(suseRelease, 0, nullptr);
        }
        if (!file.getTextLine(line))
            return false;
        if (line.length > maxReleaseLine)
            line.SetLength(maxReleaseLine);
        return true;
    } catch (const IOException&) {
        return false;
    }
}

}  // namespace

SystemInfo SystemInfo::obtain()
{
    return obtain(SSTR("/etc/redhat-release"), SSTR("/etc/SuSE-release"));
}

SystemInfo SystemInfo::obtain(const CString& redhatRelease, const CString& suseRelease)
{
    struct utsname names;
    if (uname(&names) != 0)
        throw RuntimeException::withStatus(SSTR("uname failed"), static_cast<uint32_t>(errno));

    SystemInfo info;
    copyLimited(info.sysname, sizeof info.sysname, names.sysname);
    copyLimited(info.release, sizeof info.release, names.release);
    String line;
    if (readReleaseLine(redhatRelease, suseRelease, line))
        copyLimited(info.version, sizeof info.version, line.pointer, static_cast<size_t>(line.length));
    else
        copyLimited(info.version, sizeof info.version, names.version);
    copyLimited(info.machine, sizeof info.machine, names.machine);

    info.numProcessors = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
    info.numProcessorsOnline = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    int64_t pages = sysconf(_SC_PHYS_PAGES);
    int64_t pageSize = sysconf(_SC_PAGESIZE);
    // The product needs 64 bits: 4194304 pages of 4096 bytes are 17179869184 bytes, but only
    // 16777216 KB.
    info.memoryKB = static_cast<int>(pages * pageSize / 1024);
    info.addressSpaceKB = addressSpaceLimitKB;
    return info;
}

int SystemInfo::getMemorySizeMB() const
{
    int mb = memoryKB / 1024;
    if (mb > 64) {
        int unit = mb >= 1024 ? 256 : 64;
        // Rounds up in whole units: 1000 gives 1063 / 64 * 64 = 1024, and 2000 gives 2255 / 256 *
        // 256 = 2048.
        mb = (mb + unit - 1) / unit * unit;
    }
    return mb;
}

int SystemInfo::getUsableMemoryMB() const
{
    int64_t limit = addressSpaceKB / 1024;
    int mb = getMemorySizeMB();
    // The cast loses nothing, since limit is taken only when it is below mb, an int.
    return limit < mb ? static_cast<int>(limit) : mb;
}

int64_t SystemInfo::getDiskFreeBytes(const CString& path)
{
    struct statvfs info;
    if (statvfs(path.c_str(), &info) != 0) {
        // Saved first, because building the message may change errno.
        int error = errno;
        String text(SSTR("getDiskFreeBytes failed for \""));
        text.append(path);
        text.append('"');
        throw RuntimeException::withStatus(text, static_cast<uint32_t>(error));
    }
    // f_bavail counts blocks of f_frsize bytes; both are widened before multiplying so that the
    // product is formed in 64 bits.
    return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}
