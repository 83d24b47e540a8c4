/*
 * Checks what a configuration object answers when fresh, which layer wins when several give a
 * value, and which exceptions bad names bring. The tests fill a new object by direct calls instead
 * of reading a configuration file, then compare its lookups with literal results. The fixture adds
 * helpers for virtual MTAs and pools, whose names resolve through the same object. Round-robin
 * lookups change state, so the order of calls inside a test decides the expected values. The
 * published configuration is static and outlives a test, so the test that uses it clears it at
 * both ends. A last test covers priority names.
 */
#include "config/OvConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "lang/Exception.h"

namespace {

// Copies exactly length characters and so does not depend on a terminating zero; the result also
// prints readably when an expectation fails.
std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

Ptr<OvConfig> newConfig()
{
    return Ptr<OvConfig>(new OvConfig("/etc/orvn/", Ptr<FileSystem>(new RealFileSystem())));
}

IpAddress ip(const char* text) { return IpAddress(StringDsc(text)); }

Ptr<StringObject> so(const char* text) { return Ptr<StringObject>(new StringObject(StringDsc(text))); }

// fill is a plain function pointer, so the lambdas passed in must not capture anything. It
// receives the object as a SourceSettings reference and sets just the values a test needs; the
// others stay at their defaults.
Ptr<SourceSettingsObject> source(void (*fill)(SourceSettings&))
{
    Ptr<SourceSettingsObject> s(new SourceSettingsObject());
    fill(*s);
    return s;
}

}  // namespace

TEST(OvConfigTest, ConstructorDefaults)
{
    Ptr<OvConfig> c = newConfig();
    // newConfig() passes the path with a trailing slash, and the directory object reports it
    // without one.
    EXPECT_EQ("/etc/orvn", str(c->getRootDirectory()->getPath()));
    // Compares pointers: until told otherwise, both getters hand out the same directory object.
    EXPECT_EQ(c->getRootDirectory().get(), c->getConfigDirectory().get());

    // One table with int64_t columns lets getters of different integer types share a single loop;
    // the name is printed with a failure, since the line number would be the same for every row.
    struct Int {
        const char* name;
        int64_t actual;
        int64_t expected;
    };
    const Int ints[] = {
        {"host-id", c->getHostId(), 0},
        {"max-name-queries", c->getMaxNameQueries(), 2048},
        {"name-query-timeout", c->getNameQueryTimeout(), 30},
        {"min-cache-ttl", c->getMinCacheTtl(), 0},
        {"max-cache-ttl", c->getMaxCacheTtl(), 86400},
        {"dummy-smtp-latency", c->getDummySmtpLatency(), 0},
        {"total-max-smtp-in", c->getTotalMaxSmtpIn(), 30},
        {"total-max-smtp-out", c->getTotalMaxSmtpOut(), 1200},
        {"total-max-dummy-smtp", c->getTotalMaxDummySmtp(), 800},
        {"total-max-cmd", c->getTotalMaxCmd(), 50},
        {"total-max-http", c->getTotalMaxHttp(), 50},
        {"total-max-pipe", c->getTotalMaxPipe(), 10},
        {"total-max-discard", c->getTotalMaxDiscard(), 50},
        {"total-max-file", c->getTotalMaxFile(), 10},
        {"total-max-gm-imprinter", c->getTotalMaxGmImprinter(), 100},
        {"total-max-kvss-signer", c->getTotalMaxKvssSigner(), 100},
        {"total-max-resolver", c->getTotalMaxResolver(), 4},
        {"total-max-bounce-processor", c->getTotalMaxBounceProcessor(), 10},
        {"total-max-feedback-loop-processor", c->getTotalMaxFeedbackLoopProcessor(), 10},
        {"smtp-in-priority", c->getSmtpInPriority().getLevel(), Priority::NORMAL},
        {"smtp-out-priority", c->getSmtpOutPriority().getLevel(), Priority::NORMAL},
        {"spool-init-priority", c->getSpoolInitPriority().getLevel(), Priority::NORMAL},
        {"spool-init-threads", c->getSpoolInitThreads(), -1},
        {"spool-max-recycled-files", c->getSpoolMaxRecycledFiles(), 1000},
        {"spool-max-recipients", c->getSpoolMaxRecipients(), -1},
        {"spool-min-free-space", c->getSpoolMinFreeSpace(), -1},
        {"thread-min-priority", c->getThreadMinPriority(), 15},
        {"thread-max-priority", c->getThreadMaxPriority(), 0},
        {"log-rotate", c->getLogRotate(), -1},
        {"pickup-retry-interval", c->getPickupRetryInterval(), 300},
        {"debug-log-stats-interval", c->getDebugLogStatsInterval(), 60},
        {"cold-vmta-save-interval", c->getColdVmtaSaveInterval(), 600},
        {"max-api-submit-backlog", c->getMaxApiSubmitBacklog(), 1000},
        {"smtp port", c->getSmtpAddress().getPort(), 25},
        {"dummy port", c->getDummySmtpAddress().getPort(), 0},
        {"http port", c->getHttpAddress().getPort(), 8080},
        {"smtp ip", c->getSmtpAddress().getAddress().address, 0},
        {"dummy ip", c->getDummySmtpAddress().getAddress().address, 0},
        {"http ip", c->getHttpAddress().getAddress().address, 0},
        {"mode 0660", c->getMode0660()->getMode(), 0660},
        {"mode 0770", c->getMode0770()->getMode(), 0770},
        {"mode 0640", c->getMode0640()->getMode(), 0640},
        {"mode 0644", c->getMode0644()->getMode(), 0644},
    };
    // EXPECT rather than ASSERT, so that one wrong default does not hide the rows after it.
    for (const Int& row : ints)
        EXPECT_EQ(row.expected, row.actual) << row.name;

    struct Flag {
        const char* name;
        bool actual;
        bool expected;
    };
    const Flag flags[] = {
        {"log-resolver-errors", c->getLogResolverErrors(), true},
        {"log-mismatched-packets", c->getLogMismatchedPackets(), false},
        {"discard-bad-mailers", c->getDiscardBadMailers(), true},
        {"use-multi-query-dispatcher", c->getUseMultiQueryDispatcher(), true},
        {"smtp-await-slot", c->getSmtpAwaitSlot(), false},
        {"relay-debug", c->getRelayDebug(), false},
        {"http-mgmt-debugging", c->getHttpMgmtDebugging(), false},
        {"http-log-requests", c->getHttpLogRequests(), false},
        {"http-log-data", c->getHttpLogData(), false},
        {"http-compress", c->getHttpCompress(), true},
        {"dummy-smtp-has-chunking", c->getDummySmtpHasChunking(), false},
        {"dummy-smtp-has-mailmerge", c->getDummySmtpHasMailmerge(), false},
        {"dummy-smtp-has-pipelining", c->getDummySmtpHasPipelining(), false},
        {"dummy-smtp-has-verp", c->getDummySmtpHasVerp(), false},
        {"dummy-smtp-has-submitter", c->getDummySmtpHasSubmitter(), false},
        {"dummy-smtp-update-stats", c->getDummySmtpUpdateStats(), true},
        {"dummy-smtp-await-slot", c->getDummySmtpAwaitSlot(), false},
        {"spool-delete-corrupted", c->getSpoolDeleteCorrupted(), false},
        {"spool-delete-unsupported", c->getSpoolDeleteUnsupported(), false},
        {"spool-log-errors", c->getSpoolLogErrors(), true},
        {"sync-msg-create", c->getSyncMsgCreate(), false},
        {"sync-msg-update", c->getSyncMsgUpdate(), false},
        {"run-as-root", c->getRunAsRoot(), true},
        {"thread-reuse", c->getThreadReuse(), true},
        {"thread-scope system", c->getThreadScopeSystem(), true},
        {"thread-use-realtime", c->getThreadUseRealtime(), false},
        {"log-auto-rotation", c->getLogAutoRotation(), true},
        {"log-sync", c->getLogSync(), true},
        {"acct-write-msgDlv", c->getAcctWriteMsgDlv(), true},
        {"acct-write-full-repDlv", c->getAcctWriteFullRepDlv(), false},
        {"acct-includes-reports", c->getAcctIncludesReports(), false},
        {"pickup-debug", c->getPickupDebug(), false},
        {"dont-seek", c->getDontSeek(), false},
        {"trace-alias-expansion", c->getTraceAliasExpansion(), false},
        {"smtp-reply-with-spool-id", c->getSmtpReplyWithSpoolId(), false},
        {"mailbox list configured", c->hasMailboxList(), false},
    };
    for (const Flag& row : flags)
        EXPECT_EQ(row.expected, row.actual) << row.name;

    EXPECT_EQ("/opt/orvn/", str(c->getCrashDir()));
    // Taking the addresses works because these getters return references to strings inside the
    // configuration; a getter changed to return by value would no longer compile here.
    for (const String* text : {&c->getHostName(), &c->getDomainSuffix(), &c->getUserString(), &c->getAuditLogDir(),
                               &c->getPickupDir(), &c->getBadMailDir(), &c->getNotifyFrom()})
        EXPECT_EQ(0, text->length);

    // The log file mode is the 0640 object itself.
    EXPECT_EQ(c->getMode0640().get(), c->getLogFileMode().get());
    EXPECT_TRUE(c->getLogFile().isNull());
    EXPECT_TRUE(c->getInvalidVmtaFallback().isNull());
    EXPECT_TRUE(c->getDefaultsMap().isNull());
    EXPECT_TRUE(c->getConfigMap().isNull());
    EXPECT_TRUE(c->getMxLimits().isNull());
    EXPECT_TRUE(c->getBounceCategoryPatterns().isNull());
    // Owned objects exist from the start and are distinct.
    ASSERT_TRUE(c->getBounceProcessorConfig() && c->getFblProcessorConfig());
    EXPECT_NE(c->getBounceProcessorConfig().get(), c->getFblProcessorConfig().get());
    EXPECT_TRUE(c->getBounceProcessorConfig()->addressList.isNull());
    EXPECT_TRUE(c->getVuRevirirerConfig() && c->getKvssConfig());
    EXPECT_NE(c->getReceiptHeaders().get(), c->getDeliveryHeaders().get());
    EXPECT_NE(c->getDeliveryHeaders().get(), c->getBinaryFileHeaders().get());
    for (Ptr<StringMap> map : {c->getVirtualMtas(), c->getVirtualMtaPools(), c->getVmtasOrPools(),
                               c->getPerVmtaMaxSmtpOut(), c->getNamedSources(), c->getPatternLists(),
                               c->getRewriteLists(), c->getSmtpPatternLists(), c->getSmtpUsers(),
                               c->getSourceGroups()}) {
        // Each map must exist even when nothing is configured, because callers go straight to its
        // methods; ASSERT keeps size() from being called on null.
        ASSERT_TRUE(map);
        EXPECT_EQ(0, map->size());
    }
    EXPECT_EQ(0, c->getAccountingFiles()->size());
    EXPECT_EQ(0, c->getColdVmtaTable()->size());
    EXPECT_EQ(0, c->getColdVmtaLines()->size());
    EXPECT_EQ(0, c->getPostmasters()->size());
    EXPECT_EQ(0, c->getDomainKeys().size());
    EXPECT_EQ(0, c->localDomains()->size());
    EXPECT_EQ(0, c->getMailboxes()->size());
    EXPECT_FALSE(c->hasAliases());
    // The counts are unsigned, so none can cancel another: a total of 0 means that each list is
    // empty.
    EXPECT_EQ(0u, c->getLocalAddresses().Count() + c->getNameServers().Count() + c->getSmtpListeners().Count() +
                      c->getRelayDomains().Count() + c->getHttpAccessList().Count() +
                      c->getSpoolLocations().Count() + c->getSourceRanges().Count() +
                      c->getSmtpSourceHosts().Count());
}

TEST(OvConfigTest, FreshObjectAnswersEmpty)
{
    Ptr<OvConfig> c = newConfig();
    // Lookups of unknown names and addresses answer null here instead of throwing; there is no
    // fallback virtual MTA set on a fresh object.
    EXPECT_TRUE(c->getVirtualMta("x").isNull());
    EXPECT_TRUE(c->getSpecificVirtualMta("x").isNull());
    EXPECT_TRUE(c->getVirtualMtaByAddress(ip("10.0.0.1")).isNull());
    EXPECT_TRUE(c->getSmtpUser("u").isNull());
    EXPECT_FALSE(c->isLocalDomain("example.com"));
    EXPECT_FALSE(c->isRelayDomain("example.com"));
    EXPECT_TRUE(c->isValidLocal(EmailAddress("anyone@example.com")));
    // With no access entries the answer is still a complete object: level none, with a range that
    // covers every IPv4 address.
    HttpAccess access = c->getHttpAccess(ip("192.0.2.7"));
    EXPECT_EQ(HttpAccess::LEVEL_NONE, access.level);
    EXPECT_EQ("0.0.0.0/0", str(access.range.toString()));
    QueueSettings q = c->getQueueSettings("example.com", "");
    // isDefault tells that no block has set the value, while value still holds the usable built-in
    // 20.
    EXPECT_TRUE(q.maxSmtpOut.isDefault);
    EXPECT_EQ(20, q.maxSmtpOut.value);
    SourceSettings s = c->getSourceSettings("", ip("192.0.2.7"));
    EXPECT_TRUE(s.maxMessageHops.isDefault);
    EXPECT_TRUE(s.logCommands.isDefault);
}

TEST(OvConfigTest, CurrentSnapshotIsKeptByItsHolder)
{
    // The published configuration is static, so an earlier test in the same process could have
    // left one behind.
    OvConfig::setCurrent(Ptr<const OvConfig>());
    EXPECT_TRUE(OvConfig::getCurrent().isNull());

    Ptr<OvConfig> a = newConfig();
    a->setHostName("a.example.com");
    OvConfig::setCurrent(a);
    Ptr<const OvConfig> held = OvConfig::getCurrent();
    EXPECT_EQ(a.get(), held.get());
    EXPECT_EQ(3, a->getRefCount());  // a, the published reference, held

    Ptr<OvConfig> b = newConfig();
    b->setHostName("b.example.com");
    OvConfig::setCurrent(b);
    EXPECT_EQ(2, a->getRefCount());  // the published reference is gone
    EXPECT_EQ("a.example.com", str(held->getHostName()));
    EXPECT_EQ("b.example.com", str(OvConfig::getCurrent()->getHostName()));

    // A goes with its last holder.
    Ptr<StringSet> partOfA = a->localDomains();
    // Only held keeps the first configuration alive from here on, so the count must not change
    // yet.
    a = nullptr;
    EXPECT_EQ(2, partOfA->getRefCount());
    held = nullptr;
    EXPECT_EQ(1, partOfA->getRefCount());

    // Republishing the current object keeps it alive.
    OvConfig::setCurrent(OvConfig::getCurrent());
    EXPECT_EQ(2, b->getRefCount());

    OvConfig::setCurrent(Ptr<const OvConfig>());
    EXPECT_TRUE(OvConfig::getCurrent().isNull());
    EXPECT_EQ(1, b->getRefCount());
}

TEST(OvConfigTest, QueueSettingsPrecedence)
{
    Ptr<OvConfig> c = newConfig();
    // Builds a pattern map from literal pairs. Each value is converted to Ptr<Object> because the
    // map stores plain objects.
    auto map = [](std::initializer_list<std::pair<const char*, Ptr<QueueSettingsObject>>> entries) {
        Ptr<DomainPatternMap> m(new DomainPatternMap());
        for (const auto& e : entries)
            m->insert(DomainPattern(StringDsc(e.first)), Ptr<Object>(e.second));
        return m;
    };
    Ptr<QueueSettingsObject> cfgSpecific(new QueueSettingsObject());
    // The blocks set different values for the same settings, so each number in the results shows
    // which block it came from: 7 and 4 from config, 9 and 11 from the defaults.
    cfgSpecific->maxSmtpOut.set(7);
    Ptr<QueueSettingsObject> cfgStar(new QueueSettingsObject());
    cfgStar->minSmtpOut.set(4);
    Ptr<QueueSettingsObject> defStar(new QueueSettingsObject());
    defStar->minSmtpOut.set(9);
    defStar->maxRcptPerMessage.set(11);
    // The first map holds the defaults and the second the configuration proper, which is asked
    // first. Swapping them would give 9 instead of 4 for other.org below.
    c->setDomainMaps(map({{"*", defStar}}), map({{"example.com", cfgSpecific}, {"*", cfgStar}}));

    Ptr<VirtualMta> v(new VirtualMta("Mta1"));
    // The virtual MTA's block is filled through the textual setter, with "3" as an argument,
    // unlike the blocks above that set their fields directly.
    Ptr<QueueSettingsObject> own = v->findOrInsertQueueSettings("*");
    ArgList three;
    three.append("", "3");
    own->set("max-smtp-out", three, nullptr, nullptr);
    Ptr<DomainMacroTable> macros(new DomainMacroTable());
    // The macro table is finished before it is handed to finishQueueSettings(). Both the table and
    // the name set are empty, so no macros take part in this test.
    macros->finish();
    v->finishQueueSettings(Ptr<StringSet>(new StringSet()), macros);
    c->addVirtualMta("Mta1", v);
    Ptr<VirtualMtaPool> pool(new VirtualMtaPool());
    pool->addVirtualMta("Mta1");
    c->addVirtualMtaPool("pool", pool);

    // The virtual MTA's own "*" block wins over config's specific block.
    QueueSettings viaVmta = c->getQueueSettings("example.com", "mta1");
    EXPECT_EQ(3, viaVmta.maxSmtpOut.value);
    EXPECT_EQ(11, viaVmta.maxRcptPerMessage.value);
    // Only the first matching entry of config takes part.
    EXPECT_EQ(9, viaVmta.minSmtpOut.value);
    // An empty name, a pool and an unknown name all add no virtual MTA layer. The pool is not
    // replaced by its member Mta1, or the result would be 3 instead of 7.
    for (const char* name : {"", "pool", "unknown"}) {
        QueueSettings q = c->getQueueSettings("example.com", name);
        EXPECT_EQ(7, q.maxSmtpOut.value) << name;
        EXPECT_EQ(11, q.maxRcptPerMessage.value) << name;
    }
    QueueSettings other = c->getQueueSettings("other.org", "");
    // Neither "*" block sets max-smtp-out, so the built-in 20 is left.
    EXPECT_EQ(20, other.maxSmtpOut.value);
    EXPECT_EQ(4, other.minSmtpOut.value);  // config before config-defaults
    EXPECT_EQ(11, other.maxRcptPerMessage.value);

    // Virtual MTAs and pools share one set of names that ignores case, so a clash is refused in
    // both directions: "POOL" against the pool, then "mta1" against the virtual MTA.
    EXPECT_THROW(c->addVirtualMta("POOL", v), ConfigurationException);
    try {
        c->addVirtualMtaPool("mta1", pool);
        // Reached only when nothing was thrown. The try block is used instead of EXPECT_THROW
        // because the message is checked as well.
        ADD_FAILURE();
    } catch (const ConfigurationException& e) {
        EXPECT_EQ("a virtual MTA or pool already exists with the same name", str(e.getMessage()));
    }
}

TEST(OvConfigTest, SourceSettings)
{
    Ptr<OvConfig> c = newConfig();
    c->addNamedSource("Named", source([](SourceSettings& s) { s.logCommands.set(true); }));
    c->addSourceRange(CIDR(StringDsc("10.0.0.0/8")), source([](SourceSettings& s) {
                          s.logData.set(true);
                          s.logCommands.set(false);
                      }));
    c->addSourceRange(CIDR(StringDsc("10.1.0.0/16")), source([](SourceSettings& s) {
                          s.logData.set(false);
                          s.maxMessageHops.set(5u);
                      }));

    EXPECT_TRUE(c->getSourceSettings("NAMED").logCommands.value);
    // Every holding range takes part; the one read first wins per setting.
    SourceSettings both = c->getSourceSettings("", ip("10.1.2.3"));
    EXPECT_TRUE(both.logData.value);
    EXPECT_FALSE(both.logCommands.value);
    EXPECT_EQ(5u, both.maxMessageHops.value);
    // A named source wins over every range.
    SourceSettings named = c->getSourceSettings("named", ip("10.1.2.3"));
    EXPECT_TRUE(named.logCommands.value);
    EXPECT_TRUE(named.logData.value);
    SourceSettings outside = c->getSourceSettings("", ip("192.0.2.1"));
    EXPECT_TRUE(outside.logData.isDefault && outside.maxMessageHops.isDefault);

    // Runs both overloads. An unknown name throws even when the address lies in a configured
    // range, whereas an empty name, as used above, just means that no named source applies.
    for (int form = 0; form < 2; ++form) {
        try {
            if (form == 0)
                c->getSourceSettings("Nope");
            else
                c->getSourceSettings("Nope", ip("10.1.2.3"));
            ADD_FAILURE();
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ("Requested \"Nope\" source settings does not exist", str(e.getMessage()));
        }
    }
}

TEST(OvConfigTest, AccessDomainsMailboxesUsers)
{
    Ptr<OvConfig> c = newConfig();
    c->addHttpAccess(HttpAccess("10.0.0.0/8", "monitor"));
    c->addHttpAccess(HttpAccess("0.0.0.0/0", "admin"));
    EXPECT_EQ(HttpAccess::LEVEL_MONITOR, c->getHttpAccess(ip("10.9.9.9")).level);
    EXPECT_EQ(HttpAccess::LEVEL_ADMIN, c->getHttpAccess(ip("192.0.2.1")).level);

    // Stored in mixed case and found in lower case: domain names are compared without regard to
    // case.
    c->addLocalDomain("Example.COM");
    EXPECT_TRUE(c->isLocalDomain("example.com"));
    // The pattern "*.relay.org" needs a label in front of the dot, so a.relay.org matches and
    // relay.org itself does not.
    c->addRelayDomain(DomainPattern(StringDsc("*.relay.org")));
    c->addRelayDomain(DomainPattern(StringDsc("exact.net")));
    EXPECT_TRUE(c->isRelayDomain("a.relay.org"));
    EXPECT_TRUE(c->isRelayDomain("exact.net"));
    EXPECT_FALSE(c->isRelayDomain("relay.org"));
    EXPECT_FALSE(c->isRelayDomain("other.net"));

    c->aliasTable().addAlias("alias: x@y.com");
    // finishTable() receives the set of local domains, so host.example, the name passed along with
    // it, is added beforehand.
    c->addLocalDomain("host.example");
    c->aliasTable().finishTable(SSTR("host.example"), Ptr<StringSet const>(c->localDomains()));
    EXPECT_TRUE(c->hasAliases());
    // Without a mailbox list every address is valid.
    EXPECT_TRUE(c->isValidLocal(EmailAddress("nobody@example.com")));
    // The first mailbox switches checking on: the same nobody address that was valid a moment ago
    // is refused below. A mailbox matches in any case, and an alias counts as valid without being
    // in the list.
    c->addMailbox("Postmaster");
    EXPECT_TRUE(c->isValidLocal(EmailAddress("postmaster@example.com")));
    EXPECT_TRUE(c->isValidLocal(EmailAddress("alias@example.com")));
    EXPECT_FALSE(c->isValidLocal(EmailAddress("nobody@example.com")));
    EXPECT_TRUE(c->getAlias(EmailAddress("alias@example.com")));
    EXPECT_TRUE(c->getAlias(EmailAddress("nobody@example.com")).isNull());

    Ptr<SmtpUser> user(new SmtpUser("secret", ""));
    c->addSmtpUser("Alice", user);
    // The user is the very object that was added, not a copy, and the name lookup ignores case.
    EXPECT_EQ(user.get(), c->getSmtpUser("ALICE").get());
    EXPECT_TRUE(c->getSmtpUser("bob").isNull());
}

// Gives each test a fresh configuration with a global host name and three local addresses. The
// helpers vmta() and pool() add to that configuration right away, so a test calls them in the
// order in which it wants the entries to exist.
class OvConfigVmtaTest : public ::testing::Test {
protected:
    OvConfigVmtaTest() : local(true, true), c(newConfig())
    {
        for (const char* a : {"192.0.2.1", "192.0.2.2", "192.0.2.3"})
            local.Append(new IpAddrItem(ip(a)));
        c->setHostName("global.example.com");
    }

    // A null address leaves the virtual MTA without a source host, enough for tests about names.
    // Otherwise the address should be one of those in local, which is passed to the setter
    // together with the arguments.
    Ptr<VirtualMta> vmta(const char* name, const char* address)
    {
        Ptr<VirtualMta> v(new VirtualMta(name));
        if (address) {
            ArgList args;
            args.append("", address);
            args.append("", "vmta.example.com");
            v->set("smtp-source-host", args, local, Ptr<TraceSink>(new CollectingSink()),
                   Ptr<FileSystem>(new RealFileSystem()));
        }
        c->addVirtualMta(name, v);
        return v;
    }

    // A pool stores the names of its members, not the objects. They may be spelt in another case
    // than the virtual MTA's own name and are matched when the pool is looked up.
    Ptr<VirtualMtaPool> pool(const char* name, std::initializer_list<const char*> members)
    {
        Ptr<VirtualMtaPool> p(new VirtualMtaPool());
        for (const char* m : members)
            p->addVirtualMta(m);
        c->addVirtualMtaPool(name, p);
        return p;
    }

    // Not a plain query: on a pool, each call moves the rotation to the next member, so the number
    // of earlier calls matters.
    std::string assign(const char* name) { return str(c->assignSpecificVirtualMta(so(name))->getString()); }

    List<IpAddrItem> local;
    Ptr<OvConfig> c;
};

TEST_F(OvConfigVmtaTest, PoolsAndNames)
{
    Ptr<VirtualMta> a = vmta("MtaA", "192.0.2.1");
    Ptr<VirtualMta> b = vmta("MtaB", nullptr);
    pool("Pool", {"mtaa", "mtab"});
    pool("Empty", {});

    EXPECT_EQ(a.get(), c->getVirtualMta("mtaa").get());
    // getVirtualMta() knows virtual MTAs only; a pool name gives null here but is resolved by
    // getSpecificVirtualMta().
    EXPECT_TRUE(c->getVirtualMta("pool").isNull());
    // Repeating the lookup shows that it stays on the first member. It also leaves the pool's
    // rotation untouched, so the assign() calls below still begin with MtaA.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(a.get(), c->getSpecificVirtualMta("POOL").get());
    EXPECT_EQ(b.get(), c->getSpecificVirtualMta("mtab").get());
    // A pool without members gives null, just as an unknown name does.
    EXPECT_TRUE(c->getSpecificVirtualMta("Empty").isNull());
    EXPECT_TRUE(c->getSpecificVirtualMta("unknown").isNull());

    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i)
        got.push_back(assign("pool"));
    // Two members and three calls: the third wraps round to MtaA. The names come back as the
    // blocks spell them, although the pool lists "mtaa" and "mtab".
    EXPECT_EQ((std::vector<std::string>{"MtaA", "MtaB", "MtaA"}), got);
    EXPECT_EQ("MtaB", assign("MTAB"));  // spelt as the block writes it
    EXPECT_EQ("", assign(""));
    // An empty pool has nothing to assign and yields an empty name, while an unknown name is
    // passed through unchanged.
    EXPECT_EQ("", assign("Empty"));
    EXPECT_EQ("Unknown", assign("Unknown"));  // no fallback: unchanged

    EXPECT_EQ(a.get(), c->getVirtualMtaByAddress(ip("192.0.2.1")).get());
    EXPECT_TRUE(c->getVirtualMtaByAddress(ip("192.0.2.2")).isNull());
}

TEST_F(OvConfigVmtaTest, Fallback)
{
    Ptr<VirtualMta> a = vmta("MtaA", nullptr);
    vmta("MtaB", nullptr);
    pool("Fallback", {"MtaB", "MtaA"});
    // The fallback may itself be a pool; an unknown name then rotates through its members,
    // beginning with MtaB as the pool lists it.
    c->setInvalidVmtaFallback("Fallback");
    EXPECT_EQ("MtaB", assign("unknown"));
    EXPECT_EQ("MtaA", assign("unknown"));
    // getSpecificVirtualMta takes the first member and moves nothing.
    EXPECT_EQ("MtaB", str(c->getSpecificVirtualMta("unknown")->getName()->getString()));
    // The two assign() calls above completed one turn. Had the lookup in between moved the
    // rotation, this would be MtaA.
    EXPECT_EQ("MtaB", assign("unknown"));

    // A fallback that resolves to nothing.
    c->setInvalidVmtaFallback("Nowhere");
    try {
        c->getSpecificVirtualMta("x");
        ADD_FAILURE();
    } catch (const AssertionError& e) {
        // The expected text is the source expression itself, so renaming the variable in the
        // implementation changes this string. The second form below has an arrow because its name
        // is held by pointer.
        EXPECT_EQ("`!name.equalsIgnoreCase(*invalidVmtaFallback)' false", str(e.getCondition()));
        EXPECT_EQ("src/OvConfig.cpp", std::string(e.getFile()));
    }
    try {
        c->assignSpecificVirtualMta(so("x"));
        ADD_FAILURE();
    } catch (const AssertionError& e) {
        EXPECT_EQ("`!name->equalsIgnoreCase(*invalidVmtaFallback)' false", str(e.getCondition()));
    }
}

TEST_F(OvConfigVmtaTest, SmtpSourceRotationAndHostnames)
{
    // With no source hosts the call still returns a host: the global name, address 0 and port 0,
    // so the caller gets no null to test for.
    SMTPHost none = c->getNextSmtpSource();
    EXPECT_EQ("global.example.com", str(none.hostName));
    EXPECT_EQ(0u, none.address.address);
    EXPECT_EQ(0, none.port);
    EXPECT_EQ("global.example.com", str(c->getHostnameByAddress(ip("192.0.2.1"))));

    c->addSmtpSourceHost(SMTPHost("a.example.com", ip("192.0.2.1")));
    c->addSmtpSourceHost(SMTPHost("b.example.com", ip("192.0.2.2"), 2525));
    c->addSmtpSourceHost(SMTPHost("c.example.com", ip("192.0.2.3")));
    std::vector<std::string> got;
    // Five calls over three hosts: the fourth starts again at a.example.com, in the order in which
    // the hosts were added.
    for (int i = 0; i < 5; ++i)
        got.push_back(str(c->getNextSmtpSource().hostName));
    EXPECT_EQ((std::vector<std::string>{"a.example.com", "b.example.com", "c.example.com", "a.example.com",
                                        "b.example.com"}),
              got);
    EXPECT_EQ("b.example.com", str(c->getHostnameByAddress(ip("192.0.2.2"))));
    // An address that belongs to no source host falls back to the global host name.
    EXPECT_EQ("global.example.com", str(c->getHostnameByAddress(ip("192.0.2.9"))));
}

TEST_F(OvConfigVmtaTest, ListSmtpSourceIpsAndFiles)
{
    Ptr<CollectingSink> sink(new CollectingSink());
    c->listSmtpSourceIps(sink);
    // An empty global list is written as "(any local)", and no virtual MTA lines follow because
    // none has been added.
    EXPECT_EQ((std::vector<std::string>{"    global:  (any local)"}), sink->lines);

    Ptr<VirtualMta> v = vmta("Mta1", "192.0.2.2");
    c->addSmtpSourceHost(SMTPHost("a.example.com", ip("192.0.2.1")));
    c->addSmtpSourceHost(SMTPHost("b.example.com", ip("192.0.2.3")));
    // The sink collects lines across calls, so the earlier output has to go before the list is
    // compared as a whole.
    sink->lines.clear();
    c->listSmtpSourceIps(sink);
    // The global line comes first, with addresses in the order they were added. The address part
    // of the virtual MTA's line is taken from the object itself, so only the text around it is
    // fixed here.
    EXPECT_EQ((std::vector<std::string>{"    global: 192.0.2.1, 192.0.2.3",
                                        "    virtual MTA \"Mta1\": " + str(v->dbgGetSmtpSourceIps())}),
              sink->lines);

    EXPECT_EQ("/var/lib/orvn/cold-vmtas.state", str(c->getColdVmtaSaveFile()->getPath()));
    // No virtual MTA has its own max-smtp-out here; the map is the configuration's own.
    ASSERT_TRUE(c->getPerVmtaMaxSmtpOut());
    EXPECT_EQ(0, c->getPerVmtaMaxSmtpOut()->size());
    // The getter hands out the live map, so an entry put through one call is visible through the
    // next.
    c->getPerVmtaMaxSmtpOut()->put(SSTR("Mta1"), Ptr<Object>(new Integer(4)));
    Ptr<Integer> limit(c->getPerVmtaMaxSmtpOut()->get(SSTR("Mta1")));
    ASSERT_TRUE(limit);
    EXPECT_EQ(4, limit->intValue());
    Ptr<LinkedList> cold(new LinkedList());
    c->getColdVmtaTable()->put(Ptr<Object>(so("Mta1")), Ptr<Object>(cold));
    // A new key object with the same text finds the entry, so keys compare by content and not by
    // identity. The list returned is the stored object itself.
    EXPECT_EQ(cold.get(), c->getColdVmtas(so("Mta1")).get());
    EXPECT_TRUE(c->getColdVmtas(so("mta1")).isNull());  // keys compare by their bytes
}

TEST(PriorityTest, Names)
{
    // The position in this array is the expected level, from 0 for "realtime3" to 7 for "lowest",
    // so the order of the names matters.
    const char* names[] = {"realtime3", "realtime2", "realtime", "highest", "high", "normal", "low", "lowest"};
    for (int i = 0; i < 8; ++i) {
        // Parsing is tried in upper case to show that case is ignored; the name read back is
        // always the lower-case spelling.
        std::string upper(names[i]);
        for (char& ch : upper)
            ch = char(toupper(ch));
        EXPECT_EQ(i, Priority(StringDsc(upper.c_str())).getLevel());
        EXPECT_EQ(names[i], str(Priority(StringDsc(names[i])).getName()));
    }
    try {
        // The constructor itself rejects an unknown name, so no object with an invalid level comes
        // into being.
        Priority p("medium");
        ADD_FAILURE();
    } catch (const ConfigurationException& e) {
        EXPECT_EQ("Invalid priority \"medium\"", str(e.getMessage()));
    }
}
