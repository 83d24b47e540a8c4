/*
 * Starts a child whose output and errors share one pipe, and hands out what it writes line by
 * line. open gives the write end to the child and moves the read end into _reader, whose being
 * open marks a run in progress until close.
 */
#include "io/InputPipe.h"

#include "lib/status.h"

InputPipe::InputPipe(unsigned flags)
{
    if (flags & createPipe)
        FileHandle::createPipe(_readEnd, _writeEnd);
}

InputPipe::~InputPipe()
{
    try {
        // The reader goes first, so that a child still writing is not left blocked on a full pipe
        // while cleanup waits for it.
        close();
        _process.cleanup();
    } catch (const std::exception& e) {
        die(e);
    }
}

void InputPipe::open(const CString& commandLine, FileHandle* in)
{
    if (_reader.isOpen()) {
        String text(SSTR("Error running \""));
        text.append(commandLine);
        text.append('"');
        throw IOException(text, StatusFileAlreadyOpen);
    }
    // The ends made by the constructor serve the first run; after that _readEnd has moved into
    // _reader, so a further run needs a new pipe.
    if (!_readEnd.isOpen() || !_writeEnd.isOpen()) {
        _readEnd.close();
        _writeEnd.close();
        FileHandle::createPipe(_readEnd, _writeEnd);
    }
    _process.start(commandLine, in, &_writeEnd, &_writeEnd);
    _reader.swapHandle(_readEnd);
}

bool InputPipe::getTextLine(String& line)
{
    return _reader.getTextLine(line);
}

void InputPipe::close()
{
    if (_reader.isOpen())
        _reader.close();
}

String InputPipe::runCommand(const CString& commandLine)
{
    InputPipe pipe;
    pipe.open(commandLine, nullptr);
    String output;
    String line;
    bool first = true;
    while (pipe.getTextLine(line)) {
        if (!first)
            output.append('\n');
        output.append(line);
        first = false;
    }
    // The output is read to its end before the wait; a child blocked on a full pipe would never
    // exit.
    pipe.close();
    pipe.awaitExit();
    return output;
}
