// The ordering of the sorted object containers.
#pragma once

#include "lang/Object.h"

class Comparator : public Object {
public:
    // Negative when a sorts before b, 0 when equivalent, positive after.
    virtual int compare(Ptr<Object> a, Ptr<Object> b) const = 0;
};
