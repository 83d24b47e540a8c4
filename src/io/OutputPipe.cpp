/*
 * Runs a child process with a pipe to its standard input and, when capturing, a second pipe from
 * its output and error that a reader thread drains. Opening creates the pipes, starts the child,
 * then the reader, and last gives the write end to _writer. At the end the writer is closed first,
 * so that a child reading to the end of its input can finish; then the child is awaited and the
 * reader joined for its output.
 */
#include "io/OutputPipe.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/status.h"

namespace {

// How long the reader waits for output before it looks at its end time.
constexpr int kReadSliceMs = 100;

}  // namespace

OutputPipe::ReaderThread::ReaderThread(FileHandle& handle, int64_t limit)
    : Thread(String()), _limit(limit), _finishAt(0)
{
    _handle.swapHandle(handle);
}

OutputPipe::ReaderThread::~ReaderThread() = default;

Resources OutputPipe::ReaderThread::getMaxResources() const
{
    Resources budget = Thread::getMaxResources();
    budget.AddFileHandles(1);
    return budget;
}

void OutputPipe::ReaderThread::finishWithin(int milliseconds)
{
    // The reader may be waiting in poll at this moment, so it can notice the new end time up to
    // kReadSliceMs late.
    _finishAt.store(Thread::monotonicMillis() + milliseconds);
}

void OutputPipe::ReaderThread::run()
{
    char buffer[256];
    try {
        for (;;) {
            int64_t finishAt = _finishAt.load();
            if (finishAt != 0 && Thread::monotonicMillis() >= finishAt)
                break;
            struct pollfd p = {_handle.getFd(), POLLIN, 0};
            if (::poll(&p, 1, kReadSliceMs) <= 0)
                continue;   // nothing yet, or a signal: look at the end time
            int n = _handle.read(buffer, sizeof buffer);
            if (n <= 0)
                break;
            // Past the limit, reading goes on without storing, so the child doesn't block on a
            // full pipe. With a limit of 100 and 90 bytes held, a read of 30 adds 10 and later
            // reads add none.
            if (_limit >= 0 && _output.length + n > _limit)
                n = static_cast<int>(_limit - _output.length);
            if (n > 0)
                _output.append(StringDsc(buffer, n));
        }
    } catch (const IOException&) {
        // A read error ends the capture like the end of the output.
    }
    _handle.close();
}

OutputPipe::OutputPipe() : _captureOutput(true), _captureLimit(-1) {}

OutputPipe::~OutputPipe()
{
    // The order matters: cleanup waits for the child without a time limit, so the child must first
    // see the end of its input.
    try {
        try {
            close();
        } catch (const IOException&) {
            // The child stopped reading (it may have ended); what it did not
            // take is lost, as with any unflushed output. The writer is
            // closed all the same.
        }
        if (_readerThread)
            _readerThread->finishWithin(outputGraceMs);
        _readerThread = nullptr;
        _process.cleanup();
    } catch (const std::exception& e) {
        die(e);
    }
}

void OutputPipe::open(const CString& commandLine)
{
    openWith([&](FileHandle* in, FileHandle* out) { _process.start(commandLine, in, out, out); });
}

void OutputPipe::open(const char* const* argv)
{
    openWith([&](FileHandle* in, FileHandle* out) { _process.start(argv, in, out, out); });
}

template <class Start>
void OutputPipe::openWith(Start start)
{
    if (_writer.isOpen())
        throw IOException(StatusFileAlreadyOpen);
    if (_captureOutput && Thread::getUserStackAllocation())
        throw RuntimeException(SSTR("Can't capture child output with user thread allocation"));

    FileHandle inputRead, inputWrite;
    FileHandle::createPipe(inputRead, inputWrite);
    if (_captureOutput) {
        FileHandle outputRead, outputWrite;
        FileHandle::createPipe(outputRead, outputWrite);
        // start closes this process's copies of the ends it is given. An outputWrite left open
        // here would keep the reader from ever seeing the end of the output.
        start(&inputRead, &outputWrite);
        Ptr<ReaderThread> reader(new ReaderThread(outputRead, _captureLimit));
        reader->start();
        _readerThread = reader;
    } else {
        start(&inputRead, nullptr);
    }
    // Reached only when the child, and the reader if there is one, has started; after an earlier
    // exception _writer is still closed.
    _writer.swapHandle(inputWrite);
}

void OutputPipe::write(const StringDsc& data)
{
    _writer.write(data);
}

void OutputPipe::flush()
{
    _writer.flush();
}

int OutputPipe::writeSome(const char* data, int length)
{
    for (;;) {
        // Goes to the descriptor directly, past the buffer of _writer, so bytes still buffered
        // there would arrive after these.
        ssize_t n = ::write(_writer.handle().getFd(), data, static_cast<size_t>(length));
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return 0;
        throw IOException(static_cast<uint32_t>(errno));
    }
}

int64_t OutputPipe::getPosition() const
{
    return _writer.getPosition();
}

void OutputPipe::close()
{
    if (_writer.isOpen())
        _writer.close();
}

void OutputPipe::setWriteTimeout(int milliseconds)
{
    _writer.handle().setWriteTimeout(milliseconds);
}

bool OutputPipe::hasExited() const
{
    int pid = _process.getPid();
    if (pid <= 0)
        return true;
    siginfo_t info;
    // With WNOHANG, waitid also returns 0 when the child is still running; si_pid, cleared
    // beforehand, then stays 0 and tells the two cases apart. WNOWAIT leaves the child to be
    // collected by awaitExit.
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return true;
    return info.si_pid != 0;
}

void OutputPipe::kill(int signal)
{
    int pid = _process.getPid();
    // The check is essential: kill with a pid of -1 would signal every process this one may
    // signal.
    if (pid > 0)
        ::kill(pid, signal);
}

void OutputPipe::takeOutput(String& output)
{
    // Without capture, or once the output has been taken, the caller's string is left unchanged.
    if (!_readerThread)
        return;
    // The child has ended; what it started may hold the output open.
    _readerThread->finishWithin(outputGraceMs);
    // The reader appends to its output without a lock, so it must have ended before the text is
    // read.
    _readerThread->join();
    output = _readerThread->getOutput();
    _readerThread = nullptr;
}

int OutputPipe::awaitExit(String& output)
{
    int status = _process.awaitExit();
    takeOutput(output);
    return status;
}

bool OutputPipe::awaitExit(int milliseconds, int& status, String& output)
{
    // On false the reader keeps draining and output is untouched, so the caller can wait again.
    if (!_process.awaitExit(milliseconds, status))
        return false;
    takeOutput(output);
    return true;
}

int OutputPipe::awaitExit()
{
    String discarded;
    return awaitExit(discarded);
}

Resources OutputPipe::getMaxResources() noexcept
{
    Resources budget = Process::getMaxResources();
    // These two and the reader's one make up the three handles of the budget.
    budget.AddFileHandles(2);
    Resources reader(1, 0, 1);
    reader.AddFileHandles(1);
    budget += reader;
    return budget;
}
