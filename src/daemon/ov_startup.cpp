/*
 * Brings the mail server up as root, runs it until a signal ends it, and takes it down in stages.
 * ov_main creates one Startup, whose run() goes through start(), signalLoop() and shutdown(); a
 * failed start ends in failureExit() with the reason in _error. The order inside start() matters:
 * the pid file lock comes before files are rotated, sockets are bound before the switch to the
 * service user, and service threads start before the listeners. shutdownServer() stops the mail
 * threads first and the console and command channel last, and relies on the flags that start()
 * sets in gRunState.
 */
#include "daemon/ov_startup.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "acct/AccountingWriter.h"
#include "acct/ReportMarks.h"
#include "config/AccountingFileConfig.h"
#include "config/OvConfig.h"
#include "console/HttpThread.h"
#include "control/CommandThread.h"
#include "crypto/OpenSSL.h"
#include "daemon/ov_accwriters.h"
#include "daemon/ov_activate.h"
#include "daemon/ov_cmdline.h"
#include "daemon/ov_crash.h"
#include "daemon/ov_identity.h"
#include "daemon/ov_limits.h"
#include "daemon/ov_listener.h"
#include "daemon/ov_pools.h"
#include "daemon/ov_stats.h"
#include "daemon/ov_ticker.h"
#include "delivery/SmtpEmailQueue.h"
#include "delivery/SmtpOutThread.h"
#include "dk/SigningFactory.h"
#include "dns/Resolver.h"
#include "io/FileHandle.h"
#include "lang/Exception.h"
#include "lang/Format.h"
#include "lang/StringObject.h"
#include "queue/AliasQueue.h"
#include "queue/ColdVmtaRerouter.h"
#include "queue/Queues.h"
#include "queue/Schedule.h"
#include "queue/SchedulerThread.h"
#include "runtime/WorkRoster.h"
#include "runtime/WorkerPool.h"
#include "runtime/ov.h"
#include "runtime/ov_log.h"
#include "runtime/ov_thread.h"
#include "smtp/PickupThread.h"
#include "smtp/SmtpInThread.h"
#include "spool/RecipientBudget.h"
#include "spool/ov_spool.h"
#include "util/Pattern.h"

namespace {

// The process keeps a normal file-creation mask; its own files get their
// modes explicitly.
constexpr mode_t kUmask = 027;
constexpr mode_t kPidFileMode = 0640;
constexpr mode_t kRunDirectoryMode = 0770;
// The command socket: root and the group orvn.
constexpr mode_t kCommandSocketMode = 0660;

// What the report marks of a crash tell is read before the spool is loaded
// and before any output opens a file; a failure is logged, and the reports
// are then processed again whole.
void recoverReportMarks()
{
    try {
        const int found = reportmarks::gMarks.recover(kStateDirectory, [](const std::string& spoolFile) {
            // A consumed message's spool file is emptied.
            struct stat st;
            // A missing file gives the same result as an emptied one: false.
            return ::lstat(spoolFile.c_str(), &st) == 0 && st.st_size > 0;
        });
        if (found > 0)
            gMainLog.Write("Report marks: %d report(s) already partly or wholly recorded", found);
    } catch (const IOException& e) {
        String text = e.toString();
        gMainLog.Write("Error recovering report marks: %s", text.c_str());
    }
}

// Carries the state of one start from the arguments to the exit. Its bool steps return false with
// the reason in _error, which failureExit reports.
class Startup {
public:
    Startup(int argc, char** argv, char** envp) : _argc(argc), _argv(argv), _envp(envp) {}

    int run();

private:
    bool start();
    [[noreturn]] void failureExit();
    void signalLoop();
    [[noreturn]] void shutdown();
    void closeAccountingWriters();
    void removePidFile();
    bool writePidFile();
    void rotateAccountingFiles();
    bool setUpSignals();
    bool buildListeners();
    bool startServiceThreads();
    bool startListeners();
    void saveColdVmtaCounters();

    int _argc;
    char** _argv;
    char** _envp;
    String _error;
    // Stays open while the process runs, since its exclusive lock is what stops a second instance.
    FileHandle _pidFile;
    // Without it, a start that failed on another instance's lock would remove that instance's pid
    // file.
    bool _pidFileLocked = false;
    // Tells run() whether a failed start has threads to stop before it exits.
    bool _threadsStarted = false;
    // Held only during start(); later code asks OvConfig::getCurrent(), which follows reloads.
    Ptr<OvConfig const> _config;
    // Built and bound while still root, started after the service threads.
    std::vector<Ptr<TcpListener>> _listeners;
    Ptr<CommandListenerThread> _commandListener;
    // Kept apart from the configuration because shutdown saves the counters here after _config is
    // released.
    Ptr<File> _coldVmtaFile;
    // Blocked by setUpSignals and waited for by signalLoop; the two must use the same set.
    sigset_t _waitSet;
};

// Returns 0 only when parse() leaves nothing to start. Otherwise the process ends inside
// failureExit() with status 2 or inside shutdown() with status 0.
int Startup::run()
{
    gCoreDumpRevision = makeRevisionText();
    StringObject::initializePool();
    // Standard output takes the messages until openLog switches to the configured log.
    gMainLog.OpenStdout();
    // Created before start() can fail, because failureExit goes through gAccWriters without a null
    // check.
    gAccWriters = new HashMap();
    gBinAccWriters = new HashMap();
    gCsvAccWriters = new HashMap();
    gVevAuditLog = new VevAuditLogWriter();
    gVevAuditLog->setLogging(gMainLog.getTraceSink());

    if (!gStartOptions.parse(_argc, _argv))
        return 0;
    if (!start()) {
        if (_threadsStarted) {
            try {
                // An exception from stopping is only logged, and _error keeps the original reason
                // for failureExit to report.
                shutdownServer();
            } catch (const std::exception& e) {
                String text = exceptionText(e);
                gMainLog.Write("%s", text.c_str());
            }
        }
        failureExit();
    }
    signalLoop();
    shutdown();
}

bool Startup::start()
{
    if (!InitCrashHandler(_error))
        return false;
    gSysLog.Open("orvn");
    if (geteuid() != 0) {
        _error = "Oravane must be started as root.";
        return false;
    }

    UnixSystem system;
    try {
        long long gid = system.getGidByName(SSTR("orvn"));
        // A changed group list leads to a restart with the same arguments and environment, unless
        // dontRestart asks to go on in this process.
        if (adjustGroups(system, gid) && !gStartOptions.dontRestart)
            restart(system, _argv, _envp);
    } catch (const RuntimeException& e) {
        _error = e.toString();
        return false;
    }
    umask(kUmask);
    OpenSSL::initialize();
    SigningFactory::installDefault();
    SmtpEmailQueueFactory::installDefault();
    installConfigReloader(static_cast<ConfigReloader>(&reloadConfig));
    {
        Monitor::Synchronizer sync(gRunState);
        // shutdownServer throws while neither starting nor running is set, so this flag lets it
        // clean up after a start that fails midway.
        gRunState.starting = true;
        gRunState.startTime = BinaryTime::now();
    }

    try {
        _config = OvConfig::loadConfig(gMainLog.getTraceSink());
    } catch (const Exception& e) {
        // Configuration errors, and a configuration file that cannot be read.
        _error = e.toString();
        return false;
    }
    prepareCrashLog(_config->getCrashDir());
    gMtaInfo = _config->getMtaInfo();

    // Comes before any rotation: a second instance stops here and does not shift the files that
    // the running one is writing.
    if (!writePidFile())
        return false;
    rotateAccountingFiles();

    if (_config->getLogAutoRotation() && _config->getLogRotate() != 0 && !gStartOptions.logToStdout) {
        try {
            // The log is still on standard output, where rotating it would
            // do nothing: the generations are shifted on disk instead.
            if (needsRotation(_config->getLogFile()))
                rotateLogFilesBeforeOpen(_config);
        } catch (const IOException& e) {
            String text = e.toString();
            gMainLog.Write("Error rotating logging file: %s", text.c_str());
        }
    }
    // Has to be written before openLog, while the log still goes to the terminal.
    if (!gStartOptions.logToStdout && isatty(STDOUT_FILENO))
        gMainLog.Write("(using logging file; specify --debug for terminal output)");
    try {
        openLog(_config);
    } catch (const IOException& e) {
        _error = e.toString();
        return false;
    }
    // An explicit log-file-world-readable yes opens an existing log to all.
    if (_config->getLogFileMode() && _config->getLogFileMode()->getMode() == 0644) {
        // A non-zero result is an error status. It is only logged, and the start goes on.
        if (uint32_t status = gMainLog.setMode(0644))
            gMainLog.Write("Error setting logging file protection, status = %m", status);
    }
    // Regular expressions that give up on hostile input say so in the log.
    Pattern::setLimitSink(gMainLog.getTraceSink());
    // The format %z takes a pointer to a String where %s takes a C string, hence the local
    // variable.
    String buildDate(gOvBuildDate);
    gMainLog.Write("Oravane(TM) v%s (%z, 64-bit) starting", gOvVersionText, &buildDate);

    try {
        mkDir(CString(kRunDirectory), Ptr<SecurityAttr const>(new SecurityAttr(kRunDirectoryMode)));
        // Exactly the mode, on the directory itself, never through a link.
        int fd = open(kRunDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            // The umask would cut 0770 to 0750 (0770 & ~027) when a directory is made, and an
            // existing one may have another mode.
            fchmod(fd, kRunDirectoryMode);
            close(fd);
        }
    } catch (const IOException& e) {
        if (e.getStatus() != EEXIST) {
            _error = e.toString();
            return false;
        }
    }
    try {
        // A Unix socket cannot be bound to a path that exists, so one left by an earlier run has
        // to go. The pid file lock is already held, so no running instance is using it.
        deleteFile(CString(kCommandSocketPath));
    } catch (const FileNotFoundException&) {
    } catch (const IOException& e) {
        if (e.getStatus() != EEXIST) {
            _error = e.toString();
            return false;
        }
    }
    // A core file with a relative name is written to the working directory, hence the move to the
    // crash directory. Debugging and logging to standard output keep the directory of the caller.
    if (!gStartOptions.debug && !gStartOptions.logToStdout && _config->getCrashDir().length > 0) {
        if (chdir(_config->getCrashDir().c_str()) != 0) {
            // As before: the working directory stays where it was.
        }
    }
    // Must come before the first thread is created: threads inherit the signal mask, and a thread
    // without the block could receive a signal meant for sigwait.
    if (!setUpSignals())
        return false;
    logUsefulInfo(_config);

    installWorkerFactories();
    if (!gOvThreads.InitThreads(_error, _config))
        return false;
    if (const Thread::Attributes* attributes = InitialThread::threadAttr()) {
        int status = AdjustScheduling(*attributes);
        if (status != 0) {
            _error.SetLength(0);
            Format(_error, "Error adjusting initial thread's scheduling parameters, status = %m",
                   static_cast<uint32_t>(status));
            return false;
        }
    }
    try {
        activateBaseConfig(_config);
    } catch (const ConfigurationException& e) {
        _error = e.getMessage();
        return false;
    }
    gTimer = new Timer();

    // Loaded messages go to the queue registry, whose recipients count in
    // the recipient budget.
    gQueues.countInto(RecipientBudget::shared());
    gSpool.setQueues(defaultSpoolQueues());
    // Phase 1 runs before the change of user. Phase 2 follows further down, once the pickup claims
    // are watched and the report marks are read.
    if (!gSpool.initializePhase1(_error, _config))
        return false;
    if (!buildListeners())
        return false;

    long long uid = system.getUidByName(SSTR("orvn"));
    long long gid = system.getGidByName(SSTR("orvn"));
    CommandThread::setAdminGroup(gid);
    try {
        // Has to come before the switch, because a process without root rights cannot give files
        // to another owner.
        handOverFiles(system, uid, gid, _config, gMainLog.getTraceSink());
        // A uid of -1 means that there is no such user; then, or when the option or the
        // configuration asks for it, the process stays root.
        if (uid != -1 && !gStartOptions.runAsRoot && !_config->getRunAsRoot())
            dropToServiceUser(system, uid, gid);
    } catch (const SecurityException& e) {
        _error = e.toString();
        return false;
    } catch (const RuntimeException& e) {
        _error = e.toString();
        return false;
    }
    String identity = getUserAndGroupName(system);
    gMainLog.Write("Running under %z", &identity);

    try {
        // Follows the switch of user, so files created from here on belong to the user the server
        // runs as.
        activateAccounting(_config);
    } catch (const ConfigurationException& e) {
        _error = e.getMessage();
        return false;
    }
    _coldVmtaFile = _config->getColdVmtaSaveFile();
    if (_coldVmtaFile) {
        try {
            // The counters are restored before any scheduler runs, so the first deliveries already
            // see them.
            ColdVmtaRerouter::getInstance()->restore(_coldVmtaFile);
        } catch (const IOException& e) {
            _error = e.toString();
            return false;
        }
    }

    if (gStartOptions.dumpStats.length > 0) {
        uint32_t status = StatsThread::openDumpStatsFile(gStartOptions.dumpStats);
        if (status != 0) {
            _error.SetLength(0);
            Format(_error, "Error creating file \"%z\", status = %m", &gStartOptions.dumpStats, status);
            return false;
        }
    }
    if (!gStartOptions.debug && !gStartOptions.logToStdout) {
        if (!CheckForCrashLog(_error)) {
            gMainLog.Write("Error sending crash notification: %z", &_error);
            // The failed notification does not stop the start, so its text must not remain in
            // front of a later error.
            _error.SetLength(0);
        }
        // A crash log that was reported is gone; the handler's directory
        // stays open for the next one.
    }

    // From here on a failure stops the threads already started.
    _threadsStarted = true;
    // Before loading: the loader tells which claimed pickup files were stored.
    if (!_config->getPickupDir().isEmpty())
        PickupThread::watchLeftoverClaims(_config->getPickupDir());
    recoverReportMarks();
    if (!gSpool.initializePhase2(_error))
        return false;
    try {
        gSpool.startReserve();
    } catch (const std::exception& e) {
        _error = "Error initializing thread: ";
        _error.append(exceptionText(e));
        return false;
    }
    try {
        Resolver::makeInstance(_config);
    } catch (const std::exception& e) {
        _error.SetLength(0);
        String text = exceptionText(e);
        Format(_error, "Error initializing resolver: %s", text.c_str());
        return false;
    }

    // The sockets are bound already, so clients that connect before the listeners run wait in the
    // listen queues.
    if (!startServiceThreads() || !startListeners())
        return false;

    try {
        List<PoolLimit> limits;
        // The list is not used afterwards; the call is made for the ConfigurationException it can
        // throw.
        calculateMaxThreads(limits, _config, false);
    } catch (const ConfigurationException& e) {
        _error = e.getMessage();
        return false;
    }

    WorkerPool* reused[] = {gSmtpInThreadPool,       gHttpThreadPool,           gCommandThreadPool,
                            gSmtpOutThreadPool,      gPipeThreadPool,           gDiscardThreadPool,
                            gFileThreadPool,         gVuRevirirerThreadPool,    gBounceProcessorThreadPool,
                            gFblProcessorThreadPool, gDummySmtpThreadPool};
    for (WorkerPool* pool : reused)
        pool->setWorkerReuse(_config->getThreadReuse());
    // The console and command listeners derive the share of one client from these maxima, so a
    // change here moves both limits.
    gHttpThreadPool->setMaximum(_config->getTotalMaxHttp());
    gSmtpInThreadPool->setMaximum(_config->getTotalMaxSmtpIn());
    gCommandThreadPool->setMaximum(_config->getTotalMaxCmd());

    try {
        activateConfig(_config);
    } catch (const ConfigurationException& e) {
        _error = e.getMessage();
        return false;
    }
    // Holding on to it would keep the start-up configuration alive after a reload has replaced it.
    _config = nullptr;
    gMainLog.flush();
    {
        Monitor::Synchronizer sync(gRunState);
        // Both flags change under one lock. Seen in between, neither would be set, and
        // shutdownServer would throw.
        gRunState.starting = false;
        gRunState.running = true;
    }
    return true;
}

// Built while the process is still root, so that privileged ports can be
// bound; started after the service threads.
bool Startup::buildListeners()
{
    // Each listener binds in its constructor, so a port in use or a missing right surfaces here as
    // an exception and fails the start.
    try {
        int backlog = TcpListener::smtpBacklog(_config->getTotalMaxSmtpIn());
        // Port 0 means that no dummy listener is wanted.
        if (_config->getDummySmtpAddress().getPort() != 0)
            _listeners.push_back(new DummyListenerThread(_config->getDummySmtpAddress(),
                                                         _config->getDummySmtpAwaitSlot(), backlog));
        const List<TcpListenerItem>& entries = _config->getSmtpListeners();
        for (TcpListenerItem* item = entries.First(); item; item = entries.Next(item))
            _listeners.push_back(
                new SmtpListenerThread(item->address, item->source, _config->getSmtpAwaitSlot(), backlog));
        const InetSocketAddress& console = _config->getHttpAddress();
        // With a total of 0 no worker could ever serve the console, so its port is not opened at
        // all.
        if (console.getPort() != 0 && _config->getTotalMaxHttp() > 0)
            _listeners.push_back(new HttpListenerThread(console));
        _commandListener = new CommandListenerThread(Ptr<SecurityAttr const>(new SecurityAttr(kCommandSocketMode)));
    } catch (const std::exception& e) {
        _error = "Error initializing thread: ";
        _error.append(exceptionText(e));
        return false;
    }
    // Recorded only once all sockets are bound, so the list describes listeners that exist.
    setRunningListeners(_config->getSmtpListeners());
    return true;
}

bool Startup::startServiceThreads()
{
    try {
        // Leaves out the threads that move queued mail along, so with dontSend messages are still
        // accepted but stay in their queues.
        if (!gStartOptions.dontSend) {
            for (Schedule* schedule : {&gSmtpSchedule, &gPipeSchedule, &gDiscardSchedule, &gFileSchedule,
                                       &gVuRevirirerSchedule})
                gOvThreads.start(Ptr<Thread>(new SchedulerThread(*schedule)));
            // A scheduler is started only when the limit of its pool allows at least one worker;
            // the two below follow the same rule.
            if (_config->getTotalMaxKvssSigner() > 0)
                gOvThreads.start(Ptr<Thread>(new SchedulerThread(gKvssSignerSchedule)));
            if (_config->getTotalMaxBounceProcessor() > 0)
                gOvThreads.start(Ptr<Thread>(new SchedulerThread(gBounceProcessorSchedule)));
            if (_config->getTotalMaxFeedbackLoopProcessor() > 0)
                gOvThreads.start(Ptr<Thread>(new SchedulerThread(gFblProcessorSchedule)));
            gOvThreads.start(Ptr<Thread>(new AliasThread(AliasQueue::getInstance())));
            gOvThreads.start(Ptr<Thread>(new WorkerManagerThread(*gSmtpOutThreadPool)));
        }
        gOvThreads.start(Ptr<Thread>(new StatsThread()));
        // The file is null when no save file is configured, so the thread has to cope with that.
        gOvThreads.start(Ptr<Thread>(new TickerThread(_coldVmtaFile)));
        if (!_config->getPickupDir().isEmpty())
            gOvThreads.start(Ptr<Thread>(new PickupThread(_config->getPickupDir(), _config->getBadMailDir())));
    } catch (const std::exception& e) {
        _error = "Error starting thread: ";
        _error.append(exceptionText(e));
        return false;
    }
    return true;
}

bool Startup::startListeners()
{
    try {
        for (const Ptr<TcpListener>& listener : _listeners)
            gOvThreads.start(Ptr<Thread>(listener.get()));
        // A listener's destructor closes its socket, so a reference kept here would hold the port
        // open after the thread has ended.
        _listeners.clear();
        if (_commandListener)
            gOvThreads.start(Ptr<Thread>(_commandListener.get()));
        _commandListener = nullptr;
    } catch (const std::exception& e) {
        _error = "Error starting thread: ";
        _error.append(exceptionText(e));
        return false;
    }
    return true;
}

// Does nothing without a configured file. A failed write is only logged, so the rest of the
// shutdown still happens.
void Startup::saveColdVmtaCounters()
{
    if (!_coldVmtaFile)
        return;
    // The reference in _config was released at the end of start(), so the file mode comes from the
    // configuration now in force.
    Ptr<OvConfig const> config = OvConfig::getCurrent();
    try {
        ColdVmtaRerouter::getInstance()->writeObject(_coldVmtaFile, config->getMode0640());
    } catch (const IOException& e) {
        String text = e.toString();
        gMainLog.Write("Error saving cold vmta counters: %s", text.c_str());
    }
}

// The pid file stays root's, readable by the group orvn. It is written
// through a descriptor that is closed again; the one kept for the lock only
// reads, so nothing that runs as orvn later can change what it names.
bool Startup::writePidFile()
{
    FileHandle writer;
    try {
        writer.open(CString(kPidFilePath), FileOpenWrite | FileOpenAlways | FileOpenRegular,
                    Ptr<SecurityAttr const>(new SecurityAttr(kPidFileMode)));
        _pidFile.open(CString(kPidFilePath), FileOpenLockExclusive | FileOpenRegular, nullptr);
    } catch (const IOException& e) {
        // EAGAIN here means that another process holds the lock; other errors are reported with
        // their own text.
        if (e.getStatus() == EAGAIN) {
            _error = "Oravane is already running";
        } else {
            _error = "Error opening /var/run/orvn.pid: ";
            _error.append(e.toString());
        }
        return false;
    }
    // Set before the checks below, so that a failure in them still releases the lock through
    // removePidFile.
    _pidFileLocked = true;
    gPidFileLocked = true;
    try {
        struct stat written, locked;
        if (fstat(writer.getFd(), &written) != 0 || fstat(_pidFile.getFd(), &locked) != 0)
            throw IOException(SSTR("Error reading the status of /var/run/orvn.pid"), static_cast<uint32_t>(errno));
        // Device and inode together identify a file. If they differ, the path was replaced between
        // the two opens, and the lock and the pid would be on different files.
        if (written.st_dev != locked.st_dev || written.st_ino != locked.st_ino)
            throw IOException(SSTR("/var/run/orvn.pid was replaced while it was opened"), EAGAIN);
        UnixSystem system;
        long long gid = system.getGidByName(SSTR("orvn"));
        if (fchown(writer.getFd(), 0, static_cast<gid_t>(gid)) != 0)
            throw IOException(SSTR("Error changing owner of /var/run/orvn.pid"), static_cast<uint32_t>(errno));
        // Working on the descriptor changes the file just compared, whatever the path names by
        // now.
        if (fchmod(writer.getFd(), kPidFileMode) != 0)
            throw IOException(SSTR("Error setting the mode of /var/run/orvn.pid"), static_cast<uint32_t>(errno));
        String pid;
        pid.append(static_cast<long long>(getpid()));
        writer.seek(0);
        writer.write(pid);
        // Cuts off what remains of a longer old pid: 512 written over 40213 would otherwise read
        // 51213.
        writer.truncate();
        writer.sync();
    } catch (const IOException& e) {
        _error = "Error writing to /var/run/orvn.pid: ";
        _error.append(e.toString());
        return false;
    }
    return true;
}

void Startup::rotateAccountingFiles()
{
    Ptr<HashMap> outputs = _config->getAccountingFiles();
    if (!outputs)
        return;
    for (Ptr<Iterator<Ptr<Object>>> it = outputs->iterator(); it->hasNext();) {
        Ptr<AccountingFileConfig> output(it->next());
        Ptr<File> file = output->getFile();
        // An output without a file, without automatic rotation or with no generations to keep is
        // left as it is.
        if (!file || !output->getAutoRotation() || output->getRotateCount() == 0)
            continue;
        // Caught for each output, so one file that cannot be rotated stops neither the others nor
        // the start.
        try {
            if (needsRotation(file))
                rotateFiles(file->path(), output->getRotateCount());
        } catch (const IOException& e) {
            String path = file->getPath();
            String text = e.toString();
            gMainLog.Write("Error rotating %z: %z", &path, &text);
        }
    }
}

bool Startup::setUpSignals()
{
    _error.SetLength(0);
    if (sigemptyset(&_waitSet) != 0 || sigaddset(&_waitSet, SIGINT) != 0 || sigaddset(&_waitSet, SIGHUP) != 0 ||
        sigaddset(&_waitSet, SIGTERM) != 0) {
        Format(_error, "Error setting signal wait set, status = %m", static_cast<uint32_t>(errno));
        return false;
    }
    // pthread_sigmask returns the error number and does not set errno, so the status itself is
    // logged.
    int status = pthread_sigmask(SIG_BLOCK, &_waitSet, nullptr);
    if (status != 0) {
        Format(_error, "Error blocking wait signals, status = %m", static_cast<uint32_t>(status));
        return false;
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    if (sigemptyset(&ignore.sa_mask) != 0) {
        Format(_error, "Error initializing signal mask(2), status = %m", static_cast<uint32_t>(errno));
        return false;
    }
    // Writing to a connection that the peer has closed raises SIGPIPE, which by default ends the
    // process. Ignored, the write fails with EPIPE and is handled as an error of that connection.
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        Format(_error, "Error setting SIGPIPE handler, status = %m", static_cast<uint32_t>(errno));
        return false;
    }
    return true;
}

void Startup::signalLoop()
{
    for (;;) {
        int signal = 0;
        // Taking signals in a plain call instead of a handler lets the code below lock, allocate
        // and log, which a signal handler must not do.
        int status = sigwait(&_waitSet, &signal);
        if (status != 0) {
            // An interrupted wait is no error, so it is repeated without a message.
            if (status != EINTR)
                gMainLog.Write("Error waiting on signals, status = %m", static_cast<uint32_t>(status));
            continue;
        }
        if (signal == SIGINT || signal == SIGTERM)
            return;
        if (signal != SIGHUP)
            continue;
        gMainLog.Write("Reloading configuration...");
        // A failed reload is logged and the loop waits for the next signal; it does not stop the
        // server.
        try {
            ReloadStep step;
            reloadConfig(step);
        } catch (const Exception& e) {
            // Configuration errors, and a configuration file that cannot be read.
            String text = e.toString();
            gMainLog.Write("Error reloading configuration: %z", &text);
        }
    }
}

void Startup::closeAccountingWriters()
{
    // Keeps other threads from changing the table while the iterator walks it.
    Monitor::Synchronizer sync(*gAccWriters);
    for (Ptr<Iterator<Ptr<Object>>> it = gAccWriters->iterator(); it->hasNext();) {
        Ptr<AccountingWriter> writer(it->next());
        writer->close();
    }
}

void Startup::removePidFile()
{
    // Without the lock the file may belong to another instance and must not be touched.
    if (!_pidFileLocked)
        return;
    gPidFileLocked = false;
    // Run as orvn the unlink fails: the file stays, root's, and the next
    // start takes it over under its lock.
    unlink(kPidFilePath);
    // Closing releases the lock, so it follows the unlink. The other way round, a new instance
    // could lock the file and then lose it to this unlink.
    _pidFile.close();
    _pidFileLocked = false;
}

// Can be reached from any failed step of start(), so it has to work with whatever exists by then.
void Startup::failureExit()
{
    gSpool.shutdown();
    // Still null when the start failed before the timer was created.
    if (gTimer)
        gTimer->cancel();
    StatsThread::closeDumpStatsFile();
    closeAccountingWriters();
    syncAuditLog();
    gSysLog.Write(SysLog::SevError, "Startup error: %z", &_error);
    gMainLog.Write("Startup error: %z", &_error);
    // Forces the reason out to the log before the process ends.
    gMainLog.sync();
    removePidFile();
    exit(2);
}

// Threads stop first, so that nothing changes the spool, the counters or the accounting while they
// are closed. The pid file goes after the last log entry, which keeps a new instance out until the
// files are written.
void Startup::shutdown()
{
    gMainLog.Write("Shutting down...");
    shutdownServer();
    // What is still queued stays on disk.
    gSpool.shutdown();
    saveColdVmtaCounters();
    closeAccountingWriters();
    syncAuditLog();
    if (gTimer)
        gTimer->cancel();
    gMainLog.Write("Shutdown complete.");
    gMainLog.sync();
    removePidFile();
    StatsThread::closeDumpStatsFile();
    exit(0);
}

// Threads that go on serving during the first stage: the command channel,
// the console and the "Stats" thread.
bool servesDuringFirstStage(Thread* t)
{
    // Keeping these alive lets an operator still watch and query the server while mail threads
    // finish; stopSecondStage ends them.
    return dynamic_cast<StatsThread*>(t) != nullptr || dynamic_cast<CommandListenerThread*>(t) != nullptr ||
           dynamic_cast<CommandThread*>(t) != nullptr || dynamic_cast<HttpListenerThread*>(t) != nullptr ||
           dynamic_cast<HttpThread*>(t) != nullptr;
}

void logActiveThreads(const Ptr<ThreadGroup>& group, bool firstStage)
{
    Monitor::Synchronizer sync(*group);
    for (Thread* t = group->members().First(); t; t = group->members().Next(t)) {
        // SMTP-in threads are passed over as well, since the caller's summary line already counts
        // them by kind.
        if (firstStage && (servesDuringFirstStage(t) || dynamic_cast<SmtpInThread*>(t) != nullptr))
            continue;
        String name = t->getName();
        gMainLog.Write("  (%s thread active)", name.c_str());
    }
}

void pause250()
{
    try {
        Thread::sleep(250);
    } catch (const InterruptedException& e) {
        // An interruption of the waiting thread itself becomes a RuntimeException, which leaves
        // the stopping loop instead of being lost.
        throw RuntimeException(e.toString());
    }
}

// Interrupts every member but those serving during the first stage, every
// 250 ms until none is left; every 40th poll logs what it waits for.
void stopFirstStage(const Ptr<ThreadGroup>& group)
{
    for (int polls = 0;;) {
        int smtpIn = 0;
        int smtpOut = 0;
        int other = 0;
        {
            // The lock covers only the walk. It is released before logging and pausing, so that
            // ending threads can leave the group.
            Monitor::Synchronizer sync(*group);
            for (Thread* t = group->members().First(); t; t = group->members().Next(t)) {
                if (servesDuringFirstStage(t))
                    continue;
                if (dynamic_cast<SmtpInThread*>(t))
                    ++smtpIn;
                else if (dynamic_cast<SmtpOutThread*>(t))
                    ++smtpOut;
                else
                    ++other;
                // Repeated on each poll, which also reaches threads that joined the group after an
                // earlier round.
                t->interrupt();
            }
        }
        if (smtpIn + smtpOut + other == 0)
            return;
        // With 250 ms between polls, 40 of them make a progress line about every 10 seconds.
        if (++polls % 40 == 0) {
            gMainLog.Write("waiting on %d thread(s) (%d %s, %d %s, %d other)", smtpIn + smtpOut + other, smtpIn,
                           "SMTP-in", smtpOut, "SMTP-out", other);
            // Names are listed only when neither SMTP-in nor SMTP-out threads remain, which keeps
            // the log short while many connections are open.
            if (smtpIn == 0 && smtpOut == 0)
                logActiveThreads(group, true);
            gMainLog.sync();
        }
        pause250();
    }
}

// Interrupts every member every 250 ms until none is left.
void stopSecondStage(const Ptr<ThreadGroup>& group)
{
    // Counts every member without exception, so the caller must be a thread outside the group;
    // otherwise the count would not reach 0.
    for (int polls = 0;;) {
        int count = 0;
        {
            Monitor::Synchronizer sync(*group);
            for (Thread* t = group->members().First(); t; t = group->members().Next(t)) {
                ++count;
                t->interrupt();
            }
        }
        if (count == 0)
            return;
        if (++polls % 40 == 0) {
            gMainLog.Write("waiting on %d thread(s)", count);
            logActiveThreads(group, false);
            gMainLog.sync();
        }
        pause250();
    }
}

}  // namespace

// Stops all threads of the group and returns when none is left; the spool, the logs and the pid
// file are left to the caller. Throws IllegalStateException unless the server is starting or
// running.
void shutdownServer()
{
    gMainLog.sync();
    {
        Monitor::Synchronizer sync(gRunState);
        if (!gRunState.starting && !gRunState.running)
            throw IllegalStateException(SSTR("Oravane not yet started"));
        gRunState.stopping = true;
    }
    // The log goes to a file at this point, so someone at the terminal is told separately why the
    // program does not end at once.
    if (!gStartOptions.logToStdout && isatty(STDOUT_FILENO)) {
        LogFile terminal;
        terminal.OpenStdout();
        terminal.Write("shutting down, please wait...");
    }
    // Lowered before the interrupts, so that no new workers replace the ones being stopped.
    for (WorkerPool* pool : {gDummySmtpThreadPool, gSmtpInThreadPool, gSmtpOutThreadPool, gPipeThreadPool}) {
        if (pool)
            pool->setMaximum(0);
    }
    // There is no resolver yet when the start failed before makeInstance.
    if (Ptr<Resolver> resolver = Resolver::getInstance())
        resolver->stop();
    Ptr<ThreadGroup> group = OvThreads::getThreadGroup();
    stopFirstStage(group);
    gMainLog.Write("Stopping remaining threads...");
    // Closed only now, because the console and the command channel had to keep working through the
    // first stage.
    for (WorkerPool* pool : {gHttpThreadPool, gCommandThreadPool}) {
        if (pool)
            pool->setMaximum(0);
    }
    stopSecondStage(group);
}

int ov_main(int argc, char** argv, char** envp)
{
    // The destructor runs only when run() returns, after parse() found nothing to start; exit()
    // does not unwind the stack, so cleanup belongs in shutdown() and failureExit().
    Startup startup(argc, argv, envp);
    return startup.run();
}
