/*
 * Serves a command connection with two threads. The worker checks the peer's credentials, sends
 * the greeting and feeds its input to an XML parser, whose start tags become commands in a bounded
 * queue; the runner takes them off in order, calls the handler found in the table and writes the
 * reply. They share the queue under the runner's monitor, and some atomic fields that the worker
 * reads without it, because the runner holds the monitor while a command runs. Once a runner has
 * started, the worker must end the reading, wake the runner and join it before closing the socket.
 */
#include "control/CommandThread.h"

#include <cstring>
#include <new>

#include "control/CommandDebugCommands.h"
#include "lang/Format.h"
#include "net/SocketException.h"
#include "runtime/ov.h"
#include "xml/Xml.h"
#include "xml/XmlLiteParser.h"

std::atomic<long long> CommandThread::_adminGroup(-1);
std::atomic<int> CommandThread::_idleMillis(CommandThread::defaultIdleMillis);

// The channel's debugging commands live where the channel does, so that a
// program with the channel always registers them.
ShowPoolsCmd gShowPoolsCmd;
CrashCmd gCrashCmd;
ExceptionCmd gExceptionCmd;
UnexpectedCmd gUnexpectedCmd;
SleepCmd gSleepCmd;
DbgShowQueueCmd gDbgShowQueueCmd;
SignalErrorDebugCmd gSignalErrorDebugCmd;

namespace {

struct TableEntry {
    const char* name;
    CommandThread::Handler handler;
};

// The commands of the channel; the names are compared with regard to case.
const TableEntry kCommands[] = {
    {"clearDnsCache", &CommandThread::cmdClearDnsCache},
    {"debug", &CommandThread::cmdDebug},
    {"delete", &CommandThread::cmdDelete},
    {"listQueue", &CommandThread::cmdListQueue},
    {"pauseQueue", &CommandThread::cmdPauseQueue},
    {"reload", &CommandThread::cmdReload},
    {"resetCounters", &CommandThread::cmdResetCounters},
    {"resumeQueue", &CommandThread::cmdResumeQueue},
    {"rotateAccounting", &CommandThread::cmdRotateAccounting},
    {"rotateLogging", &CommandThread::cmdRotateLogging},
    {"schedule", &CommandThread::cmdSchedule},
    {"setQueue", &CommandThread::cmdSetQueue},
    {"showDomains", &CommandThread::cmdShowDomains},
    {"showJobs", &CommandThread::cmdShowJobs},
    {"showQueues", &CommandThread::cmdShowQueues},
    {"showSettings", &CommandThread::cmdShowSettings},
    {"showStatus", &CommandThread::cmdShowStatus},
    {"showVersion", &CommandThread::cmdShowVersion},
    {"showVmtas", &CommandThread::cmdShowVmtas},
    {"stopSmtpIn", &CommandThread::cmdStopSmtpIn},
    {"stopSmtpOut", &CommandThread::cmdStopSmtpOutHere},
    {"trace", &CommandThread::cmdTrace},
};

}  // namespace

// A count of 0 gives "0 queues" and 1 gives "1 queue". The plural is a bare "s", so pass only
// nouns that form it that way.
String pl(int count, const CString& noun)
{
    String text;
    text.append(count).append(' ').append(noun);
    if (count != 1)
        text.append('s');
    return text;
}

// ------------------------------------------------------------ CommandRunner

CommandThread::CommandRunner::CommandRunner(CommandThread* owner)
    : Thread(String()),
      _owner(owner),
      _commands(new LinkedList()),
      _readingEnded(false),
      _ended(false),
      _busy(false),
      _idleSince(Thread::monotonicMillis())
{
}

// The runner gives up its monitor only while it waits for a command or when it ends. A reader
// arriving during a command therefore blocks on the first line until the runner has emptied the
// queue.
void CommandThread::CommandRunner::enqueue(Ptr<Command> command)
{
    Monitor::Synchronizer sync(*this);
    // The end of the runner must break this wait too, since nobody would make room after it and
    // the reader would hang.
    while (!_ended && _commands->size() >= maxQueuedCommands)
        wait();
    if (_ended)
        return;
    // Set here and not when the runner picks the command up, so that the connection does not count
    // as idle in between.
    _busy = true;
    _commands->addLast(Ptr<Object>(command));
    notifyAll();
}

// With a bound of 60000 and the last command done 45000 ms ago, 15000 is left; after 70000 ms the
// result is 0, not a negative number. Zero is what makes work() close the connection.
int CommandThread::CommandRunner::idleMillisLeft(int bound) const
{
    if (_busy)
        return bound;
    int64_t left = bound - (Thread::monotonicMillis() - _idleSince);
    return left > 0 ? static_cast<int>(left) : 0;
}

// Only sets the flag. A runner already waiting does not notice it until wake() is called.
void CommandThread::CommandRunner::endReading()
{
    // Without the monitor, which a running command holds.
    _readingEnded = true;
}

// Taking the monitor keeps the notification from falling between the runner's test of its
// condition and its wait, where it would be lost.
void CommandThread::CommandRunner::wake()
{
    Monitor::Synchronizer sync(*this);
    notify();
}

// Ends when the reading has ended and the queue is empty, or at once when an interrupt or a failed
// write comes out of a command. The monitor is held throughout, except inside wait().
void CommandThread::CommandRunner::run()
{
    Monitor::Synchronizer sync(*this);
    try {
        for (;;) {
            // The time is stored before the flag is cleared. idleMillisLeft() reads the flag
            // first, so it cannot combine an idle runner with the time of an earlier pause.
            if (_commands->size() == 0 && _busy) {
                _idleSince = Thread::monotonicMillis();
                _busy = false;
            }
            while (_commands->size() == 0 && !_readingEnded)
                wait();
            // Still empty after the wait means that the reading has ended; commands left in the
            // queue are run first.
            if (_commands->size() == 0)
                break;
            Ptr<Command> command(_commands->removeFirst());
            // A reader waiting for room may queue the next one.
            notifyAll();
            _owner->runCommand(*command);
        }
    } catch (const InterruptedException&) {
    } catch (const IOException&) {
        // The reply could not be written; the connection is gone.
    }
    // Set before the notification, so that a reader woken from enqueue() sees it and drops its
    // command instead of waiting again.
    _ended = true;
    _commands->clear();
    notifyAll();
    // Nobody is left to answer: a reader waiting for input sees the end.
    if (!_readingEnded)
        _owner->_handle.PipeSocket::shutdown();
}

// ------------------------------------------------------ CommandXmlProcessor

void CommandThread::CommandXmlProcessor::beginElement(const CString& name, const char** attributes)
{
    Ptr<Command> command(new Command(name));
    // The array holds names and values in turn and stops at a null name; a null array means no
    // attributes. For queue="a/b" the pair is "queue" and "a/b".
    for (const char** a = attributes; a && a[0]; a += 2)
        command->arguments.append(StringDsc(a[0]), StringDsc(a[1]));
    // May block, and the parser and the reading of the socket with it; this is how a full queue
    // holds back the client.
    _runner->enqueue(command);
}

// ------------------------------------------------------------ CommandThread

CommandThread::CommandThread(WorkerPool* pool) : PipeWorker(String("Cmd"), pool, 8192, 8192) {}

Ptr<Worker> CommandThread::New(WorkerPool* pool)
{
    return Ptr<Worker>(new CommandThread(pool));
}

Resources CommandThread::getMaxResources() const
{
    Resources r = Thread::getMaxResources();
    r += Thread::getMaxResources();
    r += PipeSocket::getMaxResources();
    return r;
}

const Thread::Attributes* CommandThread::getAttributes() const
{
    return threadAttr(ThreadClass::Command);
}

// Locked because interrupt() may read the pointer from another thread.
void CommandThread::setRunner(Ptr<CommandRunner> runner)
{
    Mutex::Guard guard(_runnerLock);
    _runner = runner;
}

// The reference is copied under the lock and used outside it: the runner stays alive even if
// work() clears the field meanwhile, and the lock is not held during the call. It is null before
// the runner is set and after it is joined.
void CommandThread::interrupt()
{
    PipeWorker::interrupt();
    Ptr<CommandRunner> runner;
    {
        Mutex::Guard guard(_runnerLock);
        runner = _runner;
    }
    if (runner)
        runner->interrupt();
}

void CommandThread::setAdminGroup(long long gid)
{
    _adminGroup = gid;
}

void CommandThread::setIdleMillis(int milliseconds)
{
    _idleMillis = milliseconds;
}

bool CommandThread::peerAllowed(uint32_t uid, uint32_t gid, const std::vector<uint32_t>& groups)
{
    if (uid == 0)
        return true;
    // Read once, so that one call judges by a single value even if the group is changed meanwhile.
    long long admin = _adminGroup;
    // Must come before the casts below: -1 as uint32_t is 4294967295 and would admit a peer with
    // that group id.
    if (admin < 0)
        return false;
    if (gid == static_cast<uint32_t>(admin))
        return true;
    for (uint32_t g : groups) {
        if (g == static_cast<uint32_t>(admin))
            return true;
    }
    return false;
}

bool CommandThread::checkPeer()
{
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;
    // A peer that cannot be identified is refused, root included.
    if (!_handle.getPeerCredentials(uid, gid, groups)) {
        logLine(SSTR("Command connection refused: peer credentials unavailable"));
        return false;
    }
    if (peerAllowed(uid, gid, groups))
        return true;
    String line;
    Format(line, "Command connection refused for uid %u, gid %u", uid, gid);
    logLine(line);
    return false;
}

void CommandThread::work()
{
    // The listener's count of the peer's connections ends with this one.
    const Ptr<Object> lease(std::move(_lease));
    // A refused peer is cut off before the greeting and gets no reply; the reason is only in the
    // log.
    if (!checkPeer()) {
        _handle.PipeSocket::close();
        return;
    }
    Ptr<CommandRunner> runner(new CommandRunner(this));
    try {
        runner->start();
    } catch (const RuntimeException& e) {
        String line("Error starting command: ");
        line.append(e.getMessage());
        logLine(line);
        _handle.PipeSocket::close();
        return;
    }
    setRunner(runner);

    // Set for the ends that leave nobody to answer, or that must not wait
    // for the command in progress.
    bool interruptRunner = false;
    try {
        CommandXmlProcessor processor(runner);
        XmlLiteParser parser(processor);
        parser.setMaxPending(maxPendingBytes);
        const int idle = _idleMillis;
        _handle.setWriteTimeout(idle);
        _handle.write(StringDsc(greeting, static_cast<int32_t>(sizeof greeting - 1)));
        _handle.flush();
        for (;;) {
            // Once no reply can be written, the connection ends.
            if (runner->ended())
                break;
            // A connection that sends no command for the idle time, counted
            // from the greeting or the last reply, gives its worker back.
            int left = runner->idleMillisLeft(idle);
            if (left == 0) {
                String line("Command connection closed: no command for ");
                line.append(pl(idle / 1000, SSTR("second")));
                logLine(line);
                break;
            }
            _handle.setReadTimeout(left);
            char* block = nullptr;
            int n;
            try {
                n = _handle.getBlock(block, _handle.inputBufferSize());
            } catch (const SocketTimeoutException&) {
                // Not yet the end: a command may have been running all the while. The loop works
                // out the remaining idle time again and decides by that.
                continue;
            }
            // End of input leaves interruptRunner false, so the commands already queued can still
            // be answered.
            if (n < 1)
                break;
            parser.parse(StringDsc(block, n));
        }
    } catch (const InterruptedIOException&) {
        interruptRunner = true;
    } catch (const InterruptedException&) {
        interruptRunner = true;
    } catch (const IOException& e) {
        // Status 32 is merely kept out of the log; the connection ends as with the other errors.
        if (e.getStatus() != 32) {
            String line("Communication error in command pipe: ");
            line.append(e.toString());
            logLine(line);
        }
        interruptRunner = true;
    } catch (const ParseException& e) {
        // The runner is not interrupted here, so commands parsed before the bad text still get
        // their replies.
        String line("Error parsing command: ");
        line.append(e.getMessage());
        logLine(line);
    } catch (const std::exception& e) {
        String line("Error reading command: ");
        line.append(exceptionText(e));
        logLine(line);
        interruptRunner = true;
    }
    // After the end of the input the commands already received still run
    // and are answered: a client may close its sending side after its last
    // command and read on. A client that is gone altogether gets nothing.
    if (!interruptRunner && _handle.peerClosed())
        interruptRunner = true;
    // The flag has to be set before wake(): a runner woken without it would find the queue empty,
    // wait again, and join() would not return.
    runner->endReading();
    if (interruptRunner)
        runner->interrupt();
    // Waits, as the queueing of a command does, for the command in
    // progress; an idle runner wakes up and ends.
    runner->wake();
    runner->join();
    // Cleared only after the join, so that interrupt() can still reach a command in progress. The
    // socket is closed last because the runner writes to it and uses this worker through a plain
    // pointer.
    setRunner(nullptr);
    _handle.PipeSocket::close();
}

// The data element is opened before the handler runs, because handlers write straight to the
// connection. Success or failure is known only afterwards and follows in an element of its own, so
// a failed command may already have sent part of its data.
void CommandThread::runCommand(const Command& command)
{
    static const char open[] = "<rsp><data>";
    _handle.write(SSTR(open));
    Handler handler = findHandler(command.name);
    Ptr<StringObject> result;
    String failure;
    bool failed = false;
    try {
        // Thrown inside the try block, so an unknown name gets an ordinary failure reply and the
        // connection goes on.
        if (!handler)
            throw CommandException(SSTR("Unknown command"));
        result = (this->*handler)(command.arguments);
    } catch (const CommandException& e) {
        failed = true;
        failure = e.getMessage();
    } catch (const InterruptedException&) {
        // Interrupts must get past the general catches below, which would answer them as a failed
        // command and carry on.
        throw;
    } catch (const InterruptedIOException&) {
        throw;
    } catch (const std::bad_alloc&) {
        failed = true;
        failure = "Out of memory";
    } catch (const std::exception& e) {
        // No fault of one command ends the connection or the process.
        failed = true;
        failure = exceptionText(e);
        String line("Error running command ");
        line.append(command.name).append(SSTR(": ")).append(failure);
        logLine(line);
    } catch (...) {
        failed = true;
        failure = "Unexpected error";
        String line("Error running command ");
        line.append(command.name).append(SSTR(": unexpected error"));
        logLine(line);
    }
    if (failed) {
        _handle.write(SSTR("</data><fail>"));
        // Encoded because the text may quote what the client sent, including characters with a
        // meaning in XML.
        _handle.write(Xml::encode(failure));
        // "Queue name missing" goes out as "Queue name missing."; an empty text becomes a lone
        // full stop.
        if (failure.length == 0 || failure.pointer[failure.length - 1] != '.')
            _handle.write(SSTR("."));
        _handle.write(SSTR("</fail>"));
    } else {
        _handle.write(SSTR("</data><succ>"));
        // A null result leaves the success element empty, which still tells the client that the
        // command worked.
        if (result)
            _handle.write(Xml::encode(result->getString()));
        _handle.write(SSTR("</succ>"));
    }
    _handle.write(SSTR("</rsp>"));
    _handle.flush();
}

CommandThread::Handler CommandThread::findHandler(const StringDsc& name)
{
    // The whole name must match: "listqueue" finds nothing, while "listQueue" finds its handler.
    for (const TableEntry& entry : kCommands) {
        if (name == StringDsc(entry.name))
            return entry.handler;
    }
    return nullptr;
}

Ptr<StringObject> CommandThread::message(const CString& text)
{
    if (text.length == 0 || text.pointer[text.length - 1] == '.')
        return StringObject::New(text);
    String withStop(text);
    withStop.append('.');
    return StringObject::New(withStop);
}

void CommandThread::logLine(const StringDsc& text)
{
    Ptr<TraceSink> sink(gMainLog.getTraceSink());
    sink->write(text);
}
