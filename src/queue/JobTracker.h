// Queued recipients and kilobytes per job id, over all queues of the process.
// The tracker's own monitor is its lock; it takes no other lock inside.
#pragma once

#include <cstdint>

#include "lang/Object.h"
#include "lang/String.h"
#include "spool/Recipient.h"
#include "util/StringMap.h"

class XmlProcessor;

class JobTracker : public Object {
public:
    class Job : public Object {
    public:
        explicit Job(const StringDsc& id) : _id(id), _rcptCount(0), _byteCount(0) {}
        void add(const Recipient* r);
        // The recipient count never drops below 0.
        void subtract(const Recipient* r);
        int getRecipientCount() const { return _rcptCount; }
        int64_t getByteCount() const { return _byteCount; }
        const String& getId() const { return _id; }
        // <job><id/><rcp/><kb/></job>
        void serialize(XmlProcessor& out) const;

    private:
        String _id;
        int32_t _rcptCount;
        int64_t _byteCount;
    };

    JobTracker();

    void add(const List<Recipient>& rcpts);
    // Jobs that reach zero recipients are dropped.
    void subtract(const List<Recipient>& rcpts);
    // One element per job; returns "Total of <n> job." or "... jobs.".
    String serialize(XmlProcessor& out) const;
    // The job of jobId, created when absent; the caller holds the lock.
    Ptr<Job> getJobL(const StringDsc& jobId);

private:
    Ptr<StringMap> _jobs;
};
