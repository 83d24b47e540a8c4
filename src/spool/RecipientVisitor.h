// Adjusts each recipient of a completed message before its record is
// written (for example the cold-virtual-MTA rerouter's visitor).
#pragma once

#include "lang/Object.h"

class Recipient;

class RecipientVisitor : public Object {
public:
    // May change the recipient it is given.
    virtual void visit(Recipient* recipient) = 0;
};
