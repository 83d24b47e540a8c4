#include "acct/PipeCsvAccountingWriter.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

#include "acct/CsvRecordFormatter.h"
#include "io/Process.h"
#include "lang/Exception.h"

namespace {

void pause(int milliseconds)
{
    struct timespec ts = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

PipeCsvAccountingWriter::PipeCsvAccountingWriter()
    : _writeTimeout(kDefaultTimeoutMillis), _exitTimeout(kDefaultTimeoutMillis)
{
}

PipeCsvAccountingWriter::~PipeCsvAccountingWriter()
{
    cleanupL(false, true);
}

void PipeCsvAccountingWriter::log(const StringDsc& text) const
{
    if (_logging)
        _logging->write(text);
}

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

bool PipeCsvAccountingWriter::isRunning() const
{
    Monitor::Synchronizer sync(*this);
    return _pipe != nullptr;
}

void PipeCsvAccountingWriter::open(Ptr<AccountingFileConfig const> config)
{
    Monitor::Synchronizer sync(*this);
    close();
    _pipe.reset(new OutputPipe());
    _pipe->setCaptureOutput(false);
    _config = config;
    try {
        Ptr<StringMap const> recordFields = config->getRecords();
        Ptr<LinkedList> columns = combineFields(recordFields);
        _layout = makeSquare(recordFields, columns);
        _pipe->open(config->getCommand()->getString());
        _pipe->setWriteTimeout(_writeTimeout);
        writeFields(*_pipe, columns);
        _pipe->flush();
    } catch (const IOException&) {
        _failedAt = getCurrentTime();
        _layout = nullptr;
        cleanupL(false, true);
        throw;
    }
}

void PipeCsvAccountingWriter::timeCheck()
{
    Monitor::Synchronizer sync(*this);
    if (_pipe || !_config)
        return;
    if (getCurrentTime().compareTo(_failedAt) < _config->getRetryInterval())
        return;
    try {
        open(_config);
    } catch (const IOException& e) {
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
    if (_pipe) {
        try {
            _pipe->close();
        } catch (const IOException& e) {
            String text(SSTR("Error writing to "));
            text.append(quotedCommand()).append(": ").append(e.toString());
            log(text);
        }
        cleanupL();
    }
    _config = nullptr;
    _layout = nullptr;
}

void PipeCsvAccountingWriter::write(const CsvRecordFormatter& records)
{
    Monitor::Synchronizer sync(*this);
    timeCheck();
    if (!_pipe)
        return;
    try {
        String text = records.getRecords(*_layout, _config->getIsoTimes());
        _pipe->write(text);
        _pipe->flush();
    } catch (const Exception& e) {
        String text(SSTR("Error writing to "));
        text.append(quotedCommand()).append(": ").append(e.toString());
        log(text);
        _failedAt = getCurrentTime();
        const IOException* io = dynamic_cast<const IOException*>(&e);
        cleanupL(io && io->getStatus() == ETIMEDOUT);
    }
}

void PipeCsvAccountingWriter::cleanupL(bool stuck, bool quiet)
{
    Monitor::Synchronizer sync(*this);
    if (!_pipe)
        return;
    std::unique_ptr<OutputPipe> pipe(std::move(_pipe));
    if (pipe->getPid() == -1)
        return;  // never started
    // A command that stopped reading or does not end would hold every
    // producer of records: the waits are bounded and the command killed.
    if (stuck)
        pipe->kill(SIGKILL);
    try {
        pipe->close();
    } catch (const IOException&) {
        pipe->kill(SIGKILL);
    }
    if (_exitTimeout >= 0) {
        for (int waited = 0; !pipe->hasExited() && waited < _exitTimeout; waited += 10)
            pause(10);
        if (!pipe->hasExited())
            pipe->kill(SIGKILL);
    }
    int status;
    try {
        status = pipe->awaitExit();
    } catch (const IOException& e) {
        if (!quiet) {
            String text(SSTR("Error executing "));
            text.append(quotedCommand()).append(": ").append(e.toString());
            log(text);
        }
        return;
    }
    Process::ExitStatus exit(status);
    if (!quiet && exit.getExitCode() != 0) {
        String text(SSTR("Error executing "));
        text.append(quotedCommand()).append(": process ").append(exit.toString());
        log(text);
    }
}
