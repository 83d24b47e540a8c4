/*
 * Edits header fields for delivery and, in DotFinder, turns lines into bytes ending in CR LF.
 * filter passes on or drops the fields that shouldFilter picks and notes what it saw, and
 * endOfHeaders uses those notes to add Message-ID and Date. reset clears the settings, so they
 * must be made after it and before the headers arrive.
 */
#include "spool/FinalHeaderFilter.h"

FinalHeaderFilter::FinalHeaderFilter(LineWriter& next) : AbstractHeaderFilter(next)
{
    // Gives the flags their first values, as the constructor has no initializers for them.
    reset();
}

void FinalHeaderFilter::reset()
{
    AbstractHeaderFilter::reset();
    _addMessageId = false;
    _messageIdSeen = false;
    _headersToRemove = nullptr;
    _dateSeen = false;
    _dateAction = SourceSettings::DATE_HEADER_NO;
    _dateText = StringDsc();
}

void FinalHeaderFilter::addMessageId(const StringDsc& prefix, uint64_t number, const StringDsc& hostName)
{
    _addMessageId = true;
    _messageId = prefix;
    _messageId.append('.');
    _messageId.appendHex(static_cast<unsigned long long>(number));
    _messageId.append('@');
    _messageId.append(hostName);
}

void FinalHeaderFilter::enableAddDate(SourceSettings::DateHeaderAction action, const StringDsc& dateText)
{
    _dateAction = action;
    _dateText = dateText;
}

bool FinalHeaderFilter::shouldFilter(const StringDsc& name) const
{
    if (_addMessageId && name.equalsIgnoreCase("Message-ID"))
        return true;
    if (removes(name))
        return true;
    return _dateAction != SourceSettings::DATE_HEADER_NO && name.equalsIgnoreCase("date");
}

void FinalHeaderFilter::filter(const StringDsc& name, const StringDsc&, const StringDsc& value)
{
    bool keep = !removes(name);
    if (_addMessageId && name.equalsIgnoreCase("Message-ID")) {
        _messageIdSeen = true;
    } else if (name.equalsIgnoreCase("Date")) {
        keep = _dateAction != SourceSettings::DATE_HEADER_OVERRIDE;
        _dateSeen = _dateAction == SourceSettings::DATE_HEADER_YES;
    }
    if (keep)
        writeField(name, value);
}

void FinalHeaderFilter::endOfHeaders()
{
    // A Message-ID named for removal is not added either.
    if (_addMessageId && !_messageIdSeen && !removes(SSTR("Message-ID"))) {
        String line("Message-ID: <");
        line.append(_messageId).append('>');
        _next.writeln(line);
    }
    // Under DATE_HEADER_OVERRIDE _dateSeen stays false even when a Date came in, so the new line
    // is written in both cases; under DATE_HEADER_YES a Date already present prevents it.
    if (!_dateSeen && _dateAction != SourceSettings::DATE_HEADER_NO) {
        String line("Date: ");
        line.append(_dateText);
        _next.writeln(line);
    }
}

void DotFinder::write(const StringDsc& text)
{
    if (text.length == 0)
        return;
    _atBol = false;
    _out.write(text);
}

void DotFinder::writeln(const StringDsc& text)
{
    write(text);
    // Set after write, which clears the flag for text that is not empty.
    _atBol = true;
    _out.write(SSTR("\r\n"));
}
