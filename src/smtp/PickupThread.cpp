#include "smtp/PickupThread.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "acct/AccountingOutputs.h"
#include "acct/XmlTreeAccountingProcessor.h"
#include "io/DirIterator.h"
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
    if (gLog)
        gLog->Write("%z", &text);
}

int64_t changeTimeNs(const struct stat& st)
{
    return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// False when path names another file than the open one of that device and
// inode, or no file at all: a producer renamed a new file over it or deleted
// it. A path that cannot be checked for another reason counts as the file.
bool stillNames(const String& path, dev_t dev, ino_t ino)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errno != ENOENT;
    return st.st_dev == dev && st.st_ino == ino;
}

// Notify conditions of "NOTIFY=FAILURE": explicitly given, failure only.
constexpr uint32_t kNotifyFailureOnly = 128 | 2;

}  // namespace

PickupThread::PickupThread(const StringDsc& pickupDir, const StringDsc& badMailDir)
    : OvThread(String("Pickup")),
      _pickupDir(pickupDir),
      _badMailDir(badMailDir),
      _lastDirChange{0, 0},
      _queued(false)
{
    checkDir(SSTR("Pickup"), _pickupDir);
    checkDir(SSTR("Bad mail"), _badMailDir);
    _visitor = Ptr<RecipientVisitor>(ColdVmtaRerouter::getVisitor());
}

void PickupThread::checkDir(const StringDsc& label, const CString& path)
{
    struct stat st;
    const char* problem = nullptr;
    if (::stat(path.c_str(), &st) != 0)
        problem = "does not exist";
    else if (!S_ISDIR(st.st_mode))
        problem = "is not a directory";
    if (problem) {
        String text;
        Format(text, "\"%z\" directory \"%z\" %s", &label, &path, problem);
        throw ConfigurationException(text);
    }
}

String PickupThread::permissionWarning(const StringDsc& label, const CString& path, long long orvnGid)
{
    struct stat st;
    String text;
    if (::stat(path.c_str(), &st) != 0)
        return text;
    bool ownerWrites = st.st_uid != 0 && (st.st_mode & S_IWUSR);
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

Resources PickupThread::getMaxResources() const
{
    Resources r = OvThread::getMaxResources();
    r += 2 * FileHandle::getMaxResources();
    r += Resources(0, 1, 0);
    return r;
}

void PickupThread::run()
{
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    warnAboutPermissions();
    try {
        for (;;) {
            int locked = scan(config);
            if (locked < 0)
                return;
            if (locked > 0) {
                Thread::sleep(500);
                if (config->getPickupDebug())
                    logText(String("PickupThread: Woke up (delay)"));
            } else {
                waitForDirectoryChange(timeoutMilliseconds(config->getPickupRetryInterval()));
            }
        }
    } catch (const InterruptedException&) {
    } catch (const InterruptedIOException&) {
    }
}

int PickupThread::scan(Ptr<const OvConfig>& config)
{
    DirIterator dir;
    if (!dir.Open(_pickupDir)) {
        String text;
        Format(text, "PickupThread: Error scanning directory %z, status = %m", &_pickupDir, dir._status);
        logText(text);
        return -1;
    }
    int locked = 0;
    int count = 0;
    std::set<FileKey> seen;
    while (dir.FindFile()) {
        StringDsc name(dir._name);
        if ((name.length == 1 && name.pointer[0] == '.') || (name.length == 2 && name.equals(SSTR(".."))))
            continue;
        bool regular;
        try {
            regular = dir.IsRegular();
        } catch (const IOException& e) {
            String path(_pickupDir);
            path.append(name);
            String reason = e.toString();
            String text;
            Format(text, "Error checking type of file %Q: %s", &path, reason.c_str());
            logText(text);
            continue;
        }
        if (regular)
            processOneFile(name, config, locked, count, seen);
    }
    dir.Close();
    // Remembered files that are gone are forgotten.
    for (auto it = _retired.begin(); it != _retired.end();)
        it = seen.count(*it) ? std::next(it) : _retired.erase(it);
    return locked;
}

PickupThread::OpenResult PickupThread::openFile(const String& path, BufferedFile& file, FileKey& key,
                                                uint32_t& status)
{
    // Never blocks on a FIFO or a device and never follows a link.
    struct stat st;
    int error;
    bool notRegular;
    int fd = openRegularFile(path.c_str(), O_RDONLY, 0, st, error, notRegular);
    if (fd < 0) {
        status = static_cast<uint32_t>(error);
        return notRegular || error == ENOENT ? OpenResult::NotRegular : OpenResult::Failed;
    }
    key = FileKey(st.st_dev, st.st_ino, changeTimeNs(st));
    if (_retired.count(key)) {
        ::close(fd);
        return OpenResult::Skipped;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        status = static_cast<uint32_t>(errno);
        ::close(fd);
        return status == EWOULDBLOCK ? OpenResult::Locked : OpenResult::Failed;
    }
    FileHandle handle;
    handle.capture(fd, 0);
    file.swapHandle(handle);
    return OpenResult::Opened;
}

void PickupThread::processOneFile(const StringDsc& name, Ptr<const OvConfig>& config, int& locked, int& count,
                                  std::set<FileKey>& seen)
{
    String text;
    if (config->getPickupDebug()) {
        Format(text, "PickupThread: checking file %Q...", &name);
        logText(text);
    }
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
    switch (openFile(path, file, key, status)) {
    case OpenResult::Opened:
        break;
    case OpenResult::Locked:
        if (debug) {
            text.SetLength(0);
            Format(text, "PickupThread: file %Q locked, skipping...", &name);
            logText(text);
        }
        ++locked;
        return;
    case OpenResult::NotRegular:
        return;
    case OpenResult::Skipped:
        seen.insert(key);
        return;
    case OpenResult::Failed:
        text.SetLength(0);
        Format(text, "PickupThread: Error opening file %z, status = %m", &path, status);
        logText(text);
        moveToBadMail(name);
        return;
    }

    if (debug) {
        text.SetLength(0);
        Format(text, "PickupThread: processing file %Q...", &name);
        logText(text);
    }
    _queued = false;
    try {
        processFile(file, config);
    } catch (const PickupException& e) {
        String message = e.getMessage();
        text.SetLength(0);
        Format(text, "Error processing file %Q: %s", &path, message.c_str());
        logText(text);
        moveToBadMail(name, &key);
        return;
    } catch (const IOException& e) {
        String reason = e.toString();
        text.SetLength(0);
        Format(text, "Error processing file %Q: %s", &path, reason.c_str());
        logText(text);
        // Taken again by a later scan, unless its recipients are queued.
        if (!_queued)
            return;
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
            moveToBadMail(name, &key);
            return;
        }
    }

    // Only the file that was read is deleted; a file renamed over it stays
    // for the next scan. The open file keeps its inode from being reused.
    try {
        if (stillNames(path, std::get<0>(key), std::get<1>(key)))
            deleteFile(path);
    } catch (const FileNotFoundException&) {
    } catch (const IOException& e) {
        String reason = e.toString();
        text.SetLength(0);
        Format(text, "Error processing file %Q: %s", &path, reason.c_str());
        logText(text);
        retireTakenFile(name, key);
        seen.insert(key);
        return;
    }
    if (debug) {
        text.SetLength(0);
        Format(text, "PickupThread: done processing file %Q...", &name);
        logText(text);
    }
}

void PickupThread::retireTakenFile(const StringDsc& name, const FileKey& key)
{
    if (!moveToBadMail(name, &key))
        _retired.insert(key);
}

void PickupThread::processFile(BufferedFile& file, Ptr<const OvConfig> config)
{
    _queued = false;
    Ptr<Message> message = gSpool.newMessage(0);
    SourceSettings source = config->getSourceSettings(SSTR("{pickup}"));
    SpoolFileWriter writer;
    try {
        try {
            writer.open(message);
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

            char* block = nullptr;
            unsigned int length = 0;
            if (!file.getBlock(block, length, BufferedFile::defaultBufferSize) || length == 0)
                throw PickupException(SSTR("Cannot determine file type"));
            StringDsc first(block, static_cast<int32_t>(length));
            if (BsmtpProcessor::isBsmtp(first)) {
                BsmtpProcessor processor(writer);
                LineSplitter splitter(processor);
                do {
                    splitter.write(StringDsc(block, static_cast<int32_t>(length)));
                } while (file.getBlock(block, length, BufferedFile::defaultBufferSize));
                processor.signalEof();
                if (!processor.doneProcessing())
                    throw PickupException(SSTR("No message or message not complete"));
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
                    writer.addRecipient(r.get());
                }
            }

            Ptr<XmlTreeAccountingProcessor> acct(new XmlTreeAccountingProcessor());
            acct->beginStruct(SSTR("acct"));
            Ptr<SpoolFileWriter::RecipientList> stored = writer.close(Ptr<AccountingProcessor>(acct), _visitor);
            Queues::enter(stored->list, config, 0);
            _queued = true;

            Ptr<XmlTree> tree = acct->getTree();
            MessageTraffic traffic = MessageTraffic::countInbound(tree.get());
            if (traffic.recipients > 0 && traffic.messages > 0)
                gTrafficStats.addInbound(traffic);
            acctout::writeCsv(tree, config->getBounceCategoryPatterns());
        } catch (const IllegalEmailArgumentException& e) {
            throw PickupException(e.getMessage());
        } catch (const SpoolFileIOException& e) {
            // A file with as many recipients as the spool may hold at all is
            // never taken; with fewer it waits for the queues to drain.
            if (e.getStatus() == StatusSpoolAtMaxRcpts && writer.getRecipientCount() >= message->maxSpoolRecipients)
                throw PickupException(e.getMessage());
            String text("Error writing to message file ");
            text.append(message->spoolFile.fileName);
            throw IOException(text, e.getStatus());
        } catch (const IOException& e) {
            if (_queued)
                throw;
            throw IOException(SSTR("Error reading from pickup file"), e.getStatus());
        }
    } catch (...) {
        writer.abort();
        throw;
    }
}

void PickupThread::waitForDirectoryChange(int milliseconds)
{
    for (int pass = 0; pass < milliseconds / 1000; ++pass) {
        struct stat st;
        if (::stat(_pickupDir.c_str(), &st) != 0) {
            String text;
            Format(text, "PickupThread: Error checking directory change, status = %m", static_cast<uint32_t>(errno));
            logText(text);
        } else if (st.st_mtim.tv_sec != _lastDirChange.tv_sec || st.st_mtim.tv_nsec != _lastDirChange.tv_nsec) {
            // Nanoseconds count: a file dropped within the second of the
            // last change is seen at once.
            _lastDirChange = st.st_mtim;
            return;
        }
        Thread::sleep(1000);
    }
}

bool PickupThread::moveToBadMail(const StringDsc& name, const FileKey* opened) const
{
    String source(_pickupDir);
    source.append(name);
    // Nothing to move once the name holds another file than the one read.
    auto replaced = [&] { return opened && !stillNames(source, std::get<0>(*opened), std::get<1>(*opened)); };
    if (replaced())
        return true;
    String target(_badMailDir);
    target.append(name);
    try {
        deleteFile(target);
    } catch (const FileNotFoundException&) {
    } catch (const IOException& e) {
        String text("PickupThread: Error deleting old bad mail file: ");
        logText(text.append(e.toString()));
    }
    if (replaced())
        return true;
    try {
        renameFile(source, target);
    } catch (const IOException& e) {
        String text("PickupThread: Error renaming bad mail file: ");
        logText(text.append(e.toString()));
        return false;
    }
    return true;
}
