// The two streams that carry message content to the SMTP channel: dot
// escaping for DATA and BDAT chunks; and the names of the ESMTP extension
// bits.
#pragma once

#include "io/OutputStream.h"
#include "lang/String.h"

class SMTPSocket;

// ESMTP extension bits as the client records them from an EHLO reply.
namespace Esmtp {
constexpr unsigned EnhancedStatusCodes = 1u << 0;
constexpr unsigned Pipelining = 1u << 1;
constexpr unsigned Chunking = 1u << 2;
constexpr unsigned EightBitMime = 1u << 3;
constexpr unsigned BinaryMime = 1u << 4;
constexpr unsigned Size = 1u << 5;
constexpr unsigned Verp = 1u << 6;
constexpr unsigned Dsn = 1u << 7;
constexpr unsigned Checkpoint = 1u << 8;
constexpr unsigned Etrn = 1u << 9;
constexpr unsigned Auth = 1u << 10;
constexpr unsigned Atrn = 1u << 11;
constexpr unsigned DeliverBy = 1u << 12;
constexpr unsigned StartTls = 1u << 13;
constexpr unsigned AuthPlain = 1u << 14;
constexpr unsigned AuthCramMd5 = 1u << 15;
constexpr unsigned AuthDigestMd5 = 1u << 16;
constexpr unsigned Submitter = 1u << 17;
constexpr unsigned AuthLogin = 1u << 18;
}  // namespace Esmtp

// The extension names in bit order; an empty entry ends the table.
extern const char* const esmtpNames[];

// The names of the set bits joined by ",", in bit order; empty for none.
String esmtp2String(unsigned bits);

// SMTP transparency for DATA: a line that begins with "." gets one more.
// Lines end at LF; escaping works across write boundaries. The terminating
// "." line is not written here.
class DotEscapingOutputStream : public OutputStream {
public:
    explicit DotEscapingOutputStream(OutputStream& out) : _out(out), _last('\n'), _byteCount(0) {}

    void write(const StringDsc& data) override;
    void flush() override { _out.flush(); }
    // Ends an unfinished last line with CR LF (LF alone after a CR), so that
    // the terminating "." stands on a line of its own.
    void endLastLine();
    // Content bytes given, without the added dots and line end.
    int getByteCount() const { return _byteCount; }

private:
    OutputStream& _out;
    char _last;   // the last byte given; LF before the first
    int _byteCount;
};

// Cuts the content into BDAT chunks. Bytes are buffered up to the chunk
// size; a write that would overflow the buffer sends the buffer and the
// whole write as one chunk. Nothing is flushed.
class ChunkingOutputStream : public OutputStream {
public:
    // Told about every BDAT command right after it is written.
    class ChunkCounter {
    public:
        virtual ~ChunkCounter() = default;
        virtual void addChunk(bool last) = 0;
    };

    ChunkingOutputStream(SMTPSocket& socket, ChunkCounter& counter, int chunkSize);
    // Sends nothing: without signalEnd the BDAT sequence stays unfinished.
    ~ChunkingOutputStream() override;
    ChunkingOutputStream(const ChunkingOutputStream&) = delete;
    ChunkingOutputStream& operator=(const ChunkingOutputStream&) = delete;

    // IllegalStateException after signalEnd.
    void write(const StringDsc& data) override;
    // UnsupportedOperationException.
    void flush() override;
    // Sends the buffered rest as "BDAT <n> LAST"; once only.
    void signalEnd();
    // Content bytes handed to chunks so far.
    int getByteCount() const { return _byteCount; }

private:
    void sendChunkCommand(int size, bool last);

    SMTPSocket& _socket;
    ChunkCounter& _counter;
    int _byteCount;
    int _buffered;
    int _chunkSize;
    char* _buffer;
    bool _ended;
};
