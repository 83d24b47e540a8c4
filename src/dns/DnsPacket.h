// One DNS message in wire format: a writer for queries and records, and a
// bounded reader for responses.
#pragma once

#include <cstdint>

#include "lang/Exception.h"
#include "lang/String.h"
#include "net/DatagramPacket.h"
#include "net/IpAddress.h"

namespace dns {

constexpr int DnsOpcodeQuery = 0;

// Root of the DNS client's own exceptions.
class DnsException : public ::Exception {
public:
    DnsException() = default;
};

class DnsPacket : public DatagramPacket {
public:
    class Exception : public DnsException {
    public:
        Exception() = default;
    };
    class PacketTooShortException : public Exception {
    public:
        String toString() const override;
    };
    class LabelTooLongException : public Exception {
    public:
        LabelTooLongException(const StringDsc& label, const StringDsc& name) : _label(label), _name(name) {}
        String toString() const override;
        String _label;
        String _name;
    };
    // A name whose wire form would exceed 255 octets (written or read; a
    // read one carries the part read before the label that overflowed).
    class NameTooLongException : public Exception {
    public:
        explicit NameTooLongException(const StringDsc& name) : _name(name) {}
        String toString() const override;
        String _name;
    };
    // A received name with a label holding a dot; the name is the part
    // read before that label.
    class DotInLabelException : public Exception {
    public:
        explicit DotInLabelException(const StringDsc& name) : _name(name) {}
        String toString() const override;
        String _name;
    };
    // A name with an empty label ("a..b", ".a"); only a single trailing dot
    // is allowed.
    class EmptyLabelException : public Exception {
    public:
        explicit EmptyLabelException(const StringDsc& name) : _name(name) {}
        String toString() const override;
        String _name;
    };
    class LoopInNameException : public Exception {
    public:
        LoopInNameException(int offset, const StringDsc& name) : _offset(offset), _name(name) {}
        String toString() const override;
        int _offset;
        String _name;
    };
    class BadJumpException : public Exception {
    public:
        BadJumpException(int offset, int target) : _offset(offset), _target(target) {}
        String toString() const override;
        int _offset;
        int _target;
    };
    class BadRdataLengthException : public Exception {
    public:
        explicit BadRdataLengthException(int offset) : _offset(offset) {}
        String toString() const override;
        int _offset;
    };
    class UnsupportedRecordException : public Exception {
    public:
        explicit UnsupportedRecordException(int type) : _type(type) {}
        String toString() const override;
        int _type;
    };

    // A question (owner name and type) or a decoded record.
    class ResourceRecord {
    public:
        ResourceRecord() : _type(0), _ttl(0), _preference(0), _minimum(0) {}
        String toString() const;

        String _name;
        int _type;
        uint32_t _ttl;
        IpAddress _address;       // A
        uint16_t _preference;     // MX
        String _data;             // NS, CNAME, PTR target; MX exchange; TXT text
        uint32_t _minimum;        // SOA MINIMUM
    };

    // Reads one received packet section by section; never reads outside
    // the packet's bytes.
    class Iterator {
    public:
        explicit Iterator(const DnsPacket& packet);

        bool ReadNextQuestion(ResourceRecord& rr);
        bool ReadNextAnswer(ResourceRecord& rr);
        bool ReadNextAuthority(ResourceRecord& rr);
        bool ReadNextAdditional(ResourceRecord& rr);

        void ReadQuestion(ResourceRecord& rr);
        void ReadRecord(ResourceRecord& rr);
        void SkipName();
        void SkipRecord();
        StringDsc readString(const unsigned char* end);
        void ReadName(String& out, const unsigned char*& pos, unsigned depth) const;

        uint32_t ReadNextNoEx(ResourceRecord& rr);
        uint32_t SkipNextNoEx(int n);

        int offset(const unsigned char* p) const { return static_cast<int>(p - _start); }

        const DnsPacket& _packet;
        const unsigned char* _start;
        const unsigned char* _end;
        const unsigned char* _pos;
        int _questions;
        int _answers;
        int _authorities;
        int _additionals;

    private:
        // Reads past every unread item of the sections before section
        // (0 questions, 1 answers, 2 authority, 3 additional).
        void skipBefore(int section);
        bool readNextIn(int section, ResourceRecord& rr);
    };

    DnsPacket();
    ~DnsPacket() override;

    virtual void MakeRoom(unsigned char*& out, unsigned n);

    bool HasFullHeader() const noexcept { return _data.length >= 12; }
    uint16_t GetId() const;
    void SetId(uint16_t id);
    bool IsResponse() const;
    int GetOpcode() const;
    bool IsAuthoritative() const;
    bool IsTruncated() const;
    bool IsRecursionDesired() const;
    bool IsRecursionAvailable() const;
    int GetRcode() const;
    int GetQuestionCount() const;
    int GetAnswerCount() const;
    int GetAuthorityCount() const;
    int GetAdditionalCount() const;
    void SetRecursionDesired();

    // LabelTooLongException, EmptyLabelException or NameTooLongException for
    // a name that DNS cannot carry; the packet is then left as it was.
    void AppendName(const StringDsc& name);
    void AppendQuestion(unsigned type, const StringDsc& name);
    void AppendAnswer(const ResourceRecord& record);
    void AppendAuthority(const ResourceRecord& record);
    void AppendAdditional(const ResourceRecord& record);
    void AppendRecord(const ResourceRecord& record);
    // The EDNS0 OPT record (RFC 6891) that offers answers of up to
    // payloadSize bytes over UDP; version 0, no flags, no options.
    void AppendEdns(unsigned payloadSize);
    // Takes the OPT record off again when it is the packet's last record;
    // false when there is none.
    bool RemoveEdns();

    // The UDP payload the client offers and reads.
    static constexpr int ednsPayloadSize = 1232;

    const unsigned char* bytes() const noexcept { return reinterpret_cast<const unsigned char*>(_data.pointer); }

private:
    unsigned char* wbytes() noexcept { return reinterpret_cast<unsigned char*>(_data.wpointer()); }
    int get16(int offset) const;
    void put16(int offset, unsigned value);
    void addToCount(int offset);
    void append16(unsigned value);
    void append32(uint32_t value);
    void cutTo(int length);
};

}  // namespace dns
