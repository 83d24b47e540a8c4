// Blocking lookups over an asynchronous resolver, and a blocking resolver
// that writes down the DNS data its caller's verdict rested on.
#pragma once

#include "dns/DnsInfo.h"
#include "io/TraceSink.h"
#include "lang/StringObject.h"

namespace dns {

extern const char* const indent;

class AsyncToSyncResolver : public SyncResolver {
public:
    class SyncNotifier : public Notifier<DnsInfo> {
    public:
        void notifySuccess(const Ptr<const DnsInfo>& answer) override;
        void notifyFailure(const std::exception& e) override;
        // Waits until an answer is there; InterruptedIOException when the
        // thread is interrupted.
        Ptr<const DnsInfo> waitForAnswer();

    private:
        Ptr<const DnsInfo> _answer;
    };

    explicit AsyncToSyncResolver(AsyncResolver& async) : _async(async) {}
    ~AsyncToSyncResolver() = default;

    void setTrace(Ptr<TraceSink> trace) { _traceSink = trace; }

    // Never throw a DNS exception: a name that cannot be asked gives an
    // answer with the status StatusDnsLabelTooLong (or StatusDnsQueryFailed).
    Ptr<const DnsInfo> LookupA(const StringDsc& name) override;
    Ptr<const DnsInfo> LookupMx(const StringDsc& name) override;
    // Always a GenericDnsInfo.
    Ptr<const DnsInfo> lookup(int type, const StringDsc& name) override;

private:
    using StartLookup = void (AsyncResolver::*)(const StringDsc&, Ptr<TraceSink>, const Ptr<Notifier<DnsInfo>>&);
    // Starts a lookup and waits for its answer.
    Ptr<const DnsInfo> ask(StartLookup start, const StringDsc& name);

    AsyncResolver& _async;
    Ptr<TraceSink> _traceSink;
};

class RecordingSyncResolver : public SyncResolver {
public:
    explicit RecordingSyncResolver(SyncResolver& inner) : _inner(inner) {}
    ~RecordingSyncResolver() = default;

    Ptr<const DnsInfo> LookupA(const StringDsc& name) override;
    Ptr<const DnsInfo> LookupMx(const StringDsc& name) override;
    Ptr<const DnsInfo> lookup(int type, const StringDsc& name) override;
    // "DNS record(s):\n" and the text recorded since the last call.
    Ptr<StringObject> getRecord();

    void recordInfo(int type, const StringDsc& name, const Ptr<const DnsInfo>& info);
    void recordError(int type, const StringDsc& name, const StringDsc& text);

private:
    SyncResolver& _inner;
    String _record;
};

}  // namespace dns
