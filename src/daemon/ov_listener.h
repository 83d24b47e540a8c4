// Listeners: service threads that own one listening socket and hand every
// accepted connection to an idle worker of their pool.
#pragma once

#include "daemon/ov_thread.h"
#include "io/SecurityAttr.h"
#include "net/IpAddress.h"
#include "net/PipeSocket.h"
#include "net/TcpSocket.h"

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

    String getParameter() const { return _sourceName; }

protected:
    IpAddress _address;
    unsigned int _port;
    String _sourceName;
    bool _waitForWorker;
    WorkerPool* _pool;
    TcpSocket _listenSocket;
};

// A Unix-socket listener feeding PipeWorkers; it takes a worker before it
// accepts.
class PipeListener : public OvThread {
public:
    PipeListener(const CString& name, const CString& path, Ptr<SecurityAttr const> attributes, WorkerPool* pool);

    void run() override;
    Resources getMaxResources() const override;

protected:
    WorkerPool* _pool;
    PipeSocket _listenSocket;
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

    // The fixed answer to a request that finds no worker.
    static const char outOfSlotsResponse[];
};

class CommandListenerThread : public PipeListener {
public:
    static constexpr const char* socketPath = "/var/run/orvn/command";

    explicit CommandListenerThread(Ptr<SecurityAttr const> attributes);
    CommandListenerThread(const CString& path, Ptr<SecurityAttr const> attributes, WorkerPool* pool);

    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::CommandListener); }
};
