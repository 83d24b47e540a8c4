// A loaded configuration published for the test (queue creation takes the
// current one), with virtual MTAs, a pool, both processors' address lists
// and domains of every routing kind; the schedules are emptied afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config/ConfigReaderFixture.h"
#include "config/NullTraceSink.h"
#include "config/OvConfig.h"
#include "io/LogFile.h"
#include "queue/Queues.h"
#include "queue/Schedule.h"

inline const char* registryConfigText()
{
    return "host-name mx.example.com\n"
           "log-file /var/log/orvn/orvn.log\n"
           "spool /var/spool/orvn-q\n"
           "<virtual-mta v1>\n</virtual-mta>\n"
           "<virtual-mta v2>\n</virtual-mta>\n"
           "<virtual-mta-pool pool1>\nvirtual-mta v1\nvirtual-mta v2\n</virtual-mta-pool>\n"
           "<bounce-processor>\n<address-list>\ndomain bounces.test\ndomain both.test\n</address-list>\n"
           "</bounce-processor>\n"
           "<feedback-loop-processor>\n<address-list>\ndomain fbl.test\ndomain both.test\n</address-list>\n"
           "</feedback-loop-processor>\n"
           "<domain piped.test>\ntype pipe\ncommand /bin/cat\n</domain>\n"
           "<domain dropped.test>\ntype discard\n</domain>\n"
           "<domain filed.test>\ntype file\nfile-destination /var/lib/orvn/filed\n</domain>\n"
           "<domain redirect.test>\nqueue-to target.test\n</domain>\n"
           "<domain target.test>\nqueue-to other.test\nadd-gm-token yes\n</domain>\n"
           "<domain imprint.test>\nadd-gm-token yes\n</domain>\n"
           "<domain signed.test>\nkvss-sign yes\n</domain>\n"
           "<domain both.imprint.test>\nadd-gm-token yes\nkvss-sign yes\n</domain>\n";
}

// The virtual MTA v1 with its cold virtual MTAs c1 and c2; the domains with
// their limits of cold messages follow.
inline std::string coldVmtaConfigText()
{
    return "host-name mx.example.com\n"
           "log-file /var/log/orvn/orvn.log\n"
           "spool /var/spool/orvn-q\n"
           "<virtual-mta v1>\ncold-virtual-mta c1\ncold-virtual-mta c2\n</virtual-mta>\n"
           "<virtual-mta c1>\n</virtual-mta>\n<virtual-mta c2>\n</virtual-mta>\n";
}

// Loads config text (and the aliases file when given) from a folder.
inline Ptr<OvConfig> loadTestConfig(ConfigDir& dir, const std::string& text, const std::string& aliases = "")
{
    std::string body = text;
    if (!aliases.empty()) {
        std::string path = dir.write("r/aliases", aliases);
        ::chmod(path.c_str(), 0600);
        body += "aliases-file " + path + "\n";
    }
    ::chmod(dir.write("r/config-defaults", "").c_str(), 0600);
    ::chmod(dir.write("r/config", body).c_str(), 0600);
    std::string resolv = dir.write("resolv.conf", "nameserver 192.0.2.53\n");
    List<IpAddrItem> none;
    return OvConfig::loadConfig(CString((dir.root + "/r/").c_str()), Ptr<FileSystem>(new RealFileSystem()), none,
                                Ptr<TraceSink>(new NullTraceSink()), CString(resolv.c_str()));
}

inline void clearAllSchedules()
{
    for (Schedule* s : {&gSmtpSchedule, &gPipeSchedule, &gDiscardSchedule, &gFileSchedule, &gVuRevirirerSchedule,
                        &gKvssSignerSchedule, &gBounceProcessorSchedule, &gFblProcessorSchedule})
        s->clear();
}

// Puts the main log pointer back when the test's spool environment, which
// clears it, is gone; declare it before that environment.
class KeepMainLog {
public:
    KeepMainLog() : _saved(gLog) {}
    ~KeepMainLog() { gLog = _saved; }

private:
    LogFile* _saved;
};

class PublishedConfig {
public:
    explicit PublishedConfig(Ptr<OvConfig> config) : _previous(OvConfig::getCurrent())
    {
        OvConfig::setCurrent(Ptr<const OvConfig>(config));
    }
    ~PublishedConfig() { OvConfig::setCurrent(_previous); }

private:
    Ptr<const OvConfig> _previous;
};

// A registry beside the published registry configuration; the schedules
// are emptied afterwards.
class RegistryFixture : public ::testing::Test {
protected:
    RegistryFixture() : config(loadTestConfig(dir, registryConfigText())), published(config) {}
    ~RegistryFixture() override { clearAllSchedules(); }

    ConfigDir dir;
    Ptr<OvConfig> config;
    PublishedConfig published;
    Queues registry;
};
