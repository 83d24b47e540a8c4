/*
 * Answers a start request by reporting the recipients still queued, provided workers are wanted.
 */
#include "queue/SmtpEmailQueue.h"

#include "lang/Format.h"

void SmtpEmailQueue::startDelivery(int flags)
{
    if (getDlvNeeded(flags) <= 0)
        return;
    int rcpts;
    {
        // The inner block releases the domain monitor before the error is signalled.
        Monitor::Synchronizer sync(getDomain());
        rcpts = getRcptCountL();
    }
    String line;
    Format(line, "SMTP delivery not available: %s not started, %d recipient(s) left queued", getQueueName().c_str(),
           rcpts);
    signalError(line);
    if (_trace)
        _trace->write(line);
}
