#include "io/FileLineReader.h"

#include "lang/Exception.h"

FileLineReader::FileLineReader(const CString& path)
{
    _file.open(path, 0, nullptr);
}

FileLineReader::~FileLineReader()
{
    close();
}

bool FileLineReader::readLine(String& line)
{
    return _file.getTextLine(line);
}

void FileLineReader::close()
{
    try {
        _file.close();
    } catch (const IOException&) {
    }
}
