// Domain blocks read from configuration files, resolved into pattern maps and
// looked up per destination and virtual MTA; the settings XML of the result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "config/DomainBlockLoader.h"
#include "config/DomainPatternIndex.h"
#include "config/QueueSettingsResolver.h"
#include "io/LimitedStringOutputStream.h"
#include "lang/StringObject.h"
#include "xml/StreamXmlProcessor.h"

namespace {

// The config's own "*" block sets max-smtp-out 10, so the 20 here must lose and appears in no
// expected row. Only bounce-after 4d shows through, for domains such as example.net whose config
// blocks leave it unset.
const char* const kDefaults =
    "<domain *>\n"
    "  bounce-after 4d\n"
    "  max-smtp-out 20\n"
    "</domain>\n";

// example.com is configured twice, once through $big and once by its own block, and both end up
// under one key. Its expected values therefore mix sources: 50 from $big, 2d from its own block,
// and 5m from the [*.] pattern.
const char* const kConfig =
    "domain-macro big example.com,example.net\n"
    "<domain *>\n"
    "  max-smtp-out 10\n"
    "  retry-after 20m\n"
    "</domain>\n"
    "<domain $big>\n"
    "  max-smtp-out 50\n"
    "  auth-password secret-of-big\n"
    "</domain>\n"
    "<domain [*.]example.com>\n"
    "  retry-after 5m\n"
    "</domain>\n"
    "<domain example.com>\n"
    "  bounce-after 2d\n"
    "  auth-username big-user\n"
    "</domain>\n"
    "<domain local>\n"
    "  bounce-after 1d\n"
    "</domain>\n"
    "<virtual-mta east>\n"
    "  <domain example.com>\n"
    "    max-smtp-out 5\n"
    "  </domain>\n"
    "</virtual-mta>\n";

// Returns the keys in the map's own iteration order, unsorted, because the order itself is under
// test.
std::vector<std::string> keysOf(Ptr<const DomainPatternMap> map)
{
    std::vector<std::string> out;
    for (Ptr<DomainPatternMap::KeysIterator> it = map->keys(); it->hasNext();) {
        String key = it->next();
        out.emplace_back(key.pointer, size_t(key.length));
    }
    return out;
}

ElementRecorder xmlOf(const QueueSettings& settings)
{
    ElementRecorder xml;
    settings.serialize(xml);
    // A non-fatal check is required here: GoogleTest's ASSERT macros only compile in functions
    // returning void.
    EXPECT_FALSE(xml.malformed);
    return xml;
}

// The settings XML as text, inside a "settings" element as the queue page
// writes it.
std::string xmlText(const QueueSettings& settings)
{
    LimitedStringOutputStream text;
    StreamXmlProcessor xml(text);
    xml.beginElement(SSTR("settings"), nullptr);
    settings.serialize(xml);
    xml.endElement(SSTR("settings"));
    return std::string(text.asString().pointer, size_t(text.asString().length));
}

// The example configuration, read through the reader into three builders and
// resolved with mx.example.org as the one local domain.
class WorkedExample : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so both texts are read and resolved again
    // every time and no test sees another's state.
    void SetUp() override
    {
        Ptr<DomainBlockHandler> handler(new DomainBlockHandler());
        Ptr<FileSystem> files(new RealFileSystem());
        Ptr<TraceSink> sink(new CollectingSink());
        handler->sink = sink;
        Ptr<QueueSettingsBuilder> defaults(new QueueSettingsBuilder());
        Ptr<QueueSettingsBuilder> config(new QueueSettingsBuilder());
        // One handler serves both reads, and current selects the builder that receives the blocks.
        // It has to be switched before each read, or the defaults and the config would land in the
        // same builder.
        handler->current = defaults;
        std::string defaultsPath = dir.write("config-defaults", kDefaults);
        ConfigurationParser::readConfigFile(CString(defaultsPath.c_str()), files, Ptr<ConfigurationParser::Handler>(handler), sink, 0);
        handler->current = config;
        std::string configPath = dir.write("config", kConfig);
        ConfigurationParser::readConfigFile(CString(configPath.c_str()), files, Ptr<ConfigurationParser::Handler>(handler), sink, 0);

        Ptr<StringSet> local(new StringSet());
        local->add("mx.example.org");
        // Comes after both reads and before the getQueueSettings calls, which all take these
        // macros to expand $big. They also share the local set, which turns the "local" block into
        // the key mx.example.org.
        handler->macros->finish();
        resolver = new QueueSettingsResolver();
        resolver->setDefaultsMap(defaults->getQueueSettings(local, handler->macros));
        resolver->setConfigMap(config->getQueueSettings(local, handler->macros));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use
        // an unset east.
        ASSERT_EQ(1u, handler->vmtas.size());
        east = new DomainPatternIndex(handler->vmtas["east"]->getQueueSettings(local, handler->macros));
    }

    // What OvConfig::getQueueSettings gives for (domain, virtual MTA).
    QueueSettings lookup(const std::string& domain, bool viaEast) const
    {
        CString name(domain.c_str());
        // The virtual MTA's match is found separately and handed to the resolver, where it
        // outranks the config map: example.com gives 5 via east and 50 without. Empty settings
        // stand for no virtual MTA and leave the result to the two maps.
        return resolver->getQueueSettings(name, viaEast ? QueueSettingsResolver::firstMatch(*east, name)
                                                        : QueueSettings());
    }

    ConfigDir dir;
    Ptr<QueueSettingsResolver> resolver;
    Ptr<DomainPatternIndex> east;
};

TEST_F(WorkedExample, ConfigMapHoldsFiveOrderedEntries)
{
    std::vector<std::string> keys = keysOf(resolver->getConfigMap());
    ASSERT_EQ(5u, keys.size());
    // Gives a key's position, or keys.size() if it is absent. With the size already asserted to be
    // 5, a result below 5 means the key is present, and five distinct hits leave no room for an
    // unexpected one.
    auto at = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
    for (const char* k : {"example.com", "example.net", "mx.example.org", "[*.]example.com", "*"})
        EXPECT_LT(at(k), 5) << k;
    // Order decides precedence. "*" also matches example.com, with 10 and 20m, and must come after
    // the entries that supply 50 and 5m.
    EXPECT_LT(at("example.com"), at("[*.]example.com"));
    EXPECT_EQ("*", keys.back());
    EXPECT_EQ(std::vector<std::string>{"*"}, keysOf(resolver->getDefaultsMap()));
}

TEST_F(WorkedExample, LookupsGiveTheListedValuesInTheSettingsXml)
{
    struct Row {
        const char* domain;
        bool viaEast;
        const char* maxSmtpOut;
        const char* retryAfter;
        const char* bounceAfter;
    };
    // Each value may come from a different block. For mail.example.com, 5m comes from
    // [*.]example.com, 10 from the config's "*" and 4d from the defaults; the exact example.com
    // block does not apply. The upper-case row requires matching to ignore case.
    const Row rows[] = {
        {"example.com", true, "5", "5m", "2d"},
        {"example.com", false, "50", "5m", "2d"},
        {"EXAMPLE.COM", false, "50", "5m", "2d"},
        {"mail.example.com", false, "10", "5m", "4d"},
        {"mail.example.com", true, "10", "5m", "4d"},  // east has no matching block
        {"example.net", false, "50", "20m", "4d"},
        {"mx.example.org", false, "10", "20m", "1d"},
        {"other.org", false, "10", "20m", "4d"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.domain) + (row.viaEast ? " via east" : ""));
        QueueSettings settings = lookup(row.domain, row.viaEast);
        ElementRecorder xml = xmlOf(settings);
        EXPECT_EQ("smtp", xml.get("type"));
        EXPECT_EQ(row.maxSmtpOut, xml.get("max-smtp-out"));
        EXPECT_EQ(row.retryAfter, xml.get("retry-after"));
        EXPECT_EQ(row.bounceAfter, xml.get("bounce-after"));
        std::string text = xmlText(settings);
        // Position 0 pins these two elements to the start of the output, though no block sets
        // either. The loop below checks only that the other elements are present, in any order.
        EXPECT_EQ(0u, text.find("<settings><type>smtp</type><add-gm-token>no</add-gm-token>")) << text;
        for (std::string element : {std::string("<max-smtp-out>") + row.maxSmtpOut + "</max-smtp-out>",
                                    std::string("<retry-after>") + row.retryAfter + "</retry-after>",
                                    std::string("<bounce-after>") + row.bounceAfter + "</bounce-after>"})
            EXPECT_NE(std::string::npos, text.find(element)) << element << " in " << text;
    }
}

TEST_F(WorkedExample, FlagsTellWhereValuesCameFrom)
{
    // retry-after reaches this result from the config map, not from east's block, so it counts as
    // inherited. min-smtp-out is set in neither text, which makes it a default.
    QueueSettings viaEast = lookup("example.com", true);
    EXPECT_FALSE(viaEast.maxSmtpOut.isInherited);  // east's own block
    EXPECT_TRUE(viaEast.retryAfter.isInherited);
    EXPECT_TRUE(viaEast.minSmtpOut.isDefault);
    QueueSettings other = lookup("other.org", false);
    // The 10 comes from the config's "*" block. With no virtual MTA involved, a value from the
    // config map is still flagged as inherited.
    EXPECT_TRUE(other.maxSmtpOut.isInherited);
    EXPECT_TRUE(other.connectTimeout.isDefault);
}

TEST_F(WorkedExample, SettingsXmlNeverHoldsThePassword)
{
    QueueSettings settings = lookup("example.com", false);
    // Proves that the password was really resolved, through $big. Without this, the absence checks
    // below would also pass on settings that never held one.
    ASSERT_EQ("secret-of-big", std::string(settings.authPassword.value.c_str()));
    ElementRecorder xml = xmlOf(settings);
    EXPECT_EQ("big-user", xml.get("auth-username"));
    for (const auto& [name, text] : xml.elements) {
        EXPECT_EQ(std::string::npos, name.find("password")) << name;
        EXPECT_EQ(std::string::npos, text.find("secret-of-big")) << name;
    }
    std::string text = xmlText(settings);
    EXPECT_EQ(std::string::npos, text.find("password")) << text;
    EXPECT_EQ(std::string::npos, text.find("secret-of-big")) << text;
    // Clearing the password in a copy must leave the XML unchanged. This also catches indirect
    // traces, such as a masked value or an element that only shows a password is set, which the
    // text searches could miss.
    QueueSettings without(settings);
    without.authPassword = SettingValue<String>(String());
    EXPECT_EQ(xml.elements, xmlOf(without).elements);
}

}  // namespace
