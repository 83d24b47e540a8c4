// A failure of imprinting: an IOException with the status
// StatusVuRevirirerError whose string form is the bare message. A permanent
// one fails the recipient for good whatever the queue's settings say.
#pragma once

#include "lang/Exception.h"
#include "lib/status.h"

class VuRevirirerException : public IOException {
public:
    explicit VuRevirirerException(const StringDsc& text, bool permanent = false)
        : IOException(text, StatusVuRevirirerError), _permanent(permanent)
    {
    }

    String toString() const override { return getMessage(); }
    bool isPermanent() const { return _permanent; }

private:
    bool _permanent;
};
