// A description of the machine: operating system, processors and memory.
#pragma once

#include <cstdint>

#include "lang/String.h"

struct SystemInfo {
    char sysname[32];
    char release[32];
    // The distribution's release line when known, else the kernel version.
    char version[128];
    char machine[32];
    int numProcessors;
    int numProcessorsOnline;
    int memoryKB;
    int64_t addressSpaceKB;

    static constexpr int64_t addressSpaceLimitKB = 0x200000000LL;

    // A new record of this machine; RuntimeException when uname fails.
    static SystemInfo obtain();
    // The same with the distribution's release files at other paths.
    static SystemInfo obtain(const CString& redhatRelease, const CString& suseRelease);

    // The physical memory in MiB, above 64 rounded up to a multiple of 64
    // (below 1024) or 256.
    int getMemorySizeMB() const;
    // The smaller of getMemorySizeMB() and the address-space limit.
    int getUsableMemoryMB() const;

    // Bytes available to unprivileged users on the file system of path.
    static int64_t getDiskFreeBytes(const CString& path);
};
