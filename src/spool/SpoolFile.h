// The spool-file part of a message: where its file lies, the extent of its
// content and records, and the mail-merge part table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "io/BinaryReader.h"
#include "io/BinaryWriter.h"
#include "io/FileHandle.h"
#include "lang/Monitor.h"
#include "lang/String.h"

#include "lang/Exception.h"
#include "net/IllegalEmailArgumentException.h"

class SpoolLoc;
class SpoolDir;

// The failure of a spool-file read, write or update, with the status of its
// cause.
class SpoolFileIOException : public IOException {
public:
    using IOException::IOException;
};

// A message the spool format cannot hold: its content passes
// SpoolFormat::maxMessageSize, or its records would pass
// SpoolFormat::maxFileOffset. Raised before the message is complete.
class MessageTooLargeForSpoolException : public IllegalEmailArgumentException {
public:
    using IllegalEmailArgumentException::IllegalEmailArgumentException;
};

class BufferedFile;
class OutputStream;

class SpoolFile {
public:
    // A merge part: its number and its offset counted from contentBegin.
    struct MergePartItem {
        int number;
        int offset;
    };
    // A part's offset counted from contentBegin and its length.
    struct MergePart {
        int32_t offset;
        int32_t length;
    };

    SpoolFile() = default;
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // fileEnd, fileRecipients, unrecordedRecipients, contentBegin and
    // contentEnd 0; receiptSpoolNumber -1; merge parts dropped. Location,
    // directory, number, name, existence and handle are kept.
    void reset();

    // Records that part number begins at file offset position.
    void addPart(int number, int position);
    bool hasPart(int number) const;
    // The part numbers in ascending order.
    std::vector<uint32_t> partNumbers() const;
    // The part's offset counted from contentBegin, and its length.
    void getPart(int number, int& offset, int& length) const;
    MergePart getPart(int number) const
    {
        MergePart part;
        getPart(number, part.offset, part.length);
        return part;
    }
    bool hasPartList() const { return _partTable != nullptr; }
    int getPartCount() const { return _partTable ? static_cast<int>(_partTable->parts.size()) : 0; }
    int getContentLength() const;

    // The body of a parts record: (number, offset) uint32 pairs.
    void writeParts(BinaryWriter& out) const;
    unsigned writtenPartsLength() const { return 8u * static_cast<unsigned>(getPartCount()); }
    // Appends pairs until length bytes are consumed; a remainder shorter
    // than a pair is left unread.
    void readParts(BinaryReader& in, int length);
    // Cuts the regular file at path to length bytes (empties it by default)
    // through a descriptor opened without following a link; IOException for
    // anything else (a link, a device).
    static void truncateByName(const CString& path, int64_t length = 0);
    // Opens the regular file at path without following a link (O_NOFOLLOW,
    // then fstat); with create, a new file made exclusively and given
    // exactly mode. IOException "Error opening <path>" (FileNotFoundException
    // for a missing file).
    static void openFile(const CString& path, bool write, bool create, unsigned mode, FileHandle& handle);

    // "number:offset" items separated by one blank.
    String dbgGetParts() const;

    // Reading through a file open on this spool file; errors are
    // SpoolFileIOException with texts that name it.
    // Seeks to a file position; the error text is before, the position in
    // hexadecimal, after and the file name.
    void seekIn(BufferedFile& file, int64_t position, const char* before = "Error moving to offset 0x",
                const char* after = " of file ") const;
    // Copies up to max bytes from the file position to out and returns how
    // many; a file that ends first is an error too. Its text names
    // errorOffset unless that is negative.
    unsigned copyBlock(BufferedFile& file, OutputStream& out, unsigned max, int64_t errorOffset) const;
    // Up to max bytes of content from the file position (which lies within
    // the content) to out; their count, or -1 at contentEnd.
    int readContent(BufferedFile& file, OutputStream& out, int max) const;

    SpoolLoc* spoolLoc = nullptr;
    SpoolDir* spoolDir = nullptr;
    uint32_t spoolFileNo = 0xFFFFFFFFu;
    int receiptSpoolNumber = -1;
    bool fileExists = false;
    String fileName;
    int contentBegin = 0;
    int contentEnd = 0;
    // Held while records are appended, the file is truncated, or fileEnd and
    // fileRecipients change. Recursive, as a monitor is.
    mutable std::recursive_mutex updateLock;
    int fileRecipients = 0;
    // Live recipients held in memory only, because their records could not
    // be added; the file is not emptied while any is held.
    int unrecordedRecipients = 0;
    FileHandle handle;
    // Where the next record goes; 0 means the file is empty.
    int fileEnd = 0;
    // Retired by the spool store: released without touching file or number.
    bool retired = false;

private:
    // The parts in ascending order of offset, and the place of each part
    // number's first entry among them.
    struct PartTable {
        std::vector<MergePartItem> parts;
        std::unordered_map<int, size_t> index;
    };
    static constexpr size_t noPart = SIZE_MAX;

    // The table, made on first use.
    PartTable& partTable();
    // The place of the part of that number in the table, or noPart.
    size_t findPart(int number) const;

    // None until the message has a part list.
    std::unique_ptr<PartTable> _partTable;
};
