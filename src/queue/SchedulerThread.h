// The thread that serves one schedule: it takes the due queues one at a time,
// highest priority first, and tells each to start its deliveries.
#pragma once

#include "queue/Schedule.h"
#include "runtime/ov_thread.h"

class SchedulerThread : public OvThread {
public:
    explicit SchedulerThread(Schedule& schedule);

    void run() override;
    // The schedule's name, a blank and the thread name: "SMTP Scheduler".
    String getName() const override;
    const Attributes* getAttributes() const override;

private:
    Schedule& _schedule;
};
