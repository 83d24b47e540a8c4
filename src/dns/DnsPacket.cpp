/*
 * Builds DNS messages in wire format inside the packet's own buffer and decodes them through a
 * forward cursor. Writers grow the buffer through MakeRoom, raise the header count once the item
 * is complete, and use cutTo to drop an item that was refused halfway. Sections lie one behind the
 * other, so questions go in first, then answers, authority records and additional records. An
 * Iterator takes raw pointers and the four counts once, when it is built, so the packet must stay
 * alive and unchanged while it is used. The NoEx readers turn the exceptions into status codes.
 */
#include "dns/DnsPacket.h"

#include "dns/DnsInfo.h"
#include "lang/Format.h"
#include "lib/status.h"

namespace dns {

namespace {

// The most octets a name may take in wire form.
constexpr int kMaxNameLength = 255;

}  // namespace

// Exceptions

String DnsPacket::PacketTooShortException::toString() const
{
    return String("Packet too short");
}

String DnsPacket::LabelTooLongException::toString() const
{
    String s;
    Format(s, "Label \"%z\" too long in domain name \"%z\"", &_label, &_name);
    return s;
}

String DnsPacket::NameTooLongException::toString() const
{
    String s("Domain name \"");
    appendTraced(s, _name).append("\" too long");
    return s;
}

String DnsPacket::DotInLabelException::toString() const
{
    String s("Dot in a label of domain name \"");
    appendTraced(s, _name).append('"');
    return s;
}

String DnsPacket::EmptyLabelException::toString() const
{
    String s;
    Format(s, "Empty label in domain name \"%z\"", &_name);
    return s;
}

String DnsPacket::LoopInNameException::toString() const
{
    String s;
    Format(s, "Loop at offset 0x%X in domain name \"", _offset);
    appendTraced(s, _name).append('"');
    return s;
}

String DnsPacket::BadJumpException::toString() const
{
    String s;
    // The target is printed before the place of the jump, the reverse of the constructor's
    // argument order.
    Format(s, "Invalid jump to offset 0x%X at offset 0x%X", _target, _offset);
    return s;
}

String DnsPacket::BadRdataLengthException::toString() const
{
    String s;
    Format(s, "Invalid rdata length at offset 0x%X", _offset);
    return s;
}

String DnsPacket::UnsupportedRecordException::toString() const
{
    String s;
    Format(s, "Unsupported record type (0x%X)", _type);
    return s;
}

// Prints just the fields that belong to the type, because reading a record leaves the other fields
// as they were. For SOA the dots stand for the names and numbers that a ResourceRecord does not
// hold, and a type without a case here also gets its number in parentheses.
String DnsPacket::ResourceRecord::toString() const
{
    String s;
    appendTraced(s, _name);
    s.append(". TTL=");
    s.append(_ttl);
    s.append(' ');
    s.append(typeName(_type));
    switch (_type) {
    case TypeA:
        s.append(' ');
        s.append(_address.toString());
        break;
    case TypeNS: case TypeCNAME: case TypePTR: case TypeTXT:
        s.append(' ');
        appendTraced(s, _data);
        break;
    case TypeSOA:
        s.append(" ... MINIMUM=");
        s.append(_minimum);
        break;
    case TypeMX:
        s.append(' ');
        s.append(static_cast<unsigned>(_preference));
        s.append(' ');
        appendTraced(s, _data);
        break;
    default:
        s.append('(');
        s.append(_type);
        s.append(')');
    }
    return s;
}

// The packet

DnsPacket::DnsPacket()
{
    _data.NeedMore(12);
    // Twelve zero header bytes plus the terminating NUL at index 12, which the length set below
    // does not count. All counts therefore start at zero, and the flags describe a standard query.
    memset(_data.wpointer(), 0, 13);
    _data.SetLength(12);
}

DnsPacket::~DnsPacket() {}

// Lengthens the packet by n bytes and points out at the first of them. The new bytes are not
// cleared, so the caller must fill them all. The pointer is taken after NeedMore so that it refers
// to the grown buffer; fetch a new one after each further append.
void DnsPacket::MakeRoom(unsigned char*& out, unsigned n)
{
    int old = _data.length;
    _data.NeedMore(static_cast<int>(n));
    _data.wpointer()[old + static_cast<int>(n)] = '\0';
    _data.length = old + static_cast<int>(n);
    out = wbytes() + old;
}

// Only shortens: a length at or above the current one changes nothing. Rollbacks can therefore
// call it even if nothing was written since their mark.
void DnsPacket::cutTo(int length)
{
    if (length < _data.length) {
        _data.length = length;
        _data.wpointer()[length] = '\0';
    }
}

int DnsPacket::get16(int offset) const
{
    OV_ASSERT(HasFullHeader());
    return (bytes()[offset] << 8) | bytes()[offset + 1];
}

// Overwrites two bytes in network order and does not grow the packet, so offset and offset + 1
// must already lie within it.
void DnsPacket::put16(int offset, unsigned value)
{
    wbytes()[offset] = static_cast<unsigned char>(value >> 8);
    wbytes()[offset + 1] = static_cast<unsigned char>(value);
}

uint16_t DnsPacket::GetId() const
{
    // The other header accessors assert a full header; this one throws, so it can be called on a
    // packet whose length has not been checked yet.
    if (!HasFullHeader())
        throw PacketTooShortException();
    return static_cast<uint16_t>((bytes()[0] << 8) | bytes()[1]);
}

void DnsPacket::SetId(uint16_t id)
{
    OV_ASSERT(HasFullHeader());
    put16(0, id);
}

// The flags take up bytes 2 and 3. With 0x81 0x83, for example, the packet is a response with
// opcode 0 and recursion desired, and byte 3 gives recursion available and rcode 3.
bool DnsPacket::IsResponse() const { OV_ASSERT(HasFullHeader()); return bytes()[2] & 0x80; }
int DnsPacket::GetOpcode() const { OV_ASSERT(HasFullHeader()); return (bytes()[2] >> 3) & 0x0F; }
bool DnsPacket::IsAuthoritative() const { OV_ASSERT(HasFullHeader()); return bytes()[2] & 0x04; }
bool DnsPacket::IsTruncated() const { OV_ASSERT(HasFullHeader()); return bytes()[2] & 0x02; }
bool DnsPacket::IsRecursionDesired() const { OV_ASSERT(HasFullHeader()); return bytes()[2] & 0x01; }
bool DnsPacket::IsRecursionAvailable() const { OV_ASSERT(HasFullHeader()); return bytes()[3] & 0x80; }
int DnsPacket::GetRcode() const { OV_ASSERT(HasFullHeader()); return bytes()[3] & 0x0F; }
int DnsPacket::GetQuestionCount() const { return get16(4); }
int DnsPacket::GetAnswerCount() const { return get16(6); }
int DnsPacket::GetAuthorityCount() const { return get16(8); }
int DnsPacket::GetAdditionalCount() const { return get16(10); }

void DnsPacket::SetRecursionDesired()
{
    OV_ASSERT(HasFullHeader());
    wbytes()[2] |= 0x01;
}

// The offset is that of a count in the header: 4 for questions, 6 for answers, 8 for authority and
// 10 for additional records.
void DnsPacket::addToCount(int offset)
{
    put16(offset, static_cast<unsigned>(get16(offset) + 1));
}

void DnsPacket::append16(unsigned value)
{
    unsigned char* p;
    MakeRoom(p, 2);
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value);
}

void DnsPacket::append32(uint32_t value)
{
    unsigned char* p;
    MakeRoom(p, 4);
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

// Writes each label behind its length byte and closes with the root's zero byte; names are never
// compressed. "a.bc" becomes 1 'a' 2 'b' 'c' 0. An empty name skips the loop and gives the root
// alone. A trailing dot leaves start equal to the length, which ends the loop without an empty
// label, whereas "." by itself is refused as one.
void DnsPacket::AppendName(const StringDsc& name)
{
    int mark = _data.length;
    try {
        int start = 0;
        while (start < name.length) {
            int dot = name.indexOf('.', start);
            int end = dot < 0 ? name.length : dot;
            StringDsc label(name.pointer + start, end - start);
            if (label.length == 0)
                throw EmptyLabelException(name);
            // 63 is the largest length that leaves the top two bits of the length byte clear;
            // ReadName takes a byte with those bits set for a jump.
            if (label.length > 63)
                throw LabelTooLongException(label, name);
            // Each label with its length byte, and the root's zero byte.
            if (_data.length - mark + label.length + 2 > kMaxNameLength)
                throw NameTooLongException(name);
            unsigned char* p;
            MakeRoom(p, static_cast<unsigned>(label.length) + 1);
            p[0] = static_cast<unsigned char>(label.length);
            memcpy(p + 1, label.pointer, static_cast<size_t>(label.length));
            if (dot < 0)
                break;
            start = dot + 1;
        }
        unsigned char* p;
        MakeRoom(p, 1);
        p[0] = 0;
    } catch (const ::Exception&) {
        cutTo(mark);
        throw;
    }
}

// The asserts keep the question section in front of all records, since a question appended later
// would land behind them and be read as part of a record. The count is raised last, so a refused
// name leaves the header as it was.
void DnsPacket::AppendQuestion(unsigned type, const StringDsc& name)
{
    OV_ASSERT(HasFullHeader());
    OV_ASSERT(GetAnswerCount() == 0);
    OV_ASSERT(GetAuthorityCount() == 0);
    OV_ASSERT(GetAdditionalCount() == 0);
    int mark = _data.length;
    AppendName(name);
    try {
        append16(type);
        // Class 1 is IN, the Internet class.
        append16(1);
    } catch (...) {
        cutTo(mark);
        throw;
    }
    addToCount(4);
}

void DnsPacket::AppendAnswer(const ResourceRecord& record)
{
    OV_ASSERT(GetAuthorityCount() == 0);
    OV_ASSERT(GetAdditionalCount() == 0);
    AppendRecord(record);
    addToCount(6);
}

void DnsPacket::AppendAuthority(const ResourceRecord& record)
{
    OV_ASSERT(GetAdditionalCount() == 0);
    AppendRecord(record);
    addToCount(8);
}

void DnsPacket::AppendAdditional(const ResourceRecord& record)
{
    AppendRecord(record);
    addToCount(10);
}

void DnsPacket::AppendEdns(unsigned payloadSize)
{
    // OPT reuses the ordinary record layout: the class field carries the payload size, and the TTL
    // field carries the extended rcode, version and flags, all zero here. RemoveEdns depends on
    // the resulting 11 bytes, so a change to what is written here must be matched there.
    int mark = _data.length;
    try {
        AppendName(StringDsc());
        append16(41);
        append16(payloadSize);
        append32(0);
        append16(0);
    } catch (...) {
        cutTo(mark);
        throw;
    }
    addToCount(10);
}

bool DnsPacket::RemoveEdns()
{
    // Root name, type 41, payload, TTL, empty rdata: 11 bytes.
    constexpr int optLength = 11;
    // The length test makes sure that the 11 bytes examined lie wholly behind the 12-byte header.
    if (!HasFullHeader() || GetAdditionalCount() == 0 || _data.length < 12 + optLength)
        return false;
    const unsigned char* p = bytes() + _data.length - optLength;
    if (p[0] != 0 || p[1] != 0 || p[2] != 41)
        return false;
    cutTo(_data.length - optLength);
    put16(10, static_cast<unsigned>(GetAdditionalCount() - 1));
    return true;
}

// Writes one record without touching the section counts; AppendAnswer, AppendAuthority and
// AppendAdditional do that after it returns. A type with no case below is refused, and what was
// already written of the record is cut off again.
void DnsPacket::AppendRecord(const ResourceRecord& record)
{
    int mark = _data.length;
    try {
        AppendName(record._name);
        append16(static_cast<unsigned>(record._type));
        append16(1);
        append32(record._ttl);
        // Placeholder for the rdata length, which is known only after the rdata is written and is
        // then filled in at rdStart - 2. An MX record for "mx.example" gets 14: 2 bytes of
        // preference and 12 of name.
        append16(0);
        int rdStart = _data.length;
        switch (record._type) {
        case TypeA: {
            unsigned char* p;
            MakeRoom(p, 4);
            // Copied without swapping, as ReadRecord does in the other direction, so the address
            // field holds its bytes in wire order.
            memcpy(p, &record._address.address, 4);
            break;
        }
        case TypeNS: case TypeCNAME: case TypePTR:
            AppendName(record._data);
            break;
        case TypeSOA:
            // A ResourceRecord keeps only MINIMUM of an SOA, so both names are written as the root
            // and the first four numbers as zero, making 22 bytes of rdata.
            AppendName(StringDsc());
            AppendName(StringDsc());
            for (int i = 0; i < 4; i++)
                append32(0);
            append32(record._minimum);
            break;
        case TypeMX:
            append16(record._preference);
            AppendName(record._data);
            break;
        case TypeTXT: {
            // Character-strings of at most 255 bytes; an empty text is one
            // empty string.
            int at = 0;
            // The test comes last so that an empty text still writes one length byte of zero. A
            // text of 300 bytes becomes strings of 255 and 45 bytes, 302 bytes of rdata in all.
            do {
                int n = record._data.length - at < 255 ? record._data.length - at : 255;
                unsigned char* p;
                MakeRoom(p, static_cast<unsigned>(n) + 1);
                p[0] = static_cast<unsigned char>(n);
                memcpy(p + 1, record._data.pointer + at, static_cast<size_t>(n));
                at += n;
            } while (at < record._data.length);
            break;
        }
        default:
            throw UnsupportedRecordException(record._type);
        }
        int rdlength = _data.length - rdStart;
        OV_ASSERT(rdlength < 65536);
        put16(rdStart - 2, static_cast<unsigned>(rdlength));
    } catch (const ::Exception&) {
        cutTo(mark);
        throw;
    }
}

// The reader

DnsPacket::Iterator::Iterator(const DnsPacket& packet)
    : _packet(packet), _start(packet.bytes()), _end(packet.bytes() + packet._data.length),
      _pos(packet.bytes() + (packet.HasFullHeader() ? 12 : packet._data.length)),
      _questions(0), _answers(0), _authorities(0), _additionals(0)
{
    // Without a full header the counts stay zero and _pos already stands at the end, so the
    // section readers return false instead of throwing.
    if (packet.HasFullHeader()) {
        _questions = packet.GetQuestionCount();
        _answers = packet.GetAnswerCount();
        _authorities = packet.GetAuthorityCount();
        _additionals = packet.GetAdditionalCount();
    }
}

// Appends the dotted name to out, so callers empty out first, and a jump continues the same name
// through recursion. pos moves only on success, and then to the byte behind the name where it was
// first met, not behind the jump's target.
void DnsPacket::Iterator::ReadName(String& out, const unsigned char*& pos, unsigned depth) const
{
    if (pos >= _end)
        throw PacketTooShortException();
    // Ends chains of jumps that never reach a label, such as a pointer at offset 12 to offset 12.
    // A loop that passes through labels also lengthens out on each round and may hit the name
    // limit first.
    if (depth > 255)
        throw LoopInNameException(offset(pos), out);
    const unsigned char* p = pos;
    for (;;) {
        if (p >= _end)
            throw PacketTooShortException();
        unsigned len = *p++;
        if (len == 0) {
            pos = p;
            return;
        }
        if (len & 0xC0) {
            if (p >= _end)
                throw PacketTooShortException();
            // The low six bits of the first byte and the whole second byte form an offset from the
            // start of the packet: 0xC0 0x0C gives 12, the first byte behind the header. Smaller
            // targets would read the header as a name, and a target past the end is caught by the
            // check on entry to the recursive call.
            int target = static_cast<int>(((len & 0x3F) << 8) | *p);
            p++;
            if (target < 12)
                throw BadJumpException(offset(p - 2), target);
            const unsigned char* q = _start + target;
            ReadName(out, q, depth + 1);
            pos = p;
            return;
        }
        if (len > static_cast<unsigned>(_end - p))
            throw PacketTooShortException();
        StringDsc label(reinterpret_cast<const char*>(p), static_cast<int32_t>(len));
        // A dot inside a label would read as two labels.
        if (label.indexOf('.') >= 0)
            throw DotInLabelException(out);
        // The dotted form is two octets shorter than the wire form.
        if (out.length + (out.length ? 1 : 0) + static_cast<int>(len) + 2 > kMaxNameLength)
            throw NameTooLongException(out);
        if (out.length)
            out.append('.');
        out.append(label);
        p += len;
    }
}

// Moves _pos behind a name without decoding it. A jump ends the name in place, so its target is
// neither followed nor checked. _pos is set only at the end and stays put when this throws.
void DnsPacket::Iterator::SkipName()
{
    const unsigned char* p = _pos;
    for (;;) {
        if (p >= _end)
            throw PacketTooShortException();
        unsigned len = *p++;
        if (len == 0)
            break;
        if (len & 0xC0) {
            if (p >= _end)
                throw PacketTooShortException();
            p++;
            break;
        }
        if (len > static_cast<unsigned>(_end - p))
            throw PacketTooShortException();
        p += len;
    }
    _pos = p;
}

void DnsPacket::Iterator::ReadQuestion(ResourceRecord& rr)
{
    const unsigned char* mark = _pos;
    try {
        if (_pos >= _end)
            throw PacketTooShortException();
        // ReadName appends, so a name left over from an earlier use of rr must be cleared.
        rr._name = StringDsc();
        ReadName(rr._name, _pos, 0);
        if (_end - _pos < 4)
            throw PacketTooShortException();
        rr._type = (_pos[0] << 8) | _pos[1];
        // Steps over type and class together; the class is not examined.
        _pos += 4;
    } catch (const ::Exception&) {
        _pos = mark;
        throw;
    }
}

static uint32_t read32(const unsigned char* p)
{
    // The casts come before the shifts because a byte of 0x80 or more shifted left by 24 would not
    // fit in a signed int.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Reads one string with a leading length byte, bounded by end rather than by the packet, and moves
// _pos behind it.
StringDsc DnsPacket::Iterator::readString(const unsigned char* end)
{
    if (_pos >= end)
        throw PacketTooShortException();
    unsigned len = *_pos;
    if (len > static_cast<unsigned>(end - _pos - 1))
        throw PacketTooShortException();
    StringDsc s(reinterpret_cast<const char*>(_pos + 1), static_cast<int32_t>(len));
    _pos += len + 1;
    return s;
}

// Decodes one record and leaves _pos at the next. A malformed record puts _pos back to its start,
// though rr may by then be partly overwritten. Types without a case below yield only name, type
// and TTL.
void DnsPacket::Iterator::ReadRecord(ResourceRecord& rr)
{
    const unsigned char* mark = _pos;
    try {
        rr._name = StringDsc();
        ReadName(rr._name, _pos, 0);
        // The fixed part is type, class, TTL and rdata length: 2 + 2 + 4 + 2 bytes. The class at
        // offset 2 is skipped.
        if (_end - _pos < 10)
            throw PacketTooShortException();
        rr._type = (_pos[0] << 8) | _pos[1];
        rr._ttl = read32(_pos + 4);
        unsigned rdlength = static_cast<unsigned>((_pos[8] << 8) | _pos[9]);
        _pos += 10;
        if (rdlength > static_cast<unsigned>(_end - _pos))
            throw PacketTooShortException();
        const unsigned char* rdata = _pos;
        const unsigned char* rdEnd = _pos + rdlength;
        const unsigned char* p = rdata;
        // Every decoding ends within the rdata; the next record begins
        // right behind it.
        switch (rr._type) {
        case TypeA:
            if (rdlength > 4)
                throw BadRdataLengthException(offset(rdata));
            if (rdlength < 4)
                throw PacketTooShortException();
            memcpy(&rr._address.address, rdata, 4);
            break;
        case TypeNS: case TypeCNAME: case TypePTR:
            if (rdlength == 0)
                throw BadRdataLengthException(offset(rdata));
            rr._data = StringDsc();
            // A compressed name may be fetched from anywhere in the packet, but p ends behind the
            // bytes the name takes up here, and these must not run past the rdata.
            ReadName(rr._data, p, 0);
            if (p > rdEnd)
                throw BadRdataLengthException(offset(rdata));
            break;
        case TypeMX:
            // Two bytes of preference and at least one byte of name.
            if (rdlength < 3)
                throw BadRdataLengthException(offset(rdata));
            rr._preference = static_cast<uint16_t>((p[0] << 8) | p[1]);
            p += 2;
            rr._data = StringDsc();
            ReadName(rr._data, p, 0);
            if (p > rdEnd)
                throw BadRdataLengthException(offset(rdata));
            break;
        case TypeSOA: {
            if (rdlength == 0)
                throw BadRdataLengthException(offset(rdata));
            // SkipName works on _pos, so _pos is lent to it for the two names and then set back.
            _pos = p;
            SkipName();
            if (_pos >= rdEnd)
                throw BadRdataLengthException(offset(rdata));
            SkipName();
            p = _pos;
            _pos = rdata;
            // Five 32-bit numbers follow the names, and MINIMUM is the last of them, at offset 16.
            if (p > rdEnd || rdEnd - p < 20)
                throw BadRdataLengthException(offset(rdata));
            rr._minimum = read32(p + 16);
            break;
        }
        case TypeTXT:
            rr._data = StringDsc();
            _pos = rdata;
            while (_pos < rdEnd) {
                unsigned len = *_pos;
                // Checked before readString so that a string overrunning the rdata is reported as
                // a bad rdata length, not as a short packet. The strings are joined without a
                // separator: "ab" and "c" give "abc".
                if (len > static_cast<unsigned>(rdEnd - _pos - 1))
                    throw BadRdataLengthException(offset(rdata));
                rr._data.append(readString(rdEnd));
            }
            break;
        default:
            break;
        }
        _pos = rdEnd;
    } catch (const ::Exception&) {
        _pos = mark;
        throw;
    }
}

// Steps over a record by its rdata length alone, so bad contents that ReadRecord would reject go
// unnoticed here.
void DnsPacket::Iterator::SkipRecord()
{
    const unsigned char* mark = _pos;
    try {
        SkipName();
        if (_end - _pos < 10)
            throw PacketTooShortException();
        unsigned rdlength = static_cast<unsigned>((_pos[8] << 8) | _pos[9]);
        _pos += 10;
        if (rdlength > static_cast<unsigned>(_end - _pos))
            throw PacketTooShortException();
        _pos += rdlength;
    } catch (const ::Exception&) {
        _pos = mark;
        throw;
    }
}

void DnsPacket::Iterator::skipBefore(int section)
{
    ResourceRecord scratch;
    while (_questions > 0 && section > 0) {
        ReadQuestion(scratch);
        _questions--;
    }
    int* counters[3] = {&_answers, &_authorities, &_additionals};
    // Entry s - 1 belongs to section s. For section 3 this drains answers and authority records;
    // for sections 0 and 1 the loop does not run.
    for (int s = 1; s < section; s++) {
        while (*counters[s - 1] > 0) {
            SkipRecord();
            (*counters[s - 1])--;
        }
    }
}

// Returns false once the section has no unread items. The sections before it stay skipped even
// then, so they must be read in order: after a call for additional records, ReadNextAnswer finds
// nothing.
bool DnsPacket::Iterator::readNextIn(int section, ResourceRecord& rr)
{
    const unsigned char* mark = _pos;
    int saved[4] = {_questions, _answers, _authorities, _additionals};
    try {
        skipBefore(section);
        int* counters[4] = {&_questions, &_answers, &_authorities, &_additionals};
        if (*counters[section] <= 0)
            return false;
        if (section == 0)
            ReadQuestion(rr);
        else
            ReadRecord(rr);
        (*counters[section])--;
        return true;
    } catch (const ::Exception&) {
        // Position and counts go back together, because skipBefore may have consumed items of
        // earlier sections before the failure.
        _pos = mark;
        _questions = saved[0];
        _answers = saved[1];
        _authorities = saved[2];
        _additionals = saved[3];
        throw;
    }
}

bool DnsPacket::Iterator::ReadNextQuestion(ResourceRecord& rr) { return readNextIn(0, rr); }
bool DnsPacket::Iterator::ReadNextAnswer(ResourceRecord& rr) { return readNextIn(1, rr); }
bool DnsPacket::Iterator::ReadNextAuthority(ResourceRecord& rr) { return readNextIn(2, rr); }
bool DnsPacket::Iterator::ReadNextAdditional(ResourceRecord& rr) { return readNextIn(3, rr); }

// Tells a short packet and a jump loop apart; other decoding errors all count as malformed.
static uint32_t statusOf(const std::exception& e)
{
    if (dynamic_cast<const DnsPacket::PacketTooShortException*>(&e))
        return StatusDnsPacketTooShort;
    if (dynamic_cast<const DnsPacket::LoopInNameException*>(&e))
        return StatusDnsNameTooManyJumps;
    return StatusDnsPacketMalformed;
}

// Returns the next item of whatever section, and 0 on success. Only questions are counted down, so
// the caller has to count the records itself, and the section readers do not learn which ones were
// taken here. A call at the very end of the packet gives StatusDnsPacketTooShort.
uint32_t DnsPacket::Iterator::ReadNextNoEx(ResourceRecord& rr)
{
    try {
        if (_questions > 0) {
            ReadQuestion(rr);
            _questions--;
        } else {
            ReadRecord(rr);
        }
        return 0;
    } catch (const DnsPacket::Exception& e) {
        return statusOf(e);
    } catch (const std::bad_alloc&) {
        return StatusOutOfMemory;
    }
}

uint32_t DnsPacket::Iterator::SkipNextNoEx(int n)
{
    try {
        ResourceRecord scratch;
        // Items passed before a failing one stay skipped. With n of zero or less nothing moves and
        // the result is 0.
        for (int i = 0; i < n; i++) {
            if (_questions > 0) {
                ReadQuestion(scratch);
                _questions--;
            } else {
                SkipRecord();
            }
        }
        return 0;
    } catch (const DnsPacket::Exception& e) {
        return statusOf(e);
    } catch (const std::bad_alloc&) {
        return StatusOutOfMemory;
    }
}

}  // namespace dns
