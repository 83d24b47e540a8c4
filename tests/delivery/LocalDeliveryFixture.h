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

namespace dlvfix {

// A temporary folder for what local deliveries write, removed afterwards.
class ScratchDir {
public:
    ScratchDir()
    {
        char templ[] = "/tmp/orvn_dlv_XXXXXX";
        _path = ::mkdtemp(templ);
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return _path; }
    std::string operator/(const std::string& name) const { return _path + "/" + name; }

    static void writeFile(const std::string& path, const std::string& content)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

private:
    std::string _path;
};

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
