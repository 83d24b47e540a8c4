// A failure of imprinting or signing: an IOException with the service's
// status whose string form is the bare message. A permanent one fails the
// recipient for good whatever the queue's settings say.
#pragma once

#include <cstdint>

#include "lang/Exception.h"

class ImprintingException : public IOException {
public:
    ImprintingException(const StringDsc& text, uint32_t status, bool permanent)
        : IOException(text, status), _permanent(permanent)
    {
    }

    String toString() const override { return getMessage(); }
    bool isPermanent() const { return _permanent; }

private:
    bool _permanent;
};
