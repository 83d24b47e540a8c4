/*
 * Finds the line ends in a stream that arrives in arbitrary pieces, passing each finished line to
 * writeln and an unfinished rest to write.
 */
#include "io/LineSplitter.h"

#include <cstring>

void LineSplitter::write(const StringDsc& data)
{
    int length = data.length;
    int i = 0;
    if (_pendingCr && length > 0) {
        _pendingCr = false;
        if (data.pointer[0] == '\n')
            i = 1;   // completes a CR LF pair cut between two writes
    }
    while (i < length) {
        int terminator;
        int lf = data.indexOf('\n', i);
        if (lf >= 0) {
            // A CR before the LF ends a line of its own: "a", CR, "b", LF gives the lines "a" and
            // "b".
            const void* cr = std::memchr(data.pointer + i, '\r', static_cast<size_t>(lf - i));
            terminator = cr ? static_cast<int>(static_cast<const char*>(cr) - data.pointer) : lf;
        } else {
            terminator = data.indexOf('\r', i);
        }
        if (terminator < 0) {
            _writer.write(data.substring(i));
            return;
        }
        _writer.writeln(data.substring(i, terminator));
        if (data.pointer[terminator] == '\n') {
            i = terminator + 1;
        } else if (terminator == length - 1) {
            // The line is ended at once, although an LF may still follow. The flag makes the next
            // write that is not empty drop a leading LF, which would otherwise give an extra empty
            // line.
            _pendingCr = true;
            return;
        } else if (data.pointer[terminator + 1] == '\n') {
            i = terminator + 2;
        } else {
            i = terminator + 1;
        }
    }
}
