/*
 * Records a fatal signal while the process dies and reports it at the next start. prepareCrashLog
 * opens the crash directory ahead and leaves its descriptor in gCrashDirFd; the signal handler
 * opens the log relative to it, writes a few lines, runs the script with its output sent there and
 * raises the signal again. Later CheckForCrashLog copies that log into the main log, deletes it
 * and mails a report with the tail of the main log, so the copy has to come before the mail. The
 * handler works from fixed buffers and atomics, since the signal may have interrupted code that
 * holds the heap's lock.
 */
#include "daemon/ov_crash.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "acct/AccountingWriter.h"
#include "daemon/ov_accwriters.h"
#include "daemon/ov_stats.h"
#include "io/FileHandle.h"
#include "io/FileLineReader.h"
#include "io/SafeDir.h"
#include "lang/Format.h"
#include "lang/StringObject.h"
#include "lang/Thread.h"
#include "lib/UnixSystem.h"
#include "queue/NotificationEmail.h"
#include "runtime/ov.h"
#include "runtime/ov_log.h"
#include "runtime/ov_thread.h"
#include "spool/SpoolFile.h"

#ifndef ORVN_SUPPORT_ADDRESS
#define ORVN_SUPPORT_ADDRESS "orvn-support@localhost"
#endif

const char* const gOvSupportAddress = ORVN_SUPPORT_ADDRESS;

namespace {

const int kCrashSignals[] = {SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGSEGV};

// The crash directory, opened ahead; -1 when there is none.
std::atomic<int> gCrashDirFd(-1);
// The kernel id of the thread inside the handler; 0 when free.
std::atomic<pid_t> gCrashlogOwner(0);

// The script's argument vector and environment, fixed before any crash; the
// two thread-id slots are filled by the handler under gCrashlogOwner.
char gShellPath[] = "/bin/sh";
// execve takes pointers to non-const char, hence this writable array with the same text as
// kMkCrashLogScript; a change to one needs the same change in the other.
char gScriptPath[] = "/etc/orvn//mkcrashlog";
// Room for the 20 digits of the largest 64-bit value and the NUL.
char gThreadIdText[24];
// Shell, script, two copies of the thread id and the closing null. While the id slots are null the
// vector ends after the script path, so a crash outside a Thread object runs the script without
// arguments.
char* gScriptArgv[] = {gShellPath, gScriptPath, nullptr, nullptr, nullptr};
char gScriptPathVariable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char* gScriptEnvp[] = {gScriptPathVariable, nullptr};

void writeAll(int fd, const char* data, size_t length)
{
    // write may take only part of the data, so the rest is offered again. An interrupted call is
    // repeated; after another failure the rest is dropped, as a dying process has no one to report
    // it to.
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// Decimal text of value into buffer (at least 24 bytes), NUL-terminated.
void formatUnsigned(char* buffer, unsigned long value)
{
    // The digits come out lowest first and are copied back in reverse: 139 yields 9, 3, 1 and ends
    // as "139". The do loop gives 0 its one digit.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    int i = 0;
    while (n > 0)
        buffer[i++] = digits[--n];
    buffer[i] = '\0';
}

void writeLine(int fd, const char* label, const char* value)
{
    if (fd < 0)
        return;
    // Longer text is cut at 159 bytes, which leaves the last byte for the newline.
    char line[160];
    size_t used = 0;
    for (const char* part : {label, value}) {
        for (size_t i = 0; part[i] && used < sizeof line - 1; ++i)
            line[used++] = part[i];
    }
    line[used++] = '\n';
    writeAll(fd, line, used);
}

// The crash log in the crash directory, never through a link nor into
// anything but a regular file: the directory may be the service user's.
// Async-signal-safe; -1 when it cannot be opened.
int openCrashLog(int dirFd)
{
    if (dirFd < 0)
        return -1;
    // O_APPEND keeps what an earlier crash left in the log. O_NONBLOCK stops the open from hanging
    // on a FIFO that has no reader, where it fails instead.
    int fd = ::openat(dirFd, "crashlog", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                      0600);
    struct stat st;
    // The checks look at the open descriptor, so the file examined is the file written to. A link
    // count above 1 means the same file also has another name, perhaps outside this directory.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

void runScript(int logFd)
{
    // _Fork runs no pthread_atfork handlers, which may take locks the crashed thread already
    // holds. The copies dup2 makes lose close-on-exec, so the script keeps them as its output
    // while logFd itself is closed by the exec.
    pid_t child = _Fork();
    if (child == 0) {
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        ::execve(gShellPath, gScriptArgv, gScriptEnvp);
        ::_exit(127);
    }
    if (child < 0)
        return;
    // The status is not looked at; the wait keeps the crashed process in existence until the
    // script has ended.
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

void crashSignalHandler(int signal)
{
    int savedErrno = errno;
    pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    pid_t expected = 0;
    // The first crashing thread replaces the 0. When the exchange fails, expected receives the
    // present owner, so a second, different signal raised inside the handler is let through
    // instead of waiting for itself. Nothing sets the owner back to 0, since the process is about
    // to end.
    if (!gCrashlogOwner.compare_exchange_strong(expected, self) && expected != self) {
        // Another thread is recording its crash and ends the process.
        struct timespec pause = {1, 0};
        for (;;)
            ::nanosleep(&pause, nullptr);
    }

    // With -1 the lines and the script are left out, but the signal is still raised below.
    int logFd = openCrashLog(gCrashDirFd.load());
    char number[24];
    formatUnsigned(number, static_cast<unsigned long>(signal));
    writeLine(logFd, "Signal: ", number);

    Thread* thread = Thread::getCurrentThread();
    gScriptArgv[2] = nullptr;
    gScriptArgv[3] = nullptr;
    if (thread) {
        // A Thread that is not an OvThread gets no "Thread: " line, yet its id still goes to the
        // script.
        if (OvThread* service = dynamic_cast<OvThread*>(thread))
            writeLine(logFd, "Thread: ", service->crashLabel());
        formatUnsigned(gThreadIdText, static_cast<unsigned long>(self));
        gScriptArgv[2] = gThreadIdText;
        gScriptArgv[3] = gThreadIdText;
    }
    if (logFd >= 0) {
        runScript(logFd);
        ::close(logFd);
    }

    // The disposition is the default again: the signal ends the process once
    // this handler returns.
    if (thread)
        ::syscall(SYS_tgkill, ::getpid(), self, signal);
    else
        ::kill(::getpid(), signal);
    errno = savedErrno;
}

void prepareCrashLog(const CString& crashDirectory)
{
    int fd = -1;
    // O_PATH gives a descriptor that serves as a base for openat without needing read permission
    // on the directory.
    if (crashDirectory.length > 0)
        fd = ::open(crashDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Exchanging before closing means gCrashDirFd never holds a closed descriptor. An empty or
    // unusable path stores -1 and so retires the former directory.
    int previous = gCrashDirFd.exchange(fd);
    if (previous >= 0 && previous != fd)
        ::close(previous);
}

bool InitCrashHandler(String& error)
{
    try {
        TerminationHandler::initialize(new OrvnTerminationHandler());
    } catch (const std::exception& e) {
        error = "Error initializing termination handler: ";
        error.append(exceptionText(e));
        return false;
    }
    struct sigaction action = {};
    action.sa_handler = crashSignalHandler;
    // The default action is restored as the handler is entered. The signal raised at its end
    // therefore kills the process, and so does the same fault happening again inside the handler,
    // which would otherwise recurse.
    action.sa_flags = SA_RESETHAND;
    // With nothing extra blocked, another crash signal can still arrive during the handler;
    // gCrashlogOwner is what sorts out such nested entries.
    if (sigemptyset(&action.sa_mask) != 0) {
        error.SetLength(0);
        Format(error, "Error initializing crash handler signal mask, status = %m", static_cast<uint32_t>(errno));
        return false;
    }
    for (int signal : kCrashSignals) {
        if (sigaction(signal, &action, nullptr) != 0) {
            error.SetLength(0);
            Format(error, "Error setting crash signal handler, status = %m", static_cast<uint32_t>(errno));
            return false;
        }
    }
    // Raising the hard limit takes privilege. The result is ignored, so a refusal leaves the old
    // limit and startup goes on.
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
    return true;
}

void OrvnTerminationHandler::writeLog(const CString& text)
{
    // Passed through "%s" so that a percent sign in the text is not read as a directive.
    gMainLog.Write("%s", text.c_str());
}

void OrvnTerminationHandler::uponTermination()
{
    try {
        StatsThread::closeDumpStatsFile();
        if (gAccWriters) {
            // A failure here ends the closing of the writers but not the steps after it: the logs
            // are still synced and the pid file removed.
            try {
                Monitor::Synchronizer sync(*gAccWriters);
                for (Ptr<Iterator<Ptr<Object>>> it = gAccWriters->iterator(); it->hasNext();) {
                    Ptr<AccountingWriter> writer(it->next());
                    writer->close();
                }
            } catch (...) {
            }
        }
        syncAuditLog();
        gMainLog.sync();
        // Never the file of another instance.
        if (gPidFileLocked)
            ::unlink(kPidFilePath);
    } catch (...) {
    }
}

// ---------------------------------------------------------------- crash report

namespace {

String crashLogPath(Ptr<OvConfig const> config)
{
    String path(config->getCrashDir());
    path.append("/crashlog");
    return path;
}

// A file of the service user's folders, read as root: never through a link,
// only a regular file of one link owned by root or orvn that no one else
// may write.
Ptr<FileLineReader> openServiceFile(const CString& path)
{
    struct stat st;
    int error = 0;
    String problem;
    int fd = SafeDir::openServiceFile(path, UnixSystem().getUidByName(SSTR("orvn")), st, error, problem);
    if (fd < 0) {
        String text("Error opening ");
        text.append(path);
        // A missing file gets its own exception type, so that processCrashLog can tell the normal
        // case of no crash from a file it may not or cannot open.
        if (error == ENOENT)
            throw FileNotFoundException(text, ENOENT);
        text.append(SSTR(": ")).append(problem);
        throw IOException(text, static_cast<uint32_t>(error));
    }
    return Ptr<FileLineReader>(new FileLineReader(fd, path, st.st_size, -1));
}

}  // namespace

bool processCrashLog(Ptr<OvConfig const> config)
{
    if (config->getCrashDir().length == 0)
        return false;
    String path = crashLogPath(config);
    Ptr<FileLineReader> reader;
    try {
        reader = openServiceFile(path);
    } catch (const FileNotFoundException&) {
        return false;
    }
    gMainLog.Write("crash log contents: ------------------------------------------------");
    // A read error is noted in the main log and the file is deleted all the same, so a damaged
    // crash log is not reported again at every start.
    try {
        String line;
        while (reader->readLine(line))
            gMainLog.Write("%z", &line);
    } catch (const IOException& e) {
        String text = e.toString();
        gMainLog.Write("(error reading crash log: %s)", text.c_str());
    }
    reader->close();
    gMainLog.Write("--------------------------------------------------------------------");
    deleteFile(path);
    return true;
}

void appendFile(LineWriter& mail, const CString& path)
{
    static constexpr int kRing = 5000;
    Ptr<FileLineReader> file = openServiceFile(path);
    FileLineReader& reader = *file;
    String* ring = new String[kRing];
    int position = 0;
    // A read error ends the loop but not the function: the lines read so far still go into the
    // mail.
    try {
        String line;
        while (reader.readLine(line)) {
            ring[position] = line;
            position = (position + 1) % kRing;
        }
    } catch (const IOException&) {
    }
    reader.close();
    // The older part of the ring (possibly never filled) leaves out empty
    // lines; the newer part is written whole.
    for (int i = position; i < kRing; ++i) {
        if (ring[i].length > 0)
            mail.writeln(ring[i]);
    }
    for (int i = 0; i < position; ++i)
        mail.writeln(ring[i]);
    delete[] ring;
}

void writeCrashReport(LineWriter& mail, Ptr<OvConfig const> config)
{
    String subject("Subject: Oravane crash (");
    subject.append(gOvVersionText);
    subject.append(", ");
    subject.append(getSvnRevision());
    subject.append(')');
    mail.writeln(subject);
    mail.writeln(SSTR("MIME-Version: 1.0"));
    // Each part starts with the boundary after two hyphens; the last line of the mail adds two
    // more behind it, which ends the multipart message.
    mail.writeln(SSTR("Content-Type: multipart/mixed; boundary=\"====boundary====\""));
    mail.writeln(SSTR(""));
    mail.writeln(SSTR("--====boundary===="));
    mail.writeln(SSTR("Content-Type: text/plain; charset=\"us-ascii\""));
    mail.writeln(SSTR(""));
    mail.writeln(SSTR("This message is being generated automatically to notify you"));
    String line("that Oravane has crashed on ");
    line.append(config->getHostName());
    line.append('.');
    mail.writeln(line);
    mail.writeln(SSTR(""));
    mail.writeln(SSTR("As the information below is likely to be essential for debugging"));
    line = "the problem, please forward this message to <";
    line.append(gOvSupportAddress);
    line.append(">.");
    mail.writeln(line);
    mail.writeln(SSTR("Thank you."));
    mail.writeln(SSTR(""));
    mail.writeln(SSTR("--====boundary===="));
    mail.writeln(SSTR("Content-Type: text/plain; charset=\"us-ascii\""));
    mail.writeln(SSTR(""));
    // The file is read back through its path below, so lines still buffered, such as the crash log
    // just copied, have to reach it first.
    gMainLog.flush();
    String logPath = config->getLogFile() ? config->getLogFile()->getPath() : String();
    try {
        appendFile(mail, logPath);
    } catch (const SpoolFileIOException&) {
        throw;  // the mail itself failed
    } catch (const IOException& e) {
        // The report goes out without the log, with the reason in its place.
        line = "Error reading logging file (";
        line.append(logPath);
        line.append("): ");
        line.append(e.toString());
        mail.writeln(line);
    }
    mail.writeln(SSTR(""));
    mail.writeln(SSTR("--====boundary====--"));
}

bool CheckForCrashLog(String& error)
{
    Ptr<OvConfig const> config = OvConfig::getCurrent();
    // Without a configuration there is no crash directory to look in, which counts as no crash.
    if (!config)
        return true;
    try {
        if (!processCrashLog(config))
            return true;
    } catch (const IOException& e) {
        error = e.toString();
        return false;
    }
    // The crash log is already in the main log and deleted at this point. A failure from here on
    // loses only the mail, and the next start does not try again.
    Ptr<LinkedList> postmasters = config->getPostmasters();
    if (!postmasters || postmasters->size() == 0) {
        error = "No postmaster e-mail address configured";
        return false;
    }
    try {
        Ptr<NotificationEmail> mail(new NotificationEmail(postmasters, config));
        writeCrashReport(*mail, config);
        mail->send();
    } catch (const SpoolFileIOException& e) {
        error = e.toString();
        return false;
    }
    return true;
}
