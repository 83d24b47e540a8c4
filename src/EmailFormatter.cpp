/*
 * Copies the header section of a recipient's message from its spool file to a writer, expanding
 * merge variables on the way. writeHeaders sets up the filters, writeParts walks the recipient's
 * part list, and writePart seeks to a part and calls readBlock until it is all out. They share one
 * file, whose position carries from the seek into readBlock. The copy normally stops when the
 * header filter throws EnoughException.
 */
#include "EmailFormatter.h"

#include "MergeOutputStream.h"
#include "MergePartsIterator.h"
#include "io/LineSplitter.h"
#include "lib/status.h"

void EmailFormatter::JustHeadersFilter::write(const StringDsc& text)
{
    // Empty text leaves the line-start state alone, so an empty write followed by an empty writeln
    // still counts as a blank line.
    _out.write(text);
    if (text.length > 0)
        _atBol = false;
}

void EmailFormatter::JustHeadersFilter::writeln(const StringDsc& text)
{
    _out.writeln(text);
    // The blank line has already been passed on, so the output includes the separator. Throwing
    // unwinds through the splitter and the read loops, which keeps the body from being read.
    if (_atBol && text.length == 0)
        throw EnoughException();
    _atBol = true;
}

EmailFormatter::EmailFormatter(const Recipient* recipient, BufferedFile& file) : _recipient(recipient), _file(file)
{
    // Reports are not handled here, and the merge needs the recipient's variables, "*parts" among
    // them, so they must not have been purged.
    OV_ASSERT(!recipient->isReport);
    OV_ASSERT(!recipient->varsPurged());
}

void EmailFormatter::writeHeaders(LineWriter& out)
{
    // Data runs through the merge stream, if there is one, then the splitter, then this filter. A
    // blank line that comes out of a variable's value therefore ends the headers too.
    JustHeadersFilter headers(out);
    LineSplitter splitter(headers);
    Ptr<Message> message = _recipient->message;
    const SpoolFile& f = message->spoolFile;
    try {
        if (!message->merge) {
            // Without a merge the whole content is one part at offset 0.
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
        // The parts go out in list order through one stream, so a reference begun in one part can
        // end in the next.
        while (it.hasNext())
            writePart(out, f.getPart(static_cast<int>(it.next())));
    } catch (const ParseException& e) {
        throw RuntimeException(e.getMessage());
    }
}

void EmailFormatter::writePart(OutputStream& out, const SpoolFile::MergePart& part)
{
    const SpoolFile& f = _recipient->message->spoolFile;
    // Part offsets count from the start of the content: with contentBegin 512 and offset 100 the
    // seek goes to 612.
    int64_t position = static_cast<int64_t>(f.contentBegin) + part.offset;
    try {
        _file.seek(position);
    } catch (const IOException& e) {
        String text("Error moving to offset 0x");
        text.appendHex(static_cast<unsigned long long>(position)).append(" of file ").append(f.fileName);
        throw SpoolFileIOException(text, e.getStatus());
    }
    int remaining = part.length;
    while (remaining > 0) {
        int n = readBlock(out, remaining);
        // readBlock returns -1 at the end of the content, so a part that reaches beyond it fails
        // here instead of looping on.
        OV_ASSERT_MSG(n > 0, "result=%d, offset=%d, file=%z", n, part.offset, &f.fileName);
        remaining -= n;
    }
}

int EmailFormatter::readBlock(OutputStream& out, int max)
{
    const SpoolFile& f = _recipient->message->spoolFile;
    int64_t position = _file.getPosition();
    OV_ASSERT_MSG(position >= f.contentBegin, "file=%z, contentBegin=%d, position=%d", &f.fileName, f.contentBegin,
                  static_cast<int>(position));
    OV_ASSERT_MSG(position <= f.contentEnd, "file=%z, contentEnd=%d, position=%d", &f.fileName, f.contentEnd,
                  static_cast<int>(position));
    if (position == f.contentEnd)
        return -1;
    int64_t left = f.contentEnd - position;
    // Stops at the end of the content even if the part claims more: max 1000 with 300 left asks
    // for 300.
    unsigned want = static_cast<unsigned>(max < left ? max : left);
    char* block = nullptr;
    unsigned length = 0;
    bool got;
    try {
        got = _file.getBlock(block, length, want);
    } catch (const IOException& e) {
        String text("Error reading message ");
        text.append(f.fileName).append(" at offset 0x").appendHex(static_cast<unsigned long long>(position));
        throw SpoolFileIOException(text, e.getStatus());
    }
    if (!got || length == 0) {
        // The file ends before its content does (shortened from outside).
        String text("Error reading message ");
        text.append(f.fileName).append(" at offset 0x").appendHex(static_cast<unsigned long long>(position));
        throw SpoolFileIOException(text, StatusEndOfFile);
    }
    out.write(StringDsc(block, static_cast<int32_t>(length)));
    // A block may be shorter than asked for; writePart subtracts this count and calls again.
    return static_cast<int>(length);
}
