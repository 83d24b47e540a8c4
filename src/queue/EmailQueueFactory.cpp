/*
 * Keeps the process-wide queue factory in a single slot that install() fills and get() reads.
 */
#include "queue/EmailQueueFactory.h"

#include "util/Installed.h"

namespace {

Installed<EmailQueueFactory*> gFactory;

}  // namespace

EmailQueueFactory* EmailQueueFactory::get()
{
    return gFactory.get();
}

void EmailQueueFactory::install(EmailQueueFactory* factory)
{
    gFactory.install(factory);
}
