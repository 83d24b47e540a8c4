// The process timer, which writes out the accounting writers' buffers, for
// the scope of one test.
#pragma once

#include "runtime/ov.h"

class ProcessTimer {
public:
    ProcessTimer() { gTimer = new Timer(); }
    ~ProcessTimer()
    {
        gTimer->cancel();
        gTimer = nullptr;
    }
    ProcessTimer(const ProcessTimer&) = delete;
    ProcessTimer& operator=(const ProcessTimer&) = delete;
};
