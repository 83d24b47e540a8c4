/*
 * Checks two groups of settings, imprinting and KVSS: how values are parsed and refused, what the
 * defaults are, and how global values fill the gaps. A setting knows whether it is a default, was
 * set here or was inherited, and inheritance replaces only those still at their default. The tests
 * therefore look at these marks as well as at the values. Errors are compared as text, with a
 * prefix for the kind of exception.
 */
#include "config/VuRevirirerConfig.h"

#include <gtest/gtest.h>

#include <string>

#include "config/ConfigReaderFixture.h"
#include "config/KvssConfig.h"
#include "lang/Exception.h"
#include "support/ThrownText.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Applies one directive and returns the error text, empty when it is accepted. The sink for
// warnings may be left out.
std::string apply(VuRevirirerConfig& c, const char* name, const char* value, Ptr<TraceSink> sink = nullptr)
{
    return thrownText([&] { c.set(name, value, sink); });
}

TEST(VuRevirirerConfigTest, DirectivesAndErrors)
{
    // The multiplexer host must be a numeric address, and a port must lie between 1 and 65535.
    // 2147483648 is one more than a signed 32-bit number holds. The word standard1 is no known
    // token class, so it is read as a number and fails at its first letter.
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
    // The failing lines ran on one shared object, and the fields they named are still marked as
    // defaults.
    EXPECT_TRUE(c.accountId.isDefault);
    EXPECT_TRUE(c.multiplexerPort.isDefault);

    Ptr<CollectingSink> sink(new CollectingSink());
    EXPECT_EQ("", apply(c, "Account-ID", "7", sink));
    EXPECT_EQ("", apply(c, "multiplexer-host", "192.0.2.9", sink));
    EXPECT_EQ("", apply(c, "multiplexer-port", "65535", sink));
    EXPECT_EQ("", apply(c, "multiplexer-timeout", "2m", sink));
    EXPECT_EQ("", apply(c, "imprinter-password", "p w", sink));
    EXPECT_EQ("", apply(c, "default-token-type", "TEST", sink));
    EXPECT_EQ("", apply(c, "domain-translate-path", "/x", sink));
    EXPECT_EQ(7, c.accountId.value);
    EXPECT_EQ("192.0.2.9", str(c.multiplexerHost.value.toString()));
    EXPECT_EQ(65535, c.multiplexerPort.value);
    // 2m is 2 times 60 seconds.
    EXPECT_EQ(120, c.multiplexerTimeout.value);
    EXPECT_EQ("p w", str(c.imprinterPassword.value));
    // The old default-token-type directive writes to the token class field, and its words are
    // accepted in any letter case: TEST gives 500.
    EXPECT_EQ(500, c.defaultTokenClass.value);
    // Seven directives were applied with this sink, but only the deprecated and the obsolete one
    // leave a line. The obsolete one is accepted without an error.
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
    global->set("default-token-class", "standard", nullptr);
    VuRevirirerConfig own;
    // Set before inheriting, so the global class must not replace it: transactional stays 2.
    own.setTokenClass("transactional");
    own.inheritFrom(global);
    EXPECT_EQ(2, own.defaultTokenClass.value);
    EXPECT_FALSE(own.defaultTokenClass.isInherited);
    EXPECT_EQ(3, own.imprinterId.value);
    EXPECT_TRUE(own.imprinterId.isInherited);
    // Set on neither side: the field stays a default, and inheriting does not mark it.
    EXPECT_TRUE(own.accountId.isDefault);
    EXPECT_FALSE(own.accountId.isInherited);

    Ptr<KvssConfig> kvssGlobal(new KvssConfig());
    EXPECT_EQ("127.0.0.1", str(kvssGlobal->getHost().toString()));
    EXPECT_EQ(6575, kvssGlobal->getPort());
    // Sets the field directly, without the directive parser. This marks it as set, which is what
    // lets it be inherited.
    kvssGlobal->authEntity.set("entity");
    KvssConfig kvss;
    kvss.inheritFrom(kvssGlobal);
    EXPECT_EQ("entity", str(kvss.getAuthEntity()));
    EXPECT_TRUE(kvss.authEntity.isInherited);
    EXPECT_TRUE(kvss.authKey.isDefault);
}

TEST(KvssConfigTest, DirectivesAndErrors)
{
    KvssConfig c;
    EXPECT_EQ("127.0.0.1", str(c.getHost().toString()));
    EXPECT_EQ(6575, c.getPort());
    EXPECT_EQ(600, c.getTimeout());
    EXPECT_EQ("", str(c.getAuthEntity()));
    EXPECT_EQ("", str(c.getAuthKey()));

    // An unknown name is repeated in the message as it was written. The names must match in full:
    // Auth is refused although auth-key and auth-entity exist.
    const struct {
        const char* name;
        const char* value;
        std::string error;
    } cases[] = {
        {"host", "1.2.3", "PE Error parsing IP address \"1.2.3\": syntax error"},
        {"host", "1.2.3.256", "PE Error parsing IP address \"1.2.3.256\": number too large"},
        {"host", "1.2.3.4x", "PE Error parsing IP address \"1.2.3.4x\": trailing characters"},
        {"port", "25x", "PE trailing characters after value"},
        {"port", "", "PE number missing"},
        {"timeout", "soon", "PE unexpected character in time interval"},
        {"timeout", "2147483648", "PE time interval too large"},
        {"address", "1.2.3.4", "PE Unknown kvss directive \"address\""},
        {"Auth", "x", "PE Unknown kvss directive \"Auth\""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + k.value);
        EXPECT_EQ(k.error, thrownText([&] { c.set(k.name, k.value); }));
    }
    EXPECT_TRUE(c.host.isDefault);
    EXPECT_TRUE(c.port.isDefault);
    EXPECT_TRUE(c.timeout.isDefault);
    // A host name is no address: the parser's message, naming the value.
    EXPECT_EQ(0u, thrownText([&] { c.set("host", "kvss.example.com"); })
                      .find("PE Error parsing IP address \"kvss.example.com\": "));

    // These are numbers that parse but lie just outside the range, so the error is a configuration
    // error and not a parse error.
    for (const char* port : {"0", "65536"}) {
        SCOPED_TRACE(port);
        EXPECT_EQ("CE Invalid port number", thrownText([&] { c.set("port", port); }));
    }

    EXPECT_EQ("", thrownText([&] { c.set("HOST", "192.0.2.7"); }));
    EXPECT_EQ("", thrownText([&] { c.set("Port", "65535"); }));
    EXPECT_EQ("", thrownText([&] { c.set("timeout", "10m junk"); }));
    EXPECT_EQ("", thrownText([&] { c.set("auth-entity", "ent ity"); }));
    EXPECT_EQ("192.0.2.7", str(c.getHost().toString()));
    EXPECT_EQ(65535, c.getPort());
    EXPECT_EQ(600, c.getTimeout());
    // The 10 minutes set above equal the default of 600 seconds, so the value alone cannot show
    // that the directive took effect; this mark does.
    EXPECT_FALSE(c.timeout.isDefault);
    EXPECT_EQ("ent ity", str(c.getAuthEntity()));
    c.set("timeout", "2h");
    EXPECT_EQ(7200, c.getTimeout());
    // Past what an int of milliseconds holds: kept, the session waits 24.8 days.
    c.set("timeout", "4w");
    // 4 weeks are 4 times 604800 seconds. In milliseconds that is 2419200000, more than the
    // 2147483647 an int holds, yet the seconds are kept as given.
    EXPECT_EQ(2419200, c.getTimeout());
    // The largest accepted value; one more is refused in the table above. A number without a unit
    // counts as seconds.
    c.set("timeout", "2147483647");
    EXPECT_EQ(INT32_MAX, c.getTimeout());
}

TEST(KvssConfigTest, EmptyOwnValueBlocksInheritance)
{
    Ptr<KvssConfig> global(new KvssConfig());
    global->set("auth-key", "secret");
    global->set("auth-entity", "global-entity");
    global->set("port", "7000");
    KvssConfig own;
    // An empty value is still a set value: the key stays empty and the global one is not used.
    // This lets a block switch off a global setting.
    own.set("auth-key", "");
    own.set("port", "7100");
    own.inheritFrom(global);
    EXPECT_EQ("", str(own.getAuthKey()));
    EXPECT_FALSE(own.authKey.isInherited);
    EXPECT_EQ(7100, own.getPort());
    EXPECT_FALSE(own.port.isInherited);
    // Left unset here, so the global value comes in. Inheritance is decided field by field, not
    // for the block as a whole.
    EXPECT_EQ("global-entity", str(own.getAuthEntity()));
    EXPECT_TRUE(own.authEntity.isInherited);
    EXPECT_TRUE(own.host.isDefault);
    EXPECT_FALSE(own.host.isInherited);
    // There may be no global block at all; a null one must be accepted without an exception.
    own.inheritFrom(nullptr);
}

}  // namespace
