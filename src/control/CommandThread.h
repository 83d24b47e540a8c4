// The command channel: the worker of one connection to the command socket,
// its runner thread, the command table with the handlers, the selection of
// queues by name, and the run status that the statistics dump, the ticker
// and the binary accounting writer share.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "lang/Exception.h"
#include "lang/Mutex.h"
#include "lang/StringObject.h"
#include "lang/Thread.h"
#include "queue/QueueName.h"
#include "runtime/OvRunStatus.h"
#include "runtime/WorkerPool.h"
#include "util/ArgList.h"
#include "util/LinkedList.h"
#include "xml/XmlProcessor.h"

class ConcreteEmailQueue;
class OutputStream;
class SortedQueueStatsList;

// A command's failure; its message is the text the operator sees.
class CommandException : public Exception {
public:
    using Exception::Exception;
};

// "<count> <noun>", with "s" unless the count is exactly 1.
String pl(int count, const CString& noun);

class CommandThread : public PipeWorker {
public:
    // The greeting sent on every accepted connection.
    static constexpr char greeting[] = "OVcmd003";
    // How long a connection may go without a command once the greeting or
    // the last reply is out, and how long a reply may wait for the client
    // to read.
    static constexpr int defaultIdleMillis = 60000;
    // The most bytes of an unfinished tag or text kept between reads.
    static constexpr int32_t maxPendingBytes = 65536;
    // The most commands received and not yet run; the reader waits for
    // room, so nothing more is read while the runner is behind.
    static constexpr int maxQueuedCommands = 16;

    // One parsed command: the element name and its attributes in order.
    class Command : public Object {
    public:
        explicit Command(const StringDsc& name_) : name(name_) {}
        String name;
        ArgList arguments;
    };

    // The thread that runs the commands of one connection in order and
    // writes their replies. Not a service thread: it belongs to no group.
    class CommandRunner : public Thread {
    public:
        explicit CommandRunner(CommandThread* owner);

        void run() override;
        // Appends a command and wakes the runner; waits while a command
        // runs or the queue is full. Drops the command once the runner has
        // ended.
        void enqueue(Ptr<Command> command);
        // Whether the runner has ended: no more commands are run. Takes no
        // lock.
        bool ended() const { return _ended; }
        // No more commands will come; the runner ends once it has run
        // those already queued. Takes no lock.
        void endReading();
        // Wakes a runner waiting for a command; waits for the command in
        // progress.
        void wake();
        // What is left of bound milliseconds since the runner last ran out
        // of commands; bound itself while a command waits or runs. Takes
        // no lock.
        int idleMillisLeft(int bound) const;

    private:
        CommandThread* _owner;  // not counted: the worker outlives the runner
        Ptr<LinkedList> _commands;
        std::atomic<bool> _readingEnded;
        // Set under the monitor as run() returns, read without it.
        std::atomic<bool> _ended;
        // Set and cleared under the monitor, read without it.
        std::atomic<bool> _busy;
        std::atomic<int64_t> _idleSince;  // Thread::monotonicMillis()
    };

    // Turns every start tag into a command for the runner.
    class CommandXmlProcessor : public XmlProcessor {
    public:
        explicit CommandXmlProcessor(Ptr<CommandRunner> runner) : _runner(runner) {}
        void beginElement(const CString& name, const char** attributes) override;
        void endElement(const CString&) override {}
        void handleData(const StringDsc&) override {}

    private:
        Ptr<CommandRunner> _runner;
    };

    // Works on one paused queue; false stops the walk.
    class QueueVisitor {
    public:
        virtual bool visit(Ptr<ConcreteEmailQueue> queue) = 0;

    protected:
        ~QueueVisitor() = default;
    };

    using Handler = Ptr<StringObject> (CommandThread::*)(const ArgList&);

    explicit CommandThread(WorkerPool* pool);
    // The factory of gCommandThreadPool.
    static Ptr<Worker> New(WorkerPool* pool);

    // Serves one accepted connection from the greeting to the close.
    void work() override;
    // Its own thread, its runner and the socket.
    Resources getMaxResources() const override;
    const Attributes* getAttributes() const override;
    // Also interrupts the command in progress, so that shutdown does not
    // wait for it.
    void interrupt() override;

    // Writes the whole reply of one command to the connection (runner).
    void runCommand(const Command& command);

    // The handler of a command name (compared with regard to case); null
    // when the name is no command.
    static Handler findHandler(const StringDsc& name);
    // A handler's success text: "." appended unless empty or already there.
    static Ptr<StringObject> message(const CString& text);
    // One line to the main log.
    static void logLine(const StringDsc& text);

    // Who may use the channel besides root: members of this group (primary
    // or supplementary). -1 (the default) admits root alone.
    static void setAdminGroup(long long gid);
    // The bound of defaultIdleMillis for the connections served from now on.
    static void setIdleMillis(int milliseconds);
    static bool peerAllowed(uint32_t uid, uint32_t gid, const std::vector<uint32_t>& groups);

    // -------------------------------------------------------- run status
    // A fresh snapshot, each source read under its own lock in turn.
    // IllegalStateException "Oravane not yet started" before start-up.
    static OvRunStatus getRunStatus();
    // The sums of the six queue kinds of a snapshot.
    static OvQueueTotals getQueueTotals(const OvRunStatus& status);
    // An "mta" element, then the "status" element of a fresh snapshot; when
    // no snapshot can be taken the exception passes on after "mta".
    static void serializeRunStatus(XmlProcessor& p);

    // --------------------------------------------------- queue selection
    // The value of "queue"; CommandException "Queue name missing".
    static const String& queueArgument(const ArgList& args);
    // Splits at the first "/"; without one vmta is empty. Checks nothing.
    static void parseQueueName(String& domain, String& vmta, const StringDsc& name);
    // The checked value of "queue": "Queue name missing", "Invalid queue
    // name: ...".
    static QueueName getQueueName(const ArgList& args);
    // The existing queues the name selects; creates nothing.
    static Ptr<LinkedList> listExistingQueues(const ArgList& args);
    // The same for a wildcard name; otherwise the one queue of the name,
    // created when absent. A named virtual MTA must be configured.
    static Ptr<LinkedList> getQueues(const ArgList& args);
    // CommandException "Invalid domain name pattern: ..." unless text is
    // one.
    static DomainPattern checkedDomainPattern(const StringDsc& text);
    // CommandException failure and the reason unless vmta is a valid
    // virtual MTA name.
    static void checkVmtaName(const StringDsc& vmta, const char* failure);
    // The domain check of mail addresses; "{name}" checks name.
    static void checkValidDomain(const StringDsc& domain);
    // CommandException "Virtual MTA "<vmta>" does not exist" unless vmta is
    // empty or a virtual MTA or pool of config.
    static void checkExistingVmta(const StringDsc& vmta, Ptr<OvConfig const> config);
    // Pauses the selected queues, stops their outbound connections and
    // hands each to the visitor once idle; every queue paused here is
    // resumed exactly once.
    static void pauseAndVisitMatchingQueues(const ArgList& args, QueueVisitor& visitor);
    // "from queue <q>[ with jobId="..."][ and][ with envId="..."]".
    static String describeMatchingMsgs(const ArgList& args);

    // --------------------------------------------------------- listings
    // Apply the arguments of showQueues and showDomains to list, fill it
    // and return the result message; CommandException for bad arguments,
    // before any record is offered.
    static Ptr<StringObject> doShowQueues(SortedQueueStatsList& list, const ArgList& args);
    static Ptr<StringObject> doShowDomains(SortedQueueStatsList& list, const ArgList& args);
    // Writes the "msg" elements of the selected recipients to out, all at
    // once when the listing is complete; returns the busy-queue message or
    // null. A spool read error fails the listing with nothing written.
    static Ptr<StringObject> doListQueue(OutputStream& out, const ArgList& args);

    // ----------------------------------------------------------- handlers
    // Each writes its data to the connection, returns its message (null for
    // none) and throws CommandException for a failure.
    Ptr<StringObject> cmdClearDnsCache(const ArgList& args);
    Ptr<StringObject> cmdDebug(const ArgList& args);
    Ptr<StringObject> cmdDelete(const ArgList& args);
    Ptr<StringObject> cmdListQueue(const ArgList& args);
    Ptr<StringObject> cmdPauseQueue(const ArgList& args);
    Ptr<StringObject> cmdReload(const ArgList& args);
    Ptr<StringObject> cmdResetCounters(const ArgList& args);
    Ptr<StringObject> cmdResumeQueue(const ArgList& args);
    Ptr<StringObject> cmdRotateAccounting(const ArgList& args);
    Ptr<StringObject> cmdRotateLogging(const ArgList& args);
    Ptr<StringObject> cmdSchedule(const ArgList& args);
    Ptr<StringObject> cmdSetQueue(const ArgList& args);
    Ptr<StringObject> cmdShowDomains(const ArgList& args);
    Ptr<StringObject> cmdShowJobs(const ArgList& args);
    Ptr<StringObject> cmdShowQueues(const ArgList& args);
    Ptr<StringObject> cmdShowSettings(const ArgList& args);
    Ptr<StringObject> cmdShowStatus(const ArgList& args);
    Ptr<StringObject> cmdShowVersion(const ArgList& args);
    Ptr<StringObject> cmdShowVmtas(const ArgList& args);
    Ptr<StringObject> cmdStopSmtpIn(const ArgList& args);
    static Ptr<StringObject> cmdStopSmtpOut(const ArgList& args);
    // cmdStopSmtpOut as an entry of the command table.
    Ptr<StringObject> cmdStopSmtpOutHere(const ArgList& args) { return cmdStopSmtpOut(args); }
    Ptr<StringObject> cmdTrace(const ArgList& args);

    // Where the handlers write their data (the connection).
    OutputStream& output() { return _handle; }

private:
    // Whether the connected peer may use the channel; logs a refusal.
    bool checkPeer();
    void setRunner(Ptr<CommandRunner> runner);

    Mutex _runnerLock;  // guards _runner
    Ptr<CommandRunner> _runner;

    static std::atomic<long long> _adminGroup;
    static std::atomic<int> _idleMillis;
};
