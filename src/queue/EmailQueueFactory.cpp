#include "queue/EmailQueueFactory.h"

#include <atomic>

namespace {

std::atomic<EmailQueueFactory*> gFactory{nullptr};

}  // namespace

EmailQueueFactory* EmailQueueFactory::get()
{
    return gFactory.load(std::memory_order_acquire);
}

void EmailQueueFactory::install(EmailQueueFactory* factory)
{
    gFactory.store(factory, std::memory_order_release);
}
