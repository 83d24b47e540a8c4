/*
 * Turns notifier-style lookups into blocking calls and keeps a text log of what such calls
 * returned. AsyncToSyncResolver gives each call its own SyncNotifier, starts the lookup and sleeps
 * on that notifier's monitor until _answer is set. RecordingSyncResolver wraps another
 * SyncResolver, passes lookup() through and appends a line for each record or error to _record,
 * until getRecord() takes the text away.
 */
#include "dns/AsyncToSyncResolver.h"

#include "dns/DnsPacket.h"
#include "lang/Format.h"
#include "lib/status.h"

namespace dns {

const char* const indent = "    ";

void AsyncToSyncResolver::SyncNotifier::notifySuccess(const Ptr<const DnsInfo>& answer)
{
    Monitor::Synchronizer sync(this);
    _answer = answer;
    notify();
}

void AsyncToSyncResolver::SyncNotifier::notifyFailure(const std::exception&)
{
    Monitor::Synchronizer sync(this);
    // A failure must set an answer too, or waitForAnswer() would sleep on. The exception's details
    // are dropped; the waiting thread sees only the status.
    _answer = new DnsInfo(StatusDnsQueryFailed);
    notify();
}

Ptr<const DnsInfo> AsyncToSyncResolver::SyncNotifier::waitForAnswer()
{
    Monitor::Synchronizer sync(this);
    try {
        // The loop handles an answer that arrived before the wait began as well as a wake-up
        // without one.
        while (!_answer)
            wait();
    } catch (const InterruptedException&) {
        throw InterruptedIOException(SSTR("I/O interrupted"), StatusThreadInterrupted);
    }
    return _answer;
}

// The status of a lookup that could not even be asked.
static uint32_t statusOfRefusal(const DnsException& e)
{
    return dynamic_cast<const DnsPacket::LabelTooLongException*>(&e) ? StatusDnsLabelTooLong : StatusDnsQueryFailed;
}

Ptr<const DnsInfo> AsyncToSyncResolver::ask(StartLookup start, const StringDsc& name)
{
    Ptr<SyncNotifier> n(new SyncNotifier());
    try {
        (_async.*start)(name, _traceSink, Ptr<Notifier<DnsInfo>>(n));
    } catch (const DnsException& e) {
        // The lookup did not start, so waiting for the notifier could last forever; the refusal
        // itself becomes the answer.
        return Ptr<const DnsInfo>(new DnsInfo(statusOfRefusal(e)));
    }
    return n->waitForAnswer();
}

Ptr<const DnsInfo> AsyncToSyncResolver::LookupA(const StringDsc& name)
{
    return ask(&AsyncResolver::lookupA, name);
}

Ptr<const DnsInfo> AsyncToSyncResolver::LookupMx(const StringDsc& name)
{
    return ask(&AsyncResolver::lookupMx, name);
}

Ptr<const DnsInfo> AsyncToSyncResolver::lookup(int type, const StringDsc& name)
{
    Ptr<SyncNotifier> n(new SyncNotifier());
    Ptr<const DnsInfo> info;
    try {
        _async.lookup(type, name, _traceSink, Ptr<Notifier<DnsInfo>>(n));
        info = n->waitForAnswer();
    } catch (const DnsException& e) {
        return Ptr<const DnsInfo>(new GenericDnsInfo(statusOfRefusal(e)));
    }
    // An answer can be of another class, for example a name error that CachingResolver stored
    // during a typed lookup. Its status and TTL are then carried over into a GenericDnsInfo.
    if (dynamic_cast<const GenericDnsInfo*>(info.get()))
        return info;
    // Only a failure can be converted this way: a successful answer of another class would lose
    // its records.
    if (info->GetStatus() == StatusOk)
        AssertionError::raise("`info->GetStatus() != StatusOk' false", "src/dns/AsyncToSyncResolver", 102,
                              "sts=%m", info->GetStatus());
    Ptr<GenericDnsInfo> g(new GenericDnsInfo(info->GetStatus()));
    if (info->HasTtl())
        g->SetTtl(info->GetTtl());
    return Ptr<const DnsInfo>(g);
}

// RecordingSyncResolver

Ptr<const DnsInfo> RecordingSyncResolver::LookupA(const StringDsc&)
{
    // Only lookup() writes to the record, so refusing the typed calls keeps an answer from passing
    // through unrecorded.
    throw UnsupportedOperationException(SSTR("RecordingSyncResolver::LookupA"));
}

Ptr<const DnsInfo> RecordingSyncResolver::LookupMx(const StringDsc&)
{
    throw UnsupportedOperationException(SSTR("RecordingSyncResolver::LookupMx"));
}

Ptr<const DnsInfo> RecordingSyncResolver::lookup(int type, const StringDsc& name)
{
    Ptr<const DnsInfo> info;
    try {
        info = _inner.lookup(type, name);
    } catch (const IOException& e) {
        recordError(type, name, e.toString());
        throw;
    }
    // Recorded before the class check, so a failure status is in the text even when std::bad_cast
    // follows.
    recordInfo(type, name, info);
    if (!dynamic_cast<const GenericDnsInfo*>(info.get()))
        throw std::bad_cast();
    return info;
}

void RecordingSyncResolver::recordInfo(int type, const StringDsc& name, const Ptr<const DnsInfo>& info)
{
    uint32_t status = info->GetStatus();
    if (status == StatusDnsNameError) {
        recordError(type, name, SSTR("NXDOMAIN"));
        return;
    }
    if (status != 0) {
        String text;
        FormatStatus(text, status, 1);
        recordError(type, name, text);
        return;
    }
    const GenericDnsInfo* g = dynamic_cast<const GenericDnsInfo*>(info.get());
    if (!g)
        return;
    // Success without records still leaves a line, which tells an empty answer from a lookup that
    // was not made.
    if (g->_records.IsEmpty()) {
        recordError(type, name, SSTR("no records"));
        return;
    }
    for (const Record* r = g->_records.First(); r; r = g->_records.Next(r)) {
        _record.append(indent);
        _record.append(r->toString());
        _record.append('\n');
    }
}

// For the name "a.b" and the text "NXDOMAIN" the line is the indent, "a.b. ", the name of the type
// and " (NXDOMAIN)".
void RecordingSyncResolver::recordError(int type, const StringDsc& name, const StringDsc& text)
{
    _record.append(indent);
    _record.append(name);
    _record.append(". ");
    _record.append(typeName(type));
    _record.append(" (");
    _record.append(text);
    _record.append(")\n");
}

Ptr<StringObject> RecordingSyncResolver::getRecord()
{
    String text("DNS record(s):\n");
    text.append(_record);
    _record = StringDsc();
    return Ptr<StringObject>(new StringObject(text));
}

}  // namespace dns
