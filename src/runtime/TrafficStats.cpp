/*
 * Keeps running totals and derives the recent and peak figures from them. The add methods change
 * only the totals; update copies these into a ring of samples and subtracts an older sample to get
 * the last minute and hour, then raises the peaks. The members of TrafficStats are read and
 * changed under its own monitor. countInbound needs no lock, as it fills a separate record that
 * can then go to addInbound.
 */
#include "runtime/TrafficStats.h"

#include "lang/Exception.h"
#include "lang/StringParser.h"
#include "lang/Thread.h"
#include "xml/StreamXmlProcessor.h"

TrafficStats gTrafficStats;

MessageTraffic MessageTraffic::countInbound(const XmlTree* tree)
{
    MessageTraffic traffic;
    if (!tree || !tree->getRoot())
        return traffic;
    XmlNode* root = tree->getRoot();
    for (XmlNode* receipt = root->nextChild(nullptr); receipt; receipt = root->nextChild(receipt)) {
        if (!receipt->getName().equals(SSTR("receipt")))
            continue;
        ++traffic.messages;
        String size = receipt->findPathData(SSTR("size"));
        StringParser parser(size);
        traffic.bytes += parser.scanInt64();
        // Refuses text after the number, such as "12k". The figures are still in a local record at
        // this point, so an exception leaves the global counters untouched.
        parser.expectEnd();
        for (XmlNode* child = receipt->nextChild(nullptr); child; child = receipt->nextChild(child)) {
            if (child->getName().equals(SSTR("perRcptStat")))
                ++traffic.recipients;
        }
    }
    return traffic;
}

void TrafficStats::addInbound(const MessageTraffic& t)
{
    // Checked before the monitor is taken. The all-zero record that countInbound gives for a tree
    // without receipts fails this check.
    OV_ASSERT_MSG(t.recipients > 0 && t.messages > 0 && t.bytes >= 0, "rcp=%d, msg=%d, bytes=%lld", t.recipients,
                  t.messages, static_cast<long long>(t.bytes));
    Synchronizer sync(this);
    _totals.inRecipients += t.recipients;
    _totals.inMessages += t.messages;
    _totals.inKB += static_cast<double>(t.bytes) / 1024.0;
}

void TrafficStats::addOutbound(int32_t rcp, int32_t msg, int32_t bytes)
{
    OV_ASSERT_MSG(rcp > 0 && msg > 0 && bytes >= 0, "rcp=%d, msg=%d, bytes=%d", rcp, msg, bytes);
    Synchronizer sync(this);
    _totals.outRecipients += rcp;
    _totals.outMessages += msg;
    _totals.outKB += bytes / 1024.0;
}

void TrafficStats::addGmImprinted()
{
    Synchronizer sync(this);
    ++_totals.gmImprinted;
}

void TrafficStats::getStats(OvTrafficData& totals, OvTrafficData& lastMinute, OvTrafficData& topMinute,
                            OvTrafficData& lastHour, OvTrafficData& topHour) const
{
    // One lock around the five copies, so they belong to the same state and no update falls
    // between them.
    Synchronizer sync(this);
    totals = _totals;
    lastMinute = _lastMinute;
    topMinute = _topMinute;
    lastHour = _lastHour;
    topHour = _topHour;
}

namespace {

// Counts wrap as 32-bit numbers.
int32_t difference(int32_t a, int32_t b)
{
    // Unsigned subtraction is defined across the wrap, where signed subtraction would overflow:
    // -2147483647 minus 2147483646 gives 3.
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

OvTrafficData subtract(const OvTrafficData& a, const OvTrafficData& b)
{
    OvTrafficData d;
    d.outRecipients = difference(a.outRecipients, b.outRecipients);
    d.outMessages = difference(a.outMessages, b.outMessages);
    d.outKB = a.outKB - b.outKB;
    d.inRecipients = difference(a.inRecipients, b.inRecipients);
    d.inMessages = difference(a.inMessages, b.inMessages);
    d.inKB = a.inKB - b.inKB;
    d.gmImprinted = difference(a.gmImprinted, b.gmImprinted);
    return d;
}

// Counts compare as unsigned 32-bit numbers.
void raise(int32_t& top, int32_t value)
{
    if (static_cast<uint32_t>(value) > static_cast<uint32_t>(top))
        top = value;
}

void raiseAll(OvTrafficData& top, const OvTrafficData& value)
{
    // Each field rises on its own, so the peaks of one record may stem from different periods.
    raise(top.outRecipients, value.outRecipients);
    raise(top.outMessages, value.outMessages);
    if (value.outKB > top.outKB)
        top.outKB = value.outKB;
    raise(top.inRecipients, value.inRecipients);
    raise(top.inMessages, value.inMessages);
    if (value.inKB > top.inKB)
        top.inKB = value.inKB;
    raise(top.gmImprinted, value.gmImprinted);
}

}  // namespace

void TrafficStats::update()
{
    Synchronizer sync(this);
    _position = (_position + 1) % kSamples;
    _samples[_position] = _totals;
    // Stops growing at 721, the number of slots in the ring.
    if (_sampleCount <= kHour)
        ++_sampleCount;
    // Twelve steps back make one minute. Until that many samples exist, the step count is the
    // number taken since reset, which leads to the zeroed slot 0: after the third update, position
    // 3 minus 3. Adding kSamples keeps the index from going negative: position 5 minus 12 gives
    // slot 714.
    int back = _sampleCount < kMinute ? _sampleCount : kMinute;
    _lastMinute = subtract(_samples[_position], _samples[(_position - back + kSamples) % kSamples]);
    raiseAll(_topMinute, _lastMinute);
    // In a full ring, 720 steps back is the slot right after the newest, the oldest sample kept.
    // The next update overwrites it, which is why the ring has one slot more than the hour has
    // steps.
    back = _sampleCount < kHour ? _sampleCount : kHour;
    _lastHour = subtract(_samples[_position], _samples[(_position - back + kSamples) % kSamples]);
    raiseAll(_topHour, _lastHour);
}

void TrafficStats::reset()
{
    Synchronizer sync(this);
    _totals = OvTrafficData();
    // The zeroed samples are the baseline for the first periods, so traffic added before the first
    // update shows up in them.
    for (OvTrafficData& sample : _samples)
        sample = _totals;
    _lastMinute = _topMinute = _lastHour = _topHour = _totals;
    _sampleCount = 0;
    _position = 0;
}
