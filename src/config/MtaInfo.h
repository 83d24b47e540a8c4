// The description of the running system: product, version, build date, host,
// user string, operating system, processors and memory. A plain value record,
// copied member by member.
#pragma once

#include <cstdint>

#include "lang/String.h"

// The version text of this program.
extern const char* const gOvVersionText;

struct MtaInfo {
    String productName;
    String version;
    String buildDate;
    String hostName;
    String userString;
    String osName;
    String osVersion;  // the kernel release
    String osBuild;    // the distribution's release line, else the kernel version
    String cpuType;    // the machine type
    int32_t cpuCount = 0;
    int32_t memoryKB = 0;
};
