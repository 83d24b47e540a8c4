// The end of a connection's input before the expected bytes arrived.
#pragma once

#include "lang/Exception.h"
#include "lib/status.h"

class SocketEOFException : public EOFException {
public:
    SocketEOFException() : EOFException(SSTR("Error: connection closed by the remote host"), StatusEndOfFile) {}

    // The message alone, without the status.
    String toString() const override { return getMessage(); }
};
