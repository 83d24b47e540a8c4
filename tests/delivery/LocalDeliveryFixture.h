// Runs one local delivery attempt of a queued message through a real queue
// reader and reports the attempt's accounting fields as "name=value" lines.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "delivery/ConcreteQueueReader.h"
#include "delivery/DeliveryFixture.h"
#include "delivery/DeliveryThread.h"
#include "spool/MessageFixture.h"
#include "support/TempDir.h"

namespace dlvfix {

// A temporary folder for what local deliveries write, removed afterwards.
using ScratchDir = TempDir;

// The value of the first "name=..." line; "<none>" when there is none.
inline std::string field(const std::vector<std::string>& lines, const std::string& name)
{
    for (const std::string& l : lines)
        if (l.compare(0, name.size() + 1, name + "=") == 0)
            return l.substr(name.size() + 1);
    return "<none>";
}

// Draws the next message of the domain's queue (at most maxRecipients),
// hands it to the worker with settings, records the attempt's accounting
// and commits it.
inline std::vector<std::string> deliverNext(DeliveryEnv& env, const char* domain, DeliveryThread& worker,
                                            const QueueSettings& settings, int maxRecipients = 1)
{
    ConcreteQueueReader reader;
    reader.open(env.queue(domain), Ptr<OvConfig const>(env.config));
    Ptr<OutboundEmail> email = reader.getEmail(maxRecipients, 0);
    EXPECT_TRUE(email);
    if (!email)
        return {};
    worker.deliver(email, settings);
    RecordingProcessor p;
    static_cast<ConcreteOutboundEmail*>(email.get())->writeNewAcct(p);
    reader.commit(email);
    reader.close();
    return p.lines;
}

}  // namespace dlvfix
