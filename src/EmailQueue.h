// The interfaces through which queues are held and used everywhere:
// Queueable, and EmailQueue, which every delivery queue implements.
#pragma once

#include "QueueSettings.h"
#include "lang/Object.h"
#include "lang/String.h"

class Queueable : public Object {
};

class EmailQueue : public Queueable {
public:
    // The domain name, "/" and the virtual-MTA name; or the domain alone.
    virtual String getQueueName() const = 0;
    // A copy of the queue's settings.
    virtual QueueSettings getQueueSettings() const = 0;
    // The name of the queue's virtual MTA.
    virtual String getVirtualMta() const = 0;
};
