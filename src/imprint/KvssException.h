// A failure of KVSS signing: an IOException with the status StatusKvssError
// whose string form is the bare message. A permanent one comes from the
// message itself (a missing or unreadable header) rather than the server.
#pragma once

#include "lang/Exception.h"
#include "lib/status.h"

class KvssException : public IOException {
public:
    explicit KvssException(const StringDsc& text, bool permanent = false)
        : IOException(text, StatusKvssError), _permanent(permanent)
    {
    }

    String toString() const override { return getMessage(); }
    bool isPermanent() const { return _permanent; }

private:
    bool _permanent;
};
