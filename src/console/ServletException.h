// A console request that cannot be served: the server answers it with the
// status (400 unless said otherwise) and the message.
#pragma once

#include "lang/Exception.h"

class ServletException : public Exception {
public:
    explicit ServletException(const StringDsc& message, int status = 400) : Exception(message), _status(status) {}

    int getStatus() const noexcept { return _status; }

private:
    int _status;
};
