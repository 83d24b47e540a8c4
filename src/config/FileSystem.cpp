#include "config/FileSystem.h"

#include "io/FileLineReader.h"

Ptr<LineReader> RealFileSystem::newLineReader(const CString& path)
{
    return Ptr<LineReader>(new FileLineReader(path));
}

Ptr<LineReader> RealFileSystem::newBoundedLineReader(const CString& path, int64_t maxBytes)
{
    return Ptr<LineReader>(new FileLineReader(path, true, maxBytes));
}

Ptr<File> RealFileSystem::newFile(const StringDsc& path)
{
    return Ptr<File>(new File(path));
}

Ptr<File> RealFileSystem::newFile(const Ptr<File>& parent, const StringDsc& name)
{
    return Ptr<File>(new File(Ptr<File const>(parent), name));
}
