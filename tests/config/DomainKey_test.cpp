#include "config/DomainKey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "config/EmailAddress.h"
#include "lang/Exception.h"
#include "support/TestKeys.h"

namespace {

constexpr auto& rsa1024 = testRsa1024Pem;

// The smallest size accepted.
const char rsa512[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIBOwIBAAJBAPdb2CQB1uCJKcTZYM1CyUg+Cd19kV70QSYrP67+yshacgJSsHvV\n"
    "mgRvPgR26aawVpzeL1Lb8Dn5SX/DyfHTxisCAwEAAQJBAIiHdCRjs4OZkalqRkjl\n"
    "PQ4X2AAdx7g+Xxs/MdZYIfs1Av5X9/zUDroq3Lo2tEDE/oIwfJKuXgQ10As4bjLq\n"
    "60kCIQD9ZMUtIHNqXEWQVLvr8fIs4+KlRzt4SdEgcpDFs+IvBwIhAPnnLudxWb0/\n"
    "MrlHOEYPGCy3A+KD3DG+Sva4DvLdfwK9AiBkN7bEYlFDf7sDmn+4kbh2iKrbM5ER\n"
    "wiAz9RvNFZgfgQIhAIdAtkQRNy6T29InV6+jT8QzsWiRUUWi5lOtvnl3o9xJAiAT\n"
    "WOsKxcEOSvyg6soAYKiJtWgPO9K/rsXzyT9zPbP6qg==\n"
    "-----END RSA PRIVATE KEY-----\n";

const char rsa384[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIHyAgEAAjEAoo8Hl9tO+W3/iYzFJc6a6XvIzFi67HUDM1JfPaQ6WqLPWKb1YD4G\n"
    "h066h8hB/9qxAgMBAAECMEvzP7z3vmJTvnzpxILxkPdd2md/XXZ1BJbz+rdc7Wl+\n"
    "LRL++SywKEZ0HOhffuhGsQIZAMKhCRZRLa2EdiAU8dR/gsh+5Lqd1NzZWwIZANXR\n"
    "MWf4nYcQlRKc8rGfgXMP4d64MZyN4wIZAIiwZlxpGOZzUC7J5ulxwB0lmWhC7rtI\n"
    "XwIYJkDX8v8Cx+BKm1ri/K5JzZkg0uTnU1f7AhgLbU1rie8ptWskXYhqMK2xTVPe\n"
    "o3w0L7g=\n"
    "-----END RSA PRIVATE KEY-----\n";

const char ed25519[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIDwT1MzZF/ELGOlS/SHaU9GAAAM5qu5RnOXkEteXLcBU\n"
    "-----END PRIVATE KEY-----\n";

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

class DomainKeyTest : public ::testing::Test {
protected:
    DomainKeyTest() : files(new RealFileSystem()) {}

    // One domain-key line into list; the error's kind and text, or "".
    std::string add(DomainKeyList& list, std::initializer_list<std::string> values)
    {
        ArgList args;
        for (const auto& value : values)
            args.append("", StringDsc(value.data(), static_cast<int32_t>(value.size())));
        try {
            list.add(args, files);
        } catch (const ConfigurationException& e) {
            return "CE " + str(e.getMessage());
        } catch (const EmailAddressException& e) {
            return "EA " + str(e.getMessage());
        }
        return "";
    }

    Ptr<FileSystem> files;
    ConfigDir dir;
};

TEST_F(DomainKeyTest, AddRefusesWithExactTexts)
{
    std::string good = dir.write("good.pem", rsa1024);
    std::string crlf = dir.write("crlf.pem", [] {
        std::string s(rsa1024), out;
        for (char c : s)
            out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    }());
    std::string small = dir.write("small.pem", rsa384);
    std::string smallest = dir.write("smallest.pem", rsa512);
    std::string ed = dir.write("ed.pem", ed25519);
    std::string junk = dir.write("junk.pem", "not a key\n");
    std::string missing = dir.root + "/missing.pem";

    const struct {
        std::initializer_list<std::string> values;
        std::string error;
    } cases[] = {
        {{"sel_1.a-b", "example.com", good}, ""},
        {{"s", "*", crlf}, ""},
        {{"bad sel", "localhost"}, "CE file name missing"},
        {{"bad sel", "localhost", missing},
         "CE Error reading from file \"" + missing + "\": Error opening " + missing + ", status = ENOENT"},
        {{"", "example.com", good}, "CE invalid empty selector"},
        {{"sel 1", "example.com", good}, "CE invalid character (' ', 0x20)"},
        {{"s!1", "example.com", good}, "CE invalid character ('!', 0x21)"},
        {{"s", "localhost", good}, "EA Error in \"localhost\": domain not fully qualified"},
        {{"s", "example.com", ed}, "CE key is not a private RSA key"},
        {{"s", "example.com", small}, "CE key too small (384 bits)"},
        {{"s", "example.com", smallest}, ""},
    };
    DomainKeyList list;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(c.error, add(list, c.values));
    }
    EXPECT_EQ(3, list.size());

    std::string got = add(list, {"s", "example.com", junk});
    EXPECT_EQ(0u, got.find("CE error reading private key: ")) << got;
    EXPECT_EQ(3, list.size());
}

// One base64 letter of the modulus changed: the key still parses, but its
// two halves no longer belong together, and it would sign garbage.
std::string damagedModulus(const char* pem)
{
    std::string text(pem);
    size_t at = text.find('\n') + 1 + 60;
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
}

TEST_F(DomainKeyTest, AKeyIsCheckedAsAPairAndItsFileIsBounded)
{
    const std::string damaged = damagedModulus(rsa1024);
    ASSERT_TRUE(PrivateKey::readPem(StringDsc(damaged.data(), static_cast<int32_t>(damaged.size())))->isRsa());
    const std::string pad = "# padding\n";
    std::string atBound(rsa1024);
    while (atBound.size() + pad.size() <= DomainKey::maxFileSize)
        atBound += pad;
    atBound += std::string(DomainKey::maxFileSize - atBound.size(), '#');
    std::string bad = dir.write("bad.pem", damaged);
    std::string bad2048 = dir.write("bad2048.pem", damagedModulus(testRsa2048Pem));
    std::string full = dir.write("full.pem", atBound);
    std::string over = dir.write("over.pem", atBound + "\n");
    const struct {
        std::string file;
        std::string error;
    } cases[] = {
        {bad, "CE error reading private key: private key does not match its public key"},
        {bad2048, "CE error reading private key: private key does not match its public key"},
        {full, ""},
        {over, "CE Error reading from file \"" + over + "\": " + over + " is larger than 65536 bytes"},
    };
    DomainKeyList list;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(c.error, add(list, {"s", "example.com", c.file}));
    }
    EXPECT_EQ(1, list.size());
}

TEST_F(DomainKeyTest, LookupTakesFirstMatchInListOrder)
{
    std::string pem = dir.write("k.pem", rsa1024);
    DomainKeyList list;
    EXPECT_FALSE(list.get("example.com"));
    ASSERT_EQ("", add(list, {"s1", "example.com", pem}));
    ASSERT_EQ("", add(list, {"s2", "*", pem}));
    ASSERT_EQ("", add(list, {"s3", "other.org", pem}));
    const struct {
        const char* domain;
        const char* selector;  // null: no key
    } cases[] = {
        {"example.com", "s1"}, {"Mail.Example.COM", "s1"}, {"example.org", "s2"},
        {"badexample.com", "s2"}, {"other.org", "s2"}, {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        Ptr<DomainKey> key = list.get(c.domain);
        EXPECT_EQ(c.selector ? std::string(c.selector) : std::string("(null)"),
                  key ? str(key->getSelector()) : std::string("(null)"));
    }

    DomainKeyList noStar;
    ASSERT_EQ("", add(noStar, {"p", "example.com", pem}));
    ASSERT_EQ("", add(noStar, {"c", "sub.example.com", pem}));
    EXPECT_EQ("p", str(noStar.get("sub.example.com")->getSelector()));
    EXPECT_FALSE(noStar.get("xample.com"));
    EXPECT_FALSE(noStar.get("com"));
    Ptr<DomainKey> k = noStar.get("a.example.com");
    EXPECT_EQ("example.com", str(k->getDomain()));
    EXPECT_EQ(pem, str(k->getSource()));
    EXPECT_EQ(1024, k->getSize());
    EXPECT_TRUE(k->getKey());
}

TEST_F(DomainKeyTest, DebugListingNamesEachFileOnce)
{
    std::string a = dir.write("a.pem", rsa1024);
    std::string b = dir.write("b.pem", rsa1024);
    DomainKeyList first, second;
    ASSERT_EQ("", add(first, {"s1", "example.com", a}));
    ASSERT_EQ("", add(first, {"s2", "example.org", a}));
    ASSERT_EQ("", add(second, {"s3", "example.net", b}));
    ASSERT_EQ("", add(second, {"s4", "example.net", a}));
    Ptr<CollectingSink> sink(new CollectingSink());
    Ptr<StringSet> listed(new StringSet());
    first.dbgListKeys(sink, listed);
    second.dbgListKeys(sink, listed);
    EXPECT_EQ((std::vector<std::string>{a + " (1024 bits)", b + " (1024 bits)"}), sink->lines);
}

}  // namespace
