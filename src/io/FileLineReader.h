// Reads the lines of a file (read only, no lock).
#pragma once

#include "io/BufferedFile.h"
#include "io/LineReader.h"

class FileLineReader : public LineReader {
public:
    // FileNotFoundException for a missing file, IOException otherwise.
    explicit FileLineReader(const CString& path);
    ~FileLineReader() override;

    bool readLine(String& line) override;
    // Closes the file; an IOException is swallowed.
    void close() override;

private:
    BufferedFile _file;
};
