/*
 * Stores messages in files named by hexadecimal number, inside numbered directories of one or more
 * locations, and tracks with two bitmaps per directory which numbers are in use and which files
 * exist. At start-up, initializePhase1 scans the disk into a load list, which the loader threads
 * of initializePhase2 empty through takeNextToLoad. Afterwards newMessage hands out an empty file
 * from the recycled list, from the reserve that a background thread fills, or from a fresh number.
 * When the last reference goes, DelMessage empties the file and returns its number, and Purge
 * later deletes surplus empty files. The lists, bitmaps and counters are shared under the store's
 * monitor, while most work on message files is done outside it.
 */
#include "spool/ov_spool.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>

#include "io/FileHandle.h"
#include "io/LogFile.h"
#include "lang/Format.h"
#include "lang/StringParser.h"
#include "lib/SystemInfo.h"
#include "lib/status.h"
#include "runtime/ov_thread.h"
#include "spool/RecipientBudget.h"
#include "spool/SpoolFormat.h"
#include "spool/ov_msgload.h"

OvSpool gSpool;
DumpSpoolCmd gDumpSpoolCmd;
PurgeSpoolCmd gPurgeCmd;

namespace {

void logException(const Exception& e)
{
    String text = e.toString();
    writeLog("%z", &text);
}

// The value of a name of at most eight hexadecimal digits; -1 otherwise.
int64_t hexName(const char* name, size_t length)
{
    // Eight digits give at most 0xFFFFFFFF, which an int64_t holds without overflow, so -1 cannot
    // be mistaken for a value.
    if (length == 0 || length > 8)
        return -1;
    int64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        try {
            // For "1A" the value goes 0, 1, then 1 * 16 + 10 = 26. A character that is no
            // hexadecimal digit raises ParseException and makes the whole name invalid.
            value = value * 16 + StringParser::hexNibble(name[i]);
        } catch (const ParseException&) {
            return -1;
        }
    }
    return value;
}

// The error number is passed in, not read from errno here, because callers may have closed a
// descriptor since the failure. It becomes the exception's status, which NewSpoolDirL returns to
// its caller.
[[noreturn]] void throwErrno(const char* text, const CString& path, int error)
{
    String message(text);
    message.append(path);
    throw IOException(message, static_cast<uint32_t>(error));
}

// A directory opened without following a link at its last component.
int openDirectory(const CString& path, bool followLink)
{
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    // A trailing slash would make the kernel follow a link at the end.
    String name(path);
    // The length test keeps "/" itself from shrinking to an empty name.
    while (name.length > 1 && name[name.length - 1] == '/')
        name.SetLength(name.length - 1);
    // An open interrupted by a signal is started again; other failures come back as a negative
    // descriptor with errno still set for the caller.
    int fd;
    do {
        fd = ::open(name.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Forces a directory's entries to disk; failures are logged.
void syncDirectory(const CString& path)
{
    // Links are followed here, since a configured location may itself be reached through one. If
    // the open fails, fsync is not called, so errno still belongs to the open.
    int fd = openDirectory(path, true);
    if (fd < 0 || ::fsync(fd) != 0) {
        int error = errno;
        writeLog("Error syncing directory %z, status = %m", &path, static_cast<unsigned>(error));
    }
    if (fd >= 0)
        ::close(fd);
}

// The entry names of the directory open at fd (which it takes over).
bool listDirectory(int fd, std::deque<String>& names, int& error)
{
    // On success the stream owns fd and closedir closes it. On failure fd still belongs to this
    // function, so it is closed here, after errno has been saved from being overwritten by close.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        error = errno;
        ::close(fd);
        return false;
    }
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is therefore cleared before each call, also after the string was stored, which may itself
    // change errno.
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        names.emplace_back(entry->d_name);
        errno = 0;
    }
    // Taken before closedir can change it. Names read before an error stay in the list, so a
    // caller must look at the result first.
    error = errno;
    ::closedir(dir);
    return error == 0;
}

}  // namespace

// Keeps the store's reserves of empty files filled.
class SpoolReserveThread : public OvThread {
public:
    // The file count covers the reserves of all locations together, because getMaxResources
    // reports it as the open files this thread may hold.
    SpoolReserveThread(OvSpool* spool, int files)
        : OvThread(String("Spool Reserve")), _spool(spool), _files(files)
    {
    }
    void run() override { _spool->runReserve(); }
    const Attributes* getAttributes() const override { return OvThread::threadAttr(ThreadClass::SpoolInit); }
    // One thread, the reserve's open files and a directory being synced.
    Resources getMaxResources() const override { return Resources(1, _files + 1, 1); }

private:
    OvSpool* _spool;
    int _files;
};

// -1 for the user or group means that the owner is left alone, which is also how fchown reads it.
// A negative minimum of free space turns the disk check off.
OvSpool::OvSpool()
    : _maxRecipients(0), _minFreeSpace(-1), _diskFull(false), _nLocs(0), _recycledShare(0), _nextLoc(0),
      _totalToLoad(0), _lastPercent(0), _uid(-1), _gid(-1), _queues(nullptr)
{
}

OvSpool::~OvSpool()
{
    // The reserve thread works on the locations and their lists, so it has to be gone before they
    // are released.
    stopReserve();
    releaseLocations();
    // Messages released after the store are deleted, their files left.
    if (Message::getReleaseHandler() == this)
        Message::setReleaseHandler(nullptr);
}

// Returns the locations to their unused state. The reserve thread must not be running. Recycled
// and reserved messages have no references and are deleted directly, without passing through
// DelMessage.
void OvSpool::releaseLocations()
{
    for (unsigned i = 0; i < maxLocations; ++i) {
        SpoolLoc& loc = _locations[i];
        while (Message* m = loc.recycled.First()) {
            loc.recycled.Unlink(m);
            m->spoolFile.handle.close();
            delete m;
        }
        // Reserved files are empty: they stay on disk.
        while (Message* m = loc.reserve.First()) {
            loc.reserve.Unlink(m);
            m->spoolFile.handle.close();
            delete m;
        }
        loc.dirs.Drop();
        loc.nFreeFiles = 0;
        loc.spreadTurn = 0;
        loc.noNewDirs = false;
        loc.dirExists = BitField<4096>();
        loc.nFiles = 0;
        loc.nFilesInUse = 0;
        loc.minFilesPurge = 0;
        loc.path = StringDsc();
    }
    // Messages still waiting to load are retired: their files stay.
    while (!_loadList.empty()) {
        // DelMessage looks at this mark first and then leaves the file as it is. Without it,
        // dropping the last reference would treat the message as finished and could empty a file
        // that was not loaded yet.
        _loadList.front()->spoolFile.retired = true;
        _loadList.pop_front();
    }
    for (LoadRetry& retry : _loadRetries)
        retry.message->spoolFile.retired = true;
    _loadRetries.clear();
    _nLocs = 0;
}

void OvSpool::clear()
{
    // Done before the monitor is taken: stopReserve joins the thread, and that thread needs the
    // monitor to finish.
    stopReserve();
    Monitor::Synchronizer sync(this);
    releaseLocations();
    _maxRecipients = 0;
    _minFreeSpace = -1;
    _diskFull = false;
    _nextLoc = 0;
    _totalToLoad = 0;
    _lastPercent = 0;
    _config = nullptr;
    _shutDown = false;
}

// An owner given here makes initializePhase1 skip its lookup of the service account. -1 for either
// number leaves that part of the ownership unchanged.
void OvSpool::setOwner(int uid, int gid)
{
    Monitor::Synchronizer sync(this);
    _uid = uid;
    _gid = gid;
    _ownerGiven = true;
}

void OvSpool::setQueues(SpoolQueues* queues)
{
    Monitor::Synchronizer sync(this);
    _queues = queues;
}

SpoolQueues* OvSpool::getQueues() const
{
    Monitor::Synchronizer sync(this);
    return _queues ? _queues : defaultSpoolQueues();
}

bool OvSpool::isDiskFull() const
{
    Monitor::Synchronizer sync(this);
    return _diskFull;
}

int OvSpool::getMaxRecipients() const
{
    Monitor::Synchronizer sync(this);
    return _maxRecipients;
}

// Gives the larger of two measures: recipients in the queues and files in use. With 40 files in
// use and 25 recipients queued the result is 40, so messages whose recipients are not queued yet
// still weigh in. The queues are asked after the monitor is released, to avoid holding it while
// they take their own locks.
int OvSpool::getTotalRecipientsInQueue() const
{
    int inUse = 0;
    SpoolQueues* queues;
    {
        Monitor::Synchronizer sync(this);
        for (unsigned i = 0; i < _nLocs; ++i)
            inUse += _locations[i].nFilesInUse;
        queues = _queues ? _queues : defaultSpoolQueues();
    }
    int queued = queues ? queues->getQueuedRecipients() : 0;
    return queued > inUse ? queued : inUse;
}

void OvSpool::logDiskState(bool full, int64_t freeBytes)
{
    String tail;
    if (_minFreeSpace < 0)
        tail = " (free bytes: no minimum)";
    else
        Format(tail, " (free bytes: %lld current, %lld minimum)", static_cast<long long>(freeBytes),
               static_cast<long long>(_minFreeSpace));
    if (full)
        writeLog("Message reception stopped due to insufficient space in the spool file system%z", &tail);
    else
        writeLog("Message reception resumed%z", &tail);
}

// Logs only when the state changes, so a disk that stays full gives one line and not one per
// message. If the minimum is removed while the disk counts as full, the next call clears the state
// and logs that reception resumed.
void OvSpool::checkDiskSpace()
{
    Monitor::Synchronizer sync(this);
    bool full = false;
    int64_t freeBytes = 0;
    if (_minFreeSpace >= 0) {
        // Free space is measured on the first location alone, so a minimum can be used only with a
        // single location.
        OV_ASSERT(_nLocs == 1);
        freeBytes = SystemInfo::getDiskFreeBytes(_locations[0].path);
        // Exactly the minimum still counts as enough.
        full = freeBytes < _minFreeSpace;
    }
    if (full != _diskFull) {
        logDiskState(full, freeBytes);
        _diskFull = full;
    }
}

// Makes a directory under the lowest free number. The monitor must be held. When loc has no number
// left, other locations are tried in turn and loc is changed to the one that had room. Returns 0
// with dir set, or a status with dir null.
uint32_t OvSpool::NewSpoolDirL(SpoolLoc*& loc, SpoolDir*& dir)
{
    OV_ASSERT(this->ownedByCurrentThread());
    dir = nullptr;
    int d = loc->dirExists.FindCleared(0);
    // Starts at 1 because loc itself has been tried. The search moves the same turn counter that
    // newMessage uses.
    for (unsigned tried = 1; d < 0 && tried < _nLocs; ++tried) {
        loc = &_locations[_nextLoc];
        _nextLoc = (_nextLoc + 1) % static_cast<int>(_nLocs);
        d = loc->dirExists.FindCleared(0);
    }
    if (d < 0)
        return StatusSpoolNoMoreSlots;
    String path(loc->path);
    path.append(SpoolFormat::dirName(static_cast<unsigned>(d))).append('/');
    try {
        // The path keeps its trailing slash for appending file names, while the directory is made
        // and opened under the name without it.
        String name(path.substring(0, path.length - 1));
        mkDir(name, _dirAttr);
        // Mode and owner go to the new directory itself, never through a
        // link put in its place.
        int fd = openDirectory(name, false);
        if (fd < 0)
            throwErrno("Error opening directory ", name, errno);
        // Made by this process: a folder of another user in its place is
        // left as it is, and its number is not used.
        struct stat st;
        String refusal;
        if (::fstat(fd, &st) == 0 && (refusal = foreignOwnerReason(st, _uid)).length > 0) {
            ::close(fd);
            writeLog("Skipping %z: %z", &path, &refusal);
            // Marking the number as taken makes the next call go on to another one instead of
            // meeting the same folder again.
            loc->dirExists.set(d);
            return EPERM;
        }
        int error = 0;
        // Exactly the configured mode, whatever the umask.
        if (_dirAttr)
            ::fchmod(fd, static_cast<mode_t>(_dirAttr->getMode()));
        // The error is kept until the descriptor is closed; throwing at once would leak it.
        if ((_uid != -1 || _gid != -1) && ::fchown(fd, static_cast<uid_t>(_uid), static_cast<gid_t>(_gid)) != 0)
            error = errno;
        ::close(fd);
        if (error != 0)
            throwErrno("Error changing owner of ", name, error);
        // Syncing the parent puts the new directory's entry on disk before files are placed in it.
        syncDirectory(loc->path);
    } catch (const IOException& e) {
        logException(e);
        return e.getStatus();
    }
    // The directory enters the list and the bitmap after the disk work has succeeded, so a failure
    // leaves no half-made entry behind.
    dir = new SpoolDir(loc, d, path);
    loc->dirs.Append(dir);
    loc->dirExists.set(d);
    return 0;
}

// Reserves a number and builds the message for it, without opening the file. The monitor must be
// held. An existing empty file is preferred to a new number, and loc may change when a new
// directory is made elsewhere. The result has no reference yet: it is given back with unallocateL
// or handed on in a Ptr.
uint32_t OvSpool::allocateL(SpoolLoc*& loc, Message*& message)
{
    OV_ASSERT(this->ownedByCurrentThread());
    SpoolDir* dir = nullptr;
    int number = -1;
    // An empty file on disk needs no create.
    if (loc->nFreeFiles > 0) {
        for (SpoolDir* d = loc->dirs.First(); d && !dir; d = loc->dirs.Next(d)) {
            // Looks for a number whose file exists but is not in use, which is an empty file left
            // by an earlier message.
            number = d->filesExists.FindSetNotIn(d->filesUsed);
            if (number >= 0)
                dir = d;
        }
        // The counter is a hint that saves the search when it is 0. Purging deletes files without
        // lowering it, so it can be too high; a search that finds nothing corrects it to 0.
        if (dir)
            loc->nFreeFiles--;
        else
            loc->nFreeFiles = 0;
    }
    if (!dir) {
        // New files are spread over several directories, so that creates
        // do not queue on one directory's lock.
        SpoolDir* room[spreadDirs];
        int n = 0;
        for (SpoolDir* d = loc->dirs.First(); d && n < spreadDirs; d = loc->dirs.Next(d))
            if (d->filesUsed.FindCleared(0) >= 0)
                room[n++] = d;
        // A new directory is needed when none has room. It is merely wanted when fewer than
        // spreadDirs have room, and then a free directory number and no earlier failure are
        // required.
        if (n == 0 || (n < spreadDirs && !loc->noNewDirs && loc->dirExists.FindCleared(0) >= 0)) {
            // A copy is passed because NewSpoolDirL may move it to another location even when it
            // fails; loc then stays with the directories collected in room.
            SpoolLoc* where = loc;
            uint32_t status = NewSpoolDirL(where, dir);
            if (status != 0) {
                if (n == 0)
                    return status;
                // Stays set until the locations are released, so an optional directory that cannot
                // be made is not tried again for each new file.
                loc->noNewDirs = true;  // logged once; the existing ones serve
            } else {
                loc = where;
            }
        }
        // Takes the directories in turn: with three of them, turns 0, 1, 2, 3 give entries 0, 1,
        // 2, 0. A directory just made is used directly instead.
        if (!dir)
            dir = room[loc->spreadTurn++ % static_cast<unsigned>(n)];
        number = dir->filesUsed.FindCleared(0);
    }
    Message* m = new Message();
    SpoolFile& f = m->spoolFile;
    f.spoolLoc = loc;
    f.spoolDir = dir;
    m->spoolDirNo = dir->number;
    f.spoolFileNo = static_cast<uint32_t>(number);
    f.fileExists = dir->filesExists[number];
    f.fileName = dir->path;
    f.fileName.append(SpoolFormat::fileName(static_cast<unsigned>(number)));
    // nFiles counts files on disk and numbers promised to a new file. An existing empty file is in
    // the count already.
    if (!f.fileExists)
        loc->nFiles++;
    dir->filesUsed.set(number);
    message = m;
    return 0;
}

// Undoes allocateL for a message that was not handed out. The monitor must be held. If the file
// did come into being, it is recorded as a free empty file, otherwise the count raised by
// allocateL is lowered again.
void OvSpool::unallocateL(Message* m)
{
    SpoolFile& f = m->spoolFile;
    int number = static_cast<int>(f.spoolFileNo);
    f.handle.close();
    f.spoolDir->filesUsed.clear(number);
    f.spoolDir->filesExists.set(number, f.fileExists);
    if (f.fileExists)
        f.spoolLoc->nFreeFiles++;
    else
        f.spoolLoc->nFiles--;
    delete m;
}

// Opens the message's file for writing and creates it if needed; created tells the caller whether
// the directory has a new entry to sync. Called without the monitor, as it may wait for the disk.
void OvSpool::openNewFile(Message* m, bool& created)
{
    SpoolFile& f = m->spoolFile;
    unsigned mode = _fileAttr ? _fileAttr->getMode() : 0660;
    created = false;
    try {
        SpoolFile::openFile(f.fileName, true, !f.fileExists, mode, f.handle);
        created = !f.fileExists;
    } catch (const FileNotFoundException& e) {
        // The bitmap said the file was there, but it has gone from the disk, so it is created
        // after all. For a file that was to be created anyway, the error is passed on.
        if (!f.fileExists)
            throw;
        writeLog("Re-creating file %z", &f.fileName);
        SpoolFile::openFile(f.fileName, true, true, mode, f.handle);
        created = true;
    }
    f.fileExists = true;
    // Ownership is set just for a file made here. A failure is logged and the file is used all the
    // same.
    if (created && (_uid != -1 || _gid != -1) &&
        ::fchown(f.handle.getFd(), static_cast<uid_t>(_uid), static_cast<gid_t>(_gid)) != 0) {
        unsigned error = static_cast<unsigned>(errno);
        writeLog("Error changing owner of %z, status = %m", &f.fileName, error);
    }
}

// A location is low when under three quarters of the target, rounded up: with a target of 32 the
// limit is 32 - 8 = 24, so refilling starts at 23. The gap lets files be made in batches instead
// of one for each file taken. The monitor must be held.
bool OvSpool::reserveLowL() const
{
    for (unsigned i = 0; i < _nLocs; ++i)
        if (static_cast<int>(_locations[i].reserve.Count()) < _reserveTarget - _reserveTarget / 4)
            return true;
    return false;
}

int OvSpool::getReserveCount() const
{
    Monitor::Synchronizer sync(this);
    int n = 0;
    for (unsigned i = 0; i < _nLocs; ++i)
        n += static_cast<int>(_locations[i].reserve.Count());
    return n;
}

void OvSpool::startReserve(int perLocation)
{
    Ptr<SpoolReserveThread> thread;
    {
        // A second call, or one without locations, changes nothing. The second test also protects
        // the division below.
        Monitor::Synchronizer sync(this);
        if (_reserveThread || _nLocs == 0)
            return;
        int share = defaultReserve / static_cast<int>(_nLocs);
        // Without an explicit number, the default is divided among the locations, but not below
        // 32: a share of 10 becomes 32.
        _reserveTarget = perLocation > 0 ? perLocation : (share > 32 ? share : 32);
        _reserveStatus = 0;
        _reserveWanted = false;
        thread = new SpoolReserveThread(this, _reserveTarget * static_cast<int>(_nLocs));
        _reserveThread = thread;
    }
    try {
        gOvThreads.start(Ptr<Thread>(thread.get()));
    } catch (...) {
        // A target left above 0 without a thread would make newMessage wait for files that nobody
        // makes.
        Monitor::Synchronizer sync(this);
        _reserveThread = nullptr;
        _reserveTarget = 0;
        throw;
    }
}

// Stops the reserve thread and waits for its end. The monitor must not be held by the caller,
// since the thread takes it once more on its way out. Reserved files stay in their lists.
void OvSpool::stopReserve()
{
    Ptr<SpoolReserveThread> thread;
    {
        Monitor::Synchronizer sync(this);
        thread = _reserveThread;
        _reserveThread = nullptr;
        // A target of 0 is the stop signal, both for the thread and for callers waiting in
        // newMessage; notifyAll wakes them to see it.
        _reserveTarget = 0;
        notifyAll();
    }
    if (thread) {
        thread->interrupt();
        thread->join();
    }
}

// Body of the reserve thread, in rounds of three steps: numbers are allocated under the monitor,
// files are created and their directories synced without it, and the finished messages are
// published under it. The slow disk work thus does not hold up other users of the store.
void OvSpool::runReserve()
{
    std::vector<Message*> batch;
    try {
        for (;;) {
            batch.clear();
            {
                Monitor::Synchronizer sync(this);
                // Nothing is made before the first message asks for a file.
                while (_reserveTarget > 0 && (!_reserveWanted || !reserveLowL()))
                    wait();
                if (_reserveTarget == 0)
                    break;
                for (unsigned i = 0; i < _nLocs; ++i) {
                    for (int k = static_cast<int>(_locations[i].reserve.Count()); k < _reserveTarget; ++k) {
                        // Set anew for each file because allocateL may move it to another
                        // location. Such a file later joins the reserve of the location it really
                        // lies in.
                        SpoolLoc* loc = &_locations[i];
                        Message* m = nullptr;
                        uint32_t status = allocateL(loc, m);
                        if (status != 0) {
                            // Kept for newMessage, which reports this status and path instead of
                            // waiting. The break ends the work on this location; the others are
                            // still filled.
                            _reserveStatus = status;
                            _reserveFailure = _locations[i].path;
                            break;
                        }
                        batch.push_back(m);
                    }
                }
            }
            // Files are made without the monitor; each directory that got a
            // new entry is synced once before any of its files is handed out.
            std::vector<SpoolDir*> touched;
            uint32_t failure = 0;
            String failedName;
            for (Message*& m : batch) {
                bool created = false;
                try {
                    openNewFile(m, created);
                } catch (const IOException& e) {
                    failure = e.getStatus();
                    failedName = m->spoolFile.fileName;
                    // The number was thought to be new, yet a file of that name exists. Its
                    // content is unknown, so it is neither opened nor emptied.
                    bool taken = !m->spoolFile.fileExists && failure == EEXIST;
                    if (taken) {
                        uint32_t status = failure;
                        writeLog("Skipping file %z (open status = %m)", &m->spoolFile.fileName, status);
                        m->spoolFile.fileExists = true;
                    }
                    Monitor::Synchronizer sync(this);
                    if (taken) {
                        // Out of use until the next start, like a retired file.
                        m->spoolFile.spoolLoc->nFilesInUse++;
                        // Deleted without unallocateL, so the bit in filesUsed stays set and the
                        // number is not given out again.
                        delete m;
                    } else {
                        unallocateL(m);
                    }
                    // The empty slot makes the publishing loop below pass over this entry.
                    m = nullptr;
                    continue;
                }
                if (created && std::find(touched.begin(), touched.end(), m->spoolFile.spoolDir) == touched.end())
                    touched.push_back(m->spoolFile.spoolDir);
            }
            // One sync per directory covers all files the round created in it: 32 files spread
            // over 4 directories cost 4 syncs.
            for (SpoolDir* dir : touched)
                syncDirectory(dir->path);
            bool pause;
            {
                Monitor::Synchronizer sync(this);
                for (Message* m : batch)
                    if (m)
                        m->spoolFile.spoolLoc->reserve.Append(m);
                if (failure != 0) {
                    _reserveStatus = failure;
                    _reserveFailure = failedName;
                } else if (!batch.empty()) {
                    _reserveStatus = 0;
                }
                pause = _reserveStatus != 0;
                notifyAll();
                // A failing disk is tried again after a pause.
                if (pause && _reserveTarget > 0)
                    wait(1000);
            }
        }
    } catch (const InterruptedException&) {
    }
    // Also reached by an interrupt. With the target at 0, callers still waiting for the reserve go
    // on to allocate a file themselves.
    Monitor::Synchronizer sync(this);
    _reserveTarget = 0;
    notifyAll();
}

// Hands out a message with an empty, open file. Unless NoLimits is given, the recipient and disk
// limits are checked first. The sources are tried from cheapest to dearest: a recycled file that
// is still open, a reserved one, then a number from allocateL whose file is opened here. Failures
// are thrown as SpoolFileIOException with a status.
Ptr<Message> OvSpool::newMessage(unsigned flags)
{
    Message* m = nullptr;
    bool created = false;
    SpoolLoc* loc;
    {
        Monitor::Synchronizer sync(this);
        OV_ASSERT(_nLocs > 0);
        // Locations take turns, which spreads new messages over them.
        loc = &_locations[_nextLoc];
        _nextLoc = (_nextLoc + 1) % static_cast<int>(_nLocs);
    }
    // The queue total is taken without the monitor: the queues never wait
    // for the store while they hold their own locks. The budget adds the
    // recipients of messages still being received.
    int total = 0;
    if (!(flags & NoLimits))
        total = static_cast<int>(std::max<int64_t>(getTotalRecipientsInQueue(), RecipientBudget::shared().count()));
    {
        Monitor::Synchronizer sync(this);
        if (!(flags & NoLimits)) {
            // Reaching the maximum is enough to refuse: with a limit of 1000, a total of 999
            // passes and 1000 does not.
            if (total >= _maxRecipients) {
                String text;
                Format(text, "Maximum number of recipients reached (%d in queue)", total);
                throw SpoolFileIOException(text, StatusSpoolAtMaxRcpts);
            }
            checkDiskSpace();
            if (_diskFull)
                throw SpoolFileIOException(SSTR("Insufficient disk space in spool"), StatusSpoolDiskFull);
        }
        if (Message* r = loc->recycled.First()) {
            OV_ASSERT(loc == r->spoolFile.spoolLoc);
            loc->recycled.Unlink(r);
            m = r;
        } else if (_reserveTarget > 0 && Thread::getCurrentThread()) {
            // Reception never creates a file while the reserve is kept (a
            // thread outside the library's cannot wait and makes its own).
            _reserveWanted = true;
            // The target is tested again after each wait, because stopReserve may set it to 0
            // meanwhile. The loop then ends with no message, and allocateL below serves the
            // caller.
            while (_reserveTarget > 0 && loc->reserve.IsEmpty()) {
                // A known failure is reported at once, so callers do not hang while the disk keeps
                // failing.
                if (_reserveStatus != 0) {
                    String text("Unable to create new spool file (");
                    text.append(_reserveFailure).append(')');
                    throw SpoolFileIOException(text, _reserveStatus);
                }
                notifyAll();
                wait(1000);
            }
            m = loc->reserve.First();
            if (m) {
                loc->reserve.Unlink(m);
                // Wakes the reserve thread once the stock falls below its limit, not for each file
                // taken.
                if (reserveLowL())
                    notifyAll();
            }
        }
        if (!m) {
            uint32_t status = allocateL(loc, m);
            if (status != 0)
                throw SpoolFileIOException(SSTR("Unable to obtain new spool directory"), status);
        }
        // Read again from the message, as allocateL may have used another location.
        loc = m->spoolFile.spoolLoc;
        // The bit was cleared when a recycled message was released and must be set again. For the
        // other sources it is set already.
        m->spoolFile.spoolDir->filesUsed.set(static_cast<int>(m->spoolFile.spoolFileNo));
        loc->nFilesInUse++;
        m->maxSpoolRecipients = (flags & NoLimits) ? -1 : _maxRecipients;
    }

    // From here the reference count rules the message: dropping the last reference leads to
    // DelMessage, which gives the number back.
    Ptr<Message> result(m);
    SpoolFile& f = m->spoolFile;
    // Recycled and reserved files arrive open and need neither a create nor a sync here.
    if (!f.handle.isOpen()) {
        try {
            openNewFile(m, created);
        } catch (const IOException& e) {
            // A file already stands under a number believed free. The message is retired, so the
            // file is left untouched and its number stays in use. The repeated call therefore gets
            // a different file.
            if (!f.fileExists && e.getStatus() == EEXIST) {
                uint32_t status = e.getStatus();
                writeLog("Skipping file %z (open status = %m)", &f.fileName, status);
                f.fileExists = true;
                IgnoreMessage(result);
                return newMessage(flags);
            }
            result = nullptr;  // given back: the number is free again
            String text("Unable to create new spool file (");
            text.append(f.fileName).append(')');
            throw SpoolFileIOException(text, e.getStatus());
        }
        // The new entry is on disk before any message relies on it.
        if (created)
            syncDirectory(f.spoolDir->path);
    }
    f.receiptSpoolNumber = f.spoolLoc->number;
    return result;
}

// Makes the file empty so that its number can serve again. If truncating fails, the file is
// deleted instead. I/O errors are logged and not thrown, and fileEnd is 0 afterwards in either
// case.
void MarkFileEmpty(Message* message)
{
    SpoolFile& f = message->spoolFile;
    // Nothing has been written, so the disk is not touched.
    if (f.fileEnd == 0)
        return;
    OV_ASSERT(f.fileExists);
    try {
        if (f.handle.isOpen()) {
            try {
                f.handle.seek(0);
                f.handle.truncate();
            } catch (const IOException&) {
                // With the handle closed, DelMessage cannot put this message on the recycled list.
                f.handle.close();
                throw;
            }
        } else {
            SpoolFile::truncateByName(f.fileName);
        }
    } catch (const IOException& e) {
        uint32_t status = e.getStatus();
        writeLog("Error truncating file %z, status = %m", &f.fileName, status);
        try {
            deleteFile(f.fileName);
        } catch (const IOException& d) {
            logException(d);
        }
        // Set even if the deletion failed as well. The next use of the number then tries to create
        // the file, and newMessage skips it if it turns out to exist.
        f.fileExists = false;
    }
    f.fileEnd = 0;
}

// Lets go of a message while leaving its file alone. The caller must hold the sole reference, so
// that clearing p releases the message at once. DelMessage then returns early, and the number
// stays in use.
void OvSpool::IgnoreMessage(Ptr<Message>& p)
{
    OV_ASSERT(p->getRefCount() == 1);
    p->spoolFile.retired = true;
    p = nullptr;
}

void OvSpool::shutdown()
{
    // From now on DelMessage leaves files as they are, so messages released while the process ends
    // are found again by the next start-up scan.
    _shutDown = true;
}

// Takes over a message whose last reference is gone. Its file is left alone, deleted, kept open
// for reuse, or closed as a free empty file. In each case either the message object is deleted or
// the recycled list owns it.
void OvSpool::DelMessage(Message* m)
{
    OV_ASSERT_MSG(m->getRefCount() == 0, "fileName=\"%z\", _refCount=%d, fileRecipients=%d", &m->spoolFile.fileName,
                  m->getRefCount(), m->spoolFile.fileRecipients);
    SpoolFile& f = m->spoolFile;
    if (f.retired || !f.spoolLoc || _shutDown) {
        f.handle.close();
        delete m;
        return;
    }
    SpoolLoc* loc = f.spoolLoc;
    // The bitmaps cover numbers 0 to 4095. Higher ones can come from the start-up scan; they have
    // no bit to mark them free, so their files are deleted instead of being kept for reuse.
    if (f.spoolFileNo >= 4096) {
        {
            Monitor::Synchronizer sync(this);
            loc->nFiles--;
            loc->nFilesInUse--;
        }
        f.handle.close();
        if (f.fileExists) {
            try {
                deleteFile(f.fileName);
            } catch (const IOException& e) {
                logException(e);
            }
        }
        delete m;
        return;
    }
    // Runs before the monitor is taken, since truncating may wait for the disk. The number is
    // still marked as used, so nobody else can get this file meanwhile.
    MarkFileEmpty(m);
    Monitor::Synchronizer sync(this);
    SpoolDir* dir = f.spoolDir;
    int number = static_cast<int>(f.spoolFileNo);
    loc->nFilesInUse--;
    dir->filesUsed.clear(number);
    if (f.handle.isOpen()) {
        OV_ASSERT(f.fileExists);
        // An open file is kept while the location is below its share. Its next user saves the
        // open, and nFiles is unchanged because the file stays on disk.
        if (static_cast<int>(loc->recycled.Count()) < _recycledShare) {
            m->reset();
            loc->recycled.Prepend(m);
            return;
        }
        f.handle.close();
    }
    // Either the file went away when emptying it failed, or it remains as a free empty file for
    // allocateL to find.
    if (!f.fileExists)
        loc->nFiles--;
    else
        loc->nFreeFiles++;
    dir->filesExists.set(number, f.fileExists);
    delete m;
}

// Turns a recycled message into a plain free file: the handle is closed and the file stays on
// disk, now recorded in filesExists. The monitor must be held.
void OvSpool::destroyRecycledL(SpoolLoc& loc, Message* m)
{
    SpoolFile& f = m->spoolFile;
    loc.recycled.Unlink(m);
    f.handle.close();
    OV_ASSERT(!f.spoolDir->filesUsed[static_cast<int>(f.spoolFileNo)]);
    f.spoolDir->filesExists.set(static_cast<int>(f.spoolFileNo), f.fileExists);
    if (f.fileExists)
        loc.nFreeFiles++;
    delete m;
}

// Deletes the empty files above the highest number in use and leaves gaps below it alone. Returns
// true when there was something to purge, even if deletions failed, so Purge compares nFiles as
// well.
bool OvSpool::PurgeSpoolDirL(SpoolLoc* loc, SpoolDir* dir)
{
    OV_ASSERT(this->ownedByCurrentThread());
    if (dir->filesUsed[4095])
        return false;
    int firstUnused = 4096;
    // Walks down from the top to the last number in use. If 0x12 is the highest in use,
    // firstUnused ends as 0x13; with none in use it ends as 0.
    for (int n = 4095; n >= 0 && !dir->filesUsed[n]; --n)
        firstUnused = n;
    if (firstUnused > 4095 || dir->filesExists.FindSet(firstUnused) < 0) {
        // Recycled files above the last number in use count as well.
        bool recycledAbove = false;
        for (Message* m = loc->recycled.First(); m; m = loc->recycled.Next(m))
            if (m->spoolFile.spoolDir == dir && static_cast<int>(m->spoolFile.spoolFileNo) >= firstUnused)
                recycledAbove = true;
        if (!recycledAbove)
            return false;
    }
    writeLog("Purging %z (firstUnused=0x%X)", &dir->path, static_cast<unsigned>(firstUnused));
    // Recycled messages go first: that closes their handles and sets their bits in filesExists, so
    // the loop below deletes their files too.
    for (Message* m = loc->recycled.First(); m;) {
        // Fetched beforehand because destroyRecycledL deletes m.
        Message* next = loc->recycled.Next(m);
        if (m->spoolFile.spoolDir == dir && static_cast<int>(m->spoolFile.spoolFileNo) >= firstUnused)
            destroyRecycledL(*loc, m);
        m = next;
    }
    // The test against 4095 keeps the search from starting beyond the end of the bitmap.
    for (int n = dir->filesExists.FindSet(firstUnused); n >= 0; n = n < 4095 ? dir->filesExists.FindSet(n + 1) : -1) {
        OV_ASSERT(!dir->filesUsed[n]);
        String name(dir->path);
        name.append(SpoolFormat::fileName(static_cast<unsigned>(n)));
        try {
            deleteFile(name);
            dir->filesExists.clear(n);
            // A file that is already missing is counted out in the same way as a deleted one.
            // After another error the bit and the count stay, so a later purge tries again.
            loc->nFiles--;
        } catch (const FileNotFoundException&) {
            dir->filesExists.clear(n);
            loc->nFiles--;
        } catch (const IOException& e) {
            logException(e);
        }
    }
    return true;
}

// Ends after the first directory in which files were really deleted, so the monitor is not held
// for the whole store. Locations with fewer files than minFilesPurge are passed over. Callers
// repeat it until it returns false.
bool OvSpool::Purge()
{
    Monitor::Synchronizer sync(this);
    for (unsigned i = 0; i < _nLocs; ++i) {
        SpoolLoc& loc = _locations[i];
        if (loc.nFiles < loc.minFilesPurge)
            continue;
        for (SpoolDir* d = loc.dirs.First(); d; d = loc.dirs.Next(d)) {
            int before = loc.nFiles;
            if (PurgeSpoolDirL(&loc, d) && loc.nFiles < before)
                return true;
        }
    }
    return false;
}

// Repeats Purge and adds up the drop in nFiles. The monitor is free between the steps, so files
// created or released by other threads meanwhile can shift the returned number.
int OvSpool::PurgeAll()
{
    int deleted = 0;
    for (;;) {
        int before = 0;
        int after = 0;
        {
            Monitor::Synchronizer sync(this);
            for (unsigned i = 0; i < _nLocs; ++i)
                before += _locations[i].nFiles;
        }
        if (!Purge())
            break;
        {
            Monitor::Synchronizer sync(this);
            for (unsigned i = 0; i < _nLocs; ++i)
                after += _locations[i].nFiles;
        }
        if (after >= before)
            break;  // a pass that deleted nothing would repeat for ever
        deleted += before - after;
    }
    return deleted;
}

void OvSpool::reloadConfig(Ptr<OvConfig const> config)
{
    Monitor::Synchronizer sync(this);
    if (_nLocs > 0) {
        // The configured total is divided among the locations and rounded down: 100 files over 3
        // locations give 33 each.
        _recycledShare = config->getSpoolMaxRecycledFiles() / static_cast<int>(_nLocs);
        for (unsigned i = 0; i < _nLocs; ++i) {
            SpoolLoc& loc = _locations[i];
            // A smaller share takes effect at once; the surplus files are closed but remain on
            // disk as free files.
            while (static_cast<int>(loc.recycled.Count()) > _recycledShare)
                destroyRecycledL(loc, loc.recycled.First());
        }
    }
    // Applied by the next checkDiskSpace. The maximum number of recipients is not changed here and
    // keeps the value from start-up.
    _minFreeSpace = config->getSpoolMinFreeSpace();
    _config = config;
}

// Builds the store from the disk in two passes: first the directories of each location, then the
// files in them. It then arranges the load order and sets the limits. On failure it returns false
// with errorText set, and the files found are left in place. Message contents are not read here.
bool OvSpool::initializePhase1(String& errorText, Ptr<OvConfig const> config)
{
    Monitor::Synchronizer sync(this);
    writeLog("Spool initialization starting");
    releaseLocations();
    _dirAttr = config->getMode0770();
    _fileAttr = config->getMode0660();
    _config = config;
    // Installed before the scan creates messages, so their release is handled by DelMessage.
    Message::setReleaseHandler(this);
    if (!_ownerGiven) {
        // If the account does not exist, the number stays as it was; while both are -1, ownership
        // is neither checked nor changed.
        if (struct passwd* pw = ::getpwnam("orvn"))
            _uid = static_cast<int>(pw->pw_uid);
        if (struct group* gr = ::getgrnam("orvn"))
            _gid = static_cast<int>(gr->gr_gid);
    }
    std::deque<Ptr<Message>> found[maxLocations];
    try {
        int index = 0;
        for (const SpoolLocSettings* s = config->getSpoolLocations().First(); s;
             s = config->getSpoolLocations().Next(s), ++index) {
            if (_nLocs >= maxLocations) {
                errorText = StringDsc();
                Format(errorText, "Too many spool locations configured, at most %d allowed",
                       static_cast<int>(maxLocations));
                // The value means nothing: the throw leads to the common clean-up at the end of
                // the scan, and errorText carries the reason.
                throw 0;
            }
            SpoolLoc& loc = _locations[_nLocs++];
            loc.path = s->directory->getPath();
            if (!loc.path.endsWith("/"))
                loc.path.append('/');
            loc.number = index;
            loc.nFiles = 0;
            loc.nFilesInUse = 0;
            loc.minFilesPurge = static_cast<int>(s->fileLimit);
            std::deque<String> names;
            int error = 0;
            int fd = openDirectory(loc.path, true);
            if (fd < 0 || !listDirectory(fd, names, error)) {
                // errno counts only if the open failed; otherwise listDirectory has already filled
                // in error.
                if (fd < 0)
                    error = errno;
                errorText = StringDsc();
                Format(errorText, "Error reading directory %z, status = %m", &loc.path, static_cast<unsigned>(error));
                throw 0;
            }
            for (const String& name : names) {
                int64_t number = hexName(name.pointer, static_cast<size_t>(name.length));
                if (number < 0)
                    continue;
                // A directory needs a bit in dirExists, which has 4096 of them, so higher numbers
                // cannot be managed.
                if (number >= 4096) {
                    writeLog("Warning: directory %z%z ignored", &loc.path, &name);
                    continue;
                }
                String path(loc.path);
                path.append(name).append('/');
                SpoolDir* dir = new SpoolDir(&loc, static_cast<int>(number), path);
                loc.dirs.Append(dir);
                loc.dirExists.set(static_cast<int>(number));
            }
        }
        OV_ASSERT(this->_nLocs > 0);
        _recycledShare = config->getSpoolMaxRecycledFiles() / static_cast<int>(_nLocs);
        _nextLoc = 0;

        for (unsigned i = 0; i < _nLocs; ++i) {
            SpoolLoc& loc = _locations[i];
            writeLog("Spool %z", &loc.path);
            for (SpoolDir* dir = loc.dirs.First(), *next = nullptr; dir; dir = next) {
                // Fetched first because a refused directory is unlinked and deleted in this pass.
                next = loc.dirs.Next(dir);
                // A spool directory is never reached through a link; one that
                // is refused is skipped, and its number stays taken.
                int fd = openDirectory(dir->path, false);
                std::deque<String> names;
                int error = 0;
                String refusal;
                if (fd < 0) {
                    error = errno;
                    // These two cases mean that the entry is not a real directory, and it is
                    // skipped. Other open errors reach the test below and stop the start.
                    if (error == ELOOP || error == ENOTDIR)
                        refusal = error == ELOOP ? "a symbolic link" : "not a directory";
                } else if (_uid != -1 || _gid != -1) {
                    // As a file: only root's or the service user's own is
                    // taken over.
                    struct stat st;
                    // fchown is called only if the user or group differs from the wanted one. Its
                    // failure stops the start, unlike a refused owner, which just skips the
                    // directory.
                    if (::fstat(fd, &st) == 0 && (refusal = foreignOwnerReason(st, _uid)).length == 0 &&
                        ((_uid != -1 && static_cast<int>(st.st_uid) != _uid) ||
                         (_gid != -1 && static_cast<int>(st.st_gid) != _gid)) &&
                        ::fchown(fd, static_cast<uid_t>(_uid), static_cast<gid_t>(_gid)) != 0) {
                        int e = errno;
                        ::close(fd);
                        errorText = StringDsc();
                        Format(errorText, "Error changing owner of %z, status = %m", &dir->path, static_cast<unsigned>(e));
                        throw 0;
                    }
                }
                if (refusal.length > 0) {
                    if (fd >= 0)
                        ::close(fd);
                    writeLog("Skipping %z: %z", &dir->path, &refusal);
                    loc.dirs.Unlink(dir);
                    delete dir;
                    continue;
                }
                // listDirectory takes over fd and closes it. The duplicate stays open so that
                // handOverFile can reach the files relative to the directory that was checked.
                int dirFd = fd >= 0 ? ::dup(fd) : -1;
                if (fd < 0 || !listDirectory(fd, names, error)) {
                    if (dirFd >= 0)
                        ::close(dirFd);
                    errorText = StringDsc();
                    Format(errorText, "Error reading directory %z, status = %m", &dir->path, static_cast<unsigned>(error));
                    throw 0;
                }
                int count = 0;
                for (const String& name : names) {
                    // Together with hexName's limit of eight digits, this admits names of exactly
                    // eight, such as "0000001F" for number 31.
                    if (name.length < 8)
                        continue;
                    int64_t number = hexName(name.pointer, static_cast<size_t>(name.length));
                    if (number < 0)
                        continue;
                    if (number < 4096) {
                        // Marked before the owner check, so that the number of a refused file is
                        // not given to a new message.
                        dir->filesUsed.set(static_cast<int>(number));
                        dir->filesExists.set(static_cast<int>(number));
                    }
                    // The owner is checked and changed through a descriptor
                    // that cannot follow a link. An entry that is refused is
                    // skipped, and its number stays taken.
                    if (_uid != -1 || _gid != -1) {
                        String reason;
                        int e = 0;
                        try {
                            handOverFile(name, _uid, _gid, reason, dirFd);
                        } catch (const IOException& x) {
                            e = static_cast<int>(x.getStatus());
                        }
                        // Either outcome skips this one file and the scan goes on. Skipped files
                        // do not enter nFiles or nFilesInUse.
                        if (e != 0 || reason.length > 0) {
                            String path(dir->path);
                            path.append(name);
                            if (reason.length > 0)
                                writeLog("Skipping %z: %z", &path, &reason);
                            else
                                writeLog("Skipping %z, status = %m", &path, static_cast<unsigned>(e));
                            continue;
                        }
                    }
                    Message* m = new Message();
                    SpoolFile& f = m->spoolFile;
                    f.spoolLoc = &loc;
                    f.spoolDir = dir;
                    m->spoolDirNo = dir->number;
                    f.spoolFileNo = static_cast<uint32_t>(number);
                    f.receiptSpoolNumber = loc.number;
                    f.fileName = dir->path;
                    f.fileName.append(name);
                    f.fileExists = true;
                    found[i].push_back(Ptr<Message>(m));
                    loc.nFiles++;
                    loc.nFilesInUse++;
                    ++count;
                }
                ::close(dirFd);
                writeLog("      %-25z  %6d file%s", &dir->path, count, count == 1 ? "" : "s");
            }
            int nextDir = loc.dirExists.FindCleared(0);
            int nDirs = static_cast<int>(loc.dirs.Count());
            writeLog("      %u file%s, %u director%s, nextDir=%X", static_cast<unsigned>(loc.nFiles),
                     loc.nFiles == 1 ? "" : "s", static_cast<unsigned>(nDirs), nDirs == 1 ? "y" : "ies",
                     nextDir < 0 ? 0xFFFFFFFFu : static_cast<unsigned>(nextDir));
        }
    } catch (int) {
        // The messages outlive releaseLocations, which resets what they point to. The mark makes
        // DelMessage return before it uses those pointers, and keeps the files on disk.
        for (auto& list : found)
            for (Ptr<Message>& m : list)
                m->spoolFile.retired = true;
        releaseLocations();
        return false;
    }

    // Takes one message from each location in turn, so that loaders work on the locations side by
    // side. With files a1, a2, a3 in one and b1 in another, the order is a1, b1, a2, a3.
    for (bool more = true; more;) {
        more = false;
        for (unsigned i = 0; i < _nLocs; ++i) {
            if (found[i].empty())
                continue;
            _loadList.push_back(found[i].front());
            found[i].pop_front();
            more = true;
        }
    }
    _totalToLoad = static_cast<int>(_loadList.size());
    _lastPercent = 0;
    writeLog("Total of %d file%s in spool", _totalToLoad, _totalToLoad == 1 ? "" : "s");
    // A configured 0 is a real limit: newMessage then refuses messages that do not carry NoLimits.
    // A negative value asks for the computed one.
    if (config->getSpoolMaxRecipients() >= 0) {
        _maxRecipients = config->getSpoolMaxRecipients();
        writeLog("Maximum number of recipients (configured): %d", _maxRecipients);
    } else {
        // 750 recipients per megabyte of usable memory: 2000 MB give 1,500,000.
        _maxRecipients = SystemInfo::obtain().getUsableMemoryMB() * 750;
        writeLog("Maximum number of recipients (based on system resources): %d", _maxRecipients);
    }
    // The budget gets the same maximum, as newMessage compares the larger of both counts with it.
    RecipientBudget::shared().setBounds(_maxRecipients,
                                        RecipientBudget::bytesForMemory(SystemInfo::obtain().getUsableMemoryMB()));
    _minFreeSpace = config->getSpoolMinFreeSpace();
    return true;
}

// Gives each waiting message to a single caller. loaded includes the message just taken: of 10
// files, the first call reports 1 and the tenth 10. last is true just for the call that empties
// the list; later calls return null with last false.
Ptr<Message> OvSpool::takeNextToLoad(int& loaded, int& total, bool& last)
{
    Monitor::Synchronizer sync(this);
    total = _totalToLoad;
    if (_loadList.empty()) {
        loaded = _totalToLoad;
        last = false;
        return nullptr;
    }
    Ptr<Message> m = _loadList.front();
    _loadList.pop_front();
    last = _loadList.empty();
    loaded = _totalToLoad - static_cast<int>(_loadList.size());
    return m;
}

// Takes over the caller's reference: message is null on return, and the retry list keeps the
// message alive.
void OvSpool::retryLoadLater(Ptr<Message>& message, int attempts)
{
    Monitor::Synchronizer sync(this);
    _loadRetries.push_back(LoadRetry{message, attempts});
    message = nullptr;
}

std::vector<OvSpool::LoadRetry> OvSpool::takeLoadRetries()
{
    Monitor::Synchronizer sync(this);
    std::vector<LoadRetry> due;
    // Swapping empties the shared list in one step under the monitor, so two callers cannot get
    // the same retry. Messages that fail again have to be put back with retryLoadLater.
    due.swap(_loadRetries);
    return due;
}

void OvSpool::setLastPercent(int percent)
{
    Monitor::Synchronizer sync(this);
    _lastPercent = percent;
}

int OvSpool::getLastPercent() const
{
    Monitor::Synchronizer sync(this);
    return _lastPercent;
}

void OvSpool::DbgDump(String& out) const
{
    // Held for the whole dump, so that the counters and bitmaps shown belong to the same moment.
    Monitor::Synchronizer sync(this);
    for (unsigned i = 0; i < _nLocs; ++i) {
        const SpoolLoc& loc = _locations[i];
        out.append("Spool ").append(loc.path).append("\n");
        out.append("  recycled:  ").append(static_cast<unsigned>(loc.recycled.Count())).append("\n");
        out.append("  dirExists: ").append(loc.dirExists.ToString()).append("\n");
        out.append("  nFiles=").append(loc.nFiles).append("  nFilesInUse=").append(loc.nFilesInUse);
        out.append("  minFilesPurge=").append(loc.minFilesPurge).append("\n");
        for (const SpoolDir* d = loc.dirs.First(); d; d = loc.dirs.Next(d)) {
            out.append("  Dir ").append(d->path).append("\n");
            out.append("    filesUsed:  ").append(d->filesUsed.ToString()).append("\n");
            out.append("    filesExists:  ").append(d->filesExists.ToString()).append("\n");
        }
    }
}

bool DumpSpoolCmd::Execute(String& output, const ArgList&) const
{
    gSpool.DbgDump(output);
    return true;
}

bool PurgeSpoolCmd::Execute(String&, const ArgList&) const
{
    gSpool.PurgeAll();
    return true;
}

// Starts the loading of the scanned messages. With threads it returns while they are still
// working, and joinLoaders waits for them; without threads the loading runs in this call. False
// means that a thread could not be started; those started before it stay in _loaders.
bool OvSpool::initializePhase2(String& errorText)
{
    int waiting;
    int threads;
    {
        Monitor::Synchronizer sync(this);
        waiting = static_cast<int>(_loadList.size());
        Ptr<OvConfig const> config = _config ? _config : OvConfig::getCurrent();
        threads = config->getSpoolInitThreads();
        // A negative setting means one thread per location; 0 means that the calling thread does
        // the work.
        if (threads < 0)
            threads = static_cast<int>(_nLocs);
    }
    if (waiting != 0 && threads != 0) {
        try {
            for (int i = 0; i < threads; ++i) {
                Ptr<SpoolInitThread> t(new SpoolInitThread());
                gOvThreads.start(Ptr<Thread>(t.get()));
                // Recorded after the start has succeeded, so joinLoaders does not wait for a
                // thread that never ran.
                _loaders.push_back(t);
            }
        } catch (const Exception& e) {
            errorText = StringDsc();
            String reason = e.toString();
            Format(errorText, "Error creating spool initialization thread: %z", &reason);
            return false;
        }
        return true;
    }
    SpoolInitThread direct;
    direct.run();
    return true;
}

// Waits for the loader threads to finish, then drops the references to them. The monitor is not
// taken, since the loaders need it to fetch their next message.
void OvSpool::joinLoaders()
{
    for (Ptr<SpoolInitThread>& t : _loaders)
        t->join();
    _loaders.clear();
}
