/*
 * Checks how the daemon gives up root: it joins its service group, hands its files over, drops to
 * the service user and finds the program to run again. Except where real files are needed, the
 * tests run against FakeUnixSystem, which keeps the identity in memory and logs changes in calls,
 * so both the resulting state and the order of the system calls can be compared. Its switches make
 * single operations fail or have no effect. In the ids passed around, -1 means that no user or
 * group is to be changed.
 */
#include "daemon/ov_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "daemon/DaemonFixture.h"
#include "lang/Exception.h"

namespace {

// A process identity in memory; every change is recorded in calls.
class FakeUnixSystem : public UnixSystem {
public:
    // A new fake starts as root with no supplementary groups, so tests set only what differs.
    long long ruid = 0, euid = 0, rgid = 0, egid = 0;
    std::vector<long long> groups;
    std::map<long long, std::string> users{{0, "root"}, {999, "orvn"}};
    std::map<long long, std::string> groupNames{{0, "root"}, {4, "adm"}, {995, "orvn"}};
    std::string path;
    std::vector<std::string> calls;
    // Imitates a setUid that reports no error but leaves the ids as they were; the call is still
    // recorded.
    bool ignoreSetUid = false;
    // Parts of file names for which handOver throws as if the file did not exist; refused below
    // works the same way for files that are turned down.
    std::vector<std::string> missing;

    long long getRealUid() override { return ruid; }
    long long getEffectiveUid() override { return euid; }
    long long getRealGid() override { return rgid; }
    long long getEffectiveGid() override { return egid; }
    Ptr<Array<long long>> getGroups() override
    {
        Ptr<Array<long long>> a(new Array<long long>(static_cast<int>(groups.size())));
        for (size_t i = 0; i < groups.size(); ++i)
            (*a)[static_cast<int>(i)] = groups[i];
        return a;
    }
    // The count check comes first because operator[] on the map would add an entry for an unknown
    // id. Unknown ids get an empty name.
    String getUidName(long long uid) override { return String(users.count(uid) ? users[uid].c_str() : ""); }
    String getGidName(long long gid) override
    {
        return String(groupNames.count(gid) ? groupNames[gid].c_str() : "");
    }
    void setUid(long long uid) override
    {
        calls.push_back("setUid " + std::to_string(uid));
        if (!ignoreSetUid)
            ruid = euid = uid;
    }
    void setGid(long long gid) override
    {
        calls.push_back("setGid " + std::to_string(gid));
        rgid = egid = gid;
    }
    // Replaces the whole list, as the system call does. A count of 0 empties it and is recorded as
    // "setGroups" with no ids.
    void setGroups(int count, const long long* ids) override
    {
        std::string call = "setGroups";
        groups.assign(ids, ids + count);
        for (long long id : groups)
            call += " " + std::to_string(id);
        calls.push_back(call);
    }
    // Only PATH can be found, and only when a test has set path; other lookups throw.
    String getEnvVar(const CString& name) override
    {
        if (name.equals(SSTR("PATH")) && !path.empty())
            return String(path.c_str());
        throw RuntimeException(SSTR("not set"));
    }
    std::vector<std::string> refused;
    // Missing files are checked first and throw, refused ones return false with a reason, and only
    // a completed change is added to calls. An expected list of calls therefore contains no failed
    // attempts.
    bool handOver(const CString& file, long long uid, long long gid, String& refusal) override
    {
        std::string name(file.c_str());
        for (const std::string& m : missing) {
            if (name.find(m) != std::string::npos)
                throw FileNotFoundException(file);
        }
        for (const std::string& r : refused) {
            if (name.find(r) != std::string::npos) {
                refusal = "a symbolic link";
                return false;
            }
        }
        calls.push_back("handOver " + name + " " + std::to_string(uid) + " " + std::to_string(gid));
        return true;
    }
};

TEST(OvIdentityTest, AdjustGroupsJoinsOnlyTheServiceGroup)
{
    // setGid is needed when either the real or the effective group differs: with 0 and 995 it is
    // called although the effective one is already right. setGroups is needed when the list holds
    // anything but the service group, so {995, 4} is cut to 995 while {} and {995} stay. A gid of
    // -1 changes nothing.
    struct Case {
        long long rgid, egid;
        std::vector<long long> groups;
        long long gid;
        bool changed;
        std::vector<std::string> calls;
    } cases[] = {
        {0, 0, {0, 4}, -1, false, {}},
        {0, 0, {0, 4}, 995, true, {"setGid 995", "setGroups 995"}},
        {995, 995, {995, 4}, 995, true, {"setGroups 995"}},
        {0, 995, {}, 995, true, {"setGid 995"}},
        {995, 995, {}, 995, false, {}},
        {995, 995, {995}, 995, false, {}},
    };
    for (const Case& c : cases) {
        FakeUnixSystem system;
        system.rgid = c.rgid;
        system.egid = c.egid;
        system.groups = c.groups;
        EXPECT_EQ(c.changed, adjustGroups(system, c.gid)) << c.gid << " " << c.rgid;
        EXPECT_EQ(c.calls, system.calls) << c.gid << " " << c.rgid;
        // A second call, as after the re-execution, finds nothing to change.
        system.calls.clear();
        EXPECT_FALSE(adjustGroups(system, c.gid));
        EXPECT_TRUE(system.calls.empty());
    }
}

TEST(OvIdentityTest, DroppingRootClearsGroupsThenSetsGroupThenUserAndChecks)
{
    FakeUnixSystem system;
    system.groups = {995};
    system.rgid = system.egid = 995;
    dropToServiceUser(system, 999, 995);
    // The order matters: changing groups needs root's rights, which are gone once setUid has taken
    // effect.
    EXPECT_EQ((std::vector<std::string>{"setGroups", "setGid 995", "setUid 999"}), system.calls);
    EXPECT_TRUE(system.groups.empty());

    // Success is judged by the ids read back afterwards, not by the calls returning. Here the user
    // stays root, and the message has to say so.
    FakeUnixSystem stuck;
    stuck.ignoreSetUid = true;
    try {
        dropToServiceUser(stuck, 999, 995);
        ADD_FAILURE() << "a user change without effect was accepted";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ("Unable to run as user orvn: the process runs as user root (uid 0); group orvn (gid 995)",
                     e.getMessage().c_str());
    }

    // Without a service group the drop is refused before the first call, so the process is not
    // left half changed.
    FakeUnixSystem noGroup;
    EXPECT_THROW(dropToServiceUser(noGroup, 999, -1), RuntimeException);
    EXPECT_TRUE(noGroup.calls.empty());
}

TEST(OvIdentityTest, UserAndGroupDescription)
{
    // The real user and group are named only when they differ from the effective ones. The list of
    // other groups leaves out the real group: with real 0, effective 995 and groups {0, 4, 995} it
    // reads "adm, orvn". An id without a name shows an empty name before its number.
    struct Case {
        long long ruid, euid, rgid, egid;
        std::vector<long long> groups;
        const char* text;
    } cases[] = {
        {0, 0, 995, 995, {995}, "user root (uid 0); group orvn (gid 995)"},
        {999, 999, 995, 995, {}, "user orvn (uid 999); group orvn (gid 995)"},
        {0, 999, 0, 995, {0, 4, 995},
         "user orvn (uid 999), real user root (uid 0); group orvn (gid 995), real group root (gid 0), "
         "other group(s): adm, orvn"},
        {1234, 1234, 4321, 4321, {4, 4321, 0}, "user  (uid 1234); group  (gid 4321), other group(s): adm, root"},
    };
    for (const Case& c : cases) {
        FakeUnixSystem system;
        system.ruid = c.ruid;
        system.euid = c.euid;
        system.rgid = c.rgid;
        system.egid = c.egid;
        system.groups = c.groups;
        EXPECT_STREQ(c.text, getUserAndGroupName(system).c_str());
    }
}

TEST(OvIdentityTest, FindInPathTakesTheFirstExecutableFile)
{
    ConfigDir dir;
    std::string a = dir.root + "/a", b = dir.root + "/b", c = dir.root + "/c";
    dir.write("a/prog", "not executable");
    ::mkdir((b).c_str(), 0755);
    ::mkdir((b + "/prog").c_str(), 0755);  // a directory, though searchable
    dir.write("c/prog", "#!/bin/sh\n");
    ::chmod((c + "/prog").c_str(), 0755);

    FakeUnixSystem system;
    system.path = a + ":" + b + ":" + c + ":";
    EXPECT_EQ(c + "/prog", findInPath(system, SSTR("prog")).c_str());

    // With c gone from the list, only the non-executable file and the directory remain, and
    // neither may be returned as a fallback.
    system.path = a + ":" + b;
    try {
        findInPath(system, SSTR("prog"));
        ADD_FAILURE();
    } catch (const RuntimeException& e) {
        EXPECT_STREQ("Unable to determine path to \"prog\": not found in PATH", e.getMessage().c_str());
    }
    // Now the PATH lookup itself throws, and findInPath must fail instead of trying some default
    // directory, even for a program as common as sh.
    system.path.clear();
    EXPECT_THROW(findInPath(system, SSTR("sh")), RuntimeException);
}

TEST(OvIdentityTest, RestartRunsTheProgramFileItself)
{
    char self[4096];
    // readlink does not terminate the text it writes, so one byte of the buffer is kept back for
    // the zero added below.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // No path is set, so a lookup of PATH would throw.
    FakeUnixSystem system;
    // Neither the name it was started under nor the PATH matters.
    EXPECT_STREQ(self, restartPath(system, "orvn").c_str());
    EXPECT_STREQ(self, restartPath(system, "../elsewhere/orvn").c_str());
}

TEST(OvIdentityTest, HandOverSkipsMissingAndRefusedFilesAndTakesOnlyTheOutputsOwnNames)
{
    ConfigDir dir;
    // For acct.csv the dated names with a number of four or five digits belong to the output,
    // while "01", "evil" and a further suffix do not. For bin.dat, given without a block, the name
    // with ".2" belongs and the dated one does not.
    for (const char* name : {"acct.csv", "acct-2026-01-02-0001.csv", "acct-2026-01-03-12345.csv", "acct-evil.csv",
                             "acct-2026-01-02-01.csv", "acct-2026-01-02-0001.csv.x", "other.csv", "bin.dat",
                             "bin.dat.2", "bin-2026-01-02-0001.dat"})
        dir.write(std::string("acct/") + name, "");
    Ptr<OvConfig> config = loadTestConfig(dir, "host-name mta.example.com\nspool " + dir.root +
                                                   "/spool\nlog-file " + dir.root + "/orvn.log\n<acct-file " +
                                                   dir.root + "/acct/acct.csv>\n</acct-file>\nacct-file " + dir.root +
                                                   "/acct/bin.dat\n");
    FakeUnixSystem system;
    // The missing log file must be passed over without a message, whereas the refused file below
    // is reported in the log and the work goes on after it.
    system.missing = {"orvn.log"};
    system.refused = {"12345"};
    Ptr<CollectingSink> log(new CollectingSink());
    handOverFiles(system, 999, 995, config, log);
    std::vector<std::string> calls = system.calls;
    // Both lists are sorted, so the comparison does not depend on the order in which the files
    // were visited.
    std::sort(calls.begin(), calls.end());
    std::vector<std::string> expected;
    for (const char* name : {"acct.csv", "acct-2026-01-02-0001.csv", "bin.dat", "bin.dat.2"})
        expected.push_back("handOver " + dir.root + "/acct/" + name + " 999 995");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, calls);
    EXPECT_EQ(std::vector<std::string>{"Not changing owner of " + dir.root +
                                       "/acct/acct-2026-01-03-12345.csv: a symbolic link"},
              log->lines);

    // With both ids -1 no file is touched. With only a group given, the user id goes through as
    // -1, and the log file is the first to be handed over.
    FakeUnixSystem none;
    handOverFiles(none, -1, -1, config, log);
    EXPECT_TRUE(none.calls.empty());
    handOverFiles(none, -1, 995, config, log);
    EXPECT_EQ("handOver " + dir.root + "/orvn.log -1 995", none.calls.at(0));
}

}  // namespace
