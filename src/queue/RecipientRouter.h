// Picks the queue of every recipient that enters the queues and hands the
// recipients to those queues, grouped per queue; a list with a recipient
// whose alias is still to be expanded goes whole to the alias queue.
#pragma once

#include "config/OvConfig.h"
#include "lang/Object.h"
#include "runtime/EmailQueue.h"
#include "spool/Recipient.h"

class RecipientRouter {
public:
    // The recipients bound for one queue during one tryEnter, ordinary and
    // report recipients apart, each in the order of the caller's list.
    class RecipientGroup {
    public:
        List<Recipient> ordinary;
        List<Recipient> reports;
    };

    RecipientRouter() = default;
    RecipientRouter(const RecipientRouter&) = delete;
    RecipientRouter& operator=(const RecipientRouter&) = delete;
    virtual ~RecipientRouter() = default;

    // The queue of (queue domain, virtual-MTA name), made when absent.
    virtual Ptr<EmailQueue> getQueue(const StringDsc& domain, const StringDsc& vmta) = 0;
    virtual Ptr<Queueable> getAliasQueue() = 0;

    // Routes and enters every recipient; the list is empty on return. On
    // any exception while routing, every recipient is back in the list
    // (those not yet routed first, in their order, then the ones grouped
    // so far) and none has been entered; the exception passes on.
    void tryEnter(List<Recipient>& recipients, Ptr<const OvConfig> config, int flags);
    // The queue of one recipient; fixes its virtual MTA.
    // EmailAddressException for an invalid destination domain.
    Ptr<EmailQueue> handleRecipient(Recipient* r, const Ptr<const OvConfig>& config, int flags);
};

// Whether the list must go to the alias queue.
bool mustExpandAlias(List<Recipient>& recipients, const Ptr<const OvConfig>& config);
