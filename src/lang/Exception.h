// The exception tree rooted at Throwable, failed internal checks, and the
// termination path for exceptions that nobody catches.
#pragma once

#include <cstdint>
#include <exception>

#include "lang/MemoryHeap.h"
#include "lang/String.h"

class Throwable : public std::exception {
public:
    OV_HEAP_ALLOCATED

    Throwable() noexcept : _hasMessage(false) {}
    explicit Throwable(const StringDsc& text);
    Throwable(const Throwable& other);
    Throwable& operator=(const Throwable& other);
    ~Throwable() override;

    // The text of toString(), kept until the next call or the destruction of
    // the exception; never throws.
    const char* what() const noexcept override;
    // A copy of the message, or an empty String when there is none.
    virtual String getMessage() const;
    virtual String toString() const;

private:
    String _message;
    mutable String _whatText;
    bool _hasMessage;
};

// The string form of a Throwable, else the text of what().
String exceptionText(const std::exception& e);

class Error : public Throwable {
public:
    using Throwable::Throwable;
};

// A failed internal check: the condition text, the source file (static text,
// not copied) and the line.
class AssertionError : public Error {
public:
    AssertionError(const StringDsc& condition, const char* file, int line);

    String getMessage() const override;
    String toString() const override;

    const String& getCondition() const noexcept { return _condition; }
    const char* getFile() const noexcept { return _file; }
    int getLine() const noexcept { return _line; }

    // Throw an AssertionError; behind OV_ASSERT and OV_ASSERT_MSG.
    [[noreturn]] static void raise(const char* condition, const char* file, int line);
    [[noreturn]] static void raise(const char* condition, const char* file, int line,
                                   const char* format, ...);

private:
    String _condition;
    const char* _file;
    int _line;
};

// OV_ASSERT(cond) throws AssertionError "`cond' false" at this file and line;
// OV_ASSERT_MSG(cond, format, ...) appends "; " and the formatted details.
#define OV_ASSERT(cond)                                                      \
    do {                                                                     \
        if (!(cond)) ::AssertionError::raise("`" #cond "' false", __FILE__, __LINE__); \
    } while (0)

#define OV_ASSERT_MSG(cond, format, ...)                                     \
    do {                                                                     \
        if (!(cond))                                                         \
            ::AssertionError::raise("`" #cond "' false", __FILE__, __LINE__, \
                                    format __VA_OPT__(, ) __VA_ARGS__);      \
    } while (0)

class Exception : public Throwable {
public:
    using Throwable::Throwable;
};

class RuntimeException : public Exception {
public:
    using Exception::Exception;

    // The text, then ", status = " and the status name.
    static RuntimeException withStatus(const StringDsc& text, uint32_t status);
};

class IllegalArgumentException : public RuntimeException {
public:
    using RuntimeException::RuntimeException;
};

class IllegalStateException : public RuntimeException {
public:
    using RuntimeException::RuntimeException;
};

class IndexOutOfBoundsException : public RuntimeException {
public:
    // Message "Index out of bounds".
    IndexOutOfBoundsException();
    explicit IndexOutOfBoundsException(const StringDsc& text) : RuntimeException(text) {}
};

class StringIndexOutOfBoundsException : public IndexOutOfBoundsException {
public:
    StringIndexOutOfBoundsException() = default;
    explicit StringIndexOutOfBoundsException(const StringDsc& text) : IndexOutOfBoundsException(text) {}

    // Always "String index out of bounds".
    String toString() const override;
};

class ArrayIndexOutOfBoundsException : public IndexOutOfBoundsException {
public:
    ArrayIndexOutOfBoundsException() = default;
    explicit ArrayIndexOutOfBoundsException(const StringDsc& text) : IndexOutOfBoundsException(text) {}
    // The index that was refused and the bound it crossed: 0 for a negative
    // index, else the length.
    ArrayIndexOutOfBoundsException(const StringDsc& text, int index, int bound)
        : IndexOutOfBoundsException(text), _index(index), _bound(bound)
    {
    }

    int getIndex() const noexcept { return _index; }
    int getBound() const noexcept { return _bound; }

private:
    int _index = 0;
    int _bound = 0;
};

class NoSuchElementException : public RuntimeException {
public:
    using RuntimeException::RuntimeException;
};

class UnsupportedOperationException : public RuntimeException {
public:
    using RuntimeException::RuntimeException;
};

// An input or output failure with a status (see lib/status.h).
class IOException : public Exception {
public:
    // Message "IOException".
    explicit IOException(uint32_t status);
    IOException(const StringDsc& text, uint32_t status);
    // Status StatusNoStatusCode.
    explicit IOException(const StringDsc& text);

    // The message, then ", status = " and the status name unless the status
    // is StatusNoStatusCode.
    String toString() const override;

    uint32_t getStatus() const noexcept { return _status; }

private:
    uint32_t _status;
};

class EOFException : public IOException {
public:
    using IOException::IOException;
};

class FileNotFoundException : public IOException {
public:
    using IOException::IOException;
};

class InterruptedIOException : public IOException {
public:
    using IOException::IOException;

    // The message alone, whatever the status.
    String toString() const override;
};

class InvalidObjectException : public IOException {
public:
    using IOException::IOException;
};

class ProtocolException : public IOException {
public:
    using IOException::IOException;
};

class InterruptedException : public Exception {
public:
    using Exception::Exception;
};

class ConfigurationException : public Exception {
public:
    using Exception::Exception;
};

class ParseException : public Exception {
public:
    using Exception::Exception;
};

class SecurityException : public Exception {
public:
    using Exception::Exception;
};

// Ends the process for exceptions that nobody catches and for those passed to
// die(). One instance per process, owned by this class.
class TerminationHandler {
public:
    OV_HEAP_ALLOCATED

    TerminationHandler() = default;
    TerminationHandler(const TerminationHandler&) = delete;
    TerminationHandler& operator=(const TerminationHandler&) = delete;

    // Default: "*** ", the text and an end of line to standard error.
    virtual void writeLog(const CString& text);
    // Default: nothing.
    virtual void uponTermination();
    virtual ~TerminationHandler();

    // The first call installs terminate() as the handler of uncaught
    // exceptions; a later call deletes the stored handler. Takes ownership.
    static void initialize(TerminationHandler* handler);

    // writeLog of the stored handler (or standard error); swallows exceptions.
    static void doWrite(const CString& text) noexcept;
    static void logFatalException(const std::exception& e) noexcept;
    // Logs the exception, runs uponTermination() and aborts.
    [[noreturn]] static void die(const std::exception& e) noexcept;
    // The hook for an exception that no code catches.
    [[noreturn]] static void terminate() noexcept;

    static TerminationHandler* _handler;
};

// Same as TerminationHandler::die.
[[noreturn]] void die(const std::exception& e) noexcept;
