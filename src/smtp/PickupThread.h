// The "Pickup" thread: takes every regular file dropped into the pickup
// directory (a plain message with envelope header fields, or a batch-SMTP
// file) into the spool and the queues, then deletes it; a file that cannot be
// taken moves to the bad-mail directory, one that meets a spool or read error
// stays for a later scan.
//
// Both directories are opened without following a link, their owners and
// their parents' checked, and every file is reached relative to the open
// directories. A file is opened without following a link and without
// blocking, and only a regular file is read. Before its message is stored,
// the file is claimed: renamed into a private folder of the pickup directory,
// under the name of its spool file. The claim is removed as soon as the spool
// file is complete; a claim left by a stop in between is settled at the next
// start by whether the spool loaded that file. So every file is taken once,
// also when it is renamed while it is read or cannot be removed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>
#include <tuple>

#include "config/OvConfig.h"
#include "io/BufferedFile.h"
#include "io/SafeDir.h"
#include "runtime/ov_thread.h"
#include "spool/RecipientVisitor.h"

class PickupThread : public OvThread {
public:
    // The private folder in the pickup directory that holds claimed files.
    static constexpr const char* kClaimFolder = ".orvn-claims";

    // Both paths end in "/". ConfigurationException when either is not an
    // existing directory that is safe to work in.
    PickupThread(const StringDsc& pickupDir, const StringDsc& badMailDir);

    // ConfigurationException "\"<label>\" directory \"<path>\" does not
    // exist", "... is not a directory", or another SafeDir problem.
    static void checkDir(const StringDsc& label, const CString& path);
    // The warning for a directory that others than root and the group orvn
    // (orvnGid, -1 when unknown) may write to; empty when there is none.
    static String permissionWarning(const StringDsc& label, const CString& path, long long orvnGid);
    // At start-up, before the spool is loaded: notes the claims a stop left
    // in pickupDir, to learn from the loading which ones were stored.
    static void watchLeftoverClaims(const CString& pickupDir);
    // After a reload: logs that a pickup directory added to a configuration
    // that had none is taken only at the next start.
    static void noteReload(const OvConfig& config);

    // Scans and waits until interrupted; a failed scan is tried again.
    void run() override;
    // One scan of the directory; the number of files found locked, or -1
    // when the directories cannot be opened or read.
    int scan(Ptr<const OvConfig>& config);
    // Takes one opened file into the spool and the queues. PickupException
    // for a bad file, IOException for a read or write failure. The file
    // stays open (and locked) for the caller. Within a scan the file is
    // claimed first; the caller settles the claim.
    void processFile(BufferedFile& file, Ptr<const OvConfig> config);
    // Returns when the directory's modification time differs from the last
    // one seen (true), or after milliseconds (polled once a second).
    bool waitForDirectoryChange(int milliseconds);
    // Device, inode and change time of an opened file.
    using FileKey = std::tuple<dev_t, ino_t, int64_t>;

    // Replaces a file of that name in the bad-mail directory; false when the
    // file could not be moved (the failure is logged). With opened, only
    // while the name still holds that file (device and inode).
    bool moveToBadMail(const StringDsc& name, const FileKey* opened = nullptr);

    Resources getMaxResources() const override;
    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::Pickup); }

private:
    enum class OpenResult { Opened, Locked, NotRegular, Skipped, Failed };
    enum class Outcome { Next, Stop };

    // Opens both directories afresh; false (logged once while it lasts)
    // when either cannot be opened safely.
    bool openFolders();
    // Opens name for reading with an exclusive lock that does not wait.
    OpenResult openFile(const char* name, BufferedFile& file, FileKey& key, uint32_t& status);
    Outcome processOneFile(const char* name, Ptr<const OvConfig>& config, int& locked, int& count,
                           std::set<FileKey>& seen);
    // Renames the file being taken (open at fd) into the claim folder under
    // the claim name of its spool file.
    void claim(const String& spoolFileName, int fd);
    // Settles the claim of a file not taken: to the bad-mail directory or
    // back into the pickup directory.
    void settleClaim(bool toBadMail);
    bool moveIntoBadMail(const SafeDir& from, const char* source, const char* name);
    // Settles the claims a stop left, once the spool is loaded.
    void settleLeftoverClaims();
    // Follows a reload that moved or removed the directories; false while
    // no pickup directory is configured.
    bool followConfig(const Ptr<const OvConfig>& config);
    void warnAboutPermissions() const;
    void logOnce(bool& flag, const String& text);
    // Logs a failed scan unless it is the one logged last.
    void logFailure(const String& text);

    String _pickupDir;
    String _badMailDir;
    SafeDir _pickup;
    SafeDir _badMail;
    SafeDir _claims;
    struct timespec _lastDirChange;
    Ptr<RecipientVisitor> _visitor;
    bool _queued;   // the recipients of the file in processFile were queued
    bool _refused;  // the spool refused a new message for the file
    bool _trailingData;  // a batch file went on after its message, which was kept
    // The file being taken in this scan, and its claim once made.
    const char* _current;
    FileKey _currentKey;
    std::string _claimName;
    bool _claimMade;
    // Files that could not be claimed or put back: logged once, skipped.
    std::set<FileKey> _stuck;
    // Episodes logged once: the spool refusing files, a failed scan, a
    // claim folder that cannot be used, no pickup directory configured.
    bool _refusing;
    bool _claimFailing;
    bool _removed;
    bool _leftoverSettled;
    String _scanFailure;  // empty while scans succeed
    // The pickup line of the configuration last seen.
    bool _seenSet;
    String _seenPickup;
    String _seenBadMail;
};
