/*
 * Checks the configuration lines for pool maximums, priorities and thread settings by passing them
 * to OvConfig::set and reading the matching getters. A table pairs each pool directive with its
 * getter, which lets one test find directives that write to the wrong field. The other tests cover
 * accepted values and refused ones, where the exception type and message are checked and the
 * setting has to stay as it was.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "config/OvConfig.h"
#include "lang/Exception.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

class OvConfigThreadTest : public ::testing::Test {
protected:
    OvConfigThreadTest() : config(new OvConfig("/etc/orvn/", Ptr<FileSystem>(new RealFileSystem())))
    {
        context.fileSystem = Ptr<FileSystem>(new RealFileSystem());
    }

    // One top-level line: the name and its positional values.
    void set(const char* name, std::vector<const char*> values = {})
    {
        ArgList args;
        for (const char* value : values)
            args.append(StringDsc(), StringDsc(value));
        // Checker and sink are null, so tests with this fixture can see settings and exceptions
        // but no warnings.
        config->set(StringDsc(name), args, context, Ptr<CfgChecker>(), Ptr<TraceSink>());
    }

    Ptr<OvConfig> config;
    OvConfig::ReadContext context;
};

struct Pool {
    const char* name;
    // Holds a pointer to a member function and is called with the config as its argument, so a new
    // pool takes just one more row in the table.
    std::function<int32_t(const OvConfig&)> get;
};

const std::vector<Pool>& pools()
{
    // Built on the first call and then shared, so the reference that is returned stays valid.
    static const std::vector<Pool> all = {
        {"total-max-smtp-in", &OvConfig::getTotalMaxSmtpIn},
        {"total-max-smtp-out", &OvConfig::getTotalMaxSmtpOut},
        {"total-max-dummy-smtp", &OvConfig::getTotalMaxDummySmtp},
        {"total-max-cmd", &OvConfig::getTotalMaxCmd},
        {"total-max-http", &OvConfig::getTotalMaxHttp},
        {"total-max-pipe", &OvConfig::getTotalMaxPipe},
        {"total-max-discard", &OvConfig::getTotalMaxDiscard},
        {"total-max-file", &OvConfig::getTotalMaxFile},
        {"total-max-gm-imprinter", &OvConfig::getTotalMaxGmImprinter},
        {"total-max-kvss-signer", &OvConfig::getTotalMaxKvssSigner},
        {"total-max-resolver", &OvConfig::getTotalMaxResolver},
        {"total-max-bounce-processor", &OvConfig::getTotalMaxBounceProcessor},
        {"total-max-feedback-loop-processor", &OvConfig::getTotalMaxFeedbackLoopProcessor},
    };
    return all;
}

}  // namespace

TEST_F(OvConfigThreadTest, EachPoolMaximumSetsOnlyItsOwnField)
{
    // Distinct values show every directive reaches its own field and no other.
    std::vector<std::string> values;
    // The strings are kept in a vector because set() gets bare pointers to their text.
    for (size_t i = 0; i < pools().size(); ++i)
        values.push_back(std::to_string(1000 + i));
    // All pools are set before the first is compared. If a directive also wrote to another pool's
    // field, a check right after each set would miss it; here that field ends up with a wrong
    // number.
    for (size_t i = 0; i < pools().size(); ++i)
        set(pools()[i].name, {values[i].c_str()});
    for (size_t i = 0; i < pools().size(); ++i)
        EXPECT_EQ(static_cast<int32_t>(1000 + i), pools()[i].get(*config)) << pools()[i].name;
}

// Zero is a valid maximum, and names ignore case. A second value such as "extra" is ignored and
// not refused.
TEST_F(OvConfigThreadTest, PoolMaximumValues)
{
    set("Total-Max-SMTP-Out", {"0"});
    EXPECT_EQ(0, config->getTotalMaxSmtpOut());
    set("total-max-smtp-in", {"5", "extra"});
    set("total-max-smtp-in", {"7"});  // a later line replaces an earlier one
    EXPECT_EQ(7, config->getTotalMaxSmtpIn());
    set("total-max-resolver", {"2147483647"});
    // The largest signed 32-bit number; 2147483648 is among the refused values below.
    EXPECT_EQ(2147483647, config->getTotalMaxResolver());
}

TEST_F(OvConfigThreadTest, PrioritiesAndThreadSettings)
{
    set("smtp-out-priority", {"High"});
    set("SMTP-IN-PRIORITY", {"realtime3"});
    set("spool-init-priority", {"lowest"});
    // Level names ignore case too, "High" and "lowest" alike.
    EXPECT_EQ(Priority::HIGH, config->getSmtpOutPriority().getLevel());
    EXPECT_EQ(Priority::REALTIME3, config->getSmtpInPriority().getLevel());
    EXPECT_EQ(Priority::LOWEST, config->getSpoolInitPriority().getLevel());

    set("thread-min-priority", {"-5"});
    set("thread-max-priority", {"10"});
    // Thread priorities may be negative, while a pool maximum refuses -1.
    EXPECT_EQ(-5, config->getThreadMinPriority());
    EXPECT_EQ(10, config->getThreadMaxPriority());

    set("thread-reuse", {"no"});
    set("thread-use-realtime", {"yes"});
    EXPECT_FALSE(config->getThreadReuse());
    EXPECT_TRUE(config->getThreadUseRealtime());

    set("thread-scope", {"PROCESS"});
    // The scope is on by default, so "PROCESS" comes first to show a change, and "System" then
    // turns it back on.
    EXPECT_FALSE(config->getThreadScopeSystem());
    set("thread-scope", {"System"});
    EXPECT_TRUE(config->getThreadScopeSystem());

    // Accepted with any arguments, without effect.
    set("thread-concurrency", {"10"});
    set("process-priority-class", {"high"});
    EXPECT_EQ(Priority::HIGH, config->getSmtpOutPriority().getLevel());
}

TEST_F(OvConfigThreadTest, RefusedValuesKeepTheSetting)
{
    struct Case {
        const char* name;
        const char* value;
        // Numbers fail with a ParseException, while unknown words for a priority or the scope fail
        // with a ConfigurationException.
        bool configuration;  // ConfigurationException, else ParseException
        const char* message;
    };
    // The numbers lie one step outside the signed 32-bit range on both sides. "0x" is no start of
    // a hex number: the 0 is read and the x is left over. Words must match whole, so "normally"
    // isn't taken for "normal".
    const Case cases[] = {
        {"total-max-smtp-in", "30k", false, "trailing characters after value"},
        {"total-max-smtp-in", "", false, "number missing"},
        {"total-max-smtp-in", "-1", false, "unsigned number expected"},
        {"total-max-smtp-in", "2147483648", false, "number too large"},
        {"total-max-smtp-in", "4294967296", false, "number too large"},
        {"thread-min-priority", "5x", false, "trailing characters after value"},
        {"thread-min-priority", "2147483648", false, "number too large"},
        {"thread-min-priority", "-2147483649", false, "number too large"},
        {"smtp-out-priority", "urgent", true, "Invalid priority \"urgent\""},
        {"smtp-in-priority", "normally", true, "Invalid priority \"normally\""},
        {"spool-init-priority", "", true, "Invalid priority \"\""},
        {"thread-max-priority", "0x", false, "trailing characters after value"},
        {"thread-scope", "kernel", true, "invalid value"},
        {"thread-scope", "", true, "invalid value"},
    };
    for (const Case& c : cases) {
        // Adds the directive and its value to the failure messages of this pass, since the checks
        // below don't name the case.
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        try {
            set(c.name, {c.value});
            // Reached only when set() threw nothing. It marks the test as failed but lets the
            // remaining cases run.
            ADD_FAILURE() << "accepted";
        } catch (const ConfigurationException& e) {
            // The handler that runs tells the type, and the flag must agree with it. An exception
            // of an unrelated type would leave the loop and fail the test.
            EXPECT_TRUE(c.configuration);
            EXPECT_EQ(c.message, str(e.getMessage()));
        } catch (const ParseException& e) {
            EXPECT_FALSE(c.configuration);
            EXPECT_EQ(c.message, str(e.getMessage()));
        }
    }
    // No line was accepted in this test, so these are the defaults of a new config. A parser that
    // stored the leading digits before it refused the rest would show up in the minimum priority:
    // "5x" would leave 5 in place of 15.
    EXPECT_EQ(30, config->getTotalMaxSmtpIn());
    EXPECT_EQ(15, config->getThreadMinPriority());
    EXPECT_EQ(Priority::NORMAL, config->getSmtpOutPriority().getLevel());
    EXPECT_EQ(Priority::NORMAL, config->getSmtpInPriority().getLevel());
    EXPECT_EQ(Priority::NORMAL, config->getSpoolInitPriority().getLevel());
    EXPECT_EQ(0, config->getThreadMaxPriority());
    EXPECT_TRUE(config->getThreadScopeSystem());
}
