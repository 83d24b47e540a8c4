/*
 * Escapes an entry into a local String, then hands it to writeLines.
 */
#include "io/TraceSink.h"

#include "io/LogFile.h"

void TraceSink::write(const StringDsc& text)
{
    String line;
    LogFile::appendEscaped(line, text, true, false);
    writeLines(line);
}
