// The recipients of one delivery queue, kept in groups of one message's
// recipients with the same report flag: new groups as entered and tried
// groups put back after a delivery attempt. Groups move by relinking; no
// recipient is copied. No lock of its own: the owning domain's monitor
// serialises every call.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "lang/String.h"
#include "spool/Recipient.h"
#include "util/BinaryTime.h"
#include "util/Item.h"

class RecipientFilter;

class RecipientQueue {
public:
    // Receives the queued recipients of a listing.
    class RecipientLister {
    public:
        virtual bool listMore() const = 0;
        virtual void list(const Recipient* recipient) = 0;
        // Some recipients are out for delivery and missing from the listing.
        virtual void signalQueueBusy() = 0;

    protected:
        ~RecipientLister() = default;
    };

    // What the debug listing shows, copied under the owner's lock so that
    // it is formatted without it.
    class DebugCopy {
    public:
        String format() const;

    private:
        friend class RecipientQueue;
        struct Rcpt {
            String address;
            BinaryTime entryTime;
            Ptr<StringObject> jobId;
            // The index of its report data, -1 for an ordinary recipient.
            int32_t report;
        };
        struct Report {
            unsigned status;
            String remoteMta;
            String diag;
        };
        struct Group {
            bool isReport;
            int32_t count;
            String originator;
            BinaryTime entryTime;
            String fileName;
        };
        // The groups of "new" and "tried", and the recipients of both in
        // group order.
        std::vector<Group> _groups[2];
        std::vector<Rcpt> _rcpts;
        std::vector<Report> _reports;
    };

    RecipientQueue();
    RecipientQueue(const RecipientQueue&) = delete;
    RecipientQueue& operator=(const RecipientQueue&) = delete;

    // Takes the recipients of one message (same report flag); rcpts is left
    // empty.
    void enter(List<Recipient>& rcpts);
    // The next delivery transaction into the empty rcpts; new groups first.
    bool get(List<Recipient>& rcpts, bool verpSharing, int maxRecipients);
    // One transaction from the first group of groups.
    static bool getRecipients(List<Recipient>& rcpts, List2<Recipient>& groups, bool verpSharing,
                              int maxRecipients);
    // Takes groups back into the tried groups; groups is left empty.
    void putBackForRetry(List2<Recipient>& groups);
    // Moves the recipients entered at or before cutoff into the empty
    // oldRcpts; true when anything moved.
    bool getAllOld(List2<Recipient>& oldRcpts, const BinaryTime& cutoff);
    // The extraction step on one chain; earliest (may be null) is lowered to
    // the entry times of the recipients that stay.
    static void getAllOldRecipients(List2<Recipient>& oldRcpts, List2<Recipient>& groups,
                                    const BinaryTime& cutoff, BinaryTime* earliest);
    void getAll(List2<Recipient>& rcpts);
    // Moves the recipients the filter accepts into the empty rcpts. When the
    // filter throws, every recipient stays queued and the exception passes on.
    void getAllMatching(List2<Recipient>& rcpts, const RecipientFilter& filter);
    // Lowers the counts for one message's recipients that left for good.
    void updateRemoved(const List<Recipient>& removed);

    bool isEmpty() const { return _new.IsEmpty() && _tried.IsEmpty(); }
    int getRcptGroupCount() const { return _new.Count() + _tried.Count(); }
    int getRcptCount() const { return _rcptCount; }
    int64_t getByteCount() const { return _byteCount; }
    BinaryTime getEarliestEntry() const { return _earliestEntry; }

    void listQueue(RecipientLister& lister) const;
    String dbgGetSummary() const;
    String dbgListQueue() const;
    void dbgCopy(DebugCopy& out) const;

    // The content length of a recipient's message.
    static int messageSize(const Recipient* r);

private:
    // The first group of a chain for each message and report flag, so that
    // joining a group costs the same however long the chain is.
    class GroupIndex {
    public:
        Recipient* find(const Recipient* first) const;
        // Records group when its message has no group yet.
        void added(Recipient* group);
        // Records group, the first of the chain.
        void atFront(Recipient* group);
        void removed(const Recipient* group);
        // The index of chain, read from its groups.
        void rebuild(const List2<Recipient>& chain);
        void clear() { _first.clear(); }

    private:
        static uintptr_t keyOf(const Recipient* r);
        std::unordered_map<uintptr_t, Recipient*> _first;
    };

    Recipient* findRetryGroup(const Recipient* first) const;
    // getRecipients on one chain, keeping its index.
    static bool takeFrom(List<Recipient>& rcpts, List2<Recipient>& chain, GroupIndex& index, bool verpSharing,
                         int maxRecipients);
    void lowerEarliest(const BinaryTime& t)
    {
        if (t.compareTo(_earliestEntry) < 0)
            _earliestEntry = t;
    }

    BinaryTime _earliestEntry;
    int32_t _rcptCount;
    int64_t _byteCount;
    List2<Recipient> _new;
    List2<Recipient> _tried;
    GroupIndex _newIndex;
    GroupIndex _triedIndex;
};
