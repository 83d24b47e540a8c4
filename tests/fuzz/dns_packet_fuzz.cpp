// A received DNS packet: every record of every section through the
// iterator, then the answers as each kind of query takes them.
#include "FuzzSupport.h"
#include "dns/DnsQuery.h"

using dns::DnsPacket;

namespace {

// Reads one packet over and over, each time from a fresh iterator: readAll goes through it section
// by section and then with the call that returns a code, and take hands it to four queries in
// turn. An Exception goes to fuzz::refused inside the walk that raised it.
void readAll(const DnsPacket& packet)
{
    DnsPacket::Iterator it(packet);
    DnsPacket::ResourceRecord rr;
    try {
        while (it.ReadNextQuestion(rr))
            rr.toString();
        while (it.ReadNextAnswer(rr))
            rr.toString();
        while (it.ReadNextAuthority(rr))
            rr.toString();
        while (it.ReadNextAdditional(rr))
            rr.toString();
    } catch (const Exception& e) {
        fuzz::refused(e);
    }
    DnsPacket::Iterator noEx(packet);
    // Any nonzero result ends the loop. No try surrounds it, so an Exception from this call would
    // escape the target.
    while (noEx.ReadNextNoEx(rr) == 0) {
    }
}

template <class Query>
void take(const DnsPacket& packet, Query&& query)
{
    try {
        DnsPacket::Iterator it(packet);
        DnsPacket::ResourceRecord question;
        // Moves the iterator past the question first, since getDnsInfo is given the iterator and
        // not the packet.
        it.ReadNextQuestion(question);
        query.getDnsInfo(it);
    } catch (const Exception& e) {
        fuzz::refused(e);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65535)
        return 0;
    DnsPacket packet;
    packet.setData(fuzz::text(data, size));
    if (!packet.HasFullHeader())
        return 0;
    readAll(packet);
    take(packet, dns::ADnsQuery(SSTR("a.example"), nullptr));
    take(packet, dns::MxDnsQuery(SSTR("a.example"), nullptr));
    take(packet, dns::GenericDnsQuery(dns::TypeTXT, SSTR("a.example"), nullptr));
    take(packet, dns::GenericDnsQuery(dns::TypePTR, SSTR("a.example"), nullptr));
    return 0;
}
