/*
 * Feeds single logging and accounting directives to a configuration and checks the stored values,
 * the refusal texts and the warnings. Every test gets a new root directory, configuration and read
 * context from the fixture, whose set and error helpers both end in OvConfig::set. General
 * settings are read back from the configuration, while those of the binary accounting file are
 * read from the context, whose object the configuration also lists under the file's path. State
 * builds up from call to call within a test, so the order of the directives is part of what is
 * tested.
 */
#include "config/OvConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "config/AccountingFileConfig.h"
#include "config/ArgListFixture.h"
#include "config/ConfigReaderFixture.h"
#include "support/ThrownText.h"

namespace {

using argfix::str;
using Strings = std::vector<std::string>;

// The directory member is declared first, so it exists before anything that uses its path and is
// destroyed last.
class LogDirectives : public ::testing::Test {
protected:
    LogDirectives() : files(new RealFileSystem()), sink(new argfix::RecordingSink())
    {
        // "acct" and "moved" serve as existing directories for accounting and move-to paths;
        // "plain" is an ordinary file for the check that refuses a path that is no directory.
        std::filesystem::create_directories(dir.root + "/acct");
        std::filesystem::create_directories(dir.root + "/moved");
        dir.write("plain", "x");
        // The root is passed with its trailing slash, and the configuration and the read context
        // share one file system object.
        config = new OvConfig(StringDsc((dir.root + "/").c_str()), files);
        context.fileSystem = files;
    }

    // Each call gets a new checker, but the sink and the context are shared, so warnings and
    // accounting state accumulate over a test.
    void set(const char* name, std::initializer_list<const char*> values)
    {
        ArgList args;
        argfix::appendValues(args, values);
        config->set(StringDsc(name), args, context, Ptr<CfgChecker>(new argfix::RecordingChecker()), sink);
    }
    void set(const char* name, const std::string& value) { set(name, {value.c_str()}); }
    // Returns the text of the refusal, with its "CE" or "PE" prefix. Tests that care only that a
    // value is refused compare it with the empty string.
    std::string error(const char* name, std::initializer_list<const char*> values)
    {
        return thrownText([&] { set(name, values); });
    }
    std::string error(const char* name, const std::string& value) { return error(name, {value.c_str()}); }
    // Dereferences without a check: the context holds this object from the start, before any
    // acct-file line.
    AccountingFileConfig& legacy() { return *context.legacyAccounting; }
    Ptr<Object> accountingEntry(const std::string& path)
    {
        // The key is a file object built from the path, so callers have to pass the resolved
        // absolute path, not the relative one from the directive.
        return config->getAccountingFiles()->get(Ptr<Object>(files->newFile(StringDsc(path.c_str()))));
    }

    ConfigDir dir;
    Ptr<FileSystem> files;
    Ptr<OvConfig> config;
    OvConfig::ReadContext context;
    Ptr<argfix::RecordingSink> sink;
};

// The empty name is refused without using up the single allowed log-file line, as the next call
// shows. The upper-case repeat shows that directive names ignore case.
TEST_F(LogDirectives, LogFileResolvesBelowTheRootOnce)
{
    EXPECT_EQ("CE no logging file specified", error("log-file", {""}));
    set("log-file", {"orvn.log"});
    ASSERT_TRUE(config->getLogFile());
    EXPECT_EQ(dir.root + "/orvn.log", str(config->getLogFile()->getPath()));
    EXPECT_EQ("CE logging file specified twice", error("LOG-FILE", {"/var/log/other.log"}));

    // A second configuration is needed because the first already has its log file. It accepts the
    // line with the same context, so the "twice" rule belongs to the configuration. An absolute
    // path is kept as it is, not placed below /etc/orvn/.
    Ptr<OvConfig> other(new OvConfig("/etc/orvn/", files));
    ArgList args;
    argfix::appendValues(args, {"/var/log/orvn.log"});
    other->set(StringDsc("log-file"), args, context, Ptr<CfgChecker>(), sink);
    EXPECT_EQ("/var/log/orvn.log", str(other->getLogFile()->getPath()));
}

TEST_F(LogDirectives, LogSwitchesAndRotation)
{
    // Compares pointers: the getter has to return one of the configuration's two mode objects, and
    // 0640 is the default.
    EXPECT_EQ(config->getMode0640().get(), config->getLogFileMode().get());
    set("log-file-world-readable", {"yes"});
    EXPECT_EQ(config->getMode0644().get(), config->getLogFileMode().get());
    set("log-file-world-readable", {"no"});
    EXPECT_EQ(config->getMode0640().get(), config->getLogFileMode().get());

    // -1 is the value before any log-rotate line. 2147483647 is the largest signed 32-bit number,
    // and 4294967296 would become 0 if it were cut to 32 bits.
    EXPECT_EQ(-1, config->getLogRotate());
    set("log-rotate", {"5"});
    EXPECT_EQ(5, config->getLogRotate());
    set("log-rotate", {"2147483647"});
    EXPECT_EQ(2147483647, config->getLogRotate());
    EXPECT_NE("", error("log-rotate", {"2147483648"}));  // beyond the field: refused
    EXPECT_NE("", error("log-rotate", {"4294967296"}));
    EXPECT_EQ("PE trailing characters after value", error("log-rotate", {"3x"}));
    // The three refused values must leave the last accepted one in place.
    EXPECT_EQ(2147483647, config->getLogRotate());

    set("log-auto-rotation", {"no"});
    set("log-sync", {"false"});
    EXPECT_FALSE(config->getLogAutoRotation());
    EXPECT_FALSE(config->getLogSync());
    set("acct-write-msgDlv", {"no"});
    set("ACCT-WRITE-FULL-REPDLV", {"yes"});
    set("acct-includes-reports", {"yes"});
    EXPECT_FALSE(config->getAcctWriteMsgDlv());
    EXPECT_TRUE(config->getAcctWriteFullRepDlv());
    EXPECT_TRUE(config->getAcctIncludesReports());
}

TEST_F(LogDirectives, LegacyAccountingStartsWithTheLoaderValues)
{
    EXPECT_FALSE(legacy().getFile());
    EXPECT_FALSE(legacy().isCsv());
    // The largest unsigned 32-bit number, the default when no acct-rotate line is given.
    EXPECT_EQ(4294967295u, legacy().getRotateCount());
    EXPECT_TRUE(legacy().getSync());
    EXPECT_TRUE(legacy().getAutoRotation());
    // Five minutes in seconds, the unit in which "10m" is later read back as 600.
    EXPECT_EQ(300, legacy().getMoveInterval());
    // 50 times 1048576 bytes; acct-move-max-size counts in units of 1048576.
    EXPECT_EQ(52428800, legacy().getMaxSize());
    EXPECT_FALSE(legacy().getCountMovedRecords());
    EXPECT_FALSE(legacy().getMoveTo());
}

TEST_F(LogDirectives, AcctFileWarnsResolvesAndChecksItsDirectory)
{
    set("acct-file", {"x"});
    EXPECT_EQ(Strings{"Binary accounting file deprecated; please move to CSV-formatted file(s)"}, sink->lines);
    ASSERT_TRUE(legacy().getFile());
    // The file itself does not exist; only its directory has to.
    EXPECT_EQ(dir.root + "/x", str(legacy().getFile()->getPath()));
    // The configuration must list the context's own object, not a copy, so that later directives
    // also reach the listed entry.
    EXPECT_EQ(context.legacyAccounting.get(), accountingEntry(dir.root + "/x").get());

    std::string missing = dir.root + "/none";
    EXPECT_EQ("CE directory for accounting file (" + missing + ") doesn't exist",
              error("acct-file", missing + "/acct.dat"));
    EXPECT_EQ("CE no accounting file specified", error("acct-file", {""}));

    std::string absolute = dir.root + "/acct/acct.dat";
    set("acct-file", absolute);
    EXPECT_EQ(absolute, str(legacy().getFile()->getPath()));  // the latest line wins
    // The new path is added while the entry for "x" stays, so both paths are listed although the
    // object now points at the latest file.
    EXPECT_EQ(2, config->getAccountingFiles()->size());
    EXPECT_EQ("CE accounting file " + absolute + " already defined", error("acct-file", absolute));
    // A relative path is compared as written, before it is resolved: given
    // again it is accepted and replaces its entry.
    set("acct-file", {"x"});
    set("acct-file", {"acct/acct.dat"});
    EXPECT_EQ(absolute, str(legacy().getFile()->getPath()));
    EXPECT_EQ(2, config->getAccountingFiles()->size());
    // The repeated relative lines leave "x" mapped to the same object, and the count is still two.
    // Written as an absolute path, the same file is refused.
    EXPECT_EQ(context.legacyAccounting.get(), accountingEntry(dir.root + "/x").get());
    EXPECT_EQ("CE accounting file " + dir.root + "/x already defined", error("acct-file", dir.root + "/x"));
}

TEST_F(LogDirectives, FileSettingsNeedAnEarlierAcctFile)
{
    // Refused for any value: the binary output has no file yet.
    EXPECT_EQ("CE \"acct-sync\" allowed after acct-file only", error("acct-sync", {"yes"}));
    EXPECT_EQ("CE \"acct-move-interval\" allowed after acct-file only", error("acct-move-interval", {"1h"}));
    // "bad" gets the same message as "1h", so the test for an earlier acct-file has to come before
    // the interval is parsed.
    EXPECT_EQ("CE \"acct-move-interval\" allowed after acct-file only", error("acct-move-interval", {"bad"}));
    EXPECT_EQ("CE \"acct-move-to\" allowed after acct-file only", error("acct-move-to", dir.root + "/moved"));

    set("acct-file", {"acct/acct.dat"});
    set("acct-sync", {"no"});
    set("acct-move-interval", {"10m"});
    EXPECT_FALSE(legacy().getSync());
    // Ten minutes are stored as 600 seconds.
    EXPECT_EQ(600, legacy().getMoveInterval());
    // Unlike acct-file, this directive does not resolve a relative path against the root. The
    // refusal does not count as the first use, so the absolute path after it is accepted.
    EXPECT_EQ("CE move-to path \"moved\" is not absolute", error("acct-move-to", {"moved"}));
    set("acct-move-to", dir.root + "/moved");
    EXPECT_EQ(dir.root + "/moved", str(legacy().getMoveTo()->getPath()));
    // Even the same directory is refused a second time, whereas acct-file may be given repeatedly.
    EXPECT_EQ("CE acct-move-to specified twice", error("acct-move-to", dir.root + "/moved"));
}

// No acct-file line comes first here, so these directives, unlike acct-sync, must be accepted
// without one.
TEST_F(LogDirectives, AcctNumbersAndSwitches)
{
    EXPECT_EQ("CE invalid maximum size", error("acct-move-max-size", {"0"}));
    set("acct-move-max-size", {"1"});
    // One unit is 1048576 bytes. 4096 units make 4294967296, one more than 32 bits can hold, so
    // the stored size has to be wider.
    EXPECT_EQ(1048576, legacy().getMaxSize());
    set("acct-move-max-size", {"4096"});  // 4 GiB: no wrap
    EXPECT_EQ(4294967296LL, legacy().getMaxSize());
    // Here the number itself exceeds 32 bits and is refused before it can be scaled; a unit suffix
    // such as "5MB" is refused too.
    EXPECT_NE("", error("acct-move-max-size", {"4294967296"}));
    EXPECT_EQ("PE trailing characters after value", error("acct-move-max-size", {"5MB"}));
    EXPECT_EQ(4294967296LL, legacy().getMaxSize());

    set("acct-rotate", {"3"});
    EXPECT_EQ(3u, legacy().getRotateCount());
    EXPECT_NE("", error("acct-rotate", {"4294967296"}));
    EXPECT_EQ("PE trailing characters after value", error("acct-rotate", {"3 days"}));
    EXPECT_EQ(3u, legacy().getRotateCount());

    set("acct-auto-rotation", {"no"});
    set("acct-count-moved-records", {"yes"});
    EXPECT_FALSE(legacy().getAutoRotation());
    EXPECT_TRUE(legacy().getCountMovedRecords());
}

TEST_F(LogDirectives, UserStringOfEitherName)
{
    set("user-string", {"first"});
    set("acct-user-string", {"second"});
    // Both names write the same field, and the latest line wins.
    EXPECT_EQ("second", str(config->getUserString()));
    // The list holds exactly one line after both calls, so only the older name may warn.
    EXPECT_EQ(Strings{"\"acct-user-string\" deprecated; use \"user-string\" instead"}, sink->lines);
    set("user-string", {"third"});
    EXPECT_EQ("third", str(config->getUserString()));
}

TEST_F(LogDirectives, AcctLogHeader)
{
    const std::string refused = "CE x-job, x-virtual-mta, and x-envid are written to the accounting file anyway and "
                                "thus cannot be specified as acct-log-header.";
    // The mixed spellings show that the reserved names are recognised regardless of case.
    for (const char* name : {"X-Job", "x-virtual-mta", "X-ENVID"})
        EXPECT_EQ(refused, error("acct-log-header", {name}));
    set("acct-log-header", {"X-Mailer"});
    set("acct-log-header", {"x-mailer"});
    // One line enters the header in both sets. The second spelling differs only in case and must
    // not add an entry, hence the size of one.
    EXPECT_TRUE(config->getDeliveryHeaders()->contains(StringDsc("X-Mailer")));
    EXPECT_TRUE(config->getBinaryFileHeaders()->contains(StringDsc("X-Mailer")));
    EXPECT_EQ(1, config->getBinaryFileHeaders()->size());
}

TEST_F(LogDirectives, AuditLogDirectory)
{
    std::string plain = dir.root + "/plain";
    std::string missing = dir.root + "/gone";
    // The four refusals cover an empty, a relative, a missing and a non-directory path, each with
    // its own text.
    EXPECT_EQ("CE no audit log directory specified", error("vev-audit-log", {""}));
    EXPECT_EQ("CE audit log directory \"audit\" is not absolute", error("vev-audit-log", {"audit"}));
    EXPECT_EQ("CE audit log directory \"" + missing + "\" does not exist", error("vev-audit-log", missing));
    EXPECT_EQ("CE audit log location \"" + plain + "\" is not a directory", error("vev-audit-log", plain));
    // None of the refusals may leave a trace: the directory is still empty, the extra header is
    // not requested, and a valid line is still accepted afterwards.
    EXPECT_EQ("", str(config->getAuditLogDir()));
    EXPECT_FALSE(config->getDeliveryHeaders()->contains(StringDsc("X-Vev-UniqueId")));

    set("vev-audit-log", dir.root + "/moved/");
    // The trailing slash is dropped from the stored path.
    EXPECT_EQ(dir.root + "/moved", str(config->getAuditLogDir()));
    // Accepting the directory also adds this header to the delivery headers, without any
    // acct-log-header line.
    EXPECT_TRUE(config->getDeliveryHeaders()->contains(StringDsc("X-Vev-UniqueId")));
    // "acct" exists and would be valid by itself, so only the repetition can cause this refusal.
    EXPECT_EQ("CE audit log directory specified twice", error("vev-audit-log", dir.root + "/acct"));
}

}  // namespace
