// How a global directive line is recognised and how its values are read,
// shown on a few directives of each value form.
#include "config/OvConfig.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "config/ArgListFixture.h"
#include "support/ThrownText.h"

namespace {

using argfix::str;
using Strings = std::vector<std::string>;

// Gives each test a new configuration together with one read context, checker and sink that last
// for the whole test. Repeated directives thus meet the state left by earlier ones, and a test can
// confirm at the end that nothing was recorded.
class GlobalDirectives : public ::testing::Test {
protected:
    GlobalDirectives()
        : files(new RealFileSystem()),
          config(new OvConfig("/etc/orvn/", files)),
          checker(new argfix::RecordingChecker()),
          sink(new argfix::RecordingSink())
    {
        context.fileSystem = files;
    }

    void set(const char* name, ArgList& args) { config->set(StringDsc(name), args, context, checker, sink); }

    void set(const char* name, std::initializer_list<const char*> values)
    {
        // The other overload takes its arguments by non-const reference, so they need a named list
        // and not a temporary.
        ArgList args;
        argfix::appendValues(args, values);
        set(name, args);
    }

    std::string error(const char* name, std::initializer_list<const char*> values)
    {
        // The result carries a short mark, PE or CE, ahead of the message, so a single comparison
        // covers both the kind of error and its wording.
        return thrownText([&] { set(name, values); });
    }

    // Has to stay above config: members are initialised in the order of their declaration, and
    // config is built from this pointer.
    Ptr<FileSystem> files;
    Ptr<OvConfig> config;
    OvConfig::ReadContext context;
    Ptr<argfix::RecordingChecker> checker;
    Ptr<argfix::RecordingSink> sink;
};

TEST_F(GlobalDirectives, NamesAreComparedWithoutRegardToCase)
{
    set("Spool-Init-Threads", {"5"});
    EXPECT_EQ(5, config->getSpoolInitThreads());
    set("SYNC-MSG-CREATE", {"yes"});
    EXPECT_TRUE(config->getSyncMsgCreate());
    set("Pickup", {"/in", "/bad"});
    // Directories are stored with a trailing slash: "/in" is read back as "/in/".
    EXPECT_EQ("/in/", str(config->getPickupDir()));
}

TEST_F(GlobalDirectives, UnknownNamesAreRefusedAsWritten)
{
    // A misspelt name, a name that only exists inside a tag scope, a name
    // that merely begins like a directive, and an empty name.
    const char* const names[] = {"spoool", "Max-Msg-Rate", "spool-init-threads-x", "SPOOL ", ""};
    // The message repeats the name with its own case and spaces. "SPOOL " is refused although
    // "SPOOL" would be known, so names are not trimmed.
    for (const char* name : names)
        EXPECT_EQ("PE unknown directive \"" + std::string(name) + "\"", error(name, {"1"})) << name;
    // The refusal is reported through the exception alone, with nothing sent to the sink or the
    // checker.
    EXPECT_TRUE(sink->lines.empty());
    EXPECT_TRUE(checker->seen.empty());
}

TEST_F(GlobalDirectives, AKnownNameThatFailsIsNotReportedAsUnknown)
{
    // An error from reading the value must come through unchanged and not be turned into the
    // message for unknown names.
    EXPECT_EQ("PE number missing", error("spool-init-threads", {"x"}));
    EXPECT_EQ("CE no spool location specified", error("Spool", {}));
}

TEST_F(GlobalDirectives, TheValueIsTheFirstArgumentNamedOrNot)
{
    // The first argument has a name and the second has none. Reading 7 shows that position
    // decides: a search for the first unnamed value would have given 9.
    ArgList named;
    named.append("threads", "7");
    named.append(StringDsc(), "9");
    set("spool-init-threads", named);
    EXPECT_EQ(7, config->getSpoolInitThreads());

    // Further arguments are ignored without a warning.
    set("spool-init-threads", {"5", "extra"});
    EXPECT_EQ(5, config->getSpoolInitThreads());
    set("spool-delete-corrupted", {"yes", "please"});
    EXPECT_TRUE(config->getSpoolDeleteCorrupted());
    EXPECT_TRUE(sink->lines.empty());

    // The second argument of a two-value directive, named or not.
    ArgList pickup;
    // Neither name is compared with anything; the second position alone makes "/b" the directory
    // for bad mail.
    pickup.append("dir", "/p");
    pickup.append("bad", "/b");
    set("pickup", pickup);
    EXPECT_EQ("/b/", str(config->getBadMailDir()));
}

TEST_F(GlobalDirectives, NumbersMustBeTheWholeValue)
{
    // Reading stops after the 5, and whatever is left over, a letter or a space, is an error. A
    // leading space already counts as a missing number, since blanks are not skipped.
    EXPECT_EQ("PE trailing characters after value", error("spool-init-threads", {"5x"}));
    EXPECT_EQ("PE trailing characters after value", error("spool-init-threads", {"5 6"}));
    EXPECT_EQ("PE number missing", error("spool-init-threads", {}));
    EXPECT_EQ("PE number missing", error("spool-init-threads", {""}));
    EXPECT_EQ("PE number missing", error("spool-init-threads", {" 5"}));
    EXPECT_EQ("PE unsigned number expected", error("spool-init-threads", {"-5"}));
    // After six refusals the field still has its starting value of -1. The directive cannot
    // produce that value itself, as "-5" shows that signs are refused.
    EXPECT_EQ(-1, config->getSpoolInitThreads());
}

TEST_F(GlobalDirectives, BooleansAndIntervalsReadOnlyTheirWord)
{
    struct Case {
        const char* value;
        bool expected;
    };
    // Text after the word is ignored, so "nope" is no and "yesterday" is yes.
    const Case booleans[] = {{"yes", true}, {"NO", false},       {"True", true},
                             {"false", false}, {"yesterday", true}, {"nope", false}, {"yes please", true}};
    for (const Case& c : booleans) {
        set("spool-delete-unsupported", {c.value});
        EXPECT_EQ(c.expected, config->getSpoolDeleteUnsupported()) << c.value;
    }
    // "on" starts with none of yes, no, true or false, and the leading space in the next case is
    // not skipped.
    EXPECT_EQ("PE boolean value missing", error("spool-delete-unsupported", {"on"}));
    EXPECT_EQ("PE boolean value missing", error("spool-delete-unsupported", {" yes"}));

    set("pickup-retry-interval", {"10m later"});
    // 10m is 10 * 60 = 600 seconds, and the word after it is ignored. 1w below is 7 * 86400 =
    // 604800.
    EXPECT_EQ(600, config->getPickupRetryInterval());
    set("pickup-retry-interval", {"1w"});
    EXPECT_EQ(604800, config->getPickupRetryInterval());
}

TEST_F(GlobalDirectives, RepeatsAcrossBothFiles)
{
    // config-defaults and config fill one object through one read context.
    set("spool-init-threads", {"3"});
    set("spool", {"/var/spool/orvn"});
    set("pickup", {"/a", "/b"});
    // ... then config:
    set("spool-init-threads", {"4"});
    set("spool", {"/var/spool/orvn2"});
    EXPECT_EQ(4, config->getSpoolInitThreads());  // the last line wins
    // Different spool lines add up, whereas a number is replaced. Naming a location again is an
    // error, even when the first mention came from the other file.
    EXPECT_EQ(2u, config->getSpoolLocations().Count());
    EXPECT_EQ("CE spool location /var/spool/orvn already configured", error("spool", {"/var/spool/orvn"}));
    // The later lines contain no pickup, so the directory from the defaults stays in force.
    EXPECT_EQ("/a/", str(config->getPickupDir()));
}

TEST_F(GlobalDirectives, LogDirectivesFollowTheSharedRules)
{
    set("Log-File", {"/var/log/orvn/orvn.log"});
    EXPECT_EQ("/var/log/orvn/orvn.log", str(config->getLogFile()->getPath()));

    set("log-rotate", {"5", "extra"});
    // The extra argument is ignored. The two errors that follow must leave this 5 untouched, which
    // the last check of the group confirms.
    EXPECT_EQ(5, config->getLogRotate());
    EXPECT_EQ("PE trailing characters after value", error("log-rotate", {"5x"}));
    EXPECT_EQ("PE number missing", error("log-rotate", {}));
    EXPECT_EQ(5, config->getLogRotate());

    set("log-sync", {"no"});
    EXPECT_FALSE(config->getLogSync());
    set("log-sync", {"yes", "please"});
    // Switching to yes between two lines that read as no makes the last result visible as a
    // change; otherwise it could be left over from the first.
    EXPECT_TRUE(config->getLogSync());
    set("LOG-SYNC", {"nonsense"});  // reads "no"
    EXPECT_FALSE(config->getLogSync());

    // A second log-file, as config repeating the line of config-defaults.
    EXPECT_EQ("CE logging file specified twice", error("log-file", {"/var/log/orvn/orvn.log"}));
    EXPECT_EQ("CE logging file specified twice", error("log-file", {"/elsewhere.log"}));
    // Both refusals, for the same path and for a different one, leave the first log file in place.
    EXPECT_EQ("/var/log/orvn/orvn.log", str(config->getLogFile()->getPath()));
}

TEST_F(GlobalDirectives, PriorityClassAndConcurrencyAreAcceptedWithoutEffect)
{
    set("process-priority-class", {"high"});
    set("thread-concurrency", {"10"});
    set("Thread-Concurrency", {});
    set("PROCESS-PRIORITY-CLASS", {"not", "a", "class"});
    // An untouched configuration supplies the expected values, so the comparison holds whatever
    // the defaults are.
    Ptr<OvConfig> fresh(new OvConfig("/etc/orvn/", files));
    EXPECT_EQ(fresh->getSpoolInitThreads(), config->getSpoolInitThreads());
    EXPECT_EQ(fresh->getThreadMinPriority(), config->getThreadMinPriority());
    EXPECT_EQ(fresh->getThreadMaxPriority(), config->getThreadMaxPriority());
    EXPECT_EQ(fresh->getSmtpInPriority().getLevel(), config->getSmtpInPriority().getLevel());
    EXPECT_EQ(fresh->getSmtpOutPriority().getLevel(), config->getSmtpOutPriority().getLevel());
    EXPECT_EQ(fresh->getLogRotate(), config->getLogRotate());
    // The values were not judged either: an empty list and a meaningless class pass without a
    // warning or a note to the checker.
    EXPECT_TRUE(sink->lines.empty());
    EXPECT_TRUE(checker->seen.empty());
}

}  // namespace
