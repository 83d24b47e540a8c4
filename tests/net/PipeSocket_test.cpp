/*
 * Exercises local stream sockets through real files in a temporary directory: data transfer,
 * time-outs, file modes, error texts and the release of descriptors. Listener, client and accepted
 * socket mostly live in one thread, which works because a connection can be established before it
 * is accepted. Helpers create leftover socket files, read file modes without following links, and
 * check the message and status of an expected exception. The last test lets an external program
 * take the client's side.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "io/SecurityAttr.h"
#include "net/PipeSocket.h"
#include "net/SocketException.h"
#include "net/SocketPeer.h"

using sockettest::TempDirectory;
using sockettest::openSockets;

namespace {

std::string str(const String& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

// The steady clock is not moved by changes to the system time, so a measured wait cannot come out
// too short or negative for that reason.
long long msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

CString cs(const std::string& s)
{
    return CString(s.c_str(), static_cast<int32_t>(s.size()));
}

// Counts calls of the NewConnection hook. The first test expects exactly one on the connecting
// socket and one on the socket that accept fills.
class CountingPipe : public PipeSocket {
public:
    void NewConnection() override { ++newConnections; }
    int newConnections = 0;
};

// Leaves a socket file at path, as a process that died would.
void leaveStaleSocket(const std::string& path)
{
    // Binding creates the file, and closing the descriptor does not remove it. As listen is never
    // called, a later connect to this path is refused.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
}

mode_t fileMode(const std::string& path)
{
    // lstat describes a symbolic link itself and not its target, which the link checks depend on.
    // A failure gives 0, a value no existing file has because its type bits are never all zero, so
    // callers can read 0 as "nothing there".
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode;
}

// Expects the IOException text and status of f.
template <class F>
void expectIOException(F f, const std::string& text, int status)
{
    try {
        f();
        // ADD_FAILURE records the failure and lets the calling test go on. An exception of a type
        // other than IOException is not caught here and leaves the helper.
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (const IOException& e) {
        EXPECT_EQ(str(e.getMessage()), text);
        EXPECT_EQ(e.getStatus(), static_cast<uint32_t>(status)) << text;
    }
}

}  // namespace

TEST(PipeSocket, ConnectAcceptTransferAndEndOfStream)
{
    TempDirectory dir;
    std::string path = dir.file("cmd.sock");
    PipeSocket listener;
    listener.listen(cs(path), nullptr);
    EXPECT_TRUE(S_ISSOCK(fileMode(path)));

    CountingPipe client;
    client.setWriteTimeout(2000);
    // This returns although nobody has called accept yet: the kernel keeps the connection in the
    // listener's queue. Only so can a single thread play both sides.
    client.connect(cs(path));
    EXPECT_EQ(client.newConnections, 1);
    CountingPipe server;
    listener.setReadTimeout(2000);
    listener.accept(server);
    EXPECT_EQ(server.newConnections, 1);
    server.setReadTimeout(2000);
    client.setReadTimeout(2000);

    client.write("status\n", 7);
    char buffer[32];
    ASSERT_EQ(server.read(buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer, 7), "status\n");
    server.write("ok", 2);
    server.close();
    // Closing a closed socket must do no harm. The two bytes written before the close still reach
    // the client, and only the read after them reports the end of the stream with -1.
    server.close();
    ASSERT_EQ(client.read(buffer, sizeof buffer), 2);
    EXPECT_EQ(client.read(buffer, sizeof buffer), -1);
    EXPECT_EQ(PipeSocket::getMaxResources().nofile.value(), 1);
}

TEST(PipeSocket, TimeOuts)
{
    TempDirectory dir;
    std::string path = dir.file("t.sock");
    PipeSocket listener;
    listener.listen(cs(path), nullptr);

    listener.setReadTimeout(150);
    PipeSocket target;
    auto start = std::chrono::steady_clock::now();
    try {
        listener.accept(target);
        FAIL() << "no time-out";
    } catch (const SocketTimeoutException& e) {
        EXPECT_EQ(str(e.toString()), "Timed out");
        EXPECT_EQ(e.getStatus(), 110u);
    }
    long long waited = msSince(start);
    // The lower bound leaves 10 ms of tolerance under the time-out of 150. The upper bound is wide
    // enough for a busy machine and still notices a call that waits far too long.
    EXPECT_GE(waited, 140);
    EXPECT_LT(waited, 3000);

    PipeSocket client;
    client.connect(cs(path));
    listener.accept(target);
    // Zero means not to wait, and not to wait without limit: nothing has been sent, so the read
    // has to throw.
    client.setReadTimeout(0);
    char buffer[8];
    EXPECT_THROW(client.read(buffer, sizeof buffer), SocketTimeoutException);
    client.setReadTimeout(100);
    start = std::chrono::steady_clock::now();
    EXPECT_THROW(client.read(buffer, sizeof buffer), SocketTimeoutException);
    EXPECT_GE(msSince(start), 90);

    // A peer that does not read: the write runs out of time.
    client.setWriteTimeout(100);
    // The accepted socket never reads, so the buffers between the two sides fill up well before
    // 1000 blocks of 64 KiB are through, and some write has to wait until its time-out.
    std::string block(1 << 16, 'x');
    EXPECT_THROW(
        {
            for (int i = 0; i < 1000; ++i)
                client.write(block.data(), static_cast<int>(block.size()));
        },
        SocketTimeoutException);
}

TEST(PipeSocket, StaleSocketIsReplacedWithTheGivenMode)
{
    TempDirectory dir;
    std::string path = dir.file("stale.sock");
    leaveStaleSocket(path);
    ASSERT_TRUE(S_ISSOCK(fileMode(path)));

    // umask returns the former mask whenever it sets a new one. The check further down uses this
    // to read the current mask and to restore the old one in a single call.
    mode_t before = ::umask(022);
    PipeSocket listener;
    listener.listen(cs(path), Ptr<SecurityAttr const>(new SecurityAttr(0660)));
    // A plain bind under umask 022 could not give this mode, since the mask takes away the group's
    // write permission: 0660 would become 0640.
    EXPECT_EQ(fileMode(path) & 07777, 0660u);
    // The process umask is back as it was.
    EXPECT_EQ(::umask(before), 022u);

    // A mode wider than the umask allows is still set exactly.
    std::string open = dir.file("open.sock");
    // This mask would cut the requested 0666 down to 0600, so the check shows that the mode does
    // not depend on the caller's umask.
    before = ::umask(077);
    PipeSocket other;
    other.listen(cs(open), Ptr<SecurityAttr const>(new SecurityAttr(0666)));
    EXPECT_EQ(fileMode(open) & 07777, 0666u);
    // A failed bind restores the umask as well.
    std::string noDir = dir.file("no/such.sock");
    EXPECT_THROW(other.listen(cs(noDir), Ptr<SecurityAttr const>(new SecurityAttr(0600))), IOException);
    EXPECT_EQ(::umask(before), 077u);

    PipeSocket client;
    // The path held a dead socket file at first, to which a connect is refused. Success here shows
    // that a listening socket has taken its place.
    client.connect(cs(path));
}

TEST(PipeSocket, OnlySocketsAreRemoved)
{
    TempDirectory dir;
    std::string file = dir.file("regular");
    std::ofstream(file) << "keep me";
    PipeSocket s;
    // bind reports EADDRINUSE for a path that exists, whatever kind of file it is. The error has
    // to come through with the file left in place.
    expectIOException([&] { s.listen(cs(file), nullptr); },
                      "Error binding to unix socket " + file, EADDRINUSE);
    EXPECT_TRUE(S_ISREG(fileMode(file)));

    // A symbolic link, even one pointing at a socket, stays.
    std::string target = dir.file("real.sock");
    leaveStaleSocket(target);
    std::string link = dir.file("link.sock");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // Following the link would lead to a stale socket, which listen replaces when it is given
    // directly. Therefore both the link and its target are checked afterwards.
    expectIOException([&] { s.listen(cs(link), nullptr); },
                      "Error binding to unix socket " + link, EADDRINUSE);
    EXPECT_TRUE(S_ISLNK(fileMode(link)));
    EXPECT_TRUE(S_ISSOCK(fileMode(target)));

    // A dangling link as well.
    std::string dangling = dir.file("dangling.sock");
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
    expectIOException([&] { s.listen(cs(dangling), nullptr); },
                      "Error binding to unix socket " + dangling, EADDRINUSE);
    EXPECT_TRUE(S_ISLNK(fileMode(dangling)));
    // Mode 0 means that no file exists, so the failed listen did not create one through the link.
    EXPECT_EQ(fileMode(dir.file("nowhere")), 0u);
}

TEST(PipeSocket, Errors)
{
    TempDirectory dir;
    std::string missing = dir.file("missing.sock");
    PipeSocket s;
    expectIOException([&] { s.connect(cs(missing)); }, "Error connecting to unix socket " + missing, ENOENT);
    EXPECT_FALSE(s.isOpen());

    std::string noDir = dir.file("no/such/dir.sock");
    expectIOException([&] { s.listen(cs(noDir), nullptr); }, "Error binding to unix socket " + noDir, ENOENT);

    // The last part alone has 120 characters, more than the 108 bytes Linux has for a socket path.
    // The message must still show the whole path, not a shortened one.
    std::string tooLong = dir.path() + "/" + std::string(120, 'x');
    expectIOException([&] { s.listen(cs(tooLong), nullptr); }, "Error binding to unix socket " + tooLong,
                      ENAMETOOLONG);

    // A socket nobody listens on any more.
    std::string stale = dir.file("dead.sock");
    leaveStaleSocket(stale);
    // The file exists here, so the error is ECONNREFUSED and not the ENOENT of a missing path.
    expectIOException([&] { s.connect(cs(stale)); }, "Error connecting to unix socket " + stale, ECONNREFUSED);

    // Accepting on a socket that does not listen fails at once, even
    // without a time-out.
    PipeSocket none, target;
    expectIOException([&] { none.accept(target); }, "Error accepting unix socket connection", EBADF);
}

TEST(PipeSocket, NoDescriptorIsLeftOpen)
{
    TempDirectory dir;
    std::string path = dir.file("fd.sock");
    std::string file = dir.file("regular");
    std::ofstream(file) << "x";
    // The set taken first is the baseline, so sockets the process already had open do not disturb
    // the comparison at the end.
    const std::set<int> before = openSockets();
    {
        PipeSocket listener, client, server, other;
        listener.listen(cs(path), nullptr);
        listener.setReadTimeout(2000);
        // Failures and repeated use on the same objects.
        EXPECT_THROW(other.listen(cs(file), nullptr), IOException);
        EXPECT_THROW(other.listen(cs(dir.file("no/dir.sock")), nullptr), IOException);
        EXPECT_THROW(other.connect(cs(dir.file("missing.sock"))), IOException);
        // The same client and server objects are used again without a close between the rounds, so
        // each new connection has to release the descriptor of the one before.
        for (int i = 0; i < 3; ++i) {
            client.connect(cs(path));
            listener.accept(server);
        }
        std::set<int> now = openSockets();
        EXPECT_EQ(now.size(), before.size() + 4);
        // None of them is inherited by a program this process starts.
        for (int fd : now) {
            if (!before.count(fd)) {
                EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
            }
        }
    }
    // The block ended without a single explicit close, so equal sets show that the destructors
    // released the descriptors.
    EXPECT_EQ(openSockets(), before);
}

TEST(PipeSocket, EchoThroughSocat)
{
    TempDirectory dir;
    std::string path = dir.file("echo.sock");
    PipeSocket listener;
    listener.listen(cs(path), nullptr);
    listener.setReadTimeout(5000);
    // socat connects to the listener and joins the connection to cat, which sends back what it
    // receives.
    sockettest::SocatPeer peer({"UNIX-CONNECT:" + path, "EXEC:cat"});
    ASSERT_TRUE(peer.started());
    PipeSocket s;
    listener.accept(s);
    s.setReadTimeout(5000);
    s.setWriteTimeout(5000);

    std::string data(30000, 'p');
    // The digits repeat every ten bytes, so data[12] is '2'. Unlike a single repeated character,
    // this lets the final comparison notice bytes that changed places.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('0' + i % 10);
    // Everything is written before the first read, so the bytes on their way to cat and back must
    // fit in the buffers between. A much larger block could stall both directions until the write
    // times out.
    s.write(data.data(), static_cast<int>(data.size()));
    std::string echoed;
    char buffer[4096];
    // A stream read returns what has arrived so far, often less than was written, so the parts are
    // collected. The assertion on n ends the test at end of stream, where the loop would otherwise
    // never finish.
    while (echoed.size() < data.size()) {
        int n = s.read(buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        echoed.append(buffer, static_cast<size_t>(n));
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing both strings of 30000 characters.
    EXPECT_TRUE(echoed == data);
}
