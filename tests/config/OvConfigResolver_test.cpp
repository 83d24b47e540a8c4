/*
 * Feeds resolver and MX-limit directives to a configuration, one line at a time, and checks both
 * what is stored and what is refused. Name servers, numbers, intervals and switches are read back
 * from the configuration, whereas connection limits gather in a builder inside the read context
 * and become a pattern map afterwards. The fixture therefore keeps one context for the whole test,
 * so that later lines meet the earlier ones. Refusals arrive as exceptions, and the getters are
 * read again afterwards to show that nothing changed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "config/OvConfig.h"
#include "config/SmtpOutPermits.h"
#include "lang/Exception.h"
#include "net/LocalAddresses.h"

namespace {

// Copies by length, so the text needs no terminating zero.
std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

class OvConfigResolverTest : public ::testing::Test {
protected:
    OvConfigResolverTest() : config(new OvConfig("/etc/orvn/", Ptr<FileSystem>(new RealFileSystem())))
    {
        // The context gets a file system object of its own; the one given to the configuration
        // above is separate.
        context.fileSystem = Ptr<FileSystem>(new RealFileSystem());
    }

    // One top-level line: the name and its positional values.
    void set(const char* name, std::vector<const char*> values = {})
    {
        ArgList args;
        for (const char* value : values)
            args.append(StringDsc(), StringDsc(value));
        // The checker and sink are null here, so this helper suits directives that need neither,
        // such as those tried below.
        config->set(StringDsc(name), args, context, Ptr<CfgChecker>(), Ptr<TraceSink>());
    }

    std::vector<std::string> nameServers() const
    {
        std::vector<std::string> texts;
        const List<IpAddrItem>& servers = config->getNameServers();
        // Walks the list from its head, so the result keeps the stored order and any repeated
        // address.
        for (IpAddrItem* item = servers.First(); item; item = servers.Next(item))
            texts.push_back(str(item->address.toString()));
        return texts;
    }

    // The entry keys of the MX-limit builder with their limits.
    std::map<std::string, int32_t> mxLimits() const
    {
        std::map<std::string, int32_t> limits;
        Ptr<StringMap> entries = context.mxLimits.getEntries();
        // Collects by key into a sorted map, which lets the tests compare limits without depending
        // on the order of the builder's entries.
        for (Ptr<Iterator<String>> it = entries->keys(); it->hasNext();) {
            String key = it->next();
            limits.emplace(str(key), Ptr<MxConnectionLimit>(entries->get(key))->maxConnections());
        }
        return limits;
    }

    Ptr<OvConfig> config;
    OvConfig::ReadContext context;
};

}  // namespace

TEST_F(OvConfigResolverTest, NameServersAppendInFileOrder)
{
    set("name-server", {"10.0.0.53"});
    set("Name-Server", {"192.168.1.1", "ignored"});
    set("name-server", {"10.0.0.53"});
    // Three lines give three entries: the repeated address is kept, the directive name matches in
    // any case, and the second value "ignored" leaves no trace.
    EXPECT_EQ((std::vector<std::string>{"10.0.0.53", "192.168.1.1", "10.0.0.53"}), nameServers());

    for (const char* bad : {"10.0.0", "dns.example.com", ""}) {
        SCOPED_TRACE(bad);
        try {
            set("name-server", {bad});
            ADD_FAILURE() << "accepted";
        } catch (const ParseException& e) {
            // A find result of 0 means the message starts with this text; what follows the opening
            // quote is left open.
            EXPECT_EQ(0u, str(e.getMessage()).find("Error parsing IP address \"")) << str(e.getMessage());
        }
    }
    // None of the three refused addresses was appended before its error was thrown.
    EXPECT_EQ(3u, nameServers().size());
}

TEST_F(OvConfigResolverTest, NumbersAndIntervals)
{
    set("max-name-queries", {"100"});
    EXPECT_EQ(100, config->getMaxNameQueries());
    set("name-query-timeout", {"1m"});
    // Intervals are stored in seconds: 1m is 60, 1h is 3600 and 2d is 2 * 86400 = 172800.
    EXPECT_EQ(60, config->getNameQueryTimeout());
    set("min-cache-ttl", {"1h"});
    EXPECT_EQ(3600, config->getMinCacheTtl());
    set("max-cache-ttl", {"2d"});
    EXPECT_EQ(172800, config->getMaxCacheTtl());
    set("MAX-CACHE-TTL", {"0"});
    // Zero is a valid lifetime and replaces the two days set just before, unlike the query
    // timeout, which refuses zero.
    EXPECT_EQ(0, config->getMaxCacheTtl());
}

TEST_F(OvConfigResolverTest, RefusedValuesKeepTheSetting)
{
    struct Case {
        const char* name;
        const char* value;
        bool configuration;  // ConfigurationException, else ParseException
        const char* message;
    };
    // 2147483648 is one more than a signed 32-bit number can hold. 4294967296 is 2^32 and would
    // become 0 if cut to 32 bits, so it must be caught before narrowing. 10000w is 10000 * 604800
    // = 6048000000 seconds, which is too large although the number in front of the unit is small.
    const Case cases[] = {
        {"max-name-queries", "100x", false, "trailing characters after value"},
        {"max-name-queries", "", false, "number missing"},
        {"max-name-queries", "2147483648", false, "number too large"},
        {"max-name-queries", "4294967296", false, "number too large"},
        {"name-query-timeout", "0", true, "timeout too short"},
        {"name-query-timeout", "0s", true, "timeout too short"},
        {"name-query-timeout", "2147483648", false, "time interval too large"},
        {"min-cache-ttl", "4294967296", false, "number too large"},
        {"max-cache-ttl", "10000w", false, "time interval too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        try {
            set(c.name, {c.value});
            ADD_FAILURE() << "accepted";
        } catch (const ConfigurationException& e) {
            // The two handlers show which kind was thrown: a zero timeout is well-formed but not
            // permitted, while the other rows cannot be read as values.
            EXPECT_TRUE(c.configuration);
            EXPECT_EQ(c.message, str(e.getMessage()));
        } catch (const ParseException& e) {
            EXPECT_FALSE(c.configuration);
            EXPECT_EQ(c.message, str(e.getMessage()));
        }
    }
    // No value was accepted in this test, so these are the defaults of a new configuration.
    EXPECT_EQ(2048, config->getMaxNameQueries());
    EXPECT_EQ(30, config->getNameQueryTimeout());
    EXPECT_EQ(0, config->getMinCacheTtl());
    EXPECT_EQ(86400, config->getMaxCacheTtl());
}

TEST_F(OvConfigResolverTest, SwitchesSetOnlyTheirOwnField)
{
    struct Switch {
        const char* name;
        // Holds a pointer to a member function, so one loop can call every getter on the same
        // configuration.
        std::function<bool(const OvConfig&)> get;
        bool byDefault;
    };
    const Switch switches[] = {
        {"log-resolver-errors", &OvConfig::getLogResolverErrors, true},
        {"log-mismatched-packets", &OvConfig::getLogMismatchedPackets, false},
        {"discard-bad-mailers", &OvConfig::getDiscardBadMailers, true},
        {"use-multi-query-dispatcher", &OvConfig::getUseMultiQueryDispatcher, true},
    };
    for (const Switch& s : switches) {
        SCOPED_TRACE(s.name);
        set(s.name, {s.byDefault ? "No" : "yes please"});
        // The switch being tried, recognised by its address in the table, must show the opposite
        // of its default and the others their own. The line after this loop sets it back, so the
        // next round starts from the defaults again.
        for (const Switch& other : switches)
            EXPECT_EQ(&other == &s ? !other.byDefault : other.byDefault, other.get(*config)) << other.name;
        set(s.name, {s.byDefault ? "true" : "false"});
        EXPECT_EQ(s.byDefault, s.get(*config));
    }
}

TEST_F(OvConfigResolverTest, MxConnectionLimitLastLineWinsPerCanonicalPattern)
{
    set("mx-connection-limit", {"mx.example.com", "10"});
    set("mx-connection-limit", {"mx.example.com", "20"});
    // Differently written, same canonical pattern.
    set("mx-connection-limit", {"[10.1.2.3/24]", "5"});
    set("mx-connection-limit", {"[10.1.2.0/24]", "unlimited"});
    set("MX-Connection-Limit", {"*.example.com", "0"});
    EXPECT_EQ((std::map<std::string, int32_t>{
                  {"mx.example.com", 20}, {"[10.1.2.0/24]", -1}, {"*.example.com", 0}}),
              mxLimits());

    // The limits become the configuration's pattern map after the load.
    Ptr<DomainPatternMap> map = context.mxLimits.getMap();
    int found = 0;
    for (DomainPatternMap::MapItem* item = map->first(); item; item = map->next(item)) {
        Ptr<MxConnectionLimit> limit(item->value);
        // A limit written in the configuration counts as explicit even when it is 0 or unlimited.
        EXPECT_FALSE(limit->isDefault()) << str(item->pattern.toString());
        ++found;
    }
    EXPECT_EQ(3, found);
}

TEST_F(OvConfigResolverTest, MxConnectionLimitErrors)
{
    struct Case {
        const char* pattern;
        const char* limit;
        const char* message;  // contained in the text
    };
    // The first three rows pair a good pattern with a bad limit, the last a bad pattern with a
    // good limit: 300 is beyond the 255 an address byte can hold.
    const Case cases[] = {
        {"mx.example.com", "10x", "trailing characters after value"},
        {"mx.example.com", "", "number missing"},
        {"mx.example.com", "2147483648", "number too large"},
        {"[10.1.2.300/24]", "10", "invalid CIDR specification"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.limit);
        try {
            set("mx-connection-limit", {c.pattern, c.limit});
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            // Looks for the message anywhere in the text, so words placed around it do not matter.
            // The base class is caught because the kind of exception is not the point here.
            EXPECT_NE(std::string::npos, str(e.getMessage()).find(c.message)) << str(e.getMessage());
        }
    }
    // A refused limit leaves its pattern without one; a bad pattern enters nothing.
    set("mx-connection-limit", {"mx.example.com", "7"});
    EXPECT_EQ((std::map<std::string, int32_t>{{"mx.example.com", 7}}), mxLimits());
}
