/*
 * Streams stored content through a line splitter into a filter that throws EnoughException after
 * the first blank line. writeHeaders sends a plain message as one part spanning the whole content,
 * and a merge message as the parts listed in the recipient's "*parts" variable, expanded by the
 * merge stream for its syntax. The exception is the normal way out and is swallowed there.
 */
#include "spool/EmailFormatter.h"

#include "io/LineSplitter.h"
#include "spool/MergeOutputStream.h"
#include "spool/MergePartsIterator.h"

void EmailFormatter::JustHeadersFilter::write(const StringDsc& text)
{
    _out.write(text);
    // An empty piece does not count as text, so a blank line that arrives as an empty write and an
    // empty writeln still ends the headers.
    if (text.length > 0)
        _atBol = false;
}

void EmailFormatter::JustHeadersFilter::writeln(const StringDsc& text)
{
    _out.writeln(text);
    if (_atBol && text.length == 0)
        throw EnoughException();
    _atBol = true;
}

EmailFormatter::EmailFormatter(const Recipient* recipient, BufferedFile& file) : _recipient(recipient), _file(file)
{
    OV_ASSERT(!recipient->isReport);
    OV_ASSERT(!recipient->varsPurged());
}

void EmailFormatter::writeHeaders(LineWriter& out)
{
    JustHeadersFilter headers(out);
    LineSplitter splitter(headers);
    Ptr<Message> message = _recipient->message;
    const SpoolFile& f = message->spoolFile;
    try {
        if (!message->merge) {
            writePart(splitter, SpoolFile::MergePart{0, f.contentEnd - f.contentBegin});
        } else if (message->oldMerge) {
            OldMergeOutputStream merged(*_recipient, splitter);
            writeParts(merged);
        } else {
            MergeOutputStream merged(*_recipient, splitter);
            writeParts(merged);
        }
    } catch (const EnoughException&) {
    }
}

void EmailFormatter::writeParts(OutputStream& out)
{
    Ptr<StringObject> parts = _recipient->getVariable(SSTR("*parts"));
    OV_ASSERT(parts);
    const SpoolFile& f = _recipient->message->spoolFile;
    try {
        MergePartsIterator it(parts->getString());
        while (it.hasNext())
            writePart(out, f.getPart(static_cast<int>(it.next())));
    } catch (const ParseException& e) {
        throw RuntimeException(e.getMessage());
    }
}

void EmailFormatter::writePart(OutputStream& out, const SpoolFile::MergePart& part)
{
    const SpoolFile& f = _recipient->message->spoolFile;
    // Part offsets count from contentBegin, not from the start of the file.
    int64_t position = static_cast<int64_t>(f.contentBegin) + part.offset;
    f.seekIn(_file, position);
    int remaining = part.length;
    while (remaining > 0) {
        int n = readBlock(out, remaining);
        // The loop ends only if each block brings remaining down, so a part must lie wholly within
        // the content.
        OV_ASSERT_MSG(n > 0, "result=%d, offset=%d, file=%z", n, part.offset, &f.fileName);
        remaining -= n;
    }
}

int EmailFormatter::readBlock(OutputStream& out, int max)
{
    return _recipient->message->spoolFile.readContent(_file, out, max);
}
