/*
 * Filters a stream of statistics records and keeps the best-ranked ones in a sorted vector. The
 * setters turn option words into flags and a sort key; add then puts a record through passes,
 * finds its place with goesBefore, and inserts or deletes it. Changing an option neither sorts nor
 * filters again what is already kept, so the sort key and the filters must be set before the first
 * add. The slots are raw owning pointers, freed in add, setMaxItems and the destructor.
 */
#include "control/SortedQueueStatsList.h"

#include <algorithm>

#include "lang/Exception.h"
#include "util/StringMap.h"
#include "xml/XmlProcessor.h"

namespace {

// Sets the pair of flags from one of three words, in any case: the first
// flag alone, the second alone, or both; false for another value.
bool chooseFlags(const StringDsc& value, const char* firstOnly, const char* secondOnly, const char* both, bool& first,
                 bool& second)
{
    if (value.equalsIgnoreCase(firstOnly)) {
        first = true;
        second = false;
    } else if (value.equalsIgnoreCase(secondOnly)) {
        first = false;
        second = true;
    } else if (value.equalsIgnoreCase(both)) {
        first = true;
        second = true;
    } else {
        return false;
    }
    return true;
}

// "yes" (or empty), "no" or "both".
bool yesNoBoth(const StringDsc& value, bool& first, bool& second)
{
    return chooseFlags(value.length == 0 ? SSTR("yes") : value, "yes", "no", "both", first, second);
}

}  // namespace

SortedQueueStatsList::~SortedQueueStatsList()
{
    for (QueueStats* record : _slots)
        delete record;
}

void SortedQueueStatsList::setMaxItems(int32_t n)
{
    if (n < 1)
        throw IllegalArgumentException(SSTR("Invalid maxItems"));
    // Lowering the maximum drops records from the back, the last in sort order, so those ranking
    // first stay.
    while (static_cast<int32_t>(_slots.size()) > n) {
        delete _slots.back();
        _slots.pop_back();
    }
    _maxItems = n;
}

void SortedQueueStatsList::setSortBy(const StringDsc& key)
{
    if (key.equalsIgnoreCase("name"))
        _sortKey = SortKey::Name;
    else if (key.equalsIgnoreCase("rcpt"))
        _sortKey = SortKey::Rcpt;
    else if (key.equalsIgnoreCase("size"))
        _sortKey = SortKey::Size;
    else
        throw IllegalArgumentException(SSTR("Invalid sort criteria"));
}

void SortedQueueStatsList::setShowConnected(const StringDsc& value)
{
    if (!yesNoBoth(value, _showConnected, _showUnconnected))
        throw IllegalArgumentException(SSTR("Invalid connection criteria"));
}

void SortedQueueStatsList::setShowPaused(const StringDsc& value)
{
    if (!yesNoBoth(value, _showPaused, _showRunning))
        throw IllegalArgumentException(SSTR("Invalid pause criteria"));
}

void SortedQueueStatsList::setShowMode(const StringDsc& value)
{
    if (!chooseFlags(value, "backoff", "normal", "any", _showBackoff, _showNormal))
        throw IllegalArgumentException(SSTR("Invalid mode criteria"));
}

bool SortedQueueStatsList::passes(const QueueStats* r) const
{
    bool connected = r->connections != 0;
    // The record's own state picks which flag of the pair counts: a connected record needs
    // _showConnected, whatever _showUnconnected says.
    if (connected ? !_showConnected : !_showUnconnected)
        return false;
    if (r->paused ? !_showPaused : !_showRunning)
        return false;
    if (r->backoff ? !_showBackoff : !_showNormal)
        return false;
    return true;
}

bool SortedQueueStatsList::goesBefore(const QueueStats* r, const QueueStats* kept) const
{
    // Counts sort from high to low, names from low to high; equal counts break out of the switch
    // and are decided by name.
    switch (_sortKey) {
    case SortKey::Name:
        return StringKeyRules::compare(r->name, kept->name) < 0;
    case SortKey::Rcpt:
        if (r->rcpts != kept->rcpts)
            return r->rcpts > kept->rcpts;
        break;
    case SortKey::Size:
        if (r->bytes != kept->bytes)
            return r->bytes > kept->bytes;
        break;
    }
    // With equal counts and names, <= puts the new record before the kept one; under SortKey::Name
    // the strict < puts it after.
    return StringKeyRules::compare(r->name, kept->name) <= 0;
}

void SortedQueueStatsList::add(QueueStats* record)
{
    if (!passes(record)) {
        delete record;
        return;
    }
    // Counted before the ranking, so _matchCount includes matching records that are dropped below.
    ++_matchCount;
    // The kept records are in order, so the first slot the record goes
    // before is found by halving.
    auto place = std::partition_point(_slots.begin(), _slots.end(),
                                      [&](const QueueStats* kept) { return !goesBefore(record, kept); });
    // The list is full and the record would come last, so it is dropped without touching the
    // vector.
    if (place == _slots.end() && static_cast<int32_t>(_slots.size()) >= _maxItems) {
        delete record;
        return;
    }
    // Growing the vector can throw; the record already belongs to this list, so it is deleted
    // before the exception goes on.
    try {
        _slots.insert(place, record);
    } catch (...) {
        delete record;
        throw;
    }
    // A record inserted into a full list makes it one too long, and the last one gives way.
    if (static_cast<int32_t>(_slots.size()) > _maxItems) {
        delete _slots.back();
        _slots.pop_back();
    }
}

void SortedQueueStatsList::serialize(XmlProcessor& out) const
{
    for (const QueueStats* record : _slots)
        record->serialize(out);
}
