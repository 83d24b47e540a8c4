// The message records of a spool file: the envelope and the per-message
// options, written behind the recipient records (and the prepend data) when a
// received message is completed, and read back one record at a time.
#pragma once

#include <cstdint>

#include "io/OutputStream.h"
#include "lang/String.h"
#include "spool/Message.h"
#include "spool/SpoolFormat.h"

class MessageRecords {
public:
    // Writes records 0, 3, 35, 32, then 9, 10, 5, 6, 7, 33, 34, 36, 37, 38 as
    // far as their conditions hold. dotOffsets are the offsets, counted from
    // contentBegin, of the content lines that begin with a dot.
    static void write(const Message& m, OutputStream& out, const uint32_t* dotOffsets, int dotCount);

    // The body length of the type-3 record.
    static unsigned messageRecordLength(const Message& m, int dotCount);

    // Reads the body of one message record of the given type and length,
    // which starts at in's position, into m. Types 1 (recipient) and 2 (free)
    // are the caller's. A type-4 name goes to virtualMta. Returns false when
    // the record holds a value this version does not support (a merge version
    // other than 1 or 2); the body has been read then, and the value goes to
    // *unsupportedValue when given.
    static bool read(Message& m, SpoolRecordReader& in, unsigned type, unsigned length, String& virtualMta,
                     unsigned* unsupportedValue = nullptr);
};
