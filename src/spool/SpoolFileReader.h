// Reads a stored message's content and prepend data and changes its
// recipient records in place: a changed recipient gets a new record at the
// end, removed ones become free records, and the file is emptied when its
// last recipient goes. New records that replace old ones follow a
// replacement record naming the old ones, so that after a crash the loader
// finds either the old records or all the new ones, never both.
#pragma once

#include <vector>

#include "io/BufferedFile.h"
#include "io/TraceSink.h"
#include "spool/Message.h"
#include "spool/Recipient.h"

class SpoolFileReader {
public:
    explicit SpoolFileReader(Ptr<TraceSink> trace);
    virtual ~SpoolFileReader();
    SpoolFileReader(const SpoolFileReader&) = delete;
    SpoolFileReader& operator=(const SpoolFileReader&) = delete;

    // With sync on, every change is forced to disk before it returns, and
    // the file is synced when it is closed.
    virtual void setSyncOnClose(bool sync) { _syncOnClose = sync; }
    virtual void open(const Ptr<Message>& message);
    virtual void readPrependData(OutputStream& out);
    // offset counted from contentBegin.
    virtual void seek(int64_t offset);
    // Bytes written to out, or -1 at the end of the content.
    virtual int read(OutputStream& out, int max);
    virtual void reloadVariables(Recipient* r);
    // A recipient with offset 0 has no record in the file (an add of it
    // failed): an update writes its first record, a removal skips it.
    // Otherwise the new record replaces the old one in one step.
    virtual void updRecipient(Recipient* r);
    // All records or none: a failed add leaves the file as it was and every
    // recipient of list with offset 0. The records replace those at the
    // offsets of replaced in one step: once the add has returned, the loader
    // takes those records as free even before delRecipients frees them.
    virtual void addRecipients(const List<Recipient>& list, const std::vector<uint32_t>& replaced);
    void addRecipients(const List<Recipient>& list) { addRecipients(list, std::vector<uint32_t>()); }
    // Adds the record offsets of the recorded recipients of list to offsets.
    static void recordsOf(const List<Recipient>& list, std::vector<uint32_t>& offsets);
    // Frees the records in place, which needs no room; the file is emptied
    // instead once no live recipient is left, recorded or held.
    virtual void delRecipients(const List<Recipient>& list);
    // The recipients of list, whose add failed, live on in memory without a
    // record: the file is not emptied before they are removed.
    void holdUnrecorded(const List<Recipient>& list);
    virtual void close();
    virtual bool isOpen() const { return _message.get() != nullptr; }

private:
    void report(const String& text, const Exception& e);
    void syncIfAsked();
    // IOException (EFBIG) once the file passes SpoolFormat::maxFileOffset:
    // a record there could not be found again.
    void checkRange();
    // Throws SpoolFileIOException with text followed by the file name.
    [[noreturn]] void fail(String text, uint32_t status);
    // Cuts the file back to end (synced when asked); an error is only
    // reported, as what followed by the file name, and gives false.
    bool truncateTo(int64_t end, const char* what);
    // Writes at the current position the replacement record naming replaced
    // (none when it is empty), then the records of added.
    void writeStep(Recipient* const* added, size_t count, const std::vector<uint32_t>& replaced);
    // Rewrites the header of each recorded recipient's record as free.
    void freeRecords(const List<Recipient>& list);
    // Syncs when asked; an error is only reported.
    void syncAndReport();

    BufferedFile _file;
    Ptr<Message> _message;
    SpoolFile* _spoolFile;
    bool _syncOnClose;
    Ptr<TraceSink> _trace;
};
