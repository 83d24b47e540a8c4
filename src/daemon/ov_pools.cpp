/*
 * Tells the thread registry gOvThreads which function creates the workers of each pool, by walking
 * a table of pool and factory pairs. The bounce pool and gFblProcessorThreadPool share one worker
 * class, EmailFilterThread.
 */
#include "daemon/ov_pools.h"

#include "bounce/EmailFilterThread.h"
#include "console/HttpThread.h"
#include "control/CommandThread.h"
#include "delivery/DeliveryThread.h"
#include "delivery/FileDeliveryThread.h"
#include "delivery/PipeDeliveryThread.h"
#include "delivery/SmtpOutThread.h"
#include "imprint/KvssSignerThread.h"
#include "imprint/VuRevirirerThread.h"
#include "runtime/WorkerPool.h"
#include "runtime/ov_thread.h"
#include "smtp/DummySmtpThread.h"
#include "smtp/SmtpInThread.h"

void installWorkerFactories()
{
    const struct {
        // The address of the global pointer and not its value, because the pools are created only
        // later, by InitThreads.
        WorkerPool** pool;
        WorkerPool::Factory factory;
    } entries[] = {
        {&gCommandThreadPool, &CommandThread::New},
        {&gDummySmtpThreadPool, &DummySmtpThread::New},
        {&gHttpThreadPool, &HttpThread::New},
        {&gPipeThreadPool, &PipeDeliveryThread::New},
        {&gDiscardThreadPool, &DiscardDeliveryThread::New},
        {&gFileThreadPool, &FileDeliveryThread::New},
        {&gVuRevirirerThreadPool, &VuRevirirerThread::New},
        {&gKvssSignerThreadPool, &KvssSignerThread::New},
        {&gBounceProcessorThreadPool, &EmailFilterThread::New},
        {&gFblProcessorThreadPool, &EmailFilterThread::New},
        {&gSmtpInThreadPool, &SmtpInThread::New},
        {&gSmtpOutThreadPool, &SmtpOutThread::New},
    };
    // A new pool needs a row in the table above; the loop itself stays as it is.
    for (const auto& entry : entries)
        gOvThreads.setWorkerFactory(entry.pool, entry.factory);
}
