// The selection of queued recipients made by the recipient commands: up to
// four selectors (originator, recipient, job id, envelope id), each compared
// whole and without regard to case. A filter without selectors matches all.
#pragma once

#include "lang/Object.h"
#include "lang/StringObject.h"
#include "util/ArgList.h"

class Recipient;

class RecipientFilter {
public:
    // Takes the arguments "orig", "rcpt", "jobId" and "envId"; others are
    // ignored.
    explicit RecipientFilter(const ArgList& args);
    RecipientFilter() = default;

    // May throw when a recipient's destination does not parse.
    bool matches(const Recipient* recipient) const;

private:
    static Ptr<StringObject> take(const ArgList& args, const char* name);

    Ptr<StringObject> _orig;
    Ptr<StringObject> _rcpt;
    Ptr<StringObject> _jobId;
    Ptr<StringObject> _envId;
};
