#include "control/XmlRecipientLister.h"

#include "config/EmailAddress.h"
#include "control/CommandThread.h"
#include "lang/StringParser.h"
#include "spool/EmailFormatter.h"
#include "spool/SpoolFile.h"
#include "spool/SpoolFormat.h"
#include "xml/Xml.h"

void XmlRecipientLister::SubjectExtractor::filter(const StringDsc& name, const StringDsc&, const StringDsc& value)
{
    if (name.equalsIgnoreCase("Subject"))
        _subject = value.trim();
}

XmlRecipientLister::XmlRecipientLister(const ArgList& args)
    : _filter(args), _remaining(defaultMaxItems), _busy(0)
{
    if (ArgList::Arg* arg = args.find(SSTR("maxItems"))) {
        try {
            StringParser parser(arg->value);
            uint32_t n = parser.scanUnsigned();
            parser.expectEnd();
            _remaining = n > uint32_t(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
        } catch (const ParseException& e) {
            String text("Error parsing maxItems: ");
            text.append(e.getMessage());
            throw CommandException(text);
        }
    }
}

void XmlRecipientLister::element(const CString& name, const StringDsc& value)
{
    String encoded = Xml::encode(value);
    _text.append(1, '<').append(name.pointer, static_cast<size_t>(name.length)).append(1, '>');
    _text.append(encoded.pointer, static_cast<size_t>(encoded.length));
    _text.append("</").append(name.pointer, static_cast<size_t>(name.length)).append(1, '>');
}

void XmlRecipientLister::list(const Recipient* r)
{
    if (!_filter.matches(r))
        return;
    --_remaining;
    String subject = getSubject(r);
    size_t before = _text.size();
    _text.append("<msg>");
    if (_queueName.length > 0)
        element(SSTR("queue"), _queueName);
    if (r->isReport)
        element(SSTR("orig"), StringDsc());
    else
        element(SSTR("orig"), r->getOriginator()->getString());
    element(SSTR("rcpt"), r->getDestination().toString());
    element(SSTR("file"), r->message->spoolFile.fileName);
    element(SSTR("timeQueued"), r->entryTime.formatLocal());
    element(SSTR("header_subject"), subject);
    Ptr<StringObject> jobId = r->getJobId();
    if (jobId && jobId->length() > 0)
        element(SSTR("jobId"), jobId->getString());
    Ptr<StringObject> envId = r->getEnvId();
    if (envId && envId->length() > 0)
        element(SSTR("envId"), envId->getString());
    _text.append("</msg>");
    if (_text.size() > static_cast<size_t>(maxListingBytes)) {
        _text.resize(before);
        throw CommandException(SSTR("Listing too large; use maxItems to list fewer recipients"));
    }
}

String XmlRecipientLister::getSubject(const Recipient* r)
{
    if (r->isReport)
        return String("Delivery report");
    // The variables of a recipient are reloaded and purged again under the
    // domain's monitor, which the listing holds.
    Recipient* rcpt = const_cast<Recipient*>(r);
    bool reloaded = false;
    String subject;
    try {
        FileHandle handle;
        SpoolFile::openFile(r->message->spoolFile.fileName, false, false, 0, handle);
        _file.swapHandle(handle);
        if (rcpt->varsPurged()) {
            if (rcpt->offset == 0) {
                // No record in the file to read them back from.
                _file.close();
                return subject;
            }
            _file.seek(rcpt->offset);
            SpoolRecordReader in(_file);
            rcpt->reloadVariables(in);
            reloaded = true;
        }
        Ptr<StringSet const> removed = rcpt->getHeadersToRemove();
        if (!removed || !removed->contains(SSTR("subject"))) {
            SubjectExtractor extractor;
            EmailFormatter(rcpt, _file).writeHeaders(extractor);
            extractor.signalEof();
            subject = extractor.subject();
        }
        _file.close();
    } catch (...) {
        _file.handle().close();
        if (reloaded)
            rcpt->purgeVariables();
        throw;
    }
    if (reloaded)
        rcpt->purgeVariables();
    return subject;
}
