/*
 * Keeps a message's merge parts and content extent, and does the opening, cutting and block
 * reading of its spool file. Parts are added while contentEnd is still 0; addPart fixes
 * contentBegin at the first one, and the later offsets count from there. A part's length is not
 * stored: getPart derives it from the next part's offset or from contentEnd, so it needs
 * contentEnd set. Content reads go from readContent through copyBlock, which turn a failed or
 * short read into a SpoolFileIOException naming the file.
 */
#include "spool/SpoolFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "config/EmailAddress.h"
#include "io/BufferedFile.h"
#include "io/OutputStream.h"
#include "lang/Exception.h"
#include "lang/Format.h"
#include "lib/status.h"

void SpoolFile::reset()
{
    fileEnd = 0;
    fileRecipients = 0;
    unrecordedRecipients = 0;
    receiptSpoolNumber = -1;
    contentBegin = 0;
    contentEnd = 0;
    // Without a table hasPartList answers false again, until addPart or readParts makes a new one.
    _partTable.reset();
}

SpoolFile::PartTable& SpoolFile::partTable()
{
    if (!_partTable)
        _partTable = std::make_unique<PartTable>();
    return *_partTable;
}

size_t SpoolFile::findPart(int number) const
{
    // A lookup must not create the table, or a mere hasPart would turn hasPartList true.
    if (!_partTable)
        return noPart;
    auto found = _partTable->index.find(number);
    return found == _partTable->index.end() ? noPart : found->second;
}

void SpoolFile::addPart(int number, int position)
{
    if (number < 1)
        throw IllegalEmailArgumentException("Illegal merge part number");
    // Position 0 is refused because a contentBegin of 0 means that the content has not begun.
    if (position < 1)
        throw IllegalEmailArgumentException("Illegal offset for merge part");
    if (contentBegin == 0)
        contentBegin = position;
    if (contentEnd != 0)
        throw IllegalStateException("Attempted to add a mailmerge part beyond the end of the content");
    PartTable& table = partTable();
    if (findPart(number) != noPart)
        throw IllegalEmailArgumentException("Duplicate part number");
    // With a first part at position 500, contentBegin is 500 and that part gets offset 0; a part
    // at 800 then gets 300.
    int offset = position - contentBegin;
    // An equal offset is accepted and makes the part before it empty. A smaller one would give
    // that part a negative length in getPart.
    if (!table.parts.empty() && offset < table.parts.back().offset)
        throw IllegalEmailArgumentException("Decreasing merge part offset detected");
    // The size before the push is the place the new item is about to take in parts.
    table.index.emplace(number, table.parts.size());
    table.parts.push_back(MergePartItem{number, offset});
}

bool SpoolFile::hasPart(int number) const
{
    if (number < 1)
        throw IllegalEmailArgumentException("Illegal merge part number");
    return findPart(number) != noPart;
}

std::vector<uint32_t> SpoolFile::partNumbers() const
{
    std::vector<uint32_t> numbers;
    if (!_partTable)
        return numbers;
    numbers.reserve(_partTable->parts.size());
    for (const MergePartItem& part : _partTable->parts)
        numbers.push_back(static_cast<uint32_t>(part.number));
    // The table is in order of offset, not of number: parts 3 and 1 may follow each other in the
    // content.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

void SpoolFile::getPart(int number, int& offset, int& length) const
{
    size_t at = findPart(number);
    if (at != noPart) {
        const std::vector<MergePartItem>& parts = _partTable->parts;
        // The last part runs to the end of the content. With contentBegin 500, contentEnd 1500 and
        // parts at offsets 0 and 300, the first has length 300 and the last 1000 - 300 = 700.
        int next = at + 1 < parts.size() ? parts[at + 1].offset : contentEnd - contentBegin;
        offset = parts[at].offset;
        length = next - offset;
        return;
    }
    String text;
    Format(text, "Merge part %d not found", number);
    throw NoSuchElementException(text);
}

int SpoolFile::getContentLength() const
{
    OV_ASSERT_MSG(contentEnd >= contentBegin, "file=%z, contentEnd=%d, contentBegin=%d", &fileName,
                  contentEnd, contentBegin);
    return contentEnd - contentBegin;
}

void SpoolFile::writeParts(BinaryWriter& out) const
{
    if (!_partTable)
        return;
    // Written in table order, which readParts keeps, so the pairs come back in the order getPart
    // relies on.
    for (const MergePartItem& p : _partTable->parts) {
        out.writeUint32(static_cast<unsigned>(p.number));
        out.writeUint32(static_cast<unsigned>(p.offset));
    }
}

void SpoolFile::readParts(BinaryReader& in, int length)
{
    // Made even when length holds no pair, so that a message with an empty part list still has
    // one.
    PartTable& table = partTable();
    // Whole pairs only: a damaged length is not read past, and the caller
    // finds the record's end not reached.
    for (int consumed = 0; length - consumed >= 8; consumed += 8) {
        int number = static_cast<int>(in.readUint32());
        int offset = static_cast<int>(in.readUint32());
        // A damaged file may name a part twice: the first one serves.
        table.index.emplace(number, table.parts.size());
        // A repeated number still takes a place in parts and bounds the part before it: from
        // (1,0), (1,100), (2,250) part 1 gets offset 0 and length 100, while getPartCount gives 3.
        table.parts.push_back(MergePartItem{number, offset});
    }
}

String SpoolFile::dbgGetParts() const
{
    String s;
    if (!_partTable)
        return s;
    for (const MergePartItem& p : _partTable->parts) {
        if (s.length > 0)
            s.append(' ');
        Format(s, "%d:%d", p.number, p.offset);
    }
    return s;
}

void SpoolFile::truncateByName(const CString& path, int64_t length)
{
    // O_NONBLOCK keeps the open from waiting when path names a FIFO.
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, because building the text may change errno.
        int error = errno;
        String text("Error truncating file ");
        text.append(path);
        if (error == ENOENT)
            throw FileNotFoundException(text, static_cast<uint32_t>(error));
        throw IOException(text, static_cast<uint32_t>(error));
    }
    // The type is checked on the descriptor, so the file that is checked is the file that is cut,
    // even if path is renamed meanwhile.
    struct stat st;
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if (::ftruncate(fd, static_cast<off_t>(length)) != 0)
        error = errno;
    ::close(fd);
    if (error != 0) {
        String text("Error truncating file ");
        text.append(path);
        throw IOException(text, static_cast<uint32_t>(error));
    }
}

void SpoolFile::openFile(const CString& path, bool write, bool create, unsigned mode, FileHandle& handle)
{
    int flags = write ? O_RDWR : O_RDONLY;
    if (create)
        flags |= O_CREAT | O_EXCL;
    struct stat st;
    int error;
    bool notRegular;
    int fd = openRegularFile(path.c_str(), flags, static_cast<mode_t>(mode), st, error, notRegular);
    // The umask may have taken bits from mode at creation: 0660 under umask 022 gives 0640, and
    // fchmod restores 0660.
    if (fd >= 0 && create && (st.st_mode & 07777) != mode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        error = errno;
        ::close(fd);
    }
    // error decides here, not fd: after a failed fchmod, fd still holds the number of a descriptor
    // already closed.
    if (error != 0) {
        String text("Error opening ");
        text.append(path);
        if (error == EINVAL)
            text.append(" (not a regular file)");
        if (error == ENOENT)
            throw FileNotFoundException(text, static_cast<uint32_t>(error));
        throw IOException(text, static_cast<uint32_t>(error));
    }
    handle.capture(fd, write ? FileCaptureWrite : 0);
}

void SpoolFile::seekIn(BufferedFile& file, int64_t position, const char* before, const char* after) const
{
    try {
        file.seek(position);
    } catch (const IOException& e) {
        String text(before);
        text.appendHex(static_cast<unsigned long long>(position)).append(after).append(fileName);
        throw SpoolFileIOException(text, e.getStatus());
    }
}

unsigned SpoolFile::copyBlock(BufferedFile& file, OutputStream& out, unsigned max, int64_t errorOffset) const
{
    char* block = nullptr;
    unsigned n = 0;
    bool got = false;
    // Stands when getBlock gives nothing without throwing; an exception puts its own status in its
    // place.
    uint32_t status = StatusEndOfFile;
    try {
        got = file.getBlock(block, n, max);
    } catch (const IOException& e) {
        status = e.getStatus();
    }
    // No block: an error, or the file ends before its content does
    // (shortened from outside).
    if (!got || n == 0) {
        String text("Error reading message ");
        text.append(fileName);
        if (errorOffset >= 0)
            text.append(" at offset 0x").appendHex(static_cast<unsigned long long>(errorOffset));
        throw SpoolFileIOException(text, status);
    }
    // Outside the try, so that a failure of out is not reported as a read error of the spool file.
    out.write(StringDsc(block, static_cast<int32_t>(n)));
    return n;
}

int SpoolFile::readContent(BufferedFile& file, OutputStream& out, int max) const
{
    int64_t position = file.getPosition();
    OV_ASSERT_MSG(position >= contentBegin, "file=%z, contentBegin=%d, position=%d", &fileName, contentBegin,
                  static_cast<int>(position));
    OV_ASSERT_MSG(position <= contentEnd, "file=%z, contentEnd=%d, position=%d", &fileName, contentEnd,
                  static_cast<int>(position));
    if (position == contentEnd)
        return -1;
    int64_t left = contentEnd - position;
    // Stops at contentEnd, since recipient records may follow it: at position 900 with contentEnd
    // 1000 and max 4096, 100 bytes are wanted.
    unsigned want = static_cast<unsigned>(max < left ? max : left);
    return static_cast<int>(copyBlock(file, out, want, position));
}
