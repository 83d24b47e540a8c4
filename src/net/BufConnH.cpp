/*
 * Allocates one block for input and one for output and points the two inherited buffers at them.
 * The blocks live as long as the object; a new connection only rewinds the buffers.
 */
#include "net/BufConnH.h"

#include "lang/MemoryHeap.h"

BufConnH::BufConnH(int inputSize, int outputSize)
    : _inputBlock(static_cast<char*>(MemoryHeap::allocate(static_cast<size_t>(inputSize)))),
      _outputBlock(nullptr)
{
    try {
        _outputBlock = static_cast<char*>(MemoryHeap::allocate(static_cast<size_t>(outputSize)));
    } catch (...) {
        // The destructor does not run when a constructor throws, so the first block is released
        // here.
        MemoryHeap::free(_inputBlock);
        throw;
    }
    InputBuffer::setup(_inputBlock, static_cast<unsigned>(inputSize));
    InputBuffer::_position = 0;
    OutputBuffer::_begin = _outputBlock;
    OutputBuffer::_write = _outputBlock;
    OutputBuffer::_end = _outputBlock + outputSize;
    OutputBuffer::_position = 0;
}

BufConnH::~BufConnH()
{
    MemoryHeap::free(_inputBlock);
    MemoryHeap::free(_outputBlock);
}

void BufConnH::write(const StringDsc& data)
{
    OutputBuffer::write(data);
}

void BufConnH::flush()
{
    OutputBuffer::flush();
}

void BufConnH::NewConnection()
{
    InputBuffer::reset(0);
    // Moving the write position back discards unsent output.
    OutputBuffer::_write = OutputBuffer::_begin;
    OutputBuffer::_position = 0;
}
