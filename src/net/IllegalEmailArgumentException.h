// The argument error of the mail-address syntax: malformed address parts and
// parameters received in SMTP commands.
#pragma once

#include "lang/Exception.h"

class IllegalEmailArgumentException : public IllegalArgumentException {
public:
    using IllegalArgumentException::IllegalArgumentException;
};
