// Reads the lines of a regular file (read only, no lock), each line whole
// however long it is, or only up to a bound on the file's size.
#pragma once

#include <cstdint>

#include "io/BufferedFile.h"
#include "io/LineReader.h"

class FileLineReader : public LineReader {
public:
    // FileNotFoundException for a missing file, IOException otherwise (also
    // for a FIFO, a device or a directory, which is not waited for, and
    // without followLinks for a symbolic link).
    explicit FileLineReader(const CString& path, bool followLinks = true);
    // As above, for a file of at most maxBytes: a larger one fails with an
    // IOException "<path> is larger than <maxBytes> bytes", before anything
    // is read when its size shows it, else (it grows) when the reading
    // passes the bound.
    FileLineReader(const CString& path, bool followLinks, int64_t maxBytes);
    // Reads the regular file open at fd (taken over) of that path and size,
    // bounded as above unless maxBytes is negative.
    FileLineReader(int fd, const CString& path, int64_t size, int64_t maxBytes);
    ~FileLineReader() override;

    bool readLine(String& line) override;
    // Closes the file; an IOException is swallowed.
    void close() override;

private:
    void open(const CString& path, bool followLinks);
    void adopt(int fd, int64_t size);
    [[noreturn]] void tooLarge() const;

    BufferedFile _file;
    String _path;
    int64_t _maxBytes;  // -1: no bound
};
