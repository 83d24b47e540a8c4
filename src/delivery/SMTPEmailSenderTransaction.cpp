// One mail transaction of SMTPEmailSender: RSET after a failed message, MAIL,
// RCPT, DATA or BDAT, pipelining and the judgement of every reply.
#include "delivery/SMTPEmailSender.h"

#include "delivery/Delivery.h"
#include "delivery/SmtpOutcomeExceptions.h"
#include "delivery/SmtpSinkAcctInfo.h"
#include "lang/Thread.h"
#include "net/Xtext.h"
#include "spool/SpoolFile.h"

namespace {

// Each code packs class, subject and detail into one byte each: 5.1.7 is 0x05010700. The lowest
// byte is zero except in Status_4_0_0_v1, which stays distinct from plain 4.0.0 that way.
constexpr unsigned Status_2_0_0 = 0x02000000u;
constexpr unsigned Status_4_0_0 = 0x04000000u;
constexpr unsigned Status_4_0_0_v1 = 0x04000001u;
constexpr unsigned Status_4_3_0 = 0x04030000u;
constexpr unsigned Status_4_3_2 = 0x04030200u;
constexpr unsigned Status_5_0_0 = 0x05000000u;
constexpr unsigned Status_5_1_1 = 0x05010100u;
constexpr unsigned Status_5_1_7 = 0x05010700u;
constexpr unsigned Status_5_2_2 = 0x05020200u;
constexpr unsigned Status_5_5_4 = 0x05050400u;

// A value that can stand in a command line without ending it or starting
// another parameter: no control byte or DEL anywhere. In a path, a blank or
// ">" only inside a closed quoted string (a quoted local part such as
// "a b"@x). A parameter ends at a blank, so it holds no blank; ">" and
// quotes in it are plain xtext.
bool safeInCommand(const StringDsc& value, bool path)
{
    // Tracks whether the scan is inside a quoted string of a path: in "a b"@x the first quote sets
    // it, the blank passes and the second quote clears it, while a b@x is refused at its blank.
    bool quoted = false;
    for (int i = 0; i < value.length; ++i) {
        // Read as unsigned, because a byte from 0x80 up would be negative as a signed char and
        // would be refused as a control character.
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7F || (c == ' ' && !path))
            return false;
        if (!path)
            continue;
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ') {
            if (!quoted)
                return false;
        } else if (c == '>') {
            if (!quoted)
                return false;
        } else if (c == '\\' && quoted) {
            // A quoted pair: the next byte is taken as it is, if safe.
            if (++i == value.length)
                return false;
            // Consuming the pair here keeps an escaped quote from toggling the state: in "a\"b"
            // only the last quote closes the string.
            unsigned char next = static_cast<unsigned char>(value[i]);
            if (next < 0x20 || next == 0x7F)
                return false;
        }
    }
    // A string left open is refused, since the ">" that the caller appends would then count as
    // part of it.
    return !quoted;
}

}  // namespace

// Notes one more reply owed per chunk. The flag always belongs to the newest chunk;
// handleBdatReply needs both values to recognise the reply that ends the message.
void SMTPEmailSender::SenderChunkCounter::addChunk(bool last)
{
    ++_sender->_bdatRepliesPending;
    _sender->_lastChunkSent = last;
}

void SMTPEmailSender::throw421ServiceUnavailable()
{
    throw SMTPServiceUnavailableException(_reply, remoteHost(), reportFromReply(Status_4_3_2));
}

void SMTPEmailSender::beginFinalReply()
{
    // The flag goes up before the check. In the other order, an interruption landing between the
    // two would not be deferred and could strike after the end of the data had left.
    setAwaitingFinalReply(true);
    // An interruption that came before this point still cancels, before the
    // end of the data leaves; later ones are deferred until the reply.
    Thread::checkForIOInterruption();
}

// Undoes the longer limits of the content phase, so that the next command is again bound by the
// command time-out. Paths that throw skip this, because send aborts the connection for them.
void SMTPEmailSender::resetTimeouts()
{
    setReadTimeout(_commandTimeout);
    _socket.setWriteTimeout(_commandTimeout);
}

// Must run before _email is cleared. It also works after an abort, since SMTPSocket keeps its
// hosts when it closes. The size stays -1 when no content was sent to its end.
void SMTPEmailSender::attachSinkInfo()
{
    if (!_email)
        return;
    const SMTPHost& local = _socket.getLocalHost();
    const SMTPHost& remote = _socket.getRemoteHost();
    _email->setSinkAcctInfo(
        Ptr<ExtraAcctInfo>(new SmtpSinkAcctInfo(_messageSize, local.address, remote.address, _esmtp, _esmtpUsed)));
}

// Runs one transaction: RSET if needed, MAIL, the recipients through sendRecipient, then the
// content. Each handler first settles the fate of the message, then aborts the connection,
// attaches the sink data, drops _email and rethrows. Only the check for an open connection throws
// before any of this.
void SMTPEmailSender::send(const Ptr<OutboundEmail>& email)
{
    _messageSize = -1;
    if (!_connected)
        throw IllegalStateException(SSTR("SMTP service not available"));
    // Passed by reference into the content methods, so the handlers below can still read it after
    // those methods have thrown.
    bool inDataPhase = false;
    try {
        _email = email;
        // Sent and answered on its own even when pipelining: syncPipeline has already removed the
        // read callback, and no counter stands for this reply.
        if (_resetNeeded) {
            _socket.sendCommand(SSTR("RSET"));
            readReply(true);
            if (_serviceUnavailableOn421 && replyStartsWith("421"))
                throw421ServiceUnavailable();
            if (!replyStartsWith("2"))
                throwProtocol(SSTR("Unexpected reply code to RSET command"));
            _resetNeeded = false;
        }
        beginEmail();
        if (!email->failed()) {
            setState(StateRcpt);
            email->sendRecipients(*this);
        }
        // A message can fail while replies to its pipelined commands are still on the way. They
        // are drained in the other branch, or the next message would take them for its own.
        if (!email->failed())
            sendContent(inDataPhase);
        else
            syncPipeline();
        // A failed message may leave a transaction open at the server, so the next send clears it
        // first. An accepted one has been ended by its final reply.
        _resetNeeded = email->failed();
    } catch (const DataTerminationTimeoutException&) {
        // The assumed delivery is recorded as relayed, but the exception still goes on because the
        // connection is lost. A message that an earlier chunk reply has already failed keeps that
        // failure.
        if (!email->failed()) {
            email->setDeliveryType(ReportActionRelayed,
                                   ReportData::orvnDiag(Status_2_0_0, SSTR("data termination timeout"), remoteHost()),
                                   (_esmtp & Esmtp::Dsn) == 0);
            addToStats(email->getSuccRcptsCount(), 1, _messageSize);
        }
        abortConnection();
        attachSinkInfo();
        _email = nullptr;
        throw;
    } catch (const SpoolFileIOException& e) {
        email->failDelivery(ReportData::orvnDiag(Status_4_0_0_v1, e.toString()));
        abortConnection();
        attachSinkInfo();
        _email = nullptr;
        throw;
    } catch (const IOException& e) {
        // The hook runs before the message and the connection are aborted, so it still sees the
        // message as the failure left it.
        if (inDataPhase)
            handleExceptionInContent(email, e, _maskedGreeting);
        email->abortDelivery();
        abortConnection();
        attachSinkInfo();
        _email = nullptr;
        throw;
    } catch (const InterruptedException&) {
        // A stop: the message is not known to stand at the exchanger, so no
        // recipient counts as accepted.
        email->abortDelivery();
        abortConnection();
        attachSinkInfo();
        _email = nullptr;
        throw;
    } catch (const std::exception& e) {
        // Anything else failed with this message (its content could not be
        // made): a transient failure of the message, or a lasting one for a
        // merged copy past its bound; the session, cut where it stood before
        // the end of the data, is closed.
        email->failDelivery(contentFailureReport(e, Status_4_3_0, exceptionText(e)));
        abortConnection();
        attachSinkInfo();
        _email = nullptr;
        throw;
    }
    attachSinkInfo();
    _email = nullptr;
    setState(StateIdle);
}

// Builds and sends MAIL. Both refusals below come before anything is sent, so no reply is owed for
// them and the pending counters stay at zero.
void SMTPEmailSender::beginEmail()
{
    setState(StateMail);
    _rcptRepliesPending = 0;
    _bdatRepliesPending = 0;
    _mailReplyPending = false;
    _lastChunkSent = false;

    String originator = _email->getOriginator();
    if (!safeInCommand(originator, true)) {
        _email->failDelivery(ReportData::orvnDiag(
            Status_5_1_7, SSTR("originator refused: it holds a blank, \">\" or control character")));
        return;
    }
    // An empty originator gives "MAIL FROM:<>", the null sender used for delivery reports.
    String command(SSTR("MAIL FROM:<"));
    command.append(originator).append('>');
    if ((_esmtp & Esmtp::EightBitMime) && !_ignore8bitmime) {
        int bodyType = _email->getBodyType();
        if (bodyType == 0)
            command.append(SSTR(" BODY=7BIT"));
        else if (bodyType == 1)
            command.append(SSTR(" BODY=8BITMIME"));
    }
    if (_esmtp & Esmtp::Dsn) {
        int returnType = _email->getReturnType();
        // Bit 0x80 says that a return type was given and the low bits say which: 0x80 gives
        // RET=FULL, 0x81 gives RET=HDRS, and 0x00 adds nothing.
        if (returnType & 0x80) {
            if ((returnType & 0x7F) == 0)
                command.append(SSTR(" RET=FULL"));
            else if ((returnType & 0x7F) == 1)
                command.append(SSTR(" RET=HDRS"));
        }
        String envid = _email->getEnvelopeId();
        if (!envid.isEmpty()) {
            if (!safeInCommand(envid, false)) {
                _email->failDelivery(ReportData::orvnDiag(
                    Status_5_5_4, SSTR("envelope id refused: it holds a blank, \">\" or control character")));
                return;
            }
            command.append(SSTR(" ENVID=")).append(envid);
        }
    }
    // The empty value means that this client does not vouch for who first submitted the message.
    if (_authenticated)
        command.append(SSTR(" AUTH=<>"));
    if (_esmtp & Esmtp::Submitter) {
        String pra = _email->getPRA();
        // Xtext writes a blank as +20, so this value cannot end the parameter and needs no
        // safeInCommand check.
        if (!pra.isEmpty())
            command.append(SSTR(" SUBMITTER=")).append(Xtext::encode(pra));
    }
    _socket.sendCommand(command);
    // Set before the callback is installed, so that the first reply to arrive is matched to MAIL.
    // The callback then takes replies in while further commands go out.
    _mailReplyPending = true;
    if (!_pipelining) {
        readReply(true);
        handleMailReply();
    } else {
        _socket.setReadCallback(&SMTPEmailSender::readCallback, this);
    }
}

// Judges the reply held in _reply. A 4xx or 5xx fails the whole message, and sendRecipient then
// sends nothing more. Without the 421 option, a 421 is an ordinary transient failure.
void SMTPEmailSender::handleMailReply()
{
    OV_ASSERT(_email && _mailReplyPending);
    _mailReplyPending = false;
    if (replyStartsWith("2"))
        return;
    if (replyStartsWith("4")) {
        if (_serviceUnavailableOn421 && replyStartsWith("421"))
            throw421ServiceUnavailable();
        _email->failDelivery(reportFromReply(Status_4_0_0));
    } else if (replyStartsWith("5")) {
        _email->failDelivery(reportFromReply(Status_5_0_0));
    } else {
        throwProtocol(SSTR("Unexpected reply code to MAIL command"));
    }
}

// Called back by the message for its recipients. Replies are tied to recipients by order alone:
// after three RCPT commands, the replies 250, 550, 250 become ack, nak, ack. When pipelining, a
// reply read in between can fail the message, and the remaining recipients are then skipped.
void SMTPEmailSender::sendRecipient(const OutboundEmail::Rcpt& rcpt)
{
    if (_email->failed())
        return;
    String command(SSTR("RCPT TO:<"));
    command.append(rcpt.getAddress()).append('>');
    if (_esmtp & Esmtp::Dsn) {
        const StringDsc& orcpt = rcpt.getOriginalRecipient();
        if (!orcpt.isEmpty()) {
            if (!safeInCommand(orcpt, false)) {
                // Refused here, in its turn: every earlier reply is judged
                // first so that the answers stay matched in order.
                processPendingReplies(true);
                // The replies just read may have failed the whole message, in which case no single
                // recipient is refused. This local refusal does not count towards the recipient
                // failure limit.
                if (!_email->failed())
                    _email->nakNextRecipient(ReportData::orvnDiag(
                        Status_5_5_4, SSTR("ORCPT refused: it holds a blank, \">\" or control character")));
                return;
            }
            command.append(SSTR(" ORCPT=")).append(orcpt);
        }
        // The low bits pick the words in the order of the table: 5 gives NOTIFY=SUCCESS,DELAY, and
        // zero with NotifyGiven set gives NOTIFY=NEVER.
        int notify = rcpt.getNotifyWhen();
        if (notify & OutboundEmail::NotifyGiven) {
            if ((notify & 0x7F) == 0) {
                command.append(SSTR(" NOTIFY=NEVER"));
            } else {
                static const char* const words[] = {"SUCCESS", "FAILURE", "DELAY"};
                bool first = true;
                for (int bit = 0; bit < 3; ++bit) {
                    if ((notify & (1 << bit)) == 0)
                        continue;
                    command.append(first ? SSTR(" NOTIFY=") : SSTR(",")).append(words[bit]);
                    first = false;
                }
            }
        }
    }
    _socket.sendCommand(command);
    ++_rcptRepliesPending;
    if (!_pipelining) {
        readReply(true);
        handleRcptReply();
    }
}

// The specific codes must be tested before their class: 421 before 4, and 552 and 553 before 5. A
// 421 concerns the session and not one address, so it fails the whole message even when the option
// is off.
void SMTPEmailSender::handleRcptReply()
{
    OV_ASSERT(_email && _rcptRepliesPending > 0);
    --_rcptRepliesPending;
    if (replyStartsWith("2")) {
        _email->ackNextRecipient();
    } else if (replyStartsWith("421")) {
        if (_serviceUnavailableOn421)
            throw421ServiceUnavailable();
        _email->failDelivery(reportFromReply(Status_4_0_0));
    } else if (replyStartsWith("4")) {
        handleRecipientFailure(Status_4_0_0);
    } else if (replyStartsWith("552")) {
        handleRecipientFailure(Status_5_2_2);
    } else if (replyStartsWith("553") && _invalidMailboxOn553) {
        handleRecipientFailure(Status_5_1_1);
    } else if (replyStartsWith("5")) {
        handleRecipientFailure(Status_5_0_0);
    } else {
        throwProtocol(SSTR("Unexpected reply code to RCPT command"));
    }
}

// The recipient's report is recorded before the limit is tested, so it is kept when this throws.
// With a limit of 3 the third failure throws, with 0 the first one does, and a negative limit
// switches the counting off.
void SMTPEmailSender::handleRecipientFailure(unsigned status)
{
    _email->nakNextRecipient(reportFromReply(status));
    if (_maxRecipientFailures >= 0 && ++_recipientFailures >= _maxRecipientFailures)
        throw TooManyRecipientErrorsException(_maxRecipientFailures);
}

void SMTPEmailSender::handleBdatReply()
{
    OV_ASSERT(_email && _bdatRepliesPending > 0);
    --_bdatRepliesPending;
    // Only the last outstanding reply after the last chunk completes the message. With three
    // chunks sent, the replies bring the count to 2, 1 and 0, and only the third is complete. A
    // count of zero between chunks is not the end.
    judgeContentReply(_lastChunkSent && _bdatRepliesPending == 0, SSTR("Unexpected reply code to BDAT command"));
}

void SMTPEmailSender::judgeContentReply(bool complete, const StringDsc& unexpected)
{
    if (replyStartsWith("2")) {
        if (complete)
            endOfDataAccepted();
    } else if (replyStartsWith("4")) {
        if (_serviceUnavailableOn421 && replyStartsWith("421"))
            throw421ServiceUnavailable();
        // The first failure stands. Once a chunk is refused, the replies to later chunks are often
        // errors as well and must not replace the report of the real cause.
        if (!_email->failed())
            _email->failDelivery(reportFromReply(Status_4_0_0));
    } else if (replyStartsWith("5")) {
        if (!_email->failed())
            _email->failDelivery(reportFromReply(Status_5_0_0));
    } else {
        throwProtocol(unexpected);
    }
}

void SMTPEmailSender::endOfDataAccepted()
{
    _email->setDeliveryType(ReportActionRelayed, ReportData(Status_2_0_0, remoteHost(), _reply),
                            (_esmtp & Esmtp::Dsn) == 0);
}

// Matches replies in the order the commands went out: MAIL, then RCPT, then BDAT. Without waiting
// it stops when no reply is ready; with waiting it reads until nothing is owed. RSET and DATA have
// no counter, so their replies are left for the code that sent them.
void SMTPEmailSender::processPendingReplies(bool wait)
{
    while (_mailReplyPending || _rcptRepliesPending > 0 || _bdatRepliesPending > 0) {
        if (!readReply(wait))
            return;
        if (_mailReplyPending)
            handleMailReply();
        else if (_rcptRepliesPending > 0)
            handleRcptReply();
        else
            handleBdatReply();
    }
}

void SMTPEmailSender::checkInStep()
{
    if (!_connected)
        return;
    StringDsc line;
    try {
        // The read catches a whole line and the buffer count catches the start of one. In the
        // second case the exception carries an empty line.
        if (!_socket.recvCommandLine(line, false) && _socket.getSocket()->getHandle()->inputBuffered() == 0)
            return;
    } catch (const InterruptedIOException&) {
        // This handler has to come first, or the one below would swallow the interruption.
        throw;
    } catch (const IOException&) {
        // A closed or broken connection shows at the next command.
        return;
    }
    throw SMTPProtocolException(remoteHost(), SSTR("Reply received while none was awaited"), line);
}

void SMTPEmailSender::readCallback(void* sender)
{
    static_cast<SMTPEmailSender*>(sender)->processPendingReplies(false);
}

// Brings the dialogue back into step, so that the next reply belongs to the next command. Without
// pipelining every reply has been read at once and nothing is left to do.
void SMTPEmailSender::syncPipeline()
{
    if (!_pipelining)
        return;
    processPendingReplies(true);
    _socket.setReadCallback(nullptr, nullptr);
}

void SMTPEmailSender::sendContent(bool& inDataPhase)
{
    setState(StateData);
    // BDAT needs pipelining here because its chunk replies are collected only by the read callback
    // and syncPipeline, and neither works without it.
    if ((_esmtp & Esmtp::Chunking) && !_ignoreChunking && _pipelining)
        sendBdat(inDataPhase);
    else
        sendData(inDataPhase);
}

void SMTPEmailSender::sendData(bool& inDataPhase)
{
    // DATA goes out behind the pipelined commands and before their replies are read, which saves a
    // round trip. Its own reply comes last, after syncPipeline has taken the others.
    _socket.sendCommand(SSTR("DATA"));
    syncPipeline();
    readReply(true);
    if (replyStartsWith("4")) {
        if (_serviceUnavailableOn421 && replyStartsWith("421"))
            throw421ServiceUnavailable();
        _email->failDelivery(reportFromReply(Status_4_0_0));
        return;
    }
    if (replyStartsWith("5")) {
        _email->failDelivery(reportFromReply(Status_5_0_0));
        return;
    }
    // Only 354 (3xx) lets the content go: a 2xx is a reply to an earlier
    // command, so the session is out of step.
    if (!replyStartsWith("3"))
        throwProtocol(SSTR("Unexpected reply code to DATA command"));

    inDataPhase = true;
    _socket.setWriteTimeout(_dataBlockTimeout);
    // The server may accept DATA although a reply read after it was sent has failed the message.
    // The content is then held back and only the final dot goes out, to leave the data phase.
    if (!_email->failed()) {
        DotEscapingOutputStream out(_socket);
        _email->sendContent(out);
        // The final dot must stand on a line of its own, even when the content lacks a closing
        // line end.
        out.endLastLine();
        _messageSize = out.getByteCount();
    }
    // Pushes the content out first, so that the final dot does not share a write with it.
    if (_maskedGreeting)
        _socket.flush();
    beginFinalReply();
    _socket.sendCommand(SSTR("."));
    setReadTimeout(_dataTerminationTimeout);
    try {
        readReply(true);
    } catch (const SocketTimeoutException&) {
        if (_assumeDeliveryUponDataTerminationTimeout)
            throw DataTerminationTimeoutException();
        throw;
    }
    // Both flags drop once the reply is in and before it is judged. A 421 or a malformed reply is
    // therefore not reported as an interruption of the content, whereas a failed read leaves
    // inDataPhase set for send.
    setAwaitingFinalReply(false);
    inDataPhase = false;

    judgeContentReply(true, SSTR("Unexpected reply code to DATA content"));
    resetTimeouts();
    if (!_email->failed())
        addToStats(_email->getSuccRcptsCount(), 1, _messageSize);
}

void SMTPEmailSender::sendBdat(bool& inDataPhase)
{
    // BDAT has no go-ahead like the 354 of DATA, so the fate of MAIL and all recipients must be
    // known before any content leaves.
    syncPipeline();
    if (_email->failed())
        return;
    _socket.setWriteTimeout(_dataBlockTimeout);
    // Installed again because syncPipeline removed it; chunk replies can now be taken in while
    // later chunks go out.
    _socket.setReadCallback(&SMTPEmailSender::readCallback, this);
    inDataPhase = true;
    SenderChunkCounter counter(this);
    {
        ChunkingOutputStream out(_socket, counter, chunkSize);
        _email->sendContent(out);
        beginFinalReply();
        out.signalEnd();
        _messageSize = out.getByteCount();
    }
    _socket.flush();
    setReadTimeout(_dataTerminationTimeout);
    try {
        syncPipeline();
    } catch (const SocketTimeoutException&) {
        // Delivery is assumed only when the final reply alone is missing. With two outstanding, an
        // earlier chunk is unconfirmed as well.
        if (_bdatRepliesPending == 1 && _assumeDeliveryUponDataTerminationTimeout)
            throw DataTerminationTimeoutException();
        throw;
    }
    setAwaitingFinalReply(false);
    inDataPhase = false;
    resetTimeouts();
    if (!_email->failed())
        addToStats(_email->getSuccRcptsCount(), 1, _messageSize);
}
