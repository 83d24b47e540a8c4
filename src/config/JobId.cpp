#include "config/JobId.h"

#include "config/EmailAddress.h"

void JobId::checkSyntax(const StringDsc& jobId)
{
    for (int i = 0; i < jobId.length; ++i) {
        unsigned char c = static_cast<unsigned char>(jobId.pointer[i]);
        if (c < 0x21 || c > 0x7E || c == '"') {
            String text("Illegal character '");
            text.append(static_cast<char>(c)).append("' (0x").appendHexByte(c).append(") in jobId");
            throw IllegalEmailArgumentException(text);
        }
    }
}
