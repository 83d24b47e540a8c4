/*
 * Selects recipients by up to four optional criteria that must all hold, ignoring case; a filter
 * built without arguments matches every recipient.
 */
#include "queue/RecipientFilter.h"

#include "config/EmailAddress.h"
#include "spool/Recipient.h"

Ptr<StringObject> RecipientFilter::take(const ArgList& args, const char* name)
{
    ArgList::Arg* arg = args.find(StringDsc(name));
    // Null stands for an argument that was not given and sets no condition, unlike one given with
    // an empty value.
    return arg ? Ptr<StringObject>(new StringObject(arg->value)) : Ptr<StringObject>();
}

RecipientFilter::RecipientFilter(const ArgList& args)
    : _orig(take(args, "orig")), _rcpt(take(args, "rcpt")), _jobId(take(args, "jobId")),
      _envId(take(args, "envId"))
{
}

bool RecipientFilter::matches(const Recipient* r) const
{
    if (_orig) {
        // A report's originator is not consulted: an empty orig selects it and any other rejects
        // it.
        if (r->isReport) {
            if (_orig->length() != 0)
                return false;
        } else if (!_orig->getString().equalsIgnoreCase(r->getOriginator()->getString())) {
            return false;
        }
    }
    if (_rcpt && !_rcpt->getString().equalsIgnoreCase(r->getDestination().toString()))
        return false;
    if (_jobId && !_jobId->getString().equalsIgnoreCase(r->getJobId()->getString()))
        return false;
    if (_envId && !_envId->getString().equalsIgnoreCase(r->getEnvId()->getString()))
        return false;
    return true;
}
