/*
 * Keeps the installed factory pointer in one slot shared by the whole process.
 */
#include "dk/MessageSigners.h"

#include "util/Installed.h"

namespace {

Installed<MessageSigners*> gSigners;

}  // namespace

MessageSigners* MessageSigners::get()
{
    return gSigners.get();
}

void MessageSigners::install(MessageSigners* signers)
{
    gSigners.install(signers);
}
