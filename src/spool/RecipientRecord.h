// The spool record of one recipient: a type-1 record whose body is a fixed
// part (address, original recipient, notification mask, report flag, an empty
// reserved string) followed by subrecords. Subrecords 0 to 63 carry their
// length; 0x40 and up are one-byte headers with a payload of fixed size.
#pragma once

#include <cstdint>

#include "io/OutputStream.h"
#include "lang/Object.h"
#include "spool/Message.h"
#include "spool/SpoolFormat.h"

class Recipient;

enum RcptSubrecord : unsigned char {
    RcptSubReport = 0,           // entry time, action, status, remote MTA, diagnostic
    RcptSubVariables = 1,        // name/value pairs, "*vmta" last
    RcptSubReportRecipient = 2,  // string
    RcptSubHeadersToAdd = 3,     // raw bytes
    RcptSubHeadersToRemove = 4,  // one string per name
    RcptSubAliasExpanded = 0x40,
    RcptSubGmImprinted = 0x41,
    RcptSubImprintTime = 0x42,
    RcptSubKvssSigned = 0x43,
    RcptSubTimeKvssSigned = 0x44,
    RcptSubFilterBounce = 0x45,
    RcptSubFilterFbl = 0x46,
};

class RecipientRecord {
public:
    // The body length of r's record.
    static unsigned payloadLength(const Recipient& r);

    // What the remote MTA and the diagnostic of a report may take in a
    // report record, with their length headers: a host name with its
    // address and one reply line of 512 bytes.
    static constexpr unsigned reportTextRoom = 1024;
    // The room in its spool file's range that reception keeps for a later
    // report on r: the record of a report recipient made from r, with
    // reportTextRoom for its texts. 0 for a recipient that never gets one
    // (a report recipient, or one that asks for neither success nor failure
    // reports).
    static int64_t reportRoom(const Recipient& r);
    // What r takes of its spool file's range once it is stored at
    // reception: its own record, header included, and reportRoom.
    static int64_t receptionRoom(const Recipient& r) { return receptionRoom(r, payloadLength(r)); }
    // The same for r's payloadLength, known already.
    static int64_t receptionRoom(const Recipient& r, unsigned payload);

    // Writes r's record at out's position and sets r.offset and r.length.
    static void write(Recipient& r, SeekableOutputStream& out);

    // Reads the record at in's position (header included) into a new
    // recipient of message; the caller owns it. InvalidObjectException
    // (StatusMessageUnsupported, StatusMessageCorrupted) for a record that
    // cannot be taken back.
    static Recipient* read(SpoolRecordReader& in, const Ptr<Message>& message);

    // in stands at r's own record: reads its variables and header changes
    // back into r and clears its purge mark.
    static void reloadVariables(Recipient& r, SpoolRecordReader& in);

    // Payload size of a one-byte-header subrecord (0x40 and up); -1 when the
    // code is not defined.
    static int fixedPayloadSize(unsigned code);
};
