// The argument error of the mail-address syntax.
#pragma once

#include "lang/Exception.h"

// Envelope data that cannot be accepted (malformed address parts and
// parameters, variables, job ids, merge parts); an argument error rather than
// an address error.
class IllegalEmailArgumentException : public IllegalArgumentException {
public:
    using IllegalArgumentException::IllegalArgumentException;
};
