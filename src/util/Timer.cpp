/*
 * Runs tasks on one background thread when they fall due. schedule() stamps a task with its due
 * time and queues it; the thread loops over getDueTask(), which waits on the timer's monitor until
 * the head is due, and runs the task outside that monitor. A null _queue means cancelled and ends
 * the loop. Timer and thread refer to each other until cancel() takes _thread out.
 */
#include "util/Timer.h"

#include "util/DeltaTime.h"

// ------------------------------------------------------------------ TimerTask

TimerTask::TimerTask()
{
}

TimerTask::~TimerTask()
{
}

Ptr<Timer> TimerTask::getTimer() const
{
    Mutex::Guard guard(_timerLock);
    return _timer;
}

void TimerTask::setTimer(const Ptr<Timer>& timer)
{
    Ptr<Timer> old;
    {
        Mutex::Guard guard(_timerLock);
        old.seize(_timer);
        _timer = timer;
    }
    // The previous timer is released outside the lock, with old.
}

bool TimerTask::isScheduled() const
{
    return !getTimer().isNull();
}

void TimerTask::cancel()
{
    // The local reference keeps the timer alive while cancelTask() drops the one held by the task.
    Ptr<Timer> timer = getTimer();
    if (timer)
        timer->cancelTask(this);
}

// ----------------------------------------------------------------------- Timer

Timer::TimerThread::TimerThread(const Ptr<Timer>& timer) : Thread(String()), _timer(timer)
{
}

void Timer::TimerThread::run()
{
    for (;;) {
        Ptr<TimerTask> task = _timer->getDueTask();
        if (!task)
            return;
        task->run();
    }
}

int Timer::TaskComparator::compare(Ptr<Object> a, Ptr<Object> b) const
{
    return static_cast<TimerTask*>(a.get())->_time.compareTo(static_cast<TimerTask*>(b.get())->_time);
}

Timer::Timer() : _queue(new PriorityQueue(Ptr<Comparator const>(new TaskComparator)))
{
    Ptr<TimerThread> thread(new TimerThread(this));
    try {
        thread->start();
    } catch (...) {
        // The thread's reference to this half-built timer must not delete it.
        thread->_timer.detach();
        throw;
    }
    _thread = thread;
}

Timer::~Timer()
{
}

bool Timer::timerCancelled() const
{
    Monitor::Synchronizer sync(*this);
    return _queue.isNull();
}

void Timer::schedule(const Ptr<TimerTask>& task, int32_t delay)
{
    Monitor::Synchronizer sync(*this);
    if (task->isScheduled())
        throw IllegalStateException(SSTR("Task already scheduled"));
    // On a cancelled timer the task is silently ignored and stays unscheduled.
    if (!_queue)
        return;
    BinaryTime due = BinaryTime::now();
    due += DeltaTime::fromMilliseconds(delay);   // whole seconds only
    // The due time must be in place before add(), as the queue's comparator reads it.
    task->_time = due;
    task->setTimer(this);
    try {
        _queue->add(Ptr<Object>(task));
    } catch (...) {
        task->setTimer(Ptr<Timer>());
        throw;
    }
    notify();
}

void Timer::cancel()
{
    // The join comes after the monitor is released, because the thread needs the monitor to see
    // the null queue. A second cancel() finds _thread empty and does not wait.
    Ptr<TimerThread> thread;
    {
        Monitor::Synchronizer sync(*this);
        _queue = nullptr;
        notify();
        thread.seize(_thread);
    }
    // A task that cancels its own timer runs on the timer thread, which
    // cannot wait for itself; it ends once the task returns.
    if (thread && thread.get() != Thread::getCurrentThread())
        thread->join();
}

void Timer::cancelTask(TimerTask* task)
{
    if (task->getTimer().isNull())
        return;
    Monitor::Synchronizer sync(*this);
    if (_queue)
        _queue->remove(Ptr<Object>(task));
    task->setTimer(Ptr<Timer>());
}

// The difference in seconds is capped before scaling: a task 90 s away gives 60000, so the clock
// is read again after at most a minute. One 3000000 s overdue would give -3000000000 ms and is
// clamped to INT32_MIN.
int32_t Timer::timeToWait(const TimerTask* task)
{
    if (!task)
        return maxWait * 1000;
    int32_t d = task->_time.compareTo(BinaryTime::now());
    if (d > maxWait)
        d = maxWait;
    // A task overdue by weeks (a clock moved forward) must not overflow.
    int64_t ms = static_cast<int64_t>(d) * 1000;
    return ms < INT32_MIN ? INT32_MIN : static_cast<int32_t>(ms);
}

Ptr<TimerTask> Timer::getDueTask()
{
    Monitor::Synchronizer sync(*this);
    if (!_queue)
        return Ptr<TimerTask>();
    Ptr<TimerTask> task(_queue->peek());
    int32_t ms = timeToWait(task.get());
    // The head is fetched again after each wait, since it may have been cancelled or overtaken by
    // an earlier task. An empty queue yields a positive wait, so task is not null after the loop.
    while (ms > 0) {
        wait(static_cast<long>(ms));
        if (!_queue)
            return Ptr<TimerTask>();
        task = _queue->peek();
        ms = timeToWait(task.get());
    }
    _queue->poll();
    // Cleared before the task runs, so its run() may schedule it again.
    task->setTimer(Ptr<Timer>());
    return task;
}
