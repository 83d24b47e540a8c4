/*
 * Runs a configured command for a queued message, feeds it the message on standard input and turns
 * the way it ended into the outcome of the attempt. deliver() first has a SingleRcptSender answer
 * the recipients, then fills in the arguments through a SingleRcptInterpolator, opens the pipe and
 * calls writeInput() before awaitCommand(). Those two share one deadline and the string why, which
 * holds the reason when a command is ended early. A stop may come from another thread: interrupt()
 * signals the command while its input is being written, under _inputLock, and awaitCommand() polls
 * for it afterwards.
 */
#include "delivery/PipeDeliveryThread.h"

#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <vector>

#include "config/EmailAddress.h"
#include "io/PrefixingTraceSink.h"
#include "io/Process.h"
#include "lang/Exception.h"
#include "lang/Format.h"
#include "lang/StringObject.h"
#include "queue/ConcreteEmailQueue.h"
#include "runtime/TrafficStats.h"
#include "spool/MergeOutputStream.h"
#include "spool/SpoolFile.h"
#include "util/BinaryTime.h"
#include "util/NumericTime.h"

namespace {

constexpr unsigned kBadAddress = 0x05010301u;      // 5.1.3 variant 1
constexpr unsigned kNoCommand = 0x05030501u;       // 5.3.5 variant 1
constexpr unsigned kLocalError = 0x04030000u;      // 4.3.0
constexpr unsigned kReadError = 0x04000001u;       // 4.0.0 variant 1
constexpr unsigned kTransient = 0x04000000u;       // 4.0.0

// How often a waiting worker looks at its stop, its queue and the time.
constexpr int kWaitSliceMs = 250;

// Passes writes on to the command's input with the pipe's write time-out
// cut to what is left of the run.
class BoundedInput : public OutputStream {
public:
    BoundedInput(OutputPipe& pipe, const WaitingTime& runEnd)
        : _pipe(pipe), _runEnd(runEnd), _timeout(PipeDeliveryThread::kInputSeconds * 1000)
    {
        _pipe.setWriteTimeout(_timeout);
    }

    void write(const StringDsc& data) override
    {
        bound();
        _pipe.write(data);
    }
    void flush() override
    {
        bound();
        _pipe.flush();
    }

private:
    // The time-out starts at 300 s and only shrinks. In a run of 1000 s it stays put for the first
    // 700 s; a write begun at 800 s is given the 200 s that are left.
    void bound()
    {
        int left = _runEnd.timeLeft();
        if (left < _timeout) {
            _timeout = left;
            _pipe.setWriteTimeout(_timeout);
        }
    }

    OutputPipe& _pipe;
    const WaitingTime& _runEnd;
    int _timeout;
};

String secondsText(const char* before, int seconds)
{
    String text(before);
    text.append(seconds).append(SSTR(" seconds"));
    return text;
}

struct ExitRow {
    int code;
    unsigned status;
    bool withText;
};

// The upper three bytes of a status word are its class, subject and detail, so exit code 64 gives
// 0x05050400, which is 5.5.4. Codes 71, 74 and 75 are temporary failures, the other rows permanent
// ones.
const ExitRow kExitCodes[] = {
    {64, 0x05050400u, true},  // usage
    {65, 0x05050200u, true},  // data format
    {66, 0x05030000u, true},  // cannot open input
    {67, 0x05010100u, false}, // addressee unknown
    {68, 0x05010200u, false}, // host name unknown
    {69, 0x05030000u, true},  // service unavailable
    {70, 0x05030000u, true},  // software
    {71, 0x04030000u, true},  // system error
    {72, 0x05030000u, true},  // OS file missing
    {73, 0x05020000u, true},  // cannot create
    {74, 0x04030000u, true},  // I/O error
    {75, 0x04000000u, true},  // temporary failure
    {76, 0x05050000u, true},  // protocol
    {77, 0x05070100u, true},  // permission denied
    {78, 0x05030500u, true},  // configuration
};

}  // namespace

// Compacts the text within its own buffer; out never overtakes in, so nothing is overwritten
// before it is read. The quoted form "a\"b" becomes a"b: the outer quotes are skipped, while the
// backslash carries the inner quote past that test.
void Unescape(String& s)
{
    int out = 0;
    char* p = s.wpointer();
    for (int in = 0; in < s.length; ++in) {
        char c = p[in];
        if (c == '"')
            continue;
        if (c == '\\' && in + 1 < s.length)
            c = p[++in];
        p[out++] = c;
    }
    s.SetLength(out);
}

// ---- recipients

void SingleRcptSender::sendRecipient(const OutboundEmail::Rcpt& rcpt)
{
    String localPart;
    String domain;
    // Each recipient is answered before this returns, because ack and nak apply to the oldest one
    // still open and would otherwise hit the wrong recipient. The ack comes before the command has
    // run, so a later failure has to go through failDelivery().
    if (!EmailAddress::parse(localPart, domain, rcpt.getAddress())) {
        _email->nakNextRecipient(ReportData(kBadAddress, StringDsc(), StringDsc()));
        return;
    }
    _email->ackNextRecipient();
    if (_localPart.isEmpty()) {
        _address = rcpt.getAddress();
        _localPart = localPart;
        _domain = domain;
        Unescape(_localPart);
        // Searched after the quoting is gone. For joe+lists the user is joe, while the local part
        // keeps the whole text.
        int plus = _localPart.indexOf('+');
        _user = plus < 0 ? _localPart : String(_localPart.substring(0, plus));
        return;
    }
    if (!_otherRcpts)
        _otherRcpts = new LinkedList();
    _otherRcpts->addLast(StringObject::New(rcpt.getAddress()));
}

Ptr<Iterator<Ptr<Object>>> SingleRcptSender::getOtherRcptAddresses() const
{
    if (!_otherRcpts)
        return nullptr;
    return Ptr<Iterator<Ptr<Object>>>(_otherRcpts->iterator().get());
}

String SingleRcptInterpolator::getVariable(const StringDsc& name)
{
    if (name.equalsIgnoreCase("user"))
        return _sender.getUser();
    if (name.equalsIgnoreCase("from"))
        return _email->getOriginator();
    if (name.equalsIgnoreCase("to"))
        return _sender.getAddress();
    if (name.equalsIgnoreCase("envid"))
        return _email->getEnvelopeId();
    // The time variables read the clock at each call, so two arguments of one command may show
    // different seconds.
    if (name.equalsIgnoreCase("rfctime"))
        return NumericTime::formatCurrentRfc2822Date();
    if (name.equalsIgnoreCase("ctime"))
        return NumericTime::localTime().formatCtime();
    if (name.equalsIgnoreCase("timet")) {
        String text;
        text.append(static_cast<long long>(BinaryTime::now().getTimet()));
        return text;
    }
    if (name.equalsIgnoreCase("isodate"))
        return NumericTime::localTime().formatDate();
    if (name.equalsIgnoreCase("bodytype")) {
        switch (_email->getBodyType()) {
        case 0: return String(SSTR("7BIT"));
        case 1: return String(SSTR("8BITMIME"));
        case 2: return String(SSTR("BINARYMIME"));
        default: return String(SSTR("UNKNOWN"));
        }
    }
    if (name.equalsIgnoreCase("domain"))
        return _sender.getDomain();
    return String();
}

// ---- the worker

PipeDeliveryThread::PipeDeliveryThread(WorkerPool* pool)
    : DeliveryThread(CString("Pipe Delivery"), pool), _inputPipe(nullptr)
{
    // Without a trace sink _tagged stays null, which is why deliver() tests it as well as the
    // logCommands setting.
    if (_trace) {
        String tag;
        Format(tag, "(p%d)", getId());
        _tagged = new PrefixingTraceSink(tag, _trace);
    }
}

Ptr<Worker> PipeDeliveryThread::New(WorkerPool* pool)
{
    return Ptr<Worker>(new PipeDeliveryThread(pool));
}

Resources PipeDeliveryThread::getMaxResources() const
{
    Resources r = DeliveryThread::getMaxResources();
    r += OutputPipe::getMaxResources();
    return r;
}

// A code missing from the table, such as 1, becomes 4.0.0, so an unknown failure counts as
// temporary; a negative one becomes 4.3.0. deliver() deals with zero and negative codes before it
// calls this.
unsigned PipeDeliveryThread::statusOfExitCode(int code, bool& withText)
{
    for (const ExitRow& row : kExitCodes) {
        if (row.code == code) {
            withText = row.withText;
            return row.status;
        }
    }
    withText = true;
    return code < 0 ? kLocalError : kTransient;
}

void PipeDeliveryThread::failWithLoggedText(OutboundEmail& email, const String& text)
{
    if (_trace)
        _trace->write(text);
    email.failDelivery(ReportData::orvnDiag(kLocalError, text));
}

void PipeDeliveryThread::deliver(Ptr<OutboundEmail> email, const QueueSettings& settings)
{
    SingleRcptSender sender(email);
    email->sendRecipients(sender);
    if (email->failed())
        return;
    if (settings.command.value.isEmpty()) {
        email->failDelivery(ReportData(kNoCommand, StringDsc(), StringDsc()));
        return;
    }

    // Split first, then fill in each argument: a value never adds, splits
    // or joins arguments.
    String line(settings.command.value);
    const char* split[Process::maxArguments];
    int count = Process::parseArgv(split, line);
    SingleRcptInterpolator variables(email, sender);
    std::vector<String> args;
    args.reserve(static_cast<size_t>(count));
    // Argument 0 is taken as configured, so no value from the message can choose the program that
    // runs.
    for (int i = 0; i < count; ++i) {
        String arg(split[i]);
        if (i > 0)
            variables.interpolate(arg);
        args.push_back(arg);
    }
    // c_str() points into the strings of args, so the pointers are collected only once args is
    // complete; adding to it afterwards could leave them dangling.
    std::vector<const char*> argv;
    for (const String& arg : args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    String command = Process::joinArgv(argv.data());

    bool logCommands = settings.logCommands.value;
    if (logCommands && _tagged) {
        String text(SSTR("running \""));
        text.append(command).append('"');
        _tagged->write(text);
    }

    OutputPipe pipe;
    pipe.setCaptureOutput(logCommands);
    pipe.setCaptureLimit(kOutputLimit);
    try {
        pipe.open(argv.data());
    } catch (const IOException& e) {
        String text(SSTR("Error starting pipe delivery to \""));
        text.append(command).append(SSTR("\": ")).append(e.toString());
        failWithLoggedText(*email, text);
        return;
    }
    // writeInput() takes the size from the pipe's position, which is a count of this run's bytes
    // only if it starts at zero.
    OV_ASSERT_MSG(pipe.getPosition() == 0, "offset=%lld", static_cast<long long>(pipe.getPosition()));

    // One deadline covers writing and waiting together: when the input takes 400 s, the command
    // has 600 s left to end.
    WaitingTime runEnd(kRunSeconds * 1000);
    int64_t size = 0;
    String readError;
    String why;
    ReportData refusal;
    writeInput(pipe, *email, runEnd, size, readError, why, refusal);
    String output;
    int raw;
    try {
        raw = awaitCommand(pipe, runEnd, output, why);
    } catch (const IOException& e) {
        String text(SSTR("Error waiting for \""));
        text.append(command).append(SSTR("\": ")).append(e.toString());
        failWithLoggedText(*email, text);
        return;
    }
    // The order of these checks matters. In the first two cases the command got an incomplete
    // message, so even exit code 0 must not count as a delivery. The reason in why comes before
    // the exit code, as the status may then show no more than our own signal.
    if (refusal.status != 0) {
        if (_trace)
            _trace->write(String(SSTR("Error delivering: ")).append(refusal.diag));
        email->failDelivery(refusal);
        return;
    }
    if (!readError.isEmpty()) {
        email->failDelivery(ReportData::orvnDiag(kReadError, readError));
        return;
    }
    Process::ExitStatus status(raw);
    if (logCommands && _tagged) {
        String text(SSTR("process "));
        text.append(status.toString());
        _tagged->write(text);
    }
    if (!why.isEmpty()) {
        String text(SSTR("Error running \""));
        text.append(command).append(SSTR("\": process ")).append(why);
        failWithLoggedText(*email, text);
        return;
    }

    int code = status.getExitCode();
    if (code == 0) {
        // The recipients were already acknowledged by SingleRcptSender, so exit code 0 leaves just
        // the accounting to do.
        int bytes = static_cast<int>(size);
        email->setSinkAcctInfo(Ptr<ExtraAcctInfo>(new SimpleSinkAcctInfo(QueueSettings::TYPE_PIPE, bytes)));
        int accepted = email->getSuccRcptsCount();
        if (accepted > 0)
            gTrafficStats.addOutbound(accepted, 1, bytes);
        return;
    }
    String text(SSTR("Error running \""));
    text.append(command).append(SSTR("\": process ")).append(status.toString());
    if (code < 0) {
        failWithLoggedText(*email, text);
        return;
    }
    if (!output.isEmpty())
        text.append(SSTR("; output: ")).append(output);
    if (_trace)
        _trace->write(text);
    bool withText;
    unsigned word = statusOfExitCode(code, withText);
    // Codes 67 and 68 report the bare status; the text, with any output, then goes to the trace
    // alone.
    email->failDelivery(withText ? ReportData::orvnDiag(word, text) : ReportData(word, StringDsc(), StringDsc()));
}

// One call does not go all the way: the first sends SIGTERM and starts the 5 s grace, calls within
// it send nothing, and a call after it sends SIGKILL. With calls at 0, 3 and 6 s, signals go out
// at 0 and 6 s. The lock keeps writeInput() from dropping the pipe meanwhile.
void PipeDeliveryThread::interrupt()
{
    DeliveryThread::interrupt();
    Mutex::Guard guard(_inputLock);
    if (!_inputPipe)
        return;
    if (!_killAt.isDefinite()) {
        _inputPipe->killGroup(SIGTERM);
        _killAt = WaitingTime(kEndGraceMs);
    } else if (_killAt.expired()) {
        _inputPipe->killGroup(SIGKILL);
    }
}

// The failures caught here are handed back through the parameters instead of thrown, so that
// deliver() still reaches awaitCommand() and the command is waited for.
void PipeDeliveryThread::writeInput(OutputPipe& pipe, OutboundEmail& email, const WaitingTime& runEnd,
                                    int64_t& size, String& readError, String& why, ReportData& refusal)
{
    {
        // interrupt() can see the pipe from here on. _killAt starts afresh, or the grace time of
        // an earlier command would still count.
        Mutex::Guard guard(_inputLock);
        _inputPipe = &pipe;
        _killAt = WaitingTime::indefinite();
    }
    // Looks at time-outs alone and keeps the first reason. A write that stalls for 300 s with the
    // run still open is put down to input not taken; once runEnd has passed, the 1000 s limit is
    // named instead.
    auto noteTimeOut = [&](const IOException& e) {
        if (e.getStatus() == ETIMEDOUT && why.isEmpty())
            why = runEnd.expired() ? secondsText("did not end within ", kRunSeconds)
                                   : secondsText("took no input for ", kInputSeconds);
    };
    try {
        BoundedInput input(pipe, runEnd);
        CRLF2Text text(input);
        // Goes through the converter too, so its CR LF reaches the command as LF. An empty
        // originator gives "Return-Path: <>".
        String returnPath(SSTR("Return-Path: <"));
        returnPath.append(email.getOriginator()).append(SSTR(">\r\n"));
        text.write(returnPath);
        email.sendContent(text);
        text.flush();
    } catch (const SpoolFileIOException& e) {
        readError = e.toString();
    } catch (const IOException& e) {
        // The command stopped reading; unless it timed out, its exit status
        // decides.
        noteTimeOut(e);
    } catch (const MergeCopyTooLargeException& e) {
        // The command must not take the part it got for a whole copy.
        refusal = e.getReportData();
        // Killed before the close below, which the command would see as a normal end of input.
        pipe.killGroup(SIGKILL);
    }
    // Counts what went into the pipe, with the added line and the shortened line ends, so it need
    // not equal the size of the stored message.
    size = pipe.getPosition();
    try {
        if (!why.isEmpty() || refusal.status != 0)
            pipe.setWriteTimeout(0);   // what is left is not waited for
        pipe.close();
    } catch (const IOException& e) {
        noteTimeOut(e);
    }
    // With the input closed, ending the command is up to awaitCommand(), so interrupt() finds no
    // pipe any more.
    Mutex::Guard guard(_inputLock);
    _inputPipe = nullptr;
}

bool PipeDeliveryThread::queuePaused() const
{
    // A worker without a queue, or with a queue of another kind, counts as not paused. The pause
    // count is read under the domain's monitor.
    Ptr<EmailQueue> queue = assignedQueue();
    auto* concrete = dynamic_cast<ConcreteEmailQueue*>(queue.get());
    if (!concrete)
        return false;
    Monitor::Synchronizer sync(concrete->getDomain());
    return concrete->getPauseCountL() > 0;
}

// Waits in slices of at most 250 ms, so a stop, a pause or the deadline is noticed within about
// that time. If why is already set, the loop is skipped and the group is ended at once.
int PipeDeliveryThread::awaitCommand(OutputPipe& pipe, const WaitingTime& runEnd, String& output, String& why)
{
    int status = 0;
    bool stopped = false;
    bool ended = false;
    while (why.isEmpty()) {
        // The exit is asked for first, so a command that ended within the slice keeps its own
        // status even if a stop came at the same time.
        if (pipe.awaitExit(std::min(kWaitSliceMs, runEnd.timeLeft()), status, output)) {
            ended = true;
            break;
        }
        // The call also clears the flag, so stopped remembers it until it is raised again at the
        // end.
        if (Thread::interrupted()) {
            stopped = true;
            why = String(SSTR("was ended by a stop"));
        } else if (queuePaused()) {
            why = String(SSTR("was ended as its queue was paused"));
        } else if (runEnd.expired()) {
            why = secondsText("did not end within ", kRunSeconds);
        }
    }
    if (!ended) {
        // The whole group: what the command started goes too.
        pipe.killGroup(SIGTERM);
        // This grace comes on top of the run time, so a command may last up to 5 s beyond its 1000
        // s before SIGKILL.
        WaitingTime killAt(kEndGraceMs);
        while (!pipe.awaitExit(std::min(kWaitSliceMs, killAt.timeLeft()), status, output)) {
            // The call stands first so that it is made on each pass, even when stopped is already
            // true.
            stopped = Thread::interrupted() || stopped;
            if (killAt.expired()) {
                pipe.killGroup(SIGKILL);
                // No time limit is needed here, as SIGKILL can be neither caught nor ignored.
                status = pipe.awaitExit(output);
                break;
            }
        }
    }
    // The run ends after the commit, as for any interruption.
    if (stopped)
        Thread::currentThread()->interrupt();
    return status;
}
