// The queue and domain statistics listings: showQueues and showDomains.
#include <cctype>
#include <memory>
#include <unordered_map>

#include "config/DomainPattern.h"
#include "control/CommandThread.h"
#include "control/SortedQueueStatsList.h"
#include "queue/ConcreteEmailQueue.h"
#include "queue/Queues.h"
#include "util/StringMap.h"
#include "xml/StreamXmlProcessor.h"

namespace {

// A decimal number as C's atoi reads it (blanks, a sign, digits up to the
// first other byte; none is 0), held to the range of the item count.
int32_t readCount(const StringDsc& text)
{
    int32_t i = 0;
    // The cast is needed because isspace is undefined for the negative values that a signed char
    // gives for bytes above 127.
    while (i < text.length && std::isspace(static_cast<unsigned char>(text.pointer[i])))
        ++i;
    bool negative = false;
    if (i < text.length && (text.pointer[i] == '+' || text.pointer[i] == '-'))
        negative = text.pointer[i++] == '-';
    int64_t value = 0;
    for (; i < text.length && text.pointer[i] >= '0' && text.pointer[i] <= '9'; ++i) {
        // Before each step value is at most 2147483648, so ten times that plus a digit fits easily
        // in 64 bits. For "99999999999" the tenth digit passes the limit, value is set back to
        // 2147483648, and the same happens at the eleventh; the result is 2147483647.
        value = value * 10 + (text.pointer[i] - '0');
        if (value > INT32_MAX)
            value = int64_t(INT32_MAX) + 1;  // beyond any count: capped below
    }
    // The size of a negative number is not kept: "-25" gives -1 and "-0" gives 0.
    if (negative)
        return value > 0 ? -1 : 0;
    return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

// Runs one setter of the list with the argument's value when it is present.
template <class Setter>
void apply(const ArgList& args, const char* name, Setter set)
{
    ArgList::Arg* arg = args.find(StringDsc(name));
    if (!arg)
        return;
    // A setter rejects a bad value with IllegalArgumentException, which becomes the command's
    // failure.
    try {
        set(static_cast<const StringDsc&>(arg->value));
    } catch (const IllegalArgumentException& e) {
        throw CommandException(e.getMessage());
    }
}

// Queue names as keys without regard to case.
struct NameHash {
    // Hash and equality must both follow StringKeyRules. If only one of them ignored case, names
    // differing in case would no longer be found reliably.
    size_t operator()(const StringDsc& name) const { return static_cast<size_t>(StringKeyRules::hash(name)); }
};
struct NameEqual {
    bool operator()(const StringDsc& a, const StringDsc& b) const { return StringKeyRules::compare(a, b) == 0; }
};

}  // namespace

Ptr<StringObject> CommandThread::doShowQueues(SortedQueueStatsList& list, const ArgList& args)
{
    // The settings are made before the first add, and a bad value ends the command before any
    // queue is looked up.
    apply(args, "connected", [&](const StringDsc& v) { list.setShowConnected(v); });
    apply(args, "paused", [&](const StringDsc& v) { list.setShowPaused(v); });
    apply(args, "mode", [&](const StringDsc& v) { list.setShowMode(v); });
    apply(args, "sort", [&](const StringDsc& v) { list.setSortBy(v); });
    apply(args, "maxItems", [&](const StringDsc& v) { list.setMaxItems(readCount(v)); });

    Ptr<LinkedList> queues = listExistingQueues(args);

    // Paused names without a queue are listed only for paused=yes; the
    // records of names that have a queue are dropped.
    ArgList::Arg* pausedArg = args.find(SSTR("paused"));
    // The argument without a value counts as yes, so "paused" and "paused=YES" have the same
    // effect.
    bool pauseState = pausedArg && (pausedArg->value.length == 0 || pausedArg->value.equalsIgnoreCase("yes"));
    List<QueueStats> pausedNames;
    // Holds plain pointers to the records linked in pausedNames, as an index for the loop over the
    // queues below.
    std::unordered_map<StringDsc, QueueStats*, NameHash, NameEqual> byName;
    if (pauseState) {
        gQueues.getPauseQueueStats(pausedNames, getQueueName(args));
        for (QueueStats* r = pausedNames.First(); r; r = pausedNames.Next(r))
            byName.emplace(r->name, r);
    }

    while (queues->size() > 0) {
        Ptr<ConcreteEmailQueue> queue(queues->removeFirst());
        // Owned here until release passes the record to the list, so an exception in between does
        // not leak it.
        std::unique_ptr<QueueStats> stats(queue->getStats());
        if (!byName.empty()) {
            auto found = byName.find(stats->name);
            if (found != byName.end()) {
                QueueStats* paused = found->second;
                // The queue is listed with its own statistics, so the paused record of that name
                // would show it twice. The record leaves the map and the list before it is
                // deleted, so neither is left with a dangling pointer.
                byName.erase(found);
                pausedNames.Unlink(paused);
                delete paused;
            }
        }
        list.add(stats.release());
    }
    // The head is read anew each time because Unlink takes it away. A record must be out of
    // pausedNames before the other list gets it.
    while (QueueStats* r = pausedNames.First()) {
        pausedNames.Unlink(r);
        list.add(r);
    }

    String text;
    text.append(list.size()).append(" of ").append(pl(list.matchCount(), SSTR("matching queue")));
    return message(text);
}

Ptr<StringObject> CommandThread::doShowDomains(SortedQueueStatsList& list, const ArgList& args)
{
    ArgList::Arg* domainArg = args.find(SSTR("domain"));
    if (!domainArg)
        throw CommandException(SSTR("Domain name missing"));
    DomainPattern pattern = checkedDomainPattern(domainArg->value);
    String vmta("*");
    // Only the syntax of the name is checked, not whether the virtual MTA exists. "*", which is
    // also the default, is not a name and skips the check.
    if (ArgList::Arg* vmtaArg = args.find(SSTR("vmta"))) {
        vmta = vmtaArg->value;
        if (vmta != SSTR("*"))
            checkVmtaName(vmta, "Invalid virtual MTA name: ");
    }
    apply(args, "connected", [&](const StringDsc& v) { list.setShowConnected(v); });
    apply(args, "sort", [&](const StringDsc& v) { list.setSortBy(v); });
    apply(args, "maxItems", [&](const StringDsc& v) { list.setMaxItems(readCount(v)); });

    int total = 0;
    Queues::DomainList domains = gQueues.getDomains(nullptr, true);
    for (AbstractDomain* d : domains) {
        // Counted before the pattern is applied, so the reply can set the matches against the
        // total.
        ++total;
        if (!pattern.matches(d->getName()))
            continue;
        // A null result leaves the domain out of the list; otherwise the list is handed the
        // record.
        if (QueueStats* stats = d->getStats(vmta))
            list.add(stats);
    }

    String text;
    text.append(list.size()).append(" of ");
    // The short form is used when the match count equals the total. With 10 domains, 4 matching
    // and 3 listed, the reply reads "3 of 4 matching, " followed by the total of 10.
    if (total == list.matchCount()) {
        text.append(pl(total, SSTR("domain")));
    } else {
        text.append(list.matchCount()).append(" matching, ").append(pl(total, SSTR("total domain")));
    }
    return message(text);
}

namespace {

// Fills a fresh list with fill, writes it to out and returns fill's message.
Ptr<StringObject> showList(OutputStream& out, Ptr<StringObject> (*fill)(SortedQueueStatsList&, const ArgList&),
                           const ArgList& args)
{
    SortedQueueStatsList list;
    // The list is filled completely before any XML is written, so a bad argument throws without
    // leaving half a document in the output.
    Ptr<StringObject> text = fill(list, args);
    StreamXmlProcessor xml(out);
    list.serialize(xml);
    return text;
}

}  // namespace

// doShowQueues only fills the list and needs no output stream; the writing is left to showList.
Ptr<StringObject> CommandThread::cmdShowQueues(const ArgList& args)
{
    return showList(output(), &doShowQueues, args);
}

Ptr<StringObject> CommandThread::cmdShowDomains(const ArgList& args)
{
    return showList(output(), &doShowDomains, args);
}
