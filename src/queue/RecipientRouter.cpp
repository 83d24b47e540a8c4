/*
 * Chooses a queue for each recipient and enters the recipients there in groups. tryEnter first
 * lets mustExpandAlias divert the whole list, then has handleRecipient route each recipient, and
 * enters the groups only after all of them are routed. handleRecipient tests the special queues in
 * a fixed order ahead of the plain domain queue, and marks on the recipient keep it from being
 * sent to the same special queue again.
 */
#include "queue/RecipientRouter.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "config/FilterAddressList.h"
#include "lang/Exception.h"

namespace {

const StringDsc kBounceDomain = SSTR("{bounce}");
const StringDsc kFeedbackLoopDomain = SSTR("{feedbackLoop}");
const StringDsc kImprinterDomain = SSTR("{vuRevirirer}");
const StringDsc kSignerDomain = SSTR("{kvssSigner}");

}  // namespace

bool mustExpandAlias(List<Recipient>& recipients, const Ptr<const OvConfig>& config)
{
    if (!config->hasAliases())
        return false;
    for (Recipient* r = recipients.First(); r; r = recipients.Next(r)) {
        // Without this skip, a recipient whose alias was already expanded could send the list to
        // the alias queue again.
        if (r->aliasExpanded())
            continue;
        if (config->hasAliasFor(r->getDestination()))
            return true;
    }
    return false;
}

Ptr<EmailQueue> RecipientRouter::handleRecipient(Recipient* r, const Ptr<const OvConfig>& config, int flags)
{
    Ptr<StringObject> vmtaName = config->assignSpecificVirtualMta(r->getVariable(SSTR("*vmta")));
    r->setVirtualMta(vmtaName);
    const StringDsc vmta = vmtaName->getString();

    EmailAddress dest = r->getDestination();
    const String domain = dest.getDomain();
    EmailAddress::checkValidDomain(domain);

    if (!r->isReport) {
        if (!r->wasFiltered(Recipient::FilterBounce)) {
            Ptr<FilterAddressList> bounce = config->getBounceAddressList();
            if (bounce && bounce->contains(dest))
                return getQueue(kBounceDomain, vmta);
        }
        if (!r->wasFiltered(Recipient::FilterFbl)) {
            Ptr<FilterAddressList> fbl = config->getFblAddressList();
            if (fbl && fbl->contains(dest))
                return getQueue(kFeedbackLoopDomain, vmta);
        }
    }

    QueueSettings settings = config->getQueueSettings(domain, vmta);
    Ptr<EmailQueue> candidate;
    // queueTo is followed one step only. The settings become those of the target queue, so its
    // switches, not those of the original domain, decide about imprinting and signing below.
    if (!settings.queueTo.value.isEmpty()) {
        candidate = getQueue(settings.queueTo.value, vmta);
        settings = candidate->getQueueSettings();
    }
    // Only the lowest bit of flags matters here: 0 or 2 allow imprinting, 1 or 3 skip it. Signing
    // does not depend on it.
    if (!(flags & 1) && !r->isReport && !r->wasGmImprinted() && settings.addGmToken.value)
        return getQueue(kImprinterDomain, vmta);
    // Signed after imprinting, so that the signature covers the final header.
    if (!r->isReport && !r->wasKvssSigned() && settings.kvssSign.value)
        return getQueue(kSignerDomain, vmta);
    if (candidate)
        return candidate;
    return getQueue(domain, vmta);
}

void RecipientRouter::tryEnter(List<Recipient>& recipients, Ptr<const OvConfig> config, int flags)
{
    if (recipients.IsEmpty())
        return;
    if (mustExpandAlias(recipients, config)) {
        getAliasQueue()->enter(recipients);
        return;
    }
    if (recipients.Count() == 1) {
        Recipient* r = recipients.First();
        OV_ASSERT(!r->entryTime.isZero());
        Ptr<EmailQueue> queue = handleRecipient(r, config, flags);
        queue->enter(recipients);
        return;
    }

    // Groups in the order their queues were first chosen.
    std::vector<std::pair<Ptr<EmailQueue>, RecipientGroup*>> groups;
    // The raw pointer can serve as key because groups holds a Ptr to the same queue and so keeps
    // it alive.
    std::unordered_map<EmailQueue*, RecipientGroup*> byQueue;
    auto dropGroups = [&] {
        for (auto& g : groups)
            delete g.second;
        groups.clear();
    };
    // Hands every recipient not yet entered back to the caller.
    auto giveBack = [&] {
        // Lists already entered add nothing here, which relies on enter emptying the list it
        // takes.
        for (auto& g : groups) {
            recipients.AppendFrom(g.second->ordinary);
            recipients.AppendFrom(g.second->reports);
        }
        dropGroups();
    };
    try {
        while (Recipient* r = recipients.First()) {
            OV_ASSERT(!r->entryTime.isZero());
            Ptr<EmailQueue> queue = handleRecipient(r, config, flags);
            RecipientGroup*& group = byQueue[queue.get()];
            if (!group) {
                group = new RecipientGroup();
                groups.emplace_back(queue, group);
            }
            // Unlinked only once routing has succeeded, so a recipient whose routing throws is
            // still at the head of the caller's list.
            recipients.Unlink(r);
            (r->isReport ? group->reports : group->ordinary).Append(r);
        }
    } catch (...) {
        // Every exception, not only address errors: the caller keeps every
        // recipient it handed in.
        giveBack();
        throw;
    }

    try {
        // Groups entered before a failure stay in their queues, so unlike an error in routing, one
        // here may give back only part of the list.
        for (auto& g : groups) {
            if (!g.second->ordinary.IsEmpty())
                g.first->enter(g.second->ordinary);
            if (!g.second->reports.IsEmpty())
                g.first->enter(g.second->reports);
        }
    } catch (...) {
        // A queue refused its group: what is not entered goes back to the
        // caller rather than being lost.
        giveBack();
        throw;
    }
    dropGroups();
}
