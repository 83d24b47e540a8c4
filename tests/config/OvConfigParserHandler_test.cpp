// The tag handler of a load: real configuration text read by the
// configuration reader into a fresh configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "config/DomainMacroTable.h"
#include "config/EmailAddress.h"
#include "config/OvConfigParserHandler.h"
#include "config/PatternList.h"
#include "config/QueueSettingsBuilder.h"
#include "config/ReferenceChecker.h"
#include "config/RewriteList.h"
#include "config/SmtpPatternList.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"
#include "util/HashMap.h"
#include "util/LinkedList.h"
#include "util/StringMap.h"

namespace {

// Copies by pointer and length, not up to a terminator, so a descriptor that points into a longer
// text still compares with exactly its own characters.
std::string str(const StringDsc& s) { return std::string(s.pointer, size_t(s.length)); }

// Each test writes configuration text to a file with read(), which runs the configuration reader
// over it. The reader passes tags and lines to the handler, the handler fills config, and warnings
// end up in sink. The test then inspects those objects or compares the returned message with one
// built by error(), parseError() or warning(). The test framework constructs a new fixture for
// every test, so nothing carries over from one test to another.
class ParserHandlerTest : public ::testing::Test {
protected:
    // Members are initialised in the order of their declaration, and the order matters: config
    // needs the directory's root and files, and handler needs config. A field moved below needs
    // this chain checked again.
    ParserHandlerTest()
        : files(new RealFileSystem()),
          config(new OvConfig(StringDsc(dir.root.c_str()), files)),
          sink(new CollectingSink()),
          handler(new OvConfig::ParserHandler(config)),
          names(new StringMap())
    {
        prepare();
    }

    // A fresh configuration and handler (after a failed read, a block may
    // still be open in the old one).
    void reset()
    {
        // The configuration is replaced first because the new handler is bound to it. The
        // directory, file system, sink and names map are kept, so the same sink goes on serving
        // later reads.
        config = new OvConfig(StringDsc(dir.root.c_str()), files);
        handler = new OvConfig::ParserHandler(config);
        prepare();
    }

    void prepare()
    {
        for (const char* address : {"127.0.0.1", "10.0.0.1", "10.0.0.2", "192.168.1.5"})
            config->addLocalAddress(IpAddress(StringDsc(address)));
        // The read context is reached through the handler, so this has to run again for every new
        // handler.
        prepareReadContext(*handler, files, sink, names);
    }

    // Reads text as the file "config"; returns the reader's error message, or
    // "" when the file loaded.
    std::string read(const std::string& text)
    {
        // The path is remembered because messages name the file. place(), and with it every
        // expected text, refers to the file of the latest read.
        path = dir.write("config", text);
        try {
            ConfigurationParser::readConfigFile(CString(path.c_str()), files, handler, sink, 0);
        } catch (const Exception& e) {
            // Both configuration and parse errors come back through this one catch. The prefix of
            // the returned text, "Error in" or "Parse error in", is what lets a test tell them
            // apart.
            return str(e.getMessage());
        }
        // Since success is the empty string, ASSERT_EQ("", read(...)) prints the reader's whole
        // message when a load fails unexpectedly.
        return "";
    }
    std::string place(int line) const { return "line " + std::to_string(line) + " of " + path; }
    std::string error(int line, const std::string& text) const { return "Error in " + place(line) + ": " + text; }
    // The expected text of a ParseException, meaning text the handler can't accept where it
    // stands. error() above is the counterpart for a ConfigurationException, such as a second
    // definition of the same name.
    std::string parseError(int line, const std::string& text) const
    {
        return "Parse error in " + place(line) + ": " + text;
    }
    std::string warning(int line, const std::string& text) const
    {
        return "WARNING (" + place(line) + "): " + text;
    }

    // Declared first, so it is constructed before and destroyed after the objects that work with
    // files below it.
    ConfigDir dir;
    Ptr<FileSystem> files;
    Ptr<OvConfig> config;
    Ptr<CollectingSink> sink;
    Ptr<OvConfig::ParserHandler> handler;
    // The virtual MTA names the reference checker accepts as defined. It starts empty, and a test
    // that runs the checker puts in the names it wants found.
    Ptr<StringMap> names;
    std::string path;
};

// --- Tag scopes ---------------------------------------------------------------

TEST_F(ParserHandlerTest, BlocksFillTheConfigurationCollections)
{
    ASSERT_EQ("",
              read("<domain example.com>\n"            // 1
                   "max-smtp-out 5\n"
                   "</domain>\n"
                   "<domain EXAMPLE.com>\n"             // 4
                   "max-msg-per-connection 7\n"
                   "</domain>\n"
                   "<source {auth}>\n"                  // 7
                   "log-connections yes\n"
                   "</source>\n"
                   "<source {AUTH}>\n"                  // 10
                   "log-commands yes\n"
                   "</source>\n"
                   "<source 10.0.0.0/8>\n"              // 13
                   "</source>\n"
                   "<source 10.0.0.0/8>\n"              // 15
                   "log-data yes\n"
                   "</source>\n"
                   "<source pickup>\n"                  // 18
                   "</source>\n"
                   "<source {10.0.0.0/8}>\n"            // 20
                   "</source>\n"
                   "<rewrite-list rw>\n"                // 22
                   "</rewrite-list>\n"
                   "<smtp-pattern-list sp>\n"           // 24
                   "</smtp-pattern-list>\n"
                   "<source-group grp>\n"               // 26
                   "max-smtp-in 4\n"
                   "</source-group>\n"
                   "<gm-imprinter>\n"                   // 29
                   "account-id 12\n"
                   "</gm-imprinter>\n"
                   "<bounce-category-patterns>\n"       // 32
                   "/spam/ spam-related\n"
                   "</bounce-category-patterns>\n"
                   "<pattern-list pl>\n"                // 35
                   "</pattern-list>\n"
                   "<monitor>\n"                        // 37
                   "anything at all\n"
                   "notify-from watch@example.org\n"
                   "</monitor>\n"
                   "domain-macro big a.com, b.com\n"    // 41
                   "<smtp-user bob>\n"                  // 42
                   "password secret\n"
                   "</smtp-user>\n"
                   "<acct-file acct.csv>\n"             // 45
                   "</acct-file>\n"
                   "<acct-file |/bin/cat>\n"            // 47
                   "</acct-file>\n"));

    // One domain entry for a key written twice, holding both blocks' lines.
    Ptr<QueueSettingsObject> domain = handler->getReadContext().currentBuilder->getEntry(SSTR("example.com"));
    EXPECT_EQ(1, handler->getReadContext().currentBuilder->size());
    EXPECT_EQ(5, domain->maxSmtpOut.value);
    EXPECT_EQ(7, domain->maxMsgPerConnection.value);

    // Named sources: one object per name; ranges: one entry per block, in order.
    StringMap& sources = *config->getNamedSources();
    // {auth} and {AUTH} open the same object, so log-connections from one block and log-commands
    // from the other are both set. Names are stored with their braces, which is why the bare
    // pickup is found only as {pickup}.
    Ptr<SourceSettingsObject> auth(sources.get(SSTR("{auth}")));
    ASSERT_TRUE(auth);
    EXPECT_TRUE(auth->logConnections.value);
    EXPECT_TRUE(auth->logCommands.value);
    EXPECT_TRUE(sources.get(SSTR("{pickup}")));
    EXPECT_FALSE(sources.get(SSTR("pickup")));
    // Braces make this a name even though it reads like an address range. It therefore lands in
    // the named sources and doesn't count among the ranges below.
    EXPECT_TRUE(sources.get(SSTR("{10.0.0.0/8}")));
    const List<CIDRItem>& ranges = config->getSourceRanges();
    ASSERT_EQ(2u, ranges.Count());
    EXPECT_EQ("10.0.0.0/8", str(ranges.First()->range.toString()));
    EXPECT_FALSE(ranges.First()->settings->logData.value);
    EXPECT_TRUE(ranges.Next(ranges.First())->settings->logData.value);

    // Written as rw and looked up as RW, since list names are matched without regard to case.
    EXPECT_TRUE(config->getRewriteList(SSTR("RW")));
    EXPECT_TRUE(config->getSmtpPatternList(SSTR("sp")));
    Ptr<SourceGroup> group(config->getSourceGroups()->get(SSTR("grp")));
    ASSERT_TRUE(group);
    EXPECT_EQ(4, group->getMaximum());
    // The block sets only the group's maximum; loading a configuration leaves the reserved count
    // at zero.
    EXPECT_EQ(0, group->getReserved());
    // Outside a virtual-mta block, gm-imprinter fills the global settings. VirtualMtaLines covers
    // the nested form.
    EXPECT_EQ(12, config->getVuRevirirerConfig()->accountId.value);
    ASSERT_TRUE(config->getBounceCategoryPatterns());
    EXPECT_EQ(1u, config->getBounceCategoryPatterns()->size());
    Ptr<PatternList> patterns = config->getPatternList(SSTR("PL"));
    ASSERT_TRUE(patterns);
    // The lookup ignores case, but the list keeps the spelling from its tag.
    EXPECT_EQ("pl", str(patterns->getName()));
    // The monitor block also held "anything at all", which loaded without an error; notify-from is
    // picked out from among such lines.
    EXPECT_EQ("watch@example.org", str(config->getNotifyFrom()));
    // The top-level domain-macro line reached the load's macro table.
    Ptr<DomainMacroTable> macros = handler->getReadContext().macroTable;
    ASSERT_TRUE(macros);
    macros->finish();
    Ptr<LinkedList> big = macros->get(SSTR("BIG"));
    ASSERT_TRUE(big);
    // "a.com, b.com" is split at the comma and the blank after it is dropped, leaving two names in
    // the order written.
    ASSERT_EQ(2, big->size());
    EXPECT_EQ("a.com", str(Ptr<StringObject>(big->get(0))->getString()));
    EXPECT_EQ("b.com", str(Ptr<StringObject>(big->get(1))->getString()));

    Ptr<SmtpUser> bob = config->getSmtpUser(SSTR("BOB"));
    ASSERT_TRUE(bob);
    EXPECT_EQ("secret", str(bob->getPassword()));
    // Bob's block has no source line, so this is the default source of a user.
    EXPECT_EQ("{auth}", str(bob->getSource()));

    // A relative accounting path lies in the root directory; a pipe is keyed
    // by its command.
    HashMap& outputs = *config->getAccountingFiles();
    // Both lookups build a new key object, so entries must be found by equal value and not by
    // identity. A file is keyed by a file object and a pipe by a string without its leading bar.
    EXPECT_TRUE(outputs.get(Ptr<Object>(files->newFile(StringDsc((dir.root + "/acct.csv").c_str())))));
    EXPECT_TRUE(outputs.get(Ptr<Object>(new StringObject(SSTR("/bin/cat")))));

    // Only the deprecated source form warned.
    EXPECT_EQ((std::vector<std::string>{warning(18, "<source pickup> deprecated; use <source {pickup}> instead")}),
              sink->lines);
}

TEST_F(ParserHandlerTest, KvssBlockFillsTheGlobalSettings)
{
    // HOST is in capitals to show that directive names ignore case inside this block.
    ASSERT_EQ("", read("<kvss>\n"
                       "HOST 192.0.2.7\n"
                       "port 7000\n"
                       "timeout 10m\n"
                       "auth-entity \"ent\"\n"
                       "auth-key k3y\n"
                       "</kvss>\n"
                       "<virtual-mta v1>\n"
                       "</virtual-mta>\n"));
    Ptr<KvssConfig> kvss = config->getKvssConfig();
    EXPECT_EQ("192.0.2.7", str(kvss->getHost().toString()));
    EXPECT_EQ(7000, kvss->getPort());
    // Time-outs are held in seconds: 10m is 10 * 60 = 600.
    EXPECT_EQ(600, kvss->getTimeout());
    // The quotes around the written value are not part of it.
    EXPECT_EQ("ent", str(kvss->getAuthEntity()));
    EXPECT_EQ("k3y", str(kvss->getAuthKey()));
    // A virtual MTA has no block of its own; its settings stay default
    // until the load hands it the global ones.
    EXPECT_TRUE(config->getVirtualMta(SSTR("v1"))->getKvssConfig()->port.isDefault);
}

TEST_F(ParserHandlerTest, ProcessorAddressLists)
{
    ASSERT_EQ("", read("<bounce-address-list>\n"          // 1
                       "domain bounces.example.com\n"
                       "</bounce-address-list>\n"
                       "<feedback-loop-processor>\n"      // 4
                       "<address-list>\n"
                       "address /fbl/\n"
                       "</address-list>\n"
                       "deliver-email yes\n"
                       "</feedback-loop-processor>\n"));
    // The deprecated top-level block fills the same field that an address-list nested in
    // bounce-processor would fill, which is why using both forms is refused as a duplicate.
    EXPECT_TRUE(config->getBounceProcessorConfig()->addressList);
    EXPECT_TRUE(config->getFblProcessorConfig()->addressList);
    // Lines of a processor block outside its address list are its own settings.
    EXPECT_TRUE(config->getFblProcessorConfig()->getDeliverEmail());
    // deliver-email comes after the inner end tag, so it shows that closing the address list hands
    // lines back to the feedback loop processor. The bounce processor stays untouched.
    EXPECT_FALSE(config->getBounceProcessorConfig()->getDeliverEmail());
    EXPECT_EQ((std::vector<std::string>{warning(
                  1, "bounce-address-list deprecated; please use <bounce-processor><address-list> instead.")}),
              sink->lines);
}

TEST_F(ParserHandlerTest, TagErrorsCarryTheirExactTexts)
{
    struct Case {
        const char* text;
        bool parse;  // ParseException rather than ConfigurationException
        int line;
        const char* message;
    };
    const Case cases[] = {
        {"<virtual-mta v1>\n</virtual-mta>\n<virtual-mta v1>\n</virtual-mta>\n", false, 3,
         "a virtual MTA or pool already exists with the same name"},
        {"<virtual-mta-pool P1>\n</virtual-mta-pool>\n<virtual-mta p1>\n</virtual-mta>\n", false, 3,
         "a virtual MTA or pool already exists with the same name"},
        {"<virtual-mta v1>\n</virtual-mta>\n<virtual-mta-pool V1>\n</virtual-mta-pool>\n", false, 3,
         "a virtual MTA or pool already exists with the same name"},
        {"<source {x}>\n<domain a.com>\n</domain>\n</source>\n", true, 2, "illegal nested definition"},
        {"<domain a.com>\n<source {x}>\n</source>\n</domain>\n", true, 2, "illegal nested definition"},
        {"<virtual-mta v1>\n<source {x}>\n</source>\n</virtual-mta>\n", true, 2, "illegal nested definition"},
        {"<bounce-processor>\n<monitor>\n</monitor>\n</bounce-processor>\n", true, 2, "illegal nested definition"},
        {"<monitor>\n<domain a.com>\n</domain>\n</monitor>\n", true, 2, "illegal nested definition"},
        {"<bounce-processor>\n<address-list>\n</address-list>\n<address-list>\n</address-list>\n"
         "</bounce-processor>\n",
         false, 4, "address list already configured"},
        {"<bounce-processor>\n<address-list>\n</address-list>\n</bounce-processor>\n<bounce-address-list>\n"
         "</bounce-address-list>\n",
         false, 5, "bounce address list already configured"},
        {"<kvss>\naddress 127.0.0.1\n</kvss>\n", true, 2, "Unknown kvss directive \"address\""},
        {"<kvss>\n<domain a.com>\n</domain>\n</kvss>\n", true, 2, "illegal nested definition"},
        {"<virtual-mta v1>\n<kvss>\n</kvss>\n</virtual-mta>\n", true, 2, "illegal nested definition"},
        {"<bounce-processor>\nsome-setting 1\n</bounce-processor>\n", true, 2, "unknown directive \"some-setting\""},
        {"<source {}>\n</source>\n", true, 1, "syntax error in source name"},
        {"<source {abc>\n</source>\n", true, 1, "syntax error in source name"},
        {"<bounce-category-patterns named>\n</bounce-category-patterns>\n", false, 1,
         "named bounce category pattern lists are not supported"},
        {"<bounce-category-patterns>\n</bounce-category-patterns>\n<bounce-category-patterns>\n"
         "</bounce-category-patterns>\n",
         false, 3, "bounce category patterns already configured"},
        {"<acct-file |/bin/cat>\n</acct-file>\n<acct-file |/bin/cat>\n</acct-file>\n", false, 3,
         "accounting file already defined"},
        {"<rewrite-list r>\n</rewrite-list>\n<rewrite-list R>\n</rewrite-list>\n", false, 3,
         "a rewrite list already exists with the same name"},
        {"<smtp-pattern-list s>\n</smtp-pattern-list>\n<smtp-pattern-list S>\n</smtp-pattern-list>\n", false, 3,
         "a smtp pattern list already exists with the same name"},
        {"<pattern-list p>\n</pattern-list>\n<pattern-list P>\n</pattern-list>\n", false, 3,
         "a pattern list with the same name already exists"},
        {"<smtp-user Bob>\npassword x\n</smtp-user>\n<smtp-user bob>\n</smtp-user>\n", false, 4,
         "User \"bob\" already defined"},
        {"<source-group g>\n</source-group>\n<source-group G>\n</source-group>\n", false, 3,
         "a source group already exists with the same name (G)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case needs an empty configuration, or names left by an earlier case would turn up
        // as duplicates.
        reset();
        // Reading into a variable first makes sure path is set before the expected text is built
        // from it.
        const std::string got = read(c.text);
        EXPECT_EQ(c.parse ? parseError(c.line, c.message) : error(c.line, c.message), got);
    }
}

TEST_F(ParserHandlerTest, SourceNameWithColonFailsTheCharacterCheck)
{
    const std::string got = read("<source {a:b}>\n</source>\n");
    // Position 0 means the message starts with this text. Only the start and the closing words are
    // pinned down; the details between them are left open.
    EXPECT_EQ(0u, got.find(parseError(1, "invalid character")));
    EXPECT_NE(std::string::npos, got.find(" in source name"));
}

TEST_F(ParserHandlerTest, DuplicateRelativeAccountingFileIsRefused)
{
    const std::string got = read("<acct-file a.csv>\n</acct-file>\n<acct-file a.csv>\n</acct-file>\n");
    // The message shows the path joined to the root directory although the tag gave only a.csv.
    EXPECT_EQ(error(3, "accounting file " + dir.root + "/a.csv already defined"), got);
    // The same file written once relative and once absolute, in either order.
    reset();
    // Both spellings resolve to the same file, so the duplicate is found by the resolved path, not
    // by the text of the tag.
    EXPECT_EQ(error(3, "accounting file " + dir.root + "/a.csv already defined"),
              read("<acct-file a.csv>\n</acct-file>\n<acct-file " + dir.root + "/a.csv>\n</acct-file>\n"));
    reset();
    EXPECT_EQ(error(3, "accounting file " + dir.root + "/a.csv already defined"),
              read("<acct-file " + dir.root + "/a.csv>\n</acct-file>\n<acct-file a.csv>\n</acct-file>\n"));
    // A relative path whose file is named nothing.
    reset();
    EXPECT_EQ(error(1, "no accounting file specified"), read("<acct-file >\n</acct-file>\n"));
}

TEST_F(ParserHandlerTest, EndTagThatClosesNoBlockKind)
{
    // Calls the handler directly, without the reader, so the message arrives without the "Parse
    // error in" prefix and without the place passed in.
    try {
        handler->endTag(SSTR("nothing"), SSTR("line 1 of x"));
        // Reached only if endTag() doesn't throw. FAIL() records the failure and returns from the
        // test.
        FAIL();
    } catch (const ParseException& e) {
        EXPECT_EQ("extraneous end tag", str(e.getMessage()));
    }
}

TEST_F(ParserHandlerTest, PatternListTakesEveryTagUntilItsOutermostBlockCloses)
{
    // The first end tag closes only the inner list and the second closes the outer one. Tags
    // inside a pattern list are thus paired up but define nothing. The virtual MTA at the end
    // shows that the handler has left the list by then.
    ASSERT_EQ("", read("<pattern-list outer>\n"
                       "rcpt-to /x/\n"
                       "<pattern-list inner>\n"
                       "</pattern-list>\n"
                       "</pattern-list>\n"
                       "<virtual-mta v1>\n"
                       "</virtual-mta>\n"));
    EXPECT_TRUE(config->getPatternList(SSTR("outer")));
    EXPECT_FALSE(config->getPatternList(SSTR("inner")));
    EXPECT_TRUE(config->getVirtualMta(SSTR("v1")));
}

TEST_F(ParserHandlerTest, WarningsOfClosingBlocks)
{
    ASSERT_EQ("", read("<virtual-mta-pool empty>\n"      // 1
                       "</virtual-mta-pool>\n"
                       "<virtual-mta-pool full>\n"       // 3
                       "virtual-mta v1\n"
                       "</virtual-mta-pool>\n"
                       "<smtp-user nopass>\n"            // 6
                       "source {auth}\n"
                       "</smtp-user>\n"));
    EXPECT_EQ((std::vector<std::string>{
                  warning(2, "virtual-mta-pool \"empty\" has no members"),
                  "WARNING: user \"nopass\" in " + place(8) + " has an empty password and can never log in",
              }),
              sink->lines);
    // An empty password is no error: the user is still defined but can't log in.
    EXPECT_FALSE(config->getSmtpUser(SSTR("nopass"))->canLogIn());
}

// --- Directive dispatch ---------------------------------------------------------

TEST_F(ParserHandlerTest, VirtualMtaLines)
{
    // The three virtual MTAs cover repeated values. In v1 the later number wins, 12 over 10, and
    // the 3 inside the domain block doesn't touch that limit. v2 and v3 end with unlimited, once
    // alone and once after a number.
    ASSERT_EQ("", read("<virtual-mta v1>\n"
                       "max-smtp-out 10\n"
                       "max-smtp-out 12\n"
                       "<domain a.com>\n"
                       "max-smtp-out 3\n"
                       "</domain>\n"
                       "<gm-imprinter>\n"
                       "account-id 44\n"
                       "</gm-imprinter>\n"
                       "</virtual-mta>\n"
                       "<virtual-mta v2>\n"
                       "max-smtp-out UNLIMITED\n"
                       "</virtual-mta>\n"
                       "<virtual-mta v3>\n"
                       "max-smtp-out 10\n"
                       "max-smtp-out unlimited\n"
                       "</virtual-mta>\n"));
    // Maps a virtual MTA's name to its limit. Unlimited is expressed by having no entry, so code
    // that reads the map must take a missing name as "no limit".
    StringMap& limits = *config->getPerVmtaMaxSmtpOut();
    Ptr<Integer> v1(limits.get(SSTR("v1")));
    ASSERT_TRUE(v1);
    EXPECT_EQ(12, v1->intValue());
    EXPECT_FALSE(limits.get(SSTR("v2")));
    // unlimited after a number takes the number back
    EXPECT_FALSE(limits.get(SSTR("v3")));
    // The nested domain block's line reached the virtual MTA's own settings.
    EXPECT_EQ(3, config->getVirtualMta(SSTR("v1"))->findOrInsertQueueSettings(SSTR("a.com"))->maxSmtpOut.value);
    // The nested gm-imprinter block filled the virtual MTA's own settings.
    EXPECT_EQ(44, config->getVirtualMta(SSTR("v1"))->getVuRevirirerConfig()->accountId.value);
    // The nested block must not leak into the global settings, which still hold their default.
    EXPECT_TRUE(config->getVuRevirirerConfig()->accountId.isDefault);
}

TEST_F(ParserHandlerTest, ColdVirtualMtas)
{
    ASSERT_EQ("", read("<virtual-mta v1>\n"                                   // 1
                       "cold-virtual-mta other\n"
                       "auto-cold-virtual-mta 10.0.0.1/32 cold.example.com\n"
                       "cold-vmta 192.168.1.0/24 old.example.com\n"         // 4
                       "</virtual-mta>\n"));
    EXPECT_EQ((std::vector<std::string>{warning(
                  4, "\"cold-vmta cidr hostname\"  deprecated; use \"auto-cold-virtual-mta\" instead")}),
              sink->lines);
    Ptr<StringObject> key(new StringObject(SSTR("v1")));
    Ptr<StringSet> coldNames(config->getColdVmtas(key));
    ASSERT_TRUE(coldNames);
    // One name is taken from the first line as written. The other two are generated from the
    // virtual MTA's own name: v1-cold for the first automatic line and v1-cold-2 for the second.
    EXPECT_EQ(3, coldNames->size());
    EXPECT_TRUE(coldNames->contains(SSTR("other")));
    EXPECT_TRUE(coldNames->contains(SSTR("v1-cold")));
    EXPECT_TRUE(coldNames->contains(SSTR("v1-cold-2")));
    Ptr<LinkedList> autos(config->getColdVmtaLines()->get(Ptr<Object>(key)));
    ASSERT_TRUE(autos);
    // Only the two lines with an address and a host name are kept as automatic virtual MTAs. The
    // line naming "other" merely refers to one.
    ASSERT_EQ(2, autos->size());
    Ptr<OvConfig::AutoVirtualMta> first(autos->get(0));
    Ptr<OvConfig::AutoVirtualMta> second(autos->get(1));
    EXPECT_EQ("v1-cold", str(first->_coldVmtaName));
    EXPECT_EQ("cold.example.com", str(first->_sourceHost.hostName));
    // The stored address is the local address the range matched, not the range itself.
    EXPECT_EQ("10.0.0.1", str(first->_sourceHost.address.toString()));
    // The line has no place for a port, so it stays 0.
    EXPECT_EQ(0, first->_sourceHost.port);
    EXPECT_FALSE(first->_oldForm);
    EXPECT_EQ("v1-cold-2", str(second->_coldVmtaName));
    EXPECT_EQ("192.168.1.5", str(second->_sourceHost.address.toString()));
    EXPECT_TRUE(second->_oldForm);
}

TEST_F(ParserHandlerTest, DirectiveErrorsCarryTheirExactTexts)
{
    struct Case {
        const char* text;
        bool parse;
        int line;
        const char* message;
    };
    const Case cases[] = {
        {"<virtual-mta v1>\nmax-smtp-out 10x\n</virtual-mta>\n", true, 2, "trailing characters after value"},
        {"<virtual-mta v1>\nmax-smtp-out 2147483648\n</virtual-mta>\n", true, 2, "number too large"},
        {"<virtual-mta v1>\nmax-smtp-out\n</virtual-mta>\n", true, 2, "number missing"},
        {"<virtual-mta Vm>\ncold-virtual-mta vM\n</virtual-mta>\n", false, 2,
         "invalid cold virtual MTA name: cannot be itself"},
        {"<virtual-mta v1>\ncold-virtual-mta c\ncold-vmta C\n</virtual-mta>\n", false, 3,
         "cold virtual MTA already defined"},
        {"<virtual-mta v1>\ncold-virtual-mta v1-cold-2\nauto-cold-virtual-mta 10.0.0.1 a.example.com\n"
         "auto-cold-virtual-mta 10.0.0.2 b.example.com\n</virtual-mta>\n",
         false, 4, "cold virtual MTA already defined"},
        {"<virtual-mta v1>\nauto-cold-virtual-mta 127.0.0.0/8 a.example.com\n</virtual-mta>\n", false, 2,
         "not a valid local IP address"},
        {"<virtual-mta v1>\nauto-cold-virtual-mta 172.16.0.0/12 a.example.com\n</virtual-mta>\n", false, 2,
         "not a valid local IP address"},
        {"<virtual-mta v1>\nauto-cold-virtual-mta 10.0.0.0/8 a.example.com\n</virtual-mta>\n", false, 2,
         "CIDR \"10.0.0.0/8\" matches more than one local IP address (10.0.0.1, 10.0.0.2)"},
        {"<virtual-mta-pool p>\nvirtual-mta\n</virtual-mta-pool>\n", false, 2, "virtual MTA name missing"},
        {"<virtual-mta-pool p>\nVirtual-Mtas x\n</virtual-mta-pool>\n", true, 2,
         "unknown directive \"Virtual-Mtas\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        reset();
        EXPECT_EQ(c.parse ? parseError(c.line, c.message) : error(c.line, c.message), read(c.text));
    }
}

// A time-out of 0 would end its wait at once: refused in every block that
// has one. A connect time-out of 0 waits without limit and a rate wait of 0
// means no wait; both stay.
TEST_F(ParserHandlerTest, ZeroTimeoutsThatWouldEndTheWaitAtOnceAreRefused)
{
    // Messages give the directive in lower case even when the line mixes cases, as the
    // SMTP-Data-Termination-Timeout row shows. The top-level name-query-timeout has a wording of
    // its own. The rows with an empty error mark the limits: one second is accepted where zero is
    // not.
    const struct {
        const char* block;  // empty: top level
        const char* line;
        const char* error;  // empty: accepted
    } cases[] = {
        {"domain *", "smtp-greeting-timeout 0", "smtp-greeting-timeout value too low"},
        {"domain *", "smtp-default-timeout 0s", "smtp-default-timeout value too low"},
        {"domain *", "SMTP-Data-Termination-Timeout 0m", "smtp-data-termination-timeout value too low"},
        {"domain *", "data-send-timeout 0", "data-send-timeout value too low"},
        {"kvss", "timeout 0", "timeout value too low"},
        {"gm-imprinter", "multiplexer-timeout 0s", "multiplexer-timeout value too low"},
        {"", "name-query-timeout 0", "timeout too short"},
        {"domain *", "smtp-data-termination-timeout 1s", ""},
        {"domain *", "connect-timeout 0", ""},
        {"domain *", "rate-limit-max-wait 0", ""},
        {"kvss", "timeout 1", ""},
        {"gm-imprinter", "multiplexer-timeout 1s", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.block) + ": " + c.line);
        reset();
        const std::string block(c.block);
        // The end tag carries only the word before the first blank, so "domain *" is closed by
        // </domain>. For a block without a blank, find() returns npos and substr() keeps the whole
        // name.
        const std::string text = block.empty() ? std::string(c.line) + "\n"
                                               : "<" + block + ">\n" + c.line + "\n</" +
                                                     block.substr(0, block.find(' ')) + ">\n";
        EXPECT_EQ(*c.error ? error(block.empty() ? 1 : 2, c.error) : "", read(text));
    }
}

TEST_F(ParserHandlerTest, AddressErrorsBecomeConfigurationErrors)
{
    // The expected text is taken from the exception itself, so the test checks how the handler
    // passes it on and doesn't depend on its wording.
    std::string expected;
    try {
        EmailAddress::checkValidDomain(SSTR("bad_host"));
    } catch (const EmailAddressException& e) {
        expected = str(e.getMessage());
    }
    // If checkValidDomain() had accepted the name, expected would still be empty and the
    // comparisons below would prove nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(error(2, expected), read("<monitor>\nnotify-from me@bad_host\n</monitor>\n"));
    reset();
    EXPECT_EQ(error(2, expected),
              read("<virtual-mta v9>\nauto-cold-virtual-mta 10.0.0.1 bad_host\n</virtual-mta>\n"));
}

TEST_F(ParserHandlerTest, ColdAndPoolNamesAreCheckedAsVirtualMtaReferences)
{
    // The read succeeds although "missing" is not defined, because references are only recorded
    // while reading. A virtual MTA may therefore be named before its own block appears.
    ASSERT_EQ("", read("<virtual-mta v1>\n"
                       "cold-virtual-mta missing\n"
                       "</virtual-mta>\n"
                       "<virtual-mta-pool p>\n"
                       "virtual-mta v1\n"
                       "</virtual-mta-pool>\n"));
    // With v1 known, the pool's member resolves and only the cold name is left to fail.
    names->put(SSTR("v1"), Ptr<Object>(new StringObject(SSTR("v1"))));
    try {
        handler->getReadContext().checker->check();
        FAIL();
    } catch (const ConfigurationException& e) {
        EXPECT_EQ("Error in " + place(2) + ": no such vmta \"missing\" defined", str(e.getMessage()));
    }
}

TEST_F(ParserHandlerTest, TopLevelLines)
{
    // include at top level is the reader's; domain-macro goes to the table;
    // anything else to the global directives.
    dir.write("inc", "<virtual-mta inc1>\ninclude x\n</virtual-mta>\n");
    EXPECT_EQ(parseError(1, "unknown directive \"no-such-thing\""), read("no-such-thing 1\n"));
    reset();
    const std::string got = read("include " + dir.root + "/inc\n");
    // Inside a block, include reaches the virtual MTA, which refuses it.
    EXPECT_NE(std::string::npos, got.find("line 2 of " + dir.root + "/inc")) << got;
    EXPECT_NE(std::string::npos, got.find("unknown directive")) << got;
}

}  // namespace
