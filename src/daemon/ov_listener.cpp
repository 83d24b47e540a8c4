/*
 * Accepts TCP and Unix-socket connections and passes the admitted ones to the workers of a pool. A
 * run loop accepts into a local socket, asks the virtual admit whether the connection may go on,
 * and then gives the socket and the lease to an idle worker through assignWork. A lease is one
 * unit of a client's count in ClientConnections; dropping its last reference gives the unit back,
 * so the count follows the connection without an explicit release. Subclasses supply the admission
 * rule and, for TCP, the answer when no worker is free. Interrupting the thread ends its loop.
 */
#include "daemon/ov_listener.h"

#include "config/HttpAccess.h"
#include "config/OvConfig.h"
#include "console/HttpServlet.h"
#include "console/HttpServletResponse.h"
#include "io/LimitedStringOutputStream.h"
#include "lang/Exception.h"
#include "lang/Format.h"
#include "runtime/WorkerPool.h"
#include "runtime/ov.h"
#include "smtp/SmtpInThread.h"

namespace {

// An accept that keeps failing would otherwise spin and log a line on every round.
const uint32_t acceptErrorPauseMs = 5000;
// Refusals are written by the accepting thread itself, so the limit of 30 seconds bounds how long
// a slow peer can keep it from the next accept.
const int refusalTimeoutMs = 30000;
// What a refused console client has already sent is read and dropped, up to
// this much, so that the close does not reset the answer away.
const int refusalDrainBytes = 65536;

// Writes the answer to a connection that gets no worker and closes it,
// never waiting for the client.
void refuse(TcpSocket& connection, const StringDsc& answer)
{
    connection.setReadTimeout(refusalTimeoutMs);
    connection.setWriteTimeout(refusalTimeoutMs);
    connection.write(answer.pointer, answer.length);
    // Ends only the sending side: the client sees the end of the answer while its own data can
    // still be read below.
    connection.shutdownOutput();
    char block[4096];
    // Full blocks end the loop after 16 reads (16 * 4096 = 65536); a result of zero or less ends
    // it earlier.
    for (int total = 0; total < refusalDrainBytes;) {
        int n = connection.tryRead(block, sizeof block);
        if (n <= 0)
            break;
        total += n;
    }
    connection.close();
}

}  // namespace

// ---------------------------------------------------------------- TcpListener

TcpListener::TcpListener(const CString& name, IpAddress address, unsigned int port, const StringDsc& sourceName,
                         bool waitForWorker, WorkerPool* pool, int backlog)
    : OvThread(String(name)),
      _address(address),
      _port(port),
      _sourceName(sourceName),
      _waitForWorker(waitForWorker),
      _pool(pool)
{
    // Binding here and not in run() reports a port that cannot be bound to the creator, before the
    // thread is started.
    _listenSocket.bind(address, static_cast<int>(port), backlog);
}

int TcpListener::smtpBacklog(int totalMaxSmtpIn)
{
    // The larger of the two, so a low SMTP limit does not shrink the queue below the default.
    return totalMaxSmtpIn > TcpSocket::defaultBacklog ? totalMaxSmtpIn : TcpSocket::defaultBacklog;
}

bool TcpListener::admit(TcpSocket&, Ptr<Object>&)
{
    return true;
}

Resources TcpListener::getMaxResources() const
{
    Resources r = Thread::getMaxResources();
    r.AddFileHandles(1);
    return r;
}

// A round hands the connection over, answers it or drops it. InterruptedIOException breaks out of
// the loop and InterruptedException unwinds it; both arrive at the same cleanup at the end.
void TcpListener::run()
{
    const String name = getName();
    const String address = _address.toString();
    const int port = static_cast<int>(_port);
    // One socket object serves all rounds; when admit returns false, the override has already
    // closed it.
    TcpSocket client;
    // Declared outside the try, so that a worker taken before an exception can still be returned
    // to the pool.
    Ptr<Worker> worker;
    gMainLog.Write("%s at %s:%d starting", name.c_str(), address.c_str(), port);
    try {
        for (;;) {
            // A steady stream of connections never blocks the accept, so the
            // shutdown's interruption is looked for on every round.
            Thread::checkForInterruption();
            try {
                _listenSocket.accept(client);
            } catch (const InterruptedIOException&) {
                break;
            } catch (const IOException& e) {
                gMainLog.Write("%s: error accepting connection, status = %m", name.c_str(), e.getStatus());
                Thread::sleep(acceptErrorPauseMs);
                continue;
            }
            // Scoped to one round: unless a worker has taken it over, leaving the round drops it
            // and lowers the client's count.
            Ptr<Object> lease;
            try {
                if (!admit(client, lease))
                    continue;
            } catch (const InterruptedIOException&) {
                break;
            } catch (const IOException&) {
                // A peer that fails during admission, for example while its refusal is written,
                // costs only its own connection.
                client.abort();
                continue;
            }
            // With _waitForWorker set, later connections queue in the kernel while this call
            // waits; without it, a null result leads to the out-of-workers answer below.
            worker = _pool->getIdleWorker(_waitForWorker);
            if (worker) {
                // The pool hands out the Worker base class, so the cast checks that the listener
                // was given a pool that makes TcpWorkers.
                TcpWorker* tcpWorker = dynamic_cast<TcpWorker*>(worker.get());
                OV_ASSERT(tcpWorker != nullptr);
                tcpWorker->assignWork(client, _sourceName, lease);
                // Marks the hand-over as complete; otherwise the cleanup after the loop would
                // return a busy worker to the idle ones.
                worker = nullptr;
                client.close();
                continue;
            }
            // The connection will not be served, so its place is given back before the answer,
            // which may take until the timeout.
            lease = nullptr;
            client.setReadTimeout(refusalTimeoutMs);
            client.setWriteTimeout(refusalTimeoutMs);
            try {
                handleOutOfWorkers(client);
                client.close();
            } catch (const InterruptedIOException&) {
                break;
            } catch (const IOException&) {
                // The peer went away; nothing to tell it.
            }
            // Reached after a completed answer as well as a failed one; after a failure it is what
            // ends the connection.
            client.abort();
        }
    } catch (const InterruptedException&) {
        // Shutdown.
    }
    // Set only when an exception left the loop between taking the worker and completing the
    // hand-over.
    if (worker)
        _pool->reIdleWorker(worker);
    // Ends a connection that the interruption caught in mid-round, such as one whose refusal was
    // being written.
    client.abort();
    gMainLog.Write("%s at %s:%d stopped", name.c_str(), address.c_str(), port);
}

// --------------------------------------------------------------- PipeListener

PipeListener::PipeListener(const CString& name, const CString& path, Ptr<SecurityAttr const> attributes,
                           WorkerPool* pool)
    : OvThread(String(name)), _pool(pool)
{
    // Listening starts here, so clients that connect before run() begins wait in the socket's
    // queue.
    _listenSocket.listen(path, attributes);
}

Resources PipeListener::getMaxResources() const
{
    Resources r = Thread::getMaxResources();
    r.AddFileHandles(2);
    return r;
}

bool PipeListener::admit(PipeSocket&, Ptr<Object>&)
{
    return true;
}

// There is no out-of-workers answer as in the TCP loop: an admitted connection waits until a
// worker takes it or the thread is interrupted.
void PipeListener::run()
{
    const String name = getName();
    PipeSocket client;
    try {
        for (;;) {
            Thread::checkForInterruption();
            try {
                _listenSocket.accept(client);
            } catch (const InterruptedIOException&) {
                return;
            } catch (const IOException& e) {
                String text = e.toString();
                gMainLog.Write("%s: %s", name.c_str(), text.c_str());
                Thread::sleep(acceptErrorPauseMs);
                continue;
            }
            Ptr<Object> lease;
            // Here the loop closes a refused connection, whereas a TCP admit must have closed it
            // itself.
            if (!admit(client, lease)) {
                client.close();
                continue;
            }
            // Waits while every worker serves a connection; their idle
            // deadline bounds the wait.
            Ptr<Worker> worker = _pool->getIdleWorker(true);
            PipeWorker* pipeWorker = dynamic_cast<PipeWorker*>(worker.get());
            OV_ASSERT(pipeWorker != nullptr);
            pipeWorker->assignWork(client, lease);
        }
    } catch (const InterruptedException&) {
        // Shutdown; a connection still waiting for a worker is closed.
    }
}

// ------------------------------------------------------------- the listeners

SmtpListenerThread::SmtpListenerThread(const InetSocketAddress& address, const StringDsc& sourceName,
                                       bool waitForWorker, int backlog)
    : SmtpListenerThread(address, sourceName, waitForWorker, gSmtpInThreadPool, backlog)
{
}

// The source name serves twice: admit looks up the source's settings by it, and handleOutOfWorkers
// passes it on with the connection.
SmtpListenerThread::SmtpListenerThread(const InetSocketAddress& address, const StringDsc& sourceName,
                                       bool waitForWorker, WorkerPool* pool, int backlog)
    : TcpListener(SSTR("SMTP Listener"), address.getAddress(), static_cast<unsigned int>(address.getPort()),
                  sourceName, waitForWorker, pool, backlog)
{
}

void SmtpListenerThread::handleOutOfWorkers(TcpSocket& connection)
{
    String source = getParameter();
    SmtpInThread::handleOutOfWorkers(connection, source);
}

// Admits without a lease, and so without counting, when there is no current configuration, when
// the source may relay or belongs to a group, or when its settings cannot be read. Other clients
// need a lease from the shared table.
bool SmtpListenerThread::admit(TcpSocket& connection, Ptr<Object>& lease)
{
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    if (!config)
        return true;
    const IpAddress client = connection.getRemoteAddress();
    try {
        // Injectors and the sources of a source group keep the group's
        // limits.
        const SourceSettings source = config->getSourceSettings(_sourceName, client);
        if (source.alwaysAllowRelaying.value || !source.sourceGroup.value.isEmpty())
            return true;
    } catch (const RuntimeException&) {
        // A source the configuration lacks: the worker reports it.
        return true;
    }
    // With a total of 100 the share is 50: the 51st simultaneous connection of an address finds
    // the count at 50 and gets no lease.
    lease = clients()->take(client, ClientConnections::share(config->getTotalMaxSmtpIn()));
    if (lease)
        return true;
    // This refusal bypasses the one in run(), so it has to set the same timeouts before writing.
    connection.setReadTimeout(refusalTimeoutMs);
    connection.setWriteTimeout(refusalTimeoutMs);
    handleOutOfWorkers(connection);
    connection.close();
    return false;
}

Ptr<ClientConnections> SmtpListenerThread::clients()
{
    // One table for all SMTP listeners, so a client does not gain a new share with each port it
    // connects to. C++ initializes a local static once even when several listener threads arrive
    // together.
    static const Ptr<ClientConnections> counts(new ClientConnections());
    return counts;
}

DummyListenerThread::DummyListenerThread(const InetSocketAddress& address, bool waitForWorker, int backlog)
    : DummyListenerThread(address, waitForWorker, gDummySmtpThreadPool, backlog)
{
}

DummyListenerThread::DummyListenerThread(const InetSocketAddress& address, bool waitForWorker, WorkerPool* pool,
                                         int backlog)
    : TcpListener(SSTR("Dummy SMTP Listener"), address.getAddress(), static_cast<unsigned int>(address.getPort()),
                  StringDsc(), waitForWorker, pool, backlog)
{
}

void DummyListenerThread::handleOutOfWorkers(TcpSocket& connection)
{
    String local = connection.getLocalAddress().toString();
    String line;
    Format(line, "Unable to handle incoming dummy SMTP connection to %s:%d: out of connection slots", local.c_str(),
           connection.getLocalPort());
    Ptr<TraceSink> sink(gMainLog.getTraceSink());
    sink->write(line);
    // In SMTP, 421 is a temporary refusal that closes the channel, so the client may try again
    // later.
    static const char reply[] = "421 localhost out of connection slots\r\n";
    // The size less one leaves out the string's terminating zero.
    connection.write(reply, static_cast<int>(sizeof reply - 1));
}

// Sent without reading the request. It carries no Content-Length, so closing the connection marks
// the end of the page.
const char HttpListenerThread::outOfSlotsResponse[] =
    "HTTP/1.0 500 Internal Server Error\r\nContent-Type: text/html\r\n\r\n"
    "<html><body>Out of HTTP connection slots</body></html>\r\n";

HttpListenerThread::HttpListenerThread(const InetSocketAddress& address)
    : HttpListenerThread(address, gHttpThreadPool)
{
}

// Never waits for a worker: a full pool is answered at once. The counts belong to this listener
// alone, unlike the table the SMTP listeners share.
HttpListenerThread::HttpListenerThread(const InetSocketAddress& address, WorkerPool* pool)
    : TcpListener(SSTR("HTTP Listener"), address.getAddress(), static_cast<unsigned int>(address.getPort()),
                  StringDsc(), false, pool),
      _clients(new ClientConnections())
{
}

void HttpListenerThread::handleOutOfWorkers(TcpSocket& connection)
{
    connection.write(outOfSlotsResponse, static_cast<int>(sizeof outOfSlotsResponse - 1));
}

// Access is checked before the share, so a denied address never enters the counts.
bool HttpListenerThread::admit(TcpSocket& connection, Ptr<Object>& lease)
{
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    if (!config)
        return true;
    const IpAddress client = connection.getRemoteAddress();
    const int32_t level = config->getHttpAccess(client).level;
    if (level != HttpAccess::LEVEL_MONITOR && level != HttpAccess::LEVEL_ADMIN) {
        String line("Denied access to WWW console from ");
        line.append(client.toString());
        Ptr<TraceSink>(gMainLog.getTraceSink())->write(line);
        // The whole response is built in memory, so that refuse can send it with a single write.
        LimitedStringOutputStream answer;
        HttpServletResponse(answer).sendError(403, StringDsc(WebuiServlet::accessDeniedMessage));
        refuse(connection, answer.asString());
        return false;
    }
    // With a pool maximum of 10 an address may hold 5 connections, and its sixth is refused.
    lease = _clients->take(client, ClientConnections::share(_pool->getMaximum()));
    if (!lease) {
        refuse(connection, StringDsc(outOfSlotsResponse, static_cast<int32_t>(sizeof outOfSlotsResponse - 1)));
        return false;
    }
    return true;
}

// ---------------------------------------------------------- ClientConnections

class ClientConnections::Lease : public Object {
public:
    // Expects the count to be raised already. Holding the owner keeps the table alive for as long
    // as a worker holds a lease, even if the listener has gone.
    Lease(Ptr<ClientConnections> owner, uint32_t client) : _owner(owner), _client(client) {}
    ~Lease() override { _owner->give(_client); }

private:
    Ptr<ClientConnections> _owner;
    uint32_t _client;
};

// Check and increment share one lock, so two listener threads cannot both take a client's last
// place. With limit 2, a count of 1 becomes 2 and a count of 2 yields null unchanged.
Ptr<Object> ClientConnections::take(uint32_t client, int limit)
{
    {
        Synchronizer lock(this);
        // Indexing inserts a zero for a new client. The limit must be at least 1, as share
        // guarantees, for that entry to be counted up and later erased.
        int& n = _counts[client];
        if (n >= limit)
            return Ptr<Object>();
        ++n;
    }
    return Ptr<Object>(new Lease(Ptr<ClientConnections>(this), client));
}

void ClientConnections::give(uint32_t client)
{
    Synchronizer lock(this);
    auto it = _counts.find(client);
    // Erasing at zero keeps the table down to clients with open connections instead of growing
    // with each address seen.
    if (it != _counts.end() && --it->second <= 0)
        _counts.erase(it);
}

int ClientConnections::count(uint32_t client) const
{
    Synchronizer lock(this);
    // A lookup by find does not insert an entry for a client that has none.
    auto it = _counts.find(client);
    return it == _counts.end() ? 0 : it->second;
}

CommandListenerThread::CommandListenerThread(Ptr<SecurityAttr const> attributes)
    : CommandListenerThread(CString(socketPath), attributes, gCommandThreadPool)
{
}

CommandListenerThread::CommandListenerThread(const CString& path, Ptr<SecurityAttr const> attributes,
                                             WorkerPool* pool)
    : PipeListener(SSTR("Cmd Listener"), path, attributes, pool), _clients(new ClientConnections())
{
}

bool CommandListenerThread::admit(PipeSocket& connection, Ptr<Object>& lease)
{
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;
    // A peer without credentials is refused by the worker's own check;
    // root, whom the share keeps a worker for, holds none.
    if (!connection.getPeerCredentials(uid, gid, groups) || uid == 0)
        return true;
    // The key is the user id here: with a maximum of 8 workers a user other than root may hold 4.
    lease = _clients->take(uid, ClientConnections::share(_pool->getMaximum()));
    if (lease)
        return true;
    String line;
    Format(line, "Command connection refused for uid %u: out of connection slots", uid);
    Ptr<TraceSink>(gMainLog.getTraceSink())->write(line);
    return false;
}
