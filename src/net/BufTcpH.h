// The buffered handle over a TCP socket, with the optional data trace and
// the optional read callback of blocked sends.
#pragma once

#include "io/TraceSink.h"
#include "net/AuthTraceMask.h"
#include "net/BufConnH.h"
#include "net/TcpSocket.h"

class BufTcpH : public BufConnH, public TcpSocket {
public:
    using ReadCallback = void (*)(void*);

    BufTcpH(int inputSize, int outputSize);
    // Releases the trace, then closes the socket, then frees the buffers.
    ~BufTcpH() override;

    void write(const StringDsc& data) override { BufConnH::write(data); }
    void flush() override { BufConnH::flush(); }
    // Empties the buffers and counts; connect, accept and MoveAccepted call
    // it for the connection they start.
    void NewConnection() override;

    // Installs (null: removes) the trace of what is read and sent. The
    // secrets of an AUTH exchange never reach it (AuthTraceMask).
    void setDataTrace(Ptr<TraceSink> trace);
    Ptr<TraceSink> getDataTrace() const { return _trace; }
    // Installs (null callback: removes) the callback that blocked sends call
    // whenever input arrives.
    void setReadCallback(ReadCallback callback, void* argument) noexcept;

protected:
    int bufferRead(char* buffer, int size) override;
    int bufferTryRead(char* buffer, int size) override;
    void bufferWrite(const char* data, int length) override;

private:
    void traceRead(const char* buffer, int count);
    void traceFailure(const char* prefix, const IOException& e);
    // The record text of a read or send of count bytes.
    String record(const char* prefix, AuthTraceMask::Direction direction, const char* data, int count);

    Ptr<TraceSink> _trace;
    ReadCallback _readCallback;
    void* _readCallbackArgument;
    AuthTraceMask _mask;
};
