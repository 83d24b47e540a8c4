// One DNS question in flight: its waiting notifiers, its transmissions over
// the name servers, and the checks of what comes back.
#pragma once

#include <vector>

#include "dns/DnsInfo.h"
#include "dns/DnsQuery.h"
#include "dns/NameServer.h"
#include "io/TraceSink.h"
#include "lang/Object.h"

namespace dns {

class NoResponseException : public DnsException {
public:
    String toString() const override;
};

class AsyncQuery : public Object {
public:
    // Transmissions before the query fails with NoResponseException.
    static constexpr int maxTransmissions = 5;

    // Takes ownership of query; notifier is the first to be told.
    AsyncQuery(DnsQuery* query, Ptr<Notifier<DnsInfo>> notifier, Ptr<TraceSink> trace);
    ~AsyncQuery() override;

    // Joins notifier unless the outcome is already known (false).
    bool tryNotifyWhenFinished(Ptr<Notifier<DnsInfo>> notifier);
    void setIds(int number, uint16_t id);
    // The first transmission; true when the query has already finished.
    bool start(DnsPacketSender* sender);
    // One datagram for this query; true when the query has finished.
    // ResponseMismatchException passes on for an untraced query.
    bool handleResponse(const DnsPacket& response);
    // One expired time-out; true when the query has finished.
    bool handleTimeout();
    // Called by the sender at each transmission, nowMs on its clock: when
    // this transmission times out. Retransmissions follow after 1 s, 2 s,
    // 4 s ..., and the last wait ends timeoutSeconds after the first
    // transmission, where the query fails.
    int64_t armTimeout(int timeoutSeconds, int64_t nowMs);
    // Ends the query with a failure; later calls tell nobody.
    void abort(const std::exception& e);

    uint32_t hashCode() const override;
    bool equals(const Ptr<Object>& other) const override;

    bool isFinished() const;
    uint16_t getId() const { return _query->_id; }
    DnsQuery& getQuery() const { return *_query; }
    bool isTraced() const { return static_cast<bool>(_callerTrace); }
    // One line to the query's trace, when it has one.
    void traceText(const StringDsc& text);

private:
    void sendPacket(DnsPacket& packet);
    // Sends the query to the chosen server; a missing server fails the
    // query. True when the query is finished.
    bool sendQuery();
    void traceException(const char* prefix, const std::exception& e);
    void chooseNextServer();
    // Sends again to the next server, or fails after the last transmission
    // or when the time is up.
    bool retransmitOrFail(bool timeUp);
    // True when the datagram came from port 53 of a server this query asked.
    bool fromServerAsked(const DnsPacket& response) const;
    // Takes the notifiers out and marks the query finished (monitor held).
    std::vector<Ptr<Notifier<DnsInfo>>> takeNotifiersL();
    void tellSuccess(std::vector<Ptr<Notifier<DnsInfo>>>& notifiers, const Ptr<const DnsInfo>& answer);
    void tellFailure(std::vector<Ptr<Notifier<DnsInfo>>>& notifiers, const std::exception& e);
    // Calls tell on each notifier and lets it go; a notifier that throws is
    // only traced.
    template <class Tell>
    void tellEach(std::vector<Ptr<Notifier<DnsInfo>>>& notifiers, Tell tell);

    std::vector<Ptr<Notifier<DnsInfo>>> _notifiers;
    DnsPacketSender* _sender;
    int _timeouts;
    int64_t _firstSentMs;   // -1 before the first transmission
    bool _lastWait;         // the armed time-out is the query's deadline
    bool _finished;
    DnsQuery* _query;
    Ptr<TraceSink> _callerTrace;
    Ptr<TraceSink> _trace;
    std::vector<IpAddress> _askedServers;
};

}  // namespace dns
