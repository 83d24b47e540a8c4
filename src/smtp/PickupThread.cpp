/*
 * Takes message files dropped into a directory, stores them in the spool and enters them into the
 * queues. run() repeats scan() until interrupted; processOneFile() opens and locks a file,
 * processFile() writes it to the spool, and the outcome decides whether the file disappears,
 * returns or goes to the bad-mail directory. While a file is being stored it sits in a claim
 * folder under a name made from its spool file, so that after a stop settleLeftoverClaims() can
 * tell stored files from unstored ones. For this, watchLeftoverClaims() has to be called before
 * the spool files are loaded.
 */
#include "smtp/PickupThread.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "acct/AccountingOutputs.h"
#include "acct/XmlTreeAccountingProcessor.h"
#include "spool/Recipient.h"
#include "io/LineSplitter.h"
#include "io/LogFile.h"
#include "lang/Format.h"
#include "lang/Mutex.h"
#include "lang/StringObject.h"
#include "lib/UnixSystem.h"
#include "lib/status.h"
#include "queue/ColdVmtaRerouter.h"
#include "queue/Queues.h"
#include "runtime/TrafficStats.h"
#include "smtp/BsmtpProcessor.h"
#include "smtp/PickupHeaderFilter.h"
#include "spool/SpoolFileWriter.h"
#include "spool/ov_spool.h"

namespace {

void logText(const String& text)
{
    // Without an open log the text is dropped.
    if (gLog)
        gLog->Write("%z", &text);
}

int64_t changeTimeNs(const struct stat& st)
{
    // The third part of a FileKey. A file whose contents, mode or name changes gets a new change
    // time and so no longer matches its entry in _stuck. 5 s and 7 ns give 5000000007.
    return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

bool isDotName(const char* name)
{
    // Matches "." and ".." alone; a file such as ".mail" is taken like the others.
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Errors of an open that pass: the file stays for a later scan.
bool transientOpenError(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS || error == EINTR ||
           error == EAGAIN;
}

long long serviceUid()
{
    UnixSystem system;
    return system.getUidByName(SSTR("orvn"));
}

// The claim name of a spool file: its path with "%" and "/" escaped.
std::string claimNameOf(const String& spoolFileName)
{
    // "/" cannot stand in a file name. "%" is escaped as well to keep the names distinct: "a/b"
    // becomes "a%2Fb", while a path "a%2Fb" becomes "a%252Fb".
    std::string name;
    for (int i = 0; i < spoolFileName.length; ++i) {
        char c = spoolFileName.pointer[i];
        if (c == '%')
            name += "%25";
        else if (c == '/')
            name += "%2F";
        else
            name += c;
    }
    return name;
}

// Notify conditions of "NOTIFY=FAILURE": explicitly given, failure only.
constexpr uint32_t kNotifyFailureOnly = 128 | 2;

// Raised by claim: the file is not taken now.
class ClaimRefused : public std::exception {
public:
    // Gone: the name no longer leads to the opened file, which is passed over quietly. Stuck: this
    // file cannot be renamed and is remembered in _stuck. Folder: the claim folder is unusable,
    // which concerns the other files too, so the scan stops.
    enum Kind { Gone, Stuck, Folder };
    ClaimRefused(Kind k, int e) : kind(k), error(e) {}
    const char* what() const noexcept override { return "pickup file not claimed"; }
    Kind kind;
    int error;
};

// The claims a stop left, and which of them the spool loaded.
struct LeftoverClaims : SpoolQueues {
    // Guards both sets: tryEnter() changes them while the spool is loaded, and the pickup thread
    // reads and empties them.
    std::mutex lock;
    String pickupDir;
    std::set<std::string> pending;
    std::set<std::string> stored;
    // The queues that were set before; calls are passed on to them. Also the sign that this object
    // is already installed.
    SpoolQueues* next = nullptr;

    int getQueuedRecipients() const override { return next->getQueuedRecipients(); }
    void tryEnter(List<Recipient>& rcpts, Ptr<OvConfig const> config, int flags) override
    {
        // Looked at before the list is passed on, since the queues may take the recipients out of
        // it. A loaded message moves its claim from pending to stored; a further call for the same
        // message finds nothing to erase and changes nothing.
        if (Recipient* r = rcpts.First()) {
            std::string name = claimNameOf(r->message->spoolFile.fileName);
            std::lock_guard<std::mutex> guard(lock);
            if (pending.erase(name))
                stored.insert(name);
        }
        next->tryEnter(rcpts, config, flags);
    }
};

LeftoverClaims gLeftoverClaims;
// Set by the constructor; tells noteReload() whether there is a thread that follows configuration
// changes.
std::atomic<bool> gPickupStarted(false);

}  // namespace

PickupThread::PickupThread(const StringDsc& pickupDir, const StringDsc& badMailDir)
    : OvThread(String("Pickup")),
      _pickupDir(pickupDir),
      _badMailDir(badMailDir),
      _lastDirChange{0, 0},
      _queued(false),
      _refused(false),
      _trailingData(false),
      _current(nullptr),
      _claimMade(false),
      _refusing(false),
      _claimFailing(false),
      _removed(false),
      _leftoverSettled(false),
      _seenSet(false)
{
    // An unusable directory ends the construction with a ConfigurationException, before
    // gPickupStarted is set. With _lastDirChange still zero, the first wait for a change returns
    // at once and a second scan follows directly.
    checkDir(SSTR("Pickup"), _pickupDir);
    checkDir(SSTR("Bad mail"), _badMailDir);
    _visitor = Ptr<RecipientVisitor>(ColdVmtaRerouter::getVisitor());
    gPickupStarted = true;
}

void PickupThread::checkDir(const StringDsc& label, const CString& path)
{
    SafeDir dir;
    String problem;
    if (dir.open(path, serviceUid(), problem) != 0) {
        String text;
        Format(text, "\"%z\" directory \"%z\" %z", &label, &path, &problem);
        throw ConfigurationException(text);
    }
}

String PickupThread::permissionWarning(const StringDsc& label, const CString& path, long long orvnGid)
{
    SafeDir dir;
    String problem;
    struct stat st;
    String text;
    // A directory that cannot be opened gives no warning here; openFolders() reports it.
    if (dir.open(path, kAnyOwner, problem) != 0 || dir.status(st) != 0)
        return text;
    bool ownerWrites = st.st_uid != 0 && (st.st_mode & S_IWUSR);
    // With mode 0775 and owner root, the group orvn gives no warning but another group does. A
    // negative orvnGid means the group is unknown, and then write permission for whatever group
    // counts.
    bool groupWrites = (st.st_mode & S_IWGRP) && (orvnGid < 0 || st.st_gid != static_cast<gid_t>(orvnGid));
    bool othersWrite = (st.st_mode & S_IWOTH) != 0;
    if (ownerWrites || groupWrites || othersWrite)
        Format(text, "PickupThread: warning: %z directory \"%z\" may be written by others than root and the group orvn",
               &label, &path);
    return text;
}

void PickupThread::warnAboutPermissions() const
{
    UnixSystem system;
    long long gid = system.getGidByName(SSTR("orvn"));
    for (const auto& [label, path] : {std::pair<CString, const String*>{SSTR("pickup"), &_pickupDir},
                                      std::pair<CString, const String*>{SSTR("bad mail"), &_badMailDir}}) {
        String warning = permissionWarning(label, *path, gid);
        if (!warning.isEmpty())
            logText(warning);
    }
}

void PickupThread::watchLeftoverClaims(const CString& pickupDir)
{
    SafeDir pickup;
    SafeDir claims;
    String problem;
    if (pickup.open(pickupDir, serviceUid(), problem) != 0 || pickup.openPrivate(kClaimFolder, false, claims) != 0)
        return;
    std::set<std::string> names;
    claims.forEach([&names](const char* name) {
        names.insert(name);
        return true;
    });
    std::lock_guard<std::mutex> guard(gLeftoverClaims.lock);
    gLeftoverClaims.pending.merge(names);
    // Installed once and only when there are claims. Installing it again would make next point to
    // this object itself, and tryEnter() would call itself without end.
    if (gLeftoverClaims.pending.empty() || gLeftoverClaims.next)
        return;
    gLeftoverClaims.pickupDir = pickupDir;
    gLeftoverClaims.next = gSpool.getQueues();
    gSpool.setQueues(&gLeftoverClaims);
}

void PickupThread::noteReload(const OvConfig& config)
{
    if (!gPickupStarted && !config.getPickupDir().isEmpty())
        logText(String("PickupThread: a pickup directory was added; it is taken from the next start on"));
}

void PickupThread::logFailure(const String& text)
{
    // Scans are repeated every second while a directory is unusable; the same text is logged once
    // until it changes or openFolders() succeeds and clears it.
    if (!text.equals(_scanFailure))
        logText(text);
    _scanFailure = text;
}

void PickupThread::logOnce(bool& flag, const String& text)
{
    // processOneFile() clears the flags once a file is taken, so that a new spell of the same
    // trouble is logged again.
    if (!flag)
        logText(text);
    flag = true;
}

Resources PickupThread::getMaxResources() const
{
    Resources r = OvThread::getMaxResources();
    r += 2 * FileHandle::getMaxResources();
    r += Resources(0, 4, 0);
    return r;
}

void PickupThread::run()
{
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    warnAboutPermissions();
    try {
        for (;;) {
            // Comes before the first scan because claim() deletes an older claim whose name it
            // needs, which could be a file not yet returned to the pickup directory.
            if (!_leftoverSettled)
                settleLeftoverClaims();
            config = OvConfig::getCurrent();
            if (!followConfig(config)) {
                Thread::sleep(1000);
                continue;
            }
            int locked = scan(config);
            if (locked < 0) {
                // Tried again until the directories are back.
                Thread::sleep(1000);
            } else if (locked > 0) {
                // The release of a file lock does not change the directory, so waiting for a
                // directory change would miss it; a short sleep and a new scan are used instead.
                Thread::sleep(500);
                if (config->getPickupDebug())
                    logText(String("PickupThread: Woke up (delay)"));
            } else {
                // Files that could not be claimed are tried again after a
                // whole interval without a change.
                if (!waitForDirectoryChange(timeoutMilliseconds(config->getPickupRetryInterval())))
                    _stuck.clear();
            }
        }
    } catch (const InterruptedException&) {
    } catch (const InterruptedIOException&) {
    }
}

// Compares the configuration with the one last seen and gives false while no pickup directory is
// configured. The first call just remembers the settings and keeps the directories given to the
// constructor. After a removal the thread stays alive, so a directory configured later is taken up
// without a restart.
bool PickupThread::followConfig(const Ptr<const OvConfig>& config)
{
    const String& pickup = config->getPickupDir();
    const String& badMail = config->getBadMailDir();
    if (!_seenSet || (pickup.equals(_seenPickup) && badMail.equals(_seenBadMail))) {
        _seenSet = true;
        _seenPickup = pickup;
        _seenBadMail = badMail;
        return !_removed;
    }
    // A reload changed the pickup line.
    _seenPickup = pickup;
    _seenBadMail = badMail;
    if (pickup.isEmpty()) {
        _removed = true;
        logText(String("PickupThread: no pickup directory configured any more; no file is taken"));
        return false;
    }
    _removed = false;
    _pickupDir = pickup;
    _badMailDir = badMail;
    // Forgets what belonged to the old directory: a failure text seen there would keep the same
    // one from being logged, and the zero time makes the next wait report a change at once.
    _scanFailure.SetLength(0);
    _lastDirChange = {0, 0};
    String text;
    Format(text, "PickupThread: taking files from %z, bad mail to %z", &_pickupDir, &_badMailDir);
    logText(text);
    warnAboutPermissions();
    return true;
}

bool PickupThread::openFolders()
{
    // Opened afresh for every scan: a directory removed and made again is
    // the new one, checked again.
    String problem;
    const long long trusted = serviceUid();
    for (const auto& [dir, path] : {std::pair<SafeDir*, const String*>{&_pickup, &_pickupDir},
                                    std::pair<SafeDir*, const String*>{&_badMail, &_badMailDir}}) {
        int status = dir->open(*path, trusted, problem);
        if (status == 0)
            continue;
        String text;
        if (status == EPERM || status == ELOOP || status == ENOTDIR)
            Format(text, "PickupThread: Error scanning directory %z: it %z", path, &problem);
        else
            Format(text, "PickupThread: Error scanning directory %z, status = %m", path, static_cast<uint32_t>(status));
        logFailure(text);
        // Both are closed even if one could be opened, so that moveToBadMail() sees from _pickup
        // that it has to open them again.
        _pickup.close();
        _badMail.close();
        return false;
    }
    // An open claim folder belongs to the pickup directory of the previous scan; claim() opens the
    // one in the new directory when it is needed.
    _claims.close();
    if (!_scanFailure.isEmpty())
        logText(String("PickupThread: directories usable again"));
    _scanFailure.SetLength(0);
    return true;
}

// Gives the number of files locked by others, or -1 if the directories cannot be used; run() picks
// its way of waiting by this. config is replaced during a long scan, and the caller sees the newer
// one.
int PickupThread::scan(Ptr<const OvConfig>& config)
{
    if (!openFolders())
        return -1;
    int locked = 0;
    int count = 0;
    std::set<FileKey> seen;
    int status = _pickup.forEach([&](const char* name) {
        if (isDotName(name) || std::strcmp(name, kClaimFolder) == 0)
            return true;
        struct stat st;
        int error = _pickup.statEntry(name, st);
        if (error == ENOENT)
            return true;
        if (error != 0) {
            String path(_pickupDir);
            path.append(name);
            String text;
            Format(text, "Error checking type of file %Q: Error getting the status of file %z, status = %m", &path, &path,
                   static_cast<uint32_t>(error));
            logText(text);
            return true;
        }
        // A link is never followed: its open fails and it moves to the
        // bad-mail directory.
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
            return true;
        // Outcome::Stop gives false here and ends the walk through the directory; the remaining
        // files wait for a later scan.
        return processOneFile(name, config, locked, count, seen) == Outcome::Next;
    });
    if (status != 0) {
        String text;
        Format(text, "PickupThread: Error scanning directory %z, status = %m", &_pickupDir, static_cast<uint32_t>(status));
        logFailure(text);
    }
    // An empty claim folder goes; one with a claim that could not be
    // settled stays for the next start.
    if (_claims.isOpen()) {
        // Closed before the removal, so no descriptor is left on a folder that is gone; claim()
        // then sees that it has to make a new one.
        _claims.close();
        _pickup.remove(kClaimFolder, true);
    }
    // Remembered files that are gone are forgotten.
    for (auto it = _stuck.begin(); it != _stuck.end();)
        it = seen.count(*it) ? std::next(it) : _stuck.erase(it);
    return locked;
}

PickupThread::OpenResult PickupThread::openFile(const char* name, BufferedFile& file, FileKey& key, uint32_t& status)
{
    // Never blocks on a FIFO or a device and never follows a link.
    struct stat st;
    int error;
    bool notRegular;
    int fd = _pickup.openFile(name, O_RDONLY, 0, st, error, notRegular);
    if (fd < 0) {
        status = static_cast<uint32_t>(error);
        // A file that vanished since it was listed is passed over without a message, like one that
        // is not a regular file.
        if (notRegular || error == ENOENT)
            return OpenResult::NotRegular;
        return transientOpenError(error) ? OpenResult::Skipped : OpenResult::Failed;
    }
    key = FileKey(st.st_dev, st.st_ino, changeTimeNs(st));
    // Status 0 tells processOneFile() that the file was skipped because of an earlier refusal and
    // not because of an open error.
    if (_stuck.count(key)) {
        ::close(fd);
        status = 0;
        return OpenResult::Skipped;
    }
    // Does not wait: a program that holds a lock while it writes its file keeps it from being
    // taken half written. The lock belongs to the descriptor and lasts until file is closed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        status = static_cast<uint32_t>(errno);
        ::close(fd);
        return status == EWOULDBLOCK ? OpenResult::Locked : OpenResult::Failed;
    }
    FileHandle handle;
    // The handle takes over the descriptor and the swap gives it to file, which closes it from
    // then on; the paths above have to close it themselves.
    handle.capture(fd, 0);
    file.swapHandle(handle);
    return OpenResult::Opened;
}

// Handles one directory entry from open to result and turns the exceptions of processFile() into a
// fate for the file. Next goes on with the following entry, Stop ends the scan because other files
// would meet the same trouble. An interruption is passed on to run().
PickupThread::Outcome PickupThread::processOneFile(const char* name, Ptr<const OvConfig>& config, int& locked,
                                                   int& count, std::set<FileKey>& seen)
{
    String text;
    StringDsc shown(name);
    if (config->getPickupDebug()) {
        Format(text, "PickupThread: checking file %Q...", &shown);
        logText(text);
    }
    // At the first file and then after every 50 (the 51st, the 101st) the thread can be
    // interrupted and picks up a reloaded configuration, so that a full directory does not hold up
    // either.
    if (count % 50 == 0) {
        Thread::checkForInterruption();
        config = OvConfig::getCurrent();
    }
    ++count;
    bool debug = config->getPickupDebug();

    String path(_pickupDir);
    path.append(name);
    BufferedFile file;
    FileKey key;
    uint32_t status = 0;
    switch (openFile(name, file, key, status)) {
    case OpenResult::Opened:
        break;
    case OpenResult::Locked:
        if (debug) {
            text.SetLength(0);
            Format(text, "PickupThread: file %Q locked, skipping...", &shown);
            logText(text);
        }
        ++locked;
        return Outcome::Next;
    case OpenResult::NotRegular:
        return Outcome::Next;
    case OpenResult::Skipped:
        if (status != 0) {
            // Out of descriptors or memory for a moment: the file stays.
            text.SetLength(0);
            Format(text, "PickupThread: Error opening file %z, status = %m", &path, status);
            logText(text);
            return Outcome::Stop;
        }
        // Keeps the entry in _stuck: scan() forgets remembered files that are not in seen.
        seen.insert(key);
        return Outcome::Next;
    case OpenResult::Failed:
        text.SetLength(0);
        Format(text, "PickupThread: Error opening file %z, status = %m", &path, status);
        logText(text);
        // No key is passed since there was no opened file to compare with; the name is moved as it
        // stands, a link as the link itself.
        moveToBadMail(shown);
        return Outcome::Next;
    }

    if (debug) {
        text.SetLength(0);
        Format(text, "PickupThread: processing file %Q...", &shown);
        logText(text);
    }
    _queued = false;
    _refused = false;
    _current = name;
    _currentKey = key;
    _claimName.clear();
    _claimMade = false;
    // Resets the per-file state on every way out, including exceptions. claim() does nothing while
    // _current is null.
    struct CurrentReset {
        PickupThread& t;
        ~CurrentReset()
        {
            t._current = nullptr;
            t._claimName.clear();
        }
    } reset{*this};
    try {
        processFile(file, config);
    } catch (const ClaimRefused& e) {
        if (e.kind == ClaimRefused::Gone)
            return Outcome::Next;
        if (e.kind == ClaimRefused::Folder) {
            text.SetLength(0);
            Format(text, "PickupThread: Error using the claim folder %z%s, status = %m; no file is taken", &_pickupDir,
                   kClaimFolder, static_cast<uint32_t>(e.error));
            logOnce(_claimFailing, text);
            return Outcome::Stop;
        }
        text.SetLength(0);
        Format(text, "PickupThread: file %z cannot be taken, status = %m; it stays and is skipped", &path,
               static_cast<uint32_t>(e.error));
        logText(text);
        // Later scans skip the file until it changes or run() clears the set after a quiet
        // interval. The entry in seen keeps it over the end of this scan.
        _stuck.insert(key);
        seen.insert(key);
        return Outcome::Next;
    } catch (const PickupException& e) {
        String message = e.getMessage();
        text.SetLength(0);
        Format(text, "Error processing file %Q: %s", &path, message.c_str());
        logText(text);
        // Once a claim was made, settleClaim() has already dealt with the file, and what now has
        // its old name in the pickup directory would be another one.
        if (!_claimMade)
            moveToBadMail(shown, &key);
        return Outcome::Next;
    } catch (const IOException& e) {
        String reason = e.toString();
        text.SetLength(0);
        Format(text, "Error processing file %Q: %s", &path, reason.c_str());
        if (_refused) {
            // The spool takes no message: the scan stops at the first file,
            // logged once until a file is taken again.
            logOnce(_refusing, text);
            return Outcome::Stop;
        }
        logText(text);
        // Not queued, the file is back in the pickup directory for a later scan. Once queued, the
        // message is taken despite the error, so the normal ending below follows.
        if (!_queued)
            return Outcome::Next;
    } catch (const InterruptedException&) {
        throw;
    } catch (const Throwable& e) {
        // A refusal of the queues or of the spool writer, or a fault (an
        // Error) while the file was read: the file cannot be taken as it is.
        String message = e.getMessage();
        text.SetLength(0);
        Format(text, "Error processing file %Q: %s", &path, message.c_str());
        logText(text);
        if (!_queued) {
            if (!_claimMade)
                moveToBadMail(shown, &key);
            return Outcome::Next;
        }
    }
    _refusing = false;
    _claimFailing = false;
    if (_trailingData) {
        text.SetLength(0);
        Format(text, "PickupThread: file %Q: Data after end of email (ignored)", &path);
        logText(text);
    }
    if (debug) {
        text.SetLength(0);
        Format(text, "PickupThread: done processing file %Q...", &shown);
        logText(text);
    }
    return Outcome::Next;
}

// Moves the opened file into the claim folder under its spool file's name. This needs the spool
// file to be open already, and comes before the content is read, so that a stop at a later point
// leaves a claim behind. Returning without an exception means that the content may be stored,
// whether or not a claim was made.
void PickupThread::claim(const String& spoolFileName, int fd)
{
    if (!_current)
        return;
    if (!_claims.isOpen()) {
        int error = _pickup.openPrivate(kClaimFolder, true, _claims);
        if (error != 0)
            throw ClaimRefused(ClaimRefused::Folder, error);
    }
    // A file left without a name (deleted or replaced since the open) is
    // taken from the open descriptor: no one can take it again. One renamed
    // meanwhile is taken under its new name.
    auto unnamed = [fd] {
        struct stat st;
        return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
    };
    std::string name = claimNameOf(spoolFileName);
    int error = _pickup.rename(_current, _claims, name.c_str(), true);
    if (error == EEXIST) {
        // A claim of that name is one the spool no longer holds.
        _claims.remove(name.c_str());
        error = _pickup.rename(_current, _claims, name.c_str(), true);
    }
    if (error == ENOENT) {
        if (unnamed())
            return;
        throw ClaimRefused(ClaimRefused::Gone, error);
    }
    // EXDEV means the claim folder lies on another file system, and EEXIST that even the deletion
    // left the name in use; both are troubles of the folder. Other errors are laid to the file.
    if (error != 0)
        throw ClaimRefused(error == EXDEV || error == EEXIST ? ClaimRefused::Folder : ClaimRefused::Stuck, error);
    // Two marks with different lives: _claimName is emptied when the claim is settled, _claimMade
    // stays set so that processOneFile() knows afterwards that there was one.
    _claimName = name;
    _claimMade = true;
    struct stat st;
    // Device and inode are compared but not the change time, which the rename itself may have
    // altered.
    if (_claims.statEntry(name.c_str(), st) != 0 || st.st_dev != std::get<0>(_currentKey) ||
        st.st_ino != std::get<1>(_currentKey)) {
        // Another file took the name after the open: it goes back, for a
        // later scan.
        settleClaim(false);
        _claimMade = false;
        if (unnamed())
            return;
        throw ClaimRefused(ClaimRefused::Gone, 0);
    }
}

// Ends the current claim after a failure. The file goes to the bad-mail directory or back under
// its old name; if that fails it goes back under its claim name, and if that fails too it stays in
// the claim folder. Without a claim nothing happens, so processFile() can call this for each
// failure.
void PickupThread::settleClaim(bool toBadMail)
{
    if (_claimName.empty())
        return;
    const char* claimed = _claimName.c_str();
    bool done = toBadMail ? moveIntoBadMail(_claims, claimed, _current)
                          : _claims.rename(claimed, _pickup, _current, true) == 0;
    // Back under a name of its own when its name is taken again.
    if (!done)
        done = _claims.rename(claimed, _pickup, claimed, true) == 0;
    if (!done) {
        String text;
        Format(text, "PickupThread: file %z%s stays claimed until the next start", &_pickupDir, _current);
        logText(text);
    } else if (!toBadMail) {
        // Its return is no change to wake the next scan for.
        struct stat st;
        if (_pickup.status(st) == 0)
            _lastDirChange = st.st_mtim;
    }
    _claimName.clear();
}

void PickupThread::settleLeftoverClaims()
{
    {
        // The lock is released again before the loaders are joined: they enter messages through
        // tryEnter(), which needs it, and would otherwise wait for this thread while it waits for
        // them.
        std::lock_guard<std::mutex> guard(gLeftoverClaims.lock);
        if (gLeftoverClaims.pending.empty() && gLeftoverClaims.stored.empty()) {
            _leftoverSettled = true;
            return;
        }
    }
    // Which claims were stored is known once every spool file is loaded.
    gSpool.joinLoaders();
    _leftoverSettled = true;
    // The mark is already set, so after a failure here there is no second try in this run and the
    // claims remain in their folder.
    if (!openFolders())
        return;
    SafeDir claims;
    if (_pickup.openPrivate(kClaimFolder, false, claims) != 0)
        return;
    // Taken out under the lock, settled outside it.
    std::set<std::string> stored;
    std::set<std::string> pending;
    {
        std::lock_guard<std::mutex> guard(gLeftoverClaims.lock);
        stored.swap(gLeftoverClaims.stored);
        pending.swap(gLeftoverClaims.pending);
    }
    String text;
    for (const std::string& name : stored) {
        // The spool holds this message and will deliver it; returning the file would send it
        // twice.
        claims.remove(name.c_str());
        text.SetLength(0);
        Format(text, "PickupThread: claim %s of a file stored before the stop removed", name.c_str());
        logText(text);
    }
    for (const std::string& name : pending) {
        // Returned under the claim name, since the original file name is not recorded; the scan
        // takes it like a new file.
        int error = claims.rename(name.c_str(), _pickup, name.c_str(), true);
        text.SetLength(0);
        if (error == 0)
            Format(text, "PickupThread: file %s, not stored before the stop, is taken again", name.c_str());
        else
            Format(text, "PickupThread: Error returning claimed file %s, status = %m", name.c_str(),
                   static_cast<uint32_t>(error));
        logText(text);
    }
}

// Stores one opened file: get a message, open its spool file, claim, apply the "{pickup}" source
// settings, copy the content, close, drop the claim, enter the queues. A failure is turned into a
// PickupException for a file that is itself unusable, or an IOException for trouble that may pass.
// _queued and _refused tell processOneFile() how far it came.
void PickupThread::processFile(BufferedFile& file, Ptr<const OvConfig> config)
{
    _queued = false;
    _refused = false;
    _trailingData = false;
    Ptr<Message> message;
    try {
        message = gSpool.newMessage(0);
    } catch (const SpoolFileIOException&) {
        // Set for a failure to get a message at all, which has nothing to do with this file;
        // processOneFile() stops the scan for it.
        _refused = true;
        throw;
    }
    SourceSettings source = config->getSourceSettings(SSTR("{pickup}"));
    // Declared outside the try block so that the handler at the end can still abort it.
    SpoolFileWriter writer;
    try {
        try {
            writer.open(message);
            claim(message->spoolFile.fileName, file.handle().getFd());
            writer.setReceiptAcctHeaders(Ptr<StringSet const>(config->getReceiptHeaders()));
            writer.setDeliveryAcctHeaders(Ptr<StringSet const>(config->getDeliveryHeaders()));
            writer.setReturnType(source.dsnReturnDefault.value);
            writer.setVerp(source.verpDefault.value);
            writer.setJobIdPrefix(source.jobIdPrefix.value);
            writer.setDefaultVirtualMta(source.defaultVirtualMta.value);
            writer.applyHeaderSettings(source);
            writer.setPatternList(Ptr<PatternList const>(config->getPatternList(source.patternList.value)));
            writer.setRewriteList(Ptr<RewriteList const>(config->getRewriteList(source.rewriteList.value)));
            writer.setHideMessageSource(source.hideMessageSource.value);
            writer.setSyncOnClose(config->getSyncMsgCreate());
            writer.setBcc(source.bcc.value);
            writer.setCountPastBudget(true);

            char* block = nullptr;
            unsigned int length = 0;
            // An empty file ends here too, and goes to the bad-mail directory.
            if (!file.getBlock(block, length, BufferedFile::defaultBufferSize) || length == 0)
                throw PickupException(SSTR("Cannot determine file type"));
            StringDsc first(block, static_cast<int32_t>(length));
            // Decided by the first block alone. That block has been read already, so both branches
            // write it before they ask for the next one.
            if (BsmtpProcessor::isBsmtp(first)) {
                BsmtpProcessor processor(writer);
                LineSplitter splitter(processor);
                do {
                    splitter.write(StringDsc(block, static_cast<int32_t>(length)));
                } while (file.getBlock(block, length, BufferedFile::defaultBufferSize));
                processor.signalEof();
                // Content that ends early, say after RCPT without DATA, leaves the processor short
                // of Complete, and the file is refused instead of stored in part.
                if (!processor.doneProcessing())
                    throw PickupException(SSTR("No message or message not complete"));
                _trailingData = processor.hadTrailingData();
            } else {
                PickupHeaderFilter filter(writer);
                LineSplitter splitter(filter);
                do {
                    splitter.write(StringDsc(block, static_cast<int32_t>(length)));
                } while (file.getBlock(block, length, BufferedFile::defaultBufferSize));
                // Ends a last line without a line end and a header section
                // without a body, so the last envelope field counts too.
                filter.signalEof();
                if (filter.getRecipientCount() == 0)
                    throw PickupException(SSTR("No recipients (x-receiver) specified"));
                writer.setOriginator(filter.getOriginator());
                Ptr<ListIterator> it = filter.getRecipients();
                while (it->hasNext()) {
                    Ptr<Object> item = it->next();
                    std::unique_ptr<Recipient> r(writer.newRecipient());
                    r->address = static_cast<StringObject*>(item.get())->getString();
                    r->notifyWhen = kNotifyFailureOnly;
                    // The unique_ptr keeps its recipient and deletes it at the end of the pass,
                    // also when addRecipient() throws.
                    writer.addRecipient(r.get());
                }
            }

            Ptr<XmlTreeAccountingProcessor> acct(new XmlTreeAccountingProcessor());
            acct->beginStruct(SSTR("acct"));
            Ptr<SpoolFileWriter::RecipientList> stored = writer.close(Ptr<AccountingProcessor>(acct), _visitor);
            // Stored: the claim goes before anything can deliver the message.
            if (!_claimName.empty()) {
                int error = _claims.remove(_claimName.c_str());
                // A failed removal is just logged: the message is stored and goes on to the
                // queues.
                if (error != 0) {
                    String text;
                    Format(text, "PickupThread: Error removing claim %z%s/%s, status = %m", &_pickupDir, kClaimFolder,
                           _claimName.c_str(), static_cast<uint32_t>(error));
                    logText(text);
                }
                // From here on settleClaim() finds nothing to do, so a failure while entering the
                // queues cannot bring the stored file back.
                _claimName.clear();
            }
            Queues::enter(stored->list, config, 0);
            // Set right after the entry and before the accounting, so that an I/O error in the CSV
            // output is not taken for a failure of the file.
            _queued = true;

            Ptr<XmlTree> tree = acct->getTree();
            MessageTraffic traffic = MessageTraffic::countInbound(tree.get());
            if (traffic.recipients > 0 && traffic.messages > 0)
                gTrafficStats.addInbound(traffic);
            acctout::writeCsv(tree, config->getBounceCategoryPatterns());
        } catch (const IllegalEmailArgumentException& e) {
            throw PickupException(e.getMessage());
        } catch (const SpoolFileIOException& e) {
            // A file whose own recipients pass the budget is never taken;
            // one that fits alone waits for the queues to drain.
            if (e.getStatus() == StatusSpoolAtMaxRcpts && !writer.recipientsFitAlone())
                throw PickupException(e.getMessage());
            String text("Error writing to message file ");
            text.append(message->spoolFile.fileName);
            throw IOException(text, e.getStatus());
        } catch (const IOException& e) {
            // After the entry the error has nothing to do with reading the file and keeps its own
            // text.
            if (_queued)
                throw;
            throw IOException(SSTR("Error reading from pickup file"), e.getStatus());
        }
    } catch (...) {
        // Settled before the spool file is given back for another message.
        bool toBadMail = false;
        // Throwing again inside the handler sorts the exception by type. A PickupException or
        // another non-I/O Throwable sends the file to bad mail; I/O errors and interruptions
        // return it to the pickup directory. ClaimRefused falls to the last handler, where no
        // claim is left to settle.
        try {
            throw;
        } catch (const PickupException&) {
            toBadMail = true;
        } catch (const IOException&) {
        } catch (const InterruptedException&) {
        } catch (const Throwable&) {
            toBadMail = true;
        } catch (...) {
        }
        settleClaim(toBadMail);
        writer.abort();
        throw;
    }
}

bool PickupThread::waitForDirectoryChange(int milliseconds)
{
    // Looks once per second: 60000 ms give 60 looks before false is returned. True makes run()
    // scan again and keep _stuck; false makes it forget those files, so they are tried anew.
    for (int pass = 0; pass < milliseconds / 1000; ++pass) {
        struct stat st;
        if (::stat(_pickupDir.c_str(), &st) != 0) {
            // The next scan tries again and reports.
            String text;
            Format(text, "PickupThread: Error checking directory change, status = %m", static_cast<uint32_t>(errno));
            logFailure(text);
            return true;
        }
        // Tests for a different time, not a later one, so a change is noticed even if the clock
        // was set back.
        if (st.st_mtim.tv_sec != _lastDirChange.tv_sec || st.st_mtim.tv_nsec != _lastDirChange.tv_nsec) {
            // Nanoseconds count: a file dropped within the second of the
            // last change is seen at once.
            _lastDirChange = st.st_mtim;
            return true;
        }
        Thread::sleep(1000);
    }
    return false;
}

// Gives true also when there was nothing to move, because the name is gone or holds another file
// than opened. Without opened no comparison is made.
bool PickupThread::moveToBadMail(const StringDsc& name, const FileKey* opened)
{
    if (!_pickup.isOpen() && !openFolders())
        return false;
    std::string source(name.pointer, static_cast<size_t>(name.length));
    // Nothing to move once the name holds another file than the one read.
    auto replaced = [&] {
        struct stat st;
        if (!opened)
            return false;
        int error = _pickup.statEntry(source.c_str(), st);
        if (error != 0)
            return error == ENOENT;
        return st.st_dev != std::get<0>(*opened) || st.st_ino != std::get<1>(*opened);
    };
    if (replaced())
        return true;
    return moveIntoBadMail(_pickup, source.c_str(), source.c_str());
}

bool PickupThread::moveIntoBadMail(const SafeDir& from, const char* source, const char* name)
{
    String text;
    // An older bad-mail file of the same name makes way, so the latest one is kept. If its
    // deletion fails, the rename is still tried and decides the result. from is the pickup
    // directory or, for a claimed file, the claim folder, where source differs from name.
    int error = _badMail.remove(name);
    if (error != 0 && error != ENOENT) {
        String target(_badMailDir);
        target.append(name);
        Format(text, "PickupThread: Error deleting old bad mail file: Error deleting file %z, status = %m", &target,
               static_cast<uint32_t>(error));
        logText(text);
    }
    error = from.rename(source, _badMail, name);
    if (error != 0) {
        String target(_badMailDir);
        target.append(name);
        Format(text, "PickupThread: Error renaming bad mail file: Error renaming file %z%s to %z, status = %m",
               &_pickupDir, name, &target, static_cast<uint32_t>(error));
        logText(text);
        return false;
    }
    return true;
}
