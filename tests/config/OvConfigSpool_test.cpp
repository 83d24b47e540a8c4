/*
 * Checks the configuration lines for spool and pickup by passing a name and values to
 * OvConfig::set and reading the getters. Each test starts with a new config, and within a test the
 * lines build on each other, so a refused line can be shown to leave earlier settings alone.
 * Warnings gather in a recording sink, while errors come back as text that starts with CE or PE.
 */
#include "config/OvConfig.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "config/ArgListFixture.h"
#include "support/ThrownText.h"

namespace {

using argfix::str;

// The root directory /etc/orvn/ is what relative spool paths are resolved against; the expected
// locations are spelled with it.
class SpoolDirectives : public ::testing::Test {
protected:
    SpoolDirectives()
        : files(new RealFileSystem()), config(new OvConfig("/etc/orvn/", files)), sink(new argfix::RecordingSink())
    {
        context.fileSystem = files;
    }

    void set(const char* name, std::initializer_list<const char*> values)
    {
        // The argument list and the checker are new for every line. Just the config, the context
        // and the sink carry over from one call to the next.
        ArgList args;
        argfix::appendValues(args, values);
        config->set(StringDsc(name), args, context, Ptr<CfgChecker>(new argfix::RecordingChecker()), sink);
    }

    std::string error(const char* name, std::initializer_list<const char*> values)
    {
        // Runs on the same config as set(), so an unexpectedly accepted value would also change
        // what the later checks of the test see.
        return thrownText([&] { set(name, values); });
    }

    // Each location as "<path>:<file limit>", in list order.
    std::vector<std::string> locations() const
    {
        std::vector<std::string> out;
        const List<SpoolLocSettings>& list = config->getSpoolLocations();
        // The list has no iterator object: Next is given the current element, and null marks the
        // end.
        for (SpoolLocSettings* loc = list.First(); loc; loc = list.Next(loc))
            out.push_back(str(loc->directory->getPath()) + ":" + std::to_string(loc->fileLimit));
        return out;
    }

    Ptr<FileSystem> files;
    Ptr<OvConfig> config;
    OvConfig::ReadContext context;
    Ptr<argfix::RecordingSink> sink;
};

using Strings = std::vector<std::string>;

// Directive names ignore case, as "SPOOL" shows. A location without a file limit has the limit 0.
TEST_F(SpoolDirectives, SpoolLocationsAppendResolvedDirectoriesInOrder)
{
    set("spool", {"/var/spool/orvn"});
    set("spool", {"spool2"});  // relative to the root directory
    set("SPOOL", {"/data/spool/../other/"});
    // The third path is computed with File::normalize, so the test follows its handling of ".."
    // and doesn't fix one.
    EXPECT_EQ((Strings{"/var/spool/orvn:0", "/etc/orvn/spool2:0", str(File::normalize("/data/spool/../other")) + ":0"}),
              locations());
    EXPECT_TRUE(sink->lines.empty());
}

// Paths are compared after they were resolved and normalised, so another spelling of a known
// directory is still a repeat.
TEST_F(SpoolDirectives, SpoolRefusesRepeatsAndEmptyNames)
{
    set("spool", {"/var/spool/orvn"});
    set("spool", {"spool2"});
    // The trailing slash is normalised away; the message shows the normalised path.
    EXPECT_EQ("CE spool location /var/spool/orvn already configured", error("spool", {"/var/spool/orvn/"}));
    // A relative and an absolute spelling of one directory.
    EXPECT_EQ("CE spool location /etc/orvn/spool2 already configured", error("spool", {"/etc/orvn/spool2"}));
    // A lone slash names no directory here and gets the same answer as a missing or empty value.
    EXPECT_EQ("CE no spool location specified", error("spool", {"/"}));
    EXPECT_EQ("CE no spool location specified", error("spool", {}));
    EXPECT_EQ("CE no spool location specified", error("spool", {""}));
    // None of the refused lines added a location or removed one.
    EXPECT_EQ((Strings{"/var/spool/orvn:0", "/etc/orvn/spool2:0"}), locations());
}

// The limit counts only as the third value, after a word such as "files". In the two-value form
// 5000 is dropped and /s1 keeps 0. A fourth value is ignored.
TEST_F(SpoolDirectives, SpoolFileLimitWarnsAndIsKeptOnlyFromTheThirdArgument)
{
    const std::string warning = "per-spool location file limit ignored (unsupported)";
    set("spool", {"/s1", "5000"});
    EXPECT_EQ(Strings{warning}, sink->lines);
    set("spool", {"/s2", "files", "5000"});
    set("spool", {"/s3", "files", "4294967295", "ignored"});
    // 4294967295 is the largest unsigned 32-bit number, so the limit can't be held in a signed
    // 32-bit field.
    EXPECT_EQ((Strings{"/s1:0", "/s2:5000", "/s3:4294967295"}), locations());
    // One warning for each of the three lines, even where the limit was stored.
    EXPECT_EQ(3u, sink->lines.size());

    // The limit is refused, not wrapped or cut, when it is not a whole unsigned 32-bit number.
    EXPECT_EQ("PE number missing", error("spool", {"/s4", "files", "many"}));
    EXPECT_EQ("PE trailing characters after value", error("spool", {"/s5", "files", "50x"}));
    EXPECT_EQ("PE number too large", error("spool", {"/s6", "files", "4294967296"}));
    EXPECT_EQ("PE unsigned number expected", error("spool", {"/s7", "files", "-1"}));
    // /s4 to /s7 are missing: a bad limit refuses the whole line, and the location isn't added
    // without it.
    EXPECT_EQ((Strings{"/s1:0", "/s2:5000", "/s3:4294967295"}), locations());
}

TEST_F(SpoolDirectives, ValuesAreStored)
{
    set("spool-min-free-space", {"100"});
    // The value is given in units of 1048576 bytes and stored in bytes: 100 * 1048576 = 104857600.
    EXPECT_EQ(104857600, config->getSpoolMinFreeSpace());
    set("spool-min-free-space", {"4294967295"});  // no 32-bit overflow in the product
    // The cast makes the multiplication 64 bits wide here too. The product is 4503599626321920.
    EXPECT_EQ(int64_t(4294967295) * 1048576, config->getSpoolMinFreeSpace());

    set("spool-init-threads", {"8"});
    EXPECT_EQ(8, config->getSpoolInitThreads());
    set("spool-max-recycled-files", {"0"});
    EXPECT_EQ(0, config->getSpoolMaxRecycledFiles());
    set("spool-max-recipients", {"AUTO"});
    // "auto" in any case is stored as -1, which keeps it apart from a 0 given as a number.
    EXPECT_EQ(-1, config->getSpoolMaxRecipients());
    set("spool-max-recipients", {"0"});
    EXPECT_EQ(0, config->getSpoolMaxRecipients());
    set("spool-max-recipients", {"2147483647"});
    // The largest value that fits; one more is refused as too large.
    EXPECT_EQ(2147483647, config->getSpoolMaxRecipients());
    set("spool-max-recipients", {"Auto"});
    EXPECT_EQ(-1, config->getSpoolMaxRecipients());
    EXPECT_TRUE(sink->lines.empty());

    // Booleans flip away from their defaults.
    set("spool-delete-corrupted", {"yes"});
    set("spool-delete-unsupported", {"true"});
    set("spool-log-errors", {"no"});
    set("sync-msg-create", {"YES"});
    set("sync-msg-update", {"True"});
    set("pickup-debug", {"yes"});
    EXPECT_TRUE(config->getSpoolDeleteCorrupted());
    EXPECT_TRUE(config->getSpoolDeleteUnsupported());
    EXPECT_FALSE(config->getSpoolLogErrors());
    EXPECT_TRUE(config->getSyncMsgCreate());
    EXPECT_TRUE(config->getSyncMsgUpdate());
    EXPECT_TRUE(config->getPickupDebug());

    set("pickup-retry-interval", {"10m"});
    // Intervals are stored in seconds, and units add up: 1h30m is 3600 + 1800 = 5400.
    EXPECT_EQ(600, config->getPickupRetryInterval());
    set("pickup-retry-interval", {"1h30m"});
    EXPECT_EQ(5400, config->getPickupRetryInterval());
}

// The old name writes the same field as spool-max-recipients and takes "auto" as well, but adds a
// warning each time it is used.
TEST_F(SpoolDirectives, SpoolMaxFilesWarnsAndSetsMaxRecipients)
{
    set("spool-max-files", {"5000"});
    EXPECT_EQ(5000, config->getSpoolMaxRecipients());
    set("Spool-Max-Files", {"auto"});
    EXPECT_EQ(-1, config->getSpoolMaxRecipients());
    const std::string warning = "spool-max-files obsolete; use spool-max-recipients instead";
    EXPECT_EQ((Strings{warning, warning}), sink->lines);
    // The warning comes before the value is read.
    EXPECT_EQ("PE number missing", error("spool-max-files", {"lots"}));
    // Two warnings from the accepted lines and one from the refused one.
    EXPECT_EQ(3u, sink->lines.size());
}

TEST_F(SpoolDirectives, RefusedValues)
{
    struct Case {
        const char* name;
        // The array behind each list lives as long as the cases array that was initialised with
        // it. Copying a Case into a container that outlives cases would leave the list pointing at
        // nothing.
        std::initializer_list<const char*> values;
        const char* expected;
    };
    // The upper limit depends on the field: the free space takes up to 4294967295, the counts up
    // to 2147483647. For the recipients 4294967296 is tried too, as it would become 0 if cut to 32
    // bits. Words must match whole, so "automatic" isn't "auto" and is read as a number.
    const Case cases[] = {
        {"spool-min-free-space", {"100M"}, "PE trailing characters after value"},
        {"spool-min-free-space", {"4294967296"}, "PE number too large"},
        {"spool-init-threads", {}, "PE number missing"},
        {"spool-init-threads", {"-1"}, "PE unsigned number expected"},
        {"spool-init-threads", {"2147483648"}, "PE number too large"},
        {"spool-max-recycled-files", {"2147483648"}, "PE number too large"},
        {"spool-max-recycled-files", {"10 "}, "PE trailing characters after value"},
        {"spool-max-recipients", {"automatic"}, "PE number missing"},
        {"spool-max-recipients", {"2147483648"}, "PE number too large"},
        {"spool-max-recipients", {"4294967296"}, "PE number too large"},
        {"spool-delete-corrupted", {"on"}, "PE boolean value missing"},
        {"sync-msg-update", {}, "PE boolean value missing"},
        {"pickup-retry-interval", {"0"}, "CE interval too short"},
        {"pickup-retry-interval", {"0m"}, "CE interval too short"},
        {"pickup-retry-interval", {}, "PE time interval missing"},
        {"pickup-retry-interval", {"10x"}, "PE unexpected character in time interval"},
        {"pickup-retry-interval", {"2147483648"}, "PE time interval too large"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, error(c.name, c.values)) << c.name;
    // Nothing was stored by a refused line.
    EXPECT_EQ(-1, config->getSpoolMinFreeSpace());
    EXPECT_EQ(-1, config->getSpoolInitThreads());
    EXPECT_EQ(1000, config->getSpoolMaxRecycledFiles());
    EXPECT_EQ(-1, config->getSpoolMaxRecipients());
    EXPECT_EQ(300, config->getPickupRetryInterval());
}

// Code that appends a file name to either directory can rely on exactly one slash at its end.
TEST_F(SpoolDirectives, PickupStoresBothDirectoriesWithASlash)
{
    EXPECT_TRUE(config->getPickupDir().isEmpty());
    EXPECT_TRUE(config->getBadMailDir().isEmpty());
    set("pickup", {"/var/pickup", "/var/badmail"});
    EXPECT_EQ("/var/pickup/", str(config->getPickupDir()));
    EXPECT_EQ("/var/badmail/", str(config->getBadMailDir()));
    // A later line replaces both; a final slash is not doubled.
    set("pickup", {"/p/", "/b/"});
    EXPECT_EQ("/p/", str(config->getPickupDir()));
    EXPECT_EQ("/b/", str(config->getBadMailDir()));
}

TEST_F(SpoolDirectives, PickupChecksInOrder)
{
    // Both values must be present before either path is judged: a lone relative "pickup" reports
    // the missing second directory, not its own form. Then the pickup path is checked before the
    // other.
    struct Case {
        std::initializer_list<const char*> values;
        const char* expected;
    };
    const Case cases[] = {
        {{}, "CE no pickup directory specified"},
        {{"", "/b"}, "CE no pickup directory specified"},
        {{"/var/pickup"}, "CE no \"bad mail\" directory specified"},
        {{"pickup"}, "CE no \"bad mail\" directory specified"},
        {{"pickup", "badmail"}, "CE pickup directory is not an absolute path"},
        {{"/var/pickup", "badmail"}, "CE \"bad mail\" directory is not an absolute path"},
    };
    set("pickup", {"/keep", "/kept"});
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, error("pickup", c.values));
    // In the last case the first directory was good and only the second was refused. The old pair
    // must survive whole, so nothing may be stored until both have passed.
    EXPECT_EQ("/keep/", str(config->getPickupDir()));
    EXPECT_EQ("/kept/", str(config->getBadMailDir()));
}

}  // namespace
