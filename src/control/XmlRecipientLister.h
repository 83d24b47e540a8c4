// The recipient listing of listQueue: one "msg" element per queued recipient
// that the filter accepts, up to a maximum count, with the subject read from
// the recipient's own copy of the message in the spool. The elements are
// gathered in memory, so that a failed listing writes nothing.
#pragma once

#include <cstdint>
#include <string>

#include "io/BufferedFile.h"
#include "io/LineWriter.h"
#include "lang/String.h"
#include "queue/RecipientFilter.h"
#include "queue/RecipientQueue.h"
#include "spool/AbstractHeaderFilter.h"
#include "util/ArgList.h"

class XmlRecipientLister : public RecipientQueue::RecipientLister {
public:
    static constexpr int32_t defaultMaxItems = 1000;
    // The most bytes of listing kept for one reply.
    static constexpr int32_t maxListingBytes = 1 << 30;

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

    // CommandException "Error parsing maxItems: ..." for a bad maxItems.
    explicit XmlRecipientLister(const ArgList& args);

    bool listMore() const override { return _remaining > 0; }
    // Lists the recipient when the filter accepts it; a spool read error
    // passes on as IOException.
    void list(const Recipient* recipient) override;
    void signalQueueBusy() override { ++_busy; }

    void setQueueName(const StringDsc& name) { _queueName = name; }
    int getBusyQueueCount() const { return _busy; }
    // The listing so far.
    StringDsc text() const { return StringDsc(_text.data(), static_cast<int32_t>(_text.size())); }
    // The subject of the recipient's copy; "Delivery report" for a report.
    String getSubject(const Recipient* recipient);

private:
    void element(const CString& name, const StringDsc& value);

    // Grows by doubling: a long listing costs no repeated copies.
    std::string _text;
    BufferedFile _file;
    RecipientFilter _filter;
    String _queueName;
    int32_t _remaining;
    int32_t _busy;
};
