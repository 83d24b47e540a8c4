/*
 * Shapes message content for the two SMTP ways of sending it. For DATA, dots at line starts are
 * doubled and endLastLine is called after the last write; for BDAT, writes are gathered into
 * counted chunks and signalEnd sends the final one. Both streams keep state between writes, so one
 * object serves one message.
 */
#include "delivery/MessageDataStreams.h"

#include <cstring>

#include "delivery/SMTPSocket.h"
#include "lang/Exception.h"
#include "lang/MemoryHeap.h"

// The position of a name is its bit number in the Esmtp constants, so both lists have to change
// together.
const char* const esmtpNames[] = {
    "ENHANCEDSTATUSCODES", "PIPELINING", "CHUNKING",  "8BITMIME",        "BINARYMIME", "SIZE",
    "VERP",                "DSN",        "CHECKPOINT", "ETRN",           "AUTH",       "ATRN",
    "DELIVERBY",           "STARTTLS",   "AUTH:PLAIN", "AUTH:CRAM-MD5", "AUTH:DIGEST-MD5", "SUBMITTER",
    "AUTH:LOGIN",          "",
};

String esmtp2String(unsigned bits)
{
    String text;
    // Bits beyond the table are ignored. For 0x22, bits 1 and 5, the result is "PIPELINING,SIZE".
    for (int bit = 0; esmtpNames[bit][0] != '\0'; ++bit) {
        if ((bits & (1u << bit)) == 0)
            continue;
        if (!text.isEmpty())
            text.append(',');
        text.append(esmtpNames[bit]);
    }
    return text;
}

void DotEscapingOutputStream::write(const StringDsc& data)
{
    if (data.isEmpty())
        return;
    _byteCount += data.length;
    // The line start may lie in the previous write; _last begins as LF, so a dot opening the
    // content is doubled too.
    if (_last == '\n' && data[0] == '.')
        _out.write(SSTR("."));
    int start = 0;
    // For "a\n.b" the match is at 1: "a\n." goes out, then the extra dot, then "b" as the rest.
    for (int lf = data.indexOf(SSTR("\n."), 0); lf >= 0; lf = data.indexOf(SSTR("\n."), lf + 1)) {
        // Through the dot, then the extra one.
        _out.write(StringDsc(data.pointer + start, lf + 2 - start));
        _out.write(SSTR("."));
        start = lf + 2;
    }
    if (start < data.length)
        _out.write(StringDsc(data.pointer + start, data.length - start));
    _last = data[data.length - 1];
}

void DotEscapingOutputStream::endLastLine()
{
    // Empty content still has LF in _last, so nothing is added for it.
    if (_last == '\r')
        _out.write(SSTR("\n"));
    else if (_last != '\n')
        _out.write(SSTR("\r\n"));
    _last = '\n';
}

ChunkingOutputStream::ChunkingOutputStream(SMTPSocket& socket, ChunkCounter& counter, int chunkSize)
    : _socket(socket),
      _counter(counter),
      _byteCount(0),
      _buffered(0),
      _chunkSize(chunkSize),
      _buffer(static_cast<char*>(MemoryHeap::allocate(static_cast<size_t>(chunkSize > 0 ? chunkSize : 1)))),
      _ended(false)
{
}

ChunkingOutputStream::~ChunkingOutputStream()
{
    MemoryHeap::free(_buffer);
}

void ChunkingOutputStream::sendChunkCommand(int size, bool last)
{
    String command(SSTR("BDAT "));
    command.append(size);
    _socket.appendCommand(command);
    _socket.sendCommand(last ? SSTR(" LAST") : SSTR(""));
    _counter.addChunk(last);
}

void ChunkingOutputStream::write(const StringDsc& data)
{
    if (_ended)
        throw IllegalStateException(SSTR("ChunkingOutputStream::write called after end"));
    // Added as long long, so that the comparison cannot overflow an int.
    if (static_cast<long long>(_buffered) + data.length <= _chunkSize) {
        std::memcpy(_buffer + _buffered, data.pointer, static_cast<size_t>(data.length));
        _buffered += data.length;
        return;
    }
    // With a chunk size of 10 and 8 bytes buffered, a write of 5 sends "BDAT 13", then the 8 and
    // the 5 bytes. A chunk can thus exceed _chunkSize.
    int size = _buffered + data.length;
    sendChunkCommand(size, false);
    if (_buffered > 0)
        _socket.write(StringDsc(_buffer, _buffered));
    _socket.write(data);
    _byteCount += size;
    _buffered = 0;
}

void ChunkingOutputStream::flush()
{
    throw UnsupportedOperationException(SSTR("ChunkingOutputStream::flush unsupported"));
}

void ChunkingOutputStream::signalEnd()
{
    if (_ended)
        throw IllegalStateException(SSTR("ChunkingOutputStream::signalEnd called after end"));
    // Sent even with an empty buffer, as "BDAT 0 LAST", because the LAST mark is what ends the
    // message.
    sendChunkCommand(_buffered, true);
    if (_buffered > 0)
        _socket.write(StringDsc(_buffer, _buffered));
    _byteCount += _buffered;
    _buffered = 0;
    _ended = true;
}
