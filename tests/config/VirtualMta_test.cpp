/*
 * Checks one virtual MTA from its directives to its use: source addresses and host names, domain
 * keys, header files, imprinting settings and per-domain queue settings. Directives go in through
 * the fixture's set, which turns an exception into a short text, and finish then fills what was
 * left open from the global values. Rotation needs both a host name and a list of sources, so most
 * tests finish the object before they ask for a local host. Queue settings have a completion step
 * of their own, after which they can be read but no longer added to.
 */
#include "config/VirtualMta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "config/EmailAddress.h"
#include "lang/Exception.h"
#include "support/TestKeys.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Collects what is written and counts the calls, so a test can tell one joined write from several
// small ones.
class StringOutput : public OutputStream {
public:
    void write(const StringDsc& data) override
    {
        text += str(data);
        ++writes;
    }
    void flush() override {}
    std::string text;
    int writes = 0;
};

// The local list stands in for the machine's addresses, and its order matters: ranges pick from it
// in this order, and so do the expected rotations. The two loopback addresses sit between the
// others to show that skipping one does not disturb the rest.
class VirtualMtaTest : public ::testing::Test {
protected:
    VirtualMtaTest() : local(true, true), global(true, true), files(new RealFileSystem()), warnings(new CollectingSink())
    {
        for (const char* a : {"10.0.0.1", "127.0.0.1", "192.0.2.1", "127.0.0.2", "192.0.2.2", "192.0.2.3"})
            local.Append(new IpAddrItem(IpAddress(StringDsc(a))));
    }

    // One directive line; the error's kind and text, or "" when accepted.
    std::string set(VirtualMta& v, const char* directive, std::initializer_list<std::string> values)
    {
        // Values are passed by pointer and length, without names, as the plain arguments of one
        // directive line.
        ArgList args;
        for (const auto& value : values)
            args.append("", StringDsc(value.data(), static_cast<int32_t>(value.size())));
        // The prefix tells the exception types apart: CE for configuration, PE for parsing, EA for
        // a bad domain or address. An exception of another type is not turned into text and fails
        // the test.
        try {
            v.set(directive, args, local, warnings, files);
        } catch (const ConfigurationException& e) {
            return "CE " + str(e.getMessage());
        } catch (const ParseException& e) {
            return "PE " + str(e.getMessage());
        } catch (const EmailAddressException& e) {
            return "EA " + str(e.getMessage());
        }
        return "";
    }

    // Takes n turns and shows each as host name, slash, address. The turns are really used up, so
    // a later call on the same object goes on from there.
    static std::vector<std::string> rotate(VirtualMta& v, int n)
    {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            SMTPHost h = v.getLocalHost();
            out.push_back(str(h.hostName) + "/" + str(h.address.toString()));
        }
        return out;
    }

    // Returns an empty text when nothing is thrown, so comparing with a message also proves that
    // the call was refused.
    static std::string stateError(const std::function<void()>& f)
    {
        try {
            f();
        } catch (const IllegalStateException& e) {
            return str(e.getMessage());
        }
        return "";
    }

    // Completes the object with the fixture's global source list and no global imprinting or KVSS
    // settings.
    void finish(VirtualMta& v) { v.inheritFromGlobal("global.example.com", global, nullptr, nullptr); }

    List<IpAddrItem> local;
    List<SMTPHostItem> global;
    Ptr<FileSystem> files;
    Ptr<CollectingSink> warnings;
    ConfigDir dir;
};

using V = std::vector<std::string>;

TEST_F(VirtualMtaTest, DirectiveErrors)
{
    VirtualMta v("v1");
    const struct {
        const char* directive;
        std::initializer_list<std::string> values;
        std::string error;
    } cases[] = {
        {"host-name", {"localhost"}, "EA Error in \"localhost\": domain not fully qualified"},
        {"host-name", {"a..b"}, "EA Error in \"a..b\": two dots with no domain element in between"},
        {"smtp-source-ip", {"10.0.0.300"}, "PE IP address byte too large"},
        {"smtp-source-ip", {"10.0.0.0/33"}, "PE CIDR mask too large (>32)"},
        {"smtp-source-ip", {"127.0.0.1"}, "CE specification does not match any valid local IP addresses"},
        {"smtp-source-ip", {"172.16.0.0/12"}, "CE specification does not match any valid local IP addresses"},
        {"smtp-source-host", {"10.0.0.0/40", "localhost"}, "PE CIDR mask too large (>32)"},
        {"smtp-source-host", {"192.0.2.1", "localhost"}, "EA Error in \"localhost\": domain not fully qualified"},
        {"smtp-source-host", {"192.0.2.1"}, "EA Error in \"\": domain not specified"},
        {"max-msg-rate", {"1/h"}, "PE unknown directive"},
        {"gm-payer-id", {"12x"}, "PE trailing characters after value"},
        {"domain-key", {"sel", "example.com"}, "CE file name missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directive);
        EXPECT_EQ(c.error, set(v, c.directive, c.values));
    }
    // Nothing was added by the failing lines.
    EXPECT_EQ("(any local)", str(v.dbgGetSmtpSourceIps()));
}

TEST_F(VirtualMtaTest, SourceAddressesFromRangesSkipOnlyLoopbackOne)
{
    VirtualMta v("v1");
    EXPECT_EQ("", set(v, "SMTP-Source-IP", {"0.0.0.0/0"}));
    EXPECT_EQ("10.0.0.1, 192.0.2.1, 127.0.0.2, 192.0.2.2, 192.0.2.3", str(v.dbgGetSmtpSourceIps()));
    // The address is already a source, yet a second entry is appended and not merged. The third
    // value has no effect.
    EXPECT_EQ("", set(v, "smtp-source-host", {"192.0.2.2", "b.example.com", "ignored"}));
    EXPECT_EQ("10.0.0.1, 192.0.2.1, 127.0.0.2, 192.0.2.2, 192.0.2.3, 192.0.2.2", str(v.dbgGetSmtpSourceIps()));
    EXPECT_TRUE(v.isSpecificallyConfiguredIpAddress(IpAddress(StringDsc("127.0.0.2"))));
    EXPECT_FALSE(v.isSpecificallyConfiguredIpAddress(IpAddress(StringDsc("127.0.0.1"))));
    finish(v);
    // The source-ip entries took the final (global) host name; the duplicate
    // address answers with its first entry's name.
    EXPECT_EQ("b.example.com", str(v.getHostname(IpAddress(StringDsc("192.0.2.1")))));
    List<IpAddrItem> ips(true, true);
    v.getIpAddresses(ips);
    // Five entries from the range and one from the source host line: the duplicate address is
    // listed twice.
    EXPECT_EQ(6u, ips.Count());
}

// A source-ip entry takes the host name in force at its own line. If there is none yet, it stays
// open and gets the final name when the object is finished, so moving a line in the configuration
// can change the name used for an address.
TEST_F(VirtualMtaTest, HostNamesOfEntriesDependOnOrderOfLines)
{
    VirtualMta v("v1");
    EXPECT_EQ("", set(v, "smtp-source-ip", {"10.0.0.1"}));
    EXPECT_EQ("", set(v, "host-name", {"a.example.com"}));
    EXPECT_EQ("", set(v, "smtp-source-ip", {"192.0.2.1"}));
    EXPECT_EQ("", set(v, "host-name", {"b.example.com"}));
    finish(v);
    EXPECT_EQ("b.example.com", str(v.getHostname(IpAddress(StringDsc("10.0.0.1")))));
    EXPECT_EQ("a.example.com", str(v.getHostname(IpAddress(StringDsc("192.0.2.1")))));
    // An address that is not among the sources is answered with the virtual MTA's own host name.
    EXPECT_EQ("b.example.com", str(v.getHostname(IpAddress(StringDsc("255.255.255.255")))));
    EXPECT_EQ((V{"b.example.com/10.0.0.1", "a.example.com/192.0.2.1", "b.example.com/10.0.0.1"}), rotate(v, 3));
}

TEST_F(VirtualMtaTest, HostNameFromFirstSourceHostOrGlobal)
{
    // The first entry has no name of its own, so the search goes on to the first one that has:
    // first.example.com. The second name serves just its own entry.
    VirtualMta fromEntry("v1");
    EXPECT_EQ("", set(fromEntry, "smtp-source-ip", {"10.0.0.1"}));
    EXPECT_EQ("", set(fromEntry, "smtp-source-host", {"192.0.2.1", "first.example.com"}));
    EXPECT_EQ("", set(fromEntry, "smtp-source-host", {"192.0.2.2", "second.example.com"}));
    finish(fromEntry);
    EXPECT_EQ("first.example.com", str(fromEntry.getHostname(IpAddress(StringDsc("255.255.255.255")))));
    EXPECT_EQ("first.example.com", str(fromEntry.getHostname(IpAddress(StringDsc("10.0.0.1")))));

    VirtualMta fromGlobal("v2");
    // With neither a host name nor a source of its own, the object falls back to the global host
    // name.
    finish(fromGlobal);
    EXPECT_EQ("global.example.com", str(fromGlobal.getHostname(IpAddress(StringDsc("1.2.3.4")))));
}

TEST_F(VirtualMtaTest, InheritsGlobalSourceHostsOrAnyLocal)
{
    global.Append(new SMTPHostItem(SMTPHost("g1.example.com", IpAddress(StringDsc("192.0.2.1")), 0)));
    global.Append(new SMTPHostItem(SMTPHost("g2.example.com", IpAddress(StringDsc("192.0.2.2")), 0)));
    VirtualMta v("v1");
    finish(v);
    EXPECT_EQ("192.0.2.1, 192.0.2.2", str(v.dbgGetSmtpSourceIps()));
    // Inherited sources are used for sending but do not count as configured for this virtual MTA.
    EXPECT_FALSE(v.isSpecificallyConfiguredIpAddress(IpAddress(StringDsc("192.0.2.1"))));
    EXPECT_FALSE(v.isSpecificallyConfiguredIpAddress(IpAddress(StringDsc("192.0.2.2"))));
    EXPECT_EQ((V{"g1.example.com/192.0.2.1", "g2.example.com/192.0.2.2", "g1.example.com/192.0.2.1"}), rotate(v, 3));
    // The global list is copied, not shared.
    EXPECT_EQ(2u, global.Count());

    // Empties the global list, so the next virtual MTA has nothing to inherit and falls back to
    // any local address.
    global.Drop();
    VirtualMta any("v2");
    finish(any);
    EXPECT_EQ("(any local)", str(any.dbgGetSmtpSourceIps()));
    List<IpAddrItem> ips(true, true);
    any.getIpAddresses(ips);
    // Any local address means that there is no concrete address to list, although the rotation
    // below still answers.
    EXPECT_EQ(0u, ips.Count());
    EXPECT_EQ((V{"global.example.com/0.0.0.0", "global.example.com/0.0.0.0"}), rotate(any, 2));
    EXPECT_FALSE(any.isSpecificallyConfiguredIpAddress(IpAddress()));
}

TEST_F(VirtualMtaTest, RotationAndUseBeforeCompletion)
{
    VirtualMta v("v1");
    // The host name is checked before the sources: with both open, this is the message that
    // appears. Once the name is set, the same call complains about the addresses instead.
    EXPECT_EQ("virtual MTA's host name not set", stateError([&] { v.getLocalHost(); }));
    EXPECT_EQ("virtual MTA's host name not set", stateError([&] { v.getHostname(IpAddress()); }));
    EXPECT_EQ("virtual MTA's local IPs not set", stateError([&] {
                  List<IpAddrItem> ips(true, true);
                  v.getIpAddresses(ips);
              }));
    EXPECT_EQ("", set(v, "host-name", {"v.example.com"}));
    EXPECT_EQ("virtual MTA's local IPs not set", stateError([&] { v.getLocalHost(); }));
    // Looking up a name needs just the host name, so it works while the sources are still open.
    EXPECT_EQ("v.example.com", str(v.getHostname(IpAddress())));

    // The range picks the three 192.0.2.x addresses out of six, so seven turns are two full rounds
    // and one more.
    EXPECT_EQ("", set(v, "smtp-source-ip", {"192.0.2.0/24"}));
    finish(v);
    EXPECT_EQ((V{"v.example.com/192.0.2.1", "v.example.com/192.0.2.2", "v.example.com/192.0.2.3",
                 "v.example.com/192.0.2.1", "v.example.com/192.0.2.2", "v.example.com/192.0.2.3",
                 "v.example.com/192.0.2.1"}),
              rotate(v, 7));

    // The caller must pass an empty list; one that already holds an entry is refused and not
    // appended to.
    List<IpAddrItem> notEmpty(true, true);
    notEmpty.Append(new IpAddrItem(IpAddress()));
    EXPECT_THROW(v.getIpAddresses(notEmpty), AssertionError);
}

TEST_F(VirtualMtaTest, SetLocalHostReplacesSources)
{
    VirtualMta v("v1-cold");
    EXPECT_EQ("", set(v, "smtp-source-ip", {"10.0.0.1"}));
    v.setLocalHost(SMTPHost("cold.example.com", IpAddress(StringDsc("192.0.2.3")), 0));
    finish(v);
    EXPECT_EQ("192.0.2.3", str(v.dbgGetSmtpSourceIps()));
    EXPECT_TRUE(v.isSpecificallyConfiguredIpAddress(IpAddress(StringDsc("192.0.2.3"))));
    EXPECT_EQ((V{"cold.example.com/192.0.2.3", "cold.example.com/192.0.2.3"}), rotate(v, 2));

    // Replacing the sources after one was handed out starts the rotation
    // over on the new list.
    v.setLocalHost(SMTPHost("warm.example.com", IpAddress(StringDsc("192.0.2.1")), 25));
    EXPECT_EQ((V{"warm.example.com/192.0.2.1", "warm.example.com/192.0.2.1"}), rotate(v, 2));
    // The port given with the host is handed out along with it.
    EXPECT_EQ(25, v.getLocalHost().port);
}

TEST_F(VirtualMtaTest, OwnDomainKeys)
{
    std::string pem = dir.write("k.pem", testRsa1024Pem);
    VirtualMta v("v1");
    VirtualMta w("v2");
    EXPECT_FALSE(v.hasDomainKeys());
    // Without keys the lookup answers null and does not throw.
    EXPECT_FALSE(v.getDomainKey("example.com"));
    EXPECT_EQ("", set(v, "domain-key", {"sel", "example.com", pem}));
    // The same key file under another selector and the wildcard domain, so that the listing below
    // meets one file twice.
    EXPECT_EQ("", set(w, "Domain-Key", {"other", "*", pem}));
    EXPECT_TRUE(v.hasDomainKeys());
    // A key for example.com also serves its subdomains, and letter case does not matter. The
    // lookup of example.org shows that it stops at that domain.
    ASSERT_TRUE(v.getDomainKey("mail.Example.com"));
    EXPECT_EQ("sel", str(v.getDomainKey("mail.Example.com")->getSelector()));
    EXPECT_FALSE(v.getDomainKey("example.org"));

    // One key file is listed once across virtual MTAs, by name and size only.
    Ptr<CollectingSink> out(new CollectingSink());
    // Both calls must get the same set: it remembers what was listed, so the second virtual MTA
    // adds no line for the shared file.
    Ptr<StringSet> listed(new StringSet());
    v.dbgListKeys(out, listed);
    w.dbgListKeys(out, listed);
    EXPECT_EQ((V{pem + " (1024 bits)"}), out->lines);
}

TEST_F(VirtualMtaTest, NameIsChecked)
{
    EXPECT_EQ("v-1_a.b", str(VirtualMta("v-1_a.b").getName()->getString()));
    try {
        // The constructor itself checks the name, so no object with a bad name comes into being.
        // FAIL is reached only if it does not throw.
        VirtualMta bad("bad name");
        FAIL();
    } catch (const ConfigurationException& e) {
        EXPECT_EQ("invalid character (' ', 0x20) in virtual MTA name", str(e.getMessage()));
    }
}

TEST_F(VirtualMtaTest, HeaderFilesAreCheckedAndJoined)
{
    struct Case {
        std::string content;
        std::string error;  // "" when accepted
    };
    // The second case is accepted in full: a line of blanks counts as a folded line and not as an
    // empty one, a space may stand before the colon, and the last line needs no line end. An empty
    // line is refused even at the end of the file.
    const Case cases[] = {
        {"X-A: 1\n", ""},
        {"X-A:1\n   \n\tfolded\nX-B :2", ""},
        {"X-A: 1\n\nX-B: 2\n", "Empty line found in line 2 of "},
        {"X-A: 1\n\n", "Empty line found in line 2 of "},
        {"X-A: 1\n.X-B: 2\n", "Header line begins with dot in line 2 of "},
        {"X-A: 1\nX-B: 2\nword\n", "Invalid header syntax in line 3 of "},
        {":value\n", "Invalid header syntax in line 1 of "},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a file of its own, and its path is also the end of the expected message.
        std::string path = dir.write("h" + std::to_string(n++), c.content);
        SCOPED_TRACE(path);
        VirtualMta v("v1");
        std::string got = set(v, "include-headers-from", {path});
        EXPECT_EQ(c.error.empty() ? std::string() : "CE " + c.error + path, got);
        if (!c.error.empty()) {
            // A file is taken whole or not at all: valid lines ahead of the bad one are not kept
            // either.
            EXPECT_EQ("", str(v.getHeaders()));
        }
    }

    std::string first = dir.write("first", "X-A: 1\n\tmore\n");
    std::string second = dir.write("second", "X-B: 2");
    VirtualMta v("v1");
    EXPECT_EQ("", set(v, "include-headers-from", {first}));
    EXPECT_EQ("", set(v, "include-headers-from", {second}));
    StringOutput out;
    v.writeHeaders(out);
    // Line ends become CRLF, folding is kept, and the second file gets the line end it lacks.
    // Without that, a header added after it would run into its last line.
    EXPECT_EQ("X-A: 1\r\n\tmore\r\nX-B: 2\r\n", out.text);
    // The headers of both files go out joined, in a single write.
    EXPECT_EQ(1, out.writes);

    std::string missing = dir.root + "/missing";
    std::string got = set(v, "include-headers-from", {missing});
    EXPECT_EQ("CE Error reading from file \"" + missing + "\": Error opening " + missing + ", status = ENOENT", got);

    // A directory is no header file: refused as a read error, nothing added.
    got = set(v, "include-headers-from", {dir.root});
    // Only the start of the message is compared; the reason after it is left open.
    EXPECT_EQ(0u, got.find("CE Error reading from file \"" + dir.root + "\": ")) << got;
    // Both failed lines were applied to an object that already had headers, and these are
    // unchanged.
    EXPECT_EQ("X-A: 1\r\n\tmore\r\nX-B: 2\r\n", str(v.getHeaders()));
}

TEST_F(VirtualMtaTest, DeprecatedImprintingDirectivesWarnAndSet)
{
    VirtualMta v("v1");
    EXPECT_EQ("", set(v, "GM-Payer-Id", {"17"}));
    // Sets the same field as gm-token-class on the next line, so the later 42 is what remains.
    EXPECT_EQ("", set(v, "gm-token-type", {"Transactional"}));
    EXPECT_EQ("", set(v, "gm-token-class", {"42"}));
    EXPECT_EQ("", set(v, "gm-content-type", {"3"}));
    EXPECT_EQ("", set(v, "gm-obo-id", {"4"}));
    // The warning comes before the value is read: this failing line adds a sixth warning, and the
    // 4 set above stays in place.
    EXPECT_EQ("PE number missing", set(v, "gm-obo-id", {}));
    // The warnings repeat the directive as the user wrote it, capitals included.
    EXPECT_EQ((V{"GM-Payer-Id deprecated; use default-payer-id within <gm-imprinter> tag instead",
                 "gm-token-type deprecated; use default-token-class within <gm-imprinter> tag instead",
                 "gm-token-class deprecated; use default-token-class within <gm-imprinter> tag instead",
                 "gm-content-type deprecated; use default-content-type within <gm-imprinter> tag instead",
                 "gm-obo-id deprecated; use default-obo-id within <gm-imprinter> tag instead",
                 "gm-obo-id deprecated; use default-obo-id within <gm-imprinter> tag instead"}),
              warnings->lines);
    // Fetched before the inheritance step below, which fills this same object; that is why the
    // inherited values can be read through it.
    Ptr<VuRevirirerConfig> gm = v.getVuRevirirerConfig();
    EXPECT_EQ(17, gm->defaultPayerId.value);
    EXPECT_EQ(42, gm->defaultTokenClass.value);
    EXPECT_EQ(3, gm->defaultContentType.value);
    EXPECT_EQ(4, gm->defaultOboId.value);

    // Global imprinting and KVSS settings fill only what the block left open.
    Ptr<VuRevirirerConfig> globalGm(new VuRevirirerConfig());
    globalGm->set("account-id", "9", nullptr);
    globalGm->set("default-payer-id", "99", nullptr);
    Ptr<KvssConfig> globalKvss(new KvssConfig());
    globalKvss->port.set(7000);
    v.inheritFromGlobal("g.example.com", global, globalGm, globalKvss);
    EXPECT_EQ(9, gm->accountId.value);
    EXPECT_TRUE(gm->accountId.isInherited);
    EXPECT_EQ(17, gm->defaultPayerId.value);
    EXPECT_FALSE(gm->defaultPayerId.isInherited);
    // Neither side set this one, so it stays a default and is not marked as inherited.
    EXPECT_TRUE(gm->imprinterId.isDefault);
    EXPECT_EQ(7000, v.getKvssConfig()->getPort());
    EXPECT_TRUE(v.getKvssConfig()->port.isInherited);
    EXPECT_EQ(600, v.getKvssConfig()->getTimeout());
}

TEST_F(VirtualMtaTest, OwnDomainSettings)
{
    VirtualMta v("v1");
    EXPECT_EQ("finishQueueSettings not yet invoked", stateError([&] { v.getQueueSettings("example.com"); }));
    // The entry for the star domain supplies values to the other domains.
    Ptr<QueueSettingsObject> star = v.findOrInsertQueueSettings("*");
    Ptr<QueueSettingsObject> example = v.findOrInsertQueueSettings("example.com");
    // Domains are compared without regard to case, so a second block for the same domain continues
    // the first one.
    EXPECT_EQ(example.get(), v.findOrInsertQueueSettings("Example.COM").get());
    ArgList three;
    three.append("", "3");
    star->set("max-smtp-out", three, nullptr, nullptr);
    ArgList retry;
    retry.append("", "5m");
    example->set("retry-after", retry, nullptr, nullptr);

    Ptr<StringSet> localDomains(new StringSet());
    Ptr<DomainMacroTable> macros(new DomainMacroTable());
    macros->finish();
    // Closes the set of domains. Reading is refused before this call, adding is refused after it,
    // and it can be made only once.
    v.finishQueueSettings(localDomains, macros);
    EXPECT_EQ("finishQueueSettings already invoked", stateError([&] { v.findOrInsertQueueSettings("x.com"); }));
    EXPECT_EQ("finishQueueSettings already invoked",
              stateError([&] { v.finishQueueSettings(localDomains, macros); }));

    QueueSettings s = v.getQueueSettings("EXAMPLE.com");
    // The domain's own 5m is 5 times 60, so 300 seconds. The limit of 3 comes from the star entry
    // and is marked as inherited.
    EXPECT_EQ(300, s.retryAfter.value);
    EXPECT_EQ(3, s.maxSmtpOut.value);
    EXPECT_TRUE(s.maxSmtpOut.isInherited);
    // A domain without an entry is still answered: it gets the star entry's limit and the built-in
    // default for the rest.
    QueueSettings other = v.getQueueSettings("other.org");
    EXPECT_EQ(3, other.maxSmtpOut.value);
    EXPECT_TRUE(other.retryAfter.isDefault);

    VirtualMta none("v2");
    none.finishQueueSettings(localDomains, macros);
    // Without a star entry the limit is the built-in 20, marked as a default.
    QueueSettings d = none.getQueueSettings("example.com");
    EXPECT_TRUE(d.maxSmtpOut.isDefault);
    EXPECT_EQ(20, d.maxSmtpOut.value);
}

}  // namespace
