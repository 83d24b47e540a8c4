/*
 * Serves one console connection in each call of work(), from reading the request to closing the
 * socket. serve() parses the header through NetLineReader, checks the client's access level and
 * the Host header, and only then reads the body and hands the request to the servlet registered
 * for its path. Exceptions from any of these steps end up in work(), which logs them or answers
 * with an error page where that is still possible, and then cleans up. While data logging is on,
 * DataTrace holds the traced lines back until the path is known, so that an uploaded configuration
 * stays out of the log.
 */
#include "console/HttpThread.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "config/HttpAccess.h"
#include "config/OvConfig.h"
#include "config/VirtualMta.h"
#include "console/ConsoleContent.h"
#include "console/DebugServlet.h"
#include "console/DomainDetailServlet.h"
#include "console/DomainsServlet.h"
#include "console/EditConfigServlet.h"
#include "console/GetFileServlet.h"
#include "console/HomeServlet.h"
#include "console/HttpServletResponse.h"
#include "console/JobsServlet.h"
#include "console/ListQueueServlet.h"
#include "console/LocalIpsServlet.h"
#include "console/LogsServlet.h"
#include "console/QueueDetailServlet.h"
#include "console/QueuesServlet.h"
#include "console/ServletException.h"
#include "console/StatusServlet.h"
#include "console/VmtasServlet.h"
#include "io/PrefixingTraceSink.h"
#include "lang/Exception.h"
#include "lang/Format.h"
#include "net/SocketEOFException.h"
#include "net/SocketException.h"
#include "runtime/ov.h"

namespace {

constexpr int kInputBufferSize = 8192;
constexpr int kOutputBufferSize = 32768;
constexpr int kTimeoutMs = 20000;
// The largest piece of a line taken at once without a limit.
constexpr int kMaxPiece = 268435455;
// After the answer: how long and how much of what the client still sends is
// read and dropped, so that closing does not reset the connection before
// the client has read the answer.
constexpr int kDrainTimeoutMs = 1000;
// finish() tests this before each read, so the last block may overshoot it: 65535 bytes and one
// more full block of 4096 make 69631 at most.
constexpr int kDrainMaxBytes = 65536;

bool printable(unsigned char c) { return c >= 32 && c < 127; }

const char headerLateMessage[] = "Request header not received in time";
const char wrongHostMessage[] =
    "Host not served.  The console answers requests for its own host names and addresses only.";

// True for an empty text as well, so namesConsole() accepts "localhost:" with no number after the
// colon.
bool isDigits(const StringDsc& text)
{
    for (int32_t i = 0; i < text.length; ++i) {
        if (text.pointer[i] < '0' || text.pointer[i] > '9')
            return false;
    }
    return true;
}

}  // namespace

// ------------------------------------------------------------ NetLineReader

bool HttpThread::NetLineReader::readLine(String& line)
{
    // A long line may arrive in several pieces, which are joined until one ends in LF. The first
    // piece is treated apart: with nothing read yet, the end of the input or the limit is a plain
    // false.
    bool first = true;
    for (;;) {
        int max = kMaxPiece;
        if (_limit >= 0) {
            // The limit is a position in the count of bytes received, not a remainder. With 250
            // bytes in, setLimit(100) stores 350; 80 bytes later 20 are left and the next piece is
            // cut to that.
            int64_t left = _limit - _conn.bytesIn();
            if (left < max)
                max = left > 0 ? static_cast<int>(left) : 0;
        }
        char* piece = nullptr;
        int n = max > 0 ? getPiece(piece, max) : 0;
        if (first) {
            if (n <= 0)
                return false;
            line = StringDsc(piece, n);
            first = false;
        } else {
            // An end of the input in the middle of a line is an error, unlike one before its first
            // byte.
            if (n < 0)
                throw SocketEOFException();
            // The limit fell inside the line: what was read so far is returned without a line end.
            if (n == 0)
                return true;
            line.append(StringDsc(piece, n));
        }
        if (piece[n - 1] == '\n')
            return true;
    }
}

void HttpThread::NetLineReader::setLimit(int32_t n)
{
    // Zero or a negative n puts the limit at the current position, so the next readLine() returns
    // false.
    _limit = _conn.bytesIn() + (n > 0 ? n : 0);
}

void HttpThread::NetLineReader::setDeadline(int ms)
{
    // A negative ms removes the deadline. The flag is kept because getPiece() words a time-out
    // differently while a deadline is running.
    _deadlineSet = ms >= 0;
    _conn.setReadDeadline(_deadlineSet ? WaitingTime(ms) : WaitingTime::indefinite());
}

int HttpThread::NetLineReader::getPiece(char*& piece, int max)
{
    // A time-out becomes a ServletException, and so an error answer, only while a deadline is set
    // and the client has sent at least one byte, whether already taken or still buffered.
    // Otherwise it passes through unchanged.
    try {
        return _conn.getLine(piece, max);
    } catch (const SocketTimeoutException&) {
        // Nothing came: dropped silently as after any read time-out.
        if (!_deadlineSet || (_conn.bytesIn() == 0 && _conn.inputBuffered() == 0))
            throw;
        throw ServletException(SSTR(headerLateMessage));
    }
}

// ---------------------------------------------------------------- DataTrace

bool HttpThread::DataTrace::isRead(const StringDsc& text)
{
    return text.startsWith(SSTR(">>> rd "));
}

void HttpThread::DataTrace::writeLines(const StringDsc& text)
{
    switch (_mode) {
    case Mode::Hold:
        _held.emplace_back(text);
        break;
    case Mode::DropReads:
        if (isRead(text))
            break;
        // Only reads are dropped; what is sent to the client is still traced.
        [[fallthrough]];
    case Mode::Pass:
        _target->writeLines(text);
        break;
    }
}

void HttpThread::DataTrace::release(bool dropReads)
{
    // Only the first release counts. The closing release(false) in work() therefore cannot undo a
    // release(true) made by serve().
    if (_mode != Mode::Hold)
        return;
    _mode = dropReads ? Mode::DropReads : Mode::Pass;
    bool dropped = false;
    for (const String& text : _held) {
        if (dropReads && isRead(text))
            dropped = true;
        else
            _target->writeLines(text);
    }
    _held.clear();
    if (dropped)
        _target->write(SSTR(">>> rd data of a configuration upload not traced"));
}

// --------------------------------------------------------------- HttpThread

HttpThread::HttpThread(WorkerPool* pool)
    : TcpWorker(String("HTTP"), pool, kInputBufferSize, kOutputBufferSize), _servlets(new StringMap())
{
    // Refusals and errors go to the plain sink; request and data traces go through the prefixed
    // one, where the id tells the lines of parallel workers apart.
    _logSink = Ptr<TraceSink>(gMainLog.getTraceSink());
    String prefix;
    Format(prefix, "(http %d)", static_cast<int>(getId()));
    _traceSink = Ptr<TraceSink>(new PrefixingTraceSink(prefix, _logSink));

    auto add = [this](const char* path, HttpServlet* servlet) {
        // serve() finds a servlet by casting the map entry to ServletWrapper, so an object stored
        // without the wrapper would be answered with 404.
        _servlets->put(StringDsc(path), Ptr<Object>(new ServletWrapper(servlet)));
    };
    // A second path served by the very servlet object of the first.
    auto alias = [this](const char* path, const char* existing) {
        // The entry is looked up at this moment, so the existing path must have been added before
        // its alias.
        _servlets->put(StringDsc(path), _servlets->get(StringDsc(existing)));
    };
    auto addStatic = [&add](const char* path, const CString& content, const char* type) {
        add(path, new StaticServlet(content, CString(type)));
    };
    // In the order of the console's path table.
    add("", new HomeServlet());
    addStatic("css.css", cssPage, "text/css");
    add("debug", new DebugServlet());
    add("domainDetail", new DomainDetailServlet());
    addStatic("domainDetailHelp", domainDetailHelpPage, "text/html");
    add("domains", new DomainsServlet());
    addStatic("domainsHelp", domainsHelpPage, "text/html");
    add("editConfig", new EditConfigServlet());
    add("getFile", new GetFileServlet());
    addStatic("homeHelp", homeHelpPage, "text/html");
    add("jobs", new JobsServlet());
    addStatic("jobsHelp", jobsHelpPage, "text/html");
    add("listQueue", new ListQueueServlet());
    addStatic("logo.gif", logoPage, "image/gif");
    add("logs", new LogsServlet());
    addStatic("logsHelp", logsHelpPage, "text/html");
    add("getLocalIps", new LocalIpsServlet());
    add("queueDetail", new QueueDetailServlet());
    addStatic("queueDetailHelp", queueDetailHelpPage, "text/html");
    add("queues", new QueuesServlet());
    addStatic("queuesHelp", queuesHelpPage, "text/html");
    add("status", new StatusServlet());
    addStatic("statusHelp", statusHelpPage, "text/html");
    add("vmtas", new VmtasServlet());
    addStatic("vmtasHelp", vmtasHelpPage, "text/html");
    alias("topdomains", "domains");
    alias("topqueues", "queues");
}

Ptr<Worker> HttpThread::New(WorkerPool* pool)
{
    return Ptr<Worker>(new HttpThread(pool));
}

Resources HttpThread::getMaxResources() const
{
    // A worker needs what its thread needs plus one TCP socket.
    Resources r = Thread::getMaxResources();
    r += TcpSocket::getMaxResources();
    return r;
}

const Thread::Attributes* HttpThread::getAttributes() const
{
    return threadAttr(ThreadClass::Http);
}

String HttpThread::escapeForLog(const StringDsc& text)
{
    // Bytes outside 32 to 126 are escaped, so a CR LF sent by a client cannot begin a log line of
    // its own.
    String out;
    return out.appendHexEscaped(text, printable);
}

// Accepts a literal address, "localhost", the configured host name or the host name of a virtual
// MTA, each with an optional port. An address is not compared with the console's own, because
// rebinding works through a name.
bool HttpThread::namesConsole(const OvConfig& config, const StringDsc& host)
{
    StringDsc name = host;
    StringDsc port;
    // An IPv6 address has colons of its own, so the brackets must be handled before a port is
    // looked for. "[::1]:8080" gives the name "::1" and the port ":8080".
    if (name.length > 0 && name.pointer[0] == '[') {
        int close = name.indexOf(']');
        if (close < 0)
            return false;
        port = name.substring(close + 1);
        name = name.substring(1, close);
    } else {
        int colon = name.indexOf(':');
        if (colon >= 0) {
            port = name.substring(colon);
            name = name.substring(0, colon);
        }
    }
    // The port still carries its colon here, which is how "[::1]x" is told from "[::1]:80" and
    // refused.
    if (!port.isEmpty() && (port.pointer[0] != ':' || !isDigits(port.substring(1))))
        return false;
    if (name.isEmpty())
        return false;
    // inet_pton needs a terminated string, while name is only a pointer and a length into the
    // header value.
    const String text(name);
    unsigned char address[sizeof(in6_addr)];
    if (host.pointer[0] == '[')
        return ::inet_pton(AF_INET6, text.c_str(), address) == 1;
    if (::inet_pton(AF_INET, text.c_str(), address) == 1 || name.equalsIgnoreCase("localhost"))
        return true;
    if (!config.getHostName().isEmpty() && name.equalsIgnoreCase(config.getHostName()))
        return true;
    if (Ptr<StringMap> vmtas = config.getVirtualMtas()) {
        // 255.255.255.255 is no source address: the virtual MTA's own name.
        const IpAddress none(0xFFFFFFFFu);
        for (Ptr<Iterator<Ptr<Object>>> it = vmtas->iterator(); it->hasNext();) {
            Ptr<Object> value = it->next();
            VirtualMta* vmta = dynamic_cast<VirtualMta*>(value.get());
            // The try stands inside the loop so that one virtual MTA without a host name does not
            // end the search through the others.
            try {
                if (vmta && name.equalsIgnoreCase(vmta->getHostname(none)))
                    return true;
            } catch (const IllegalStateException&) {
                // No host name yet.
            }
        }
    }
    return false;
}

String HttpThread::pagePath(const StringDsc& uri)
{
    // At most one slash is taken from each end: "/queues/" becomes "queues", and "/" becomes the
    // empty path under which the home page is registered.
    StringDsc path = uri;
    if (path.length > 0 && path.pointer[0] == '/')
        path = path.substring(1);
    if (path.length > 0 && path.pointer[path.length - 1] == '/')
        path = path.substring(0, path.length - 1);
    return String(path);
}

void HttpThread::work()
{
    // Fetched once and held to the end, so that all checks in serve() see the same configuration
    // even if a new one becomes current meanwhile.
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    const String client = _handle.getRemoteAddress().toString();
    try {
        // These time-outs apply to single reads and writes. A deadline over several reads is set
        // only by serve() for the header and by finish() for the drain.
        _handle.setReadTimeout(kTimeoutMs);
        _handle.setReadDeadline(WaitingTime::indefinite());
        _handle.setWriteTimeout(kTimeoutMs);
        const bool logData = config->getHttpLogData();
        // Null while data logging is off, which is why each use tests it first.
        _dataTrace = logData ? Ptr<DataTrace>(new DataTrace(_traceSink)) : Ptr<DataTrace>();
        _handle.setDataTrace(Ptr<TraceSink>(_dataTrace));
        if (logData) {
            String line("connected from ");
            line.append(client);
            _traceSink->write(line);
        }
        serve(*config);
    } catch (const ServletException& e) {
        String line("Http request from ");
        line.append(client).append(SSTR(": ")).append(escapeForLog(e.getMessage()));
        _logSink->write(line);
        try {
            HttpServletResponse response(_handle);
            response.sendError(e.getStatus(), e.getMessage());
            finish();
        } catch (const std::exception&) {
            // The client is gone or the worker is being stopped.
        }
    } catch (const FileNotFoundException& e) {
        // A file that a page was to read is missing: no fault of the
        // connection, so the client gets an answer.
        String text = e.toString();
        String line("Http request from ");
        line.append(client).append(SSTR(": ")).append(escapeForLog(text));
        _logSink->write(line);
        // Once bytes have gone out, an error answer would land in the middle of the page already
        // begun, so then the log line is all that remains.
        if (_handle.bytesOut() == 0) {
            try {
                HttpServletResponse response(_handle);
                response.sendError(404, text);
                finish();
            } catch (const std::exception&) {
            }
        }
    } catch (const IOException&) {
        // Time-out, reset or the end of the input: nothing to answer.
    } catch (const InterruptedException&) {
        // Shutdown.
    } catch (const std::exception& e) {
        // A fault of one page ends its request only.
        String line("Http request from ");
        // The exception's text goes to the log only; the client gets a fixed message.
        line.append(client).append(SSTR(": ")).append(escapeForLog(exceptionText(e)));
        _logSink->write(line);
        if (_handle.bytesOut() == 0) {
            try {
                HttpServletResponse response(_handle);
                response.sendError(500, SSTR("Internal Server Error"));
                finish();
            } catch (const std::exception&) {
            }
        }
    } catch (...) {
        String line("Http request from ");
        line.append(client).append(SSTR(": unexpected error"));
        _logSink->write(line);
    }
    // For a request that failed before serve() could release the trace: without this its held
    // lines would be lost. After an earlier release it does nothing.
    if (_dataTrace)
        _dataTrace->release(false);
    _handle.setDataTrace(Ptr<TraceSink>());
    _dataTrace = Ptr<DataTrace>();
    // Ends the connection on the paths that never reached finish(), such as a time-out.
    _handle.abort();
    _lease = nullptr;
}

void HttpThread::serve(const OvConfig& config)
{
    const IpAddress remote = _handle.getRemoteAddress();
    const String client = remote.toString();
    // The request line and the header lines share one read time-out.
    Ptr<NetLineReader> reader(new NetLineReader(_handle));
    // Must be set before the request is constructed, because the constructor itself reads the
    // header lines.
    reader->setDeadline(kTimeoutMs);
    HttpServletRequest request(Ptr<HttpServletRequest::LimitedLineReader>(reader), remote);
    // Lifted before the body is read: a large upload may take longer than 20 seconds in all, as
    // long as no single read times out.
    reader->setDeadline(-1);
    HttpServletResponse response(_handle);
    const String path = pagePath(request.getRequestURI());
    // The path is known only now, and the body is still unread, so no part of an upload reaches
    // the log first. Case is ignored, so "EDITCONFIG" has its reads dropped too.
    if (_dataTrace)
        _dataTrace->release(path.equalsIgnoreCase("editConfig"));

    if (config.getHttpLogRequests() || config.getHttpLogData()) {
        String line(" from ");
        line.append(client).append(SSTR(": ")).append(escapeForLog(request.getMethod()));
        line.append(' ').append(escapeForLog(request.getRequestFullURL()));
        _traceSink->write(line);
    }

    // Access is checked before the body is read: a denied client's body is
    // never taken in.
    int32_t level = config.getHttpAccess(remote).level;
    // Written as a list of the levels let in, so that any other value is denied.
    if (level != HttpAccess::LEVEL_MONITOR && level != HttpAccess::LEVEL_ADMIN) {
        String line("Denied access to WWW console from ");
        line.append(client);
        _logSink->write(line);
        response.sendError(403, StringDsc(WebuiServlet::accessDeniedMessage));
        // sendError() has already committed the response, so this adds no second head.
        response.flushBuffer();
        finish();
        return;
    }
    // Any other name in Host is a page whose name was rebound to this
    // address.
    Ptr<StringObject> host = request.getHeader(SSTR("Host"));
    // A request without a Host header is let through, as there is no name to check.
    if (host && !namesConsole(config, host->getString())) {
        String line("Refused WWW console request from ");
        line.append(client).append(SSTR(" for Host \"")).append(escapeForLog(host->getString())).append('"');
        _logSink->write(line);
        response.sendError(403, SSTR(wrongHostMessage));
        response.flushBuffer();
        finish();
        return;
    }
    // Must come before service(), because a servlet finds the fields of a POST form among the
    // request's parameters.
    request.readBody();

    Ptr<Object> found = _servlets->get(path);
    // An unknown path gives a null entry, and the cast of null is null, so the one test below
    // covers it.
    ServletWrapper* wrapper = dynamic_cast<ServletWrapper*>(found.get());
    if (wrapper) {
        // Set before service(), since the head leaves with the servlet's first write. "close"
        // matches finish(), which ends the connection after one request.
        response.setHeader(SSTR("Cache-Control"), SSTR("no-cache"));
        response.setHeader(SSTR("Connection"), SSTR("close"));
        wrapper->get()->service(request, response);
    } else {
        String message("Invalid URL (");
        message.append(path).append(')');
        response.sendError(404, message);
    }
    // Sends the head even if the servlet wrote nothing, and completes a deflated body. finish()
    // flushes only the connection and would do neither.
    response.flushBuffer();
    finish();
}

void HttpThread::finish()
{
    // Buffered output must leave before the sending side is shut down, or the end of the answer
    // would be lost.
    _handle.flush();
    _handle.TcpSocket::shutdownOutput();
    // What the client sent and nobody read would turn the close into a
    // reset, which can destroy the answer before the client reads it.
    // The time is for the whole drain: a client that trickles does not
    // keep the worker.
    _handle.setReadDeadline(WaitingTime(kDrainTimeoutMs));
    char block[4096];
    try {
        for (int total = 0; total < kDrainMaxBytes;) {
            int n = _handle.TcpSocket::read(block, static_cast<int>(sizeof block));
            if (n <= 0)
                break;
            total += n;
        }
    } catch (const IOException&) {
        // Silence or an interruption: close anyway.
    }
    _handle.TcpSocket::close();
}
