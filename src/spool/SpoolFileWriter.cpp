/*
 * Writes one message at a time into its spool file and returns the recipients that were stored
 * with it. open takes the file and writes a header, setters fix the options, then setOriginator,
 * the recipients and the content follow, and close or abort ends the message. Plain content runs
 * through the accounting filter, the header filter and the dot finder into the file, whereas
 * mailmerge content is written raw and its headers are read back in close. On disk the content is
 * followed by the recipient records, any prepended data and the message record; the content
 * offsets are written last. _message is non-null just while a message is open, and most calls
 * check it first.
 */
#include "spool/SpoolFileWriter.h"

#include <memory>

#include "config/JobId.h"
#include "io/BinaryWriter.h"
#include "lang/Format.h"
#include "lib/status.h"
#include "net/Xtext.h"
#include "spool/EmailFormatter.h"
#include "spool/MergePartsIterator.h"
#include "spool/RecipientRecord.h"
#include "spool/SpoolFormat.h"
#include "util/NumericTime.h"

namespace {

constexpr int writeBufferSize = 65536;

// An envelope id from a header passes the check MAIL's ENVID passes.
void checkEnvelopeId(const StringDsc& id)
{
    try {
        Xtext::checkSyntax(id);
    } catch (const IllegalEmailArgumentException& e) {
        String text("illegal ENVID syntax: ");
        text.append(e.getMessage());
        throw IllegalEmailArgumentException(text);
    }
}

}  // namespace

// Takes ownership of file, even when construction throws, so the caller must not delete it. With a
// null file the writer makes its own and gives it the large buffer; a file passed in keeps the
// buffer it has. _out stays null until open calls setMailmerge.
SpoolFileWriter::SpoolFileWriter(BufferedFile* file)
    : _recipientRoom(0), _countPastBudget(false), _pastBudgetCount(0), _pastBudgetBytes(0), _spoolFile(nullptr),
      _mailmerge(false), _originatorSet(false), _processXVirtualMta(false), _retainXVirtualMta(false),
      _processXJob(false), _retainXJob(true), _processXEnvid(false), _file(file), _dotFinder(nullptr),
      _spoolHeaderFilter(nullptr), _acctHeaderFilter(nullptr), _rawWriter(nullptr), _out(nullptr), _syncOnClose(false)
{
    try {
        if (!_file) {
            _file = new BufferedFile();
            // Large messages leave in few writes.
            _file->initializeBuffer(writeBufferSize);
        }
        // The chain is built from its far end: each filter takes the next stage by reference, so
        // the file must exist before the dot finder, and the dot finder before the header filter.
        _dotFinder = new DotFinder(*_file);
        _spoolHeaderFilter = new SpoolHeaderFilter(*_dotFinder);
        _acctHeaderFilter = new AcctHeaderFilter(*_spoolHeaderFilter, nullptr, nullptr);
        _rawWriter = new LineWriterToOutputStream(*_file, SSTR("\r\n"));
    } catch (...) {
        // The members start as null, so deleting those not yet built does nothing. A destructor
        // does not run for an object whose constructor throws, which is why the cleanup is
        // repeated here.
        delete _rawWriter;
        delete _acctHeaderFilter;
        delete _spoolHeaderFilter;
        delete _dotFinder;
        delete _file;
        throw;
    }
}

SpoolFileWriter::~SpoolFileWriter()
{
    delete _file;
    delete _rawWriter;
    delete _acctHeaderFilter;
    delete _spoolHeaderFilter;
    delete _dotFinder;
}

// A set _message is the mark of an open message; open sets it, close and abort clear it. The text
// is the caller's, so the error names the call that came too early.
void SpoolFileWriter::checkOpen(const char* text) const
{
    if (!_message)
        throw IllegalStateException(StringDsc(text));
}

// Guards settings that must be fixed before the first content byte, since lines already filtered
// are not filtered again. It reads _spoolFile, so checkOpen has to come first.
void SpoolFileWriter::checkNoContent(const char* text) const
{
    if (_spoolFile->contentBegin != 0)
        throw IllegalStateException(StringDsc(text));
}

// Once finishContent has set contentEnd, more text would land behind the recorded end of the
// content, among the records. That is treated as a programming error, hence an assertion and not
// an exception.
void SpoolFileWriter::checkContentNotEnded() const
{
    OV_ASSERT_MSG(_spoolFile->contentEnd == 0, "contentBegin=%d, contentEnd=%d, fileName=%z",
                  _spoolFile->contentBegin, _spoolFile->contentEnd, &_spoolFile->fileName);
}

// Zero means that no content has begun. The file header precedes the content, so a real start is
// above zero, and later calls leave the first value alone.
void SpoolFileWriter::markContentBegin()
{
    if (_spoolFile->contentBegin == 0)
        _spoolFile->contentBegin = static_cast<int>(_file->getPosition());
}

// Measures what has reached the file since contentBegin, so it runs after a write and the excess
// may already be in the file. A message of exactly maxMessageSize bytes passes. The limit also
// keeps later casts of content positions to int in range.
void SpoolFileWriter::checkContentSize() const
{
    if (_file->getPosition() - _spoolFile->contentBegin > static_cast<int64_t>(SpoolFormat::maxMessageSize)) {
        String text;
        Format(text, "message too large (over %u bytes)", SpoolFormat::maxMessageSize);
        throw MessageTooLargeForSpoolException(text);
    }
}

// Does not return: it turns a plain IOException into one that names the spool file and keeps the
// status. The message stays open afterwards, so the caller still has to call abort before the next
// open.
void SpoolFileWriter::writeError(const IOException& e) const
{
    String text("Error writing to file ");
    text.append(_spoolFile->fileName);
    throw SpoolFileIOException(text, e.getStatus());
}

// Starts a message whose file already exists and has no content recorded. A failure to open the
// file leaves the writer without a message; a failure to write the header goes through abort, so
// in both cases open may be called again.
void SpoolFileWriter::open(const Ptr<Message>& message)
{
    SpoolFile* f = &message->spoolFile;
    OV_ASSERT_MSG(f->contentBegin == 0 && f->contentEnd == 0, "contentBegin=%d, contentEnd=%d, fileName=%z",
                  f->contentBegin, f->contentEnd, &f->fileName);
    OV_ASSERT(f->fileExists);
    OV_ASSERT(!_file->isOpen());
    try {
        // A handle that the message already holds is used as it is; otherwise the file is opened
        // by name.
        if (f->handle.isOpen()) {
            _file->swapHandle(f->handle);
        } else {
            FileHandle handle;
            SpoolFile::openFile(f->fileName, true, false, 0, handle);
            _file->swapHandle(handle);
        }
    } catch (const IOException& e) {
        String text("Error opening file ");
        text.append(f->fileName);
        throw SpoolFileIOException(text, e.getStatus());
    }
    _message = message;
    // fileEnd stays at this nonzero placeholder until close stores the real end or a successful
    // truncation sets it to 0.
    f->fileEnd = 1;
    _spoolFile = f;
    try {
        // The header goes out with zeros for now. close fills in the content offsets as its last
        // write, so a half-written file does not carry them.
        SpoolFormat::writeFileHeader(*_file, 0, 0);
    } catch (const IOException& e) {
        String text("Error writing to file ");
        text.append(f->fileName);
        // The error text is built first and from f, because abort clears _spoolFile.
        abort();
        throw SpoolFileIOException(text, e.getStatus());
    }
    // A new list, not the old one emptied: close hands its list to the caller, who may still be
    // using it.
    _recipients = new RecipientList();
    _failedRecipients.Drop();
    _recipientRoom = 0;
    _pastBudgetCount = 0;
    _pastBudgetBytes = 0;
    _budgetRefusal = StringDsc();
    _acctHeaderFilter->reset();
    _acctExtraInfo = nullptr;
    _spoolHeaderFilter->reset();
    _dotFinder->clear();
    delete _rawWriter;
    // Cleared before the new allocation, so that the destructor does not delete the old writer a
    // second time if the allocation throws. The new writer starts at the beginning of a line,
    // whatever the last message ended with.
    _rawWriter = nullptr;
    _rawWriter = new LineWriterToOutputStream(*_file, SSTR("\r\n"));
    _originatorSet = false;
    // Comes after _message, _spoolFile and _originatorSet are set, because setMailmerge checks all
    // three. It also points _out at a valid writer, which matters since _rawWriter has just been
    // replaced.
    setMailmerge(false);
    _prependData = StringDsc();
    _patternList = nullptr;
    _processXVirtualMta = false;
    _retainXVirtualMta = false;
    _processXJob = false;
    _retainXJob = true;
    _jobIdHeader = StringDsc();
    _processXEnvid = false;
    _bcc = StringDsc();
}

// Chooses the path of the content. A merge message is stored raw, as its headers can differ by
// recipient; a plain one goes through the filters while it is written. The originator must come
// later, because setOriginator checks and rewrites it only for plain messages.
void SpoolFileWriter::setMailmerge(bool merge)
{
    checkOpen("setMailmerge before opening spool file");
    if (_originatorSet)
        throw IllegalStateException(SSTR("setMailmerge after setting originator"));
    checkNoContent("setMailmerge after beginning content");
    _message->merge = merge;
    _mailmerge = merge;
    _out = merge ? static_cast<BolLineWriter*>(_rawWriter) : static_cast<BolLineWriter*>(_acctHeaderFilter);
}

// Accepts 1 or 2 and needs setMailmerge(true) first. Version 1 sets oldMerge, version 2 clears it.
void SpoolFileWriter::setMailmergeVersion(int version)
{
    checkOpen("setMailmergeVersion before opening spool file");
    if (!_mailmerge)
        throw IllegalStateException(SSTR("setMailmergeVersion before setting to mailmerge"));
    if (_originatorSet)
        throw IllegalStateException(SSTR("setMailmergeVersion after setting originator"));
    checkNoContent("setMailmergeVersion after writing to spool file");
    if (version != 1 && version != 2) {
        String text;
        Format(text, "invalid mailmerge protocol version (%d)", version);
        throw IllegalArgumentException(text);
    }
    _message->oldMerge = version == 1;
}

// The names go to the filter for plain messages, which captures the headers as they stream past,
// and are also kept for merge messages, where captureHeaders reads the headers back for each
// recipient.
void SpoolFileWriter::setReceiptAcctHeaders(Ptr<StringSet const> names)
{
    checkOpen("setReceiptAcctHeaders before opening spool file");
    checkNoContent("setReceiptAcctHeaders after writing to spool file");
    _acctHeaderFilter->setAcctHeaders(names, nullptr);
    _receiptAcctHeaders = names;
}

// Kept here only, not given to the filter: the headers for failed recipients are read back from
// the file by captureHeaders, for plain and merge messages alike.
void SpoolFileWriter::setDeliveryAcctHeaders(Ptr<StringSet const> names)
{
    checkOpen("setDeliveryAcctHeaders before opening spool file");
    checkNoContent("setDeliveryAcctHeaders after writing to spool file");
    _deliveryAcctHeaders = names;
}

void SpoolFileWriter::setVerp(bool verp)
{
    checkOpen("setVerp before opening spool file");
    if (_originatorSet)
        throw IllegalStateException(SSTR("setVerp after setting originator"));
    _message->verp = verp;
}

void SpoolFileWriter::setBodyType(int type)
{
    checkOpen("setBodyType before opening spool file");
    _message->bodyType = static_cast<uint8_t>(type);
}

void SpoolFileWriter::setSizeLimit(uint32_t configured)
{
    checkOpen("setSizeLimit before opening spool file");
    _message->sizeLimit = SpoolFormat::messageSizeLimit(configured);
}

void SpoolFileWriter::setReturnType(int type)
{
    checkOpen("setReturnType before opening spool file");
    _message->returnType = static_cast<uint8_t>(type);
}

// Stored unchecked; close checks the id that ends up on the message. In a plain message an
// envelope id found by the header filter replaces this default.
void SpoolFileWriter::setDefaultEnvelopeId(const StringDsc& id)
{
    checkOpen("setDefaultEnvelopeId before opening spool file");
    _message->envelopeId = id;
}

// The prefix is put before the job id in close for a plain message and per recipient for a merge.
// With prefix "a-" and job id "7" the result is "a-7".
void SpoolFileWriter::setJobIdPrefix(const StringDsc& prefix)
{
    checkOpen("setJobIdPrefix before opening spool file");
    _jobIdPrefix = prefix;
}

void SpoolFileWriter::setHideMessageSource(bool hide)
{
    checkOpen("setHideMessageSource before opening spool file");
    _message->hideMessageSource = hide;
}

void SpoolFileWriter::setMessageSource(unsigned char type, const StringDsc& name)
{
    checkOpen("setMessageSource before opening spool file");
    _message->sourceType = type;
    _message->mtaName = name;
}

// prepare copies the name into each recipient as it is added, so a name set after the first one
// would miss that recipient. Hence the check on the list.
void SpoolFileWriter::setHeaderToRemove(const StringDsc& name)
{
    checkOpen("setHeaderToRemove before opening spool file");
    if (_recipients->list.Count() > 0)
        throw IllegalStateException(SSTR("setHeaderToRemove after addRecipient"));
    _headerToRemove = name;
}

void SpoolFileWriter::setBcc(const StringDsc& address)
{
    checkOpen("addBcc before opening spool file");
    _bcc = address;
}

// May be called once per message and freezes the options that depend on it, such as merge, VERP
// and the rewrite list. For a merge the address is stored as given.
void SpoolFileWriter::setOriginator(const StringDsc& address)
{
    checkOpen("setOriginator before opening spool file");
    if (_originatorSet)
        throw IllegalStateException(SSTR("setOriginator called twice"));
    // VERP builds the sender from a real address, so a null sender cannot work with it. In a merge
    // the sender can vary by recipient, and prepare makes this check for each one instead.
    if (!_mailmerge && _message->verp && Recipient::isNullSender(address)) {
        String text("Invalid originator <");
        text.append(address).append("> for VERP message");
        throw IllegalEmailArgumentException(text);
    }
    _message->originator = address;
    _originatorSet = true;
    if (!_mailmerge && _rewriteList) {
        String rewritten = _rewriteList->rewriteMailFrom(address);
        // An empty result means that no rewrite applies, so the original address stays. The VERP
        // check above has looked at the address before rewriting.
        if (rewritten.length > 0)
            _message->originator = rewritten;
    }
}

void SpoolFileWriter::setSourceIp(const IpAddress& address)
{
    checkOpen("setSourceIp before opening spool file");
    // The all-ones address is not stored; the message keeps the source address it had.
    if (address.address != 0xFFFFFFFFu)
        _message->sourceIp = address;
}

// The caller owns the result and keeps it after addRecipient or addFailedRecipient, which store a
// clone.
Recipient* SpoolFileWriter::newRecipient()
{
    return new Recipient(_message);
}

// Binds the recipient to the open message and works on the caller's own object, before it is
// cloned. Needs the originator, because the sender "*from" is examined here.
void SpoolFileWriter::prepare(Recipient* r)
{
    OV_ASSERT(!r->isReport);
    if (!_originatorSet)
        throw IllegalStateException(SSTR("message originator not yet set"));
    r->message = _message;
    Ptr<StringObject> from = r->getVariable(SSTR("*from"));
    if (Recipient::isNullSender(from->getString())) {
        if (_mailmerge && _message->verp) {
            String text("Invalid originator <");
            text.append(from->getString()).append("> for VERP message");
            throw IllegalEmailArgumentException(text);
        }
        // With a null sender there is nobody to send a report to, so no notification is requested.
        r->notifyWhen = 0;
    }
    if (_headerToRemove.length > 0)
        r->addHeaderToRemove(_headerToRemove);
}

// Decides whether a recipient may be stored, in two steps: room in the file's offset range, then
// the recipient budget. Returns false only when the budget is exceeded and _countPastBudget is
// set; other refusals throw. The caller must not add the recipient on false.
bool SpoolFileWriter::admit(const Recipient& r)
{
    // The content may still grow: close checks the whole file again.
    const unsigned payload = RecipientRecord::payloadLength(r);
    // The room covers the record and later reports on the recipient. Rooms of recipients admitted
    // earlier are summed in _recipientRoom, since their records are not written until close. With
    // position 1000, 500 already promised and room 200, the sum tested is 1700.
    int64_t room = RecipientRecord::receptionRoom(r, payload);
    if (_file->getPosition() + _recipientRoom + room > SpoolFormat::maxFileOffset) {
        String text("too many recipients (their records and the room for reports on them would pass offset ");
        text.append(SpoolFormat::maxFileOffset).append(" of the spool file)");
        throw MessageTooLargeForSpoolException(text);
    }
    // A negative maximum means that no budget is charged for this message.
    if (_message->maxSpoolRecipients >= 0) {
        RecipientBudget::Reservation& taken = _recipients->reservation;
        int64_t bytes = RecipientBudget::weighPayload(payload);
        if (!taken.tryAdd(1, bytes)) {
            String text;
            Format(text, "Maximum number of recipients reached (%d in queue)",
                   static_cast<int>(taken.budget().count()));
            if (!_countPastBudget)
                throw SpoolFileIOException(text, StatusSpoolAtMaxRcpts);
            // Only the first refusal's text is kept; close throws it later. Further recipients are
            // still counted and weighed, so that recipientsFitAlone can judge the complete set.
            if (_pastBudgetCount++ == 0)
                _budgetRefusal = text;
            _pastBudgetBytes += bytes;
            return false;
        }
    }
    // Added only after the budget has accepted, so a refused recipient takes up no room in the
    // file.
    _recipientRoom += room;
    return true;
}

void SpoolFileWriter::addRecipient(Recipient* r)
{
    prepare(r);
    if (admit(*r))
        _recipients->list.Append(r->clone());
}

// Stores a recipient that was already refused, with the report that explains why. It stays in the
// list until close has logged it and replaced it with a bounce or dropped it.
void SpoolFileWriter::addFailedRecipient(Recipient* r, const ReportData& report)
{
    prepare(r);
    std::unique_ptr<Recipient> copy(r->clone());
    // Control characters are escaped in the copy, not in the caller's object. The copy is then the
    // one weighed by admit, because escaping can lengthen the address.
    copy->address = String::controlsEscaped(r->address);
    ReportData stored(report.status, String::controlsEscaped(report.remoteMta), String::controlsEscaped(report.diag));
    if (!admit(*copy))
        return;
    // The list and the FailedRecipient entry point to the same object; finishAndStoreRecipients
    // unlinks it, deletes it and clears the entry's pointer.
    _recipients->list.Append(copy.get());
    _failedRecipients.Append(new FailedRecipient(copy.release(), stored));
}

// Tells whether the recipients of this message, including those refused past the budget, would fit
// if nothing else used the budget. With 8 admitted and 3 refused it asks about 11. Without a list
// the answer is true.
bool SpoolFileWriter::recipientsFitAlone() const
{
    if (!_recipients)
        return true;
    const RecipientBudget::Reservation& taken = _recipients->reservation;
    return taken.budget().fitsAlone(taken.count() + _pastBudgetCount, taken.bytes() + _pastBudgetBytes);
}

int SpoolFileWriter::getRecipientCount() const
{
    return _recipients ? static_cast<int>(_recipients->list.Count()) : 0;
}

// Starts a merge part at the current position. It does not mark the content's beginning; the next
// write does.
void SpoolFileWriter::beginPart(int number)
{
    checkOpen("beginPart before opening spool file");
    if (!_mailmerge)
        throw IllegalStateException(SSTR("beginPart called for non-mailmerge message"));
    checkContentNotEnded();
    try {
        // A part has to start on a fresh line. If part 1 starts at offset 100 and holds "abc"
        // without a line end, CR LF is added and part 2 starts at 105.
        if (!_rawWriter->isAtBol())
            _rawWriter->writeln(StringDsc());
        checkContentSize();
        _spoolFile->addPart(number, static_cast<int>(_file->getPosition()));
    } catch (const IOException& e) {
        writeError(e);
    }
}

// The beginning is marked before the text goes out, so that it is the offset of the first content
// byte. The size check sees only what the filters have passed on; finishContent checks again once
// they are flushed.
void SpoolFileWriter::write(const StringDsc& text)
{
    checkOpen("write before opening spool file");
    checkContentNotEnded();
    try {
        markContentBegin();
        _out->write(text);
        checkContentSize();
    } catch (const IOException& e) {
        writeError(e);
    }
}

void SpoolFileWriter::writeln(const StringDsc& text)
{
    checkOpen("writeln before opening spool file");
    checkContentNotEnded();
    try {
        markContentBegin();
        _out->writeln(text);
        checkContentSize();
    } catch (const IOException& e) {
        writeError(e);
    }
}

// Given to the header filter for plain messages and kept for mergeHeaderPass, which sets up a
// filter of its own.
void SpoolFileWriter::setPatternList(const Ptr<PatternList const>& list)
{
    checkOpen("setPatternList with no current message");
    if (_originatorSet)
        throw IllegalStateException(SSTR("setPatternList after setting originator"));
    checkNoContent("setPatternList after writing to spool file");
    _spoolHeaderFilter->setPatternList(list);
    _patternList = list;
}

// The filter uses the list on the header lines and setOriginator uses it on the sender, which is
// why it must be known before both.
void SpoolFileWriter::setRewriteList(const Ptr<RewriteList const>& list)
{
    checkOpen("setRewriteList with no current message");
    if (_originatorSet)
        throw IllegalStateException(SSTR("setRewriteList after setting originator"));
    checkNoContent("setRewriteList after writing to spool file");
    _spoolHeaderFilter->setRewriteList(list);
    _rewriteList = list;
}

void SpoolFileWriter::setDefaultVirtualMta(const StringDsc& name)
{
    checkOpen("setDefVirtualMta with no current message");
    _spoolHeaderFilter->setDefaultVirtualMta(name);
}

// The flags are also kept here because merge content bypasses _spoolHeaderFilter: mergeHeaderPass
// needs them to set up its own filter. enableXEnvid, enableXJob and setJobIdHeader work the same
// way.
void SpoolFileWriter::enableXVirtualMta(bool process, bool retain)
{
    checkOpen("enableXVirtualMta before opening spool file");
    checkNoContent("enableXVirtualMta after writing to spool file");
    _spoolHeaderFilter->enableXVirtualMta(process, retain);
    _processXVirtualMta = process;
    _retainXVirtualMta = retain;
}

void SpoolFileWriter::enableXEnvid(bool process)
{
    checkOpen("enableXEnvid before opening spool file");
    checkNoContent("enableXEnvid after writing to spool file");
    _spoolHeaderFilter->enableXEnvid(process);
    _processXEnvid = process;
}

// Applies the header options of a source in one go. The setters keep their own checks, so this has
// to run after open, before any content and before the first recipient.
void SpoolFileWriter::applyHeaderSettings(const SourceSettings& settings)
{
    enableXVirtualMta(settings.processXVirtualMta.value, settings.retainXVirtualMta.value);
    enableXEnvid(settings.processXEnvid.value);
    enableXJob(settings.processXJob.value, settings.retainXJob.value);
    // The local copy provides the c_str() that CString is built from and outlives the call.
    String jobidHeader(settings.jobidHeader.value);
    setJobIdHeader(CString(jobidHeader.c_str(), jobidHeader.length));
    enableAddDate(settings.addDateHeader.value, settings.dateHeaderTime.value);
    setHeaderToRemove(settings.removeHeader.value);
    enableRemoveReceived(settings.removeReceivedHeaders.value);
    enableAddMessageId(settings.addMessageIdHeader.value);
    enableAddReceivedHeader(settings.addReceivedHeader.value);
}

void SpoolFileWriter::enableXJob(bool process, bool retain)
{
    checkOpen("enableXJob before opening spool file");
    checkNoContent("enableXJob after beginning content");
    _spoolHeaderFilter->enableXJob(process, retain);
    _processXJob = process;
    _retainXJob = retain;
}

void SpoolFileWriter::setJobIdHeader(const CString& name)
{
    checkOpen("setJobIdHeader before opening spool file");
    checkNoContent("setJobIdHeader after beginning content");
    _spoolHeaderFilter->setJobIdHeader(name);
    _jobIdHeader = name;
}

// Recorded on the message and not passed to a filter, as are the Message-ID and Received options
// below.
void SpoolFileWriter::enableAddDate(SourceSettings::DateHeaderAction action, SourceSettings::DateHeaderTime time)
{
    checkOpen("enableAddDate before opening spool file");
    checkNoContent("enableAddDate after writing to spool file");
    _message->dateHeaderAction = action;
    _message->dateHeaderTime = time;
}

void SpoolFileWriter::enableRemoveReceived(bool remove)
{
    checkOpen("enableRemoveReceived before opening spool file");
    checkNoContent("enableRemoveReceived after writing to spool file");
    _spoolHeaderFilter->enableRemoveReceived(remove);
}

void SpoolFileWriter::enableAddMessageId(bool add)
{
    checkOpen("enableAddMessageId before opening spool file");
    checkNoContent("enableAddMessageId after writing to spool file");
    _message->addMessageId = add;
}

void SpoolFileWriter::enableAddReceivedHeader(bool add)
{
    checkOpen("enableAddReceivedheader before opening spool file");
    checkNoContent("enableAddReceivedHeader after writing to spool file");
    _message->addReceivedHeader = add;
}

// Successive calls append. The data is held in memory until close writes it behind the recipient
// records, so it may still be added after content has begun.
void SpoolFileWriter::addPrependData(const StringDsc& data)
{
    checkOpen("addPrependData before opening spool file");
    _prependData.append(data);
}

uint64_t SpoolFileWriter::timeNow()
{
    return BinaryTime::hiresTimestamp();
}

void SpoolFileWriter::truncateClosedFile()
{
    // The file was closed by a failed close: empty it by name, through a
    // descriptor that cannot follow a link.
    try {
        SpoolFile::truncateByName(_spoolFile->fileName);
        _spoolFile->fileEnd = 0;
    } catch (const IOException&) {
    }
}

// Drops the open message and empties its file; without an open message it changes nothing, so a
// call after a successful close is harmless. I/O errors are swallowed, and fileEnd becomes 0 only
// if the truncation worked.
void SpoolFileWriter::abort()
{
    if (_message) {
        // Truncation needs the open descriptor, so it comes before the close. The other branch is
        // for a close that failed after the descriptor was given up.
        if (_file->isOpen()) {
            try {
                _file->seekBackAndTruncate(0);
                _spoolFile->fileEnd = 0;
            } catch (const IOException&) {
            }
            try {
                _file->close();
            } catch (const IOException&) {
            }
        } else {
            truncateClosedFile();
        }
        _spoolFile = nullptr;
        _message = nullptr;
        _recipients = nullptr;
        _failedRecipients.Drop();
    }
    OV_ASSERT(!_file->isOpen());
}

// ---- completion ----

Ptr<SpoolFileWriter::RecipientList> SpoolFileWriter::close(Ptr<AccountingProcessor> acct, Ptr<RecipientVisitor> visitor)
{
    checkOpen("close before opening spool file");
    // Recipients counted past the budget were not stored, so the message cannot be completed
    // without losing them.
    if (_pastBudgetCount > 0)
        throw SpoolFileIOException(_budgetRefusal, StatusSpoolAtMaxRcpts);
    List<Recipient>& list = _recipients->list;
    if (_mailmerge) {
        const std::vector<uint32_t> numbers = _spoolFile->partNumbers();
        for (Recipient* r = list.First(); r; r = list.Next(r)) {
            // A recipient that names no parts gets part 1. The request is then checked against the
            // parts begun: one that asks for parts 1 and 3 when only 1 and 2 exist is refused for
            // 3. This runs before the content is ended.
            Ptr<StringObject> parts = r->getVariable(SSTR("*parts"));
            if (!parts) {
                r->defineVariable(SSTR("*parts"), SSTR("1"));
                parts = r->getVariable(SSTR("*parts"));
            }
            if (uint32_t n = MergePartsIterator(parts->getString()).firstMissing(numbers)) {
                String text("part number ");
                text.append(static_cast<unsigned>(n)).append(" missing (requested by <").append(r->address).append(">)");
                throw IllegalEmailArgumentException(text);
            }
        }
    }
    try {
        // Gives a message without any content a valid start, so that beginning and end are the
        // same nonzero offset.
        markContentBegin();
        finishContent();
        if (!_mailmerge) {
            // The filter has seen the complete headers only after finishContent, so its results
            // are taken here. For a merge, mergeHeaderPass does this per recipient.
            if (_spoolHeaderFilter->xEnvidSeen())
                _message->envelopeId = _spoolHeaderFilter->getEnvelopeId();
            if (_spoolHeaderFilter->hasJobId())
                _message->jobId = _spoolHeaderFilter->getJobId();
            if (_jobIdPrefix.length > 0) {
                String id(_jobIdPrefix);
                id.append(_message->jobId);
                _message->jobId = id;
            }
            // The check a merge recipient's "*jobid" passes.
            JobId::checkSyntax(_message->jobId);
        }
        // Whatever way it came in by.
        checkEnvelopeId(_message->envelopeId);
        _message->arrivalDate = NumericTime::formatCurrentRfc2822Date();
        // One clock reading gives both times, so the message, its recipients and the accounting
        // records agree.
        _message->receiptTimestamp = timeNow();
        _message->entryTime = BinaryTime::fromHiresTimestamp(_message->receiptTimestamp);
        for (Recipient* r = list.First(); r; r = list.Next(r))
            r->entryTime = _message->entryTime;

        finishAndStoreRecipients(acct.get(), visitor.get());

        // Empty when there were no recipients, or when each one had failed and asked for no
        // bounce. Nothing is left to deliver, so the file is emptied and the empty list returned.
        // The extra reference keeps the list alive, because abort clears _recipients.
        if (list.IsEmpty()) {
            Ptr<RecipientList> result = _recipients;
            abort();
            return result;
        }
        // Must precede the message record, which stores the position and length of this data.
        writePrependData();
        // No dot-line offsets: readers skip them.
        List<OffsetItem> noDots;
        _message->writeObject(*_file, noDots);
        if (_file->getPosition() > SpoolFormat::maxFileOffset) {
            String text("message too large (its records pass offset ");
            text.append(SpoolFormat::maxFileOffset).append(" of the spool file)");
            throw MessageTooLargeForSpoolException(text);
        }
        // The range keeps room for a report on each recipient, which the
        // reports made at delivery take.
        int64_t reserved = 0;
        // Summed afresh from the final list instead of using _recipientRoom, because blind copies
        // and bounces have changed the list since admit.
        for (Recipient* r = list.First(); r; r = list.Next(r))
            reserved += RecipientRecord::reportRoom(*r);
        if (_file->getPosition() + reserved > SpoolFormat::maxFileOffset) {
            String text("message too large (its records and the room for reports on its recipients pass offset ");
            text.append(SpoolFormat::maxFileOffset).append(" of the spool file)");
            throw MessageTooLargeForSpoolException(text);
        }
        // Taken while the position is still right behind the message record, before the offsets
        // are written.
        _spoolFile->fileEnd = static_cast<int>(_file->getPosition());
        if (_syncOnClose) {
            // The records are on disk before the offsets that make them valid.
            _file->sync();
        }
        SpoolFormat::writeContentOffsets(*_file, static_cast<uint32_t>(_spoolFile->contentBegin),
                                         static_cast<uint32_t>(_spoolFile->contentEnd));
        if (_syncOnClose)
            _file->sync();
        _file->close();
    } catch (const IOException& e) {
        // Already names its cause and status, so it passes through unchanged; other I/O errors get
        // the file name from writeError.
        if (dynamic_cast<const SpoolFileIOException*>(&e))
            throw;
        writeError(e);
    }
    // The caller receives the list together with the budget reservation inside it. Clearing the
    // members makes later calls fail in checkOpen until the next open.
    Ptr<RecipientList> result = _recipients;
    _recipients = nullptr;
    _message = nullptr;
    _spoolFile = nullptr;
    _failedRecipients.Drop();
    return result;
}

// Ends the content once; a repeated call returns at the first test, so the filters do not get a
// second end signal.
void SpoolFileWriter::finishContent()
{
    if (_spoolFile->contentEnd != 0)
        return;
    if (!_mailmerge) {
        // The accounting filter feeds the header filter, so it is ended first: whatever it still
        // passes on must arrive before the header filter is closed.
        _acctHeaderFilter->signalEof();
        _spoolHeaderFilter->signalEof();
    } else if (!_rawWriter->isAtBol()) {
        _rawWriter->writeln(StringDsc());
    }
    OV_ASSERT(_out->isAtBol());
    checkContentSize();
    _spoolFile->contentEnd = static_cast<int>(_file->getPosition());
}

// Does for a merge message what _spoolHeaderFilter does for a plain one while it is written. It
// formats the headers for the first recipient only, discards the text, and applies the job id,
// envelope id and virtual MTA found to the whole list. A recipient's own value wins over the
// header's. The list must not be empty.
void SpoolFileWriter::mergeHeaderPass()
{
    List<Recipient>& list = _recipients->list;
    int64_t position = _file->getPosition();
    NullLineWriter sink;
    SpoolHeaderFilter filter(sink);
    if (_patternList)
        filter.setPatternList(_patternList);
    filter.enableXVirtualMta(_processXVirtualMta, _retainXVirtualMta);
    filter.enableXJob(_processXJob, _retainXJob);
    filter.setJobIdHeader(_jobIdHeader);
    filter.enableXEnvid(_processXEnvid);
    EmailFormatter(list.First(), *_file).writeHeaders(filter);
    filter.signalEof();
    bool envelopeIdChecked = false;
    for (Recipient* r = list.First(); r; r = list.Next(r)) {
        // The lines are already in the file, so they cannot be filtered out now; each recipient
        // notes the header for removal instead.
        if (!_retainXJob && filter.xJobSeen())
            r->addHeaderToRemove(SSTR("X-Job"));
        if (!r->hasSpecificJobId() && filter.hasJobId())
            r->defineVariable(SSTR("*jobid"), filter.getJobId());
        if (_processXEnvid) {
            if (!r->hasSpecificEnvId() && filter.xEnvidSeen()) {
                // The header's id is the same for the whole list, so one check is enough, and it
                // is made only if some recipient takes the id.
                if (!envelopeIdChecked)
                    checkEnvelopeId(filter.getEnvelopeId());
                envelopeIdChecked = true;
                r->defineVariable(SSTR("*envid"), filter.getEnvelopeId());
            }
            r->addHeaderToRemove(SSTR("X-EnvId"));
        }
        if (!r->hasSpecificVirtualMta()) {
            Ptr<StringObject> v = filter.getVirtualMta(r->getVariable(SSTR("*from"))->getString(), r->address);
            if (v && v->length() > 0)
                r->setVirtualMta(v);
        }
        if (_processXVirtualMta && !_retainXVirtualMta)
            r->addHeaderToRemove(SSTR("X-Virtual-MTA"));
    }
    // Reading the headers moved the file position. The recipient records are written at the
    // current position, so it must be back behind the content.
    _file->seek(position);
}

// Runs the steps that turn the added recipients into the stored ones. Their order matters: ids
// must be settled before accounting logs them, accounting needs the failed recipients that step E
// deletes, and the visitor sees just what step G stores.
void SpoolFileWriter::finishAndStoreRecipients(AccountingProcessor* acct, RecipientVisitor* visitor)
{
    List<Recipient>& list = _recipients->list;
    // A. headers of a merge message, from the first recipient's copy.
    if (_mailmerge && !list.IsEmpty() &&
        (_patternList || _processXVirtualMta || _processXJob || _jobIdHeader.length > 0 || _processXEnvid))
        mergeHeaderPass();

    // B. job ids and virtual MTAs per recipient.
    for (Recipient* r = list.First(); r; r = list.Next(r)) {
        // Follows the header pass, so that a job id taken from a header gets the prefix too.
        if (_mailmerge && _jobIdPrefix.length > 0) {
            String id(_jobIdPrefix);
            id.append(r->getVariable(SSTR("*jobid"))->getString());
            r->defineVariable(SSTR("*jobid"), id);
        }
        if (!r->hasSpecificVirtualMta()) {
            Ptr<StringObject> v =
                _spoolHeaderFilter->getVirtualMta(r->getVariable(SSTR("*from"))->getString(), r->address);
            if (v && v->length() > 0)
                r->setVirtualMta(v);
        }
    }

    // C. accounting.
    if (acct) {
        acct->beginStruct(SSTR("receipt"));
        acct->procTimet(SSTR("timeLogged"), _message->entryTime);
        _message->writeSourceNewAcct(*acct);
        if (_acctExtraInfo)
            _acctExtraInfo->writeNewAcct(*acct);
        for (Recipient* r = list.First(); r; r = list.Next(r))
            writeRcptReceipt(*acct, r);
        acct->procUint32(SSTR("size"), static_cast<uint32_t>(_spoolFile->getContentLength()));
        acct->endStruct(SSTR("receipt"));
        for (FailedRecipient* f = _failedRecipients.First(); f; f = _failedRecipients.Next(f))
            writeRcptFailure(*acct, f);
    }

    // D. blind copies, behind every other recipient.
    if (_bcc.length > 0 && !list.IsEmpty()) {
        // The loop appends to the list it walks, so the last original recipient is remembered as
        // the stopping point. A merge gets one copy per recipient, because contents differ: 3
        // recipients become 6. A plain message gets a single copy: 3 become 4. This follows
        // accounting, so the copies have no receipt entries.
        Recipient* last = list.Last();
        for (Recipient* r = list.First(); r; r = list.Next(r)) {
            Recipient* copy = r->clone();
            copy->address = _bcc;
            copy->origRecipient = StringDsc();
            copy->notifyWhen = 0;
            list.Append(copy);
            if (!_mailmerge || r == last)
                break;
        }
    }

    // E. failed recipients give way to their bounce, when one is due.
    for (FailedRecipient* f = _failedRecipients.First(); f; f = _failedRecipients.Next(f)) {
        Recipient* failed = f->recipient;
        if (failed->notifyFailure()) {
            Recipient* report = failed->newReport(ReportActionFailed, f->report);
            report->entryTime = _message->entryTime;
            // The bounce is linked in before the failed recipient is taken out, so it inherits its
            // place: A, F, B becomes A, report, B, or A, B when no failure notice is wanted.
            list.LinkAfter(failed, report);
        }
        list.Unlink(failed);
        delete failed;
        // The object was shared with the list and is gone now, so the entry must not keep pointing
        // to it.
        f->recipient = nullptr;
    }

    // F. the visitor.
    if (visitor)
        for (Recipient* r = list.First(); r; r = list.Next(r))
            visitor->visit(r);

    // G. the recipient records, right behind the content.
    for (Recipient* r = list.First(); r; r = list.Next(r)) {
        r->writeObject(*_file);
        _spoolFile->fileRecipients++;
    }
}

// Writes one recipient's part of the receipt record; values that are absent or empty are left out.
// A plain message logs the headers captured during writing, the same for each recipient, while a
// merge formats them anew for each.
void SpoolFileWriter::writeRcptReceipt(AccountingProcessor& acct, Recipient* r)
{
    acct.beginStruct(SSTR("perRcptStat"));
    acct.procString(SSTR("orig"), r->getOriginator()->getString());
    r->writeNewAcct(acct);
    Ptr<StringObject> v = r->getVariable(SSTR("*vmta"));
    if (v && v->length() > 0)
        acct.procString(SSTR("vmta"), v->getString());
    v = r->getVariable(SSTR("*envid"));
    if (v && v->length() > 0)
        acct.procString(SSTR("envId"), v->getString());
    v = r->getVariable(SSTR("*jobid"));
    if (v && v->length() > 0)
        acct.procString(SSTR("jobId"), v->getString());
    if (_receiptAcctHeaders && _receiptAcctHeaders->size() > 0) {
        if (!_mailmerge)
            _acctHeaderFilter->writeNewAcct(acct);
        else
            captureHeaders(acct, r, _receiptAcctHeaders);
    }
    acct.endStruct(SSTR("perRcptStat"));
}

// Formats the headers as this recipient would get them, discards the text and logs the values of
// the named headers. Reading moves the file position, so it is restored for the records that
// follow.
void SpoolFileWriter::captureHeaders(AccountingProcessor& acct, Recipient* r, const Ptr<StringSet const>& names)
{
    int64_t position = _file->getPosition();
    NullLineWriter sink;
    AcctHeaderFilter filter(sink, names, names);
    EmailFormatter(r, *_file).writeHeaders(filter);
    filter.signalEof();
    filter.writeNewAcct(acct);
    _file->seek(position);
}

// Logs a delivery record for a recipient that failed at reception. It must run before step E
// deletes the recipient.
void SpoolFileWriter::writeRcptFailure(AccountingProcessor& acct, FailedRecipient* f)
{
    Recipient* r = f->recipient;
    OV_ASSERT(!r->isReport);
    OV_ASSERT(!r->varsPurged());
    acct.beginStruct(SSTR("delivery"));
    acct.procTimet(SSTR("timeLogged"), r->entryTime);
    Ptr<StringObject> v = r->getVariable(SSTR("*vmta"));
    if (v && v->length() > 0)
        acct.procString(SSTR("vmta"), v->getString());
    r->writePerDeliveryNewAcct(acct);
    acct.beginStruct(SSTR("perRcptStat"));
    r->writeNewAcct(acct);
    acct.procString(SSTR("action"), SSTR("failed"));
    f->report.writeNewAcct(acct);
    // The same test decides in step E whether a bounce is made, so the log agrees with what is
    // stored.
    acct.procUint32(SSTR("report"), r->notifyFailure() ? 1 : 0);
    acct.endStruct(SSTR("perRcptStat"));
    if (_deliveryAcctHeaders && _deliveryAcctHeaders->size() > 0)
        captureHeaders(acct, r, _deliveryAcctHeaders);
    acct.endStruct(SSTR("delivery"));
}

// Without data no record is written and the message's position and length fields are left alone.
void SpoolFileWriter::writePrependData()
{
    if (_prependData.length == 0)
        return;
    BinaryWriter w(*_file);
    w.writeHeader(MsgRecPrependData, static_cast<unsigned>(_prependData.length));
    // Taken after the record header, so the offset points at the data itself.
    _message->prependDataBegin = static_cast<int32_t>(_file->getPosition());
    _file->write(_prependData);
    _message->prependDataLength = _prependData.length;
}
