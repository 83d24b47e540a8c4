/*
 * Checks how configuration directives are parsed and how unset values are filled from a global
 * configuration. The first test feeds bad and good values by directive name and compares errors,
 * stored values and warnings. The second looks at the defaults, then at inheritance, where flags
 * on each value tell whether it is still the default or was inherited.
 */
#include "VuRevirirerConfig.h"

#include <gtest/gtest.h>

#include <string>

#include "ConfigReaderFixture.h"
#include "KvssConfig.h"
#include "lang/Exception.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Returns an empty string on success. The prefix tells which exception came, "CE" for
// ConfigurationException and "PE" for ParseException, so a table row checks the type along with
// the message.
std::string apply(VuRevirirerConfig& c, const char* name, const char* value, Ptr<TraceSink> sink = nullptr)
{
    try {
        c.set(name, value, sink);
    } catch (const ConfigurationException& e) {
        return "CE " + str(e.getMessage());
    } catch (const ParseException& e) {
        return "PE " + str(e.getMessage());
    }
    return "";
}

TEST(VuRevirirerConfigTest, DirectivesAndErrors)
{
    // The host must be an IP address, as a name is refused. 2147483648 is one more than a signed
    // 32-bit integer holds. "standard1" is no known class word, so it is read as a number and
    // fails.
    const struct {
        const char* name;
        const char* value;
        std::string error;
    } cases[] = {
        {"account-id", "12a", "PE trailing characters after value"},
        {"account-id", "", "PE number missing"},
        {"account-id", "-1", "PE unsigned number expected"},
        {"imprinter-id", "2147483648", "PE number too large"},
        {"multiplexer-host", "mux.example.com", "CE invalid multiplexer IP address (mux.example.com)"},
        {"multiplexer-port", "0", "CE invalid port number (0)"},
        {"multiplexer-port", "65536", "CE invalid port number (65536)"},
        {"multiplexer-port", "25x", "PE trailing characters after value"},
        {"default-token-class", "standard1", "PE number missing"},
        {"default-token-class", "7 8", "PE trailing characters after value"},
        {"no-such-thing", "1", "PE unknown directive"},
    };
    VuRevirirerConfig c;
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + k.value);
        EXPECT_EQ(k.error, apply(c, k.name, k.value));
    }
    // All rows ran against the same object, so this also shows that refused values leave the
    // setting at its default.
    EXPECT_TRUE(c.accountId.isDefault);
    EXPECT_TRUE(c.multiplexerPort.isDefault);

    Ptr<CollectingSink> sink(new CollectingSink());
    EXPECT_EQ("", apply(c, "Account-ID", "7", sink));
    EXPECT_EQ("", apply(c, "multiplexer-host", "192.0.2.9", sink));
    EXPECT_EQ("", apply(c, "multiplexer-port", "65535", sink));
    EXPECT_EQ("", apply(c, "multiplexer-timeout", "2m", sink));
    EXPECT_EQ("", apply(c, "imprinter-password", "p w", sink));
    // The deprecated name still takes effect: "TEST" ends up as class 500 in defaultTokenClass,
    // checked below.
    EXPECT_EQ("", apply(c, "default-token-type", "TEST", sink));
    EXPECT_EQ("", apply(c, "domain-translate-path", "/x", sink));
    EXPECT_EQ(7, c.accountId.value);
    EXPECT_EQ("192.0.2.9", str(c.multiplexerHost.value.toString()));
    EXPECT_EQ(65535, c.multiplexerPort.value);
    // The value is kept in seconds, so "2m" becomes 2 * 60 = 120.
    EXPECT_EQ(120, c.multiplexerTimeout.value);
    EXPECT_EQ("p w", str(c.imprinterPassword.value));
    EXPECT_EQ(500, c.defaultTokenClass.value);
    // The whole list is compared, so the ordinary directives must not have produced a line of
    // their own.
    EXPECT_EQ((std::vector<std::string>{"default-token-type deprecated, use default-token-class instead",
                                        "domain-translate-path obsolete, ignored"}),
              sink->lines);
}

TEST(VuRevirirerConfigTest, DefaultsAndInheritance)
{
    Ptr<VuRevirirerConfig> global(new VuRevirirerConfig());
    EXPECT_EQ("127.0.0.1", str(global->multiplexerHost.value.toString()));
    EXPECT_EQ(4900, global->multiplexerPort.value);
    EXPECT_EQ(60, global->multiplexerTimeout.value);
    EXPECT_EQ(-1, global->defaultTokenClass.value);
    global->set("imprinter-id", "3", nullptr);
    // Set in the global object as well, so that the check below shows the own value winning over
    // an inheritable one.
    global->set("default-token-class", "standard", nullptr);
    VuRevirirerConfig own;
    own.setTokenClass("transactional");
    own.inheritFrom(global);
    // 2 is what "transactional" maps to; the class set before inheritFrom() is kept and not marked
    // as inherited.
    EXPECT_EQ(2, own.defaultTokenClass.value);
    EXPECT_FALSE(own.defaultTokenClass.isInherited);
    EXPECT_EQ(3, own.imprinterId.value);
    EXPECT_TRUE(own.imprinterId.isInherited);
    // Set in neither object, so it remains a default and does not count as inherited.
    EXPECT_TRUE(own.accountId.isDefault);
    EXPECT_FALSE(own.accountId.isInherited);

    Ptr<KvssConfig> kvssGlobal(new KvssConfig());
    EXPECT_EQ("127.0.0.1", str(kvssGlobal->getHost().toString()));
    EXPECT_EQ(6575, kvssGlobal->getPort());
    // Only the entity is set globally. After inheriting, it is marked as inherited while the
    // untouched key stays a default.
    kvssGlobal->authEntity.set("entity");
    KvssConfig kvss;
    kvss.inheritFrom(kvssGlobal);
    EXPECT_EQ("entity", str(kvss.getAuthEntity()));
    EXPECT_TRUE(kvss.authEntity.isInherited);
    EXPECT_TRUE(kvss.authKey.isDefault);
}

}  // namespace
