#include "net/BufTcpH.h"

#include "lang/Exception.h"
#include "lib/status.h"

BufTcpH::BufTcpH(int inputSize, int outputSize)
    : BufConnH(inputSize, outputSize), _readCallback(nullptr), _readCallbackArgument(nullptr)
{
}

BufTcpH::~BufTcpH()
{
    // The trace goes first; the socket and then the buffers follow with the
    // bases.
    _trace = nullptr;
}

void BufTcpH::NewConnection()
{
    BufConnH::NewConnection();
    _mask.reset();
}

void BufTcpH::setDataTrace(Ptr<TraceSink> trace)
{
    // The mask follows every connection with or without a trace, so a trace
    // installed in the middle of an AUTH exchange still hides its secrets.
    _trace = trace;
}

void BufTcpH::setReadCallback(ReadCallback callback, void* argument) noexcept
{
    _readCallback = callback;
    _readCallbackArgument = callback ? argument : nullptr;
}

String BufTcpH::record(const char* prefix, AuthTraceMask::Direction direction, const char* data, int count)
{
    String text(prefix);
    text.append(count).append('\n');
    if (count > 0) {
        String masked;
        if (_mask.mask(direction, data, count, masked))
            text.append(String::dumpMemory(masked.pointer, count));
        else
            text.append(String::dumpMemory(data, count));
    }
    return text;
}

void BufTcpH::traceRead(const char* buffer, int count)
{
    Ptr<TraceSink> trace = _trace;
    if (trace)
        trace->writeLines(record(">>> rd ", AuthTraceMask::Read, buffer, count));
    else if (count > 0)
        _mask.track(AuthTraceMask::Read, buffer, count);
}

void BufTcpH::traceFailure(const char* prefix, const IOException& e)
{
    Ptr<TraceSink> trace = _trace;
    if (trace) {
        String text(prefix);
        text.append(e.toString()).append('\n');
        trace->writeLines(text);
    }
}

int BufTcpH::bufferRead(char* buffer, int size)
{
    int count;
    try {
        count = TcpSocket::read(buffer, size);
    } catch (const IOException& e) {
        traceFailure(">>> rd failed, ", e);
        throw;
    }
    traceRead(buffer, count);
    return count;
}

int BufTcpH::bufferTryRead(char* buffer, int size)
{
    int count;
    try {
        count = TcpSocket::tryRead(buffer, static_cast<unsigned>(size));
    } catch (const IOException& e) {
        traceFailure(">>> rd failed, ", e);
        throw;
    }
    if (count > 0)
        traceRead(buffer, count);
    return count;
}

void BufTcpH::bufferWrite(const char* data, int length)
{
    // The mask takes the bytes before the send, in the order they leave, even
    // when the read callback reads in between.
    Ptr<TraceSink> trace = _trace;
    String text;
    if (trace)
        text = record("<<< wr ", AuthTraceMask::Sent, data, length);
    else if (length > 0)
        _mask.track(AuthTraceMask::Sent, data, length);
    try {
        try {
            if (_readCallback)
                TcpSocket::write(data, static_cast<unsigned>(length), _readCallback, _readCallbackArgument);
            else
                TcpSocket::write(data, length);
        } catch (const InterruptedException&) {
            throw InterruptedIOException(SSTR("I/O interrupted"), StatusThreadInterrupted);
        }
    } catch (const IOException& e) {
        traceFailure("<<< wr failed, ", e);
        throw;
    }
    if (trace)
        trace->writeLines(text);
}
