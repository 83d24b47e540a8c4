/*
 * Keeps the recipients of a delivery queue in two chains of groups and moves them by relinking.
 * They enter through the new chain and leave in transactions; those put back wait in the tried
 * chain, which is served when the new one yields nothing. The totals of recipients and bytes rise
 * in enter and fall in updateRemoved, so they include recipients that are out for delivery. Each
 * chain has an index of raw group pointers, which must follow when a group leaves or its head
 * changes.
 */
#include "queue/RecipientQueue.h"

#include "lang/Format.h"
#include "queue/RecipientFilter.h"

RecipientQueue::RecipientQueue()
    : _earliestEntry(BinaryTime::infinite()), _rcptCount(0), _byteCount(0)
{
}

// A message at 0x1000 gives the key 0x1000 for its ordinary recipients and 0x1001 for its reports,
// so the two kinds have separate entries.
uintptr_t RecipientQueue::GroupIndex::keyOf(const Recipient* r)
{
    // Messages are aligned: the low bit is free for the report flag.
    return reinterpret_cast<uintptr_t>(r->message.get()) | (r->isReport ? 1u : 0u);
}

Recipient* RecipientQueue::GroupIndex::find(const Recipient* first) const
{
    auto it = _first.find(keyOf(first));
    return it == _first.end() ? nullptr : it->second;
}

void RecipientQueue::GroupIndex::added(Recipient* group)
{
    // emplace leaves an existing entry alone. rebuild relies on this: it walks from the front, so
    // of several groups of one message the foremost is kept.
    _first.emplace(keyOf(group), group);
}

void RecipientQueue::GroupIndex::atFront(Recipient* group)
{
    // Overwrites, unlike added: a later group of the same message may hold the entry, and the one
    // now at the front has to replace it.
    _first[keyOf(group)] = group;
}

void RecipientQueue::GroupIndex::removed(const Recipient* group)
{
    auto it = _first.find(keyOf(group));
    // The entry may name another group of the same message, which must stay findable when this one
    // leaves.
    if (it != _first.end() && it->second == group)
        _first.erase(it);
}

void RecipientQueue::GroupIndex::rebuild(const List2<Recipient>& chain)
{
    _first.clear();
    for (Recipient* g = chain.First(); g; g = chain.NextGroup(g))
        added(g);
}

int RecipientQueue::messageSize(const Recipient* r)
{
    return r->message->spoolFile.getContentLength();
}

void RecipientQueue::enter(List<Recipient>& rcpts)
{
    Recipient* first = rcpts.First();
    if (!first)
        return;
    for (Recipient* r = first; r; r = rcpts.Next(r)) {
        lowerEarliest(r->entryTime);
        r->purgeVariables();
    }
    int count = static_cast<int>(rcpts.Count());
    int64_t size = messageSize(first);
    // Every recipient counts with the full message size, in 64 bits: 100 recipients of 30,000,000
    // bytes add 3,000,000,000, more than a 32-bit int holds.
    int64_t bytes = size * count;
    OV_ASSERT_MSG(size >= 0, "size=%lld", static_cast<long long>(size));
    OV_ASSERT_MSG(bytes >= 0, "bytes=%lld", static_cast<long long>(bytes));
    _rcptCount += count;
    _byteCount += bytes;

    Message* message = first->message.get();
    int stored;
    {
        std::lock_guard<std::recursive_mutex> sync(message->spoolFile.updateLock);
        stored = message->spoolFile.fileRecipients;
    }
    // When the spool file counts no more recipients than this list holds, there are no others to
    // join and the lookup is skipped.
    if (stored != count) {
        // Other recipients of the message may wait in a new group: join it.
        if (Recipient* g = _newIndex.find(first)) {
            _new.Append(g, rcpts);
            return;
        }
    }
    _new.LinkAfter(_new.Last(), rcpts);
    _newIndex.added(first);
}

bool RecipientQueue::get(List<Recipient>& rcpts, bool verpSharing, int maxRecipients)
{
    OV_ASSERT_MSG(!rcpts.Count(), "count=%u", rcpts.Count());
    if (takeFrom(rcpts, _new, _newIndex, verpSharing, maxRecipients))
        return true;
    return takeFrom(rcpts, _tried, _triedIndex, verpSharing, maxRecipients);
}

bool RecipientQueue::takeFrom(List<Recipient>& rcpts, List2<Recipient>& chain, GroupIndex& index, bool verpSharing,
                              int maxRecipients)
{
    Recipient* head = chain.First();
    int32_t groups = chain.Count();
    if (!getRecipients(rcpts, chain, verpSharing, maxRecipients))
        return false;
    // The first group left; what the transaction did not take came back to
    // the front as a group of the same message.
    index.removed(head);
    // With five groups before the call, four remain if the whole group was taken, and five if a
    // remainder was linked back with a new head.
    if (chain.Count() == groups)
        index.atFront(chain.First());
    return true;
}

// Picks one transaction from the first group and links the remainder back at the front, so the
// next call goes on with the same message. With maxRecipients 3 and a group A, B, C, D, E in which
// only B has customized headers, A, C and D are taken while B and E go back; the next call takes B
// alone.
bool RecipientQueue::getRecipients(List<Recipient>& rcpts, List2<Recipient>& groups, bool verpSharing,
                                   int maxRecipients)
{
    OV_ASSERT_MSG(!rcpts.Count(), "count=%u", rcpts.Count());
    OV_ASSERT_MSG(maxRecipients > 0, "maxRecipients=%d", maxRecipients);
    Recipient* first = groups.UnlinkFirst(rcpts);
    if (!first)
        return false;
    if (first->isReport)
        verpSharing = false;
    const Message* message = first->message.get();
    if (message->merge || (message->verp && !verpSharing) || first->reportRecipient().length > 0)
        maxRecipients = 1;
    if (rcpts.Count() == 1)
        return true;

    List<Recipient> rest;
    rest.AppendFrom(rcpts);
    if (maxRecipients == 1 || first->headersCustomized()) {
        rest.Unlink(first);
        rcpts.Append(first);
        groups.LinkAfter(nullptr, rest);
        return true;
    }
    List<Recipient> aside;
    // The first round takes first itself, which is known here to have no customized headers, so
    // rcpts cannot end up empty.
    while (rcpts.Count() < static_cast<uint32_t>(maxRecipients)) {
        Recipient* r = rest.First();
        if (!r)
            break;
        rest.Unlink(r);
        if (r->headersCustomized())
            aside.Append(r);
        else
            rcpts.Append(r);
    }
    aside.AppendFrom(rest);
    groups.LinkAfter(nullptr, aside);
    OV_ASSERT(rcpts.Count());
    return true;
}

Recipient* RecipientQueue::findRetryGroup(const Recipient* first) const
{
    const Message* message = first->message.get();
    {
        std::lock_guard<std::recursive_mutex> sync(message->spoolFile.updateLock);
        if (message->spoolFile.fileRecipients == 1)
            return nullptr;
    }
    return _triedIndex.find(first);
}

// The counts stay as they are, because get did not lower them when these recipients left. The
// earliest entry is lowered again, since getAllOld may have worked it out anew while they were
// out.
void RecipientQueue::putBackForRetry(List2<Recipient>& groups)
{
    for (;;) {
        List<Recipient> group;
        Recipient* first = groups.UnlinkFirst(group);
        if (!first)
            return;
        for (Recipient* r = first; r; r = group.Next(r)) {
            lowerEarliest(r->entryTime);
            r->purgeVariables();
        }
        Recipient* join = findRetryGroup(first);
        if (join) {
            _tried.Append(join, group);
        } else {
            _tried.LinkAfter(_tried.Last(), group);
            // Recorded at once, so that a later group of the same message in this loop finds it
            // and joins.
            _triedIndex.added(first);
        }
    }
}

// cursor is the head of the last group that stayed, or null while none has; each group is
// unlinked, sorted and, if something remains, linked back in the same place. Report recipients are
// judged one by one, while an ordinary group moves or stays whole by the entry time of its first
// recipient.
void RecipientQueue::getAllOldRecipients(List2<Recipient>& oldRcpts, List2<Recipient>& groups,
                                         const BinaryTime& cutoff, BinaryTime* earliest)
{
    Recipient* cursor = nullptr;
    for (;;) {
        List<Recipient> group;
        Recipient* first = groups.UnlinkAfter(cursor, group);
        if (!first)
            return;
        if (first->isReport) {
            List<Recipient> old;
            List<Recipient> stay;
            while (Recipient* r = group.First()) {
                group.Unlink(r);
                if (r->entryTime.compareTo(cutoff) <= 0) {
                    old.Append(r);
                } else {
                    stay.Append(r);
                    if (earliest && r->entryTime.compareTo(*earliest) < 0)
                        *earliest = r->entryTime;
                }
            }
            oldRcpts.LinkAfter(oldRcpts.Last(), old);
            group.AppendFrom(stay);
        } else if (first->entryTime.compareTo(cutoff) <= 0) {
            oldRcpts.LinkAfter(oldRcpts.Last(), group);
        } else if (earliest && first->entryTime.compareTo(*earliest) < 0) {
            *earliest = first->entryTime;
        }
        if (Recipient* head = group.First()) {
            groups.LinkAfter(cursor, group);
            cursor = head;
        }
    }
}

bool RecipientQueue::getAllOld(List2<Recipient>& oldRcpts, const BinaryTime& cutoff)
{
    OV_ASSERT_MSG(!oldRcpts.Count(), "count=%d", oldRcpts.Count());
    // _earliestEntry is not raised when get or getAll takes recipients away, so passing this test
    // may still lead to a walk that finds nothing old.
    if (_earliestEntry.compareTo(cutoff) > 0)
        return false;
    _earliestEntry = BinaryTime::infinite();
    getAllOldRecipients(oldRcpts, _tried, cutoff, &_earliestEntry);
    getAllOldRecipients(oldRcpts, _new, cutoff, &_earliestEntry);
    // Nothing moved, so every group has kept its head and the indexes still hold.
    if (oldRcpts.IsEmpty())
        return false;
    _triedIndex.rebuild(_tried);
    _newIndex.rebuild(_new);
    return true;
}

// New groups come out ahead of tried ones. The counts do not change here; they fall when
// updateRemoved is called.
void RecipientQueue::getAll(List2<Recipient>& rcpts)
{
    rcpts.AppendFrom(_new);
    rcpts.AppendFrom(_tried);
    _newIndex.clear();
    _triedIndex.clear();
}

void RecipientQueue::getAllMatching(List2<Recipient>& rcpts, const RecipientFilter& filter)
{
    OV_ASSERT_MSG(!rcpts.Count(), "count=%d", rcpts.Count());
    List2<Recipient>* chains[2] = {&_new, &_tried};
    for (List2<Recipient>* chain : chains) {
        Recipient* cursor = nullptr;
        for (;;) {
            List<Recipient> group;
            if (!chain->UnlinkAfter(cursor, group))
                break;
            List<Recipient> matched;
            List<Recipient> stay;
            try {
                while (Recipient* r = group.First()) {
                    // Tested before it is unlinked: when matches throws, the recipient is still in
                    // group and the handler finds it there.
                    bool match = filter.matches(r);
                    group.Unlink(r);
                    (match ? matched : stay).Append(r);
                }
            } catch (...) {
                // Nothing may be lost: the group goes back where it was and
                // the recipients taken so far return to the front.
                matched.AppendFrom(stay);
                // The group is whole again, but its order may differ: with A matched, B staying, C
                // matched and a throw on D, it returns as A, C, B, D.
                matched.AppendFrom(group);
                chain->LinkAfter(cursor, matched);
                // Recipients taken earlier go ahead of _new even if they came from _tried.
                // AppendFrom adds at the end, hence the detour through back.
                List2<Recipient> back;
                back.AppendFrom(rcpts);
                back.AppendFrom(_new);
                _new.AppendFrom(back);
                _newIndex.rebuild(_new);
                _triedIndex.rebuild(_tried);
                throw;
            }
            rcpts.LinkAfter(rcpts.Last(), matched);
            if (Recipient* head = stay.First()) {
                chain->LinkAfter(cursor, stay);
                cursor = head;
            }
        }
    }
    if (!rcpts.IsEmpty()) {
        _newIndex.rebuild(_new);
        _triedIndex.rebuild(_tried);
    }
}

// The counterpart of enter. The size is read again from the message, so the byte total balances
// only if the content length is still the one that was added.
void RecipientQueue::updateRemoved(const List<Recipient>& removed)
{
    Recipient* first = removed.First();
    if (!first)
        return;
    int count = static_cast<int>(removed.Count());
    int64_t size = messageSize(first);
    int64_t bytes = size * count;
    OV_ASSERT_MSG(size >= 0, "size=%lld", static_cast<long long>(size));
    OV_ASSERT_MSG(bytes >= 0, "bytes=%lld", static_cast<long long>(bytes));
    OV_ASSERT_MSG(_rcptCount >= count, "_rcptCount=%d count=%d", _rcptCount, count);
    OV_ASSERT_MSG(_byteCount >= bytes, "_byteCount=%lld bytes=%lld", static_cast<long long>(_byteCount),
                  static_cast<long long>(bytes));
    _rcptCount -= count;
    _byteCount -= bytes;
}

void RecipientQueue::listQueue(RecipientLister& lister) const
{
    int listed = 0;
    for (const List2<Recipient>* chain : {&_new, &_tried}) {
        for (Recipient* g = chain->First(); g; g = chain->NextGroup(g))
            listed += List2<Recipient>::GroupCount(g);
    }
    // Compared before anything is listed, so the lister hears of a gap first: with 10 counted and
    // 7 linked in the chains, 3 are elsewhere.
    if (listed != _rcptCount)
        lister.signalQueueBusy();
    for (const List2<Recipient>* chain : {&_new, &_tried}) {
        for (Recipient* g = chain->First(); g; g = chain->NextGroup(g)) {
            Recipient* r = g;
            // The group's count ends this walk, not a null link. A refusal by listMore ends the
            // listing of both chains.
            for (int i = List2<Recipient>::GroupCount(g); i > 0; --i) {
                if (!lister.listMore())
                    return;
                lister.list(r);
                r = static_cast<Recipient*>(static_cast<Item*>(r)->_linkNext);
            }
        }
    }
}

String RecipientQueue::dbgGetSummary() const
{
    String s;
    float kb = static_cast<float>(_byteCount) * (1.0f / 1024.0f);
    Format(s, "rcpts=%d kb=%.1f new=%d tried=%d earliestEntry=", _rcptCount, static_cast<double>(kb),
           _new.Count(), _tried.Count());
    s.append(_earliestEntry.formatLocal());
    return s;
}

void RecipientQueue::dbgCopy(DebugCopy& out) const
{
    const List2<Recipient>* chains[2] = {&_new, &_tried};
    size_t rcpts = 0;
    for (const List2<Recipient>* chain : chains) {
        for (Recipient* g = chain->First(); g; g = chain->NextGroup(g))
            rcpts += static_cast<size_t>(List2<Recipient>::GroupCount(g));
    }
    out._rcpts.reserve(rcpts);
    for (int c = 0; c < 2; ++c) {
        const List2<Recipient>& chain = *chains[c];
        out._groups[c].reserve(static_cast<size_t>(chain.Count()));
        for (Recipient* g = chain.First(); g; g = chain.NextGroup(g)) {
            const Message* m = g->message.get();
            int32_t count = List2<Recipient>::GroupCount(g);
            out._groups[c].push_back({g->isReport, count, m->originator, m->entryTime, m->spoolFile.fileName});
            Recipient* r = g;
            for (int32_t i = 0; i < count; ++i) {
                int32_t report = -1;
                if (r->isReport) {
                    const ReportData& data = r->reportData();
                    // The size before the push is the index of the new element: with two reports
                    // stored, the third gets 2.
                    report = static_cast<int32_t>(out._reports.size());
                    out._reports.push_back({data.status, data.remoteMta, data.diag});
                }
                out._rcpts.push_back({r->address, r->entryTime, r->getJobId(), report});
                r = static_cast<Recipient*>(static_cast<Item*>(r)->_linkNext);
            }
        }
    }
}

String RecipientQueue::DebugCopy::format() const
{
    static const char* const titles[2] = {"new", "tried"};
    String out;
    size_t next = 0;
    for (int c = 0; c < 2; ++c) {
        Format(out, "    --- %s (%d) ---\n", titles[c], static_cast<int>(_groups[c].size()));
        for (const Group& g : _groups[c]) {
            out.append("    ").append(g.isReport ? 'R' : 'N').append(' ').append(g.count).append(' ');
            out.append(g.originator).append(' ').append(g.entryTime.formatLocal()).append(' ');
            out.append(g.fileName).append('\n');
            for (int32_t i = 0; i < g.count; ++i) {
                // next runs on through both chains, so groups must be visited in the order dbgCopy
                // stored them: new groups of 2 and 1 use entries 0 to 2, a tried group of 3 uses 3
                // to 5.
                const Rcpt& r = _rcpts[next++];
                out.append("      ").append(r.address).append(' ').append(r.entryTime.formatLocal());
                if (r.report >= 0) {
                    const Report& data = _reports[static_cast<size_t>(r.report)];
                    out.append(' ').append(ReportData::formatStatus(data.status)).append(' ');
                    out.append(data.remoteMta).append(' ').append(data.diag);
                }
                out.append(" jobid=").append(r.jobId->getString()).append('\n');
            }
        }
    }
    return out;
}

String RecipientQueue::dbgListQueue() const
{
    DebugCopy copy;
    dbgCopy(copy);
    return copy.format();
}
