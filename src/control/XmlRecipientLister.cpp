/*
 * Lists the recipients of a queue as XML in two phases. First list filters each recipient and
 * copies what its element needs into _copies; then writeCopies reads the subjects from the spool
 * files and gathers the elements in _pending, which passOn hands to the output. A recipient or its
 * whole message may leave the spool between the phases, and writeOne skips those instead of
 * failing. _subjectOf and _gone remember a message already read or found gone, so that consecutive
 * copies of it do not repeat the work.
 */
#include "control/XmlRecipientLister.h"

#include <memory>
#include <mutex>

#include "config/EmailAddress.h"
#include "control/CommandThread.h"
#include "lang/StringParser.h"
#include "lib/status.h"
#include "spool/EmailFormatter.h"
#include "spool/SpoolFile.h"
#include "spool/SpoolFormat.h"
#include "xml/Xml.h"

namespace {

// The most bytes of a record header.
constexpr int32_t maxRecordHeader = 4;

// Raised when the record of a copied recipient is no longer its record.
class RecordGivenUp : public IOException {
public:
    RecordGivenUp() : IOException(SSTR("recipient record given up"), 0) {}
};

// Bytes read into memory, read again as a stream.
class ByteInput : public ResettableInputStream {
public:
    explicit ByteInput(const std::string& bytes) : _bytes(bytes), _position(0), _mark(0) {}
    int read(char* buffer, int size) override
    {
        size_t left = _bytes.size() - _position;
        if (left == 0)
            return -1;
        size_t n = static_cast<size_t>(size) < left ? static_cast<size_t>(size) : left;
        _bytes.copy(buffer, n, _position);
        _position += n;
        return static_cast<int>(n);
    }
    void mark(int) override { _mark = _position; }
    void reset() override { _position = _mark; }
    int64_t getPosition() const override { return static_cast<int64_t>(_position); }

private:
    // Held by reference: the string must outlive the stream and stay unchanged while it is read.
    const std::string& _bytes;
    size_t _position;
    size_t _mark;
};

Ptr<StringObject> variableOf(const Recipient& r, const CString& name)
{
    return Ptr<StringObject>(r.variables->get(name));
}

}  // namespace

void XmlRecipientLister::SubjectExtractor::filter(const StringDsc& name, const StringDsc&, const StringDsc& value)
{
    if (name.equalsIgnoreCase("Subject"))
        _subject = value.trim();
}

XmlRecipientLister::XmlRecipientLister(OutputStream& out, const ArgList& args)
    : _out(out), _filter(args), _remaining(defaultMaxItems), _busy(0)
{
    if (ArgList::Arg* arg = args.find(SSTR("maxItems"))) {
        try {
            StringParser parser(arg->value);
            uint32_t n = parser.scanUnsigned();
            parser.expectEnd();
            // A larger number is cut to INT32_MAX, as a negative _remaining would make listMore
            // end the listing at once: 3000000000 becomes 2147483647.
            _remaining = n > uint32_t(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
        } catch (const ParseException& e) {
            String text("Error parsing maxItems: ");
            text.append(e.getMessage());
            throw CommandException(text);
        }
    }
}

void XmlRecipientLister::setQueueName(const StringDsc& name)
{
    _queueName = name;
    // Encoded once here, since the same text goes into each element of the queue.
    _encodedQueue = Xml::encode(name);
}

void XmlRecipientLister::list(const Recipient* r)
{
    if (!_filter.matches(r))
        return;
    // Only accepted recipients use up the maximum; rejected ones have returned above.
    --_remaining;
    Copy c;
    c.message = r->message;
    c.report = r->isReport;
    // A report's destination is worked out now. For other recipients the plain address is copied,
    // and writeOne derives the destination from it later.
    if (c.report) {
        c.rcpt = r->getDestination().toString();
    } else {
        c.rcpt = r->address;
        // The variables the listing shows are never purged.
        if (r->variables) {
            c.from = variableOf(*r, SSTR("*from"));
            c.jobId = variableOf(*r, SSTR("*jobid"));
            c.envId = variableOf(*r, SSTR("*envid"));
        }
        // Such a recipient may have a subject of its own, so it can't share the one read for its
        // message.
        c.ownCopy = r->message->merge || r->headersCustomized();
    }
    c.queued = r->entryTime;
    c.offset = r->offset;
    c.length = r->length;
    _copies.push_back(std::move(c));
}

void XmlRecipientLister::listQueue(ConcreteEmailQueue& queue)
{
    queue.listQueue(*this);
    writeCopies();
}

void XmlRecipientLister::element(const CString& name, const StringDsc& value)
{
    // The value goes in as it stands, so callers must pass text that is already XML-encoded.
    _pending.append(1, '<').append(name.pointer, static_cast<size_t>(name.length)).append(1, '>');
    _pending.append(value.pointer, static_cast<size_t>(value.length));
    _pending.append("</").append(name.pointer, static_cast<size_t>(name.length)).append(1, '>');
}

void XmlRecipientLister::passOn()
{
    if (_pending.empty())
        return;
    _out.write(StringDsc(_pending.data(), static_cast<int32_t>(_pending.size())));
    _pending.clear();
}

void XmlRecipientLister::writeCopies()
{
    std::vector<Copy> copies;
    // The copies are taken out of the member first, so _copies is empty for the next queue even if
    // writing throws.
    copies.swap(_copies);
    try {
        for (const Copy& c : copies)
            writeOne(c);
    } catch (const CommandException&) {
        // What was listed before the failure goes out with it.
        passOn();
        _subjectOf = nullptr;
        _gone = nullptr;
        throw;
    }
    passOn();
    // The remembered messages serve one call only; the next listing reads its subjects afresh.
    _subjectOf = nullptr;
    _gone = nullptr;
}

void XmlRecipientLister::writeOne(const Copy& c)
{
    if (_gone.get() == c.message.get())
        return;
    const String* subject;
    // The handlers go from special to general: RecordGivenUp is itself an IOException and would
    // otherwise be reported as a read error.
    try {
        subject = &encodedSubject(c);
    } catch (const InterruptedIOException&) {
        throw;
    } catch (const RecordGivenUp&) {
        // The recipient left its record after it was copied.
        return;
    } catch (const IOException& e) {
        // A failed read is an error only while the message still has recipients in its file;
        // otherwise the message has simply been finished since the copy was made.
        if (!stillStored(*c.message)) {
            // Its message was done with after it was copied.
            _gone = c.message;
            return;
        }
        String text("Error reading spool file: ");
        text.append(e.getMessage());
        throw CommandException(text);
    }
    // The recipient's texts, as the recipient itself gives them.
    Ptr<StringObject> orig;
    String rcpt;
    Ptr<StringObject> jobId;
    Ptr<StringObject> envId;
    if (c.report) {
        rcpt = c.rcpt;
    } else {
        // A temporary recipient with the copied address and variables lets Recipient's own getters
        // work out the originator, destination and ids, without touching the queued recipient,
        // which may have changed by now.
        Recipient view(c.message);
        view.address = c.rcpt;
        if (c.from || c.jobId || c.envId) {
            view.variables = new StringMap();
            if (c.from)
                view.variables->put(SSTR("*from"), Ptr<Object>(c.from));
            if (c.jobId)
                view.variables->put(SSTR("*jobid"), Ptr<Object>(c.jobId));
            if (c.envId)
                view.variables->put(SSTR("*envid"), Ptr<Object>(c.envId));
        }
        orig = view.getOriginator();
        rcpt = view.getDestination().toString();
        jobId = view.getJobId();
        envId = view.getEnvId();
    }
    _pending.append("<msg>");
    if (_queueName.length > 0)
        element(SSTR("queue"), _encodedQueue);
    // The orig element is written even when empty, while jobId and envId are left out when null or
    // empty.
    element(SSTR("orig"), orig ? Xml::encode(orig->getString()) : String());
    element(SSTR("rcpt"), Xml::encode(rcpt));
    element(SSTR("file"), Xml::encode(c.message->spoolFile.fileName));
    element(SSTR("timeQueued"), Xml::encode(c.queued.formatLocal()));
    element(SSTR("header_subject"), *subject);
    if (jobId && jobId->length() > 0)
        element(SSTR("jobId"), Xml::encode(jobId->getString()));
    if (envId && envId->length() > 0)
        element(SSTR("envId"), Xml::encode(envId->getString()));
    _pending.append("</msg>");
    // Checked only after a whole msg element, so a chunk can be somewhat larger than writeChunk.
    if (_pending.size() >= writeChunk)
        passOn();
}

// For non-reports the result refers to _subject, so it holds only until the next call.
const String& XmlRecipientLister::encodedSubject(const Copy& c)
{
    static const String report("Delivery report");
    if (c.report)
        return report;
    if (!c.ownCopy && _subjectOf.get() == c.message.get())
        return _subject;
    // Forgotten first, so that a failed read leaves nothing to reuse.
    _subjectOf = nullptr;
    _subject = Xml::encode(getSubject(c));
    // A subject read for a recipient's own copy is not remembered, because other recipients of the
    // message may have a different one.
    if (!c.ownCopy)
        _subjectOf = c.message;
    return _subject;
}

bool XmlRecipientLister::stillStored(const Message& message)
{
    // The recipient count is read under the spool file's updateLock.
    std::lock_guard<std::recursive_mutex> lock(message.spoolFile.updateLock);
    return message.spoolFile.fileRecipients > 0;
}

// Opens the spool file, reads the recipient's record if the copy needs it, and runs the message
// headers through a SubjectExtractor. The result is empty if there is no record to read or the
// recipient has its subject header removed.
String XmlRecipientLister::getSubject(const Copy& c)
{
    if (c.report)
        return String("Delivery report");
    String subject;
    try {
        FileHandle handle;
        SpoolFile::openFile(c.message->spoolFile.fileName, false, false, 0, handle);
        _file.swapHandle(handle);
        std::unique_ptr<Recipient> own;
        if (c.ownCopy) {
            if (c.offset == 0) {
                // No record in the file to read the copy's variables from.
                _file.close();
                return subject;
            }
            // The record is read whole at once: once its recipient has left,
            // only its header changes, and a record seen as given up is not
            // read any further.
            std::string bytes;
            // The stored length leaves out the record header, so room for the longest one is
            // added: a length of 100 reads up to 104 bytes. With a shorter header, the surplus
            // bytes belong to whatever follows.
            size_t want = static_cast<size_t>(c.length) + maxRecordHeader;
            bytes.resize(want);
            _file.seek(c.offset);
            size_t got = 0;
            // One read may return less than asked. The file may also end early when the header is
            // shorter than the maximum, so that is no error here; bytes is cut to what arrived.
            while (got < want) {
                int n = _file.read(&bytes[got], static_cast<int>(want - got));
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            bytes.resize(got);
            {
                // This first pass checks only the header; readObject below starts again from the
                // first byte with a stream of its own.
                ByteInput header(bytes);
                SpoolRecordReader in(header);
                unsigned type = 0;
                unsigned length = 0;
                int64_t at = 0;
                if (!in.nextRecord(type, length, at))
                    throw EOFException(SSTR("no recipient record at its offset"), StatusEndOfFile);
                // A freed record means the recipient has left, and writeOne skips it. Another type
                // or length means that the file does not match the copy, which counts as
                // corruption.
                if (type == MsgRecFree)
                    throw RecordGivenUp();
                if (type != MsgRecRcpt || length != static_cast<unsigned>(c.length))
                    throw IOException(SSTR("no recipient record at its offset"), StatusMessageCorrupted);
            }
            ByteInput record(bytes);
            SpoolRecordReader in(record);
            own.reset(Recipient::readObject(in, c.message));
            Ptr<StringSet const> removed = own->getHeadersToRemove();
            if (removed && removed->contains(SSTR("subject"))) {
                _file.close();
                return subject;
            }
        }
        // Without an own record, a bare recipient stands in, so the headers come out as the
        // message's shared ones.
        Recipient plain(c.message);
        SubjectExtractor extractor;
        EmailFormatter(own ? own.get() : &plain, _file).writeHeaders(extractor);
        extractor.signalEof();
        subject = extractor.subject();
        _file.close();
    } catch (...) {
        // The handle is closed on failure too, so _file is not left open for the next copy.
        _file.handle().close();
        throw;
    }
    return subject;
}
