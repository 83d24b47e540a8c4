/*
 * Tests the pieces that accompany one reading of the configuration. The checker notes names
 * together with the place set by setContext() while reading goes on, and a later check() without
 * arguments looks them up, so a name may be used before it is defined. An undefined name ends that
 * pass with a ConfigurationException. Two further parts are covered: a trace sink that puts the
 * place in front of a warning, and the per-load tables of ReadContext.
 */
#include "config/ReferenceChecker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "config/ReadContext.h"
#include "config/WarningTraceSink.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"

namespace {

struct Load {
    // The maps are handed to the key checkers while still empty and stay shared with them, so
    // definitions put in later are seen by verify().
    Load() : vmtas(new StringMap()), vmtasAndPools(new StringMap()), sources(new StringMap()), checker(new ReferenceChecker())
    {
        checker->registerKind("vmtaOrPool", new StringKeyChecker(vmtasAndPools, "virtual MTA"));
        checker->registerKind("vmta", new StringKeyChecker(vmtas, "virtual MTA"));
        checker->registerKind("source", new StringKeyChecker(sources, "named source"));
    }
    // A virtual MTA goes into both maps, a pool only into the combined one. This is what lets the
    // two kinds tell them apart.
    void defineVmta(const char* name)
    {
        vmtas->put(name, StringObject::New(name));
        vmtasAndPools->put(name, StringObject::New(name));
    }
    void definePool(const char* name) { vmtasAndPools->put(name, StringObject::New(name)); }
    // The verification's error, empty when every name is defined.
    std::string verify()
    {
        // Only the configuration error becomes text; any other exception escapes and fails the
        // test.
        try {
            checker->check();
        } catch (const ConfigurationException& e) {
            return e.getMessage().c_str();
        }
        return "";
    }

    Ptr<StringMap> vmtas, vmtasAndPools, sources;
    Ptr<ReferenceChecker> checker;
};

TEST(ReferenceChecker, ReferencesAreVerifiedAfterDefinitions)
{
    Load load;
    load.checker->setContext("line 3 of /etc/orvn/config");
    load.checker->check(SSTR("vmta"), "V1");        // defined later, other case
    load.checker->check(SSTR("vmtaOrPool"), "pool1");
    load.checker->check(SSTR("source"), "{auth}");
    load.checker->check(SSTR("source"), "");        // never looked up
    load.defineVmta("v1");
    load.definePool("Pool1");
    // Only the source is reported: V1 and pool1 are found despite their different case, and the
    // empty name is skipped.
    EXPECT_EQ(load.verify(), "Error in line 3 of /etc/orvn/config: no such named source \"{auth}\" defined");
    load.sources->put("{auth}", StringObject::New("{auth}"));
    EXPECT_EQ(load.verify(), "");
}

TEST(ReferenceChecker, FirstUndefinedNameOfAKindIsReportedWithItsPlace)
{
    Load load;
    load.definePool("pool1");
    load.checker->setContext("line 12 of /etc/orvn/config");
    // The kind is written in capitals but registered as "vmta", so kinds are matched without
    // regard to case as well.
    load.checker->check(SSTR("VMTA"), "pool1");  // a pool is no virtual MTA
    load.checker->setContext("line 13 of /etc/orvn/config");
    load.checker->check(SSTR("vmta"), "other");
    EXPECT_EQ(load.verify(), "Error in line 12 of /etc/orvn/config: no such virtual MTA \"pool1\" defined");
}

TEST(ReferenceChecker, UnregisteredKindIsAProgrammingError)
{
    Load load;
    try {
        // The unknown kind is rejected at once, when the name is handed in, and not in the later
        // verification.
        load.checker->check(SSTR("patternList"), "p");
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.getMessage().c_str(), "no checker registered for \"patternList\"");
    }
}

TEST(WarningTraceSink, PrefixesThePlace)
{
    Ptr<CollectingSink> target(new CollectingSink());
    Ptr<TraceSink> sink(new WarningTraceSink(target, "line 12 of /etc/orvn/config"));
    sink->write("\"http-mgmt-source\" deprecated");
    EXPECT_EQ(target->lines, (std::vector<std::string>{"WARNING (line 12 of /etc/orvn/config): \"http-mgmt-source\" deprecated"}));
    WarningTraceSink(nullptr, "x").write("dropped");  // no target: nothing happens
}

TEST(ReadContext, EachLoadHasItsOwnTables)
{
    ReadContext first;
    ReadContext second;
    ASSERT_TRUE(first.macroTable && second.macroTable);
    first.macroTable->define("big", "a.com,b.com");
    // finish() comes between defining macros and looking them up. The comma-separated text then
    // yields a list of two entries.
    first.macroTable->finish();
    second.macroTable->finish();
    ASSERT_TRUE(first.macroTable->get("big"));
    EXPECT_EQ(first.macroTable->get("big")->size(), 2);
    EXPECT_FALSE(second.macroTable->get("big"));
    EXPECT_FALSE(first.fileSystem || first.traceSink || first.currentBuilder || first.checker);
}

}  // namespace
