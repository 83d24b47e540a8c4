/*
 * Checks job ids byte by byte. Both public methods rely on the same scan, so they cannot disagree
 * on what is allowed.
 */
#include "config/JobId.h"

#include "config/EmailAddress.h"

namespace {

// The index of the first byte a job id may not hold, or -1.
int firstIllegal(const StringDsc& jobId)
{
    for (int i = 0; i < jobId.length; ++i) {
        unsigned char c = static_cast<unsigned char>(jobId.pointer[i]);
        // The bounds shut out space (0x20), DEL (0x7F) and all bytes above it: "a b" gives index
        // 1.
        if (c < 0x21 || c > 0x7E || c == '"')
            return i;
    }
    return -1;
}

}  // namespace

void JobId::checkSyntax(const StringDsc& jobId)
{
    int i = firstIllegal(jobId);
    if (i >= 0) {
        unsigned char c = static_cast<unsigned char>(jobId.pointer[i]);
        String text("Illegal character '");
        text.append(static_cast<char>(c)).append("' (0x").appendHexByte(c).append(") in jobId");
        throw IllegalEmailArgumentException(text);
    }
}

bool JobId::isValid(const StringDsc& jobId)
{
    return firstIllegal(jobId) < 0;
}
