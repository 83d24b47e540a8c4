// Traffic counters: running totals of what was received, delivered and
// imprinted, and the last and busiest minute and hour derived from samples
// that the "Stats" thread takes every 5 seconds.
#pragma once

#include <cstdint>

#include "lang/Monitor.h"
#include "xml/XmlTree.h"

struct OvTrafficData {
    int32_t outRecipients = 0;
    int32_t outMessages = 0;
    double outKB = 0;
    int32_t inRecipients = 0;
    int32_t inMessages = 0;
    double inKB = 0;
    int32_t gmImprinted = 0;
};

// The traffic of one reception.
struct MessageTraffic {
    int32_t recipients = 0;
    int32_t messages = 0;
    int64_t bytes = 0;

    // One message per "receipt" child of the root (case matters), its "size"
    // added to the bytes, one recipient per "perRcptStat" child of it. Null
    // gives zeros; a size that is no number raises ParseException.
    static MessageTraffic countInbound(const XmlTree* tree);
};

class TrafficStats : public Monitor {
public:
    static constexpr int kSamples = 721;  // one hour of 5-second samples and the newest
    static constexpr int kMinute = 12;
    static constexpr int kHour = 720;

    TrafficStats() { reset(); }

    // AssertionError unless recipients and messages are positive and bytes
    // not negative; nothing is added then.
    void addInbound(const MessageTraffic& traffic);
    void addOutbound(int32_t recipients, int32_t messages, int32_t bytes);
    void addGmImprinted();
    // Messages signed by the signing server are not counted.
    void addKvssSigned() {}

    void getStats(OvTrafficData& totals, OvTrafficData& lastMinute, OvTrafficData& topMinute,
                  OvTrafficData& lastHour, OvTrafficData& topHour) const;
    // One sample; the "Stats" thread calls it every 5 seconds.
    void update();
    void reset();

private:
    OvTrafficData _totals;
    OvTrafficData _samples[kSamples];
    OvTrafficData _lastMinute;
    OvTrafficData _topMinute;
    OvTrafficData _lastHour;
    OvTrafficData _topHour;
    int32_t _sampleCount = 0;
    int32_t _position = 0;
};

extern TrafficStats gTrafficStats;
