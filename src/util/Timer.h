// A timer thread that runs tasks at a later time, earliest due time first,
// with a resolution of one second; tasks due in the same second run in the
// order in which they were scheduled.
#pragma once

#include <stdint.h>

#include "lang/Mutex.h"
#include "lang/Object.h"
#include "lang/Thread.h"
#include "util/BinaryTime.h"
#include "util/Comparator.h"
#include "util/PriorityQueue.h"

class TimerTask;

class Timer : public Object {
public:
    // The longest single wait of the timer thread, in seconds.
    static const int32_t maxWait = 60;

    class TimerThread : public Thread {
    public:
        explicit TimerThread(const Ptr<Timer>& timer);
        void run() override;

    private:
        friend class Timer;
        Ptr<Timer> _timer;
    };

    // Orders tasks by due time.
    class TaskComparator : public Comparator {
    public:
        int compare(Ptr<Object> a, Ptr<Object> b) const override;
    };

    // Starts the timer thread.
    Timer();
    ~Timer() override;

    // Stops the timer for good: waiting tasks never run; a running task
    // finishes first.
    virtual void cancel();
    // Runs task once, delay milliseconds (truncated to whole seconds) from now.
    virtual void schedule(const Ptr<TimerTask>& task, int32_t delay);

    bool timerCancelled() const;
    // Removes a scheduled task (behind TimerTask::cancel).
    void cancelTask(TimerTask* task);

    // Milliseconds left until task is due: at most maxWait seconds, 0 or less
    // when due, the maximum when there is no task.
    static int32_t timeToWait(const TimerTask* task);

private:
    Ptr<TimerTask> getDueTask();

    Ptr<PriorityQueue> _queue;      // null once cancelled
    Ptr<TimerThread> _thread;
};

class TimerTask : public Runnable {
public:
    TimerTask();
    ~TimerTask() override;

    // Removes the task from its timer if it is scheduled.
    virtual void cancel();

    BinaryTime getTime() const { return _time; }
    // Whether the task waits in a timer (or in a cancelled one).
    bool isScheduled() const;

private:
    friend class Timer;

    Ptr<Timer> getTimer() const;
    void setTimer(const Ptr<Timer>& timer);

    BinaryTime _time;
    mutable Mutex _timerLock;   // guards _timer only; taken last, held briefly
    Ptr<Timer> _timer;
};
