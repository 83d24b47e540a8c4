// The recipient listing of listQueue: one "msg" element per queued recipient
// that the filter accepts, up to a maximum count, with the subject read from
// the recipient's copy of the message in the spool. Under the domain's
// monitor the lister only copies what it lists; the spool files are read and
// the elements written to the output once the monitor is released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/BufferedFile.h"
#include "io/LineWriter.h"
#include "io/OutputStream.h"
#include "lang/String.h"
#include "lang/StringObject.h"
#include "queue/ConcreteEmailQueue.h"
#include "queue/RecipientFilter.h"
#include "queue/RecipientQueue.h"
#include "spool/AbstractHeaderFilter.h"
#include "spool/Message.h"
#include "util/ArgList.h"
#include "util/BinaryTime.h"

class XmlRecipientLister : public RecipientQueue::RecipientLister {
public:
    static constexpr int32_t defaultMaxItems = 1000;
    // Written elements are passed on once this many bytes are waiting.
    static constexpr size_t writeChunk = 8192;

    // Keeps the last Subject field of a header section, trimmed.
    class SubjectExtractor : public AbstractHeaderFilter {
    public:
        SubjectExtractor() : AbstractHeaderFilter(_sink) {}
        bool shouldFilter(const StringDsc&) const override { return true; }
        void filter(const StringDsc& name, const StringDsc& gap, const StringDsc& value) override;
        const String& subject() const { return _subject; }

    private:
        NullLineWriter _sink;
        String _subject;
    };

    // What the listing needs of one recipient, copied under the domain's
    // monitor; what is made of it is made afterwards.
    struct Copy {
        Ptr<Message> message;
        // The address; a report's destination.
        String rcpt;
        // The recipient's own "*from", "*jobid" and "*envid", or null.
        Ptr<StringObject> from;
        Ptr<StringObject> jobId;
        Ptr<StringObject> envId;
        BinaryTime queued;
        int32_t offset = 0;
        int32_t length = 0;
        bool report = false;
        // A mail-merge copy or changed headers: the subject is read with
        // the recipient's own record.
        bool ownCopy = false;
    };

    // CommandException "Error parsing maxItems: ..." for a bad maxItems.
    XmlRecipientLister(OutputStream& out, const ArgList& args);

    bool listMore() const override { return _remaining > 0; }
    // Copies the recipient when the filter accepts it; called under the
    // domain's monitor, so it reads no file.
    void list(const Recipient* recipient) override;
    void signalQueueBusy() override { ++_busy; }

    void setQueueName(const StringDsc& name);
    int getBusyQueueCount() const { return _busy; }

    // Lists one queue: its recipients are copied under its domain's monitor,
    // then their subjects are read and the elements written without it. A
    // spool file that cannot be read is CommandException "Error reading
    // spool file: ...", unless the recipients read left the spool after they
    // were copied (they are not listed); the elements before it are written.
    void listQueue(ConcreteEmailQueue& queue);
    // Writes the copied recipients and forgets them.
    void writeCopies();

    // The subject of a copied recipient's copy; "Delivery report" for a
    // report. IOException when the spool file cannot be read.
    String getSubject(const Copy& copy);

private:
    void element(const CString& name, const StringDsc& value);
    void writeOne(const Copy& copy);
    void passOn();
    // The encoded subject of copy, read once for the copies of one message
    // that share it.
    const String& encodedSubject(const Copy& copy);
    // Whether the message still has recipients in its spool file.
    static bool stillStored(const Message& message);

    OutputStream& _out;
    BufferedFile _file;
    RecipientFilter _filter;
    String _queueName;
    String _encodedQueue;
    int32_t _remaining;
    int32_t _busy;
    std::vector<Copy> _copies;
    // Elements not yet passed to the output.
    std::string _pending;
    // The message whose subject was read last, and that subject encoded.
    Ptr<Message> _subjectOf;
    String _subject;
    // A message found gone from the spool: its further copies are skipped.
    Ptr<Message> _gone;
};
