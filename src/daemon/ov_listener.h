// Listeners: service threads that own one listening socket and hand every
// accepted connection to an idle worker of their pool.
#pragma once

#include <unordered_map>

#include "io/SecurityAttr.h"
#include "net/IpAddress.h"
#include "net/PipeSocket.h"
#include "net/TcpSocket.h"
#include "runtime/ov_thread.h"

class WorkerPool;

// A TCP listener feeding TcpWorkers. The socket is bound by the constructor
// (BindException when that fails) and closed by the destructor.
class TcpListener : public OvThread {
public:
    TcpListener(const CString& name, IpAddress address, unsigned int port, const StringDsc& sourceName,
                bool waitForWorker, WorkerPool* pool, int backlog = TcpSocket::defaultBacklog);

    // The listen queue of an SMTP or dummy listener: room for every
    // connection the SMTP-in pool may serve, so a burst is not dropped.
    static int smtpBacklog(int totalMaxSmtpIn);

    // Accepts until interrupted.
    void run() override;
    // One thread and the listening socket.
    Resources getMaxResources() const override;
    // Answers a connection that gets no worker.
    virtual void handleOutOfWorkers(TcpSocket& connection) = 0;
    // Decides on an accepted connection before a worker is taken: false when
    // it answered and closed the connection itself. A lease set here is held
    // by the worker while it serves the connection. By default true.
    virtual bool admit(TcpSocket& connection, Ptr<Object>& lease);

    String getParameter() const { return _sourceName; }

protected:
    IpAddress _address;
    unsigned int _port;
    String _sourceName;
    bool _waitForWorker;
    WorkerPool* _pool;
    TcpSocket _listenSocket;
};

// A Unix-socket listener feeding PipeWorkers: it accepts, admits the
// connection and then waits for an idle worker to serve it.
class PipeListener : public OvThread {
public:
    PipeListener(const CString& name, const CString& path, Ptr<SecurityAttr const> attributes, WorkerPool* pool);

    void run() override;
    // One thread, the listening socket and the connection waiting for a
    // worker.
    Resources getMaxResources() const override;
    // Decides on an accepted connection before a worker is taken: false
    // closes it. A lease set here is held by the worker while it serves the
    // connection. By default true.
    virtual bool admit(PipeSocket& connection, Ptr<Object>& lease);

protected:
    WorkerPool* _pool;
    PipeSocket _listenSocket;
};

// The connections of each client (an address, or a peer's user id) that
// workers are serving.
class ClientConnections : public Object {
public:
    // A lease on one more connection of client, counted until the lease is
    // dropped; null when client already has limit of them.
    Ptr<Object> take(uint32_t client, int limit);
    Ptr<Object> take(IpAddress client, int limit) { return take(client.address, limit); }
    int count(uint32_t client) const;
    int count(IpAddress client) const { return count(client.address); }
    // The most connections one client may hold of maxWorkers: half, at
    // least 1.
    static int share(int maxWorkers) { return maxWorkers / 2 > 0 ? maxWorkers / 2 : 1; }

private:
    class Lease;
    void give(uint32_t client);

    std::unordered_map<uint32_t, int> _counts;
};

class SmtpListenerThread : public TcpListener {
public:
    SmtpListenerThread(const InetSocketAddress& address, const StringDsc& sourceName, bool waitForWorker,
                       int backlog = TcpSocket::defaultBacklog);
    // The same drawing from another pool.
    SmtpListenerThread(const InetSocketAddress& address, const StringDsc& sourceName, bool waitForWorker,
                       WorkerPool* pool, int backlog = TcpSocket::defaultBacklog);

    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::SmtpListener); }
    void handleOutOfWorkers(TcpSocket& connection) override;
    // Refuses, with the out-of-slots answer, a client address without
    // relaying rights and without a source group that already holds its
    // share of total-max-smtp-in.
    bool admit(TcpSocket& connection, Ptr<Object>& lease) override;

    // The connections per client address of all SMTP listeners.
    static Ptr<ClientConnections> clients();
};

class DummyListenerThread : public TcpListener {
public:
    DummyListenerThread(const InetSocketAddress& address, bool waitForWorker, int backlog = TcpSocket::defaultBacklog);
    DummyListenerThread(const InetSocketAddress& address, bool waitForWorker, WorkerPool* pool,
                        int backlog = TcpSocket::defaultBacklog);

    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::DummyListener); }
    void handleOutOfWorkers(TcpSocket& connection) override;
};

class HttpListenerThread : public TcpListener {
public:
    explicit HttpListenerThread(const InetSocketAddress& address);
    HttpListenerThread(const InetSocketAddress& address, WorkerPool* pool);

    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::HttpListener); }
    void handleOutOfWorkers(TcpSocket& connection) override;
    // Refuses a client without console access (the 403 answer) and one
    // whose address already holds half of the workers (the out-of-slots
    // answer), so neither takes a worker.
    bool admit(TcpSocket& connection, Ptr<Object>& lease) override;

    // The fixed answer to a request that finds no worker.
    static const char outOfSlotsResponse[];

private:
    Ptr<ClientConnections> _clients;
};

class CommandListenerThread : public PipeListener {
public:
    static constexpr const char* socketPath = "/var/run/orvn/command";

    explicit CommandListenerThread(Ptr<SecurityAttr const> attributes);
    CommandListenerThread(const CString& path, Ptr<SecurityAttr const> attributes, WorkerPool* pool);

    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::CommandListener); }
    // Refuses, without a greeting, a connection of a user other than root
    // that already holds half of the workers, so that root and another
    // user are served.
    bool admit(PipeSocket& connection, Ptr<Object>& lease) override;

private:
    Ptr<ClientConnections> _clients;
};
