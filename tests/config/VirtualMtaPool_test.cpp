/*
 * Checks that a virtual MTA pool hands out its members in turn, in the order they were added, and
 * that the separate name check gives the right text for a bad name. The helpers build a pool from
 * a list of names and turn the answers into strings, so that an expectation reads as one sequence.
 * A pool keeps its position between calls, so the order of the calls within a test is part of what
 * is expected.
 */
#include "config/VirtualMtaPool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "lang/Exception.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// A null answer becomes a text of its own, so an unexpected null shows up as a failed comparison
// and not as a crash.
std::string name(const Ptr<StringObject>& o) { return o ? str(o->getString()) : std::string("(null)"); }

std::vector<std::string> next(VirtualMtaPool& pool, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(name(pool.getNextVirtualMta()));
    return out;
}

Ptr<VirtualMtaPool> pool(std::initializer_list<const char*> members)
{
    Ptr<VirtualMtaPool> p(new VirtualMtaPool());
    for (const char* m : members)
        p->addVirtualMta(m);
    return p;
}

using V = std::vector<std::string>;

TEST(VirtualMtaPoolTest, RotatesMembersAndFirstLeavesRotationAlone)
{
    Ptr<VirtualMtaPool> p = pool({"A", "B", "C"});
    EXPECT_EQ((V{"A", "B"}), next(*p, 2));
    EXPECT_EQ("A", name(p->getFirstVirtualMta()));
    // Two calls gave A and B, so the rotation resumes at C. Had the lookup of the first member
    // moved the position, this sequence would start elsewhere.
    EXPECT_EQ((V{"C", "A", "B", "C", "A"}), next(*p, 5));
    EXPECT_EQ("A, B, C", str(p->dbgToString()));
    EXPECT_EQ("B", name(p->getNextVirtualMta()));
}

TEST(VirtualMtaPoolTest, DuplicatesAndRestartOnAdd)
{
    Ptr<VirtualMtaPool> twice = pool({"A", "A", "B"});
    // Entries are not merged by name: A was added twice and so gets two of every three turns.
    EXPECT_EQ((V{"A", "A", "B", "A", "A", "B"}), next(*twice, 6));
    EXPECT_EQ("A, A, B", str(twice->dbgToString()));
    EXPECT_EQ(3, twice->size());

    Ptr<VirtualMtaPool> p = pool({"A", "B", "C", "D"});
    EXPECT_EQ((V{"A", "B", "C"}), next(*p, 3));
    p->addVirtualMta("E");
    // Three of the four members were used, but adding E puts the position back to the start, so
    // the next answer is A and not D.
    EXPECT_EQ((V{"A", "B", "C", "D", "E", "A"}), next(*p, 6));

    // Names are kept as written, not checked here.
    Ptr<VirtualMtaPool> odd = pool({"Mixed Case/x"});
    EXPECT_EQ("Mixed Case/x", name(odd->getNextVirtualMta()));
    // Every name is joined, an empty one too.
    EXPECT_EQ(", B, ", str(pool({"", "B", ""})->dbgToString()));
}

TEST(VirtualMtaPoolTest, EmptyPoolAnswersNull)
{
    VirtualMtaPool p;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(p.getNextVirtualMta());
        EXPECT_FALSE(p.getFirstVirtualMta());
    }
    EXPECT_EQ("", str(p.dbgToString()));
    EXPECT_EQ(0, p.size());
    Ptr<CollectingSink> warnings(new CollectingSink());
    EXPECT_TRUE(p.warnIfEmpty("Spare", warnings));
    EXPECT_EQ((V{"virtual-mta-pool \"Spare\" has no members"}), warnings->lines);
    p.addVirtualMta("only");
    // With a member present the call returns false and adds no line, so the sink still holds just
    // the earlier warning.
    EXPECT_FALSE(p.warnIfEmpty("Spare", warnings));
    EXPECT_EQ(1u, warnings->lines.size());
    EXPECT_EQ((V{"only", "only"}), next(p, 2));
}

TEST(VirtualMtaSyntaxTest, CheckNameTexts)
{
    // The first bad character decides the message: ok:x/y reports the colon, not the slash. The
    // tab and the first byte of the two-byte UTF-8 letter are given by hex code alone.
    const struct {
        std::string name;
        const char* error;  // null: accepted
    } cases[] = {
        {"vmta-1_a.B9", nullptr},
        {"x", nullptr},
        {"", "invalid empty virtual MTA name"},
        {"my vmta", "invalid character (' ', 0x20) in virtual MTA name"},
        {"a/b", "invalid character ('/', 0x2F) in virtual MTA name"},
        {"a\tb", "invalid character (0x09) in virtual MTA name"},
        {"ok:x/y", "invalid character (':', 0x3A) in virtual MTA name"},
        {"caf\xc3\xa9", "invalid character (0xC3) in virtual MTA name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty when nothing is thrown, which is what an accepted name is compared with.
        std::string got;
        try {
            VirtualMtaSyntax::checkName(StringDsc(c.name.data(), static_cast<int32_t>(c.name.size())));
        } catch (const ConfigurationException& e) {
            got = str(e.getMessage());
        }
        EXPECT_EQ(c.error ? std::string(c.error) : std::string(), got);
    }
}

}  // namespace
