/*
 * Checks the registry that commands enter when constructed and leave when destroyed, and the
 * argument list handed to them. The registry is shared by the whole program, so the tests hold
 * their commands in local scopes and can then compare its complete contents. Lookups go through
 * Find(), walks through Next(), and a found command is run through the base class pointer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/ArgList.h"
#include "util/DebugCmd.h"

namespace {

// Next(nullptr) gives the first command and Next() of the last gives null, which ends the walk.
// Names are copied, so the result does not depend on the commands staying alive.
std::vector<std::string> registered()
{
    std::vector<std::string> names;
    for (DebugCmd* cmd = DebugCmd::Next(nullptr); cmd; cmd = DebugCmd::Next(cmd))
        names.emplace_back(cmd->getName().c_str());
    return names;
}

// Echoes its arguments as name=value pairs; fails without arguments.
class EchoCmd : public DebugCmd {
public:
    explicit EchoCmd(const char* name) : DebugCmd(name) {}
    bool Execute(String& output, const ArgList& args) const override
    {
        // The failing path also writes to the output, so a test can tell a refusal from a command
        // that never ran.
        if (!args.first()) {
            output.append(SSTR("no arguments"));
            return false;
        }
        for (ArgList::Arg* a = args.first(); a; a = args.next(a)) {
            output.append(a->name);
            output.append('=');
            output.append(a->value);
            output.append(';');
        }
        return true;
    }
};

// Nothing in this program registers a command of static lifetime, and every
// command made by these tests leaves the registry when it goes.
TEST(DebugCmdTest, EmptyRegistry) {
    EXPECT_EQ(DebugCmd::Next(nullptr), nullptr);
    EXPECT_EQ(DebugCmd::Find(SSTR("show-threads")), nullptr);
}

TEST(DebugCmdTest, FindAndWalkInRegistrationOrder) {
    {
        EchoCmd threads("show-threads");
        EchoCmd queues("show-queues");
        EchoCmd upper("SHOW-Queues");
        EchoCmd last("x");
        // Names that differ only in case are separate entries. Registration does not reject or
        // replace the earlier one.
        EXPECT_EQ(registered(), (std::vector<std::string>{"show-threads", "show-queues", "SHOW-Queues", "x"}));
        EXPECT_EQ(DebugCmd::Next(nullptr), &threads);
        EXPECT_EQ(DebugCmd::Next(&last), nullptr);

        EXPECT_EQ(DebugCmd::Find(SSTR("SHOW-THREADS")), &threads);
        EXPECT_EQ(DebugCmd::Find(SSTR("show-threads")), &threads);
        // A name matches only over its full length: neither a shortened nor a lengthened one finds
        // the command, and the empty name finds nothing.
        EXPECT_EQ(DebugCmd::Find(SSTR("show-thread")), nullptr);
        EXPECT_EQ(DebugCmd::Find(SSTR("show-threadsx")), nullptr);
        EXPECT_EQ(DebugCmd::Find(SSTR("")), nullptr);
        // Names differing only in case find the first registered.
        EXPECT_EQ(DebugCmd::Find(SSTR("show-QUEUES")), &queues);
    }
    // The four commands were destroyed at the end of the block, each taking itself out.
    EXPECT_TRUE(registered().empty());
}

TEST(DebugCmdTest, ExecuteGetsTheArguments) {
    EchoCmd echo("echo");
    DebugCmd* cmd = DebugCmd::Find(SSTR("ECHO"));
    ASSERT_EQ(cmd, &echo);
    String out;
    ArgList args;
    EXPECT_FALSE(cmd->Execute(out, args));
    EXPECT_STREQ(out.c_str(), "no arguments");
    args.append(SSTR(""), SSTR("a"));
    args.append(SSTR("n"), SSTR("v"));
    // Execute() appends to its output, so the second run gets a fresh string to keep the first
    // text out of it.
    String out2;
    EXPECT_TRUE(cmd->Execute(out2, args));
    // An argument without a name shows as an empty text before the equals sign.
    EXPECT_STREQ(out2.c_str(), "=a;n=v;");
}

// A positioned command goes before every command of a higher position and
// every unpositioned one, whatever the order of construction.
class PlacedCmd : public DebugCmd {
public:
    PlacedCmd(const char* name, int position) : DebugCmd(name, position) {}
    bool Execute(String&, const ArgList&) const override { return true; }
};

TEST(DebugCmdTest, PositionsOrderTheRegistry) {
    // The construction order is deliberately mixed. Commands of equal position keep their order of
    // construction, as second-a and second-b do, and so do the unpositioned ones at the end.
    EchoCmd plain("plain");
    PlacedCmd third("third", 3);
    PlacedCmd first("first", 1);
    EchoCmd later("later");
    PlacedCmd secondA("second-a", 2);
    PlacedCmd secondB("second-b", 2);
    EXPECT_EQ(registered(),
              (std::vector<std::string>{"first", "second-a", "second-b", "third", "plain", "later"}));
    EXPECT_EQ(DebugCmd::Find(SSTR("SECOND-B")), &secondB);
}

TEST(DebugCmdTest, DroppingACommandInTheMiddleKeepsTheOthers) {
    EchoCmd first("first");
    // Made on the heap so that it can go while both neighbours are still registered.
    auto* middle = new EchoCmd("middle");
    EchoCmd last("last");
    delete middle;
    EXPECT_EQ(registered(), (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(DebugCmd::Find(SSTR("middle")), nullptr);
}

TEST(ArgListTest, AppendWalkFindDrop) {
    ArgList args;
    EXPECT_EQ(args.first(), nullptr);
    EXPECT_EQ(args.find(SSTR("")), nullptr);
    EXPECT_EQ(args.count(), 0u);

    args.append(SSTR(""), SSTR("pos1"));
    args.append(SSTR("Mode"), SSTR("backoff"));
    args.append(SSTR(""), SSTR("pos2"));
    args.append(SSTR("mode"), SSTR("second"));
    EXPECT_EQ(args.count(), 4u);

    std::vector<std::string> seen;
    for (ArgList::Arg* a = args.first(); a; a = args.next(a))
        seen.push_back(std::string(a->name.c_str()) + "=" + a->value.c_str());
    EXPECT_EQ(seen, (std::vector<std::string>{"=pos1", "Mode=backoff", "=pos2", "mode=second"}));
    // Null gives null here, whereas DebugCmd::Next(nullptr) starts a walk.
    EXPECT_EQ(args.next(nullptr), nullptr);

    // The search ignores case and returns the first match, so Mode wins over the later mode.
    ArgList::Arg* mode = args.find(SSTR("MODE"));
    ASSERT_NE(mode, nullptr);
    EXPECT_STREQ(mode->value.c_str(), "backoff");
    // The key refers to the characters of the name itself rather than to a copy, so it is usable
    // only as long as that name is unchanged.
    EXPECT_EQ(mode->key.pointer, mode->name.pointer);
    EXPECT_EQ(mode->key.length, 4);
    EXPECT_EQ(args.find(SSTR("mod")), nullptr);
    // The empty name finds the first positional argument.
    ArgList::Arg* positional = args.find(SSTR(""));
    ASSERT_NE(positional, nullptr);
    EXPECT_STREQ(positional->value.c_str(), "pos1");

    // Dropping empties the list but leaves it ready for new arguments. The pointers found above
    // are not used after this.
    args.drop();
    EXPECT_EQ(args.first(), nullptr);
    EXPECT_EQ(args.count(), 0u);
    args.append(SSTR("again"), SSTR(""));
    EXPECT_STREQ(args.first()->name.c_str(), "again");
}

}  // namespace
