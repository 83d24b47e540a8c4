#include "io/Process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include "io/FileHandle.h"

String RunException::toString() const
{
    if (_systemError)
        return IOException::toString();
    return getMessage();
}

int Process::ExitStatus::getExitCode() const noexcept
{
    if ((_status & 0x7F) == 0)
        return (_status >> 8) & 0xFF;
    return -1;
}

String Process::ExitStatus::toString() const
{
    String text;
    if ((_status & 0x7F) == 0) {
        text.append(SSTR("exited returning "));
        text.append((_status >> 8) & 0xFF);
    } else if ((_status & 0xFF) == 0x7F) {
        text.append(SSTR("was stopped by signal "));
        text.append((_status >> 8) & 0xFF);
    } else if ((_status & 0x7F) != 0x7F) {
        text.append(SSTR("was killed by signal "));
        text.append(_status & 0x7F);
    } else {
        text.append(SSTR("exit status="));
        text.append(_status);
    }
    return text;
}

Process::~Process()
{
    try {
        cleanup();
    } catch (const std::exception& e) {
        die(e);
    }
}

namespace {

// The end of an argument starting at pos: the blank that ends it, or the end
// of the text. Backslashes escape the next character; double quotes group.
int EscSkipUntil(const char* text, int length, int pos, char end)
{
    bool quoted = false;
    while (pos < length) {
        char c = text[pos];
        if (c == '\\') {
            pos += 2;
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == end)
            return pos;
        ++pos;
    }
    return length;
}

// Removes quotes and escapes of text[begin, end) in place and puts a NUL
// after the result.
void unquote(char* text, int begin, int end)
{
    bool quoted = false;
    int in = begin;
    while (in < end && text[in] == '"') {
        quoted = !quoted;
        ++in;
    }
    int out = begin;
    while (in < end) {
        char c = text[in];
        if (c == '\\' && in + 1 < end) {
            char next = text[in + 1];
            if (!quoted || next == '"' || next == '\\') {
                text[out++] = next;
            } else {
                text[out++] = c;
                text[out++] = next;
            }
            in += 2;
        } else if (c == '"') {
            quoted = !quoted;
            ++in;
        } else {
            text[out++] = c;
            ++in;
        }
    }
    text[out] = 0;
}

String quotedLine(const CString& commandLine)
{
    String text(SSTR("Error running \""));
    text.append(commandLine);
    text.append('"');
    return text;
}

// Gives every descriptor from 3 below max up the close-on-exec flag. Runs
// in the child between fork and exec: system calls only.
void closeOnExecFrom3(long max)
{
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    for (long fd = 3; fd < max; ++fd) {
        int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

int Process::parseArgv(const char** argv, String& line)
{
    char* text = line.wpointer();
    int length = line.length;
    int count = 0;
    int pos = 0;
    while (pos < length && count < maxArguments - 1) {
        while (pos < length && text[pos] == ' ')
            ++pos;
        if (pos >= length)
            break;   // trailing blanks make no argument
        int begin = pos;
        int end = EscSkipUntil(text, length, pos, ' ');
        unquote(text, begin, end);
        argv[count++] = text + begin;
        pos = end + 1;
    }
    argv[count] = nullptr;
    return count;
}

String Process::joinArgv(const char* const* argv)
{
    String text;
    for (int i = 0; argv[i]; ++i) {
        if (i > 0)
            text.append(' ');
        text.append(argv[i]);
    }
    return text;
}

void Process::start(const CString& commandLine, FileHandle* in, FileHandle* out, FileHandle* err)
{
    String line(commandLine);
    const char* argv[maxArguments];
    parseArgv(argv, line);
    startArgv(argv, commandLine, in, out, err);
}

void Process::start(const char* const* argv, FileHandle* in, FileHandle* out, FileHandle* err)
{
    String shown = joinArgv(argv);
    startArgv(argv, shown, in, out, err);
}

void Process::startArgv(const char* const* argv, const CString& commandLine, FileHandle* in, FileHandle* out,
                        FileHandle* err)
{
    cleanup();

    // The child works in "/", which only root can change, so a relative
    // program is taken from there as well.
    String rooted("/");
    const char* named = argv[0] ? argv[0] : "";
    const char* program = named[0] == '/' ? named : rooted.append(named).c_str();

    if (access(program, X_OK) != 0) {
        String text = quotedLine(commandLine);
        text.append(SSTR(": not executable"));
        throw RunException(text, 0, false);
    }
    struct stat info;
    if (stat(program, &info) != 0)
        throw RunException(quotedLine(commandLine), static_cast<uint32_t>(errno), true);
    if (S_ISDIR(info.st_mode)) {
        String text = quotedLine(commandLine);
        text.append(SSTR(": not executable"));
        throw RunException(text, 0, false);
    }

    int fds[3] = {in ? in->getFd() : -1, out ? out->getFd() : -1, err ? err->getFd() : -1};
    long maxFd = sysconf(_SC_OPEN_MAX);

    pid_t pid = fork();
    if (pid < 0)
        throw RunException(quotedLine(commandLine), static_cast<uint32_t>(errno), true);
    if (pid == 0) {
        // The child: async-signal-safe calls only.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        setpgid(0, 0);
        // A handle that is itself one of the standard descriptors is first
        // moved above them, so that putting one in place cannot overwrite
        // another, and dup2 always makes a copy without close-on-exec.
        for (int& fd : fds) {
            if (fd >= 0 && fd < 3) {
                fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
                if (fd < 0)
                    _exit(127);
            }
        }
        for (int target = 0; target < 3; ++target) {
            if (fds[target] >= 0)
                dup2(fds[target], target);
        }
        closeOnExecFrom3(maxFd);
        if (chdir("/") != 0)
            _exit(127);
        execv(program, const_cast<char* const*>(argv));
        _exit(127);
    }

    // Also here, so that the group exists once start returns.
    setpgid(pid, pid);
    _pid = pid;
    if (in)
        in->close();
    if (out)
        out->close();
    if (err)
        err->close();
}

int Process::awaitExit()
{
    OV_ASSERT(_pid != -1);
    int status = 0;
    while (waitpid(_pid, &status, 0) < 0) {
        if (errno != EINTR) {
            // The child can't be waited for (ECHILD: reaped elsewhere); a
            // later wait would fail the same way, so it is forgotten.
            int error = errno;
            _pid = -1;
            throw IOException(SSTR("Error waiting on process"), static_cast<uint32_t>(error));
        }
    }
    _pid = -1;
    return status;
}

bool Process::awaitExit(int milliseconds, int& status)
{
    OV_ASSERT(_pid != -1);
    int fd = static_cast<int>(syscall(SYS_pidfd_open, _pid, 0));
    if (fd >= 0) {
        // Readable once the child has ended; EINTR ends the wait early.
        struct pollfd p = {fd, POLLIN, 0};
        ::poll(&p, 1, milliseconds);
        ::close(fd);
    } else {
        // No process descriptors: look again every 20 ms.
        for (int waited = 0; waited < milliseconds; waited += 20) {
            siginfo_t info;
            info.si_pid = 0;
            if (waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
                break;
            struct timespec step = {0, 20 * 1000 * 1000};
            if (nanosleep(&step, nullptr) != 0)
                break;
        }
    }
    pid_t rc;
    do {
        rc = waitpid(_pid, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0)
        return false;
    if (rc < 0) {
        int error = errno;
        _pid = -1;
        throw IOException(SSTR("Error waiting on process"), static_cast<uint32_t>(error));
    }
    _pid = -1;
    return true;
}

void Process::killGroup(int signal)
{
    // An unreaped child keeps its group id from being reused.
    if (_pid > 0)
        ::kill(-_pid, signal);
}

void Process::cleanup()
{
    if (_pid != -1)
        awaitExit();
}
