// The settings of the bounce processor or of the feedback-loop processor.
// Only what the configuration object hands out is here so far.
#pragma once

#include "lang/Object.h"

class EmailFilterThreadConfig : public Object {
public:
    // The built-in settings, no address list.
    EmailFilterThreadConfig() = default;

    // A FilterAddressList once the block had an address-list; null before.
    Ptr<Object> addressList;
};
