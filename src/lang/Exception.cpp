/*
 * Builds the texts of the exception classes and ends the program when an exception is fatal.
 * what() goes through the virtual toString, so a subclass changes the reported text by overriding
 * toString or the getMessage it uses. TerminationHandler::initialize installs terminate as the C++
 * terminate handler; from there, as from die, the text passes through doWrite to the registered
 * handler or to standard error, and finish gives the handler a last call before it aborts.
 */
#include "lang/Exception.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "lang/Format.h"
#include "lib/status.h"

// ---------------------------------------------------------------- Throwable

Throwable::Throwable(const StringDsc& text) : _message(text), _hasMessage(true) {}

// The text cached by what() is not copied, since the copy builds its own when asked.
Throwable::Throwable(const Throwable& other)
    : std::exception(other), _message(other._message), _hasMessage(other._hasMessage)
{
}

Throwable& Throwable::operator=(const Throwable& other)
{
    if (this != &other) {
        _message = other._message;
        _hasMessage = other._hasMessage;
        // The cached text belongs to the old message; what() builds it again.
        _whatText = String();
    }
    return *this;
}

Throwable::~Throwable() = default;

const char* Throwable::what() const noexcept
{
    try {
        // Kept in the object so that the returned pointer outlives this call; the next what()
        // replaces it. If building the text throws, as when memory runs out, the standard text is
        // returned, since nothing may leave a noexcept method.
        _whatText = toString();
        return _whatText.pointer;
    } catch (...) {
        return std::exception::what();
    }
}

String Throwable::getMessage() const
{
    return _hasMessage ? _message : String();
}

String Throwable::toString() const
{
    return getMessage();
}

String exceptionText(const std::exception& e)
{
    // Asking a Throwable directly avoids the detour through a C string, which would end at the
    // first NUL byte.
    if (const Throwable* t = dynamic_cast<const Throwable*>(&e))
        return t->toString();
    return String(e.what());
}

// ----------------------------------------------------------- AssertionError

AssertionError::AssertionError(const StringDsc& condition, const char* file, int line)
    : Error(), _condition(condition), _file(file), _line(line)
{
}

String AssertionError::getMessage() const
{
    return _condition;
}

String AssertionError::toString() const
{
    String text(SSTR("Assertion failure: "));
    text.append(_condition);
    text.append(SSTR(" at "));
    text.append(_file);
    text.append(':');
    text.append(_line);
    return text;
}

void AssertionError::raise(const char* condition, const char* file, int line)
{
    throw AssertionError(StringDsc(condition), file, line);
}

void AssertionError::raise(const char* condition, const char* file, int line, const char* format, ...)
{
    // The message takes the form "condition; detail", with the detail made from format.
    String text(condition);
    text.append(SSTR("; "));
    va_list arguments;
    va_start(arguments, format);
    // va_end must run in this function on every path, so an exception from Format is held up just
    // long enough for it.
    try {
        Format(text, format, arguments);
    } catch (...) {
        va_end(arguments);
        throw;
    }
    va_end(arguments);
    throw AssertionError(text, file, line);
}

// ------------------------------------------------------ the other exceptions

RuntimeException RuntimeException::withStatus(const StringDsc& text, uint32_t status)
{
    // The status becomes part of the message here; a RuntimeException built this way has no
    // separate field for it.
    String message(text);
    message.append(SSTR(", status = "));
    FormatStatus(message, status, StatusName);
    return RuntimeException(message);
}

IndexOutOfBoundsException::IndexOutOfBoundsException() : RuntimeException(SSTR("Index out of bounds")) {}

String StringIndexOutOfBoundsException::toString() const
{
    return String(SSTR("String index out of bounds"));
}

IOException::IOException(uint32_t status) : Exception(SSTR("IOException")), _status(status) {}

IOException::IOException(const StringDsc& text, uint32_t status) : Exception(text), _status(status) {}

// StatusNoStatusCode marks that there is no status, and toString then leaves out the suffix.
IOException::IOException(const StringDsc& text) : Exception(text), _status(StatusNoStatusCode) {}

String IOException::toString() const
{
    String text = getMessage();
    if (_status != StatusNoStatusCode) {
        text.append(SSTR(", status = "));
        FormatStatus(text, _status, StatusName);
    }
    return text;
}

String InterruptedIOException::toString() const
{
    // Leaves out the status that IOException::toString would add.
    return getMessage();
}

// ------------------------------------------------------- TerminationHandler

TerminationHandler* TerminationHandler::_handler = nullptr;

namespace {

void writeStandardError(const char* text, size_t length) noexcept
{
    // The lock is held over all the writes, so output of other threads through stderr can't split
    // the line.
    flockfile(stderr);
    fwrite("*** ", 1, 4, stderr);
    fwrite(text, 1, length, stderr);
    fputc('\n', stderr);
    fflush(stderr);
    funlockfile(stderr);
}

bool terminateInstalled = false;
// Set on the first entry to terminate, so that a second one skips the report and goes straight to
// finish.
bool terminateEntered = false;

// Appends as much of piece as the buffer holds, keeping the NUL.
void appendBounded(char* buffer, size_t size, const char* piece) noexcept
{
    size_t used = strlen(buffer);
    // One byte is kept for the NUL: with 250 of 256 bytes used, 5 more fit and a longer piece is
    // cut.
    size_t room = size - 1 - used;
    size_t n = strlen(piece);
    if (n > room)
        n = room;
    memcpy(buffer + used, piece, n);
    buffer[used + n] = '\0';
}

}  // namespace

void TerminationHandler::writeLog(const CString& text)
{
    writeStandardError(text.pointer, static_cast<size_t>(text.length));
}

void TerminationHandler::uponTermination() {}

TerminationHandler::~TerminationHandler() = default;

void TerminationHandler::initialize(TerminationHandler* handler)
{
    // The first call installs the hook; a later one with another handler deletes the old one.
    // Handlers must therefore come from new and belong to this class from then on. Passing the
    // current handler again keeps it.
    if (!terminateInstalled) {
        std::set_terminate(&TerminationHandler::terminate);
        terminateInstalled = true;
    } else if (_handler != handler) {
        delete _handler;
    }
    _handler = handler;
}

void TerminationHandler::doWrite(const CString& text) noexcept
{
    // An exception from writeLog is dropped: leaving this noexcept function with it would call
    // terminate in the middle of a report.
    try {
        if (_handler != nullptr)
            _handler->writeLog(text);
        else
            writeStandardError(text.pointer, static_cast<size_t>(text.length));
    } catch (...) {
    }
}

void TerminationHandler::logFatalException(const std::exception& e) noexcept
{
    doWrite(SSTR("Fatal exception:"));
    doWrite(CString(e.what()));
}

namespace {

[[noreturn]] void finish() noexcept
{
    if (TerminationHandler::_handler != nullptr) {
        // Whatever uponTermination throws is swallowed, so that abort is still reached.
        try {
            TerminationHandler::_handler->uponTermination();
        } catch (...) {
        }
    }
    abort();
}

}  // namespace

void TerminationHandler::die(const std::exception& e) noexcept
{
    logFatalException(e);
    finish();
}

void TerminationHandler::terminate() noexcept
{
    if (!terminateEntered) {
        terminateEntered = true;
        // A fixed buffer needs no heap, which may be exhausted at this point.
        char line[256];
        line[0] = '\0';
        appendBounded(line, sizeof(line), "Fatal exception");
        std::exception_ptr current = std::current_exception();
        try {
            // Throwing the exception again is how its type is found: the handlers below sort it.
            if (current)
                std::rethrow_exception(current);
            throw 0;  // no exception at hand: reported as of unknown type
        } catch (const std::exception& e) {
            appendBounded(line, sizeof(line), " (");
            // Gives the class actually thrown, not std::exception, in the implementation's own
            // spelling.
            appendBounded(line, sizeof(line), typeid(e).name());
            appendBounded(line, sizeof(line), "):");
            // Written before what() is called, so the class is already reported if building the
            // text goes wrong.
            doWrite(CString(line));
            doWrite(CString(e.what()));
        } catch (...) {
            appendBounded(line, sizeof(line), " (unknown type)");
            doWrite(CString(line));
        }
    }
    finish();
}

void die(const std::exception& e) noexcept
{
    TerminationHandler::die(e);
}
