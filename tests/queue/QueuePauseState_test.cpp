/*
 * Feeds pause and resume commands to a QueuePauseState and checks what it then answers for
 * concrete queue names, in its statistics and in its debug dump. Commands are written as text,
 * "+name" to pause and "-name" to resume, and apply runs them in order, since a later command
 * overrides earlier ones for the names it covers. statsOf turns the statistics into sorted lines
 * of text for comparison.
 */
#include "queue/QueuePauseState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string str(const String& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

QueueName qn(const char* text) { return QueueName(StringDsc(text)); }

// Applies "+name" (pause) and "-name" (resume) commands.
void apply(QueuePauseState& s, std::initializer_list<const char*> commands)
{
    for (const char* c : commands) {
        if (c[0] == '+')
            s.pause(qn(c + 1));
        else
            s.resume(qn(c + 1));
    }
}

TEST(QueuePauseStateTest, CommandSequencesGiveTheQueueStates)
{
    struct Case {
        const char* name;
        std::vector<const char*> commands;
        std::vector<std::pair<const char*, bool>> queues;
    } cases[] = {
        {"new record", {}, {{"example.com", false}, {"x.org/mta-1", false}}},
        {"one domain", {"+example.com"}, {{"example.com", true}, {"Example.COM", true}, {"example.com/mta-1", false}}},
        {"domain for every vmta",
         {"+example.com/*", "-example.com/mta-1"},
         {{"example.com", true}, {"example.com/mta-2", true}, {"example.com/mta-1", false}, {"x.org/mta-9", false}}},
        {"whole vmta with exception",
         {"+*/mta-1", "-other.org/mta-1"},
         {{"a.org/mta-1", true}, {"other.org/mta-1", false}, {"a.org/mta-2", false}}},
        {"everything drops vmta entries",
         {"+*/mta-1", "-other.org/mta-1", "+*/*"},
         {{"other.org/mta-1", true}, {"z.org", true}}},
        {"resume everything", {"+*/mta-1", "+*/*", "-*/*"}, {{"other.org/mta-1", false}, {"z.org", false}}},
        {"domain * replaces a vmta's state",
         {"+example.com/*", "-*/mta-1"},
         {{"example.com/mta-1", false}, {"example.com/mta-2", true}, {"example.com", true}}},
        {"vmta entry starts from the default",
         {"+example.com/*", "+other.org/mta-1"},
         {{"example.com/mta-1", true}, {"other.org/mta-1", true}, {"other.org/mta-2", false}}},
        {"pause here, resume everywhere", {"+example.com/mta-1", "-example.com/*"}, {{"example.com/mta-1", false}}},
        {"vmta paused, one domain resumed everywhere",
         {"+*/mta-1", "-example.com/*"},
         {{"example.com/mta-1", false}, {"x.org/mta-1", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ptr<QueuePauseState> s(new QueuePauseState());
        for (const char* cmd : c.commands)
            apply(*s, {cmd});
        for (const auto& q : c.queues)
            EXPECT_EQ(q.second, s->isPaused(qn(q.first))) << q.first;
    }
}

std::vector<std::string> statsOf(const QueuePauseState& s, const char* name)
{
    List<QueueStats> list;
    s.getQueueStats(list, qn(name));
    std::vector<std::string> out;
    for (QueueStats* q = list.First(); q; q = list.Next(q)) {
        // These entries carry no recipient count; -1 is expected in its place.
        EXPECT_EQ(-1, q->rcpts);
        EXPECT_TRUE(q->queue);
        out.push_back(str(q->name) + (q->paused ? " paused" : " resumed"));
    }
    // Sorted because the tests should not depend on the order in which the entries come.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(QueuePauseStateTest, StatisticsAndDebugDump)
{
    Ptr<QueuePauseState> s(new QueuePauseState());
    // A new record already holds one entry, the default for every domain and vmta, and it is
    // resumed.
    EXPECT_EQ("vmta *:\n    * resumed\n", str(s->dbgToString()));
    apply(*s, {"+*/mta-1", "-other.org/mta-1"});
    EXPECT_EQ((std::vector<std::string>{"*/* resumed", "*/mta-1 paused", "other.org/mta-1 resumed"}),
              statsOf(*s, "*/*"));
    // Only stored entries are reported: none has a domain that fits *.example.com, although the
    // entries for "*" cover such queues.
    EXPECT_TRUE(statsOf(*s, "*.example.com/*").empty());
    EXPECT_EQ((std::vector<std::string>{"other.org/mta-1 resumed"}), statsOf(*s, "other.org/mta-1"));
    std::string dump = str(s->dbgToString());
    // Looks for one block by itself, so the order of the vmta blocks is left open, while the lines
    // within the block must follow each other as written.
    EXPECT_NE(std::string::npos, dump.find("vmta mta-1:\n    * paused\n    other.org resumed\n"));
    EXPECT_NE(std::string::npos, dump.find("vmta *:\n    * resumed\n"));
}

}  // namespace
