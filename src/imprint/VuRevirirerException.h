// A failure of imprinting, with the status StatusVuRevirirerError.
#pragma once

#include "imprint/ImprintingException.h"
#include "lib/status.h"

class VuRevirirerException : public ImprintingException {
public:
    explicit VuRevirirerException(const StringDsc& text, bool permanent = false)
        : ImprintingException(text, StatusVuRevirirerError, permanent)
    {
    }
};
