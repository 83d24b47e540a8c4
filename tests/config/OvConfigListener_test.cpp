// The listener, source-address and console directives of OvConfig::set.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "config/OvConfig.h"
#include "lang/Exception.h"

namespace {

using Args = std::vector<std::pair<std::string, std::string>>;

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

IpAddress ip(const char* text) { return IpAddress(StringDsc(text)); }

// Keeps the reports in call order as kind and name joined by a colon; an empty name is still
// recorded, as "source:".
class RecordingChecker : public CfgChecker {
public:
    void check(const CString& kind, const StringDsc& name) override { seen.push_back(str(kind) + ":" + str(name)); }
    std::vector<std::string> seen;
};

// Gives each test a configuration with four known local addresses, one of them loopback, so
// address patterns expand to a predictable list.
class ListenerDirectivesTest : public ::testing::Test {
protected:
    ListenerDirectivesTest()
        : config(new OvConfig("/etc/orvn/", Ptr<FileSystem>(new RealFileSystem()))),
          checker(new RecordingChecker()),
          sink(new CollectingSink())
    {
        // The order matters: a pattern that matches several addresses yields its entries in this
        // order, and the expected lists rely on it.
        for (const char* a : {"10.1.2.3", "127.0.0.1", "10.1.2.4", "192.168.5.9"})
            config->addLocalAddress(ip(a));
        context.fileSystem = Ptr<FileSystem>(new RealFileSystem());
    }

    // Takes name and value pairs. An empty name makes a positional argument, while {"Source",
    // "inbound"} stands for a keyword argument such as source=inbound. The strings belong to the
    // caller's list, which stays alive through the set call.
    void apply(const char* name, const Args& values)
    {
        ArgList args;
        for (const auto& [argName, value] : values)
            args.append(StringDsc(argName.c_str()), StringDsc(value.c_str()));
        config->set(StringDsc(name), args, context, Ptr<CfgChecker>(checker), Ptr<TraceSink>(sink));
    }

    // "PE <message>", "CE <message>", "other <message>" or "ok".
    std::string failure(const char* name, const Args& values)
    {
        // Catch clauses are tried in order, so the general Throwable comes last and takes only
        // what the two specific types leave over.
        try {
            apply(name, values);
        } catch (const ParseException& e) {
            return "PE " + str(e.getMessage());
        } catch (const ConfigurationException& e) {
            return "CE " + str(e.getMessage());
        } catch (const Throwable& e) {
            return "other " + str(e.getMessage());
        }
        return "ok";
    }

    std::vector<std::string> listeners() const
    {
        std::vector<std::string> out;
        const List<TcpListenerItem>& list = config->getSmtpListeners();
        for (TcpListenerItem* item = list.First(); item; item = list.Next(item))
            out.push_back(str(item->address.getAddress().toString()) + ":" + std::to_string(item->address.getPort()) +
                          " [" + str(item->source) + "]");
        return out;
    }

    std::vector<std::string> sourceHosts() const
    {
        std::vector<std::string> out;
        const List<SMTPHostItem>& list = config->getSmtpSourceHosts();
        for (SMTPHostItem* item = list.First(); item; item = list.Next(item))
            out.push_back(str(item->hostName) + "@" + str(item->address.toString()));
        return out;
    }

    std::vector<std::string> access() const
    {
        std::vector<std::string> out;
        const List<HttpAccess>& list = config->getHttpAccessList();
        for (HttpAccess* item = list.First(); item; item = list.Next(item))
            out.push_back(str(item->range.toString()) + "=" + std::to_string(item->level));
        return out;
    }

public:
    // Public access is what lets the Forwarder class in a test below use these members through a
    // reference to this fixture.
    Ptr<OvConfig> config;
    ReadContext context;
    Ptr<RecordingChecker> checker;
    Ptr<CollectingSink> sink;
};

TEST_F(ListenerDirectivesTest, ListenerOnAnyAddressOrEveryMatchingLocalAddress)
{
    apply("smtp-listener", {{"", "0.0.0.0:25"}});
    apply("SMTP-Listener", {{"", "0/0:2525"}, {"Source", "inbound"}});
    apply("smtp-listener", {{"", "10.1.2.0/24:587"}});
    // The port is taken from the leading digits, so "26x" gives 26 here, unlike smtp-port, which
    // refuses trailing characters.
    apply("smtp-listener", {{"", "192.168.5.9:26x"}});
    // The four lines add 1, 4, 2 and 1 listeners, eight in all, in the order of the lines.
    EXPECT_EQ((std::vector<std::string>{"0.0.0.0:25 []", "10.1.2.3:2525 [inbound]", "127.0.0.1:2525 [inbound]",
                                        "10.1.2.4:2525 [inbound]", "192.168.5.9:2525 [inbound]", "10.1.2.3:587 []",
                                        "10.1.2.4:587 []", "192.168.5.9:26 []"}),
              listeners());
    // Every listener line reports its source, an empty one too.
    EXPECT_EQ((std::vector<std::string>{"source:", "source:inbound", "source:", "source:"}), checker->seen);
}

TEST_F(ListenerDirectivesTest, ListenerErrors)
{
    struct Case {
        Args args;
        const char* expected;
    };
    // The rows follow the order of the checks: port, then keyword, then local address. 70000 can
    // be read as a number and fails the port range, while 4294967296 is 2^32 and already fails as
    // a number. With a /8 the zero address is an ordinary network pattern, which none of the four
    // addresses matches.
    const Case cases[] = {
        {{{"", "10.1.2.3"}}, "PE port missing"},
        {{{"", "10.1.2.3:0"}}, "PE port number out of range"},
        {{{"", "10.1.2.3:65536"}}, "PE port number out of range"},
        {{{"", "10.1.2.3:70000"}}, "PE port number out of range"},
        {{{"", "10.1.2.3:4294967296"}}, "PE number too large"},
        {{{"", "10.1.2.3:25"}, {"vmta", "x"}}, "CE invalid keyword \"vmta\""},
        {{{"", "10.1.2.3:25"}, {"", "x"}}, "CE invalid keyword \"\""},
        {{{"", "10.9.9.9:25"}}, "CE specification does not match any valid local IP addresses"},
        {{{"", "0.0.0.0/8:25"}}, "CE specification does not match any valid local IP addresses"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, failure("smtp-listener", c.args)) << c.args[0].second;
    // A refused line must not leave a listener behind.
    EXPECT_TRUE(listeners().empty());
    // Only the lines that got past the port and the keyword reported their source.
    EXPECT_EQ((std::vector<std::string>{"source:", "source:"}), checker->seen);
}

TEST_F(ListenerDirectivesTest, ListenerLineReadFromFile)
{
    ConfigDir dir;
    // The quotes keep the blank inside the source value, so "in bound" arrives as one argument.
    std::string path = dir.write("config", "smtp-listener 10.1.2.0/24:25 source=\"in bound\"\n"
                                           "smtp-listener 127.0.0.1:2525\n");
    // Passes on the parser's directives with the fixture's own context, checker and sink, so a
    // line from a file is handled just as one given to apply.
    class Forwarder : public ConfigurationParser::Handler {
    public:
        explicit Forwarder(ListenerDirectivesTest& t) : test(t) {}
        void beginTag(const CString&, const CString&, const CString&) override {}
        void endTag(const CString&, const CString&) override {}
        void directive(const CString& name, const ArgList& args, const CString&) override
        {
            test.config->set(name, args, test.context, Ptr<CfgChecker>(test.checker), Ptr<TraceSink>(test.sink));
        }
        ListenerDirectivesTest& test;
    };
    ConfigurationParser::readConfigFile(CString(path.c_str(), static_cast<int32_t>(path.size())),
                                        Ptr<FileSystem>(new RealFileSystem()),
                                        Ptr<ConfigurationParser::Handler>(new Forwarder(*this)), Ptr<TraceSink>(sink), 0);
    // The pattern in the first line yields two listeners that share its source; the second line
    // has none.
    EXPECT_EQ((std::vector<std::string>{"10.1.2.3:25 [in bound]", "10.1.2.4:25 [in bound]", "127.0.0.1:2525 []"}),
              listeners());
}

TEST_F(ListenerDirectivesTest, SourceHostsSkipLoopback)
{
    // 0/0 matches all four addresses, but loopback is left out, so three entries are made, each
    // with the same host name.
    apply("smtp-source-host", {{"", "0/0"}, {"", "mail.example.com"}});
    // This directive takes no host name, so its entry has an empty one. The address is listed
    // again although 0/0 already added it; duplicates are kept.
    apply("Smtp-Source-Ip", {{"", "10.1.2.4"}});
    EXPECT_EQ((std::vector<std::string>{"mail.example.com@10.1.2.3", "mail.example.com@10.1.2.4",
                                        "mail.example.com@192.168.5.9", "@10.1.2.4"}),
              sourceHosts());

    const char* noMatch = "CE specification does not match any valid local IP addresses";
    // The pattern does match a local address, but only loopback; once that is skipped nothing
    // remains, which counts as no match.
    EXPECT_EQ(noMatch, failure("smtp-source-ip", {{"", "127.0.0.1/32"}}));
    EXPECT_EQ(noMatch, failure("smtp-source-host", {{"", "10.9.0.0/16"}, {"", "a.example.com"}}));
    // The host name must be a valid domain.
    EXPECT_NE("ok", failure("smtp-source-host", {{"", "10.1.2.3"}, {"", "example..com"}}));
    // smtp-source-host requires the second argument, unlike smtp-source-ip.
    EXPECT_NE("ok", failure("smtp-source-host", {{"", "10.1.2.3"}}));
    // Still the three entries from 0/0 and the single one from smtp-source-ip, so the refused
    // lines added nothing.
    EXPECT_EQ(4u, sourceHosts().size());
}

TEST_F(ListenerDirectivesTest, LocalAddressDirectives)
{
    apply("smtp-ip", {{"", "10.1.2.4"}});
    apply("dummy-smtp-ip", {{"", "127.0.0.1"}});
    EXPECT_EQ("10.1.2.4", str(config->getSmtpAddress().getAddress().toString()));
    // Setting the address leaves the port at its default of 25.
    EXPECT_EQ(25, config->getSmtpAddress().getPort());
    EXPECT_EQ("127.0.0.1", str(config->getDummySmtpAddress().getAddress().toString()));

    EXPECT_EQ("CE 10.9.9.9 is not a valid local IP address", failure("smtp-ip", {{"", "10.9.9.9"}}));
    // The wildcard address is refused here, although smtp-listener accepts it.
    EXPECT_EQ("CE 0.0.0.0 is not a valid local IP address", failure("dummy-smtp-ip", {{"", "0.0.0.0"}}));
    EXPECT_NE("ok", failure("smtp-ip", {{"", "10.1.2"}}));

    // Returns quietly for a local address; an exception here would fail the test.
    config->assertIsLocalIpAddress(ip("192.168.5.9"));
    EXPECT_THROW(config->assertIsLocalIpAddress(ip("192.168.5.8")), ConfigurationException);
}

TEST_F(ListenerDirectivesTest, PortsAndLatency)
{
    // Zero is accepted for this directive, whereas a listener with port 0 is refused as out of
    // range.
    apply("smtp-port", {{"", "0"}});
    apply("http-mgmt-port", {{"", "65535"}});
    apply("dummy-smtp-port", {{"", "2526"}});
    apply("dummy-smtp-latency", {{"", "250"}});
    EXPECT_EQ(0, config->getSmtpAddress().getPort());
    EXPECT_EQ(65535, config->getHttpAddress().getPort());
    EXPECT_EQ(2526, config->getDummySmtpAddress().getPort());
    EXPECT_EQ(250, config->getDummySmtpLatency());
    // Read before the directive is applied, so this is the default address.
    EXPECT_EQ("postmaster@localhost", str(config->getDummySmtpHelpAddress()));
    apply("dummy-smtp-help-address", {{"", "load-tests@sink.example"}});
    EXPECT_EQ("load-tests@sink.example", str(config->getDummySmtpHelpAddress()));

    struct Case {
        const char* name;
        const char* value;
        const char* expected;
    };
    // Ports are read as unsigned 32-bit numbers first and then checked against 65535, so even
    // 4294967295 reports the port range and not the number size. The latency is kept as a signed
    // value, so 2147483648 is already too large.
    const Case cases[] = {
        {"smtp-port", "65536", "CE TCP port out of range"},
        {"http-mgmt-port", "65536", "CE TCP port out of range"},
        {"dummy-smtp-port", "65536", "CE TCP port out of range"},
        {"dummy-smtp-port", "4294967295", "CE TCP port out of range"},
        {"smtp-port", "25x", "PE trailing characters after value"},
        {"dummy-smtp-latency", "2147483648", "PE number too large"},
        {"dummy-smtp-latency", "5ms", "PE trailing characters after value"},
        {"dummy-smtp-help-address", "postmaster", "CE address with local part and domain required"},
        {"dummy-smtp-help-address", "@sink.example", "other unable to parse \"@sink.example\": mailbox missing"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, failure(c.name, {{"", c.value}})) << c.name << " " << c.value;
    // The refused values must leave everything that was set at the start of the test in place,
    // including the help address.
    EXPECT_EQ(0, config->getSmtpAddress().getPort());
    EXPECT_EQ(65535, config->getHttpAddress().getPort());
    EXPECT_EQ(2526, config->getDummySmtpAddress().getPort());
    EXPECT_EQ(250, config->getDummySmtpLatency());
    EXPECT_EQ("load-tests@sink.example", str(config->getDummySmtpHelpAddress()));
}

TEST_F(ListenerDirectivesTest, HttpAccessAndDeprecatedNames)
{
    // The level name is matched without regard to case; "Admin" is stored as 2, "monitor" as 1.
    apply("http-access", {{"", "10.1.0.0/16"}, {"", "Admin"}});
    // The old directives write to the same list: the "no" form adds level 0 and the plain form
    // level 2. Their position among the http-access lines is kept, which matters because the first
    // match decides.
    apply("No-Http-Mgmt-Source", {{"", "10.0.0.0/8"}});
    apply("http-mgmt-source", {{"", "192.168.0.0/16"}});
    apply("http-access", {{"", "0/0"}, {"", "monitor"}});
    EXPECT_EQ((std::vector<std::string>{"10.1.0.0/16=2", "10.0.0.0/8=0", "192.168.0.0/16=2", "0.0.0.0/0=1"}), access());
    // Each warning repeats the directive name as it was written, capitals included.
    EXPECT_EQ((std::vector<std::string>{"\"No-Http-Mgmt-Source\" deprecated; use \"http-access\" instead",
                                        "\"http-mgmt-source\" deprecated; use \"http-access\" instead"}),
              sink->lines);
    // The earlier, wider entry wins.
    EXPECT_EQ(2, config->getHttpAccess(ip("10.1.9.9")).level);
    EXPECT_EQ(0, config->getHttpAccess(ip("10.2.9.9")).level);

    EXPECT_EQ("CE Access level \"root\" unknown", failure("http-access", {{"", "10.0.0.0/8"}, {"", "root"}}));
    // A missing level is treated like an empty one and does not fall back to a default.
    EXPECT_EQ("CE Access level \"\" unknown", failure("http-access", {{"", "10.0.0.0/8"}}));
    EXPECT_NE("ok", failure("http-access", {{"", "10.0.0.0/33"}, {"", "none"}}));
    // Two of these lines had a valid range, yet no entry was added for them.
    EXPECT_EQ(4u, access().size());
}

TEST_F(ListenerDirectivesTest, Switches)
{
    struct Switch {
        const char* name;
        // A pointer to the getter lets one loop run over all switches; every getter in the table
        // must have this signature.
        bool (OvConfig::*get)() const;
        bool initial;
    };
    const Switch switches[] = {
        {"smtp-await-slot", &OvConfig::getSmtpAwaitSlot, false},
        {"smtp-reply-with-spool-id", &OvConfig::getSmtpReplyWithSpoolId, false},
        {"http-mgmt-debugging", &OvConfig::getHttpMgmtDebugging, false},
        {"http-log-requests", &OvConfig::getHttpLogRequests, false},
        {"http-log-data", &OvConfig::getHttpLogData, false},
        {"http-compress", &OvConfig::getHttpCompress, true},
        {"dummy-smtp-await-slot", &OvConfig::getDummySmtpAwaitSlot, false},
        {"dummy-smtp-has-chunking", &OvConfig::getDummySmtpHasChunking, false},
        {"dummy-smtp-has-mailmerge", &OvConfig::getDummySmtpHasMailmerge, false},
        {"dummy-smtp-has-pipelining", &OvConfig::getDummySmtpHasPipelining, false},
        {"dummy-smtp-has-verp", &OvConfig::getDummySmtpHasVerp, false},
        {"dummy-smtp-has-submitter", &OvConfig::getDummySmtpHasSubmitter, false},
        {"dummy-smtp-update-stats", &OvConfig::getDummySmtpUpdateStats, true},
    };
    for (const Switch& s : switches) {
        EXPECT_EQ(s.initial, (config.get()->*s.get)()) << s.name;
        // Sets the opposite of the default, so a directive that does nothing cannot pass.
        apply(s.name, {{"", s.initial ? "No" : "yes"}, {"", "ignored"}});
        EXPECT_EQ(!s.initial, (config.get()->*s.get)()) << s.name;
        // Only this switch changed.
        for (const Switch& other : switches) {
            // Only later rows are compared, since the earlier ones have already been flipped. Both
            // references point into the same array, so comparing their addresses gives the row
            // order.
            if (&other > &s) {
                EXPECT_EQ(other.initial, (config.get()->*other.get)()) << s.name << " changed " << other.name;
            }
        }
    }
}

}  // namespace
