// The buffered handle over a Unix-domain stream socket (the command
// channel): an input and output stream without trace or read callback.
#pragma once

#include "io/InputStream.h"
#include "net/BufConnH.h"
#include "net/PipeSocket.h"

class BufPipeH : public InputStream, public BufConnH, public PipeSocket {
public:
    BufPipeH(int inputSize, int outputSize);
    ~BufPipeH() override;

    // Copies up to size bytes out of the input buffer, filling it first when
    // it is empty; -1 at the end of the stream.
    int read(char* buffer, int size) override;
    using InputStream::skip;
    // Empties the buffers and counts; connect and accept call it.
    void NewConnection() override;
    void write(const StringDsc& data) override { BufConnH::write(data); }

protected:
    int bufferRead(char* buffer, int size) override;
    void bufferWrite(const char* data, int length) override;
};
