/*
 * Feeds configuration directives to OvConfig::set and checks what the getters return afterwards.
 * Most tests build the argument list by hand through the fixture's set; the domain key and side
 * file tests write real files and run them through ConfigurationParser, whose handler forwards
 * each directive to the same method. Failures are compared either by exception type or as text,
 * where "PE" or "CE" comes before the message. Several tests also read the configuration again
 * after a refused value, because a failed directive must leave earlier state as it was.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "config/ConfigurationParser.h"
#include "config/OvConfig.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"
#include "support/TestKeys.h"
#include "support/ThrownText.h"
#include "util/LinkedList.h"

namespace {

// Copies exactly length bytes, so the result does not depend on a terminator and owns its text.
std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Records the references it is given.
class RecordingChecker : public CfgChecker {
public:
    // Kind and name are joined by a blank, so a reported fallback reads "vmtaOrPool Pool1".
    void check(const CString& kind, const StringDsc& name) override { seen.push_back(str(kind) + " " + str(name)); }
    std::vector<std::string> seen;
};

// Hands every top-level line of a file to OvConfig::set.
class SetHandler : public ConfigurationParser::Handler {
public:
    // The context is held by reference and must outlive the handler; load passes the fixture's own
    // member.
    SetHandler(Ptr<OvConfig> config, OvConfig::ReadContext& context) : _config(config), _context(context) {}
    void beginTag(const CString&, const CString&, const CString&) override {}
    void directive(const CString& name, const ArgList& args, const CString&) override
    {
        // The checker is an empty pointer here, so references met while loading a file never show
        // up in the fixture's checker->seen.
        _config->set(name, args, _context, Ptr<CfgChecker>(), Ptr<TraceSink>());
    }
    void endTag(const CString&, const CString&) override {}

private:
    Ptr<OvConfig> _config;
    OvConfig::ReadContext& _context;
};

// GoogleTest builds a new fixture for each test, so every test starts from the default values.
class OvConfigIdentityTest : public ::testing::Test {
protected:
    OvConfigIdentityTest()
        : config(new OvConfig("/etc/orvn/", Ptr<FileSystem>(new RealFileSystem()))), checker(new RecordingChecker())
    {
        // Must be set before load, which opens the configuration file through this same file
        // system.
        context.fileSystem = Ptr<FileSystem>(new RealFileSystem());
    }

    // Each value is appended with an empty argument name, which makes it positional; with no
    // values the directive gets an empty list.
    void set(const char* name, std::vector<const char*> values = {})
    {
        ArgList args;
        for (const char* value : values)
            args.append(StringDsc(), StringDsc(value));
        config->set(StringDsc(name), args, context, checker, Ptr<TraceSink>());
    }
    std::string thrown(const char* name, std::vector<const char*> values)
    {
        return thrownText([&] { set(name, values); });
    }
    std::vector<std::string> postmasters() const
    {
        std::vector<std::string> texts;
        Ptr<LinkedList> list = config->getPostmasters();
        for (int i = 0; i < list->size(); ++i)
            texts.push_back(str(Ptr<StringObject>(list->get(i))->getString()));
        return texts;
    }
    // Reads a configuration file through the parser into the configuration.
    void load(const std::string& path)
    {
        ConfigurationParser::readConfigFile(CString(path.c_str()), context.fileSystem,
                                            Ptr<ConfigurationParser::Handler>(new SetHandler(config, context)),
                                            Ptr<TraceSink>(), 0);
    }

    Ptr<OvConfig> config;
    Ptr<RecordingChecker> checker;
    OvConfig::ReadContext context;
    ConfigDir dir;
};

}  // namespace

TEST_F(OvConfigIdentityTest, ScalarDirectivesStoreTheirValues)
{
    struct Case {
        const char* name;
        const char* value;
        // Wrapping the getters in one std::function type lets bool and integer getters share the
        // table; true compares as 1 and false as 0.
        std::function<int64_t(const OvConfig&)> get;
        int64_t before;
        int64_t after;
    } const cases[] = {
        {"host-id", "42", &OvConfig::getHostId, 0, 42},
        {"Debug-Log-Stats-Interval", "0", &OvConfig::getDebugLogStatsInterval, 60, 0},
        {"cold-vmta-save-interval", "1h", &OvConfig::getColdVmtaSaveInterval, 600, 3600},
        {"max-api-submit-backlog", "5", &OvConfig::getMaxApiSubmitBacklog, 1000, 5},
        {"relay-debug", "yes", &OvConfig::getRelayDebug, 0, 1},
        {"run-as-root", "no", &OvConfig::getRunAsRoot, 1, 0},
        {"dont-seek", "true", &OvConfig::getDontSeek, 0, 1},
        {"trace-alias-expansion", "True", &OvConfig::getTraceAliasExpansion, 0, 1},
    };
    // Each row passes a second value, "ignored", to show that these directives use just the first
    // one. Names and switch words are matched without regard to case, and "1h" is stored as 3600
    // seconds.
    for (const Case& c : cases) {
        // Checks the default right before the change, which also catches an earlier row that
        // altered this field by mistake.
        EXPECT_EQ(c.before, c.get(*config)) << c.name;
        set(c.name, {c.value, "ignored"});
        EXPECT_EQ(c.after, c.get(*config)) << c.name;
    }
}

TEST_F(OvConfigIdentityTest, ValueErrorsPassThrough)
{
    struct Case {
        const char* name;
        const char* value;
        const char* error;
    } const cases[] = {
        {"host-id", "7x", "PE trailing characters after value"},
        {"max-api-submit-backlog", "10 000", "PE trailing characters after value"},
        {"debug-log-stats-interval", "1m", "PE trailing characters after value"},
        // Unsigned values kept in signed fields: beyond 2^31-1 is refused.
        {"host-id", "2147483648", "PE number too large"},
        {"debug-log-stats-interval", "4294967295", "PE number too large"},
        {"max-api-submit-backlog", "2147483648", "PE number too large"},
        {"host-id", "-1", "PE unsigned number expected"},
        {"crash-dir", "var/crash", "CE crash directory is not an absolute path"},
        {"crash-dir", "", "CE no crash directory specified"},
    };
    // One fixture serves all rows, so the defaults can be checked once after the loop.
    for (const Case& c : cases)
        EXPECT_EQ(c.error, thrown(c.name, {c.value})) << c.name << " " << c.value;
    // No refused value may have been stored, so all four fields still hold their defaults.
    EXPECT_EQ("/opt/orvn/", str(config->getCrashDir()));
    EXPECT_EQ(0, config->getHostId());
    EXPECT_EQ(60, config->getDebugLogStatsInterval());
    EXPECT_EQ(1000, config->getMaxApiSubmitBacklog());
    set("host-id", {"2147483647"});
    // The largest accepted id, one below the 2147483648 refused above.
    EXPECT_EQ(2147483647, config->getHostId());
}

TEST_F(OvConfigIdentityTest, FirstHostNameWinsAndEveryOneIsLocal)
{
    set("host-name", {"a.example"});
    set("HOST-NAME", {"b.example"});
    // The first host name is kept although the second line spells the directive in capitals; both
    // names still become local domains.
    EXPECT_EQ("a.example", str(config->getHostName()));
    EXPECT_TRUE(config->isLocalDomain("A.example"));
    EXPECT_TRUE(config->isLocalDomain("b.example"));
    EXPECT_EQ(2, config->localDomains()->size());

    // A name without a dot and a missing name raise different exception types.
    EXPECT_THROW(set("host-name", {"nodot"}), UnqualifiedDomainException);
    EXPECT_THROW(set("host-name", {}), EmailDomainException);
    // The domain must be validated before it is added, or the refused name would count as local.
    EXPECT_FALSE(config->isLocalDomain("nodot"));
}

TEST_F(OvConfigIdentityTest, DomainSuffixIsCheckedAsDomain)
{
    set("domain-suffix", {"corp.example"});
    EXPECT_EQ("corp.example", str(config->getDomainSuffix()));
    // The empty label between the two dots makes the domain invalid, and the earlier suffix must
    // survive.
    EXPECT_THROW(set("domain-suffix", {"bad..example"}), EmailDomainException);
    EXPECT_EQ("corp.example", str(config->getDomainSuffix()));
}

TEST_F(OvConfigIdentityTest, CrashDirIsNormalised)
{
    set("crash-dir", {"/var/crash/"});
    // The trailing slash is dropped from a configured directory.
    EXPECT_EQ("/var/crash", str(config->getCrashDir()));
}

TEST_F(OvConfigIdentityTest, PostmastersKeepFileOrderAsWritten)
{
    set("postmaster", {"Admin@Example.COM"});
    set("postmaster", {"ops@example.org"});
    // The first address has no domain and the second has two at signs, hence the different
    // exceptions; neither may enter the list.
    EXPECT_THROW(set("postmaster", {"nodomain"}), EmailDomainException);
    EXPECT_THROW(set("postmaster", {"a@b@c.example"}), EmailAddressException);
    EXPECT_EQ((std::vector<std::string>{"Admin@Example.COM", "ops@example.org"}), postmasters());
}

TEST_F(OvConfigIdentityTest, RelayDomainsAppendPatterns)
{
    set("relay-domain", {"*.relay.example"});
    set("relay-domain", {"exact.example"});
    EXPECT_EQ(2u, config->getRelayDomains().Count());
    EXPECT_TRUE(config->isRelayDomain("a.relay.example"));
    EXPECT_TRUE(config->isRelayDomain("exact.example"));
    EXPECT_FALSE(config->isRelayDomain("other.example"));
    // A prefix length of 99 is beyond the 32 bits of an IPv4 address; the pattern count must stay
    // at 2.
    EXPECT_THROW(set("relay-domain", {"[1.2.3.4/99]"}), Exception);
    EXPECT_EQ(2u, config->getRelayDomains().Count());
}

TEST_F(OvConfigIdentityTest, FallbackIsReportedAndVerifiedAfterTheLoad)
{
    set("invalid-virtual-mta-fallback", {"Pool1"});
    EXPECT_EQ("Pool1", str(config->getInvalidVmtaFallback()->getString()));
    // Setting the fallback only reports the reference; the name need not exist yet, since pools
    // may be defined later in the file.
    EXPECT_EQ((std::vector<std::string>{"vmtaOrPool Pool1"}), checker->seen);

    Ptr<ReferenceChecker> references(new ReferenceChecker());
    // The kind must be the same text that the directive reports, "vmtaOrPool", for the name to
    // reach this checker.
    references->registerKind("vmtaOrPool", new StringKeyChecker(config->getVmtasOrPools(), "virtual MTA or pool"));
    references->setContext("line 3 of /etc/orvn/config");
    ArgList args;
    args.append(StringDsc(), "missing");
    config->set("invalid-virtual-mta-fallback", args, context, references, Ptr<TraceSink>());
    // The set call above accepted the unknown name; the error appears only in check(), with the
    // context given earlier as its location.
    EXPECT_EQ("CE Error in line 3 of /etc/orvn/config: no such virtual MTA or pool \"missing\" defined",
              thrownText([&] { references->check(); }));
}

TEST_F(OvConfigIdentityTest, DomainKeyLineKeepsItsCommaFields)
{
    std::string key = dir.write("key.pem", testRsa1024Pem);
    // The fields are separated by commas, with and without blanks around them. Both lines must
    // give the same three parts: selector, domain and key file.
    std::string cfg = dir.write("config", "domain-key sel1,example.com," + key + "\n" +
                                              "domain-key sel2, *, " + key + "\n");
    load(cfg);
    EXPECT_EQ(2, config->getDomainKeys().size());
    Ptr<DomainKey> exact = config->getDomainKeys().get("example.com");
    // ASSERT ends the test here if no key was found, so the null pointer is not used below.
    ASSERT_TRUE(exact);
    EXPECT_EQ("sel1", str(exact->getSelector()));
    EXPECT_EQ(key, str(exact->getSource()));
    // No line names this domain, so the "*" entry answers with sel2.
    Ptr<DomainKey> any = config->getDomainKeys().get("other.example");
    ASSERT_TRUE(any);
    EXPECT_EQ("sel2", str(any->getSelector()));

    // The trailing comma leaves the third field empty, which is reported as a missing file name.
    std::string bad = dir.write("bad", "domain-key sel3,example.com,\n");
    EXPECT_EQ("CE Error in line 1 of " + bad + ": file name missing", thrownText([&] { load(bad); }));
}

TEST_F(OvConfigIdentityTest, SideFilesAreReadWhenTheirLineIsMet)
{
    std::string mailboxes = dir.write("mailboxes", "alice\n");
    std::string aliases = dir.write("aliases", "info: alice@example.com\n");
    // The quote is never closed, so reading this side file must fail.
    std::string quotes = dir.write("quotes", "x: \"open\n");
    std::string cfg = dir.write("config", "mailboxes-file " + mailboxes + "\naliases-file \"" + aliases +
                                              "\"\naliases-file " + quotes + "\n");
    EXPECT_EQ("CE Parse error in line 3 of " + cfg + ": unbalanced quotes (around line 1 of file " + quotes + ")",
              thrownText([&] { load(cfg); }));
    // The first two lines took effect before the third one failed, which shows that side files are
    // read at once and not after the whole load.
    EXPECT_TRUE(config->hasMailboxList());
    EXPECT_TRUE(config->getMailboxes()->contains("ALICE"));
    EXPECT_TRUE(config->getAliasTable().hasAlias("info"));

    std::string missing = dir.write("config2", "\nmailboxes-file " + dir.root + "/absent\n");
    std::string text = thrownText([&] { load(missing); });
    // Position 0 means the text starts with the location; the rest of the message is left open and
    // printed on failure.
    EXPECT_EQ(0u, text.find("CE Error in line 2 of " + missing + ": ")) << text;
}
