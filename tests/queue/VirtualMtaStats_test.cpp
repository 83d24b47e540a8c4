// The virtual-MTA listing: one entry per name whatever its case, most
// recipients first, truncated shares of the total and the summary.
#include "queue/VirtualMtaStats.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TextOutput.h"
#include "xml/StreamXmlProcessor.h"

namespace {

// Expected XML of one entry. The size is passed as text because the listing prints it with one
// decimal: 1536 bytes appear as "1.5".
std::string vmta(const char* name, int rcp, const char* kb, int pct)
{
    return std::string("<vmta><name>") + name + "</name><rcp>" + std::to_string(rcp) + "</rcp><kb>" + kb +
           "</kb><pctOfTotal>" + std::to_string(pct) + "</pctOfTotal></vmta>";
}

// The entries go through xml into out, while the summary is the return value of serialize.
// Serializing empties stats, so a second call on the same object would list nothing.
std::string serialized(VirtualMtaStats& stats, std::string* summary)
{
    TextOutput out;
    StreamXmlProcessor xml(out);
    String s = stats.serialize(xml);
    *summary = std::string(s.pointer, size_t(s.length));
    return out.text;
}

TEST(VirtualMtaStatsTest, NothingQueuedListsNothing)
{
    VirtualMtaStats stats;
    stats.update(SSTR("v1"), 0, 5000);  // an empty queue leaves no entry
    std::string summary;
    EXPECT_EQ("", serialized(stats, &summary));
    EXPECT_EQ("Total of 0 virtual MTAs.", summary);
}

TEST(VirtualMtaStatsTest, MostRecipientsFirstWithTruncatedShares)
{
    VirtualMtaStats stats;
    stats.update(SSTR("Small"), 1, 1536);
    stats.update(SSTR("big"), 1, 1024);
    stats.update(SSTR("BIG"), 1, 1024);  // the same entry, first spelling kept
    stats.update(SSTR(""), 1, 100);      // counts into the total only
    std::string summary;
    // Four recipients in all: big has 2 of 4, or 50 percent, and Small 1 of 4, or 25. The unnamed
    // one holds the other 25, so the shares need not add up to 100.
    EXPECT_EQ(vmta("big", 2, "2.0", 50) + vmta("Small", 1, "1.5", 25), serialized(stats, &summary));
    EXPECT_EQ("Total of 2 virtual MTAs.", summary);
    EXPECT_EQ(0, stats.size());  // consumed

    VirtualMtaStats three;
    three.update(SSTR("a"), 1, 0);
    three.update(SSTR("b"), 2, 0);
    // 2 of 3 is 66.67 percent and must print as 66; rounding would give 67.
    EXPECT_EQ(vmta("b", 2, "0.0", 66) + vmta("a", 1, "0.0", 33), serialized(three, &summary));

    VirtualMtaStats one;
    one.update(SSTR("only"), 7, 10240);
    EXPECT_EQ(vmta("only", 7, "10.0", 100), serialized(one, &summary));
    EXPECT_EQ("Total of 1 virtual MTA.", summary);
}

TEST(VirtualMtaStatsTest, ManyEntriesComeOutSorted)
{
    VirtualMtaStats stats;
    for (int i = 0; i < 50; ++i) {
        std::string name = "v" + std::to_string(i);
        // 37 and 50 share no factor, so the 50 counts are a permutation of 1 to 50 in mixed order:
        // 1, 38, 25 and so on.
        stats.update(StringDsc(name.c_str()), (i * 37) % 50 + 1, 0);
    }
    std::string summary;
    std::string text = serialized(stats, &summary);
    EXPECT_EQ("Total of 50 virtual MTAs.", summary);
    // Larger than any count here, so the first entry passes.
    int last = 1 << 30;
    for (size_t p = text.find("<rcp>"); p != std::string::npos; p = text.find("<rcp>", p + 1)) {
        // Skips the five characters of the tag; stoi stops at the next one.
        int rcp = std::stoi(text.substr(p + 5));
        EXPECT_LE(rcp, last);
        last = rcp;
    }
}

}  // namespace
