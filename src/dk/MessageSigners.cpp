#include "dk/MessageSigners.h"

#include <atomic>

namespace {

std::atomic<MessageSigners*> gSigners{nullptr};

}  // namespace

MessageSigners* MessageSigners::get()
{
    return gSigners.load(std::memory_order_acquire);
}

void MessageSigners::install(MessageSigners* signers)
{
    gSigners.store(signers, std::memory_order_release);
}
