// Shared helpers of the message and recipient tests: a release handler that
// counts hand-backs, and an accounting processor that records its calls.
#pragma once

#include <string>
#include <vector>

#include "acct/AccountingProcessor.h"
#include "spool/Message.h"

// Registers itself for as long as it lives. The destructor sets null, not an earlier handler, so
// two must not overlap.
class CountingReleaseHandler : public MessageReleaseHandler {
public:
    CountingReleaseHandler() { Message::setReleaseHandler(this); }
    ~CountingReleaseHandler() { Message::setReleaseHandler(nullptr); }

    void DelMessage(Message* m) override
    {
        ++calls;
        // Has to be read before the delete. The pointer kept next is good for comparing addresses,
        // not for access.
        countAtRelease = m->getRefCount();
        last = m;
        delete m;
    }

    int calls = 0;
    // Tells "never released" from a real count of 0.
    int countAtRelease = -1;
    Message* last = nullptr;
};

class RecordingProcessor : public AccountingProcessor {
public:
    void beginStruct(const StringDsc& name, const char* const*) override
    {
        lines.push_back("begin " + std::string(name.pointer, name.length));
    }
    using AccountingProcessor::beginStruct;
    void endStruct(const StringDsc& name) override
    {
        lines.push_back("end " + std::string(name.pointer, name.length));
    }
    // Warnings leave no line, so a comparison of the lines does not show them.
    void handleWarning(uint32_t, int64_t) override {}
    void procString(const StringDsc& name, const StringDsc& value) override
    {
        lines.push_back(std::string(name.pointer, name.length) + "=" + std::string(value.pointer, value.length));
    }

    std::vector<std::string> lines;
};

// Goes by the length, so the text needs no terminating zero.
inline std::string str(const StringDsc& s) { return std::string(s.pointer, s.length); }
