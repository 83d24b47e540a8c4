/*
 * Counts queued recipients and their message bytes by job id. add() and subtract() walk a
 * recipient list, skip recipients without a job id and take the tracker's monitor anew for each
 * recipient, so a concurrent report can see a list half counted. serialize() writes the counts as
 * XML from a private copy.
 */
#include "queue/JobTracker.h"

#include "lang/Format.h"
#include "queue/RecipientQueue.h"
#include "util/LinkedList.h"
#include "xml/XmlProcessor.h"

void JobTracker::Job::add(const Recipient* r)
{
    _rcptCount++;
    _byteCount += RecipientQueue::messageSize(r);
}

void JobTracker::Job::subtract(const Recipient* r)
{
    // A subtraction without a matching add leaves 0, not -1, so the tracker's test for zero still
    // drops the job.
    if (--_rcptCount < 0)
        _rcptCount = 0;
    _byteCount -= RecipientQueue::messageSize(r);
}

void JobTracker::Job::serialize(XmlProcessor& out) const
{
    String text;
    out.beginElement(SSTR("job"), nullptr);
    out.beginElement(SSTR("id"), nullptr);
    out.handleData(_id);
    out.endElement(SSTR("id"));
    out.beginElement(SSTR("rcp"), nullptr);
    text.append(_rcptCount);
    out.handleData(text);
    out.endElement(SSTR("rcp"));
    out.beginElement(SSTR("kb"), nullptr);
    text.SetLength(0);
    // Bytes become units of 1024, printed with one decimal: 1536 gives "1.5".
    float kb = static_cast<float>(_byteCount) * (1.0f / 1024.0f);
    Format(text, "%.1f", static_cast<double>(kb));
    out.handleData(text);
    out.endElement(SSTR("kb"));
    out.endElement(SSTR("job"));
}

JobTracker::JobTracker() : _jobs(new StringMap())
{
}

// Lookup and insertion are separate steps: without the caller's lock two threads could each create
// the job, and the counts of one would be lost.
Ptr<JobTracker::Job> JobTracker::getJobL(const StringDsc& jobId)
{
    Ptr<Object> found = _jobs->get(jobId);
    if (found)
        return Ptr<Job>(static_cast<Job*>(found.get()));
    Ptr<Job> job(new Job(jobId));
    _jobs->put(jobId, Ptr<Object>(job));
    return job;
}

void JobTracker::add(const List<Recipient>& rcpts)
{
    for (Recipient* r = rcpts.First(); r; r = rcpts.Next(r)) {
        Ptr<StringObject> id = r->getJobId();
        if (id->length() == 0)
            continue;
        Monitor::Synchronizer sync(*this);
        getJobL(id->getString())->add(r);
    }
}

void JobTracker::subtract(const List<Recipient>& rcpts)
{
    for (Recipient* r = rcpts.First(); r; r = rcpts.Next(r)) {
        Ptr<StringObject> id = r->getJobId();
        if (id->length() == 0)
            continue;
        Monitor::Synchronizer sync(*this);
        // An unknown id is created here with 0 recipients, clamped back to 0 by the subtraction
        // and removed again below, so no stray entry stays.
        Ptr<Job> job = getJobL(id->getString());
        job->subtract(r);
        if (job->getRecipientCount() == 0)
            _jobs->remove(id->getString());
    }
}

String JobTracker::serialize(XmlProcessor& out) const
{
    // Copied under the lock and written after it: a reader that stops
    // reading must not hold up the queues that count into the tracker.
    Ptr<LinkedList> copies(new LinkedList());
    {
        Monitor::Synchronizer sync(*this);
        Ptr<Iterator<Ptr<Object>>> it = _jobs->iterator();
        while (it->hasNext())
            copies->addLast(Ptr<Object>(new Job(*static_cast<Job*>(it->next().get()))));
    }
    int count = 0;
    for (Ptr<ListIterator> it = copies->iterator(); it->hasNext(); count++)
        static_cast<Job*>(it->next().get())->serialize(out);
    String text("Total of ");
    text.append(count).append(count == 1 ? " job." : " jobs.");
    return text;
}
