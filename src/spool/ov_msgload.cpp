/*
 * Rebuilds messages and their recipients from spool files and enters them into the queues.
 * LoadMessage checks the file header, reads the records before the content, seeks over the content
 * and reads the records behind it, using readRecord for each record; it then completes and checks
 * the recipients. SpoolInitThread::run takes messages from gSpool one after another and passes
 * them to loadOne, which turns the load status into entering, dropping, ignoring or retrying.
 * retryLoads sends postponed messages through the same loadOne. One BufferedFile serves a whole
 * series of loads, so it must be closed after each.
 */
#include "spool/ov_msgload.h"

#include <errno.h>

#include <vector>

#include "config/EmailAddress.h"
#include "lang/Format.h"
#include "lib/status.h"
#include "spool/MergePartsIterator.h"
#include "spool/MessageRecords.h"

namespace {

String hex(int64_t value)
{
    String s;
    s.appendHex(static_cast<unsigned long long>(value));
    return s;
}

void traceText(const Ptr<TraceSink>& trace, const String& text)
{
    if (trace)
        trace->write(text);
}

// The new exception keeps the status but not the class of the old one, so callers further up must
// decide by getStatus().
[[noreturn]] void rethrowAt(int64_t pos, const IOException& e)
{
    String text("at offset 0x");
    text.append(hex(pos)).append(": ").append(e.toString());
    throw IOException(text, e.getStatus());
}

}  // namespace

// Reads one record into the message or the recipient list. True means that the stream stands
// exactly on the next record boundary; false ends the stream, and data.tornAt then tells whether
// an unfinished append has to be cut off. Other damage is thrown, with the offset in its text.
bool readRecord(MetaData& data, SpoolRecordReader& in)
{
    int64_t pos = in.getPosition();
    unsigned type = 0;
    unsigned length = 0;
    int64_t offset = 0;
    Message& m = *data.message;
    // Behind the content, records are only ever appended: one that the end
    // of the file cuts off is an append a crash left unfinished.
    bool appended = m.spoolFile.contentEnd > 0 && pos >= m.spoolFile.contentEnd;
    in.source().mark(16);
    try {
        if (!in.nextRecord(type, length, offset))
            return false;
    } catch (const EOFException&) {
        // A header cut off at the end: the stream ends at the last boundary.
        in.source().reset();
        // Ahead of the content tornAt stays unset, so LoadMessage does not truncate there.
        if (appended)
            data.tornAt = pos;
        return false;
    } catch (const IOException& e) {
        rethrowAt(pos, e);
    }
    // The offset where this record must end: it is held against the file size before the body is
    // read, and against the real position afterwards.
    int64_t next = in.getPosition() + length;
    // Only recipient and replacement records are forgiven when their body is cut off. Another type
    // with a short body runs into the EOFException below and makes the file corrupted.
    if (appended && (type == MsgRecRcpt || type == MsgRecReplace) && next > data.fileSize) {
        data.tornAt = pos;
        return false;
    }
    try {
        // The inner handler turns a premature end into StatusMessageCorrupted; the outer one then
        // adds the offset to it and to other I/O errors. Without the inner one the end-of-file
        // status would reach loadOne, which would not apply its rule for corrupted files.
        try {
            if (next > data.fileSize)
                throw EOFException(StatusEndOfFile);
            switch (SpoolFormat::classifyRecord(type)) {
            case SpoolFormat::RecordUnsupported: {
                String text("unknown record (0x");
                text.append(hex(type)).append(") at offset 0x").append(hex(pos));
                throw SpoolFileIOException(text, StatusMessageUnsupported);
            }
            case SpoolFormat::RecordSkip:
                in.skip(length);
                break;
            case SpoolFormat::RecordKnown:
                if (type == MsgRecRcpt) {
                    // Back to the record header, because readObject is given the stream from
                    // there. The offset it records is the key by which a later replacement step
                    // finds this recipient.
                    in.source().reset();
                    Recipient* r = Recipient::readObject(in, data.message);
                    data.rcpts.Append(r);
                    data.byOffset[r->offset] = r;
                    m.spoolFile.fileRecipients++;
                } else if (type == MsgRecReplace) {
                    // The body is a 4-byte group length and 4 bytes for each replaced record, so a
                    // length of 12 names two records and a length of 10 cannot be right.
                    if (length < 4 || length % 4 != 0) {
                        String text("format error in replacement record at offset 0x");
                        text.append(hex(pos));
                        throw SpoolFileIOException(text, StatusMessageCorrupted);
                    }
                    uint32_t group = in.reader().readUint32();
                    // With next at 0x200 and a group of 0x80 bytes the file must reach at least
                    // 0x280. This is tested before a single old recipient is removed, so an
                    // unfinished step leaves the list untouched. The new records are not read
                    // here; the following calls meet them as ordinary recipient records.
                    if (next + group > data.fileSize) {
                        if (!appended)
                            throw EOFException(StatusEndOfFile);
                        // The new records are not all there: the step did
                        // not happen, and the records it replaces stay.
                        data.tornAt = pos;
                        return false;
                    }
                    for (unsigned i = 4; i < length; i += 4) {
                        // An offset without a current recipient is passed over, for example one
                        // listed twice or already replaced by an earlier step.
                        auto it = data.byOffset.find(in.reader().readUint32());
                        if (it == data.byOffset.end())
                            continue;
                        // List, index and count must change together: a pointer left in byOffset
                        // would dangle after the delete, and the count is asserted against the
                        // list at the end of LoadMessage.
                        data.rcpts.Unlink(it->second);
                        delete it->second;
                        data.byOffset.erase(it);
                        m.spoolFile.fileRecipients--;
                    }
                } else if (type == MsgRecFree) {
                    in.skip(length);
                } else {
                    // Set for the error text, which takes a refusal by MessageRecords::read to be
                    // about the merge version.
                    unsigned value = 0;
                    if (!MessageRecords::read(m, in, type, length, data.virtualMta, &value)) {
                        String text;
                        Format(text, "unsupported merge version (%u)", value);
                        throw SpoolFileIOException(text, StatusMessageUnsupported);
                    }
                }
                break;
            }
        } catch (const EOFException&) {
            String text("file too short at offset 0x");
            text.append(hex(pos));
            throw SpoolFileIOException(text, StatusMessageCorrupted);
        }
    } catch (const IOException& e) {
        rethrowAt(pos, e);
    }
    // A body whose fields use more or fewer bytes than its header announced would shift all
    // records after it, so reading stops here.
    if (in.getPosition() != next) {
        String text("format error at offset 0x");
        text.append(hex(pos)).append(", nextOffset = 0x").append(hex(next));
        throw SpoolFileIOException(text, StatusMessageCorrupted);
    }
    return true;
}

namespace {

// Step 11: each recipient consistent with its message; an empty text when
// it is.
String checkRecipient(const Message& m, Recipient* r, const std::vector<uint32_t>& partNumbers)
{
    String text;
    const String& name = m.spoolFile.fileName;
    Ptr<StringObject> fromObject = r->getVariable(SSTR("*from"));
    StringDsc from = fromObject->getString();
    // Only the low seven bits count as notification flags: 0x85 gives 5, and 0x80 alone gives 0
    // and passes the checks below.
    unsigned mask = r->notifyWhen & 0x7F;
    if (!Recipient::isNullSender(from)) {
        try {
            EmailAddress a(from);
            EmailAddress::checkValidDomain(a.getDomain());
        } catch (const EmailAddressException& e) {
            String reason = e.getMessage();
            Format(text, "Invalid originator <%z> in message %z (%z)", &from, &name, &reason);
            return text;
        }
    } else {
        // With a null sender there is no address a notification could go to, so requesting one is
        // a contradiction; VERP likewise needs a sender address to build on.
        if (mask != 0) {
            Format(text, "Invalid notification mask (0x%X) for recipient %z with empty originator in message %z", mask,
                   &r->address, &name);
            return text;
        }
        if (m.verp) {
            Format(text, "Invalid originator <%z> for recipient %z in VERP message %z", &from, &r->address, &name);
            return text;
        }
    }
    if (r->isReport && mask != 0) {
        Format(text, "Invalid notification mask (0x%X) for report recipient %z in message %z", mask, &r->address,
               &name);
        return text;
    }
    if (m.merge) {
        Ptr<StringObject> parts = r->getVariable(SSTR("*parts"));
        if (!parts) {
            Format(text, "*parts not defined for recipient %z in message %z", &r->address, &name);
            return text;
        }
        try {
            // Zero from firstMissing means that all parts the recipient asks for are in the file;
            // another value is the number of the missing part.
            if (uint32_t n = MergePartsIterator(parts->getString()).firstMissing(partNumbers)) {
                Format(text, "part #%u missing for recipient %z in message %z", static_cast<unsigned>(n),
                       &r->address, &name);
                return text;
            }
        } catch (const ParseException& e) {
            String reason = e.getMessage();
            Format(text, "Invalid *parts \"%z\" for recipient %z in message %z (%z)", &parts->getString(),
                   &r->address, &name, &reason);
            return text;
        }
    }
    // This check also completes the recipient: one without an entry time of its own gets that of
    // the message.
    if (r->entryTime.getValue() == 0)
        r->entryTime = m.entryTime;
    // The address of a report recipient is not held to the e-mail syntax.
    if (!r->isReport) {
        try {
            EmailAddress a(r->address);
            EmailAddress::checkValidDomain(a.getDomain());
        } catch (const EmailAddressException& e) {
            String reason = e.getMessage();
            Format(text, "Invalid recipient address %z in message %z (%z)", &r->address, &name, &reason);
            return text;
        }
    }
    return text;
}

}  // namespace

// Returns 0 or the status of the failure. The list must be empty on entry, but after a failure it
// may hold recipients read before the error, which the caller has to drop. Failures of opening and
// reading are traced here, except for a missing file, which is reported by status alone.
uint32_t LoadMessage(const Ptr<Message>& message, List<Recipient>& rcpts, BufferedFile& file, Ptr<TraceSink> trace)
{
    OV_ASSERT(!rcpts.Count());
    Message& m = *message;
    SpoolFile& f = m.spoolFile;
    const String& name = f.fileName;
    try {
        FileHandle handle;
        SpoolFile::openFile(name, false, false, 0, handle);
        file.swapHandle(handle);
    } catch (const FileNotFoundException& e) {
        return e.getStatus();
    } catch (const IOException& e) {
        String text("Error opening file ");
        text.append(name).append(": ").append(e.toString());
        traceText(trace, text);
        return e.getStatus();
    }
    // A value outside the accepted 0 and 1: if no record sets the body type, the check after
    // reading refuses the message.
    m.bodyType = 255;
    f.fileRecipients = 0;
    f.fileExists = true;

    // An error on closing is ignored so that it cannot replace the status already decided. An
    // Error thrown past this function does not run it, which is why loadOne closes the file as
    // well.
    auto closeFile = [&file]() {
        try {
            file.close();
        } catch (const IOException&) {
        }
    };

    MetaData data(message, rcpts);
    SpoolRecordReader in(file);
    String magic;
    try {
        data.fileSize = file.getFileInfo().getEof();
        magic = in.reader().readBytes(SpoolFormat::magicLength);
    } catch (const IOException& e) {
        // Only a file of zero bytes counts as empty. One of 5 bytes also ends too early, but is
        // traced and returned with the status of the read error.
        if (dynamic_cast<const EOFException*>(&e) && file.getPosition() == 0 && data.fileSize == 0) {
            f.fileEnd = 0;
            closeFile();
            return StatusMessageEmpty;
        }
        closeFile();
        String text("Error reading signature from message file ");
        text.append(name).append(": ").append(e.toString());
        traceText(trace, text);
        return e.getStatus();
    }
    f.fileEnd = 8;
    if (!magic.equals(SpoolFormat::magic)) {
        closeFile();
        // A signature such as "OVmsg002" is taken as another format version. Its status differs
        // from the corrupted one, so the delete settings in loadOne do not apply to it.
        if (magic.startsWith("OV")) {
            String text("Unsupported format version in message file ");
            text.append(name);
            traceText(trace, text);
            return StatusMessageFormatInvalid;
        }
        return StatusMessageCorrupted;
    }
    uint32_t contentBegin = 0;
    uint32_t contentEnd = 0;
    try {
        contentBegin = in.reader().readUint32();
        contentEnd = in.reader().readUint32();
    } catch (const IOException& e) {
        closeFile();
        String text("Error reading message offsets in ");
        text.append(name).append(": ").append(e.toString());
        traceText(trace, text);
        return StatusMessageCorrupted;
    }
    // Two zero offsets say that no content was recorded, and loadOne treats the message like an
    // empty file.
    if (contentBegin == 0 && contentEnd == 0) {
        closeFile();
        return StatusMessageEmpty;
    }
    try {
        int64_t offset = in.getPosition();
        // The position is 16 here, just behind the file header, so a smaller contentBegin would
        // place content inside the header.
        if (contentBegin < offset) {
            String text("format error: contentBegin (0x");
            text.append(hex(contentBegin)).append(") < file offset (0x").append(hex(offset)).append(")");
            throw SpoolFileIOException(text, StatusMessageCorrupted);
        }
        // The upper bound matters for the casts below, since both offsets are kept as int;
        // 0x80000000 would turn negative. It shares the error text of the order check.
        if (contentEnd < contentBegin || contentBegin > 0x7FFFFFFFu || contentEnd > 0x7FFFFFFFu) {
            String text("format error: contentEnd (0x");
            text.append(hex(contentEnd)).append(") < contentBegin (0x").append(hex(contentBegin)).append(")");
            throw SpoolFileIOException(text, StatusMessageCorrupted);
        }
        // Must be set before the first readRecord, which compares positions with contentEnd to
        // tell appended records from those written ahead of the content.
        f.contentBegin = static_cast<int>(contentBegin);
        f.contentEnd = static_cast<int>(contentEnd);
        while (in.getPosition() < contentBegin && readRecord(data, in)) {
        }
        if (in.getPosition() < contentEnd) {
            // The content is skipped with one checked seek.
            if (static_cast<int64_t>(contentEnd) > data.fileSize)
                throw EOFException(SSTR("end of file before the end of the content"), StatusEndOfFile);
            file.seek(contentEnd);
        }
        while (readRecord(data, in)) {
        }
        if (data.tornAt >= 0) {
            // The file is closed before it is shortened by name. If the truncation fails, the load
            // fails too, so the message is not queued with a broken tail to which later records
            // would be appended.
            closeFile();
            // Cut back, so that the next append starts on a boundary.
            SpoolFile::truncateByName(name, data.tornAt);
            String text("Cut off a torn record at offset 0x");
            text.append(hex(data.tornAt)).append(" of message file ").append(name);
            traceText(trace, text);
        }
    } catch (const IOException& e) {
        closeFile();
        String text("Error processing ");
        text.append(name).append(": ").append(e.toString());
        traceText(trace, text);
        return e.getStatus();
    }
    // After a torn replacement step the reader already stands inside that record, so its start is
    // used instead. For a record torn at 0x1F0 in a file of 0x200 bytes, fileEnd becomes 0x1F0,
    // the new size of the file.
    f.fileEnd = static_cast<int>(data.tornAt >= 0 ? data.tornAt : in.getPosition());
    closeFile();

    // Catches the initial 255 as well as values above 1 read from a record.
    if (m.bodyType > 1) {
        String text;
        Format(text, "Unsupported body type (0x%X) in message %z", static_cast<unsigned>(m.bodyType), &name);
        traceText(trace, text);
        return StatusMessageUnsupported;
    }
    // Applied after all records are read, so the order of the virtual MTA and recipient records
    // does not matter. Recipients share one name object, and those with a specific virtual MTA
    // keep theirs.
    if (data.virtualMta.length > 0) {
        Ptr<StringObject> vmta(new StringObject(data.virtualMta));
        for (Recipient* r = rcpts.First(); r; r = rcpts.Next(r))
            if (!r->hasSpecificVirtualMta())
                r->setVirtualMta(vmta);
    }
    if (m.receiptTimestamp == 0)
        m.receiptTimestamp = m.entryTime.toHiresTimestamp();
    // Gathered once for the whole list, since merged messages check each recipient against the
    // same parts.
    const std::vector<uint32_t> partNumbers = m.spoolFile.partNumbers();
    for (Recipient* r = rcpts.First(); r; r = rcpts.Next(r)) {
        String problem = checkRecipient(m, r, partNumbers);
        if (problem.length > 0) {
            traceText(trace, problem);
            return StatusMessageCorrupted;
        }
    }
    // Holds because readRecord raises the count with each appended recipient and lowers it with
    // each replaced one.
    OV_ASSERT(static_cast<int>(rcpts.Count()) == m.spoolFile.fileRecipients);
    return 0;
}

// ---- the loading threads ----

#include <cstdarg>

#include "config/OvConfig.h"
#include "io/LogFile.h"
#include "runtime/ov.h"
#include "spool/ov_spool.h"


namespace {

class LogTrace : public TraceSink {
public:
    void writeLines(const StringDsc& text) override
    {
        if (gLog)
            gLog->Write("%z", &text);
    }
};

}  // namespace

SpoolInitThread::SpoolInitThread() : OvThread(String("Spool Init")) {}

String SpoolInitThread::getState() const
{
    // Trace stores the state from the loading thread, so the copy returned here is made under the
    // same lock.
    Monitor::Synchronizer sync(_stateLock);
    return _state;
}

void SpoolInitThread::Trace(const char* format, ...)
{
    // Without the debug option nothing is formatted and the state text stays as it is. Otherwise
    // the text is built before the lock is taken, which keeps the lock to a single assignment.
    if (!gStartOptions.debug)
        return;
    String text;
    va_list arguments;
    va_start(arguments, format);
    Format(text, format, arguments);
    va_end(arguments);
    Monitor::Synchronizer sync(_stateLock);
    _state = text;
}

// Loads one message and settles what becomes of it. The message is passed by reference because it
// is cleared once the queues have its recipients or it is dropped; attempts counts the earlier
// failed loads and is 0 for the first scan.
void SpoolInitThread::loadOne(Ptr<Message>& message, const Ptr<OvConfig const>& config, BufferedFile& file,
                              const Ptr<TraceSink>& trace, int attempts)
{
    // A copy: the message may be gone when its name is logged.
    const String name = message->spoolFile.fileName;
    Trace("Loading message %z", &name);
    List<Recipient> rcpts;
    // A fault (an Error) while one file is loaded or entered sets
    // only that file aside.
    try {
        uint32_t status = LoadMessage(message, rcpts, file, trace);
        if (status == StatusMessageCorrupted || status == StatusMessageUnsupported) {
            bool corrupted = status == StatusMessageCorrupted;
            bool remove = corrupted ? config->getSpoolDeleteCorrupted() : config->getSpoolDeleteUnsupported();
            writeLog("%s message file %z %s", corrupted ? "Corrupted" : "Unsupported", &name,
                     remove ? "deleted" : "skipped");
            // The status is reused to steer the branches below: StatusMessageEmpty leads to the
            // one that drops the message, StatusMessageFormatInvalid keeps it out of that one.
            status = remove ? StatusMessageEmpty : StatusMessageFormatInvalid;
        }
        if (status == 0) {
            Trace("Entering message %z (%d rcpts) in queue", &name, static_cast<int>(rcpts.Count()));
            SpoolQueues* queues = gSpool.getQueues();
            OV_ASSERT(queues != nullptr);
            try {
                queues->tryEnter(rcpts, config, 0);
                message = nullptr;
            } catch (const EmailAddressException& e) {
                String reason = e.getMessage();
                writeLog("Error queueing recipient(s) for message %z: %z", &name, &reason);
                rcpts.Drop();
                gSpool.IgnoreMessage(message);
            }
        } else if (status == ENOENT || status == StatusMessageEmpty) {
            Trace("Deleting message %z", &name);
            // Cleared while the message is still at hand, as LoadMessage returns before updating
            // fileExists when the file is missing.
            if (status == ENOENT)
                message->spoolFile.fileExists = false;
            rcpts.Drop();
            // If maxLoadAttempts were 3, failures with attempts 0 and 1 would be put back, and one
            // with 2 would go on to the final branch.
            message = nullptr;
        } else if (status < StatusNoStatusCode && attempts + 1 < maxLoadAttempts) {
            // A failure of the system (EIO) may pass: the file is read
            // again later.
            Trace("Skipping message %z: %m", &name, status);
            // Recipients read before the failure must go, since the next attempt reads them all
            // again into a new list.
            rcpts.Drop();
            writeLog("Message file %z could not be read (%m): trying again later", &name, status);
            gSpool.retryLoadLater(message, attempts + 1);
        } else {
            Trace("Skipping message %z: %m", &name, status);
            rcpts.Drop();
            if (status < StatusNoStatusCode)
                writeLog("Message file %z could not be read (%m): skipped until the next start", &name, status);
            gSpool.IgnoreMessage(message);
        }
    } catch (const Error& e) {
        // The Error may have passed LoadMessage with the file still open, and the same
        // BufferedFile is used for the next message.
        try {
            file.close();
        } catch (const IOException&) {
        }
        String reason = e.toString();
        writeLog("Error loading message file %z: %z", &name, &reason);
        rcpts.Drop();
        // A count of one means that nobody else holds the message. Otherwise some of it may have
        // been entered before the fault, and it must not be set aside as ignored.
        if (message && message->getRefCount() == 1)
            gSpool.IgnoreMessage(message);
        message = nullptr;
    }
}

// Takes the postponed loads from gSpool and tries each once more; those that fail again are put
// back or given up by loadOne.
void SpoolInitThread::retryLoads()
{
    std::vector<OvSpool::LoadRetry> due = gSpool.takeLoadRetries();
    if (due.empty())
        return;
    Ptr<OvConfig const> config;
    {
        // The lock covers only the copy of the pointer, not the loading that follows.
        Monitor::Synchronizer sync(gSpool);
        config = gSpool._config;
    }
    if (!config)
        config = OvConfig::getCurrent();
    if (!config) {
        // With no configuration nothing can be loaded; the entries go back with their counts
        // unchanged, so this round does not use up an attempt.
        for (OvSpool::LoadRetry& retry : due)
            gSpool.retryLoadLater(retry.message, retry.attempts);
        return;
    }
    // Not started as a thread: it only lends loadOne and its trace state to the calling thread.
    SpoolInitThread loader;
    BufferedFile file;
    file.initializeBuffer(256);
    Ptr<TraceSink> trace(new LogTrace());
    for (OvSpool::LoadRetry& retry : due) {
        Ptr<Message> message = retry.message;
        // The entry's own reference would spoil the reference count test in loadOne, so it is
        // released first.
        retry.message = nullptr;
        loader.loadOne(message, config, file, trace, retry.attempts);
    }
}

void SpoolInitThread::run()
{
    // The configuration of the scan, which start-up made current.
    Ptr<OvConfig const> config;
    {
        Monitor::Synchronizer sync(gSpool);
        config = gSpool._config;
    }
    if (!config)
        config = OvConfig::getCurrent();
    BufferedFile file;
    file.initializeBuffer(256);
    Ptr<TraceSink> trace(new LogTrace());
    bool complete = false;
    try {
        for (;;) {
            // An interruption leaves through the handler below, without the completion message and
            // without setting the progress to 100.
            Thread::checkForInterruption();
            Trace("Getting message");
            int loaded = 0;
            int total = 0;
            bool last = false;
            Ptr<Message> message = gSpool.takeNextToLoad(loaded, total, last);
            if (!message) {
                // No message and a total of zero means that the spool was empty, so completion is
                // reported here. With a larger total, that falls to whoever was handed the last
                // message.
                complete = total == 0;
                break;
            }
            if (!last && loaded % 250 == 0) {
                // Message 250 of 1000 gives 25. The product is taken in 64 bits because loaded *
                // 100 would overflow an int from 21474837 messages on.
                int percent = static_cast<int>(static_cast<int64_t>(loaded) * 100 / total);
                Monitor::Synchronizer sync(gSpool);
                // Compared and updated under the spool lock, so that loading threads running side
                // by side do not repeat a percentage or log a lower one later.
                if (percent > gSpool._lastPercent) {
                    writeLog("Spool initialization %d%% done", percent);
                    gSpool._lastPercent = percent;
                }
            }
            loadOne(message, config, file, trace, 0);
            // Tested after loadOne, so the last message has been dealt with before completion is
            // logged.
            if (last) {
                complete = true;
                break;
            }
        }
    } catch (const InterruptedException&) {
        return;
    }
    if (complete) {
        writeLog("Spool initialization complete.");
        gSpool.setLastPercent(100);
    }
    Trace("All done");
}
