// The SMTP-in worker's refusal of a connection that no worker can take.
#pragma once

#include "lang/String.h"
#include "net/TcpSocket.h"

class SmtpInThread {
public:
    // Logs "Unable to handle incoming SMTP connection to <local address>:
    // <port>: out of connection slots" and writes "421 <host> out of
    // connection slots" on the connection; the host name follows the source
    // settings of the source name and the client's address.
    static void handleOutOfWorkers(TcpSocket& connection, const StringDsc& sourceName);
};
