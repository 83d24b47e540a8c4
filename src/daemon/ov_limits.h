// Fitting the worker-pool maxima into the process's budget of processes,
// open files and threads.
#pragma once

#include "lang/Object.h"
#include "lang/Thread.h"
#include "lib/Resources.h"
#include "util/Item.h"

class OvConfig;
class WorkerPool;

// One pool's limit: its description for log lines, the pool and the
// maximum (configured on entry, allowed on return).
class PoolLimit : public Item {
public:
    PoolLimit(const char* text, WorkerPool* pool, int maximum) : text(text), pool(pool), maximum(maximum) {}

    const char* text;  // static text, not owned
    WorkerPool* pool;
    int maximum;
};

// The eleven pools that take part, with what one worker of each declares
// when its pool has no worker class yet.
struct PoolSet {
    WorkerPool* smtpIn;
    WorkerPool* http;
    WorkerPool* command;
    WorkerPool* smtpOut;
    WorkerPool* pipe;
    WorkerPool* discard;
    WorkerPool* file;
    WorkerPool* gmImprinter;
    WorkerPool* bounceProcessor;
    WorkerPool* fblProcessor;
    WorkerPool* dummySmtp;

    // The process's pools.
    static PoolSet globals();
};

// Appends the eleven limits (outbound first, then inbound) with their
// allowed maxima; the pools are not touched. ConfigurationException
// "Insufficient process resources" when the budget does not suffice.
void calculateMaxThreads(List<PoolLimit>& limits, Ptr<OvConfig const> config, bool verbose);

// The same against a given budget, thread group and pools.
void calculateMaxThreads(List<PoolLimit>& limits, Ptr<OvConfig const> config, bool verbose,
                         const Resources& recorded, const Ptr<ThreadGroup>& group, const PoolSet& pools);
