/*
 * Checks what can be asked of a loaded configuration: which paths count as its log and accounting
 * files, where its own files lie, how lists and keys are looked up, and what the debug listings
 * print. The fixture gives every test a fresh configuration and a scratch directory. Directives go
 * in through set, while accounting outputs, lists and pools are put straight into the maps. The
 * debug commands read the process-wide current configuration, not the fixture's, so a test
 * publishes its own first and the Published guard puts the earlier one back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/AccountingFileConfig.h"
#include "config/ArgListFixture.h"
#include "config/FilterAddressList.h"
#include "config/MtaInfo.h"
#include "config/OvConfig.h"
#include "config/OvConfigDebugCommands.h"
#include "config/OvConfigQueries.h"
#include "config/PatternList.h"
#include "config/RewriteList.h"
#include "config/SmtpPatternList.h"
#include "lib/SystemInfo.h"
#include "support/TestKeys.h"

using argfix::str;

namespace {

// The path is already reduced when the File exists: a later test shows that "sub/../log.7" comes
// back from getPath as "log.7". Candidates written with dots are therefore judged by their reduced
// form.
Ptr<File> file(const std::string& path) { return Ptr<File>(new File(StringDsc(path.c_str()))); }

// The temporary stream is closed at the end of the statement, so the text is in the file when the
// function returns. A failed open goes unreported.
void writeFile(const std::string& path, const char* text) { std::ofstream(path) << text; }

void symlinkTo(const std::string& target, const std::string& link)
{
    // A fatal assertion leaves just this helper. The calling test carries on, and the link name in
    // the message tells which link failed.
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str())) << link;
}

// A fresh configuration, its load context, and a scratch directory with a
// log directory "logs" and a directory "other" beside it.
class OvConfigQueriesTest : public ::testing::Test {
protected:
    OvConfigQueriesTest() : fs(new RealFileSystem())
    {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/ovq-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(nullptr, made);
        // The expectation above records a failure without stopping the constructor, so top still
        // needs a value from which the two subdirectory paths can be built.
        top = made ? made : "/nonexistent";
        logs = top + "/logs";
        other = top + "/other";
        ::mkdir(logs.c_str(), 0700);
        ::mkdir(other.c_str(), 0700);
        // The load context and the configuration share one file system object, so directives that
        // touch files see the same disk as the queries.
        context.fileSystem = fs;
        config = new OvConfig(getRootPath(), fs);
    }

    // Removes the scratch directory with whatever the test left in it. It is named through top,
    // the root of the paths built in the constructor.
    ~OvConfigQueriesTest() override { File(StringDsc(top.c_str())).deleteTree(); }

    // Runs one directive through the same entry point as a configuration line. The checker and
    // sink are created anew for this call and dropped afterwards, so warnings are not examined by
    // these tests.
    void set(const char* name, std::initializer_list<const char*> values)
    {
        ArgList args;
        argfix::appendValues(args, values);
        config->set(StringDsc(name), args, context, Ptr<CfgChecker>(new argfix::RecordingChecker()),
                    Ptr<TraceSink>(new argfix::RecordingSink()));
    }

    // An acct-file block writing path (dated names).
    void addCsvOutput(const std::string& path)
    {
        // One File serves as both the map key and the output of the entry. Nothing is parsed here,
        // so the dated naming comes from AccountingFileConfig built directly on a File, in
        // contrast to the acct-file directive used for acct.dat.
        Ptr<File> f = file(path);
        config->getAccountingFiles()->put(Ptr<Object>(f), Ptr<Object>(new AccountingFileConfig(f)));
    }

    Ptr<FileSystem> fs;
    std::string top, logs, other;
    OvConfig::ReadContext context;
    Ptr<OvConfig> config;
};

struct FileCase {
    std::string candidate;
    bool expected;
};

// --- Log and accounting file recognition ------------------------------------

TEST_F(OvConfigQueriesTest, LogFileAndItsNumberedCopiesInItsOwnDirectoryOnly)
{
    set("log-file", {(logs + "/log").c_str()});
    // A copy is the configured name, a dot and digits up to the end: "log.10" passes, "log.1x" and
    // "log.1.2" do not. The directory is compared after reduction, so "logs/x/../log.4" counts as
    // "logs/log.4" although x was never created, while "logs/../other/log.1" lands in the other
    // directory and fails.
    const std::vector<FileCase> cases = {
        {logs + "/log", true},
        {logs + "/log.1", true},
        {logs + "/log.10", true},
        {logs + "//log.2", true},
        {logs + "/./log.3", true},
        {logs + "/x/../log.4", true},
        {logs + "/log.1.2", false},
        {logs + "/log.old", false},
        {logs + "/log.", false},
        {logs + "/Log.1", false},
        {logs + "/log1", false},
        {logs + "/log.1x", false},
        {logs + "/alog.1", false},
        {logs + "/.1", false},
        // Same names elsewhere are not the log file's.
        {other + "/log.10", false},
        {other + "/log", false},
        {top + "/log.1", false},
        {logs + "/sub/log.1", false},
        {logs + "/../log.1", false},
        {logs + "/../other/log.1", false},
        {logs + "/../logs/log.1", true},
        {"log.1", false},
        {"../log.1", false},
    };
    // The candidate is printed with a failure because the loop hides which row was being tried.
    for (const FileCase& c : cases)
        EXPECT_EQ(c.expected, config->isLoggingFile(file(c.candidate))) << c.candidate;
}

TEST_F(OvConfigQueriesTest, LinksMustNotLeadOutOfTheDirectory)
{
    set("log-file", {(logs + "/log").c_str()});
    // Needed for the dated names further down; without an accounting output they would be refused
    // for lack of configuration and the link check would prove nothing.
    addCsvOutput(logs + "/acct.csv");
    writeFile(logs + "/log", "current\n");
    writeFile(logs + "/log.5", "rotated\n");
    writeFile(other + "/secret", "secret\n");
    symlinkTo(other + "/secret", logs + "/log.1");
    // A relative target is resolved from the directory holding the link, so this reaches the same
    // file as the absolute link above it.
    symlinkTo("../other/secret", logs + "/log.2");
    // The target does not exist. Such a link must be refused as well, since its destination still
    // lies outside the log directory.
    symlinkTo(other + "/missing", logs + "/log.3");
    symlinkTo(logs + "/log.5", logs + "/log.4");  // stays in the directory
    // The name fits the dated pattern exactly, so the expected refusal can come from the link
    // alone. The name with stamp 0942, which has no file behind it, is accepted as the
    // counterpart.
    symlinkTo(other + "/secret", logs + "/acct-2011-03-15-0941.csv");
    ::mkdir((other + "/deep").c_str(), 0700);
    writeFile(other + "/deep/log.7", "elsewhere\n");
    // Here the link is a directory in the middle of the path. The file log.7 behind it is a real
    // file, yet it belongs to other/deep and not to logs.
    symlinkTo(other + "/deep", logs + "/sub");
    // A directory reached through a link: its real files are still its own.
    symlinkTo(logs, top + "/linked");

    EXPECT_TRUE(config->isLoggingFile(file(logs + "/log")));
    EXPECT_TRUE(config->isLoggingFile(file(logs + "/log.5")));
    EXPECT_FALSE(config->isLoggingFile(file(logs + "/log.1")));
    EXPECT_FALSE(config->isLoggingFile(file(logs + "/log.2")));
    EXPECT_FALSE(config->isLoggingFile(file(logs + "/log.3")));
    EXPECT_TRUE(config->isLoggingFile(file(logs + "/log.4")));
    // The last component is no link, so looking at the file alone would not reveal that this path
    // leaves the directory.
    EXPECT_FALSE(config->isLoggingFile(file(logs + "/sub/log.7")));
    // A path is checked as it will be opened: "sub/.." is taken out first,
    // so this names log.7 of the log directory, not the file behind the link.
    EXPECT_EQ(logs + "/log.7", str(file(logs + "/sub/../log.7")->getPath()));
    EXPECT_FALSE(config->isAccountingFile(file(logs + "/acct-2011-03-15-0941.csv")));
    EXPECT_TRUE(config->isAccountingFile(file(logs + "/acct-2011-03-15-0942.csv")));

    // Both paths go through the same linked directory, so their common directory resolves to logs.
    // There log.5 is a real file, whereas log.1 leads on to the other directory.
    EXPECT_TRUE(isSameOrRotatedFile(file(top + "/linked/log"), file(top + "/linked/log.5")));
    EXPECT_FALSE(isSameOrRotatedFile(file(top + "/linked/log"), file(top + "/linked/log.1")));
    // The log file itself replaced by a link to elsewhere.
    symlinkTo(other + "/secret", logs + "/link-log");
    // Equal paths are not enough: a configured file that is itself a link out of its directory
    // does not even match itself.
    EXPECT_FALSE(isSameOrRotatedFile(file(logs + "/link-log"), file(logs + "/link-log")));
}

TEST_F(OvConfigQueriesTest, AccountingFilesByTheNamingOfTheirOutput)
{
    addCsvOutput(logs + "/acct.csv");
    addCsvOutput(other + "/plain");
    set("acct-file", {(logs + "/acct.dat").c_str()});
    // A pipe output is keyed by its command text in a StringObject, not by a File, so the query
    // meets keys of both kinds in one map and has to pass over this one.
    config->getAccountingFiles()->put(Ptr<Object>(new StringObject(SSTR("cat >/dev/null"))),
                                      Ptr<Object>(new AccountingFileConfig(
                                          Ptr<StringObject>(new StringObject(SSTR("cat >/dev/null"))))));

    // The stamp sits between base name and extension and has four-digit year, two-digit month and
    // day, then four or six digits. "acct-2011-03-15-0941.csv" fits acct.csv;
    // "plain-2011-03-15-0941" fits plain, which has no extension, and adding ".gz" breaks the
    // match. Each output is tied to its own directory, so a plain copy in logs fails.
    const std::vector<FileCase> cases = {
        // The dated output: only its dated copies, never itself.
        {logs + "/acct-2011-03-15-0941.csv", true},
        {logs + "/acct-2011-03-15-094107.csv", true},
        {logs + "/acct-2011-03-15-094.csv", false},
        {logs + "/acct-11-03-15-0941.csv", false},
        {logs + "/acct-2011-3-15-0941.csv", false},
        {logs + "/acct-2011-03-15-0941.txt", false},
        {logs + "/acct-2011-03-15-0941", false},
        {logs + "/acct.csv", false},
        {logs + "/acct.csv.1", false},
        {other + "/acct-2011-03-15-0941.csv", false},
        {other + "/plain-2011-03-15-0941", true},
        {other + "/plain-2011-03-15-0941.gz", false},
        {logs + "/plain-2011-03-15-0941", false},
        // The binary output: itself and its numbered copies.
        {logs + "/acct.dat", true},
        {logs + "/acct.dat.3", true},
        {logs + "/acct-2011-03-15-0941.dat", false},
        {other + "/acct.dat.3", false},
        {other + "/acct.dat", false},
        {logs + "/../other/acct.dat.3", false},
        // The pipe output matches nothing.
        {"cat >/dev/null", false},
        {logs + "/cat >", false},
    };
    for (const FileCase& c : cases)
        EXPECT_EQ(c.expected, config->isAccountingFile(file(c.candidate))) << c.candidate;
}

TEST_F(OvConfigQueriesTest, NothingIsRecognisedWithoutConfiguredFiles)
{
    // A new configuration has neither a log file nor accounting outputs, and the queries must
    // answer false instead of following a null pointer.
    EXPECT_FALSE(config->isLoggingFile(file(logs + "/log")));
    EXPECT_FALSE(config->isAccountingFile(file(logs + "/acct.csv")));
    // A null second file here, and a null configured file in the dated check below, both mean no
    // match.
    EXPECT_FALSE(isSameOrRotatedFile(file(logs + "/log"), Ptr<File>()));
    EXPECT_FALSE(isThisFileDated(Ptr<File>(), file(logs + "/log-2011-03-15-0941")));
    // The dated rule takes the configured file's extension after the stamp.
    EXPECT_TRUE(isThisFileDated(file(logs + "/a.b.csv"), file(logs + "/a.b-2011-03-15-0941.csv")));
    // Only the stamp is cut out, wherever it stands before an extension.
    EXPECT_TRUE(isThisFileDated(file(logs + "/a.b.csv"), file(logs + "/a-2011-03-15-0941.b.csv")));
    // Without a stamp the configured name itself is not a dated copy.
    EXPECT_FALSE(isThisFileDated(file(logs + "/a.b.csv"), file(logs + "/a.b.csv")));
}

// --- Configuration files and the system -------------------------------------

TEST_F(OvConfigQueriesTest, ConfigurationFilesLieInTheConfigurationDirectory)
{
    EXPECT_EQ("/etc/orvn/", str(getRootPath()));
    EXPECT_EQ("/etc/orvn/config", str(config->getConfigFile()));
    EXPECT_EQ("/etc/orvn/config-defaults", str(config->getDefaultsConfigFile()));
    // This root has no trailing slash, unlike the usual one, and the separator is supplied:
    // "/opt/x" gives "/opt/x/config".
    OvConfig elsewhere("/opt/x", fs);
    EXPECT_EQ("/opt/x/config", str(elsewhere.getConfigFile()));
    EXPECT_EQ("/opt/x/config-defaults", str(elsewhere.getDefaultsConfigFile()));
}

TEST_F(OvConfigQueriesTest, MtaInfoDescribesProductHostAndMachine)
{
    config->setHostName("mx.example.com");
    set("user-string", {"Customer 7"});
    MtaInfo info = config->getMtaInfo();
    // The machine is queried a second time for comparison, which presumes that the processor count
    // and memory size stay the same between the two calls.
    SystemInfo system = SystemInfo::obtain();
    EXPECT_EQ("Oravane", str(info.productName));
    EXPECT_EQ(std::string(gOvVersionText), str(info.version));
    EXPECT_FALSE(info.version.isEmpty());
    EXPECT_EQ(std::string(gOvBuildDate), str(info.buildDate));
    EXPECT_EQ("mx.example.com", str(info.hostName));
    EXPECT_EQ("Customer 7", str(info.userString));
    EXPECT_EQ(std::string(system.sysname), str(info.osName));
    EXPECT_EQ(std::string(system.release), str(info.osVersion));
    EXPECT_EQ(std::string(system.version), str(info.osBuild));
    EXPECT_EQ(std::string(system.machine), str(info.cpuType));
    EXPECT_EQ(system.numProcessorsOnline, info.cpuCount);
    EXPECT_EQ(system.memoryKB, info.memoryKB);
    // The copy must carry its own readable host name, since the structure is returned and passed
    // on by value.
    MtaInfo copy = info;
    EXPECT_EQ("mx.example.com", str(copy.hostName));
}

// --- Accessors --------------------------------------------------------------

TEST_F(OvConfigQueriesTest, ListsByNameOfTheirOwnKindOnly)
{
    // The three lists go into three separate maps under different names, so a lookup in the wrong
    // map cannot succeed by accident.
    Ptr<PatternList> patterns(new PatternList());
    Ptr<RewriteList> rewrites(new RewriteList(SSTR("Rw")));
    Ptr<SmtpPatternList> smtp(new SmtpPatternList(SSTR("Smtp")));
    config->getPatternLists()->put(SSTR("Pl"), Ptr<Object>(patterns));
    config->getRewriteLists()->put(SSTR("Rw"), Ptr<Object>(rewrites));
    config->getSmtpPatternLists()->put(SSTR("Smtp"), Ptr<Object>(smtp));

    // Names are found without regard to case: "pL" reaches the entry stored as "Pl". Comparing
    // addresses shows that the stored object itself comes back.
    EXPECT_EQ(patterns.get(), config->getPatternList(SSTR("pL")).get());
    EXPECT_EQ(rewrites.get(), config->getRewriteList(SSTR("RW")).get());
    EXPECT_EQ(smtp.get(), config->getSmtpPatternList(SSTR("smtp")).get());
    // "Rw" exists, but as a rewrite list. A lookup by kind gives null for it, just as for a name
    // found nowhere.
    EXPECT_FALSE(config->getPatternList(SSTR("Rw")));
    EXPECT_FALSE(config->getRewriteList(SSTR("Pl")));
    EXPECT_FALSE(config->getSmtpPatternList(SSTR("Pl")));
    EXPECT_FALSE(config->getPatternList(SSTR("none")));
}

TEST_F(OvConfigQueriesTest, ProcessorAddressListsAndSettingsObjects)
{
    EXPECT_FALSE(config->getBounceAddressList());
    EXPECT_FALSE(config->getFblAddressList());
    Ptr<FilterAddressList> list(new FilterAddressList());
    // The field holds a plain Object, and the getter hands it back under its real type. The bounce
    // side stays null, which shows that the two processors do not share the setting.
    config->getFblProcessorConfig()->addressList = Ptr<Object>(list);
    EXPECT_EQ(list.get(), config->getFblAddressList().get());
    EXPECT_FALSE(config->getBounceAddressList());
    EXPECT_FALSE(config->getBounceCategoryPatterns());
    EXPECT_TRUE(config->getVuRevirirerConfig());
    EXPECT_TRUE(config->getKvssConfig());
    EXPECT_TRUE(config->getSourceGroups());
}

TEST_F(OvConfigQueriesTest, DomainKeysGlobalAndPerVirtualMtaListedOnce)
{
    // The two files hold the same key text, so the listing further down has to tell keys apart by
    // path. If it compared key contents, one of the two lines would vanish.
    writeFile(other + "/shared.pem", testRsa1024Pem);
    writeFile(other + "/own.pem", testRsa1024Pem);
    const std::string shared = other + "/shared.pem", own = other + "/own.pem";

    Ptr<VirtualMta> a(new VirtualMta(SSTR("a"))), b(new VirtualMta(SSTR("b")));
    // Both virtual MTAs receive both keys, which makes four entries. The global line added later
    // names the shared file a fifth time.
    for (auto* v : {&a, &b}) {
        for (const std::string* key : {&shared, &own}) {
            ArgList args;
            argfix::appendValues(args, {"sel", "example.com", key->c_str()});
            (*v)->set(SSTR("domain-key"), args, config->getLocalAddresses(), Ptr<TraceSink>(), fs);
        }
    }
    config->addVirtualMta(SSTR("a"), a);
    config->addVirtualMta(SSTR("b"), b);
    // Keys only inside virtual-mta blocks do not count as global keys.
    EXPECT_FALSE(config->hasDomainKeys());
    EXPECT_FALSE(config->getDomainKey(SSTR("example.com")));

    set("domain-key", {"sel", "example.com", shared.c_str()});
    // The first global directive turns this true; the four keys inside the virtual MTAs had left
    // it false.
    EXPECT_TRUE(config->hasDomainKeys());
    // A key for example.com also serves the subdomain mail.example.com, but not example.org. The
    // assertion is fatal because later checks rely on the global key.
    ASSERT_TRUE(config->getDomainKey(SSTR("mail.example.com")));
    EXPECT_FALSE(config->getDomainKey(SSTR("example.org")));

    Ptr<argfix::RecordingSink> sink(new argfix::RecordingSink());
    config->dbgListDomainKeys(Ptr<TraceSink>(sink));
    // Five entries collapse to two lines, one for each path, with the shared key first.
    const std::vector<std::string> expected = {shared + " (1024 bits)", own + " (1024 bits)"};
    EXPECT_EQ(expected, sink->lines);
}

// --- Debug listings and commands --------------------------------------------

TEST_F(OvConfigQueriesTest, ListingsOfAnEmptyConfiguration)
{
    // With no mailboxes the listing is whatever an empty alias table prints, and the next line
    // fixes that text as empty.
    EXPECT_EQ(str(AliasTable().dbgToString()), str(config->dbgListLocal()));
    EXPECT_EQ("", str(config->dbgListLocal()));
    EXPECT_EQ("", str(config->dbgListVmtaPools()));
}

TEST_F(OvConfigQueriesTest, LocalListingShowsMailboxesThenAliasesButNoPasswords)
{
    config->addMailbox(SSTR("Postmaster"));
    config->aliasTable().addAlias(SSTR("sales: alice@example.com, bob@example.com"));
    // Gives the configuration a password that the listing could leak, so that the search for it
    // below means something.
    Ptr<SmtpUser> user(new SmtpUser(SSTR("Pa55-secret"), SSTR("")));
    config->addSmtpUser(SSTR("submit"), user);
    // Taken from the alias table itself, so this test depends on the order of the parts and not on
    // the format of an alias line.
    const std::string aliases = str(config->getAliasTable().dbgToString());
    // Were this text empty, the comparison below would also pass for a listing that left the
    // aliases out.
    EXPECT_NE("", aliases);
    EXPECT_EQ("<Postmaster>\n" + aliases, str(config->dbgListLocal()));
    EXPECT_EQ(std::string::npos, str(config->dbgListLocal()).find("Pa55-secret"));

    config->addMailbox(SSTR("info"));
    std::string mailboxes;
    // With two mailboxes the order is that of the map's iterator, so the expected text is built by
    // walking the same map and not by assuming the order of insertion.
    Ptr<Iterator<String>> it = config->getMailboxes()->iterator();
    while (it->hasNext())
        mailboxes += "<" + str(it->next()) + ">\n";
    EXPECT_EQ(mailboxes + aliases, str(config->dbgListLocal()));
}

TEST_F(OvConfigQueriesTest, PoolListingOneLinePerPool)
{
    Ptr<VirtualMtaPool> pool(new VirtualMtaPool());
    pool->addVirtualMta(SSTR("vmta1"));
    pool->addVirtualMta(SSTR("vmta2"));
    config->addVirtualMtaPool(SSTR("Pool1"), pool);
    // Members appear in the order they were added, joined by a comma and a space.
    EXPECT_EQ("Pool1: vmta1, vmta2\n", str(config->dbgListVmtaPools()));

    config->addVirtualMtaPool(SSTR("empty"), Ptr<VirtualMtaPool>(new VirtualMtaPool()));
    // The order of pools follows the map's keys. A pool without members still gets its line, with
    // the space after the colon kept: "empty: ".
    std::string expected;
    Ptr<Iterator<String>> names = config->getVirtualMtaPools()->keys();
    while (names->hasNext()) {
        std::string name = str(names->next());
        expected += name == "empty" ? "empty: \n" : "Pool1: vmta1, vmta2\n";
    }
    EXPECT_EQ(expected, str(config->dbgListVmtaPools()));
}

// Publishes a configuration for one test and restores the earlier one.
class Published {
public:
    // The initialiser saves the current configuration before the body replaces it; the other way
    // round, the guard would restore its own argument.
    explicit Published(Ptr<const OvConfig> config) : _previous(OvConfig::getCurrent())
    {
        OvConfig::setCurrent(config);
    }
    // Guards in one scope unwind in reverse. In the test below emptyConfig first puts back the
    // fixture's configuration, then published puts back the one from before the test.
    ~Published() { OvConfig::setCurrent(_previous); }

private:
    // Keeps the replaced configuration alive until it is published again.
    Ptr<const OvConfig> _previous;
};

TEST_F(OvConfigQueriesTest, DebugCommandsShowTheCurrentConfiguration)
{
    // Lookup ignores case and must return the global command objects themselves. The check is
    // fatal because the result of Find is dereferenced further down.
    ASSERT_EQ(&gShowLocalAddresses, DebugCmd::Find(SSTR("show-local-addresses")));
    ASSERT_EQ(&gShowVmtaPools, DebugCmd::Find(SSTR("SHOW-VMTA-POOLS")));
    // Walking from one command must lead to the other, so this also fixes their relative order in
    // the command list.
    EXPECT_EQ(&gShowVmtaPools, DebugCmd::Next(&gShowLocalAddresses));

    config->addMailbox(SSTR("abuse"));
    Ptr<VirtualMtaPool> pool(new VirtualMtaPool());
    pool->addVirtualMta(SSTR("v1"));
    config->addVirtualMtaPool(SSTR("p"), pool);
    // Published after the mailbox and pool are in place, so the commands see a finished
    // configuration.
    Published published{Ptr<const OvConfig>(config)};

    // Arguments are ignored: both rounds must give the same text.
    for (bool withArgs : {false, true}) {
        ArgList args;
        if (withArgs)
            argfix::appendValues(args, {"ignored", "too"});
        // Starting with old text shows that the command replaces the output and does not append to
        // it.
        String output("stale text");
        EXPECT_TRUE(DebugCmd::Find(SSTR("show-local-addresses"))->Execute(output, args));
        EXPECT_EQ("<abuse>\n", str(output));
        output = "stale text";
        EXPECT_TRUE(DebugCmd::Find(SSTR("show-vmta-pools"))->Execute(output, args));
        EXPECT_EQ("p: v1\n", str(output));
    }

    // Without pools: an empty text, still a success.
    Published emptyConfig{Ptr<const OvConfig>(new OvConfig(getRootPath(), fs))};
    // The old text has to vanish even though there is nothing to print in its place.
    String output("stale text");
    EXPECT_TRUE(gShowVmtaPools.Execute(output, ArgList()));
    EXPECT_EQ("", str(output));
}

TEST_F(OvConfigQueriesTest, DebugCommandsBeforeAnyConfigurationIsPublished)
{
    // Publishes a null configuration. The commands must check for it, clear the output and still
    // report success.
    Published none{Ptr<const OvConfig>()};
    String output("stale text");
    EXPECT_TRUE(gShowLocalAddresses.Execute(output, ArgList()));
    EXPECT_EQ("", str(output));
    output = "stale text";
    EXPECT_TRUE(gShowVmtaPools.Execute(output, ArgList()));
    EXPECT_EQ("", str(output));
}

}  // namespace
