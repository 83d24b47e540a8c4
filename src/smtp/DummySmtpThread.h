// The dummy SMTP sink: a worker of gDummySmtpThreadPool that accepts every
// message on its connection and throws it away, for load tests of sending
// systems. It stores, queues and logs nothing per message; with
// dummy-smtp-update-stats it only adds each message to the inbound traffic
// counters.
#pragma once

#include <cstdint>

#include "delivery/SMTPSocket.h"
#include "net/Socket.h"
#include "runtime/WorkerPool.h"

class OvConfig;

class DummySmtpThread : public TcpWorker {
public:
    explicit DummySmtpThread(WorkerPool* pool);
    ~DummySmtpThread() override;
    DummySmtpThread(const DummySmtpThread&) = delete;
    DummySmtpThread& operator=(const DummySmtpThread&) = delete;

    // The pool's factory.
    static Ptr<Worker> New(WorkerPool* pool);

    // One thread and its connection.
    Resources getMaxResources() const override;
    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::DummySmtp); }
    // Interrupts the worker when its client lies in range (an address or
    // address/prefix length); false for a text that does not parse.
    bool interruptIfMatching(const StringDsc& range) override;
    // Serves the assigned connection to its end; never throws an I/O error
    // or an interruption.
    void work() override;
    // The data of DATA or XPRT after "354 ok", up to the line "."; the
    // number of message bytes read (line ends counted as CR LF).
    int64_t recvData(SMTPSocket& socket);

private:
    // The command loop; returns when the client quits or the connection
    // must end.
    void session();
    void pause() const;

    Ptr<const OvConfig> _config;
    uint32_t _clientAddress;  // all ones without a client; under the monitor
    Ptr<Socket> _socket;
    SMTPSocket* _smtpSocket;
};
