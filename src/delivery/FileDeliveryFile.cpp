/*
 * Carries one message into a file in one of two modes, told apart by _finalDir: empty for an
 * append, the target directory for a new file. A delivery calls appendTo or createNew, then write,
 * then close; discard takes the place of close after a failure, and the destructor discards a file
 * that is still open. An append first enters the file's identity in a process-wide set, which is
 * also the monitor that waiting workers sleep on.
 */
#include "delivery/FileDeliveryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lang/Exception.h"
#include "lib/status.h"
#include "util/HashMap.h"

namespace {

Ptr<HashSet> makeLockedFiles()
{
    return Ptr<HashSet>(new HashSet());
}

}  // namespace

Ptr<HashSet> FileDeliveryFile::lockedFiles()
{
    // A local static is initialized once, even when several workers arrive here together.
    static Ptr<HashSet> set = makeLockedFiles();
    return set;
}

FileDeliveryFile::FileDeliveryFile(PipeFile* file) : _bytes(0), _file(file ? file : new PipeFile()) {}

FileDeliveryFile::~FileDeliveryFile()
{
    try {
        // An exception leaving a destructor would end the process, so a failed discard is
        // swallowed.
        if (_file->isOpen())
            discard();
    } catch (const std::exception&) {
        // Closing below releases what is left.
    }
    delete _file;
    releaseLock();
}

void FileDeliveryFile::appendTo(const CString& path)
{
    try {
        PipeFile::FileName name(path.c_str());
        SafeDir folder = name.getParent().openFolder(true);
        // The same open folder serves the creation and the append, so both work in one directory.
        // The lock goes by file identity and not by path, so two names of one file share it.
        acquireLock(createIfMissing(folder, name));
        _file->appendTo(name, &folder);
        _bytes = 0;
        // Marks the append mode for close and discard; an earlier createNew may have left a
        // directory here.
        _finalDir = String();
    } catch (PipeException& e) {
        releaseLock();
        rethrow(e);
    }
}

void FileDeliveryFile::createNew(const CString& directory)
{
    _finalDir = directory;
    try {
        SafeDir folder = PipeFile::FileName(directory.c_str()).openFolder(true);
        PipeFile::AutoFileName name(directory.c_str(), ".tmp");
        _file->createNew(name, &folder);
        _bytes = 0;
    } catch (PipeException& e) {
        rethrow(e);
    }
}

void FileDeliveryFile::write(const StringDsc& text)
{
    try {
        _file->write(text.pointer, text.length);
        _bytes += text.length;
    } catch (PipeException& e) {
        rethrow(e);
    }
}

void FileDeliveryFile::close()
{
    try {
        // On disk before the message counts as delivered. A new file takes
        // its final name while still open and locked, so no reader of the
        // directory sees it complete under its ".tmp" name.
        _file->sync();
        if (!_finalDir.isEmpty()) {
            PipeFile::AutoFileName name(_finalDir.c_str(), ".msg");
            _file->rename(name);
        }
        _file->close();
        releaseLock();
    } catch (PipeException& e) {
        releaseLock();
        rethrow(e);
    }
}

void FileDeliveryFile::discard()
{
    try {
        // The cut needs the open file, so it comes before the close. A new file is unlinked below
        // instead.
        if (_file->isOpen() && _finalDir.isEmpty())
            _file->truncate(_file->getStartOffset());
        _file->close();
    } catch (PipeException& e) {
        try {
            _file->close();
        } catch (PipeException&) {
        }
        releaseLock();
        rethrow(e);
    }
    if (!_finalDir.isEmpty())
        _file->unlink();
    releaseLock();
}

Ptr<File::Id> FileDeliveryFile::createIfMissing(const SafeDir& folder, const PipeFile::FileName& path)
{
    const char* name = path.baseName();
    struct stat st;
    int error = 0;
    bool notRegular = false;
    int fd = folder.openFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600, st, error, notRegular);
    // Only the file's existence is wanted here, as the append opens it again. With EEXIST the file
    // was there already, and its identity is read below just the same.
    if (fd >= 0)
        ::close(fd);
    else if (error != EEXIST)
        throw IOException(String("Error opening ").append(path.c_str()), static_cast<uint32_t>(error));
    // A link or another kind of file is refused by the append itself.
    if (int failed = folder.statEntry(name, st))
        throw IOException(String("Error obtaining id for file ").append(path.c_str()), static_cast<uint32_t>(failed));
    return Ptr<File::Id>(File::Id::of(st));
}

void FileDeliveryFile::rethrow(PipeException& e)
{
    uint32_t status;
    switch (e.getCode()) {
    case 64: status = StatusDirPathTooLong; break;
    case 70: status = StatusFileAlreadyOpen; break;
    default: status = static_cast<uint32_t>(e.getError()); break;
    }
    throw IOException(StringDsc(e.what()), status);
}

void FileDeliveryFile::acquireLock(Ptr<File::Id> id)
{
    Ptr<HashSet> set = lockedFiles();
    Monitor::Synchronizer sync(*set);
    // Tested again after each wake-up: releaseLock wakes the waiters of every file, and another
    // worker may have taken this one first.
    while (set->contains(id))
        set->wait();
    set->add(id);
    _lock = id;
}

void FileDeliveryFile::releaseLock()
{
    // A repeated call does nothing, such as the destructor's after close.
    if (!_lock)
        return;
    Ptr<HashSet> set = lockedFiles();
    Monitor::Synchronizer sync(*set);
    set->remove(_lock);
    _lock = nullptr;
    set->notifyAll();
}
