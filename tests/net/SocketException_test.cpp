/*
 * Pins the message text, status number and class of the exceptions that socket code raises. The
 * cases sit in tables that a loop walks: an entry's lambda throws, the handler catches through the
 * common base IOException, and the texts and status are compared with the entry. A second table
 * passes errno values to IpSocket::throwException and checks which class comes out for them. The
 * remaining tests cover the class hierarchy and the resources a socket asks for.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>

#include "lib/status.h"
#include "net/IpSocket.h"
#include "net/SocketException.h"

namespace {

// Copies by explicit length, so the result does not depend on a terminating zero in s.
std::string str(const String& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

}  // namespace

TEST(SocketException, TextsOfEveryClass)
{
    struct Case {
        std::function<void()> raise;
        const char* toString;
        uint32_t status;
        const char* message;
    };
    // The bare numbers 110, 111 and 113 are the Linux values of ETIMEDOUT, ECONNREFUSED and
    // EHOSTUNREACH. getMessage() yields only the detail text, while toString() builds a sentence
    // around it: recv with ECONNRESET becomes "Socket error (recv), status = ECONNRESET".
    const Case cases[] = {
        {[] { throw SocketException(SSTR("recv"), ECONNRESET); }, "Socket error (recv), status = ECONNRESET",
         ECONNRESET, "recv"},
        {[] { throw SocketException(SSTR(""), EPIPE); }, "Socket error, status = EPIPE", EPIPE, ""},
        {[] { throw SocketTimeoutException(); }, "Timed out", 110, "Timed out"},
        {[] { throw PortUnreachableException(); }, "Socket error, status = ECONNREFUSED", 111, ""},
        {[] { throw NoRouteToHostException(); }, "Socket error, status = EHOSTUNREACH", 113, ""},
        {[] { throw ConnectException(ECONNREFUSED); }, "Connection attempt failed, status = ECONNREFUSED", 111, ""},
        {[] { throw BindException(IpAddress(SSTR("127.0.0.1")), 25, EADDRINUSE); },
         "Error binding socket to 127.0.0.1:25, status = EADDRINUSE", EADDRINUSE, ""},
        {[] { throw SSLException(SSTR("error:1;error:2")); }, "SSL error: error:1;error:2", StatusSslError,
         "error:1;error:2"},
    };
    for (const Case& c : cases) {
        try {
            c.raise();
            ADD_FAILURE() << "nothing thrown for " << c.toString;
        } catch (const IOException& e) {
            EXPECT_EQ(str(e.toString()), c.toString);
            EXPECT_STREQ(e.what(), c.toString);
            EXPECT_EQ(e.getStatus(), c.status) << c.toString;
            EXPECT_EQ(str(e.getMessage()), c.message) << c.toString;
        }
    }
}

TEST(SocketException, Hierarchy)
{
    // A time-out is an InterruptedIOException, so callers that catch
    // interruption also see time-outs.
    EXPECT_THROW(throw SocketTimeoutException(), InterruptedIOException);
    EXPECT_THROW(throw PortUnreachableException(), SocketException);
    EXPECT_THROW(throw NoRouteToHostException(), SocketException);
    EXPECT_THROW(throw ConnectException(1), SocketException);
    EXPECT_THROW(throw BindException(IpAddress(), 0, 1), SocketException);
    EXPECT_THROW(throw SSLException(SSTR("x")), IOException);
    BindException b(IpAddress(SSTR("10.1.2.3")), 2525, EACCES);
    EXPECT_EQ(b.getAddress(), IpAddress(SSTR("10.1.2.3")));
    EXPECT_EQ(b.getPort(), 2525);
}

TEST(IpSocket, ThrowExceptionMapsErrorNumbers)
{
    struct Case {
        unsigned error;
        const std::type_info& type;
        const char* toString;
    };
    // The operation name passed in shows up only in the plain SocketException texts; the three
    // dedicated classes drop it.
    const Case cases[] = {
        {ETIMEDOUT, typeid(SocketTimeoutException), "Timed out"},
        {ECONNREFUSED, typeid(PortUnreachableException), "Socket error, status = ECONNREFUSED"},
        {EHOSTUNREACH, typeid(NoRouteToHostException), "Socket error, status = EHOSTUNREACH"},
        {ECONNRESET, typeid(SocketException), "Socket error (send), status = ECONNRESET"},
        {EPIPE, typeid(SocketException), "Socket error (send), status = EPIPE"},
    };
    for (const Case& c : cases) {
        try {
            IpSocket::throwException(SSTR("send"), c.error);
        } catch (const IOException& e) {
            // typeid on the caught reference gives the class of the thrown object, so ECONNRESET
            // has to arrive as SocketException itself and a subclass would fail here.
            EXPECT_EQ(typeid(e), c.type) << c.toString;
            EXPECT_EQ(str(e.toString()), c.toString);
            EXPECT_EQ(e.getStatus(), c.error);
        }
    }
}

TEST(IpSocket, MaxResourcesIsOneFileHandle)
{
    Resources r = IpSocket::getMaxResources();
    EXPECT_EQ(r.nofile.value(), 1);
    EXPECT_EQ(r.nproc.value(), 0);
    EXPECT_EQ(r.threads.value(), 0);
}
