/*
 * Joins the buffered handle to a pipe socket: buffer fills and sends go to PipeSocket, while
 * callers' reads are served from the buffer.
 */
#include "net/BufPipeH.h"

BufPipeH::BufPipeH(int inputSize, int outputSize) : BufConnH(inputSize, outputSize) {}

BufPipeH::~BufPipeH() = default;

int BufPipeH::read(char* buffer, int size)
{
    return readBuffered(buffer, size);
}

void BufPipeH::NewConnection()
{
    BufConnH::NewConnection();
}

int BufPipeH::bufferRead(char* buffer, int size)
{
    return PipeSocket::read(buffer, size);
}

void BufPipeH::bufferWrite(const char* data, int length)
{
    PipeSocket::write(data, length);
}
