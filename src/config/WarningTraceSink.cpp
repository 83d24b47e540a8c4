/*
 * Labels text as a warning with its context and passes it to another sink; a null target discards
 * it.
 */
#include "config/WarningTraceSink.h"

WarningTraceSink::WarningTraceSink(Ptr<TraceSink> target, const StringDsc& context)
    : _target(target), _context(context)
{
}

void WarningTraceSink::writeLines(const StringDsc& text)
{
    if (!_target)
        return;
    String line("WARNING (");
    line.append(_context).append(SSTR("): ")).append(text);
    _target->writeLines(line);
}
