/*
 * Accepts the recipients of a message, fills their values into the configured path and writes the
 * message there. The agent checks recipients, destination and sender before it opens a file, so a
 * refusal leaves no file to undo; from the opening on, a failure discards what was written. Mbox
 * content passes a line splitter, the quoting writer and a line-end writer on its way to the file,
 * while a new file takes it through one text converter. The worker turns the agent's result or
 * exception into a delivery report, accounting data and traffic counts.
 */
#include "delivery/FileDeliveryThread.h"

#include "config/AddressListParser.h"
#include "delivery/PipeDeliveryThread.h"
#include "io/LineSplitter.h"
#include "io/LineWriterToOutputStream.h"
#include "runtime/TrafficStats.h"
#include "util/NumericTime.h"

namespace {

constexpr unsigned kBadAddress = 0x05010301u;  // 5.1.3 variant 1
constexpr unsigned kBadSender = 0x05010700u;   // 5.1.7
constexpr unsigned kLocalError = 0x04030000u;  // 4.3.0
constexpr unsigned kNoDestination = 0x05030501u;  // 5.3.5 variant 1

// The recipient's variables, noting any value that would leave its path
// component ("/", "." or "..").
class PathInterpolator : public Interpolator {
public:
    PathInterpolator(const Ptr<OutboundEmail>& email, const SingleRcptSender& sender) : _values(email, sender) {}

    String getVariable(const StringDsc& name) override
    {
        // The value is returned even when it sets the flag, so the caller has to test unsafe after
        // interpolating. A value "a/b" sets it; slashes written in the configured path itself do
        // not pass through here.
        String value = _values.getVariable(name);
        if (value.indexOf('/') >= 0 || value.equals(SSTR(".")) || value.equals(SSTR("..")))
            unsafe = true;
        return value;
    }

    bool unsafe = false;

private:
    SingleRcptInterpolator _values;
};

// Whether the pickup reads the address of an x-sender or x-receiver line
// back as the same address; the empty sender is the null sender.
bool readsBack(const StringDsc& address)
{
    try {
        // The round trip has to give the same text: an address that parses but prints differently
        // is refused too.
        return AddressListParser::extractAddress(address).toString().equals(address);
    } catch (const EmptyEmailAddressException&) {
        // Text that parses as empty without being empty is refused.
        return address.isEmpty();
    } catch (const EmailAddressException&) {
        return false;
    }
}

// Refuses each recipient that its x-receiver line would not give back.
class PickupRcptSender : public OutboundEmail::RcptSender {
public:
    PickupRcptSender(const Ptr<OutboundEmail>& email, OutboundEmail::RcptSender& next) : _email(email), _next(next) {}

    void sendRecipient(const OutboundEmail::Rcpt& rcpt) override
    {
        // Decided for one recipient at a time, so a refused address does not keep the others from
        // going on to _next.
        if (readsBack(rcpt.getAddress()))
            _next.sendRecipient(rcpt);
        else
            _email->nakNextRecipient(ReportData(kBadAddress, StringDsc(), StringDsc()));
    }

private:
    Ptr<OutboundEmail> _email;
    OutboundEmail::RcptSender& _next;
};

}  // namespace

// ---- mbox quoting

void MboxLineWriter::write(const StringDsc& text)
{
    // _state follows the start of a line: 0 nothing seen, 1 only ">" seen, 2 to 5 "F" to "From"
    // matched, 6 the rest passes unchanged. Matched characters are not written yet but remembered
    // in _state and _quotes, so the pattern is also found when it is split over several writes.
    static const char kFrom[] = "From ";
    int start = 0;
    for (int i = 0; i < text.length && _state != 6; ++i) {
        char c = text[i];
        if ((_state == 0 || _state == 1) && c == '>') {
            ++_quotes;
            _state = 1;
        } else if (_state <= 4 && c == kFrom[_state <= 1 ? 0 : _state - 1]) {
            // States 0 and 1 wait for "F", state 2 for "r", state 3 for "o" and state 4 for "m".
            _state = _state <= 1 ? 2 : _state + 1;
        } else if (_state == 5 && c == ' ') {
            // Writes one ">" more than was held. For ">From x", _quotes is 1, so ">>From " goes
            // out here and "x" follows below.
            for (int q = 0; q <= _quotes; ++q)
                _out.write(SSTR(">"));
            _out.write(SSTR("From "));
            _quotes = 0;
            _state = 6;
            start = i + 1;
            break;
        } else {
            // Not a "From " line: the held text goes out unquoted, and start stays on the
            // character that broke the match. For "Fry", "Fr" is flushed and "y" is written below.
            flushState();
            start = i;
            break;
        }
        start = i + 1;
    }
    if (_state == 6 && start < text.length)
        _out.write(StringDsc(text.pointer + start, text.length - start));
}

void MboxLineWriter::flushState()
{
    // Indexed by _state; the ">" characters are held apart in _quotes and go out first.
    static const char* const kHeld[] = {"", "", "F", "Fr", "Fro", "From"};
    for (; _quotes > 0; --_quotes)
        _out.write(SSTR(">"));
    if (_state >= 2 && _state <= 5)
        _out.write(StringDsc(kHeld[_state]));
    _state = 6;
}

void MboxLineWriter::writeln(const StringDsc& text)
{
    write(text);
    // A line can end in the middle of a match, such as "From" alone, and the held text has to go
    // out before the line end.
    flushState();
    _out.writeln(StringDsc());
    _state = 0;
}

void MboxLineWriter::writeFromLine(const StringDsc& originator)
{
    String line(SSTR("From "));
    line.append(originator.isEmpty() ? StringDsc("-") : originator);
    line.append(' ');
    line.append(NumericTime::localTime().formatCtime());
    // Goes straight to _out, past the quoting, which would put a ">" before the separator.
    _out.writeln(line);
}

// ---- the agent

int FileDeliveryAgent::deliver(Ptr<OutboundEmail> email, const QueueSettings& settings)
{
    Ptr<FileDeliveryFile> file = newFile();
    // Recipients are settled before anything else, because sender supplies the values for the path
    // and the addresses for the envelope.
    SingleRcptSender sender(email);
    bool pickup = settings.fileFormat.value == QueueSettings::FORMAT_NEWFILE_PICKUP;
    if (pickup) {
        PickupRcptSender checked(email, sender);
        email->sendRecipients(checked);
    } else {
        email->sendRecipients(sender);
    }
    if (email->failed())
        throw RcptSendException();
    if (settings.fileDestination.value.isEmpty()) {
        email->failDelivery(ReportData(kNoDestination, StringDsc(), StringDsc()));
        throw RcptSendException();
    }

    // A copy, since interpolate fills in the variables in place and the settings serve the later
    // messages of the run too.
    String name(settings.fileDestination.value);
    PathInterpolator variables(email, sender);
    variables.interpolate(name);
    if (variables.unsafe) {
        email->failDelivery(ReportData(kBadAddress, StringDsc(), StringDsc()));
        throw RcptSendException();
    }

    String originator = email->getOriginator();
    if (pickup && !readsBack(originator)) {
        email->failDelivery(ReportData(kBadSender, StringDsc(), StringDsc()));
        throw RcptSendException();
    }
    String returnPath(SSTR("Return-Path: <"));
    returnPath.append(originator).append(SSTR(">\r\n"));
    try {
        switch (settings.fileFormat.value) {
        case QueueSettings::FORMAT_APPEND_MBOX: {
            // Comes first, as endsInLineEnd has an answer only after the append has opened the
            // file.
            file->appendTo(name);
            LineWriterToOutputStream lines(*file, SSTR("\n"));
            MboxLineWriter mbox(lines);
            LineSplitter splitter(mbox);
            // A partial last line (a writer that died) is ended first, so
            // that the separator starts a line of its own.
            if (!file->endsInLineEnd())
                lines.writeln(StringDsc());
            mbox.writeFromLine(originator);
            // Return-Path and content take the quoted way through the splitter, unlike the
            // separator above: a body line "From a" is stored as ">From a".
            splitter.write(returnPath);
            email->sendContent(splitter);
            splitter.flush();
            // The next separator must start a line of its own.
            if (!lines.isAtBol())
                mbox.writeln(StringDsc());
            break;
        }
        case QueueSettings::FORMAT_NEWFILE_PLAIN:
        case QueueSettings::FORMAT_NEWFILE_PICKUP: {
            file->createNew(name);
            CRLF2Text text(*file);
            if (pickup) {
                // Each further address first ends the line before it, and the last line is ended
                // after the loop. Sender s with recipients a and b gives "x-sender: s",
                // "x-receiver: a" and "x-receiver: b", each on its own line. The iterator is
                // null-checked because there may be no other recipients.
                String envelope(SSTR("x-sender: "));
                envelope.append(originator).append(SSTR("\r\nx-receiver: ")).append(sender.getAddress());
                if (Ptr<Iterator<Ptr<Object>>> others = sender.getOtherRcptAddresses()) {
                    while (others->hasNext()) {
                        Ptr<StringObject> address(others->next());
                        envelope.append(SSTR("\r\nx-receiver: ")).append(address->getString());
                    }
                }
                envelope.append(SSTR("\r\n"));
                text.write(envelope);
            }
            text.write(returnPath);
            email->sendContent(text);
            text.flush();
            break;
        }
        default:
            OV_ASSERT(settings.fileFormat.value == QueueSettings::FORMAT_NEWFILE_PLAIN ||
                      settings.fileFormat.value == QueueSettings::FORMAT_NEWFILE_PICKUP);
        }
        // Inside the try, so that a failed sync or rename also leads to the discard and reaches
        // the caller.
        file->close();
    } catch (...) {
        // Whatever ended the write (a stop among them), the file is cut back
        // to where it was.
        try {
            file->discard();
        } catch (const IOException&) {
            // The descriptor and the lock are gone all the same.
        }
        throw;
    }
    // The size as stored, with separator, envelope lines and Return-Path included, not the size of
    // the content alone.
    return file->getBytes();
}

// ---- the worker

FileDeliveryThread::FileDeliveryThread(WorkerPool* pool) : DeliveryThread(CString("File Delivery"), pool) {}

Ptr<Worker> FileDeliveryThread::New(WorkerPool* pool)
{
    return Ptr<Worker>(new FileDeliveryThread(pool));
}

int FileDeliveryThread::getMaxRecipients(const QueueSettings& settings) const
{
    // A pickup file can name several recipients in its x-receiver lines; the other formats take
    // one, whose values fill the path.
    if (settings.fileFormat.value == QueueSettings::FORMAT_NEWFILE_PICKUP)
        return settings.maxRcptPerMessage.value;
    return 1;
}

void FileDeliveryThread::deliver(Ptr<OutboundEmail> email, const QueueSettings& settings)
{
    int size;
    try {
        FileDeliveryAgent agent;
        size = agent.deliver(email, settings);
    } catch (const FileDeliveryAgent::RcptSendException&) {
        // The agent has already reported the outcomes, so a normal return lets work commit the
        // message.
        return;
    } catch (const IOException& e) {
        // Handled here, the error does not reach keepForLater. The text names the destination as
        // configured, before variables are filled in.
        String text(SSTR("Error delivering to \""));
        text.append(settings.fileDestination.value).append(SSTR("\": ")).append(e.toString());
        if (_trace)
            _trace->write(text);
        email->failDelivery(ReportData::orvnDiag(kLocalError, text));
        return;
    }
    email->setSinkAcctInfo(Ptr<ExtraAcctInfo>(new SimpleSinkAcctInfo(QueueSettings::TYPE_FILE, size)));
    int accepted = email->getSuccRcptsCount();
    if (accepted > 0)
        gTrafficStats.addOutbound(accepted, 1, size);
}
