/*
 * Tests the passes that complete a configuration after its directives have been read: they fill in
 * defaults, derive header sets, local domains, listeners and aliases, and refuse settings that
 * contradict each other. Most tests set a few directives on a fresh OvConfig, call one static pass
 * and compare either the resulting state or the refusal text from thrownText. The fixture supplies
 * a temporary directory, a real file system and three local addresses. A second fixture builds on
 * it for virtual MTAs, whose pass also needs domain maps and a finished macro table.
 */
#include "config/OvConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "config/AccountingFileConfig.h"
#include "config/ArgListFixture.h"
#include "config/ConfigReaderFixture.h"
#include "config/DomainMacroTable.h"
#include "config/QueueSettingsBuilder.h"
#include "config/ResourceLender.h"
#include "support/ThrownText.h"

namespace {

using argfix::str;
using Strings = std::vector<std::string>;

// Returns the members sorted, so that the expectations don't depend on the set's iteration order.
Strings members(Ptr<StringSet> set)
{
    Strings out;
    for (Ptr<Iterator<String>> it = set->iterator(); it->hasNext();)
        out.push_back(str(it->next()));
    std::sort(out.begin(), out.end());
    return out;
}

class FinishPasses : public ::testing::Test {
protected:
    // The three addresses are added by hand so that the results do not depend on the machine's own
    // interfaces. They reappear below as address literals, listener addresses and source hosts.
    FinishPasses() : files(new RealFileSystem()), sink(new argfix::RecordingSink())
    {
        config = new OvConfig(StringDsc((dir.root + "/").c_str()), files);
        context.fileSystem = files;
        config->addLocalAddress(IpAddress(SSTR("10.0.0.1")));
        config->addLocalAddress(IpAddress(SSTR("10.0.0.2")));
        config->addLocalAddress(IpAddress(SSTR("10.0.0.3")));
    }

    // Sends a directive through the normal entry point with a new checker each time, so references
    // from one line are never checked against another. Warnings all go to the fixture's sink.
    void set(const char* name, std::initializer_list<const char*> values)
    {
        ArgList args;
        argfix::appendValues(args, values);
        config->set(StringDsc(name), args, context, Ptr<CfgChecker>(new argfix::RecordingChecker()), sink);
    }
    // Static, so the file system has to be passed in; settings such as move-to are given it along
    // with their value.
    static void setOn(Ptr<AccountingFileConfig> output, const char* name, std::initializer_list<const char*> values,
                      Ptr<FileSystem> files)
    {
        ArgList args;
        argfix::appendValues(args, values);
        output->set(StringDsc(name), args, files);
    }
    // The map is keyed by the File object, and the same object is given to the output.
    Ptr<AccountingFileConfig> addOutput(const std::string& name)
    {
        Ptr<File> file = files->newFile(StringDsc((dir.root + "/" + name).c_str()));
        Ptr<AccountingFileConfig> output(new AccountingFileConfig(file));
        config->getAccountingFiles()->put(Ptr<Object>(file), Ptr<Object>(output));
        return output;
    }
    std::string resolv(const std::string& content) { return dir.write("resolv.conf", content); }
    std::string finishDomains(const std::string& resolvPath)
    {
        // Passes the length along with the characters and returns an empty text when the pass
        // succeeds, so a test can compare directly with "".
        return thrownText([&] { OvConfig::finishLocalDomains(config, CString(resolvPath.c_str(), int32_t(resolvPath.size()))); });
    }

    // Declared first and therefore destroyed last, so the directory outlives the configuration and
    // the file objects that point into it.
    ConfigDir dir;
    Ptr<FileSystem> files;
    Ptr<OvConfig> config;
    OvConfig::ReadContext context;
    Ptr<argfix::RecordingSink> sink;
};

// --- logging and accounting ------------------------------------------------

TEST_F(FinishPasses, LoggingNeedsAFileAndDefaultsTheRotation)
{
    // Called before any directive: without a log file the pass must stop here and not pick a
    // default.
    EXPECT_EQ("CE No logging file specified", thrownText([&] { OvConfig::finishLoggingAndAccounting(config); }));
    set("log-file", {"orvn.log"});
    OvConfig::finishLoggingAndAccounting(config);
    // An unset log rotation becomes 0. Running the pass again after the directive must then keep
    // the configured 5.
    EXPECT_EQ(0, config->getLogRotate());

    set("log-rotate", {"5"});
    OvConfig::finishLoggingAndAccounting(config);
    EXPECT_EQ(5, config->getLogRotate());
}

TEST_F(FinishPasses, AccountingRotationAndMoveTo)
{
    set("log-file", {"orvn.log"});
    std::filesystem::create_directories(dir.root + "/moved");
    std::string moved = dir.root + "/moved";

    // The outputs cover the combinations that matter: no move-to, move-to with the count unset,
    // move-to with an explicit 0, and a world-readable file without move-to.
    Ptr<AccountingFileConfig> plain = AccountingFileConfig::newBinaryOutput();
    plain->setFile(files->newFile(StringDsc((dir.root + "/plain.bin").c_str())));
    config->getAccountingFiles()->put(Ptr<Object>(plain->getFile()), Ptr<Object>(plain));
    Ptr<AccountingFileConfig> movedUnset = AccountingFileConfig::newBinaryOutput();
    movedUnset->setFile(files->newFile(StringDsc((dir.root + "/moved.bin").c_str())));
    setOn(movedUnset, "move-to", {moved.c_str()}, files);
    config->getAccountingFiles()->put(Ptr<Object>(movedUnset->getFile()), Ptr<Object>(movedUnset));
    Ptr<AccountingFileConfig> movedZero = addOutput("zero.csv");
    setOn(movedZero, "move-to", {moved.c_str()}, files);
    movedZero->setRotateCount(0);
    Ptr<AccountingFileConfig> readable = addOutput("open.csv");
    setOn(readable, "world-readable", {"yes"}, files);

    OvConfig::finishLoggingAndAccounting(config);
    // An unset rotate count becomes 8 for an ordinary output but 0 for one that is moved away,
    // because moving and rotating the same file exclude each other.
    EXPECT_EQ(8u, plain->getRotateCount());
    EXPECT_EQ(0u, movedUnset->getRotateCount());
    EXPECT_EQ(0u, movedZero->getRotateCount());
    // Compares pointers, not values: the output must hold the configuration's own permission
    // object, with 0644 for a world-readable file and 0640 otherwise.
    EXPECT_EQ(config->getMode0640().get(), plain->getPermissions().get());
    EXPECT_EQ(config->getMode0644().get(), readable->getPermissions().get());

    // Changing only this count and repeating the pass shows that an explicit 0 was fine and that
    // the first other value is refused.
    movedZero->setRotateCount(1);
    EXPECT_EQ("CE File " + dir.root + "/zero.csv" +
                  ": rotation must not be configured (or must be 0) when having the file moved",
              thrownText([&] { OvConfig::finishLoggingAndAccounting(config); }));
}

TEST_F(FinishPasses, MoveToOnAnotherFileSystemOrMissingIsRefused)
{
    set("log-file", {"orvn.log"});
    // The device number of the temporary directory is the reference. A directory with a different
    // number lies on another file system, which is what the pass has to refuse.
    struct stat here {};
    ASSERT_EQ(0, ::stat(dir.root.c_str(), &here));
    std::string other;
    // Takes the first of these directories that exists on another device. If the machine has none,
    // the first half of the test is skipped instead of failing.
    for (const char* candidate : {"/proc", "/dev", "/sys", "/dev/shm", "/run"}) {
        struct stat st {};
        if (::stat(candidate, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev != here.st_dev) {
            other = candidate;
            break;
        }
    }
    Ptr<AccountingFileConfig> output = addOutput("acct.csv");
    if (!other.empty()) {
        setOn(output, "move-to", {other.c_str()}, files);
        EXPECT_EQ("CE File " + dir.root + "/acct.csv" +
                      ": move-to directory must be in the same file system/volume as the file",
                  thrownText([&] { OvConfig::finishLoggingAndAccounting(config); }));
    }

    // The directory exists while the directive is set and is removed only afterwards, so the
    // refusal has to come from the pass and not from the directive.
    std::filesystem::create_directories(dir.root + "/gone");
    setOn(output, "move-to", {(dir.root + "/gone").c_str()}, files);
    std::filesystem::remove(dir.root + "/gone");
    std::string text = thrownText([&] { OvConfig::finishLoggingAndAccounting(config); });
    // Only the prefix and the path are compared, because the rest of the message may come from the
    // system.
    EXPECT_EQ(0u, text.find("CE ")) << text;
    EXPECT_NE(std::string::npos, text.find(dir.root + "/gone")) << text;
}

TEST_F(FinishPasses, RecordFieldsChooseTheHeaderSets)
{
    set("log-file", {"orvn.log"});
    // Each record type gets a header name of its own, so a header that lands in the wrong set
    // shows up in the comparison. The prefix is recognised in any case, as "HEADER_X-Queue" shows.
    Ptr<AccountingFileConfig> output = addOutput("acct.csv");
    setOn(output, "record-fields", {"r", "timeLogged,header_X-Receipt"}, files);
    setOn(output, "record-fields", {"d", "timeLogged,header_X-Delivery"}, files);
    setOn(output, "record-fields", {"t", "timeLogged,HEADER_X-Queue"}, files);
    setOn(output, "record-fields", {"rb", "timeLogged,header_X-Bounce"}, files);
    setOn(output, "record-fields", {"f", "timeLogged,header_X-Fbl,arf_Feedback-Type"}, files);
    // A second output: "rs" feeds the bounce processor, "b" and "tq" the
    // delivery set (a header named twice is held once), "arf_" outside "f"
    // nowhere (the output's own set() refuses some of these; the pass
    // must not depend on it).
    Ptr<AccountingFileConfig> second = addOutput("second.csv");
    setOn(second, "record-fields", {"rs", "header_X-Status"}, files);
    setOn(second, "record-fields", {"f", "timeLogged"}, files);  // no default header fields
    // This list and the next go straight into the output's field map, past the checks in its set
    // call.
    Ptr<LinkedList> queueFields(new LinkedList());
    queueFields->addLast(Ptr<Object>(new StringObject(StringDsc("header_X-Tq"))));
    second->getRecordFields()->put(StringDsc("tq"), Ptr<Object>(queueFields));
    Ptr<LinkedList> bounceFields(new LinkedList());
    bounceFields->addLast(Ptr<Object>(new StringObject(StringDsc("header_x-delivery"))));
    bounceFields->addLast(Ptr<Object>(new StringObject(StringDsc("ARF_Source-IP"))));
    second->getRecordFields()->put(StringDsc("b"), Ptr<Object>(bounceFields));

    OvConfig::finishLoggingAndAccounting(config);
    EXPECT_EQ(Strings({"X-Receipt"}), members(config->getReceiptHeaders()));
    // Types "d", "t", "tq" and "b" share this set. "header_x-delivery" from the second output adds
    // nothing beside "X-Delivery", because names are compared without regard to case.
    EXPECT_EQ(Strings({"X-Delivery", "X-Queue", "X-Tq"}), members(config->getDeliveryHeaders()));
    EXPECT_EQ(Strings({"X-Bounce", "X-Status"}), members(config->getBounceProcessorConfig()->getHeaderNames()));
    // The "header_" and "arf_" fields of type "f" are kept apart: the first are headers of the
    // message, the second fields of the report. "Source-IP" was named under "b" and must appear in
    // neither.
    EXPECT_EQ(Strings({"X-Fbl"}), members(config->getFblProcessorConfig()->getHeaderNames()));
    EXPECT_EQ(Strings({"Feedback-Type"}), members(config->getFblProcessorConfig()->getReportFieldNames()));
}

// --- local domains -----------------------------------------------------------

TEST_F(FinishPasses, ShortHostNameTakesTheSuffix)
{
    // Sets the name directly, the way a short system host name would arrive, with no host-name
    // directive involved.
    config->setHostName(StringDsc("mx"));
    set("domain-suffix", {"example.com"});
    set("name-server", {"192.0.2.53"});
    EXPECT_EQ("", finishDomains(resolv("nameserver 192.0.2.1\n")));
    EXPECT_EQ("mx.example.com", str(config->getHostName()));
    // The local domains are made up of the completed host name, "localhost" with and without the
    // suffix, and a bracketed literal for each local address.
    for (const char* domain : {"mx.example.com", "localhost.example.com", "localhost", "[10.0.0.1]", "[10.0.0.3]"})
        EXPECT_TRUE(config->localDomains()->contains(StringDsc(domain))) << domain;
    ASSERT_EQ(1, config->getNameServers().Count());
    EXPECT_EQ("192.0.2.53", str(config->getNameServers().First()->address.toString()));
}

TEST_F(FinishPasses, SystemNameServersAndUnqualifiedHost)
{
    set("host-name", {"mx.example.org"});
    EXPECT_EQ("", finishDomains(resolv("nameserver 192.0.2.1\nnameserver 192.0.2.2\n")));
    // Without a name-server directive, the servers come from the resolver file in the order of its
    // lines.
    ASSERT_EQ(2, config->getNameServers().Count());
    EXPECT_EQ("192.0.2.2", str(config->getNameServers().Last()->address.toString()));

    // A fresh configuration with no suffix, and a resolver file that names no domain either, so
    // nothing can complete "mx". The first configuration can't be reused because its host name is
    // already qualified.
    Ptr<OvConfig> other(new OvConfig(StringDsc((dir.root + "/").c_str()), files));
    other->setHostName(StringDsc("mx"));
    config = other;
    EXPECT_EQ("CE Error: host name \"mx\" is not fully qualified, please configure 'host-name' and/or "
              "'domain-suffix'.",
              finishDomains(resolv("nameserver 192.0.2.1\n")));
}

TEST_F(FinishPasses, MalformedHostNameIsRefused)
{
    set("name-server", {"192.0.2.53"});
    // The name contains dots, so it is not treated as short. The domain check refuses it, and the
    // pass puts its own prefix before that message.
    config->setHostName(StringDsc("mx..example.com"));
    EXPECT_EQ("CE Error initializing host name: Error in \"mx..example.com\": two dots with no domain element "
              "in between",
              finishDomains(resolv("nameserver 192.0.2.1\n")));
}

TEST_F(FinishPasses, IPv6OnlyResolverFileFailsOnlyWithoutConfiguredServers)
{
    set("host-name", {"mx.example.com"});
    // One file serves both halves of the test. With no configured server the IPv6 entry is fatal,
    // since no usable server is left.
    std::string path = resolv("domain example.net\nnameserver 2001:db8::1\n");
    EXPECT_EQ("CE Error loading DNS configuration: Error parsing IP address \"2001:db8::1\": syntax error",
              finishDomains(path));

    set("name-server", {"192.0.2.53"});
    Ptr<argfix::RecordingSink> warnings(new argfix::RecordingSink());
    // With a server configured, the same entry only produces a warning in the sink passed as third
    // argument, and the pass goes on.
    OvConfig::finishLocalDomains(config, CString(path.c_str(), int32_t(path.size())), warnings);
    EXPECT_EQ(Strings({"resolver configuration: skipping nameserver \"2001:db8::1\": not an IPv4 address"}),
              warnings->lines);
    ASSERT_EQ(1, config->getNameServers().Count());
    // The rest of the file still counts: its domain line supplies the suffix even though its name
    // server was skipped.
    EXPECT_EQ("example.net", str(config->getDomainSuffix()));
}

TEST_F(FinishPasses, UnreadableResolverConfigurationIsRefused)
{
    set("host-name", {"mx.example.com"});
    set("domain-suffix", {"example.com"});
    set("name-server", {"192.0.2.53"});
    // Host name, suffix and server are all configured, so the file could add nothing needed, yet a
    // missing file is still an error.
    std::string text = finishDomains(dir.root + "/no-such-resolv.conf");
    EXPECT_EQ(0u, text.find("CE Error loading DNS configuration: ")) << text;
}

// --- processing queues -----------------------------------------------------

TEST_F(FinishPasses, ProcessingQueueSettingsAreForced)
{
    // Mixes values that a processing queue must not take over, such as signing, a rate limit and a
    // redirect, with maxSmtpOut, which it should inherit.
    Ptr<QueueSettingsObject> defaults(new QueueSettingsObject());
    defaults->dkimSign.set(true);
    defaults->maxMsgRate.set(String("10/h"));
    defaults->queueTo.set(String("elsewhere"));
    defaults->maxSmtpOut.set(77);
    Ptr<QueueSettingsObject> bounce(new QueueSettingsObject());
    // The order matters here: the first call merges the defaults, including the "10/h" rate, and
    // the second then overwrites the rates with "unlimited".
    OvConfig::adjustProcessingQueue(bounce, SSTR("bounce-processor"), defaults);
    OvConfig::setUnlimitedRates(bounce);
    EXPECT_EQ(QueueSettings::TYPE_BOUNCE_PROCESSOR, bounce->type.value);
    EXPECT_FALSE(bounce->dkimSign.value);
    EXPECT_FALSE(bounce->dkSign.value);
    EXPECT_EQ("", str(bounce->queueTo.value));
    EXPECT_FALSE(bounce->removeSenderHeader.value);
    // The flag shows that false was set on purpose and is not just the built-in default, so a
    // later merge can tell the two apart.
    EXPECT_FALSE(bounce->removeSenderHeader.isDefault);
    EXPECT_EQ("unlimited", str(bounce->maxMsgRate.value));
    EXPECT_EQ(77, bounce->maxSmtpOut.value);
    // A value taken from the defaults is marked as inherited, unlike the forced ones.
    EXPECT_TRUE(bounce->maxSmtpOut.isInherited);

    Ptr<QueueSettingsObject> imprinter(new QueueSettingsObject());
    // Null defaults are allowed, and then only the forced values are applied. For this queue type
    // removeSenderHeader stays untouched, in contrast to the bounce queue above.
    OvConfig::adjustProcessingQueue(imprinter, SSTR("gm-imprinter"), Ptr<QueueSettingsObject>());
    EXPECT_EQ(QueueSettings::TYPE_GM_IMPRINTER, imprinter->type.value);
    EXPECT_TRUE(imprinter->removeSenderHeader.isDefault);
}

// --- listeners, source groups, aliases -------------------------------------

TEST_F(FinishPasses, DefaultListenerAndIdenticalDummyPort)
{
    // With no listener configured the pass adds one on port 25, and its empty source marks that no
    // directive asked for it.
    OvConfig::finishSmtpListeners(config);
    ASSERT_EQ(1, config->getSmtpListeners().Count());
    EXPECT_EQ(25, config->getSmtpListeners().First()->address.getPort());
    EXPECT_EQ("", str(config->getSmtpListeners().First()->source));

    // Starts over with a new configuration, because the listener added above would otherwise still
    // be in the list. Port 0 then suppresses the default listener altogether.
    Ptr<OvConfig> none(new OvConfig(StringDsc((dir.root + "/").c_str()), files));
    config = none;
    config->addLocalAddress(IpAddress(SSTR("10.0.0.1")));
    set("smtp-port", {"0"});
    OvConfig::finishSmtpListeners(config);
    EXPECT_EQ(0, config->getSmtpListeners().Count());

    set("smtp-port", {"2525"});
    set("dummy-smtp-port", {"2525"});
    set("dummy-smtp-ip", {"10.0.0.1"});
    EXPECT_EQ("", thrownText([&] { OvConfig::finishSmtpListeners(config); }));
    set("smtp-ip", {"10.0.0.1"});
    // The same port alone was accepted above while no smtp-ip was set. The conflict needs address
    // and port to agree, and the smtp-ip line supplies the missing half.
    EXPECT_EQ("CE SMTP IP address/port are identical to dummy SMTP IP address/port (10.0.0.1:2525)",
              thrownText([&] { OvConfig::finishSmtpListeners(config); }));
}

TEST_F(FinishPasses, ReservedConnectionsMayNotExceedTheTotal)
{
    set("total-max-smtp-in", {"30"});
    // The reservations of all groups are added up: 10 and 20 just reach the total of 30 and pass,
    // and raising the second to 21 gives 31, one too many.
    Ptr<SourceGroup> a(new SourceGroup());
    a->set(SSTR("reserved-smtp-in"), SSTR("10"));
    Ptr<SourceGroup> b(new SourceGroup());
    b->set(SSTR("reserved-smtp-in"), SSTR("20"));
    config->getSourceGroups()->put(SSTR("a"), Ptr<Object>(a));
    config->getSourceGroups()->put(SSTR("b"), Ptr<Object>(b));
    EXPECT_EQ("", thrownText([&] { OvConfig::checkSourceSettings(config); }));
    b->set(SSTR("reserved-smtp-in"), SSTR("21"));
    EXPECT_EQ("CE Total reserved connections in reserved-smtp-in directives (31) exceeds total-max-smtp-in (30)",
              thrownText([&] { OvConfig::checkSourceSettings(config); }));
}

// finishAliases needs the host name among the local domains.
void finishAliasesOf(const Ptr<OvConfig>& config)
{
    // Set directly, so that the alias tests need neither finishLocalDomains nor a resolver file.
    config->setHostName(SSTR("mx.example.com"));
    config->addLocalDomain(SSTR("mx.example.com"));
    OvConfig::finishAliases(config);
}

TEST_F(FinishPasses, PostmasterAndAbuseAliases)
{
    set("postmaster", {"a@example.com"});
    set("postmaster", {"b@example.com"});
    finishAliasesOf(config);
    // The aliases are compared through the table's debug text, one "name = targets" line per
    // alias. The closing line break in the searched text ensures that no further target follows.
    std::string aliases = str(config->getAliasTable().dbgToString());
    EXPECT_NE(std::string::npos, aliases.find("postmaster = a@example.com, b@example.com\n")) << aliases;
    EXPECT_NE(std::string::npos, aliases.find("abuse = a@example.com, b@example.com\n")) << aliases;

    // The aliases file's own entries stay.
    Ptr<OvConfig> own(new OvConfig(StringDsc((dir.root + "/").c_str()), files));
    own->aliasTable().addAlias(SSTR("postmaster: admin@example.com"));
    own->aliasTable().addAlias(SSTR("abuse: desk@example.com"));
    ArgList args;
    argfix::appendValues(args, {"c@example.com"});
    own->set(SSTR("postmaster"), args, context, Ptr<CfgChecker>(new argfix::RecordingChecker()), sink);
    finishAliasesOf(own);
    aliases = str(own->getAliasTable().dbgToString());
    EXPECT_NE(std::string::npos, aliases.find("postmaster = admin@example.com\n")) << aliases;
    EXPECT_NE(std::string::npos, aliases.find("abuse = desk@example.com\n")) << aliases;

    // A mailbox list without postmaster and no postmaster alias: no abuse.
    Ptr<OvConfig> boxes(new OvConfig(StringDsc((dir.root + "/").c_str()), files));
    // Naming even one mailbox makes the list decide whether postmaster exists. Here it does not,
    // and an abuse alias would point to nobody.
    boxes->addMailbox(SSTR("someone"));
    finishAliasesOf(boxes);
    EXPECT_FALSE(boxes->getAliasTable().hasAlias(SSTR("abuse")));

    Ptr<OvConfig> withPostmaster(new OvConfig(StringDsc((dir.root + "/").c_str()), files));
    // The counterpart: postmaster is a real mailbox, so abuse can be aliased to it without any
    // postmaster directive.
    withPostmaster->addMailbox(SSTR("postmaster"));
    finishAliasesOf(withPostmaster);
    EXPECT_TRUE(withPostmaster->getAliasTable().hasAlias(SSTR("abuse")));

    // A mailbox list without postmaster, but postmaster made an alias by the
    // postmaster directive: abuse follows it.
    Ptr<OvConfig> aliased(new OvConfig(StringDsc((dir.root + "/").c_str()), files));
    aliased->addMailbox(SSTR("someone"));
    aliased->set(SSTR("postmaster"), args, context, Ptr<CfgChecker>(new argfix::RecordingChecker()), sink);
    finishAliasesOf(aliased);
    EXPECT_TRUE(aliased->getAliasTable().hasAlias(SSTR("abuse")));
}

TEST_F(FinishPasses, PostmasterThatCannotBeAnAliasIsRefused)
{
    // One address is no mailbox at all but a delivery to a program, the other has a malformed
    // domain. Both reasons come back behind the same prefix, so the user learns at which step the
    // setup stopped.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"|/usr/bin/prog", "CE Error setting up aliases: file delivery not supported"},
        {"a@bad..example.com",
         "CE Error setting up aliases: Error in \"bad..example.com\": two dots with no domain element in "
         "between"},
    };
    for (const auto& [address, expected] : cases) {
        // The postmaster directive checks its address; these come in behind it.
        config = new OvConfig(StringDsc((dir.root + "/").c_str()), files);
        config->getPostmasters()->addLast(Ptr<Object>(new StringObject(StringDsc(address))));
        // Calls the pass directly and not through the helper above. The address is refused while
        // the aliases are being set up, before the missing host name could matter.
        EXPECT_EQ(expected, thrownText([&] { OvConfig::finishAliases(config); })) << address;
    }
}

// --- virtual MTAs ------------------------------------------------------------

class VmtaPasses : public FinishPasses {
protected:
    // Runs after the base constructor, so the local addresses are already there. The macro table
    // is finished at once because the tests define no macros, and the domain maps and the pass
    // both use it.
    VmtaPasses()
    {
        config->setHostName(StringDsc("mta.example.com"));
        macros = new DomainMacroTable();
        macros->finish();
    }
    // Registers the virtual MTA before returning it, so a test can go on changing the object that
    // the configuration holds.
    Ptr<VirtualMta> define(const char* name)
    {
        Ptr<VirtualMta> vmta(new VirtualMta(StringDsc(name)));
        config->addVirtualMta(StringDsc(name), vmta);
        return vmta;
    }
    // Takes the local addresses from the current configuration, so a test that replaces config
    // must add its addresses before calling this.
    void vmtaSet(Ptr<VirtualMta> vmta, const char* name, std::initializer_list<const char*> values)
    {
        ArgList args;
        argfix::appendValues(args, values);
        vmta->set(StringDsc(name), args, config->getLocalAddresses(), sink, files);
    }
    // Adds an entry in the form that cold-virtual-mta lines leave behind for the pass. The flag
    // oldForm decides whether an explicit definition of the same virtual MTA is allowed beside it.
    void addAuto(const char* vmtaName, const char* coldName, const char* host, const char* address, bool oldForm)
    {
        Ptr<Object> key(new StringObject(StringDsc(vmtaName)));
        Ptr<Object> list = config->getColdVmtaLines()->get(key);
        // Several entries may belong to one virtual MTA, so the list is created on first use and
        // extended after that.
        if (!list) {
            list = Ptr<Object>(new LinkedList());
            config->getColdVmtaLines()->put(key, list);
        }
        Ptr<LinkedList>(list)->addLast(Ptr<Object>(new OvConfig::AutoVirtualMta(
            StringDsc(coldName), SMTPHost(StringDsc(host), IpAddress(StringDsc(address))), oldForm)));
    }
    void mainFile(Ptr<QueueSettingsBuilder> main)
    {
        Ptr<StringSet> none(new StringSet());
        // The defaults stay empty, so a queue value found later can only come from the main file's
        // builder or from the virtual MTA itself.
        Ptr<QueueSettingsBuilder> defaults(new QueueSettingsBuilder());
        config->setDomainMaps(defaults->getQueueSettings(none, macros), main->getQueueSettings(none, macros));
    }
    std::string finish()
    {
        return thrownText([&] { OvConfig::finishVmtaSettings(config, Ptr<Object>(macros)); });
    }

    Ptr<DomainMacroTable> macros;
};

TEST_F(VmtaPasses, AutomaticColdVmtaAndProcessingQueues)
{
    Ptr<QueueSettingsBuilder> main(new QueueSettingsBuilder());
    // The main file sets a limit that the forced settings don't touch. It should reach the bounce
    // queue of both virtual MTAs below.
    main->getEntry(StringDsc("{bounce}"))->maxSmtpOut.set(7);
    mainFile(main);
    Ptr<VirtualMta> v = define("V");
    // The virtual MTA's own entry asks for signing and a rate limit, which are values the pass has
    // to override for a processing queue.
    Ptr<QueueSettingsObject> ownBounce = v->findOrInsertQueueSettings(StringDsc("{bounce}"));
    ownBounce->dkimSign.set(true);
    ownBounce->maxMsgRate.set(String("5/h"));
    addAuto("V", "V-cold", "cold.example.com", "10.0.0.2", false);

    ASSERT_EQ("", finish());
    // Looked up in lower case but named "V-cold" as written, so lookups ignore case while the
    // spelling is kept.
    Ptr<VirtualMta> cold = config->getVirtualMta(StringDsc("v-cold"));
    ASSERT_TRUE(cold);
    EXPECT_EQ("V-cold", str(cold->getName()->getString()));
    EXPECT_TRUE(config->getVmtasOrPools()->get(StringDsc("V-cold")));
    // The queried address is not one of the virtual MTA's sources, so the answer is its general
    // host name. The automatic one has its own from the definition, while V has none and falls
    // back to the configuration's host name.
    EXPECT_EQ("cold.example.com", str(cold->getHostname(IpAddress(SSTR("255.255.255.255")))));
    List<IpAddrItem> addresses;
    cold->getIpAddresses(addresses);
    ASSERT_EQ(1, addresses.Count());
    EXPECT_EQ("10.0.0.2", str(addresses.First()->address.toString()));
    EXPECT_EQ("mta.example.com", str(v->getHostname(IpAddress(SSTR("255.255.255.255")))));

    // The pass must treat the virtual MTA it has just created like the one that was there before,
    // so both go through the same checks.
    for (Ptr<VirtualMta> vmta : {v, cold}) {
        QueueSettings bounce = vmta->getQueueSettings(StringDsc("{bounce}"));
        EXPECT_EQ(QueueSettings::TYPE_BOUNCE_PROCESSOR, bounce.type.value);
        EXPECT_FALSE(bounce.dkimSign.value);
        // For V this replaces its own "5/h". The limit of 7 below survives, which shows that only
        // the rates and the forced fields are overwritten, not the whole entry.
        EXPECT_EQ("unlimited", str(bounce.maxMsgRate.value));
        EXPECT_EQ("unlimited", str(bounce.backoffMaxMsgRate.value));
        EXPECT_EQ(7, bounce.maxSmtpOut.value);
        QueueSettings fbl = vmta->getQueueSettings(StringDsc("{feedbackLoop}"));
        EXPECT_EQ(QueueSettings::TYPE_FBL_PROCESSOR, fbl.type.value);
        EXPECT_EQ("unlimited", str(fbl.maxMsgRate.value));
        EXPECT_EQ(QueueSettings::TYPE_GM_IMPRINTER,
                  vmta->getQueueSettings(StringDsc("{vuRevirirer}")).type.value);
        QueueSettings signer = vmta->getQueueSettings(StringDsc("{kvssSigner}"));
        EXPECT_EQ(QueueSettings::TYPE_KVSS_SIGNER, signer.type.value);
        EXPECT_FALSE(signer.dkimSign.value);
        // Each virtual MTA has this configuration after the pass, although no directive asked for
        // it.
        EXPECT_TRUE(vmta->getVuRevirirerConfig());
    }
}

TEST_F(VmtaPasses, AutomaticDefinitionsAgainstExplicitOnes)
{
    struct Case {
        const char* what;
        bool oldForm;
        const char* explicitHost;                 // null: no explicit virtual MTA
        std::vector<const char*> explicitSources;  // smtp-source-host addresses
        bool pool;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"new form, explicit", false, "c.example.com", {"10.0.0.2"}, false,
         "CE Unable to auto-define virtual MTA \"V-cold\": it is already defined explicitly. Use "
         "\"cold-virtual-mta V-cold\" instead."},
        {"pool", true, nullptr, {}, true,
         "CE Unable to auto-define virtual MTA \"V-cold\": it is already defined as a pool"},
        {"old form, same host in other case", true, "C.Example.COM", {"10.0.0.2"}, false, ""},
        {"old form, other host", true, "d.example.com", {"10.0.0.2", "10.0.0.3"}, false,
         "CE Virtual MTA V-cold's host-name (d.example.com) differs from cold-virtual-mta definition"},
        {"old form, two addresses", true, "c.example.com", {"10.0.0.2", "10.0.0.3"}, false,
         "CE Virtual MTA V-cold's smtp-source-ip differs from cold-virtual-mta definition"},
        {"old form, other address", true, "c.example.com", {"10.0.0.3"}, false,
         "CE Virtual MTA V-cold's smtp-source-ip differs from cold-virtual-mta definition"},
        // No source of its own: the global smtp-source-host list (10.0.0.2)
        // must hold exactly the matched address.
        {"old form, global sources", true, "c.example.com", {}, false, ""},
    };
    // Each row gets a new configuration, because a pass that succeeds or fails may leave virtual
    // MTAs behind that would disturb the next row.
    for (const Case& c : cases) {
        config = new OvConfig(StringDsc((dir.root + "/").c_str()), files);
        config->addLocalAddress(IpAddress(SSTR("10.0.0.2")));
        config->addLocalAddress(IpAddress(SSTR("10.0.0.3")));
        config->setHostName(StringDsc("mta.example.com"));
        set("smtp-source-host", {"10.0.0.2", "mta.example.com"});
        define("V");
        if (c.explicitHost) {
            Ptr<VirtualMta> v = define("V-cold");
            vmtaSet(v, "host-name", {c.explicitHost});
            // Adds one source per address, so a row with two addresses ends up with two sources,
            // and the single matched address is no longer enough.
            for (const char* source : c.explicitSources)
                vmtaSet(v, "smtp-source-host", {source, c.explicitHost});
        }
        if (c.pool)
            config->addVirtualMtaPool(StringDsc("V-cold"), Ptr<VirtualMtaPool>(new VirtualMtaPool()));
        addAuto("V", "V-cold", "c.example.com", "10.0.0.2", c.oldForm);
        EXPECT_EQ(c.expected, finish()) << c.what;
    }
}

TEST_F(VmtaPasses, LaterOldFormEntryForTheSameVirtualMtaWins)
{
    // Runs both orders, since one alone would prove little: a mismatch in the first entry must be
    // forgotten, and a mismatch in the second must be reported even though the first one agreed.
    for (bool goodLast : {true, false}) {
        config = new OvConfig(StringDsc((dir.root + "/").c_str()), files);
        config->addLocalAddress(IpAddress(SSTR("10.0.0.2")));
        config->setHostName(StringDsc("mta.example.com"));
        define("A");
        define("B");
        // Defined explicitly, which the old form allows. Both A and B then refer to this same
        // object through their entries.
        Ptr<VirtualMta> cold = define("Shared-cold");
        vmtaSet(cold, "smtp-source-host", {"10.0.0.2", "c.example.com"});
        addAuto("A", "Shared-cold", goodLast ? "other.example.com" : "c.example.com", "10.0.0.2", true);
        addAuto("B", "Shared-cold", goodLast ? "c.example.com" : "other.example.com", "10.0.0.2", true);
        EXPECT_EQ(goodLast ? "" : "CE Virtual MTA Shared-cold's host-name (c.example.com) differs from "
                                  "cold-virtual-mta definition",
                  finish());
    }
}

TEST_F(VmtaPasses, ColdTableIsRebuiltOnTheVirtualMtasOwnNames)
{
    // The table below is filled with spellings that differ in case from these names, as directives
    // might write them.
    Ptr<VirtualMta> v = define("Main");
    Ptr<VirtualMta> cold = define("Main-Cold");
    Ptr<StringSet> names(new StringSet());
    names->add(StringDsc("main-COLD"));
    config->getColdVmtaTable()->put(Ptr<Object>(new StringObject(StringDsc("MAIN"))), Ptr<Object>(names));
    OvConfig::rebuildColdVmtaTableUsingVmtaNames(config);

    // The lookup uses the virtual MTA's own name and returns a list, although the table was filled
    // with a string set; the rebuild converts the members.
    Ptr<Object> found = config->getColdVmtas(v->getName());
    ASSERT_TRUE(found);
    Ptr<LinkedList> list(found);
    ASSERT_EQ(1, list->size());
    // Pointer equality is intended: the list must hold the cold virtual MTA's own name object, not
    // an equal string.
    EXPECT_EQ(cold->getName().get(), list->getFirst().get());
    // The entry under "MAIN" was replaced by the one under "Main" and does not remain beside it.
    EXPECT_EQ(1, config->getColdVmtaTable()->size());
}

TEST_F(VmtaPasses, PoolMembersMustBeVirtualMtas)
{
    define("real");
    define("other");
    Ptr<VirtualMtaPool> pool(new VirtualMtaPool());
    pool->addVirtualMta(StringDsc("real"));
    pool->addVirtualMta(StringDsc("other"));
    config->addVirtualMtaPool(StringDsc("P"), pool);
    // Checking walks over the members of a pool that is later used in rotation.
    EXPECT_EQ("", thrownText([&] { OvConfig::checkVmtaPoolMembers(config); }));
    // The check leaves the rotation at the first member.
    EXPECT_EQ("real", str(pool->getNextVirtualMta()->getString()));
    EXPECT_EQ("other", str(pool->getNextVirtualMta()->getString()));
    // The pool itself accepts a name that nobody defined, so only this pass can find the mistake.
    pool->addVirtualMta(StringDsc("ghost"));
    // A fallback for invalid virtual MTA names is configured, but it does not excuse an undefined
    // pool member.
    config->setInvalidVmtaFallback(StringDsc("P"));
    EXPECT_EQ("CE virtual-mta-pool P: \"ghost\" is not a virtual MTA",
              thrownText([&] { OvConfig::checkVmtaPoolMembers(config); }));
}

}  // namespace
