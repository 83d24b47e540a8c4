/*
 * Queues finished record text in a bounded buffer and feeds it to a child process's standard
 * input. A write appends under the monitor and drains at once; leftovers are offered again by the
 * delayed flush and the time check. A failure goes through failL to cleanupL, which ends the
 * command and counts the unread records, while _config stays set as the sign that a restart is
 * wanted. prepare starts a successor without holding the lock and commit swaps it in. Apart from
 * the destructor's call of cleanupL, methods ending in L rely on the caller holding the monitor,
 * which can be entered again by its holder.
 */
#include "acct/PipeCsvAccountingWriter.h"

#include <errno.h>
#include <stdint.h>
#include <signal.h>
#include <time.h>

#include "acct/CsvRecordFormatter.h"
#include "io/Process.h"
#include "lang/Exception.h"
#include "lang/Format.h"

namespace {

// nanosleep stores the time left back into ts, so a sleep cut short by a signal goes on with the
// rest. 1500 ms becomes 1 s and 500000000 ns.
void pause(int milliseconds)
{
    struct timespec ts = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The end of the CSV record that starts at from: after its line end
// outside quotes, or the end of the text.
int32_t recordEnd(const String& text, int32_t from)
{
    // A doubled quote inside a field flips this twice and so leaves it unchanged, which keeps line
    // ends within quoted fields from splitting a record.
    bool quoted = false;
    for (int32_t i = from; i < text.length; ++i) {
        if (text[i] == '"')
            quoted = !quoted;
        else if (text[i] == '\n' && !quoted)
            return i + 1;
    }
    return text.length;
}

// Closes the command's input and collects its exit within the bounds; how
// it ended when not with 0, else empty.
String endCommand(OutputPipe& pipe, bool stuck, int exitTimeout)
{
    // A command that stopped reading or does not end would hold every
    // producer of records: the waits are bounded and the command killed.
    if (stuck)
        pipe.kill(SIGKILL);
    // A failed close is not reported from here; the kill makes sure that the wait below still
    // comes to an end.
    try {
        pipe.close();
    } catch (const IOException&) {
        pipe.kill(SIGKILL);
    }
    // A negative time-out skips the polling and waits in awaitExit without a bound; 0 kills a
    // command that has not exited yet. The count adds up the pauses, not clock time, so the real
    // wait can be somewhat longer.
    if (exitTimeout >= 0) {
        for (int waited = 0; !pipe.hasExited() && waited < exitTimeout; waited += 10)
            pause(10);
        if (!pipe.hasExited())
            pipe.kill(SIGKILL);
    }
    int status;
    try {
        status = pipe.awaitExit();
    } catch (const IOException& e) {
        return e.toString();
    }
    // Callers take the empty text as nothing to log.
    Process::ExitStatus exit(status);
    if (exit.getExitCode() == 0)
        return String();
    String text(SSTR("process "));
    text.append(exit.toString());
    return text;
}

}  // namespace

PipeCsvAccountingWriter::PipeCsvAccountingWriter()
    : _writeTimeout(kDefaultTimeoutMillis),
      _exitTimeout(kDefaultTimeoutMillis),
      _taken(0),
      _bufferBytes(0),
      _bufferLimit(kDefaultBufferBytes),
      _runs(0),
      _dropped(0),
      _droppedDown(0)
{
}

PipeCsvAccountingWriter::~PipeCsvAccountingWriter()
{
    // Buffered records are discarded here without a log line; close has to run first for the
    // command to get them.
    cleanupL(false, true);
}

void PipeCsvAccountingWriter::log(const StringDsc& text) const
{
    if (_logging)
        _logging->write(text);
}

// Messages need _config for the command's name, so commit and close report before they replace or
// clear it.
String PipeCsvAccountingWriter::quotedCommand() const
{
    String text(SSTR("\""));
    if (_config && _config->getCommand())
        text.append(_config->getCommand()->getString());
    text.append('"');
    return text;
}

void PipeCsvAccountingWriter::setLogging(Ptr<TraceSink> sink)
{
    Monitor::Synchronizer sync(*this);
    _logging = sink;
}

void PipeCsvAccountingWriter::setTimeouts(int writeMillis, int exitMillis)
{
    Monitor::Synchronizer sync(*this);
    _writeTimeout = writeMillis;
    _exitTimeout = exitMillis;
}

void PipeCsvAccountingWriter::setBufferLimit(int64_t bytes)
{
    Monitor::Synchronizer sync(*this);
    // Lowering the limit drops nothing already buffered; new records just find no room until the
    // buffer has drained below it.
    _bufferLimit = bytes;
}

bool PipeCsvAccountingWriter::isRunning() const
{
    Monitor::Synchronizer sync(*this);
    return _pipe != nullptr;
}

// A command started ahead with its header line; dropped without a commit,
// it is ended.
class PipeCsvAccountingWriter::PreparedPipe : public Prepared {
public:
    // After a commit the pipe has been moved out and nothing is left to end. If prepare throws
    // halfway, this is what ends the command already started.
    ~PreparedPipe() override
    {
        if (pipe && pipe->getPid() != -1)
            endCommand(*pipe, false, exitTimeout);
    }

    Ptr<AccountingFileConfig const> config;
    std::unique_ptr<OutputPipe> pipe;
    Ptr<StringMap const> layout;
    // Copied under the writer's lock in prepare, so that the destructor needs no access to the
    // writer.
    int exitTimeout = 0;
};

Ptr<AccountingWriter::Prepared> PipeCsvAccountingWriter::prepare(Ptr<AccountingFileConfig const> config)
{
    Ptr<PreparedPipe> prepared(new PreparedPipe());
    prepared->config = config;
    int writeTimeout;
    {
        // The result without a pipe tells commit to leave the running command, its buffer and its
        // layout alone.
        Monitor::Synchronizer sync(*this);
        // The activations of the start-up, for one, hand over the same
        // settings.
        if (_pipe && config == _config)
            return prepared;
        writeTimeout = _writeTimeout;
        prepared->exitTimeout = _exitTimeout;
    }
    // Starting the command and sending the header can take time, so both run without the lock and
    // producers keep writing to the old command.
    prepared->pipe.reset(new OutputPipe());
    prepared->pipe->setCaptureOutput(false);
    Ptr<StringMap const> recordFields = config->getRecords();
    Ptr<LinkedList> columns = combineFields(recordFields);
    prepared->layout = makeSquare(recordFields, columns);
    prepared->pipe->open(config->getCommand()->getString());
    // Set before the header is written, so that a command that does not read cannot hold up
    // prepare for good.
    prepared->pipe->setWriteTimeout(writeTimeout);
    writeFields(*prepared->pipe, columns);
    prepared->pipe->flush();
    return prepared;
}

void PipeCsvAccountingWriter::commit(Ptr<Prepared> prepared)
{
    Monitor::Synchronizer sync(*this);
    PreparedPipe& next = static_cast<PreparedPipe&>(*prepared);
    if (!next.pipe)
        return;
    // The old command is ended and its losses reported while _config still names it; only then do
    // the new members take over.
    endRunningL();
    reportDroppedL();
    _pipe = std::move(next.pipe);
    // A changed number tells handOverRest that the command which took the start of its text is
    // gone.
    ++_runs;
    _config = next.config;
    _layout = next.layout;
}

void PipeCsvAccountingWriter::timeCheck()
{
    Monitor::Synchronizer sync(*this);
    if (_pipe) {
        try {
            drainL();
        } catch (const Exception& e) {
            failL(e);
        }
    }
    // Reported after the drain, which may itself end the command and add to the counts. A failure
    // there also renews _failedAt, so the restart below counts its interval from that moment.
    reportDroppedL();
    restartIfDueL();
}

void PipeCsvAccountingWriter::restartIfDueL()
{
    // No configuration means closed or not opened yet, and then nothing is to be restarted.
    if (_pipe || !_config)
        return;
    if (getCurrentTime().compareTo(_failedAt) < _config->getRetryInterval())
        return;
    try {
        open(_config);
    } catch (const IOException& e) {
        // A failed start begins a new interval, which limits both the attempts and their log lines
        // to one per interval.
        _failedAt = getCurrentTime();
        String text(SSTR("Error starting "));
        text.append(quotedCommand()).append(": ").append(e.toString());
        log(text);
    }
}

void PipeCsvAccountingWriter::startNewFile()
{
    throw ConfigurationException(SSTR("Starting new file not applicable to accounting pipes"));
}

void PipeCsvAccountingWriter::flush() {}

void PipeCsvAccountingWriter::close()
{
    Monitor::Synchronizer sync(*this);
    endRunningL();
    reportDroppedL();
    _config = nullptr;
    _layout = nullptr;
}

void PipeCsvAccountingWriter::endRunningL()
{
    if (_pipe) {
        // What is buffered still goes to the command, within what is left
        // of the write time-out.
        try {
            // The time the command has already let pass counts: with a time-out of 30000 ms and
            // 12000 ms since the last progress, 18000 ms are left.
            if (!_buffer.empty()) {
                auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - _progressAt);
                int64_t left = _writeTimeout - static_cast<int64_t>(waited.count());
                _pipe->setWriteTimeout(left > 0 ? static_cast<int>(left) : 0);
            }
            // Just the first record can be partly taken. With 100 bytes and _taken 40, the last 60
            // are written and subtracted, and _taken is then reset for the next record.
            for (; !_buffer.empty(); _taken = 0) {
                const String& front = _buffer.front().text;
                _pipe->write(StringDsc(front.pointer + _taken, front.length - _taken));
                _pipe->flush();
                // front refers into the deque, so its length has to be read before the pop.
                _bufferBytes -= front.length - _taken;
                _buffer.pop_front();
            }
        } catch (const Exception& e) {
            failL(e);
        }
    }
    // Tested again because failL above has already ended the command and cleared _pipe.
    if (_pipe) {
        try {
            // Closed here first so that an error is logged; the close in endCommand would swallow
            // it.
            _pipe->close();
        } catch (const IOException& e) {
            String text(SSTR("Error writing to "));
            text.append(quotedCommand()).append(": ").append(e.toString());
            log(text);
        }
        cleanupL();
    }
}

void PipeCsvAccountingWriter::write(const CsvRecordFormatter& records)
{
    // The lines are made outside the lock, in pieces as large as the
    // buffer; only finished text is buffered under it.
    int64_t limit;
    {
        Monitor::Synchronizer sync(*this);
        limit = _bufferLimit;
    }
    int pieceBytes = limit < 1 ? 1 : limit > INT32_MAX ? INT32_MAX : static_cast<int>(limit);
    Oversized rest;
    bool first = true;
    // Whether a write of this report ended the command: the lines after
    // the piece that failed then count as not read in time, as it does.
    bool failed = false;
    int pieceFrom = 0;
    int pieceCount = 0;
    // Records of the report behind the current piece: with 10 from pieceFrom on and 4 in the
    // piece, 6 are later.
    auto later = [&]() -> int64_t {
        Ptr<StringMap const> types = _config ? Ptr<StringMap const>(_config->getRecords()) : Ptr<StringMap const>();
        return types ? records.countRecords(*types, pieceFrom) - pieceCount : 0;
    };
    writeOutsideLock(
        records, pieceBytes,
        [&](Layout& layout, int from) {
            // The remaining lines were counted when the write failed. Going on would count them
            // twice, or hand the tail of the report to a restarted command.
            if (failed)
                return false;
            restartIfDueL();
            if (!_pipe) {
                dropL(records, from);
                return false;
            }
            pieceFrom = from;
            layout = Layout{_layout, _config->getIsoTimes()};
            return true;
        },
        [&](String& text, int count, int, bool last) {
            // A report larger than the buffer comes in more than one piece:
            // none of them is dropped for its size.
            bool whole = first && last;
            first = false;
            pieceCount = count;
            try {
                if (text.length == 0)
                    return;
                // With a limit of 1000 and 500 bytes buffered, a whole report of 600 is dropped,
                // while one of 1500 goes in pieces as room comes.
                if (!whole || text.length > _bufferLimit) {
                    rest = Oversized{std::move(text), 0, count, _runs};
                    handOverL(rest);
                } else if (_bufferBytes + text.length > _bufferLimit) {
                    _dropped += count;
                    return;
                } else {
                    // The buffer was idle until now, and that idle time must not count towards the
                    // write time-out.
                    if (_buffer.empty())
                        _progressAt = Clock::now();
                    // The length is added before the text is moved away.
                    _bufferBytes += text.length;
                    _buffer.push_back(Pending{std::move(text), count});
                }
                drainL();
            } catch (const Exception& e) {
                abandonL(rest, failed, later(), e);
            }
        },
        [&](const Exception& e, const Layout& made) {
            // A record that cannot be made ends the command, as a failed
            // write does.
            if (_pipe && _layout == made.fields)
                failL(e);
        },
        [&] { handOverRest(rest, failed, later); });
}

void PipeCsvAccountingWriter::handOverRest(Oversized& rest, bool& failed, const std::function<int64_t()>& later)
{
    // The rest of a piece larger than the room, as room comes.
    while (rest.taken < rest.text.length) {
        // The pause comes before the lock is taken, so other producers and the delayed flush can
        // work in between.
        pause(kPieceWaitMillis);
        Monitor::Synchronizer sync(*this);
        if (!_pipe || _runs != rest.run) {
            // The command that took the first pieces has ended.
            if (_config)
                _droppedDown += rest.records;
            break;
        }
        try {
            // The first drain makes room, and the second offers what was just buffered. Either can
            // throw once the time-out has passed.
            drainL();
            handOverL(rest);
            drainL();
        } catch (const Exception& e) {
            abandonL(rest, failed, later(), e);
        }
    }
    rest = Oversized();
}

void PipeCsvAccountingWriter::abandonL(Oversized& rest, bool& failed, int64_t later, const Exception& e)
{
    // Counted before failL, whose cleanup logs the total. With 3 records in rest and 5 later, 8
    // are added to those still in the buffer.
    _dropped += rest.records + later;
    rest = Oversized();
    failed = true;
    failL(e);
}

void PipeCsvAccountingWriter::handOverL(Oversized& rest)
{
    const String& text = rest.text;
    int64_t room = _bufferLimit - _bufferBytes;
    int32_t end = rest.taken;
    int64_t records = 0;
    while (end < text.length) {
        int32_t next = recordEnd(text, end);
        // With room for 60 bytes and records of 25, two are moved and the third waits. An empty
        // buffer takes the first record whatever its size, since one above the limit would
        // otherwise wait forever.
        if (next - rest.taken > room && !(records == 0 && _buffer.empty()))
            break;
        end = next;
        ++records;
    }
    if (records == 0)
        return;
    // The formatter's count wins over the lines found here, so rest.records ends at 0 with the
    // text and cannot become negative.
    if (end == text.length || records > rest.records)
        records = rest.records;
    if (_buffer.empty())
        _progressAt = Clock::now();
    _bufferBytes += end - rest.taken;
    _buffer.push_back(Pending{String(StringDsc(text.pointer + rest.taken, end - rest.taken)), records});
    rest.taken = end;
    rest.records -= records;
}

void PipeCsvAccountingWriter::dropL(const CsvRecordFormatter& records, int from)
{
    // While a failed command waits for its restart the records are
    // counted; a writer that was closed drops them silently.
    if (_config && _config->getRecords())
        _droppedDown += records.countRecords(*_config->getRecords(), from);
}

void PipeCsvAccountingWriter::drainL()
{
    while (!_buffer.empty()) {
        const String& front = _buffer.front().text;
        int n = _pipe->writeSome(front.pointer + _taken, front.length - _taken);
        if (n == 0)
            break;
        // Taking a single byte restarts the time-out, so a slow command is kept as long as it
        // makes progress.
        _progressAt = Clock::now();
        _bufferBytes -= n;
        _taken += n;
        if (_taken == front.length) {
            _buffer.pop_front();
            _taken = 0;
        }
    }
    if (_buffer.empty())
        return;
    // Checked after the attempt to write, so a late call does not end a command that has begun to
    // read again.
    if (Clock::now() - _progressAt >= std::chrono::milliseconds(_writeTimeout))
        throw IOException(SSTR("Write timed out"), ETIMEDOUT);
    flushSoonL(*this, kRetryMillis);
}

void PipeCsvAccountingWriter::flushDue()
{
    Monitor::Synchronizer sync(*this);
    // Comes before drainL, which may ask for the next delayed flush.
    flushStartedL();
    if (!_pipe)
        return;
    try {
        drainL();
    } catch (const Exception& e) {
        failL(e);
    }
}

void PipeCsvAccountingWriter::failL(const Exception& e)
{
    String text(SSTR("Error writing to "));
    text.append(quotedCommand()).append(": ").append(e.toString());
    log(text);
    _failedAt = getCurrentTime();
    const IOException* io = dynamic_cast<const IOException*>(&e);
    // Only a time-out marks the command as stuck and kills it at once; after other failures it
    // gets the exit time-out to end by itself.
    cleanupL(io && io->getStatus() == ETIMEDOUT);
}

void PipeCsvAccountingWriter::reportDroppedL()
{
    if (_dropped > 0)
        log(droppedText(_dropped, quotedCommand(), ", which did not read them in time"));
    if (_droppedDown > 0)
        log(droppedText(_droppedDown, quotedCommand(), ", which was not running"));
    _dropped = 0;
    _droppedDown = 0;
}

void PipeCsvAccountingWriter::cleanupL(bool stuck, bool quiet)
{
    Monitor::Synchronizer sync(*this);
    if (!_pipe)
        return;
    // Taken out of the member first, so the writer already counts as not running while the command
    // is being ended.
    std::unique_ptr<OutputPipe> pipe(std::move(_pipe));
    // A first record that was taken in part counts as dropped too.
    for (const Pending& p : _buffer)
        _dropped += p.records;
    _buffer.clear();
    _taken = 0;
    _bufferBytes = 0;
    if (pipe->getPid() != -1) {
        String ended = endCommand(*pipe, stuck, _exitTimeout);
        if (!quiet && !ended.isEmpty()) {
            String text(SSTR("Error executing "));
            text.append(quotedCommand()).append(": ").append(ended);
            log(text);
        }
    }
    if (!quiet)
        reportDroppedL();
}

