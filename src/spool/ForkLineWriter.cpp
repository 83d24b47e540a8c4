/*
 * Repeats lines to several writers through a growing array of pointers, so the targets must
 * outlive their use here.
 */
#include "spool/ForkLineWriter.h"

#include <cstring>

#include "lang/MemoryHeap.h"

ForkLineWriter::~ForkLineWriter()
{
    MemoryHeap::free(_targets);
}

void ForkLineWriter::append(LineWriter& target)
{
    if (_count == _capacity) {
        // Capacity runs 2, 4, 8 and so on, so repeated appends seldom copy the array.
        int capacity = _capacity < 1 ? 2 : 2 * _capacity;
        auto* grown = static_cast<LineWriter**>(MemoryHeap::allocate(sizeof(LineWriter*) * static_cast<size_t>(capacity)));
        if (_count > 0)
            std::memcpy(grown, _targets, sizeof(LineWriter*) * static_cast<size_t>(_count));
        MemoryHeap::free(_targets);
        _targets = grown;
        _capacity = capacity;
    }
    _targets[_count++] = &target;
}

void ForkLineWriter::truncate(int count)
{
    // Dropped pointers stay beyond _count until append overwrites them; a negative or larger count
    // changes nothing.
    if (count >= 0 && count < _count)
        _count = count;
}

void ForkLineWriter::write(const StringDsc& text)
{
    for (int i = 0; i < _count; ++i)
        _targets[i]->write(text);
}

void ForkLineWriter::writeln(const StringDsc& text)
{
    for (int i = 0; i < _count; ++i)
        _targets[i]->writeln(text);
}
