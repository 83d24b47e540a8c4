// Child programs: Process starts one program from a command line, without a
// shell or a search of PATH, with chosen standard handles, and waits for it.
// Each child leads a process group of its own, so that it can be ended
// together with what it starts.
#pragma once

#include "lang/Exception.h"
#include "lang/String.h"
#include "lib/Resources.h"

class FileHandle;

// The failure of Process::start. A system error carries errno as its status;
// an unusable program carries status 0 and prints as the message alone.
class RunException : public IOException {
public:
    RunException(const StringDsc& text, uint32_t status, bool systemError)
        : IOException(text, status), _systemError(systemError)
    {
    }

    String toString() const override;

    bool isSystemError() const noexcept { return _systemError; }

private:
    bool _systemError;
};

class Process {
public:
    // The raw status reported by waitpid.
    class ExitStatus {
    public:
        ExitStatus(int status) noexcept : _status(status) {}  // NOLINT: implicit by design

        // The exit code of a child that ended normally, else -1.
        int getExitCode() const noexcept;
        // "exited returning N", "was killed by signal N",
        // "was stopped by signal N" or "exit status=N".
        String toString() const;

        int getStatus() const noexcept { return _status; }

    private:
        int _status;
    };

    static constexpr int maxArguments = 256;

    Process() noexcept : _pid(-1) {}
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Waits for a recorded child.
    ~Process();

    // Starts the program named by the first argument of commandLine. Each
    // non-null handle becomes the child's standard input, output or error
    // (out and err may be the same handle); the parent's copies are closed
    // once the child runs. RunException when the program can't be run; the
    // handles then stay with the caller.
    void start(const CString& commandLine, FileHandle* in, FileHandle* out, FileHandle* err);
    // The same for an argument vector given whole (null-ended, the program
    // first): nothing is split or unquoted. Error texts quote the arguments
    // joined by blanks.
    void start(const char* const* argv, FileHandle* in, FileHandle* out, FileHandle* err);

    // Waits for the started child and forgets it; the raw status.
    // IOException "Error waiting on process" when waitpid fails; the child
    // is then forgotten, as no later wait could succeed.
    int awaitExit();
    // Waits at most milliseconds for the started child; true with the raw
    // status once it has ended (it is then forgotten, as by awaitExit).
    // False while it runs: the time passed or a signal to the calling
    // thread ended the wait early.
    bool awaitExit(int milliseconds, int& status);
    // Sends signal to the child's process group while the child is recorded.
    void killGroup(int signal);
    // Waits for and forgets a recorded child, if any.
    void cleanup();

    int getPid() const noexcept { return _pid; }

    // Splits line in place into arguments separated by blanks, with double
    // quotes and backslashes; fills argv (room for maxArguments entries)
    // with up to 255 arguments and a final null entry. Returns the count.
    static int parseArgv(const char** argv, String& line);
    // The arguments joined by blanks, for messages.
    static String joinArgv(const char* const* argv);

    // One child process.
    static Resources getMaxResources() noexcept { return Resources(1, 0, 0); }

private:
    void startArgv(const char* const* argv, const CString& shown, FileHandle* in, FileHandle* out, FileHandle* err);

    int _pid;
};
