// The file that file delivery writes one message into: appended to an
// existing or new file under a process-wide lock set and an exclusive file
// lock, or created under a unique ".tmp" name and renamed to a unique ".msg"
// name once complete. Every failure leaves as an IOException.
#pragma once

#include "delivery/PipeFile.h"
#include "io/File.h"
#include "io/OutputStream.h"
#include "lang/Object.h"
#include "lang/String.h"

#include "util/HashMap.h"

class FileDeliveryFile : public Object, public OutputStream {
public:
    // Takes file (null: a PipeFile of its own).
    explicit FileDeliveryFile(PipeFile* file = nullptr);
    // An unfinished append is cut back to where it began and an unfinished
    // new file is removed; the lock is released.
    ~FileDeliveryFile() override;

    // Opens path for appending, creating its directories and the file when
    // missing; holds it in the lock set until close (waits for another
    // worker appending to the same file). Each folder is walked without
    // following a link below a folder another user can change.
    virtual void appendTo(const CString& path);
    // Creates the directory when missing and a new file in it.
    virtual void createNew(const CString& directory);
    void write(const StringDsc& text) override;
    // Nothing is buffered.
    void flush() override {}
    // Closes; a new file gets its final name; releases the lock.
    virtual void close();
    // Abandons an unfinished delivery: an append is truncated back to where
    // it began (still under the locks), a new file is removed.
    virtual void discard();
    virtual int getBytes() const { return _bytes; }
    // After appendTo: whether the file was empty or ended with a line end.
    bool endsInLineEnd() const { return _file->endsInLineEnd(); }

    // The identities of the files being appended to in the process.
    static Ptr<HashSet> lockedFiles();

private:
    // Creates the file of path in its folder when missing (0600); its
    // identity.
    static Ptr<File::Id> createIfMissing(const SafeDir& folder, const PipeFile::FileName& path);
    [[noreturn]] void rethrow(PipeException& e);
    void acquireLock(Ptr<File::Id> id);
    void releaseLock();

    int _bytes;
    String _finalDir;
    PipeFile* _file;
    Ptr<File::Id> _lock;
};
