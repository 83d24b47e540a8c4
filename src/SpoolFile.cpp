/*
 * Keeps the in-memory map of one spool file: where its content begins and ends, and where each
 * merge part starts within that content. Parts are added in file order while the content end is
 * still unset, and are saved and loaded as pairs of number and offset. No part length is stored: a
 * part runs to the next part's offset or, for the last one, to the content end, so that end must
 * be set before lengths are asked for.
 */
#include "SpoolFile.h"

#include "EmailAddress.h"
#include "lang/Exception.h"
#include "lang/Format.h"

void SpoolFile::reset()
{
    fileEnd = 0;
    fileRecipients = 0;
    receiptSpoolNumber = -1;
    contentBegin = 0;
    contentEnd = 0;
    _hasParts = false;
    _parts.clear();
}

void SpoolFile::addPart(int number, int position)
{
    if (number < 1)
        throw IllegalEmailArgumentException("Illegal merge part number");
    if (position < 1)
        throw IllegalEmailArgumentException("Illegal offset for merge part");
    // Without a known content start the first part defines it: parts at 500 and 800 get the
    // offsets 0 and 300.
    if (contentBegin == 0)
        contentBegin = position;
    if (contentEnd != 0)
        throw IllegalStateException("Attempted to add a mailmerge part beyond the end of the content");
    _hasParts = true;
    for (const MergePartItem& p : _parts)
        if (p.number == number)
            throw IllegalEmailArgumentException("Duplicate part number");
    int offset = position - contentBegin;
    // Equal offsets pass and make the earlier part empty.
    if (!_parts.empty() && offset < _parts.back().offset)
        throw IllegalEmailArgumentException("Decreasing merge part offset detected");
    _parts.push_back(MergePartItem{number, offset});
}

bool SpoolFile::hasPart(int number) const
{
    if (number < 1)
        throw IllegalEmailArgumentException("Illegal merge part number");
    for (const MergePartItem& p : _parts)
        if (p.number == number)
            return true;
    return false;
}

void SpoolFile::getPart(int number, int& offset, int& length) const
{
    for (size_t i = 0; i < _parts.size(); ++i) {
        if (_parts[i].number != number)
            continue;
        // With offsets 0 and 300 and content from 500 to 1200, the lengths are 300 and 400.
        int next = i + 1 < _parts.size() ? _parts[i + 1].offset : contentEnd - contentBegin;
        offset = _parts[i].offset;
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
    for (const MergePartItem& p : _parts) {
        out.writeUint32(static_cast<unsigned>(p.number));
        out.writeUint32(static_cast<unsigned>(p.offset));
    }
}

void SpoolFile::readParts(BinaryReader& in, int length)
{
    // Set even when length holds no whole pair.
    _hasParts = true;
    // Whole pairs only: a damaged length is not read past, and the caller
    // finds the record's end not reached.
    for (int consumed = 0; length - consumed >= 8; consumed += 8) {
        int number = static_cast<int>(in.readUint32());
        int offset = static_cast<int>(in.readUint32());
        _parts.push_back(MergePartItem{number, offset});
    }
}

String SpoolFile::dbgGetParts() const
{
    String s;
    for (const MergePartItem& p : _parts) {
        if (s.length > 0)
            s.append(' ');
        Format(s, "%d:%d", p.number, p.offset);
    }
    return s;
}
