// A failure of KVSS signing, with the status StatusKvssError. A permanent
// one comes from the message itself (a missing or unreadable header) rather
// than the server.
#pragma once

#include "imprint/ImprintingException.h"
#include "lib/status.h"

class KvssException : public ImprintingException {
public:
    explicit KvssException(const StringDsc& text, bool permanent = false)
        : ImprintingException(text, StatusKvssError, permanent)
    {
    }
};
