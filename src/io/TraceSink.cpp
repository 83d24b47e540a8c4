#include "io/TraceSink.h"

#include "io/LogFile.h"

void TraceSink::writeEntry(const StringDsc& text)
{
    String line;
    LogFile::appendEscaped(line, text, true, false);
    write(line);
}
