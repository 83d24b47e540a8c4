/*
 * Drives one run over a queue: takes the mail hosts in order, connects to an address of each,
 * sends messages from the reader and commits them. Failures are sorted by reach: some cost only a
 * message or the connection, some end the current host, and some leave the host loop to bounce or
 * pause the queue. deliverEmail is the entry point and calls connectAndDeliver, then
 * deliverToHost, which uses connectToHost and deliver. These share the last error and the
 * connection addresses, which are handed to the reader when recipients are bounced, and a
 * connection permit that must be given back before the run ends.
 */
#include "delivery/SMTPDeliveryAgent.h"

#include "acct/AccountingProcessor.h"
#include "delivery/SMTPEmailSender.h"
#include "delivery/SmtpOutcomeExceptions.h"
#include "io/BinaryWriter.h"
#include "lang/Mutex.h"
#include "lib/status.h"
#include "spool/SpoolFile.h"

namespace {

constexpr unsigned char FieldFrom = 96;
constexpr unsigned char FieldTo = 89;

// The bytes are class, subject, detail and variant, so 0x04040700 reads as 4.4.7 with variant 0.
constexpr unsigned kExpired = 0x04040700u;          // 4.4.7
constexpr unsigned kConnectFailed = 0x04040100u;    // 4.4.1
constexpr unsigned kConnectionLost = 0x04040200u;   // 4.4.2
constexpr unsigned kServiceDenied = 0x04030200u;    // 4.3.2
constexpr unsigned kProtocolError = 0x04050000u;    // 4.5.0
constexpr unsigned kNoMailHosts = 0x05040401u;      // 5.4.4 variant 1

// Tells the failures that only rule out the current host, so that the walk goes on to the next
// one. Others, such as a denied service or a bounce of the queue, must travel further up.
bool endsHostOnly(const Exception& e)
{
    return dynamic_cast<const SMTPServiceUnavailableException*>(&e) ||
           dynamic_cast<const SMTPProtocolException*>(&e) || dynamic_cast<const SkipMxException*>(&e);
}

}  // namespace

// ----------------------------------------------------------- ConnectExtraInfo

int SMTPDeliveryAgent::ConnectExtraInfo::getAcctLength() const
{
    // Must stay in step with writeAcct: two fields of four bytes each, with their headers.
    return static_cast<int>(BinaryWriter::fieldLength(FieldFrom, 4) + BinaryWriter::fieldLength(FieldTo, 4));
}

void SMTPDeliveryAgent::ConnectExtraInfo::writeAcct(BinaryWriter& w) const
{
    w.writeHeader(FieldFrom, 4);
    w.writeIpv4Addr(_from);
    w.writeHeader(FieldTo, 4);
    w.writeIpv4Addr(_to);
}

void SMTPDeliveryAgent::ConnectExtraInfo::writeNewAcct(AccountingProcessor& p) const
{
    p.procString(SSTR("dlvFrom"), _from.toString());
    p.procString(SSTR("dlvTo"), _to.toString());
}

// ---------------------------------------------------------------- the agent

SMTPDeliveryAgent::SMTPDeliveryAgent(SMTPEmailSender& smtp)
    : _smtp(smtp), _connectedOnce(false), _nextExpiryCheck(BinaryTime::infinite())
{
}

SMTPDeliveryAgent::~SMTPDeliveryAgent() = default;

// Does nothing here; deliver calls it before each send.
void SMTPDeliveryAgent::logDeliveryAttempt(const Ptr<OutboundEmail>&) {}

void SMTPDeliveryAgent::signalMessageError(const StringDsc&, const SMTPHost&, const SMTPHost&) {}

void SMTPDeliveryAgent::resetLastError()
{
    // Until a failure is recorded, recipients that expire are reported with 4.4.7 and no
    // connection addresses. connectToHost comes back here after a successful connect, so that an
    // earlier address's failure is not blamed later.
    _lastError = ReportData(kExpired, StringDsc(), StringDsc());
    _connectInfo = nullptr;
}

void SMTPDeliveryAgent::recordFailure(const ReportData& status, const SMTPHost& from, const SMTPHost& to)
{
    // The status and the addresses are replaced together, so that a bounce names the connection
    // its status came from.
    _lastError = status;
    _connectInfo = new ConnectExtraInfo(from.address, to.address);
}

void SMTPDeliveryAgent::connectFailed(const IOException& failure, const SMTPHost& from, const SMTPHost& to)
{
    // Recording comes first because the accounting call below writes _lastError.
    recordFailure(ReportData(kConnectFailed, to.toString(), StringDsc()), from, to);
    signalConnectError(failure, from, to);
    writeTransientQueueAcct(_lastError, from, to);
}

void SMTPDeliveryAgent::hostFailed(const ReportData& status, const Exception& failure, const SMTPHost& from,
                                   const SMTPHost& to)
{
    // Differs from connectFailed in that the caller supplies the status and the failure goes to
    // signalError; the order of recording before accounting is the same.
    recordFailure(status, from, to);
    signalError(failure, from, to);
    writeTransientQueueAcct(_lastError, from, to);
}

void SMTPDeliveryAgent::closeIfConnected()
{
    if (_smtp.isConnected())
        _smtp.close();
}

void SMTPDeliveryAgent::closeIfOutOfStep()
{
    try {
        // A connection that is out of step is closed before the next message is sent on it. No
        // failure is recorded, and deliverToHost then connects again because it finds the
        // connection closed.
        _smtp.checkInStep();
    } catch (const SMTPProtocolException& e) {
        signalError(e, _smtp.getLocalHost(), _smtp.getRemoteHost());
        _smtp.close();
    }
}

void SMTPDeliveryAgent::releasePermit()
{
    if (_permit) {
        // The member is cleared before the permit is handed back, so that a second call, or one
        // made after an exception, does not release it twice.
        Ptr<Object> permit = _permit;
        _permit = nullptr;
        releasePermit(permit);
    }
}

ReportData SMTPDeliveryAgent::dnsStatusToReport(unsigned int status, const Options& options)
{
    // The option turns the three named cases from class 4 into class 5, which decides in
    // deliverEmail between bouncing the whole queue and only its expired recipients. The default
    // case stays at 4.4.4 either way.
    bool permanent = options.dnsErrorsPermanent;
    unsigned word;
    switch (status) {
    case MailhostList::StatusDnsNameError:
        word = permanent ? 0x05010201u : 0x04010201u;
        break;
    case MailhostList::StatusDnsNoInformation:
        word = permanent ? 0x05040401u : 0x04040402u;
        break;
    case MailhostList::StatusDnsLoopDetected:
        word = permanent ? 0x05040600u : 0x04040600u;
        break;
    default:
        word = 0x04040401u;
        break;
    }
    return ReportData(word, StringDsc(), StringDsc());
}

SMTPHost SMTPDeliveryAgent::getRemoteHost(const Mailhost* host, int index, const Options& options)
{
    // Index 4 is the last address slot. connectToHost can leave the index at 5 and still ask for a
    // host to name in a message, which then gets an empty address.
    IpAddress address = index > 4 ? IpAddress() : host->_addresses.get(index);
    // Port 0 on the mail host means that the queue's default port is used.
    int port = host->_port != 0 ? host->_port : options.defaultPort;
    if (port < 0 || port > 65535)
        throw IllegalArgumentException(SSTR("TCP port out of range"));
    return SMTPHost(host->_name, address, port);
}

SMTPHost SMTPDeliveryAgent::pickLocalHost(const Ptr<VirtualMta const>& vmta)
{
    // A virtual MTA chooses its own source address; without one the agent's nextLocalHost does.
    if (vmta)
        return const_cast<VirtualMta*>(vmta.get())->getLocalHost();
    return nextLocalHost();
}

void SMTPDeliveryAgent::deliverEmail(QueueReader& reader, const Ptr<MailhostList const>& mailHosts,
                                     const Options& options)
{
    resetLastError();
    _connectedOnce = false;
    _permit = nullptr;
    // A negative interval turns off the checks made during the run; the bounce of expired
    // recipients after the host walk still takes place.
    _nextExpiryCheck = options.expiryCheckInterval < 0 ? BinaryTime::infinite()
                                                       : BinaryTime::nowPlusSeconds(options.expiryCheckInterval);
    try {
        // The inner try turns refusals into bounces. The outer one also covers those handlers, so
        // an interruption during a bounce ends the run quietly too.
        try {
            if (mailHosts->_status != 0) {
                String text = statusCode(mailHosts->_status);
                text.append(SSTR(" resolving domain"));
                signalResolutionError(text);
                ReportData report = dnsStatusToReport(mailHosts->_status, options);
                // A permanent status fails the recipients of the queue at once; a transient one is
                // written to accounting and fails only those past their time.
                if (report.statusType() == RepStatusPermFailure) {
                    reader.bounceAll(report, nullptr);
                } else {
                    writeTransientQueueAcct(report);
                    reader.bounceExpired(report, nullptr);
                }
            } else if (options.bounceUponNoMx && mailHosts->_implicitMx) {
                signalResolutionError(SSTR("bounce-upon-no-mx set for queue, no MX records found"));
                reader.bounceAll(ReportData(kNoMailHosts, StringDsc(), StringDsc()), Ptr<ExtraAcctInfo>(_connectInfo));
            } else {
                connectAndDeliver(reader, mailHosts, options);
                // Reached also after a pause or a rate limit, which connectAndDeliver absorbs.
                // _lastError then holds the latest recorded failure, or 4.4.7 if there was none
                // since the last reset.
                reader.bounceExpired(_lastError, Ptr<ExtraAcctInfo>(_connectInfo));
            }
        } catch (const SMTPServiceDeniedException& e) {
            reader.bounceAll(e.getReportData(), Ptr<ExtraAcctInfo>(_connectInfo));
        } catch (const BounceQueueException& e) {
            reader.bounceAll(e.getReportData(), Ptr<ExtraAcctInfo>(_connectInfo));
        }
    } catch (const InterruptedIOException&) {
        // Ends the run quietly; the worker puts the recipients back.
    } catch (const InterruptedException&) {
    }
    if (_permit)
        AssertionError::raise("`_permit == 0' false", "src/SMTPDeliveryAgent", 89);
}

void SMTPDeliveryAgent::connectAndDeliver(QueueReader& reader, const Ptr<MailhostList const>& mailHosts,
                                          const Options& options)
{
    try {
        for (const Mailhost* host = mailHosts->First(); host;) {
            deliverToHost(host, reader, options);
            const Mailhost* next = mailHosts->Next(host);
            // Recipients that failed for now get another chance only when there is another host to
            // try; after the last host they stay as they are.
            if (next)
                reader.retryTransientFailures();
            // A traced connection keeps the walk going with an empty queue until one host has
            // accepted a connection.
            if (!reader.hasMoreMessages() && !(options.tracedConnection && !_connectedOnce))
                break;
            host = next;
        }
    } catch (const QueuePausedException&) {
        // Stops the walk; the expired recipients are still bounced.
    } catch (const RateLimitException&) {
    } catch (const Exception&) {
        // This path passes by the release below, and deliverEmail asserts at its end that no
        // permit is left.
        releasePermit();
        throw;
    }
    releasePermit();
}

void SMTPDeliveryAgent::deliverToHost(const Mailhost* host, QueueReader& reader, const Options& options)
{
    if (_smtp.isConnected())
        AssertionError::raise("`!_smtp.isConnected()' false", "src/SMTPDeliveryAgent", 355);
    Ptr<VirtualMta const> vmta = reader.getVirtualMta();
    SMTPHost source = pickLocalHost(vmta);
    int addressIndex = 0;
    int sentOnConnection = 0;
    Ptr<OutboundEmail> email;
    try {
        // A traced connection is opened before a message is asked for, so it is attempted even
        // when the queue is empty.
        if (options.tracedConnection && !connectToHost(source, host, addressIndex, options)) {
            closeIfConnected();
            return;
        }
        // Flag 1 waits for the message rate without counting; updateMsgRate counts further down,
        // once there is a connection, so a message that could not be sent does not use up the
        // rate.
        while ((email = reader.getEmail(options.maxRcptPerMessage, 1))) {
            // A limit of 0 means no limit, as the count must be above 0 to match. With a limit of
            // 2, the third message closes the connection, takes a newly picked local host and
            // starts the count again.
            if (sentOnConnection > 0 && sentOnConnection == options.maxMsgPerConnection) {
                if (_smtp.isConnected()) {
                    _smtp.close();
                    source = pickLocalHost(vmta);
                }
                sentOnConnection = 0;
            }
            // A true result skips connecting and sending, but the message is still committed
            // below.
            if (!failDueToBadSource(email, source)) {
                closeIfOutOfStep();
                if (!_smtp.isConnected() && !connectToHost(source, host, addressIndex, options)) {
                    // The variable is cleared before the commit, so that the handlers below do not
                    // commit the message a second time if the commit throws. The same is done
                    // after a normal delivery.
                    Ptr<OutboundEmail> unsent = email;
                    email = nullptr;
                    reader.commit(unsent);
                    // No address of this host is usable or no permit was given; the messages left
                    // are for the next host.
                    break;
                }
                reader.updateMsgRate();
                deliver(email);
                ++sentOnConnection;
            }
            Ptr<OutboundEmail> done = email;
            email = nullptr;
            reader.commit(done);
            // Expiry is looked at only between messages and while more are waiting. With an
            // interval of 60, a long delivery can delay the check beyond 60 seconds, and the next
            // one is counted from now.
            if (reader.hasMoreMessages() && _nextExpiryCheck <= BinaryTime::now()) {
                reader.bounceExpired(_lastError, Ptr<ExtraAcctInfo>(_connectInfo));
                _nextExpiryCheck = options.expiryCheckInterval < 0
                                       ? BinaryTime::infinite()
                                       : BinaryTime::nowPlusSeconds(options.expiryCheckInterval);
            }
        }
    } catch (const RateLimitException& e) {
        signalRateLimitException(e);
        // Non-null only if the failure came between taking the message and committing it; the
        // reader must get it back either way.
        if (email)
            reader.commit(email);
        closeIfConnected();
        // Rethrown to stop the host walk, since another host would meet the same limit.
        throw;
    } catch (const Exception& e) {
        if (email)
            reader.commit(email);
        closeIfConnected();
        // Returning normally lets connectAndDeliver go on to the next host.
        if (endsHostOnly(e))
            return;
        throw;
    }
    closeIfConnected();
}

bool SMTPDeliveryAgent::connectToHost(const SMTPHost& source, const Mailhost* host, int& addressIndex,
                                      const Options& options)
{
    // The permit of an earlier connection is given back before a new one is asked for, so at most
    // one is held.
    releasePermit();
    try {
        _permit = acquirePermit(source.address, host->_name);
    } catch (const PermitUnavailableException& e) {
        String text(SSTR("Unable to connect: "));
        text.append(e.getMessage());
        signalNonIOConnectError(text, source, getRemoteHost(host, addressIndex, options));
        return false;
    }
    for (;;) {
        // Addresses are used up to the first empty slot. The index belongs to the caller, so a
        // later reconnect starts at the address last used and does not go back to those that
        // failed.
        if (addressIndex > 4 || host->_addresses.get(addressIndex).address == 0)
            return false;
        // With 2 attempts and 3 addresses, up to 6 connects are made, each counted in the connect
        // rate. A failure that is not rethrown below moves on to the next attempt.
        for (int attempt = 0; attempt < options.connectionAttempts; ++attempt) {
            SMTPHost remote = getRemoteHost(host, addressIndex, options);
            updateConnectRate();
            try {
                _smtp.connect(source, remote, timeoutMilliseconds(options.connectTimeout));
                resetLastError();
                _connectedOnce = true;
                // The permit stays held for the connection; it is released by the next
                // connectToHost or at the end of the host walk.
                return true;
            } catch (const SocketTimeoutException& e) {
                connectFailed(e, source, remote);
            } catch (const ConnectException& e) {
                connectFailed(e, source, remote);
            } catch (const BindException& e) {
                // A source address that cannot be bound (gone, not local)
                // fails the attempt like a refused connection.
                connectFailed(e, source, remote);
            } catch (const InterruptedIOException& e) {
                signalConnectError(e, source, remote);
                throw;
            } catch (const Smtp420GreetingException& e) {
                // Not rethrown, unlike the service failures below, so the remaining attempts and
                // addresses are still tried.
                hostFailed(e.getReportData(), e, source, remote);
            } catch (const SMTPServiceUnavailableException& e) {
                hostFailed(e.getReportData(), e, source, remote);
                throw;
            } catch (const SMTPServiceDeniedException& e) {
                // The option decides how far a refusal in the greeting reaches: with it the whole
                // queue is bounced, without it the refusal becomes a 4.3.2 failure that ends this
                // host only.
                if (options.bounceUpon5xxGreeting) {
                    _connectInfo = new ConnectExtraInfo(source.address, remote.address);
                    signalError(e, source, remote);
                    throw;
                }
                ReportData status(kServiceDenied, e.getRemoteHost(), e.getReply());
                hostFailed(status, e, source, remote);
                // The change of type matters: endsHostOnly accepts this exception, while the one
                // caught would reach deliverEmail and bounce the queue.
                throw SMTPServiceUnavailableException(e.getReply(), e.getRemoteHost(), status);
            } catch (const SMTPProtocolException& e) {
                hostFailed(ReportData(kProtocolError, e.getRemoteHost(), e.getReplyLine()), e, source, remote);
                throw;
            } catch (const BounceQueueException& e) {
                // The addresses are set without touching _lastError, because the bounce takes its
                // status from the exception.
                _connectInfo = new ConnectExtraInfo(source.address, remote.address);
                signalError(e, source, remote);
                throw;
            } catch (const SkipMxException& e) {
                hostFailed(e.getReportData(), e, source, remote);
                throw;
            } catch (const IOException& e) {
                hostFailed(ReportData(kConnectionLost, remote.toString(), StringDsc()), e, source, remote);
            }
        }
        ++addressIndex;
    }
}

// Returning normally does not mean the message was sent: failures of the message or the connection
// are absorbed here, and the caller commits the message and goes on, reconnecting if needed. What
// is rethrown ends the host or the queue run.
void SMTPDeliveryAgent::deliver(const Ptr<OutboundEmail>& email)
{
    logDeliveryAttempt(email);
    // A failure of the open connection: recorded, told, written as a "tq"
    // record; the connection is closed.
    auto connectionFailed = [this](const ReportData& status, const Exception& e) {
        // The hosts are read while the connection is still open, so the close must come last.
        hostFailed(status, e, _smtp.getLocalHost(), _smtp.getRemoteHost());
        _smtp.close();
    };
    auto lost = [this] { return ReportData(kConnectionLost, _smtp.getRemoteHost().toString(), StringDsc()); };
    try {
        _smtp.send(email);
        return;
    } catch (const TooManyRecipientErrorsException& e) {
        // Only signalled: it leaves _lastError alone and writes no transient record, as the
        // handler for spool file errors below does.
        signalError(e, _smtp.getLocalHost(), _smtp.getRemoteHost());
        _smtp.close();
    } catch (const SocketTimeoutException& e) {
        connectionFailed(lost(), e);
    } catch (const InterruptedIOException& e) {
        signalError(e, _smtp.getLocalHost(), _smtp.getRemoteHost());
        _smtp.close();
        // The interruption must reach deliverEmail, which ends the run.
        throw;
    } catch (const SMTPServiceUnavailableException& e) {
        connectionFailed(e.getReportData(), e);
        throw;
    } catch (const SMTPProtocolException& e) {
        connectionFailed(ReportData(kProtocolError, e.getRemoteHost(), e.getReplyLine()), e);
        throw;
    } catch (const BounceQueueException& e) {
        // Both hosts are taken before the close, and the status for the bounce stays in the
        // exception.
        SMTPHost local = _smtp.getLocalHost(), remote = _smtp.getRemoteHost();
        _connectInfo = new ConnectExtraInfo(local.address, remote.address);
        signalError(e, local, remote);
        _smtp.close();
        throw;
    } catch (const SkipMxException& e) {
        connectionFailed(e.getReportData(), e);
        throw;
    } catch (const SpoolFileIOException& e) {
        // A failure to read the message's own file is handled ahead of the general IOException, so
        // that it is not recorded as a lost connection to the remote host.
        signalError(e, _smtp.getLocalHost(), _smtp.getRemoteHost());
        _smtp.close();
    } catch (const IOException& e) {
        connectionFailed(lost(), e);
    } catch (const InterruptedException&) {
        // Keeps an interruption from falling into the handler below, which would treat it as an
        // error of this message and let the run go on.
        throw;
    } catch (const std::exception& e) {
        // An error of this message alone: the sender failed it for this
        // attempt and closed the connection; the next message goes on.
        signalMessageError(exceptionText(e), _smtp.getLocalHost(), _smtp.getRemoteHost());
        _smtp.close();
    }
}
