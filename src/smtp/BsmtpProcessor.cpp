/*
 * Turns batch SMTP text into a spooled message. The caller feeds it through write and writeln and
 * closes with signalEof; pieces are gathered until a line is complete, and the line is then
 * treated as a command or as content, depending on the state. A plain message goes from MAIL
 * through RCPT to DATA, a mail merge from XMRG through XDFN and RCPT to one or more XPRT parts,
 * and both hand envelope and content to the spool writer. A refused command leaves as a
 * PickupException that quotes the line and its number.
 */
#include "smtp/BsmtpProcessor.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "acct/ReportData.h"
#include "config/EmailAddress.h"
#include "smtp/PickupHeaderFilter.h"
#include "smtp/SmtpSessionBase.h"

namespace {

SMTPOutOfSequenceException outOfSequence()
{
    return SMTPOutOfSequenceException(SSTR("503 5.5.1"), SSTR("command out of sequence"));
}

bool startsWithIgnoreCase(const StringDsc& text, const char* prefix)
{
    CString p(prefix);
    return text.length >= p.length && StringDsc(text.pointer, p.length).equalsIgnoreCase(p);
}

bool isBlank(const StringDsc& line)
{
    for (int32_t i = 0; i < line.length; ++i) {
        char c = line.pointer[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v')
            return false;
    }
    return true;
}

// The first word after the command word, up to the next space.
StringDsc firstArgument(const StringDsc& line)
{
    // Only the space separates words: "XACK  off now" gives "off", and a line with no argument
    // gives an empty result, which handleXack refuses.
    int32_t i = 0;
    while (i < line.length && line.pointer[i] != ' ')
        ++i;
    while (i < line.length && line.pointer[i] == ' ')
        ++i;
    int32_t start = i;
    while (i < line.length && line.pointer[i] != ' ')
        ++i;
    return StringDsc(line.pointer + start, i - start);
}

}  // namespace

void BsmtpProcessor::MessageAdapter::setMailmergeVersion(int)
{
    throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), SSTR("\"VERSION\" invalid"));
}

void BsmtpProcessor::RecipientAdapter::define(const StringDsc& name, const StringDsc& value)
{
    try {
        _recipient.defineVariable(name, value);
    } catch (const IllegalEmailArgumentException& e) {
        String text("error defining variable ");
        text.append(name).append(": ").append(e.getMessage());
        throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), text);
    }
}

bool BsmtpProcessor::isBsmtp(const StringDsc& start)
{
    // The space or colon belongs to the prefix: "helo host" matches, a bare "HELO" or a start cut
    // off before the colon does not.
    static const char* const prefixes[] = {"HELO ", "EHLO ", "XACK ", "MAIL FROM:", "XMRG FROM:"};
    for (const char* prefix : prefixes) {
        if (startsWithIgnoreCase(start, prefix))
            return true;
    }
    return false;
}

BsmtpProcessor::BsmtpProcessor(SpoolFileWriter& writer)
    : _writer(writer),
      _acknowledge(true),
      _pendingRecipient(nullptr),
      _streaming(false),
      _lineCount(0),
      _state(BeforeMail),
      _acceptedRecipients(0),
      _trailingData(false)
{
}

BsmtpProcessor::~BsmtpProcessor() { delete _pendingRecipient; }

void BsmtpProcessor::write(const StringDsc& text)
{
    if (skippedAfterEnd(text))
        return;
    if (_streaming) {
        _writer.write(text);
        return;
    }
    if (!inContent())
        checkCommandLength(text, _lineCount + 1);
    _partialLine.append(text);
    // Content is gathered too, since a lone dot can only be recognised once the line ends; beyond
    // the limit the line is passed on, so that a very long one does not pile up in memory.
    if (inContent() && _partialLine.length > maxGatheredContent)
        streamPartial();
}

void BsmtpProcessor::checkCommandLength(const StringDsc& text, int lineNumber) const
{
    // Widened to 64 bits so that the sum cannot overflow; a line of exactly the maximum passes.
    if (int64_t(_partialLine.length) + text.length <= SmtpSessionBase::maxCommandLineLength)
        return;
    // The start of the line, gathered and new, for the log.
    String start(StringDsc(_partialLine.pointer, std::min(_partialLine.length, SmtpSessionBase::loggableLength + 1)));
    // One byte more than the loggable length is collected, so that refusalText sees a cut line and
    // adds "...". If that length were 100, 40 gathered bytes would be joined by up to 61 new ones.
    start.append(StringDsc(text.pointer, std::min(text.length, SmtpSessionBase::loggableLength + 1 - start.length)));
    throw PickupException(refusalText(SSTR("command line too long"), lineNumber, start));
}

String BsmtpProcessor::refusalText(const StringDsc& reason, int lineNumber, const StringDsc& line)
{
    String text(reason);
    text.append(" in line ").append(lineNumber).append(": ");
    if (line.length > SmtpSessionBase::loggableLength)
        text.append(StringDsc(line.pointer, SmtpSessionBase::loggableLength)).append("...");
    else
        text.append(line);
    return text;
}

bool BsmtpProcessor::skippedAfterEnd(const StringDsc& text)
{
    // After the message nothing is gathered: lines are only looked at.
    if (_state != Complete)
        return false;
    _trailingData = _trailingData || !isBlank(text);
    return true;
}

void BsmtpProcessor::streamPartial()
{
    // Long enough not to be the end-of-data line: only a leading dot is
    // undone.
    StringDsc text(_partialLine);
    if (text.length > 0 && text.pointer[0] == '.')
        text = StringDsc(text.pointer + 1, text.length - 1);
    // text points into _partialLine, so it must be written before that is emptied. From here on
    // write passes the rest of the line straight through, and a dot at the start of a later piece
    // is kept.
    _writer.write(text);
    _partialLine.SetLength(0);
    _streaming = true;
}

void BsmtpProcessor::writeln(const StringDsc& text)
{
    ++_lineCount;
    if (skippedAfterEnd(text))
        return;
    // Ends a line whose start has gone out already; the rest is written as content, even if it is
    // a lone dot.
    if (_streaming) {
        _streaming = false;
        _writer.writeln(text);
        return;
    }
    if (!inContent())
        checkCommandLength(text, _lineCount);
    if (_partialLine.length == 0) {
        handle(text);
        return;
    }
    _partialLine.append(text);
    // Moved out and reset before handling, so that an exception from handle does not leave the old
    // line in front of the next one.
    String line(std::move(_partialLine));
    _partialLine = String();
    handle(line);
}

// Treats an unterminated last line as complete: content that ends in "." without a line break
// still ends its message.
void BsmtpProcessor::signalEof()
{
    if (_streaming) {
        ++_lineCount;
        _streaming = false;
        _writer.writeln(StringDsc());
        return;
    }
    if (_partialLine.length == 0)
        return;
    ++_lineCount;
    String line(std::move(_partialLine));
    _partialLine = String();
    handle(line);
}

void BsmtpProcessor::handle(const StringDsc& line)
{
    try {
        dispatch(line);
    } catch (const SMTPCommandException& e) {
        throw PickupException(refusalText(e.getMessage(), _lineCount, line));
    }
}

void BsmtpProcessor::dispatch(const StringDsc& line)
{
    if (inContent()) {
        handleContent(line);
        return;
    }
    if (skippedAfterEnd(line))
        return;
    int32_t space = line.indexOf(' ');
    StringDsc word = space < 0 ? line : StringDsc(line.pointer, space);
    if (word.length == 0)
        throw SMTPCommandException(SSTR("550 5.5.1"), SSTR("no command entered"));
    if (word.length == 4) {
        if (word.equalsIgnoreCase("DATA")) {
            handleData();
            return;
        }
        if (word.equalsIgnoreCase("EHLO") || word.equalsIgnoreCase("HELO")) {
            // Not stored, but refused as over SMTP.
            SmtpSessionBase::checkClientName(StringDsc(line.pointer + word.length, line.length - word.length));
            return;
        }
        if (word.equalsIgnoreCase("MAIL") || word.equalsIgnoreCase("XMRG")) {
            handleMail(line);
            return;
        }
        if (word.equalsIgnoreCase("RCPT")) {
            handleRcpt(line);
            return;
        }
        if (word.equalsIgnoreCase("XDFN")) {
            handleXdfn(line);
            return;
        }
        if (word.equalsIgnoreCase("XPRT")) {
            handleXprt(line);
            return;
        }
        if (word.equalsIgnoreCase("XACK")) {
            handleXack(line);
            return;
        }
    }
    throw SMTPUnknownCommandException(SSTR("500 5.5.1"), SSTR("command unknown"));
}

void BsmtpProcessor::handleMail(const StringDsc& line)
{
    if (_state != BeforeMail)
        throw outOfSequence();
    MessageAdapter adapter(_writer);
    try {
        SMTPParser::parseMail(line, adapter);
        // The empty originator, as in MAIL FROM:<>, is allowed and has no domain to check.
        if (!adapter.originator.isEmpty())
            EmailAddress::checkOutsideDomain(EmailAddress::fromOutside(adapter.originator).getDomain());
        _writer.setOriginator(adapter.originator);
    } catch (const IllegalEmailArgumentException& e) {
        throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), e.getMessage());
    } catch (const EmailDomainException& e) {
        String text("syntax error in domain (");
        text.append(e.getMessage()).append(")");
        throw SMTPCommandException(SSTR("553 5.1.8"), text);
    } catch (const EmailAddressException& e) {
        throw SMTPCommandException(SSTR("553 5.1.7"), e.getMessage());
    }
    // Set last, so a refused MAIL leaves the state at BeforeMail. The writer tells whether the
    // message is a mail merge, which decides if DATA or XPRT must follow.
    _state = _writer.isMailmerge() ? AfterXmrg : AfterMail;
}

void BsmtpProcessor::handleXdfn(const StringDsc& line)
{
    if (_state != AfterXmrg)
        throw outOfSequence();
    // Created by the first XDFN and reused by the following ones, so their variables collect on
    // the recipient that the next RCPT takes over.
    if (!_pendingRecipient)
        _pendingRecipient = _writer.newRecipient();
    RecipientAdapter adapter(*_pendingRecipient);
    SMTPParser::parseXdfn(line, adapter);
}

void BsmtpProcessor::handleRcpt(const StringDsc& line)
{
    if (_state != AfterMail && _state != AfterXmrg)
        throw outOfSequence();
    // Ownership moves here and the member is cleared before parsing can throw, so the recipient is
    // freed once and its variables do not reach the next RCPT.
    std::unique_ptr<::Recipient> recipient(_pendingRecipient ? _pendingRecipient : _writer.newRecipient());
    _pendingRecipient = nullptr;
    RecipientAdapter adapter(*recipient);
    SMTPParser::parseRcpt(line, adapter);

    try {
        try {
            if (recipient->address.isEmpty())
                throw SMTPCommandException(SSTR("553 5.1.3"), SSTR("no address specified"));
            EmailAddress address;
            try {
                address = EmailAddress::fromOutside(recipient->address);
            } catch (const EmailAddressException& e) {
                throw SMTPCommandException(SSTR("553 5.1.3"), e.getMessage());
            }
            try {
                EmailAddress::checkOutsideDomain(address.getDomain());
            } catch (const EmailDomainException& e) {
                String text("syntax error in domain (");
                text.append(e.getMessage()).append(")");
                throw SMTPCommandException(SSTR("553 5.1.2"), text);
            }
        } catch (const SMTPCommandException& e) {
            // With XACK off a bad address is recorded as a failed recipient and the message goes
            // on; errors from parseRcpt are raised outside this block and refuse the command
            // either way. Failed recipients are not counted, so a message with no others is
            // refused at DATA or XPRT.
            if (_acknowledge)
                throw;
            _writer.addFailedRecipient(recipient.get(), ReportData::localError(e));
            return;
        }
        _writer.addRecipient(recipient.get());
        ++_acceptedRecipients;
    } catch (const IllegalEmailArgumentException& e) {
        throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), e.getMessage());
    }
}

void BsmtpProcessor::handleData()
{
    // AfterXmrg is refused too: a mail merge has to send its content with XPRT.
    if (_state != AfterMail)
        throw outOfSequence();
    if (_acceptedRecipients == 0)
        throw SMTPCommandException(SSTR("503 5.5.1"), SSTR("no valid recipients"));
    _state = InData;
}

void BsmtpProcessor::handleXprt(const StringDsc& line)
{
    if (_state != AfterXmrg && _state != BetweenParts)
        throw outOfSequence();
    if (_acceptedRecipients == 0)
        throw SMTPCommandException(SSTR("503 5.5.1"), SSTR("No valid recipients"));
    int part = 0;
    bool last = false;
    SMTPParser::parseXprt(line, part, last);
    try {
        _writer.beginPart(part);
    } catch (const IllegalEmailArgumentException& e) {
        throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), e.getMessage());
    }
    // last decides what the closing dot does: after the last part it completes the message, after
    // another it allows a further XPRT.
    _state = last ? InLastPart : InPart;
}

// Affects only the RCPT lines that follow; the setting starts as on.
void BsmtpProcessor::handleXack(const StringDsc& line)
{
    StringDsc word = firstArgument(line);
    if (word.equalsIgnoreCase("off")) {
        _acknowledge = false;
    } else if (word.equalsIgnoreCase("on")) {
        _acknowledge = true;
    } else {
        String text("invalid argument ");
        text.appendQuoted(word);
        throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), text);
    }
}

void BsmtpProcessor::handleContent(const StringDsc& line)
{
    // A leading dot is removed: "..a" is stored as ".a", and "." alone ends the content.
    if (line.length > 0 && line.pointer[0] == '.') {
        if (line.length == 1) {
            _state = _state == InPart ? BetweenParts : Complete;
            return;
        }
        _writer.writeln(StringDsc(line.pointer + 1, line.length - 1));
        return;
    }
    _writer.writeln(line);
}
