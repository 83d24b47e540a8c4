/*
 * Runs the server side of one SMTP connection at a time: process() greets the client, passes each
 * line to processLine() and recycles the object at the end. The handlers lead _state from an idle
 * state through the recipient phase to DATA, BDAT or XPRT, and reset() takes it back to idle.
 * Content goes through _guard, which counts bytes and holds back storage errors, then into _fork
 * (header filter and verifiers) or, for merge messages, straight into _writer. finishReception()
 * closes the spool file, queues the recipients and acknowledges. A refused command leaves its
 * handler as an exception carrying the reply code.
 */
#include "smtp/SmtpProcessor.h"

#include <cerrno>
#include <memory>

#include "acct/XmlTreeAccountingProcessor.h"
#include "config/ResourceLender.h"
#include "dk/AuthResult.h"
#include "dk/SenderIdChecker.h"
#include "lang/Exception.h"
#include "lib/status.h"
#include "runtime/TrafficStats.h"
#include "spool/SpoolFormat.h"

namespace {

// This setting value is a keyword, not the name of a virtual MTA: chooseHostname() then looks one
// up by the local address of the connection.
bool isByAddress(const StringDsc& name) { return name.equalsIgnoreCase(SSTR("by-smtp-source-ip")); }

SMTPOutOfSequenceException outOfSequence()
{
    return SMTPOutOfSequenceException(SSTR("503 5.5.1"), SSTR("command out of sequence"));
}

// The client's extra receipt fields.
class SmtpInExtraAcctInfo : public ExtraAcctInfo {
public:
    SmtpInExtraAcctInfo(IpAddress source, IpAddress destination) : _source(source), _destination(destination) {}

    // Length and content must agree here: zero bytes announced, none written. The two addresses go
    // out through writeNewAcct().
    int getAcctLength() const override { return 0; }
    void writeAcct(BinaryWriter&) const override {}
    void writeNewAcct(AccountingProcessor& p) const override
    {
        p.procString(SSTR("rcvSourceIp"), _source.toString());
        p.procString(SSTR("rcvDestinationIp"), _destination.toString());
    }

private:
    IpAddress _source;
    IpAddress _destination;
};

}  // namespace

// ---------------------------------------------------------------- adapters

void SmtpProcessor::MessageAdapter::setSize(int64_t size)
{
    // Refuses by the size the client declares, before any data is sent. The bound comes from the
    // same messageSizeLimit() that DataGuard::start() uses, so declared and counted sizes meet the
    // same limit.
    if (size > static_cast<int64_t>(SpoolFormat::messageSizeLimit(_maxSize)))
        throw MessageTooLargeException(size);
}

void SmtpProcessor::MessageAdapter::setMerge()
{
    _writer.setMailmerge(true);
    _writer.setMailmergeVersion(_version);
}

void SmtpProcessor::MessageAdapter::setMailmergeVersion(int version)
{
    if (version != 1 && version != 2)
        throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), SSTR("invalid protocol version"));
    // Remembered as well as written, so that the order of parameters does not matter: if
    // setMerge() comes later, it writes this version again and not the configured default.
    _version = version;
    _writer.setMailmergeVersion(version);
}

// --------------------------------------------------------------- DataGuard

void SmtpProcessor::DataGuard::start(LineWriter& target, uint32_t limit)
{
    // Drops the count and any failure of the previous message, which would otherwise stop this one
    // at once. The target is borrowed and must outlive the writes.
    clear();
    _target = &target;
    _limit = SpoolFormat::messageSizeLimit(limit);
}

void SmtpProcessor::DataGuard::clear()
{
    _target = nullptr;
    _limit = 0;
    _size = 0;
    _tooLarge = false;
    _failure = String();
    _failureStatus = 0;
}

// Counts first and decides afterwards, so the block that crosses the limit is counted but not
// stored. With a limit of 100 and 90 bytes so far, 10 more are taken, while 20 more bring the
// count to 110 and set _tooLarge.
bool SmtpProcessor::DataGuard::admit(int64_t bytes)
{
    _size += bytes;
    if (_size > static_cast<int64_t>(_limit))
        _tooLarge = true;
    return !stopped();
}

void SmtpProcessor::DataGuard::store(bool line, const StringDsc& text)
{
    // An exception that escaped from here would unwind the socket reader in the middle of the
    // client's data, and the remainder would then be read as commands. Other exception types than
    // the two below do pass through.
    try {
        if (line)
            _target->writeln(text);
        else
            _target->write(text);
    } catch (const SpoolFileIOException& e) {
        // The rest of the data is still read, through the same readers, and
        // dropped; the failure is answered at its end.
        _failure = e.toString();
        // The status travels beside the text, and the text is also the flag: finishGuarded(),
        // handleXprt() and receiveChunk() see a failure by failure() not being empty.
        _failureStatus = e.getStatus();
    } catch (const MessageTooLargeForSpoolException&) {
        // What the filters stored grew past the bound: refused as too large.
        _tooLarge = true;
    }
}

void SmtpProcessor::DataGuard::write(const StringDsc& text)
{
    // Once stopped, further text is not even counted, so _size stays at the value it had when
    // storing ended.
    if (!stopped() && admit(text.length))
        store(false, text);
}

// An empty line thus counts 2 bytes. The cast comes before the addition so that the sum is made in
// 64 bits.
void SmtpProcessor::DataGuard::writeln(const StringDsc& text)
{
    // A stored line ends with CR LF.
    if (!stopped() && admit(static_cast<int64_t>(text.length) + 2))
        store(true, text);
}

// ------------------------------------------------------------------ engine

SmtpProcessor::SmtpProcessor(SMTPSocket& socket, SpoolFileWriter& writer, Ptr<TraceSink> trace)
    : SmtpSessionBase(socket),
      _writer(writer),
      _dkVerifier(nullptr),
      _dkimVerifier(nullptr),
      _praVerifier(nullptr),
      _pendingRecipient(nullptr),
      _filter(writer),
      _bdatLineSplitter(nullptr),
      _state(StateRecycled),
      _channelClosed(false)
{
    _trace = trace;
    // The filter is the permanent first branch. openMessage() appends verifiers behind it, and
    // reset() truncates to one entry to drop just those.
    _fork.append(_filter);
}

SmtpProcessor::~SmtpProcessor()
{
    deleteVerifiers();
    delete _pendingRecipient;
    delete _bdatLineSplitter;
}

void SmtpProcessor::addToStats(const MessageTraffic&) {}

// With null, finishReception() hands _writer.close() no visitor.
Ptr<RecipientVisitor> SmtpProcessor::newRecipientVisitor() { return nullptr; }

String SmtpProcessor::clientAddress() const { return _socket.getRemoteHost().address.toString(); }

void SmtpProcessor::log(const StringDsc& line)
{
    if (_trace)
        _trace->write(line);
}

// Runs at the start of a connection and again after authentication, because the new configuration
// may name another virtual MTA. If none is found the global hostname serves; _defaultVmta is then
// empty for a lookup by address, but keeps the configured name for a lookup by name.
void SmtpProcessor::chooseHostname()
{
    IpAddress local = _socket.getLocalHost().address;
    const String& setting = _config->defaultVirtualMta.value;
    Ptr<VirtualMta> vmta;
    if (isByAddress(setting)) {
        vmta = _config->getVmtaByAddress(local);
        _defaultVmta = vmta ? String(vmta->getName()->getString()) : String();
    } else {
        _defaultVmta = setting;
        vmta = _config->getSpecificVmta(_defaultVmta);
    }
    _hostname = vmta ? vmta->getHostname(local) : _config->getGlobalHostname(local);
    // Results that claim to come from this host are dropped on reception.
    _filter.setOwnAuthservId(_hostname);
}

String SmtpProcessor::getState() const
{
    // The position of each text is the numeric value of its state, so a new state needs an entry
    // at the matching place. The trailing space separates the text from the client address added
    // below.
    static const char* const texts[] = {"Recycled", "NoHELO ", "Idle ", "MAIL/RCPT ", "XMRG/XDFN/RCPT ",
                                        "DATA ", "BDAT ", "XPRT ", "Cleanup "};
    // A single load, so that the range check and the index use the same value even if the state
    // changes in between.
    int s = _state.load();
    String text(texts[s >= 0 && s <= StateCleanup ? s : 0]);
    if (s != StateRecycled && s >= 0 && s <= StateCleanup)
        text.append(clientAddress());
    return text;
}

// Gives "name (address)", or just "(address)" while the client has not given a name.
String SmtpProcessor::formatSourceMtaName() const
{
    String text(_clientName);
    if (!_clientName.isEmpty())
        text.append(' ');
    text.append('(').append(clientAddress()).append(')');
    return text;
}

void SmtpProcessor::process(Ptr<Config const> config)
{
    setState(StateNoHelo);
    _config = config;
    // While this is set, accepted RCPT and XDFN commands are answered. It is set anew for each
    // connection, as the object is reused and the last client may have left it off.
    _xack = true;
    _authenticated = false;
    _authFailures = 0;
    _clientName = String();
    _ehlo = false;
    _channelClosed = false;
    // Gives the slot back and leaves the engine ready for the next connection.
    auto recycle = [this] {
        if (_lease) {
            returnLease(_lease);
            _lease = nullptr;
        }
        reset();
        // Has to follow reset(), which sets StateIdle.
        setState(StateRecycled);
    };
    try {
        chooseHostname();
        // A client refused here gets its 521 without taking a lease, so it does not use up a slot
        // of the source group.
        if (!_config->smtpService.value) {
            String line(SSTR("Refused SMTP access from "));
            line.append(clientAddress());
            log(line);
            String reply(SSTR("521 "));
            reply.append(_hostname).append(SSTR(" does not accept mail from you (")).append(clientAddress()).append(')');
            sendReply(reply);
        } else {
            // A failed lease is noted here rather than returned on, so that the 421 reply still
            // reaches the flush below.
            bool leased = true;
            try {
                _lease = getLease(_config->sourceGroup.value);
            } catch (const LeaseUnavailableException& e) {
                leased = false;
                String line(SSTR("Unable to handle incoming SMTP connection from "));
                line.append(clientAddress()).append(SSTR(": ")).append(e.getMessage());
                log(line);
                String reply(SSTR("421 "));
                reply.append(_hostname).append(SSTR(" too many connections"));
                sendReply(reply);
            }
            if (leased) {
                String greeting(SSTR("220 "));
                greeting.append(_hostname).append(SSTR(" ESMTP service ready"));
                sendReply(greeting);
                for (;;) {
                    StringDsc line;
                    recvClientLine(line);
                    // handleBdat() sets _channelClosed after closing the socket itself. There is
                    // then nothing left to read, whatever processLine() returned.
                    if (!processLine(line) || _channelClosed)
                        break;
                }
            }
        }
        setState(StateCleanup);
        // Pushes out the last reply, such as the 421 or 521, which may still be buffered.
        _socket.flush();
    } catch (const IOException& e) {
        if (e.getStatus() == StatusLineTooLong) {
            try {
                sendReply(SSTR("500 5.5.0 command line too long"));
                // Half-close and read off what the client still sends, so
                // that the close does not reset the reply away.
                _socket.getSocket()->shutdownOutput();
                // The timeout and the count bound the drain: at most 64 reads asking for 8192
                // bytes each, 512 KiB in all, so a client that keeps sending cannot hold the slot
                // for long. Errors during the drain are swallowed.
                _socket.setReadTimeout(500);
                char* data;
                for (int i = 0; i < 64 && _socket.getSocket()->getBlock(data, 8192) > 0; ++i) {
                }
            } catch (const IOException&) {
            }
        }
        recycle();
        // The inner handler has finished by now, so this rethrows the first IOException and not
        // one from the drain.
        throw;
    } catch (...) {
        // An unexpected failure still recycles.
        recycle();
        throw;
    }
    recycle();
}

// Runs a step of the spool writer; a bad argument is answered 501, a spool
// fault as refuseStorage answers it.
template <class Step>
void SmtpProcessor::spoolStep(Step&& step)
{
    // An SMTPCommandException from the step passes through unchanged; handleRcpt() relies on this
    // for its own refusals.
    try {
        step();
    } catch (const IllegalEmailArgumentException& e) {
        throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), e.getMessage());
    } catch (const SpoolFileIOException& e) {
        refuseStorage(e.toString(), e.getStatus());
    }
}

TransientSystemFailure SmtpProcessor::storageReply(uint32_t status)
{
    // Both replies are in the 4xx range, so the client may try again later. The listed cases are
    // shortages of space or slots; anything else is reported as a local error.
    switch (status) {
    case ENOSPC:
    case EDQUOT:
    case StatusSpoolDiskFull:
    case StatusSpoolNoMoreSlots:
    case StatusSpoolAtMaxRcpts:
        return TransientSystemFailure(SSTR("452 4.3.1"), SSTR("insufficient system storage"));
    default:
        return TransientSystemFailure(SSTR("451 4.3.0"), SSTR("local error in processing"));
    }
}

// Unlike storageFailure(), this does not reset: the transaction stays as it is, and the caller
// decides what becomes of it. handleBdat() needs that to hold a reply back until the last chunk.
void SmtpProcessor::refuseStorage(const StringDsc& text, uint32_t status)
{
    if (_config->logSpoolErrors())
        log(text);
    throw storageReply(status);
}

template <class Add>
void SmtpProcessor::storeRecipient(Add&& add)
{
    // A transient refusal of this recipient alone: those taken stay.
    try {
        add();
    } catch (const MessageTooLargeForSpoolException& e) {
        throw SMTPCommandException(SSTR("452 4.5.3"), e.getMessage());
    } catch (const SpoolFileIOException& e) {
        // Other spool faults go on to the enclosing spoolStep(), which logs them if configured and
        // answers through storageReply().
        if (e.getStatus() != StatusSpoolAtMaxRcpts)
            throw;
        throw SMTPCommandException(SSTR("452 4.5.3"), e.getMessage());
    }
}

void SmtpProcessor::deleteVerifiers()
{
    delete _dkVerifier;
    delete _dkimVerifier;
    delete _praVerifier;
    // Nulled because reset() runs many times on one object, and because addAuthenticationResults()
    // takes null to mean that no such verifier is in use.
    _dkVerifier = _dkimVerifier = _praVerifier = nullptr;
}

// Ends a transaction after success as well as after failure, and is also called when none is open.
// Replies and log lines that need data of the message must be built before it.
void SmtpProcessor::reset()
{
    setState(StateIdle);
    _writer.abort();
    delete _pendingRecipient;
    _pendingRecipient = nullptr;
    _pendingReply = String();
    _mfromResult = nullptr;
    _filter.reset();
    // The verifiers leave _fork before they are deleted, so that it holds no pointers to freed
    // objects.
    _fork.truncate(1);
    deleteVerifiers();
    delete _bdatLineSplitter;
    _bdatLineSplitter = nullptr;
    _guard.clear();
}

void SmtpProcessor::handleRset()
{
    reset();
    sendReply(SSTR("250 2.0.0 reset"));
}

bool SmtpProcessor::handleAuth(const StringDsc& line)
{
    State s = state();
    // Not allowed inside a transaction, because success replaces _config and the hostname, with
    // which an open message was set up.
    if (s != StateNoHelo && s != StateIdle)
        throw outOfSequence();
    return SmtpSessionBase::handleAuth(line);
}

void SmtpProcessor::authenticated(const SmtpUser& user)
{
    // handleMail() accepts this state too, so the client may go on to MAIL without another
    // greeting.
    setState(StateNoHelo);
    _config = _config->getAuthConfig(user.getSource(), _socket.getRemoteHost().address);
    chooseHostname();
}

// -------------------------------------------------------------- addresses

String SmtpProcessor::qualifiedAddress(const StringDsc& text, bool sender)
{
    try {
        EmailAddress address = EmailAddress::fromOutside(text);
        // A bare local part gets the global hostname and not a suffix; the suffix is for addresses
        // that came with a domain. The domain check below runs after this step, so completed
        // domains are checked as well.
        if (!address.hasDomain())
            address.setDomain(_config->getGlobalHostname(_socket.getLocalHost().address));
        else if (_config->autoQualifyDomain.value)
            address.qualifyDomain(_config->getDomainSuffix());
        EmailAddress::checkOutsideDomain(address.getDomain());
        return address.toString();
    } catch (const EmailDomainException& e) {
        String message(SSTR("syntax error in domain ("));
        message.append(e.getMessage()).append(')');
        throw SMTPCommandException(sender ? SSTR("553 5.1.8") : SSTR("553 5.1.2"), message);
    } catch (const EmailAddressException& e) {
        throw SMTPCommandException(sender ? SSTR("553 5.1.7") : SSTR("553 5.1.3"), e.getMessage());
    }
}

// Returns if the recipient may be taken and throws otherwise. A local domain needs a valid local
// recipient, even where relaying is open; any other domain needs permission to relay.
void SmtpProcessor::checkValidRecipient(const EmailAddress& address)
{
    String domain = address.getDomain();
    if (_config->isLocalDomain(domain)) {
        String local = address.getLocalPart();
        // Forms such as user%other or other!user can carry a further destination inside the local
        // part. They are refused before isValidLocal() is asked.
        if (local.indexOf('%') >= 0 || local.indexOf('!') >= 0 || local.indexOf('"') >= 0 ||
            !_config->isValidLocal(address)) {
            String message(SSTR("no such local recipient <"));
            message.append(address.toString()).append('>');
            throw SMTPCommandException(SSTR("550 5.1.1"), message);
        }
        return;
    }
    if (_config->alwaysAllowRelaying.value || _config->isRelayDomain(domain))
        return;
    String message(SSTR("relaying not allowed to <"));
    message.append(address.toString()).append('>');
    // Relay debugging turns the permanent refusal into a temporary one, so a sending server keeps
    // the message and retries instead of bouncing it.
    throw SMTPCommandException(_config->relayDebugging() ? SSTR("450 4.7.1") : SSTR("550 5.7.1"), message);
}

// --------------------------------------------------------------- envelope

void SmtpProcessor::handleMail(const StringDsc& line)
{
    State s = state();
    if (s != StateNoHelo && s != StateIdle)
        throw outOfSequence();
    _pendingReply = String();
    // openMessage() can fail after the spool file is open and verifiers are attached, so each
    // handler below resets before it throws, directly or through storageFailure().
    try {
        openMessage(line);
    } catch (const MessageTooLargeException& e) {
        String text;
        text.append(SSTR("Message too large (")).append(e.getSize()).append(SSTR(" bytes) from "));
        text.append(clientAddress()).append(SSTR(" rejected"));
        log(text);
        reset();
        throw;
    } catch (const SMTPCommandException&) {
        reset();
        throw;
    } catch (const IllegalEmailArgumentException& e) {
        reset();
        throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), e.getMessage());
    } catch (const SpoolFileIOException& e) {
        // The recipient bound is told in the spool's own words, as at RCPT.
        if (e.getStatus() == StatusSpoolAtMaxRcpts) {
            if (_config->logSpoolErrors())
                log(e.toString());
            reset();
            throw TransientSystemFailure(SSTR("451 4.3.0"), e.getMessage());
        }
        // Throws in every case, so the code after the try block runs only for a message that was
        // opened.
        storageFailure(e);
    } catch (...) {
        reset();
        throw;
    }
    bool merge = _writer.isMailmerge();
    // The state decides what may follow: DATA needs a mail transaction, XDFN and XPRT need a
    // merge, and BDAT works in both.
    setState(merge ? StateMergeTransaction : StateMailTransaction);
    sendReply(merge ? SSTR("250 2.1.0 XMRG ok") : SSTR("250 2.1.0 MAIL ok"));
}

void SmtpProcessor::openMessage(const StringDsc& line)
{
    const Config& c = *_config;
    _writer.open(newSpoolFile());
    // The defaults go in before parseMail(), whose adapter works on the same writer, so that what
    // the client asks for can replace them.
    _writer.setReturnType(c.dsnReturnDefault.value);
    _writer.setVerp(c.verpDefault.value);
    _writer.setSizeLimit(c.maxMessageSize.value);
    MessageAdapter m(_writer, c.maxMessageSize.value, c.oldMailmergeProtocol.value ? 1 : 2);
    SMTPParser::parseMail(line, m);
    bool merge = _writer.isMailmerge();

    // "<>" and "#@[]" are the null sender, kept as written.
    String originator(m.originator);
    bool nullSender = originator.isEmpty() || originator == SSTR("#@[]");
    if (!nullSender)
        originator = qualifiedAddress(originator, true);

    IpAddress client = _socket.getRemoteHost().address;
    if (!merge && c.checkMfromInbound.value) {
        String identity(originator);
        // A null sender leaves no address to check, so postmaster at the name from the client's
        // greeting takes its place. The result then records helo or ehlo as its source instead of
        // mail.
        if (nullSender) {
            identity = SSTR("postmaster@");
            identity.append(_clientName);
        }
        _mfromResult = c.checkMfrom(identity, client);
        // The result stays in _mfromResult until addAuthenticationResults() writes it into the
        // message. If it is of another type, it cannot cause a refusal.
        if (SenderIdAuthResult* result = dynamic_cast<SenderIdAuthResult*>(_mfromResult.get())) {
            if (nullSender)
                result->addProperty(AuthResult::Smtp, _ehlo ? SSTR("ehlo") : SSTR("helo"), _clientName);
            else
                result->addProperty(AuthResult::Smtp, SSTR("mail"), originator);
            refuseSender(*result, originator, client);
        }
    }
    // Merge messages go from _guard straight to _writer and bypass _fork, so verifiers attached
    // for them would see no data.
    if (!merge) {
        // The pointer is stored in the member before it is attached, so reset() frees it whatever
        // fails later. A null from the factory means no check.
        if (c.checkDomainkeysInbound.value && (_dkVerifier = c.newDomainKeysVerifier()))
            _fork.append(*_dkVerifier);
        if (c.checkDkimInbound.value && (_dkimVerifier = c.newDkimVerifier()))
            _fork.append(*_dkimVerifier);
        if (c.checkPraInbound.value && (_praVerifier = c.newPraVerifier(client)))
            _fork.append(*_praVerifier);
    }

    _writer.setPatternList(c.getPatternList());
    _writer.setRewriteList(c.getRewriteList());
    _writer.setOriginator(originator);
    _writer.setHideMessageSource(c.hideMessageSource.value);
    _writer.setMessageSource(m.api ? 1 : 0, formatSourceMtaName());
    _writer.setReceiptAcctHeaders(c.getReceiptAcctHeaders());
    _writer.setDeliveryAcctHeaders(c.getDeliveryAcctHeaders());
    _writer.setJobIdPrefix(c.jobIdPrefix.value);
    // Comes from the same choice as _hostname in chooseHostname(), so the two agree.
    _writer.setDefaultVirtualMta(_defaultVmta);
    _writer.applyHeaderSettings(c);
    _writer.setBcc(c.bcc.value);
}

void SmtpProcessor::refuseSender(const SenderIdAuthResult& result, const StringDsc& originator, IpAddress client)
{
    const Config& c = *_config;
    SenderIdChecker::Result verdict = result.getSenderIdResult();
    // Each of these verdicts has its own switch, and any other verdict lets the message through.
    // The refusal comes before any verifier is created.
    bool refuse = (verdict == SenderIdChecker::Fail && c.rejectMfromCheckFail.value) ||
                  (verdict == SenderIdChecker::PermError && c.rejectMfromCheckPermerror.value) ||
                  (verdict == SenderIdChecker::TempError && c.rejectMfromCheckTemperror.value);
    if (!refuse)
        return;
    String comment = result.getComment();
    String line(SSTR("Rejected mail from:<"));
    line.append(originator).append(SSTR("> from ")).append(client.toString()).append(SSTR(": "));
    line.append(SenderIdChecker::resultName(verdict));
    if (!comment.isEmpty())
        line.append(SSTR("; ")).append(comment);
    log(line);
    if (verdict == SenderIdChecker::TempError)
        throw SMTPCommandException(SSTR("440 4.4.3"), SSTR("Sender-Id/SPF check temporarily unavailable"));
    // The comment may carry a published explanation: one short line.
    String text(SSTR("Sender-Id/SPF check failed: "));
    text.append(comment.substring(0, comment.length < AuthResult::maxCommentLength ? comment.length
                                                                                 : AuthResult::maxCommentLength));
    throw SMTPCommandException(SSTR("550 5.7.1"), text);
}

void SmtpProcessor::handleRcpt(const StringDsc& line)
{
    State s = state();
    if (s != StateMailTransaction && s != StateMergeTransaction)
        throw outOfSequence();
    // Takes over the recipient that XDFN commands have filled, if there is one. The unique_ptr
    // owns it from here, and the member is cleared at once, so that neither an exception nor
    // reset() can leak it or free it twice.
    std::unique_ptr<Recipient> recipient(_pendingRecipient ? _pendingRecipient : _writer.newRecipient());
    _pendingRecipient = nullptr;
    RecipientAdapter adapter(recipient.get());
    SMTPParser::parseRcpt(line, adapter);

    const Config& c = *_config;
    // Keeps the address as the client wrote it for the log, since the field is later replaced by
    // the completed form.
    String written(recipient->address);
    spoolStep([&] {
        try {
            if (written.isEmpty())
                throw SMTPCommandException(SSTR("553 5.1.3"), SSTR("no address specified"));
            String checked = qualifiedAddress(written, false);
            try {
                checkValidRecipient(EmailAddress(checked));
            } catch (const SMTPCommandException&) {
                String text(SSTR("Rejected recipient from <"));
                text.append(loggable(recipient->getVariable(SSTR("*from"))->getString()));
                text.append(SSTR("> to <")).append(loggable(written)).append(SSTR("> from "));
                text.append(clientAddress());
                log(text);
                throw;
            }
            recipient->address = checked;
            // Excess recipients are refused one by one here unless the setting fails the whole
            // message, which is then left to handleData() and receiveChunk(). With a limit of 100,
            // the 101st finds a count of 100 and is refused; the later check compares with > and
            // so lets exactly 100 pass.
            if (c.maxRcptPerMessage.value > 0 && !c.tooManyRcptsFailsMessage.value &&
                static_cast<uint32_t>(_writer.getRecipientCount()) >= c.maxRcptPerMessage.value) {
                String text(SSTR("Recipient in message with too many recipients rejected from "));
                text.append(clientAddress());
                log(text);
                throw SMTPCommandException(SSTR("550 5.7.1"), SSTR("too many recipients"));
            }
        } catch (const SMTPCommandException& e) {
            // A refused recipient is kept as a failed one, reported to the
            // sender later, only where the client asked for that and may
            // send through this server at all: otherwise any client could
            // make it send notifications to an address of its choice.
            bool mayRelay = _authenticated || c.alwaysAllowRelaying.value;
            bool keep = c.acceptInvalidRecipients.value || (!_xack && mayRelay);
            if (!keep)
                throw;
            // The writer gets a plain pointer while the unique_ptr still owns the object and frees
            // it on return. The refusal itself becomes the report data of the failed recipient.
            storeRecipient([&] { _writer.addFailedRecipient(recipient.get(), ReportData::localError(e)); });
            if (_xack) {
                String reply(SSTR("250 2.1.5 <"));
                reply.append(recipient->address).append(SSTR("> invalid, but accepted"));
                sendReply(reply);
            }
            return;
        }
        storeRecipient([&] { _writer.addRecipient(recipient.get()); });
        if (_xack) {
            String reply(SSTR("250 2.1.5 <"));
            reply.append(recipient->address).append(SSTR("> ok"));
            sendReply(reply);
        }
    });
}

void SmtpProcessor::handleXdfn(const StringDsc& line)
{
    if (state() != StateMergeTransaction)
        throw outOfSequence();
    // Several XDFN commands add to the same recipient until the next RCPT takes it.
    if (!_pendingRecipient)
        _pendingRecipient = _writer.newRecipient();
    RecipientAdapter adapter(_pendingRecipient);
    SMTPParser::parseXdfn(line, adapter);
    if (_xack)
        sendReply(SSTR("250 2.0.0 ok"));
}

// ------------------------------------------------------------------- data

void SmtpProcessor::sendPendingReply()
{
    // Copied first, because reset() clears _pendingReply.
    String reply(_pendingReply);
    reset();
    sendReply(reply);
}

void SmtpProcessor::storageFailure(const SpoolFileIOException& e)
{
    storageFailure(e.toString(), e.getStatus());
}

void SmtpProcessor::storageFailure(String text, uint32_t status)
{
    // text may be the guard's, which reset() clears.
    if (_config->logSpoolErrors())
        log(text);
    reset();
    throw storageReply(status);
}

// Ends the data phase, so it must be called after the client's data has been read. A storage
// failure wins over an exceeded size, and storageFailure() throws, so finishReception() sees only
// content that was stored completely.
void SmtpProcessor::finishGuarded()
{
    if (!_guard.failure().isEmpty())
        storageFailure(_guard.failure(), _guard.failureStatus());
    if (_guard.tooLarge()) {
        String text;
        // Read before reset() zeroes it. The figure is the count at which storing stopped, which
        // can be less than what the client sent.
        text.append(SSTR("Message too large (")).append(_guard.size()).append(SSTR(" bytes) from "));
        text.append(clientAddress()).append(SSTR(" rejected"));
        log(text);
        reset();
        sendReply(SSTR("552 5.3.4 message too large"));
        return;
    }
    finishReception();
}

void SmtpProcessor::handleData()
{
    if (state() != StateMailTransaction)
        throw outOfSequence();
    if (!_pendingReply.isEmpty()) {
        sendPendingReply();
        return;
    }
    const Config& c = *_config;
    int count = _writer.getRecipientCount();
    if (count == 0) {
        // No reset here: the transaction stays open and the client can still add recipients.
        sendReply(SSTR("503 5.5.1 no valid recipients"));
        return;
    }
    if (c.maxRcptPerMessage.value > 0 && c.tooManyRcptsFailsMessage.value &&
        static_cast<uint32_t>(count) > c.maxRcptPerMessage.value) {
        String text(SSTR("Message with too many recipients rejected from "));
        text.append(clientAddress());
        log(text);
        reset();
        sendReply(SSTR("554 5.7.1 too many recipients"));
        return;
    }
    OV_ASSERT(_filter.isInHeaders());
    setState(StateData);
    sendReply(SSTR("354 send message"));
    // The client waits for the 354 before it sends, so with the reply left in the buffer both
    // sides would wait for each other.
    _socket.flush();
    _guard.start(_fork, c.maxMessageSize.value);
    recvDATA(_guard);
    finishGuarded();
}

void SmtpProcessor::handleXprt(const StringDsc& line)
{
    State s = state();
    if (s != StateMergeTransaction && s != StateXprt)
        throw outOfSequence();
    // A BDAT chunk refused earlier in this merge can leave its reply here unsent. It is delivered
    // now, and the merge ends.
    if (!_pendingReply.isEmpty()) {
        sendPendingReply();
        return;
    }
    if (_writer.getRecipientCount() == 0) {
        sendReply(SSTR("503 5.5.1 no valid recipients"));
        return;
    }
    int part;
    bool last;
    SMTPParser::parseXprt(line, part, last);
    // Done before the 354, so a bad part number is refused while the client has not yet sent any
    // content.
    spoolStep([&] { _writer.beginPart(part); });
    // start() clears the count, so it runs for the first part only. Later parts go on with the
    // same guard, and the limit thus applies to all parts together.
    if (s != StateXprt)
        _guard.start(_writer, _config->maxMessageSize.value);
    else
        _guard.retarget(_writer);
    setState(StateXprt);
    sendReply(SSTR("354 send part"));
    _socket.flush();
    recvDATA(_guard);
    if (last) {
        finishGuarded();
        return;
    }
    // A failure is answered after the part in which it occurred and ends the merge, without
    // waiting for the last part.
    if (!_guard.failure().isEmpty())
        storageFailure(_guard.failure(), _guard.failureStatus());
    if (_guard.tooLarge()) {
        finishGuarded();
        return;
    }
    sendReply(SSTR("250 2.6.0 part ok"));
}

void SmtpProcessor::handleBdat(const StringDsc& line)
{
    int size;
    bool last;
    int part;
    try {
        SMTPParser::parseBdat(line, size, last, part);
    } catch (const SMTPCommandException& e) {
        // The size of what follows is unknown: nothing more from this
        // connection can be read as a command.
        reset();
        String reply(e.getCode());
        reply.append(' ').append(e.getMessage());
        sendReply(reply);
        _socket.flush();
        _socket.close();
        _channelClosed = true;
        return;
    }
    State s = state();
    bool merge = s == StateMergeTransaction || s == StateXprt;
    // Chunk bytes follow the command without waiting for a reply, so each way out must have
    // consumed exactly this many or have closed the connection. Otherwise content would be read as
    // commands.
    int unread = size;
    if (!_pendingReply.isEmpty()) {
        // In a merge the chunks after a refused one are read and dropped in silence, and the
        // stored reply goes out at the last.
        skipBDAT(unread);
        if (!last && merge)
            return;
        sendPendingReply();
        return;
    }
    if (s != StateMailTransaction && s != StateMergeTransaction && s != StateBdat && s != StateXprt) {
        skipBDAT(unread);
        throw outOfSequence();
    }
    try {
        receiveChunk(size, last, part, unread);
    } catch (const SMTPCommandException& e) {
        // Still the full size if receiveChunk() refused before reading, and zero afterwards. A
        // 1000-byte chunk without valid recipients is skipped here in full; after a storage
        // failure nothing is left to skip.
        if (unread > 0)
            skipBDAT(unread);
        _pendingReply = e.getCode();
        _pendingReply.append(' ').append(e.getMessage());
        // Outside a merge the refusal is sent at once and ends the transaction, so later chunks of
        // that message are skipped as out of sequence.
        if (!last && merge)
            return;
        sendPendingReply();
        return;
    }
    if (_guard.tooLarge()) {
        if (!last && state() == StateXprt)
            return;  // answered at the last chunk
        finishGuarded();
        return;
    }
    if (last) {
        // A merge chunk before the last one falls through both branches and gets no reply.
        finishGuarded();
    } else if (state() == StateBdat) {
        sendReply(SSTR("250 2.6.0 BDAT ok"));
    }
}

// The first chunk of a message also opens its data phase, with the same recipient checks as DATA.
// Refusals are thrown instead of sent, because handleBdat() must first skip the chunk and may have
// to hold the reply back.
void SmtpProcessor::receiveChunk(int size, bool last, int part, int& unread)
{
    const Config& c = *_config;
    State s = state();
    if (s == StateMailTransaction || s == StateMergeTransaction) {
        int count = _writer.getRecipientCount();
        if (count == 0)
            throw SMTPCommandException(SSTR("503 5.5.1"), SSTR("no valid recipients"));
        if (c.maxRcptPerMessage.value > 0 && c.tooManyRcptsFailsMessage.value &&
            static_cast<uint32_t>(count) > c.maxRcptPerMessage.value) {
            String text(SSTR("Message with too many recipients rejected from "));
            text.append(clientAddress());
            log(text);
            throw SMTPCommandException(SSTR("554 5.7.1"), SSTR("too many recipients"));
        }
        if (s == StateMailTransaction) {
            OV_ASSERT(_filter.isInHeaders());
            setState(StateBdat);
            OV_ASSERT(_bdatLineSplitter == nullptr);
            _guard.start(_fork, c.maxMessageSize.value);
        } else {
            setState(StateXprt);
            OV_ASSERT(_bdatLineSplitter == nullptr);
            _guard.start(_writer, c.maxMessageSize.value);
        }
        // Kept across chunks until reset(), since a chunk can end in the middle of a line.
        _bdatLineSplitter = new LineSplitter(_guard);
    } else if (s == StateXprt && !_bdatLineSplitter) {
        // Parts sent with XPRT before: chunks go on into the same message.
        _guard.retarget(_writer);
        _bdatLineSplitter = new LineSplitter(_guard);
    }
    if (state() == StateXprt) {
        // Runs for each merge chunk with the part number it names. If that is refused, unread
        // still holds the full size and the chunk gets skipped.
        spoolStep([&] { _writer.beginPart(part); });
    }
    // Cleared before reading starts: once recvChunk() has taken bytes, skipping the full size
    // again would swallow the commands behind the chunk.
    unread = 0;
    _socket.recvChunk(size, *_bdatLineSplitter);
    // Writes out an unfinished last line. A chunk in the middle of a plain message keeps its tail
    // in the splitter, for the next chunk to complete.
    if (last || state() == StateXprt)
        _bdatLineSplitter->flush();
    if (!_guard.failure().isEmpty())
        refuseStorage(_guard.failure(), _guard.failureStatus());
}

// ------------------------------------------------------------- completion

void SmtpProcessor::addAuthenticationResults()
{
    String fields;
    auto add = [&](const Ptr<Object>& item) {
        // The lists hold plain objects; whatever is not an AuthResult is passed over.
        const AuthResult* result = dynamic_cast<const AuthResult*>(item.get());
        if (!result)
            return;
        fields.append(result->makeHeader(_hostname));
        fields.append(SSTR("\r\n"));
    };
    if (_config->checkMfromInbound.value && _mfromResult)
        add(_mfromResult);
    for (AuthVerifier* verifier : {_dkVerifier, _dkimVerifier, _praVerifier}) {
        if (!verifier)
            continue;
        Ptr<LinkedList> results = verifier->getResults();
        for (Ptr<ListIterator> it = results->iterator(); it->hasNext();)
            add(it->next());
    }
    if (!fields.isEmpty())
        _writer.addPrependData(fields);
}

void SmtpProcessor::finishReception()
{
    _filter.endOfMessage();
    const Config& c = *_config;
    IpAddress client = _socket.getRemoteHost().address;
    // With a limit of 30, a message with 30 Received fields passes and one with 31 is refused.
    // Merge content does not go through _filter, so there is no count to test.
    if (!_writer.isMailmerge() && static_cast<uint32_t>(_filter.getReceivedCount()) > c.maxMessageHops.value) {
        String text(SSTR("Message with too many Received headers rejected from "));
        text.append(client.toString());
        log(text);
        reset();
        sendReply(SSTR("554 5.4.6 too many Received headers"));
        return;
    }

    if (!_writer.isMailmerge())
        addAuthenticationResults();

    Ptr<RecipientVisitor> visitor = newRecipientVisitor();
    Ptr<XmlTreeAccountingProcessor> acct(new XmlTreeAccountingProcessor);
    acct->beginStruct(SSTR("acct"));
    // Set before close(), which is handed the accounting processor.
    _writer.setAcctExtraInfo(Ptr<ExtraAcctInfo>(new SmtpInExtraAcctInfo(client, _socket.getLocalHost().address)));
    _writer.setSourceIp(client);

    Ptr<SpoolFileWriter::RecipientList> recipients;
    try {
        recipients = _writer.close(acct, visitor);
    } catch (const MessageTooLargeForSpoolException& e) {
        String text(SSTR("Message from "));
        text.append(client.toString()).append(SSTR(" rejected: ")).append(e.getMessage());
        log(text);
        reset();
        sendReply(SSTR("552 5.3.4 message too large"));
        return;
    } catch (const SpoolFileIOException& e) {
        // Throws, so recipients is set whenever the code below is reached.
        storageFailure(e);
    } catch (const IllegalEmailArgumentException& e) {
        String reply(SSTR("554 5.5.0 "));
        reply.append(e.getMessage());
        reset();
        sendReply(reply);
        return;
    } catch (const RuntimeException& e) {
        String reply(SSTR("554 5.5.0 "));
        reply.append(e.getMessage());
        reset();
        sendReply(reply);
        return;
    }

    String spoolId;
    // An empty list skips the queues but still gets its accounting and the 250 reply.
    if (!recipients->list.IsEmpty()) {
        Ptr<::Message> message = recipients->list.First()->message;
        if (c.getSmtpReplyWithSpoolId())
            spoolId = message->getSpoolId(static_cast<unsigned>(c.getHostId()));
        // Measured again on the stored file, because what was written may differ in length from
        // the bytes _guard counted.
        int length = message->spoolFile.getContentLength();
        if (static_cast<uint32_t>(length) > SpoolFormat::messageSizeLimit(c.maxMessageSize.value)) {
            reset();
            String text;
            text.append(SSTR("Message too large (")).append(length).append(SSTR(" bytes) from "));
            text.append(client.toString()).append(SSTR(" rejected"));
            log(text);
            sendReply(SSTR("552 5.3.4 message too large"));
            return;
        }
        // A refusal leaves as TransientSystemFailure with every recipient
        // still in the list: they and the stored message are released.
        try {
            enterInQueues(recipients->list);
        } catch (const SMTPCommandException&) {
            reset();
            throw;
        }
    }

    // Traffic and accounting come after queueing, so a message refused by enterInQueues() appears
    // in neither.
    Ptr<XmlTree> tree = acct->getTree();
    MessageTraffic traffic = MessageTraffic::countInbound(tree.get());
    // A message without recipients counts nothing.
    if (traffic.recipients > 0 && traffic.messages > 0)
        addToStats(traffic);
    writeAccounting(tree);

    // The message is now queued. An interruption before the 250 is out would make the client send
    // it again, and the recipients would get it twice.
    allowInterruption(false);
    try {
        _socket.appendCommand(SSTR("250 2.6.0 message received"));
        if (!spoolId.isEmpty()) {
            _socket.appendCommand(SSTR(" as "));
            _socket.appendCommand(spoolId);
        }
        // The empty command ends the reply begun above, giving "250 2.6.0 message received",
        // followed by " as " and the spool id where one is reported.
        _socket.sendCommand(StringDsc());
        // Sent now, so that it is out before interruption is allowed.
        _socket.flush();
    } catch (const IOException& e) {
        String text(SSTR("Connection failed while acknowledging message from "));
        text.append(loggable(formatSourceMtaName())).append(SSTR(": ")).append(e.toString());
        log(text);
        allowInterruption(true);
        // The message stays queued although the client may not know it. The exception ends the
        // connection, and process() does the reset while recycling.
        throw;
    } catch (...) {
        allowInterruption(true);
        throw;
    }
    allowInterruption(true);
    // Leaves StateIdle, so the next MAIL can follow on the same connection.
    reset();
}
