/*
 * Parses lists of mail hosts and makes rotated copies of them. parseHostList cuts the text at ","
 * and ";" and gives each piece to parseHost with its rank; parseHost reads an optional port and
 * settles whether the host is an address or a name. cloneRotated works on a finished list and
 * moves hosts only within their rank, so repeated use spreads the first place among equals.
 */
#include "config/MailhostList.h"

#include "config/EmailAddress.h"
#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"

Mailhost::~Mailhost() {}

namespace {

constexpr CharSet hostStops(" \t:");

// Failure is returned as the zero address, which parseHost takes to mean "not an address".
IpAddress parseDotted(const StringDsc& text)
{
    try {
        return IpAddress(text);
    } catch (const Exception&) {
        return IpAddress();
    }
}

}  // namespace

IpAddress MailhostList::parseIp(const StringDsc& text)
{
    if (text.isEmpty() || text[0] != '[')
        return parseDotted(text);
    int close = text.indexOf(']', 1);
    if (close != text.length - 1)
        return IpAddress();
    return parseDotted(text.substring(1, close));
}

Mailhost* MailhostList::parseHost(const StringDsc& text, int rank)
{
    StringParser parser(text);
    parser.skip(spaceAndTab);
    const char* begin = parser.remainingPointer();
    while (!parser.atEnd() && !hostStops.contains(parser.current()))
        parser.advance();
    // Points into the caller's text; nothing is copied at this stage.
    StringDsc host(begin, static_cast<int32_t>(parser.remainingPointer() - begin));
    parser.skip(spaceAndTab);
    // 0 stands for "no port given"; it cannot be confused with a written port, as those start at
    // 1.
    int32_t port = 0;
    if (parser.skipChar(':')) {
        uint32_t number;
        try {
            number = parser.scanUnsigned();
        } catch (const ParseException& e) {
            String message(SSTR("Invalid port number: "));
            message.append(e.getMessage());
            throw ParseException(message);
        }
        if (number < 1 || number > 65535) {
            String message(SSTR("Invalid port number ("));
            message.append(number).append(')');
            throw ParseException(message);
        }
        port = static_cast<int32_t>(number);
    }
    IpAddress address = parseIp(host);
    if (address.address != 0) {
        String name(SSTR("["));
        name.append(address.toString()).append(']');
        Mailhost* mailhost = new Mailhost(rank, name, port);
        mailhost->addAddress(address);
        return mailhost;
    }
    try {
        EmailAddress::checkValidDomain(host);
        EmailAddress::checkDomainLength(host);
    } catch (const EmailAddressException& e) {
        // Rethrown as ParseException, the type the port errors above use too.
        throw ParseException(e.getMessage());
    }
    return new Mailhost(rank, host, port);
}

Ptr<MailhostList> MailhostList::parseHostList(const StringDsc& text)
{
    Ptr<MailhostList> list(new MailhostList());
    // A comma keeps the rank and a semicolon raises it: "a.example,b.example;c.example" gives the
    // ranks 0, 0 and 1.
    int rank = 0;
    int32_t position = 0;
    while (position < text.length) {
        int32_t end = position;
        while (end < text.length && text[end] != ',' && text[end] != ';')
            ++end;
        list->Append(parseHost(StringDsc(text.pointer + position, end - position), rank));
        if (end >= text.length)
            break;
        char separator = text[end];
        position = end + 1;
        if (separator == ';')
            ++rank;
        // Without this test a trailing separator would simply end the loop and go unnoticed.
        if (position >= text.length)
            throw ParseException(separator == ';' ? SSTR("Syntax error: dangling ';'") : SSTR("Syntax error: dangling ','"));
    }
    return list;
}

// Rotation

Ptr<MailhostList> MailhostList::cloneRotated() const
{
    Ptr<MailhostList> clone(new MailhostList(_status));
    clone->_implicitMx = _implicitMx;
    List<Mailhost> run(true);
    for (const Mailhost* h = First(); h; h = Next(h)) {
        Mailhost* copy = new Mailhost(h->_rank, h->_name, h->_port);
        // The constructor takes only rank, name and port, so known addresses are carried over
        // separately.
        copy->_addresses = h->_addresses;
        const Mailhost* next = Next(h);
        if (next && next->_rank == h->_rank) {
            run.Append(copy);
        } else {
            // No further host of this rank follows, so the copy goes in front and the run is moved
            // to the clone. The run has to be empty afterwards, as the next rank reuses it.
            run.Prepend(copy);
            clone->AppendFrom(run);
        }
    }
    return clone;
}
