/*
 * Starts real programs such as /bin/sh and /bin/cat and checks how a command line becomes
 * arguments, how handles reach the child, and how its output and exit status come back. With a
 * bare Process the order is start, then awaitExit. With an OutputPipe it is open, write, close,
 * then awaitExit, because a child like cat ends once its input is closed. Statuses travel as raw
 * wait statuses and are read through Process::ExitStatus. Several tests change state of the whole
 * test program, such as the working folder, the signal mask or descriptor 0, and put it back
 * themselves for the tests that follow.
 */
#include "io/InputPipe.h"
#include "io/OutputPipe.h"
#include "io/Process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "lib/status.h"

namespace {

std::string str(const StringDsc& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

// Copies the arguments into std::strings while the parsed text is still alive, so the result holds
// even if argv points into that text.
std::vector<std::string> split(const char* line)
{
    String copy(line);
    // The null after the last argument is read below, so the array needs one place more than the
    // arguments: 255 of them put the null at index 255.
    const char* argv[Process::maxArguments];
    int count = Process::parseArgv(argv, copy);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i)
        args.push_back(argv[i]);
    EXPECT_EQ(argv[count], nullptr);
    return args;
}

// A new file under /tmp holding content; the caller unlinks it.
std::string tempFile(const char* prefix, const std::string& content)
{
    // mkstemp replaces the six X in place, so path must be writable and holds the real name
    // afterwards.
    std::string path = std::string("/tmp/") + prefix + "_XXXXXX";
    int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return path;
}

// The daemon ignores SIGPIPE; so do these tests.
class ProcessTest : public ::testing::Test {
protected:
    // With the default action, a write to a child that has ended would kill the test program
    // instead of failing with EPIPE. An ignored signal also stays ignored across exec, which gives
    // ChildEnvironmentIsClean something to detect.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

using V = std::vector<std::string>;

// Blanks separate arguments, but a tab does not. Within quotes a backslash escapes a quote or
// another backslash and is otherwise kept, so "x\ny" keeps both characters. Outside quotes it is
// dropped and the next character taken as it is, so x\ny gives xny. Quoted and unquoted pieces
// that touch form one argument, and an empty pair of quotes still counts as one.
TEST_F(ProcessTest, ParseArgv)
{
    struct Case {
        const char* line;
        V args;
    } cases[] = {
        {"prog a  b", {"prog", "a", "b"}},
        {"prog \"a b\" c", {"prog", "a b", "c"}},
        {"prog a\\ b", {"prog", "a b"}},
        {"prog \"x\\ny\"", {"prog", "x\\ny"}},
        {"prog \"x\\\"y\"", {"prog", "x\"y"}},
        {"prog \"x\\\\y\"", {"prog", "x\\y"}},
        {"prog x\\ny", {"prog", "xny"}},
        {"  prog\ta", {"prog\ta"}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"prog \"\"", {"prog", ""}},
        {"prog a\\", {"prog", "a\\"}},
        {"prog $HOME *", {"prog", "$HOME", "*"}},
        {"prog a  ", {"prog", "a"}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(split(c.line), c.args) << c.line;
}

// The line has 300 words, prog and a1 to a299. Index 0 is prog, so the last one kept, at index
// 254, is a254; the rest are dropped without an error.
TEST_F(ProcessTest, ParseArgvTakesAtMost255Arguments)
{
    std::string line = "prog";
    for (int i = 1; i < 300; ++i)
        line += " a" + std::to_string(i);
    V args = split(line.c_str());
    ASSERT_EQ(args.size(), 255u);
    EXPECT_EQ(args[254], "a254");
}

TEST_F(ProcessTest, ExitStatusTexts)
{
    // Raw statuses in the layout wait uses on Linux: the exit code sits in the second byte, a
    // killing signal in the low seven bits, and 0x7F there marks a stopped child with its signal
    // in the second byte. So 3 << 8 is exit code 3, and 0x80 | 11 is signal 11 with the core dump
    // flag, which the text doesn't mention. A status that fits none of these is shown as a number,
    // and whatever isn't a normal exit has the code -1.
    struct Case {
        int status;
        const char* text;
        int code;
    } cases[] = {
        {0, "exited returning 0", 0},
        {3 << 8, "exited returning 3", 3},
        {127 << 8, "exited returning 127", 127},
        {9, "was killed by signal 9", -1},
        {0x80 | 11, "was killed by signal 11", -1},
        {(19 << 8) | 0x7F, "was stopped by signal 19", -1},
        {0xFFFF, "exit status=65535", -1},
    };
    for (const Case& c : cases) {
        Process::ExitStatus status(c.status);
        EXPECT_EQ(str(status.toString()), c.text) << c.status;
        EXPECT_EQ(status.getExitCode(), c.code) << c.status;
    }
}

// Returns the raw wait status, not the exit code: a child that exits with 3 yields 768, which
// callers pass through ExitStatus. A program that can't be started ends in a RunException from
// start.
int run(const char* commandLine)
{
    Process p;
    p.start(CString(commandLine), nullptr, nullptr, nullptr);
    return p.awaitExit();
}

TEST_F(ProcessTest, ExitCodesAndSignals)
{
    Process::ExitStatus exited = run("/bin/sh -c \"exit 3\"");
    EXPECT_EQ(str(exited.toString()), "exited returning 3");
    EXPECT_EQ(exited.getExitCode(), 3);

    // The shell replaces $$ with its own process id and so kills itself. The parser has to pass
    // the dollars through unchanged for this to work.
    Process::ExitStatus killed = run("/bin/sh -c \"kill -9 $$\"");
    EXPECT_EQ(str(killed.toString()), "was killed by signal 9");
    EXPECT_EQ(killed.getExitCode(), -1);
}

TEST_F(ProcessTest, ACommandWorksInTheRootFolderWhateverTheCallersFolder)
{
    // The folder holds a runnable prog and becomes the caller's folder, so a start that looked
    // there would succeed and the check for the exception would fail.
    TempDir dir;
    TempDir::writeFile(dir / "prog", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(::chmod((dir / "prog").c_str(), 0755), 0);
    // With a null buffer getcwd allocates the result, which is why it is freed once the folder has
    // been restored.
    char* before = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    std::string script = "pwd > " + (dir / "out");
    // Given as a vector, the script stays one argument despite its blanks and needs no quoting.
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    Process p;
    p.start(argv, nullptr, nullptr, nullptr);
    int status = p.awaitExit();
    // A relative program is looked for in "/" as well, never in the
    // caller's folder.
    EXPECT_THROW(run("prog"), RunException);
    // Taken from "/", bin/true means /bin/true, so a relative program can work as well.
    EXPECT_EQ(Process::ExitStatus(run("bin/true")).getExitCode(), 0);
    ASSERT_EQ(::chdir(before), 0);
    ::free(before);
    EXPECT_EQ(Process::ExitStatus(status).getExitCode(), 0);
    EXPECT_EQ(TempDir::readFile(dir / "out"), "/\n");
}

// Each of these is refused by an exception in the caller, with status 0 because no system call
// error is reported. /tmp is a folder and normally has its execute bits set, so looking at the
// bits alone would let it through; /etc/passwd is a regular file without them. The message repeats
// the whole command line, arguments included.
TEST_F(ProcessTest, UnusablePrograms)
{
    struct Case {
        const char* line;
        const char* text;
    } cases[] = {
        {"/tmp", "Error running \"/tmp\": not executable"},
        {"/tmp arg", "Error running \"/tmp arg\": not executable"},
        {"/nonexistent/prog -x", "Error running \"/nonexistent/prog -x\": not executable"},
        {"/etc/passwd", "Error running \"/etc/passwd\": not executable"},
        {"true", "Error running \"true\": not executable"},   // no PATH search
        {"", "Error running \"\": not executable"},
    };
    for (const Case& c : cases) {
        // ADD_FAILURE records a missing exception without leaving the test, so the remaining cases
        // still run.
        try {
            run(c.line);
            ADD_FAILURE() << c.line;
        } catch (const RunException& e) {
            EXPECT_EQ(str(e.getMessage()), c.text);
            EXPECT_EQ(str(e.toString()), c.text);
            EXPECT_EQ(e.getStatus(), 0u);
            EXPECT_FALSE(e.isSystemError());
        }
    }
    // A system error shows its status.
    RunException system(SSTR("Error running \"x\""), ENOMEM, true);
    EXPECT_EQ(str(system.toString()), "Error running \"x\", status = ENOMEM");
}

TEST_F(ProcessTest, FailedExecEndsWith127)
{
    // The file has its execute bits but no format the system can run. It therefore passes the
    // check made before the start, and exec fails later in the child, where the exit code 127 is
    // what tells the caller.
    std::string path = tempFile("orvn_noexec", "\x7f\x01garbage");
    chmod(path.c_str(), 0755);
    Process::ExitStatus status = run(path.c_str());
    unlink(path.c_str());
    EXPECT_EQ(status.getExitCode(), 127);
}

TEST_F(ProcessTest, StartClosesHandlesAndChildIsReaped)
{
    std::string path = tempFile("orvn_in", "one\ntwo\n");
    FileHandle in;
    in.open(CString(path.c_str()), 0, nullptr);
    // The open descriptor keeps the content readable after the name is gone, so nothing is left in
    // /tmp even if a later check fails.
    unlink(path.c_str());

    pid_t pid;
    std::vector<std::string> lines;
    {
        InputPipe pipe;
        pipe.open(SSTR("/bin/cat"), &in);
        // open has taken over the input file: the caller's handle is closed as soon as the child
        // has started.
        EXPECT_FALSE(in.isOpen());
        String line;
        while (pipe.getTextLine(line))
            lines.push_back(str(line));
        Process p;
        p.start(SSTR("/bin/true"), nullptr, nullptr, nullptr);
        // Kept outside the block because p is gone by the time the child is looked for. p is never
        // awaited here, so reaping is left to its destructor.
        pid = p.getPid();
        EXPECT_GT(pid, 0);
    }
    EXPECT_EQ(lines, (V{"one", "two"}));
    // The destructor waited for the child: nothing is left to reap.
    errno = 0;
    // A child that had ended but not been reaped would give its process id here, and one still
    // running would give 0.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, RunCommand)
{
    // The last line end is not part of the result: the shell writes "a\nb\n" and "a\nb" comes
    // back.
    EXPECT_EQ(str(InputPipe::runCommand(SSTR("/bin/sh -c \"echo a; echo b\""))), "a\nb");
    // Standard error is captured too.
    EXPECT_EQ(str(InputPipe::runCommand(SSTR("/bin/sh -c \"echo out; echo err >&2\""))), "out\nerr");
    // No shell: variables and wildcards reach the program as they are.
    EXPECT_EQ(str(InputPipe::runCommand(SSTR("/bin/echo $HOME * a\\ b"))), "$HOME * a b");
    EXPECT_EQ(str(InputPipe::runCommand(SSTR("/bin/true"))), "");
}

TEST_F(ProcessTest, InputPipeOpenTwice)
{
    // The second open must fail without harming the first child: its line can still be read, and
    // its exit code is still 0. After close and awaitExit the same object can be opened again.
    InputPipe pipe(InputPipe::createPipe);
    pipe.open(SSTR("/bin/echo hi"), nullptr);
    try {
        pipe.open(SSTR("/bin/echo again"), nullptr);
        FAIL() << "no exception";
    } catch (const IOException& e) {
        EXPECT_EQ(str(e.getMessage()), "Error running \"/bin/echo again\"");
        EXPECT_EQ(e.getStatus(), StatusFileAlreadyOpen);
    }
    String line;
    ASSERT_TRUE(pipe.getTextLine(line));
    EXPECT_EQ(str(line), "hi");
    EXPECT_FALSE(pipe.getTextLine(line));
    pipe.close();
    EXPECT_EQ(Process::ExitStatus(pipe.awaitExit()).getExitCode(), 0);
    // Reopened after close, with a new pipe.
    pipe.open(SSTR("/bin/echo again"), nullptr);
    ASSERT_TRUE(pipe.getTextLine(line));
    EXPECT_EQ(str(line), "again");
}

TEST_F(ProcessTest, OutputPipeThroughCatRoundTrips)
{
    // About 300000 bytes, more than a Linux pipe holds by default. cat could not take all of it
    // unless its output were read while the writing goes on. The bytes 0x01 and 0xff show that the
    // data passes unchanged.
    std::string input;
    for (int i = 0; input.size() < 300000; ++i)
        input += "line " + std::to_string(i) + " \x01\xff\n";
    OutputPipe pipe;
    pipe.open(SSTR("/bin/cat"));
    pipe.write(StringDsc(input.data(), static_cast<int32_t>(input.size())));
    pipe.write(SSTR("tail without end"));
    pipe.flush();
    // The position counts the bytes of both writes; "tail without end" has 16.
    EXPECT_EQ(pipe.getPosition(), static_cast<int64_t>(input.size() + 16));
    pipe.close();
    String output;
    Process::ExitStatus status = pipe.awaitExit(output);
    EXPECT_EQ(str(status.toString()), "exited returning 0");
    EXPECT_EQ(str(output), input + "tail without end");
}

TEST_F(ProcessTest, OutputPipeReportsTheChildsExit)
{
    OutputPipe pipe;
    // The capture holds standard output and standard error together. The order is certain, because
    // the shell runs echo only after cat has met the end of its input.
    pipe.open(SSTR("/bin/sh -c \"cat; echo done >&2; exit 5\""));
    pipe.write(SSTR("x\n"));
    pipe.close();
    String output;
    Process::ExitStatus status = pipe.awaitExit(output);
    EXPECT_EQ(status.getExitCode(), 5);
    EXPECT_EQ(str(output), "x\ndone\n");
    try {
        // The pipe can be used again once the child has been awaited. The second open in a row
        // fails but leaves the child of the first, which is then closed and awaited as usual.
        pipe.open(SSTR("/bin/cat"));
        pipe.open(SSTR("/bin/cat"));
        FAIL() << "no exception";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getStatus(), StatusFileAlreadyOpen);
    }
    pipe.close();
    EXPECT_EQ(pipe.awaitExit(), 0);
}

TEST_F(ProcessTest, ArgumentVectorIsPassedAsGiven)
{
    // Blanks, quotes, backslashes and dollars stay inside their argument.
    const char* argv[] = {"/bin/sh", "-c", "printf '[%s]' \"$@\"", "sh", "a b", "\"q\"", "back\\slash", "$x", "",
                          nullptr};
    OutputPipe pipe;
    pipe.open(argv);
    pipe.close();
    String output;
    EXPECT_EQ(pipe.awaitExit(output), 0);
    EXPECT_EQ(str(output), "[a b][\"q\"][back\\slash][$x][]");

    // The message joins the arguments with blanks and adds no quotes, so an argument that contains
    // a blank can't be told apart in it.
    const char* missing[] = {"/nonexistent/prog", "with blank", nullptr};
    OutputPipe failing;
    try {
        failing.open(missing);
        FAIL() << "started";
    } catch (const IOException& e) {
        EXPECT_EQ(str(e.toString()), "Error running \"/nonexistent/prog with blank\": not executable");
    }
}

TEST_F(ProcessTest, CapturedOutputIsCappedAndTheRestDrained)
{
    // The child writes 300000 bytes and 1000 are kept. If the reader just stopped at the limit, tr
    // would block on the full pipe and the shell would never reach exit 3.
    OutputPipe pipe;
    pipe.setCaptureLimit(1000);
    // The backslash is escaped twice: the C literal leaves two, and parsing within the quotes
    // leaves one. tr then gets \000, the null byte, and turns each into an x.
    pipe.open(SSTR("/bin/sh -c \"head -c 300000 /dev/zero | tr '\\\\000' x; exit 3\""));
    pipe.close();
    String output;
    Process::ExitStatus status = pipe.awaitExit(output);
    EXPECT_EQ(status.getExitCode(), 3);
    EXPECT_EQ(str(output), std::string(1000, 'x'));
}

TEST_F(ProcessTest, OutputPipeWithoutCapture)
{
    // The shell sends cat's output to the file, so there is nothing to capture. awaitExit must
    // leave the caller's text alone and must return before the file is read, since by then cat has
    // written everything.
    std::string path = tempFile("orvn_out", "");
    std::string command = std::string("/bin/sh -c \"cat > ") + path + "\"";
    OutputPipe pipe;
    pipe.setCaptureOutput(false);
    pipe.open(CString(command.c_str()));
    pipe.write(SSTR("payload"));
    pipe.close();
    String output(SSTR("untouched"));
    EXPECT_EQ(pipe.awaitExit(output), 0);
    EXPECT_EQ(str(output), "untouched");
    FILE* f = fopen(path.c_str(), "r");
    char buffer[32] = {};
    size_t n = fread(buffer, 1, sizeof buffer, f);
    fclose(f);
    unlink(path.c_str());
    EXPECT_EQ(std::string(buffer, n), "payload");
}

TEST_F(ProcessTest, ChildThatStopsReading)
{
    std::string block(65536, 'z');
    {
        OutputPipe pipe;
        pipe.open(SSTR("/bin/true"));
        // Writing to a child that has ended is an IOException (EPIPE).
        try {
            // 64 blocks of 65536 bytes are 4 MiB, far more than the pipe holds. Even if /bin/true
            // is slow to end, a write has to wait for it and then finds no reader left.
            for (int i = 0; i < 64; ++i)
                pipe.write(StringDsc(block.data(), static_cast<int32_t>(block.size())));
            FAIL() << "no exception";
        } catch (const IOException& e) {
            EXPECT_EQ(e.getStatus(), static_cast<uint32_t>(EPIPE));
        }
        // Pending output that can't be delivered is dropped by the
        // destructor instead of ending the process.
        pipe.write(SSTR("pending"));
    }
    SUCCEED();
}

TEST_F(ProcessTest, UserStackAllocationForbidsCapture)
{
    // The setting is shared by the whole program and must be switched off again below. That is why
    // a missing exception is recorded with ADD_FAILURE: FAIL would return at once and leave it on
    // for later tests.
    Thread::setUserStackAllocation(true);
    OutputPipe pipe;
    try {
        pipe.open(SSTR("/bin/cat"));
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(str(e.getMessage()), "Can't capture child output with user thread allocation");
    }
    Thread::setUserStackAllocation(false);
}

// The child starts with an empty signal mask, default SIGPIPE and only its
// standard descriptors.
TEST_F(ProcessTest, ChildEnvironmentIsClean)
{
    // A signal mask passes through fork and exec, so without a reset in the child SigBlk would
    // show these two signals.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    int stray = open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    ASSERT_EQ(dup2(stray, 100), 100);   // inherited across exec unless closed

    String status = InputPipe::runCommand(SSTR("/bin/cat /proc/self/status"));
    String fds = InputPipe::runCommand(SSTR("/bin/ls /proc/self/fd"));
    InputPipe fd100;
    // If descriptor 100 had reached the child, this file would exist and cat would return 0. The
    // expected code 1 means that cat could not open it.
    fd100.open(SSTR("/bin/cat /proc/self/fdinfo/100"), nullptr);
    String line;
    // Reads up to the end of the output, so that cat is done writing before the pipe is closed.
    while (fd100.getTextLine(line)) {
    }
    fd100.close();
    int fd100Status = fd100.awaitExit();

    // Undone after the three commands have run, because the blocked signals and the stray
    // descriptor must be in force when each child starts.
    close(100);
    close(stray);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    std::string text = str(status);
    // Reads a hexadecimal field from the status text. The line end in front makes the name match
    // at the start of a line, and the 3 skips that line end, the colon and the tab. A missing
    // field is recorded as a failure and gives 0.
    auto field = [&](const char* name) {
        size_t at = text.find(std::string("\n") + name + ":\t");
        EXPECT_NE(at, std::string::npos) << name;
        if (at == std::string::npos)
            return 0ULL;
        return strtoull(text.c_str() + at + strlen(name) + 3, nullptr, 16);
    };
    EXPECT_EQ(field("SigBlk"), 0ULL);
    // Signal n is bit n - 1 of the mask, so SIGPIPE, 13 on Linux, is bit 12. The test program
    // ignores this signal, so the bit is clear if the child has set it back.
    EXPECT_EQ(field("SigIgn") & (1ULL << (SIGPIPE - 1)), 0ULL);
    // ls sees its standard descriptors and the one it reads the directory by.
    EXPECT_EQ(str(fds), "0\n1\n2\n3");
    EXPECT_EQ(Process::ExitStatus(fd100Status).getExitCode(), 1);
}

// A failed start leaves the handles with the caller.
TEST_F(ProcessTest, FailedStartKeepsTheHandles)
{
    FileHandle readEnd, writeEnd;
    FileHandle::createPipe(readEnd, writeEnd);
    Process p;
    // One handle serves as both standard output and standard error, so neither use may close it
    // when the start fails.
    EXPECT_THROW(p.start(SSTR("/nonexistent/prog"), &readEnd, &writeEnd, &writeEnd), RunException);
    EXPECT_TRUE(readEnd.isOpen());
    EXPECT_TRUE(writeEnd.isOpen());
    EXPECT_EQ(p.getPid(), -1);
    // Asks the system whether the descriptor is really open, since isOpen speaks for the handle
    // alone.
    EXPECT_NE(fcntl(readEnd.getFd(), F_GETFD), -1);
    EXPECT_NE(fcntl(writeEnd.getFd(), F_GETFD), -1);
}

// Handles that are themselves standard descriptors (a daemon whose own
// standard descriptors were closed gets them from pipe()) reach the child
// in their places: putting standard input in place must not overwrite an
// output handle that sits on descriptor 0.
TEST_F(ProcessTest, HandlesOnStandardDescriptors)
{
    std::string path = tempFile("orvn_std", "from the file\n");
    FileHandle in;
    in.open(CString(path.c_str()), 0, nullptr);
    unlink(path.c_str());

    // Descriptor 0 is about to be replaced by the pipe, so the real standard input is kept aside
    // until the child has ended.
    int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(dup2(fds[1], 0), 0);   // the output handle is descriptor 0
    close(fds[1]);
    FileHandle out;
    // From here the handle owns descriptor 0. A successful start closes it, and dup2 below fills
    // the place again.
    out.capture(0, FileCaptureWrite);

    Process p;
    p.start(SSTR("/bin/cat"), &in, &out, nullptr);
    EXPECT_FALSE(out.isOpen());
    int status = p.awaitExit();
    dup2(savedStdin, 0);
    close(savedStdin);

    char buffer[64] = {};
    // One read is enough: the child has ended, and its 14 bytes are waiting in the pipe.
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    close(fds[0]);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "from the file\n");
    EXPECT_EQ(Process::ExitStatus(status).getExitCode(), 0);
}

TEST_F(ProcessTest, ChildReapedElsewhere)
{
    Process p;
    p.start(SSTR("/bin/true"), nullptr, nullptr, nullptr);
    int status = 0;
    // Collects the child behind p's back, so that its own wait finds no such child.
    ASSERT_EQ(waitpid(p.getPid(), &status, 0), p.getPid());
    try {
        p.awaitExit();
        ADD_FAILURE() << "no exception";
    } catch (const IOException& e) {
        EXPECT_EQ(str(e.toString()), "Error waiting on process, status = ECHILD");
    }
    // Forgotten: the destructor has nothing left to wait for.
    EXPECT_EQ(p.getPid(), -1);
}

// The process id a child wrote into path, once it is there.
pid_t pidFrom(const std::string& path)
{
    // Tries for about five seconds, 500 times 10 ms. The shell creates the file before echo fills
    // it, so an empty file counts as not there yet.
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(path);
        long pid = 0;
        if (in >> pid && pid > 0)
            return static_cast<pid_t>(pid);
        usleep(10000);
    }
    return -1;
}

// Whether pid has ended (gone, or a zombie left to its new parent).
bool ended(pid_t pid)
{
    for (int i = 0; i < 500; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // The state letter follows the command name in parentheses, as in "42 (sleep) Z 1". The
        // search runs from the end because the name itself may contain a parenthesis, and the 2
        // skips it and the blank. A file that can't be read means the process is gone.
        if (!std::getline(in, line) || line.substr(line.rfind(')') + 2, 1) == "Z")
            return true;
        usleep(10000);
    }
    return false;
}

TEST_F(ProcessTest, TimedWaitAndTheChildsGroup)
{
    std::string pidFile = "/tmp/orvn_group_" + std::to_string(getpid());
    // The shell starts sleep in the background, writes its process id to the file and stays alive
    // in wait. The group then has two members to signal.
    std::string script = "sleep 1000 & echo $! > " + pidFile + "; wait";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    Process p;
    p.start(argv, nullptr, nullptr, nullptr);
    // The child leads a group of its own, so signalling the group doesn't touch the test program.
    EXPECT_EQ(getpgid(p.getPid()), p.getPid());
    int status = -1;
    // A wait that runs out returns false and keeps the child, which can still be signalled and
    // awaited.
    EXPECT_FALSE(p.awaitExit(100, status));
    EXPECT_GT(p.getPid(), 0);
    pid_t started = pidFrom(pidFile);
    unlink(pidFile.c_str());
    ASSERT_GT(started, 0);
    EXPECT_EQ(getpgid(started), p.getPid());

    // The group's signal reaches what the child started too.
    p.killGroup(SIGTERM);
    ASSERT_TRUE(p.awaitExit(20000, status));
    EXPECT_EQ(str(Process::ExitStatus(status).toString()), "was killed by signal 15");
    EXPECT_EQ(p.getPid(), -1);
    EXPECT_TRUE(ended(started));
}

TEST_F(ProcessTest, OutputHeldOpenByALeftoverChildIsReadOnlyBriefly)
{
    std::string pidFile = "/tmp/orvn_leftover_" + std::to_string(getpid());
    // sleep inherits the shell's output and holds the pipe open for 60 seconds after the shell has
    // ended. Reading to the end of the output would take that long, so finishing within 30 seconds
    // shows that awaitExit gave up earlier, with the text so far.
    std::string script = "echo out; sleep 60 & echo $! > " + pidFile;
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    OutputPipe pipe;
    pipe.open(argv);
    pipe.close();
    auto begin = std::chrono::steady_clock::now();
    String output;
    EXPECT_EQ(pipe.awaitExit(output), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    EXPECT_EQ(str(output), "out\n");
    pid_t leftover = pidFrom(pidFile);
    unlink(pidFile.c_str());
    // pidFrom returns -1 on failure, and kill with -1 would signal every process this user may
    // signal.
    if (leftover > 0)
        kill(leftover, SIGKILL);
}

TEST_F(ProcessTest, Budgets)
{
    Resources child = Process::getMaxResources();
    EXPECT_EQ(str(child.toString()), "nproc=1, nofile=0, threads=0");
    Resources pipe = OutputPipe::getMaxResources();
    // The 2 processes match the child's 1 plus the reader thread's 1 checked below.
    EXPECT_EQ(str(pipe.toString()), "nproc=2, nofile=3, threads=1");
    FileHandle handle;
    Ptr<OutputPipe::ReaderThread> reader(new OutputPipe::ReaderThread(handle));
    EXPECT_EQ(str(reader->getMaxResources().toString()), "nproc=1, nofile=1, threads=1");
}

}  // namespace

TEST_F(ProcessTest, OutputPipeExitWithoutCollectingAndKill)
{
    OutputPipe pipe;
    pipe.setCaptureOutput(false);
    pipe.open(SSTR("/bin/sleep 30"));
    EXPECT_GT(pipe.getPid(), 0);
    EXPECT_FALSE(pipe.hasExited());
    pipe.kill(SIGKILL);
    // The signal takes effect some time after kill returns, so the exit is polled for up to about
    // five seconds.
    for (int i = 0; i < 500 && !pipe.hasExited(); ++i)
        usleep(10000);
    EXPECT_TRUE(pipe.hasExited());
    // hasExited leaves the child to be collected.
    EXPECT_EQ(str(Process::ExitStatus(pipe.awaitExit()).toString()), "was killed by signal 9");
    // Collecting the child forgets its process id, and hasExited still answers true without one.
    EXPECT_EQ(-1, pipe.getPid());
    EXPECT_TRUE(pipe.hasExited());
}
