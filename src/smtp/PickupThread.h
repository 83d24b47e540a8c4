// The "Pickup" thread: takes every regular file dropped into the pickup
// directory (a plain message with envelope header fields, or a batch-SMTP
// file) into the spool and the queues, then deletes it; a file that cannot be
// taken moves to the bad-mail directory, one that meets a spool or read error
// stays for a later scan.
//
// Files are opened without following a link and without blocking, and only
// a regular file is read; only the file that was read is deleted or moved,
// one renamed over it meanwhile stays for the next scan. A file whose
// recipients were queued is never taken a second time: when it cannot be
// deleted it is moved to the bad-mail directory, and when that fails too it
// is remembered and skipped.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <tuple>

#include "config/OvConfig.h"
#include "io/BufferedFile.h"
#include "runtime/ov_thread.h"
#include "spool/RecipientVisitor.h"

class PickupThread : public OvThread {
public:
    // Both paths end in "/". ConfigurationException when either is not an
    // existing directory.
    PickupThread(const StringDsc& pickupDir, const StringDsc& badMailDir);

    // ConfigurationException "\"<label>\" directory \"<path>\" does not
    // exist" or "... is not a directory".
    static void checkDir(const StringDsc& label, const CString& path);
    // The warning for a directory that others than root and the group orvn
    // (orvnGid, -1 when unknown) may write to; empty when there is none.
    static String permissionWarning(const StringDsc& label, const CString& path, long long orvnGid);

    // Scans and waits until interrupted or the directory cannot be read.
    void run() override;
    // One scan of the directory; the number of files found locked.
    int scan(Ptr<const OvConfig>& config);
    // Takes one opened file into the spool and the queues. PickupException
    // for a bad file, IOException for a read or write failure. The file
    // stays open (and locked) for the caller, who deletes or moves it.
    void processFile(BufferedFile& file, Ptr<const OvConfig> config);
    // Returns when the directory's modification time differs from the last
    // one seen, or after milliseconds (polled once a second).
    void waitForDirectoryChange(int milliseconds);
    // Device, inode and change time of an opened file.
    using FileKey = std::tuple<dev_t, ino_t, int64_t>;

    // Replaces a file of that name in the bad-mail directory; false when the
    // file could not be moved (the failure is logged). With opened, only
    // while the name still holds that file (device and inode).
    bool moveToBadMail(const StringDsc& name, const FileKey* opened = nullptr) const;

    Resources getMaxResources() const override;
    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::Pickup); }

private:
    enum class OpenResult { Opened, Locked, NotRegular, Skipped, Failed };

    // Opens path for reading with an exclusive lock that does not wait.
    OpenResult openFile(const String& path, BufferedFile& file, FileKey& key, uint32_t& status);
    void processOneFile(const StringDsc& name, Ptr<const OvConfig>& config, int& locked, int& count,
                        std::set<FileKey>& seen);
    // A file that was taken but could not be removed.
    void retireTakenFile(const StringDsc& name, const FileKey& key);
    void warnAboutPermissions() const;

    String _pickupDir;
    String _badMailDir;
    struct timespec _lastDirChange;
    Ptr<RecipientVisitor> _visitor;
    bool _queued;  // the recipients of the file in processFile were queued
    // Taken files that could be neither deleted nor moved: device, inode
    // and change time.
    std::set<FileKey> _retired;
};
