// Mail hosts of a destination and the syntax of route host lists: hosts
// separated by "," (same rank) and ";" (next rank), each with an optional
// ":" and port.
#pragma once

#include <cstdint>

#include "lang/Object.h"
#include "lang/String.h"
#include "net/IpAddress.h"
#include "util/Item.h"

// One mail host: rank, name, up to five addresses, port (0 for the queue's
// default SMTP port).
class Mailhost : public Item {
public:
    static constexpr int maxAddresses = IpAddressArray::maxAddresses;

    Mailhost(int32_t rank, const StringDsc& name, int32_t port) : _rank(rank), _name(name), _port(port) {}
    ~Mailhost() override;

    // Ignored once five addresses are held.
    void addAddress(IpAddress address) { _addresses.add(address); }
    int addressCount() const { return _addresses.count(); }

    int32_t _rank;
    String _name;  // an address literal as "[a.b.c.d]"
    IpAddressArray _addresses;
    int32_t _port;
};

// The ordered mail hosts of a destination, with the status that tells why
// the list is empty when it is.
class MailhostList : public Object, public List<Mailhost> {
public:
    static constexpr uint32_t StatusOk = 0;
    static constexpr uint32_t StatusDnsNameError = 1010018;
    static constexpr uint32_t StatusDnsNoInformation = 1010019;
    static constexpr uint32_t StatusDnsLoopDetected = 1010020;
    static constexpr uint32_t StatusDnsQueryFailed = 1010022;
    static constexpr uint32_t StatusDnsQueryPending = 1010023;

    explicit MailhostList(uint32_t status = StatusOk) : List<Mailhost>(true, true), _status(status), _implicitMx(false) {}

    // A copy in which each run of hosts of equal rank is rotated by one
    // place (the last of the run comes first).
    Ptr<MailhostList> cloneRotated() const;

    // The host list as a list of status 0: the first ";"-group has rank 0.
    // ParseException "Syntax error: dangling ';'", "Syntax error: dangling
    // ','", "Invalid port number: <scanner message>", "Invalid port number
    // (<n>)", or the domain check's message for a host that is neither an
    // address literal nor a valid domain.
    static Ptr<MailhostList> parseHostList(const StringDsc& text);
    // One element of a host list: blanks, the host (up to a blank, tab or
    // ":"), blanks, optionally ":" and a port 1 to 65535; the rest ignored.
    static Mailhost* parseHost(const StringDsc& text, int rank);
    // The address of an address literal ("[a.b.c.d]" or a bare dotted
    // address), otherwise 0.0.0.0; never throws.
    static IpAddress parseIp(const StringDsc& text);

    uint32_t _status;
    bool _implicitMx;
};
