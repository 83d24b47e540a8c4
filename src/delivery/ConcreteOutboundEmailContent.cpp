// The content of an attempt as it is sent: headers added at delivery, the
// stored message with its header changes and merge substitution, and the
// signatures in front.
#include <cctype>
#include <cstring>
#include <mutex>

#include "config/MtaInfo.h"
#include "delivery/ConcreteOutboundEmail.h"
#include "delivery/Imprinter.h"
#include "dk/MessageSigners.h"
#include "io/ForkOutputStream.h"
#include "io/LineSplitter.h"
#include "io/LineWriterToOutputStream.h"
#include "lang/Exception.h"
#include "spool/AcctHeaderFilter.h"
#include "spool/FinalHeaderFilter.h"
#include "spool/MergeOutputStream.h"
#include "spool/MergePartsIterator.h"
#include "spool/SpoolFileReader.h"
#include "util/NumericTime.h"

namespace {

// One flag for each kind of signature, so that naming a missing DKIM signer does not use up the
// message about DomainKeys.
std::once_flag gDkimOnce;
std::once_flag gDomainKeysOnce;

// Each missing signer is named once per process.
void reportMissingSigner(std::once_flag& once, const Ptr<TraceSink>& trace, const char* what)
{
    std::call_once(once, [&] {
        if (!trace)
            return;
        String line(what);
        line.append(" signing requested but not available in this build; messages are sent without the signature");
        trace->write(line);
    });
}

// An address no virtual MTA uses as a source: asks for its own host name.
const IpAddress kNoSource(0xFFFFFFFFu);

// Text inside a header comment: "(", ")" and "\" as quoted pairs, since a
// quoted string gives no protection there.
void appendCommentText(String& out, const StringDsc& text)
{
    for (int i = 0; i < text.length; ++i) {
        char c = text[i];
        if (c == '(' || c == ')' || c == '\\')
            out.append('\\');
        out.append(c);
    }
}

// A domain name (atoms and dots) or an address literal: a token that
// opens no comment and ends at no blank.
bool isPlainName(const StringDsc& name)
{
    // An empty name is no token; appendClientName then writes a pair of quotes instead of leaving
    // a gap after "from".
    if (name.length == 0)
        return false;
    const bool literal = name.length > 1 && name[0] == '[' && name[name.length - 1] == ']';
    for (int i = literal ? 1 : 0; i < name.length - (literal ? 1 : 0); ++i) {
        char c = name[i];
        // strchr also matches the zero that ends its list, so a zero byte has to be ruled out
        // before the search. The cast keeps isalnum defined for bytes from 0x80 up, which are
        // negative where char is signed.
        bool ok = literal ? c > ' ' && c < 0x7F && c != '[' && c != ']' && c != '\\'
                          : std::isalnum(static_cast<unsigned char>(c)) ||
                                (c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~.", c));
        if (!ok)
            return false;
    }
    return true;
}

// The client's name as one token of the from clause: a domain name or an
// address literal as it is, anything else as a quoted string with "\" and
// '"' as quoted pairs.
void appendClientName(String& out, const StringDsc& name)
{
    if (isPlainName(name)) {
        out.append(name);
        return;
    }
    out.append('"');
    for (int i = 0; i < name.length; ++i) {
        if (name[i] == '\\' || name[i] == '"')
            out.append('\\');
        out.append(name[i]);
    }
    out.append('"');
}

// The message's source as reception writes it: the client's name, a blank
// and its address in a comment, or the comment alone.
void appendSource(String& out, const StringDsc& source)
{
    // The comment's start, when the source ends with a comment that holds
    // no "(", ")" nor "\".
    int open = -1;
    if (source.length > 0 && source[source.length - 1] == ')') {
        for (int i = source.length - 2; i >= 0 && open < 0; --i) {
            if (source[i] == '(')
                open = i;
            else if (source[i] == ')' || source[i] == '\\')
                break;
        }
    }
    if (open == 0) {
        out.append(source);
    } else if (open > 0 && source[open - 1] == ' ') {
        appendClientName(out, StringDsc(source.pointer, open - 1));
        out.append(StringDsc(source.pointer + open - 1, source.length - open + 1));
    } else {
        appendClientName(out, source);
    }
}

}  // namespace

String ConcreteOutboundEmail::headerHostname() const
{
    if (_vmta)
        return _vmta->getHostname(kNoSource);
    return _config->getHostname();
}

String ConcreteOutboundEmail::dateText()
{
    if (_message->dateHeaderTime == SourceSettings::DATE_HEADER_TIME_RECEPTION)
        return _message->arrivalDate;
    // Once per attempt, so that every content pass writes the same bytes.
    if (_deliveryDate.isEmpty())
        _deliveryDate = NumericTime::formatCurrentRfc2822Date();
    return _deliveryDate;
}

// A key of the virtual MTA wins over the global one for the same domain. The result may be null,
// which writeSignatures tests for.
Ptr<DomainKey const> ConcreteOutboundEmail::getDomainKey(const StringDsc& domain) const
{
    if (_vmta) {
        if (Ptr<DomainKey const> key = _vmta->getDomainKey(domain))
            return key;
    }
    return _config->getDomainKey(domain);
}

// Makes the file and the header changes ready for writeBaseContent; sendContent, getPRA and
// imprint call it first. It may be called again within an attempt: an open file stays open, and a
// removal set that exists is not built anew.
void ConcreteOutboundEmail::openFile()
{
    if (!_reader->isOpen()) {
        _reader->open(Ptr<Message>(_message));
        _reader->reloadVariables(_rcpt);
    }
    if (!_headersToRemove) {
        if (_rcpt->headersCustomized()) {
            // The content is written once for the whole attempt, so a recipient with header
            // changes of its own must be alone in it; otherwise the others would get its headers.
            OV_ASSERT_MSG(_singleRecipient, "unsentRcptsCount=%u, isReport=%d, r=%s",
                          static_cast<unsigned>(_delivery.unsentCount()), static_cast<int>(_rcpt->isReport),
                          _rcpt->address.c_str());
            _headersToRemove = _rcpt->getHeadersToRemove();
            _headersToAdd = _rcpt->getHeadersToAdd();
        }
        if (_config->removeSenderHeader()) {
            // The recipient's set can only be read through its const pointer, so "Sender" is added
            // to a copy and the recipient keeps its own list.
            Ptr<StringSet> names(new StringSet());
            if (_headersToRemove) {
                for (auto it = _headersToRemove->iterator(); it->hasNext();)
                    names->add(it->next());
            }
            names->add(SSTR("Sender"));
            _headersToRemove = Ptr<StringSet const>(names.get());
        }
    }
}

String ConcreteOutboundEmail::receivedHeader()
{
    if (!_receivedHeader.isEmpty())
        return _receivedHeader;
    String h(SSTR("Received:"));
    if (!_message->hideMessageSource && !_message->mtaName.isEmpty()) {
        h.append(SSTR(" from "));
        appendSource(h, _message->mtaName);
    }
    h.append(SSTR(" by ")).append(headerHostname());
    if (_config->identifySoftware())
        h.append(SSTR(" (Oravane(TM) v")).append(gOvVersionText).append(')');
    // With several recipients the same header goes to all of them, so it names none.
    if (_singleRecipient)
        h.append(SSTR(" for <")).append(_rcpt->address).append('>');
    h.append(SSTR("; ")).append(_message->arrivalDate);
    h.append(SSTR(" (envelope-from <"));
    appendCommentText(h, getOriginator());
    h.append(SSTR(">)\r\n"));
    _receivedHeader = h;
    return _receivedHeader;
}

// Writes the message without signatures. Data written to s passes the line splitter and the header
// filter before it reaches the target, but only if one of the three settings below needs the
// filter; otherwise s is the target itself and the bytes go there directly. It can run more than
// once per attempt, for the signers and then for the receiver, and has to give the same bytes each
// time.
void ConcreteOutboundEmail::writeBaseContent(OutputStream& target)
{
    LineWriterToOutputStream lines(target, SSTR("\r\n"));
    FinalHeaderFilter filter(lines);
    LineSplitter chain(filter);
    OutputStream* s = &target;
    if (_message->addMessageId) {
        // A merged message differs for each recipient, so the recipient's offset goes into the
        // Message-ID to tell the copies apart; without merge the content is shared and the number
        // is 0.
        uint64_t number = _message->merge ? static_cast<uint64_t>(_rcpt->offset) : 0;
        filter.addMessageId(_message->getSpoolId(_config->getHostId()), number, headerHostname());
        s = &chain;
    }
    if (_message->dateHeaderAction != SourceSettings::DATE_HEADER_NO) {
        filter.enableAddDate(_message->dateHeaderAction, dateText());
        s = &chain;
    }
    if (_headersToRemove && _headersToRemove->size() > 0) {
        filter.removeHeaders(_headersToRemove);
        s = &chain;
    }
    // These go to the target, past the filter, so a header that is both removed and added is
    // replaced: the stored one is dropped and the new one stays. They also come before the
    // Received header and the other additions.
    if (_headersToAdd)
        target.write(_headersToAdd->getString());
    if (_message->addReceivedHeader)
        s->write(receivedHeader());
    _reader->readPrependData(*s);
    if (_vmta)
        _vmta->writeHeaders(*s);
    if (!_message->merge) {
        SpoolFile::MergePart whole;
        whole.offset = 0;
        whole.length = _message->spoolFile.getContentLength();
        sendPart(*s, whole);
    } else if (_message->oldMerge) {
        OldMergeOutputStream merge(*_rcpt, *s);
        merge.limitTo(_message->sizeLimit);
        sendParts(merge);
    } else {
        MergeOutputStream merge(*_rcpt, *s);
        merge.limitTo(_message->sizeLimit);
        sendParts(merge);
    }
    // The filter has been given input only when s is the chain, and then it must learn that the
    // content has ended.
    if (s == &chain)
        filter.signalEof();
}

void ConcreteOutboundEmail::sendParts(OutputStream& out)
{
    // The recipient's "*parts" variable lists the parts that make up its copy, and they are sent
    // in that order. One merge stream takes them all, so its size limit is set once for the whole
    // copy.
    Ptr<StringObject> parts = _rcpt->getVariable(SSTR("*parts"));
    OV_ASSERT(parts != 0);
    MergePartsIterator it(parts->getString());
    while (it.hasNext())
        sendPart(out, _message->spoolFile.getPart(static_cast<int>(it.next())));
}

void ConcreteOutboundEmail::sendPart(OutputStream& out, const SpoolFile::MergePart& part)
{
    _reader->seek(part.offset);
    int remaining = part.length;
    // A read may return less than was asked for: a part of 10000 bytes may arrive as 4096, 4096
    // and 1808. A read of nothing must stop here, since remaining would not shrink and the loop
    // would not end.
    while (remaining > 0) {
        int bytesRead = _reader->read(out, remaining);
        OV_ASSERT_MSG(bytesRead > 0, "bytesRead=%d beginOffset=%d file=%s", bytesRead, part.offset,
                      _message->spoolFile.fileName.c_str());
        remaining -= bytesRead;
    }
}

// Sends the signature fields first and the content after them, both through the accounting header
// filter. As a signature covers content that follows it, signing costs an extra pass over the
// message: writeSignatures feeds the signers, then writeBaseContent runs again for the receiver.
void ConcreteOutboundEmail::sendContent(OutputStream& out)
{
    LineWriterToOutputStream lines(out, SSTR("\r\n"));
    delete _acctHeaderFilter;
    // Cleared before the new filter is made, so that an exception on the next line does not leave
    // a pointer to the deleted one.
    _acctHeaderFilter = nullptr;
    _acctHeaderFilter = new AcctHeaderFilter(lines, _config->getAcctHeaders(), _config->getBinaryFileAcctHeaders());
    LineSplitter chain(*_acctHeaderFilter);
    openFile();
    // A signer runs only for a signature that may be made.
    bool keys = (_vmta && _vmta->hasDomainKeys()) || _config->hasDomainKeys();
    // Without a domain key anywhere no signature can result, so the extra pass is spared.
    bool dkimSign = keys && _config->shouldDkimSign();
    bool dkSign = keys && _config->shouldDkSign();
    if (dkimSign || dkSign) {
        MessageSigners* signers = MessageSigners::get();
        if (!signers) {
            if (dkimSign)
                reportMissingSigner(gDkimOnce, _traceSink, "DKIM");
            if (dkSign)
                reportMissingSigner(gDomainKeysOnce, _traceSink, "DomainKeys");
        } else {
            writeSignatures(*signers, dkimSign, dkSign, chain);
        }
    }
    writeBaseContent(chain);
}

void ConcreteOutboundEmail::writeSignatures(MessageSigners& signers, bool dkimSign, bool dkSign, OutputStream& out)
{
    std::unique_ptr<MessageSigners::DomainKeySigner> dk;
    std::unique_ptr<MessageSigners::DKIMSigner> dkim;
    // The fork hands the same bytes to both signers, so two signatures still need only one pass
    // over the file.
    ForkOutputStream fork;
    if (dkSign) {
        dk = signers.newDomainKeySigner(MessageSigners::DomainKeySigner::Nofws);
        fork.add(*dk);
    }
    if (dkimSign) {
        dkim = signers.newDKIMSigner(_config->dkimOptions());
        fork.add(*dkim);
    }
    // The signers must have seen the whole content before they are asked for a domain or a header.
    // What they see here has to match what sendContent writes afterwards, or the signatures would
    // not verify.
    writeBaseContent(fork);
    // Why a signature asked for is not made.
    String missing;
    if (dkim) {
        String identity = _config->dkimIdentity();
        String domain = dkim->getIdentityDomain(identity);
        Ptr<DomainKey const> key = getDomainKey(domain);
        String failure;
        // The first identity is tried, then the fallback. The failure is read before identity is
        // overwritten, and it is logged only if the fallback has no key either. A domain that was
        // found but has no key leaves failure empty, so nothing is logged for it.
        if (!key) {
            // No key for a domain found is no fault of the message.
            if (domain.isEmpty())
                failure = dkim->getFailure(identity);
            identity = _config->dkimIdentityFallback();
            key = getDomainKey(dkim->getIdentityDomain(identity));
        }
        if (key)
            dkim->writeHeader(out, key, identity, Ptr<Object const>(), Ptr<Object>());
        else if (!failure.isEmpty())
            missing.append(SSTR("no DKIM signature (")).append(failure).append(')');
    }
    if (dk) {
        if (dk->shouldSign()) {
            if (Ptr<DomainKey const> key = getDomainKey(dk->getSendingDomain()))
                dk->writeHeader(out, key);
        } else if (String failure = dk->getFailure(); !failure.isEmpty()) {
            if (!missing.isEmpty())
                missing.append(SSTR(", "));
            missing.append(SSTR("no DomainKeys signature (")).append(failure).append(')');
        }
    }
    if (!missing.isEmpty() && !_unsignedLogged && _traceSink) {
        // Once an attempt, however many times its content is written.
        _unsignedLogged = true;
        String line(SSTR("message "));
        line.append(_message->spoolFile.fileName).append(SSTR(" <")).append(getOriginator()).append(SSTR(">: "));
        line.append(missing);
        _traceSink->write(line);
    }
}

// Runs the content as it would be sent, with its header changes but without signatures, through an
// extractor that picks the address out of it.
String ConcreteOutboundEmail::getPRA()
{
    try {
        openFile();
        MessageSigners* signers = MessageSigners::get();
        // Sending can go on without a signer, but here there would be no answer to return, so the
        // caller gets an exception.
        if (!signers)
            throw UnsupportedOperationException(SSTR("responsible-address check not available in this build"));
        std::unique_ptr<MessageSigners::PRAExtractor> pra = signers->newPRAExtractor();
        writeBaseContent(*pra);
        return pra->getPRA();
    } catch (const IOException& e) {
        if (_traceSink)
            _traceSink->write(e.toString());
        throw;
    }
}

// Passes the message of a single recipient to the imprinter and replaces the recipient: the
// original is closed as expanded, and a clone carrying the new headers, and for imprinting the new
// address, joins the delivery.
void ConcreteOutboundEmail::imprint(Imprinter& imprinter, Ptr<TraceSink> trace)
{
    OV_ASSERT(_singleRecipient);
    _noDeliveryRecord = true;
    setDeliveryType(ReportActionExpanded, ReportData(ReportData::StatusSuccess, StringDsc(), StringDsc()), false);
    _delivery.nextUnsentRecipient();
    _delivery.ackNextRecipient();
    try {
        openFile();
        if (trace) {
            String line(imprinter.getType() == Imprinter::SigningService ? "signing " : "imprinting ");
            line.append(_message->spoolFile.fileName).append(SSTR(" <")).append(getOriginator());
            line.append(SSTR("> <")).append(_rcpt->address).append('>');
            String envid = getEnvelopeId();
            if (!envid.isEmpty())
                line.append(SSTR(" envid=")).append(envid);
            if (_vmta)
                line.append(SSTR(" vmta=")).append(_vmta->getName()->getString());
            trace->write(line);
        }
        imprinter.setRecipient(CString(_rcpt->address));
        writeBaseContent(imprinter);
    } catch (const SpoolFileIOException& e) {
        if (_traceSink)
            _traceSink->write(e.toString());
        throw;
    }
    // The clone belongs to this method until addRecipient has taken it; if a step before that
    // throws, the handler below deletes it.
    Recipient* copy = _rcpt->clone();
    try {
        // In this order: the first call finishes the exchange with the service.
        Ptr<StringSet const> remove = imprinter.getHeadersToRemove();
        String add = imprinter.getHeadersToAdd();
        // A signing service changes only the headers, while the other kind also returns an address
        // for the clone.
        if (imprinter.getType() == Imprinter::SigningService) {
            copy->kvssSign(add, remove);
        } else {
            String address = imprinter.getRecipient();
            copy->gmImprint(address, add, remove);
        }
        _delivery.addRecipient(copy);
    } catch (...) {
        delete copy;
        throw;
    }
}
