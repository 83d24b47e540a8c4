// Helpers for the tests of the daemon's start-up parts: a configuration
// loaded from text in a temporary folder, the main log captured in a file,
// the accounting registries and the starting state.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/ConfigReaderFixture.h"
#include "config/OvConfig.h"
#include "net/LocalAddresses.h"
#include "runtime/ov.h"
#include "util/HashMap.h"

// Loads "config" (the text given) and an empty "config-defaults" from dir.
inline Ptr<OvConfig> loadTestConfig(const ConfigDir& dir, const std::string& text)
{
    dir.write("config-defaults", "# defaults\n");
    dir.write("config", text);
    std::string resolv = dir.write("resolv.conf", "nameserver 192.0.2.53\n");
    ::chmod((dir.root + "/config").c_str(), 0600);
    ::chmod((dir.root + "/config-defaults").c_str(), 0600);
    List<IpAddrItem> local;
    local.Append(new IpAddrItem(IpAddress(SSTR("127.0.0.1"))));
    std::string root = dir.root + "/";
    return OvConfig::loadConfig(CString(root.c_str()), Ptr<FileSystem>(new RealFileSystem()), local,
                                Ptr<TraceSink>(new CollectingSink()), CString(resolv.c_str()));
}

inline std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline unsigned fileMode(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// The log lines of text without their time stamps.
inline std::string unstamped(const std::string& text)
{
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);)
        out += (line.size() >= 20 ? line.substr(20) : line) + "\n";
    return out;
}

// Empty registries of the accounting writers, as start-up makes them.
inline void newAccountingRegistries()
{
    gAccWriters = new HashMap();
    gBinAccWriters = new HashMap();
    gCsvAccWriters = new HashMap();
}

// Marks the process as starting, as the run-status sources see it, until
// end() or the end of the scope.
class StartingForTest {
public:
    StartingForTest() { set(true); }
    ~StartingForTest() { set(false); }
    StartingForTest(const StartingForTest&) = delete;
    StartingForTest& operator=(const StartingForTest&) = delete;
    void end() { set(false); }

private:
    static void set(bool starting)
    {
        Monitor::Synchronizer sync(gRunState);
        gRunState.starting = starting;
    }
};
