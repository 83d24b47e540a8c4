// What a signer reads of its message: once a field passes the header
// filter's bounds, nothing more is read and the message cannot be signed.
#pragma once

#include "lang/Exception.h"
#include "lang/String.h"
#include "spool/AbstractHeaderFilter.h"

class SignerInput {
public:
    // Runs step, a write into the signer, unless the input has failed; a
    // HeaderTooLongException fails it. True when the step ran whole.
    template <class Step>
    bool run(Step&& step)
    {
        if (failed())
            return false;
        try {
            step();
            return true;
        } catch (const HeaderTooLongException& e) {
            _failure = e.getMessage();
            return false;
        }
    }

    bool failed() const { return !_failure.isEmpty(); }
    // The bound the message went beyond; empty while it has not.
    const String& failure() const { return _failure; }
    // IllegalStateException "message cannot be signed: <reason>" once failed.
    void checkSignable() const
    {
        if (!failed())
            return;
        String message(SSTR("message cannot be signed: "));
        message.append(_failure);
        throw IllegalStateException(message);
    }

private:
    String _failure;
};
