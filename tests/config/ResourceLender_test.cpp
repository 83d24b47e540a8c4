/*
 * Checks how connection leases are lent to users out of a total that is split into per-group
 * reservations and one shared unreserved remainder. The fixture builds groups from parsed
 * directives and hands them to a lender through configure; the tests then take and return leases
 * and watch the per-user counts, the unreserved count and the refusal messages. Leases outlive a
 * reconfiguration, so the later tests change or reject configurations while leases are out. The
 * remaining tests compare the full text dump, cover the directive parser with its error messages,
 * and confirm that the process-wide lender is one object.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ResourceLender.h"

namespace {

// A null argument leaves that directive unset, so the group keeps its default: maximum -1, meaning
// unlimited, or reserved 0.
Ptr<SourceGroup> group(const char* maximum, const char* reserved)
{
    Ptr<SourceGroup> g(new SourceGroup());
    if (maximum)
        g->set("max-smtp-in", maximum);
    if (reserved)
        g->set("reserved-smtp-in", reserved);
    return g;
}

// Turns a refusal into its message so that a test can compare text. A granted lease is not handed
// back through returnLease, so the tests call this only where they expect a refusal.
std::string leaseError(ResourceLender& lender, const char* user)
{
    try {
        lender.getLease(user);
    } catch (const LeaseUnavailableException& e) {
        return std::string(e.getMessage().pointer, e.getMessage().length);
    }
    return "granted";
}

std::string str(const String& s)
{
    return std::string(s.pointer, s.length);
}

// total 30; A reserves 10 of at most 12; B reserves 5: 15 unreserved.
class LenderTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each TEST_F, so leases still out at the end of
    // one test do not count in the next.
    void SetUp() override
    {
        groups = new StringMap();
        groups->put("A", Ptr<Object>(group("12", "10")));
        groups->put("B", Ptr<Object>(group(nullptr, "5")));
        lender = new ResourceLender();
        lender->configure(groups, 30);
    }

    // Keeps the leases so that the caller can return them one at a time. A refusal is not caught
    // here: the exception ends the test as a failure, so n must fit within the limits.
    std::vector<Ptr<Object>> take(const char* user, int n)
    {
        std::vector<Ptr<Object>> leases;
        for (int i = 0; i < n; ++i)
            leases.push_back(lender->getLease(user));
        return leases;
    }

    Ptr<StringMap> groups;
    Ptr<ResourceLender> lender;
};

TEST_F(LenderTest, ReservedFirstThenUnreservedThenMaximum)
{
    // 30 - 10 - 5 = 15. Reservations are subtracted at configure time, whether or not anyone uses
    // them.
    EXPECT_EQ(15, lender->getUnreservedTotal());
    auto a = take("A", 10);
    EXPECT_EQ(0, lender->getUnreservedUsed());
    auto more = take("a", 2);  // same user, other case
    // Leases 11 and 12 lie above A's reservation of 10, so they are charged to the unreserved
    // share.
    EXPECT_EQ(2, lender->getUnreservedUsed());
    EXPECT_EQ(12, lender->getInUse("A"));
    EXPECT_FALSE(lender->leaseAvailable("A"));
    EXPECT_EQ("Connection limit (12) reached", leaseError(*lender, "A"));
    // A refused request must leave both counters as they were; otherwise repeated refusals would
    // use up the pool.
    EXPECT_EQ(12, lender->getInUse("A"));
    EXPECT_EQ(2, lender->getUnreservedUsed());

    // Sources without a group draw only from the unreserved share, even
    // while B's reservation stands idle.
    auto none = take("", 13);
    // A's 2 and these 13 fill the unreserved 15. B is still served because its 5 reserved leases
    // do not depend on that share.
    EXPECT_FALSE(lender->leaseAvailable(""));
    EXPECT_TRUE(lender->leaseAvailable("B"));
    EXPECT_EQ("No unreserved connection available (15 used, 15 total)", leaseError(*lender, ""));
    EXPECT_EQ(13, lender->getInUse(""));
    EXPECT_EQ(15, lender->getUnreservedUsed());
    auto b = take("B", 5);
    // The first five leases came from B's reservation and left the unreserved count at 15. The
    // sixth would need an unreserved slot, and since B has no maximum the message names the share
    // instead of a limit.
    EXPECT_EQ("No unreserved connection available (15 used, 15 total)", leaseError(*lender, "B"));
    EXPECT_EQ(5, lender->getInUse("B"));

    // A above its reservation: a return frees an unreserved slot.
    lender->returnLease(more.back());
    // Dropping the returned handle makes back() the lease that is still out.
    more.pop_back();
    EXPECT_EQ(14, lender->getUnreservedUsed());
    lender->returnLease(more.back());
    EXPECT_EQ(13, lender->getUnreservedUsed());
    // From 10 down to 0 only A's count changes; the last return drops A.
    for (int i = 0; i < 10; ++i) {
        // Checked before the return, so A still counts on the last pass, when it holds one lease.
        // The three users are A, B and the empty name.
        EXPECT_EQ(3, lender->getActiveCount());
        lender->returnLease(a[i]);
        EXPECT_EQ(13, lender->getUnreservedUsed());
    }
    EXPECT_EQ(0, lender->getInUse("A"));
    EXPECT_EQ(2, lender->getActiveCount());
}

// configure works out unreserved use again from the leases already out, as the part of each user's
// count above the new reservation.
TEST_F(LenderTest, ReconfigureKeepsLeasesAndRecounts)
{
    auto a = take("A", 12);
    EXPECT_EQ(2, lender->getUnreservedUsed());

    Ptr<StringMap> raised(new StringMap());
    // The lower-case key must still find the active user "A". With 12 reserved, all 12 leases are
    // covered, so unreserved use falls from 2 to 0 and the share becomes 30 - 12 = 18.
    raised->put("a", Ptr<Object>(group("12", "12")));
    lender->configure(raised, 30);
    EXPECT_EQ(18, lender->getUnreservedTotal());
    EXPECT_EQ(0, lender->getUnreservedUsed());
    EXPECT_EQ(12, lender->getInUse("A"));

    // Lowered to 0 reserved and a maximum of 5 with a share of 10: A holds
    // 12 unreserved leases, more than the whole share.
    Ptr<StringMap> lowered(new StringMap());
    lowered->put("A", Ptr<Object>(group("5", "0")));
    lender->configure(lowered, 10);
    EXPECT_EQ(10, lender->getUnreservedTotal());
    // Use may exceed the share after a reconfiguration, because leases are not revoked. New
    // requests are refused until enough come back.
    EXPECT_EQ(12, lender->getUnreservedUsed());
    // Both the maximum and the share are exhausted here; the message shows that the maximum is
    // tested first.
    EXPECT_EQ("Connection limit (5) reached", leaseError(*lender, "A"));
    EXPECT_EQ("No unreserved connection available (12 used, 10 total)", leaseError(*lender, "other"));
    for (int i = 0; i < 3; ++i)
        lender->returnLease(a[i]);
    // 12 - 3 = 9 leaves one free slot in the share of 10. A is still above its maximum of 5 and is
    // refused, while "other", which has no maximum, gets the slot.
    EXPECT_EQ(9, lender->getUnreservedUsed());
    EXPECT_EQ("Connection limit (5) reached", leaseError(*lender, "A"));
    Ptr<Object> other = lender->getLease("other");
    EXPECT_EQ(10, lender->getUnreservedUsed());
    for (int i = 3; i < 12; ++i)
        lender->returnLease(a[i]);
    lender->returnLease(other);
    EXPECT_EQ(0, lender->getUnreservedUsed());
    EXPECT_EQ(0, lender->getActiveCount());
}

TEST_F(LenderTest, MaximumZeroRefusesEveryLease)
{
    // Zero is a real limit, distinct from -1 for unlimited. The refusal must not leave an entry
    // with a zero count in the active table.
    Ptr<StringMap> map(new StringMap());
    map->put("Z", Ptr<Object>(group("0", nullptr)));
    lender->configure(map, 30);
    EXPECT_FALSE(lender->leaseAvailable("z"));
    EXPECT_EQ("Connection limit (0) reached", leaseError(*lender, "z"));
    EXPECT_EQ(0, lender->getActiveCount());
}

TEST_F(LenderTest, ReservationsAboveTotalAreAnInternalError)
{
    auto a = take("A", 3);
    try {
        // 14 - (10 + 5) = -1. The check has to come before any state is replaced, since the old
        // totals are expected to be intact afterwards.
        lender->configure(groups, 14);
        ADD_FAILURE() << "accepted";
    } catch (const AssertionError& e) {
        EXPECT_NE(std::string::npos, str(e.getMessage()).find("unreservedTotal=-1, total=14")) << str(e.getMessage());
    }
    // Nothing changed.
    EXPECT_EQ(30, lender->getTotalResources());
    EXPECT_EQ(15, lender->getUnreservedTotal());

    // Reservations whose sum does not fit 32 bits are refused, not wrapped.
    Ptr<StringMap> huge(new StringMap());
    // 2147483647 + 2147483647 + 2 = 4294967296, which is 0 in 32-bit arithmetic. A wrapped sum
    // would look like no reservations at all and be accepted.
    huge->put("x", Ptr<Object>(group(nullptr, "2147483647")));
    huge->put("y", Ptr<Object>(group(nullptr, "2147483647")));
    huge->put("z", Ptr<Object>(group(nullptr, "2")));
    EXPECT_THROW(lender->configure(huge, 2147483647), AssertionError);
    EXPECT_EQ(15, lender->getUnreservedTotal());
}

TEST_F(LenderTest, ReturningALeaseTwiceIsAnInternalError)
{
    // B's only lease, so returning it drops B's entry. The second return then has no live entry to
    // count down and must throw without pushing a counter below zero.
    Ptr<Object> lease = lender->getLease("B");
    lender->returnLease(lease);
    EXPECT_THROW(lender->returnLease(lease), AssertionError);
    EXPECT_EQ(0, lender->getActiveCount());
    EXPECT_EQ(0, lender->getUnreservedUsed());
    // The lender still works.
    Ptr<Object> again = lender->getLease("B");
    // This lease belongs to a new entry under the same name. Looking up by name alone would let
    // the old lease reduce the new count, so the lender has to tell the two entries apart.
    EXPECT_EQ(1, lender->getInUse("B"));
    // The stale lease of the same user must not touch the new entry.
    EXPECT_THROW(lender->returnLease(lease), AssertionError);
    EXPECT_EQ(1, lender->getInUse("B"));
    EXPECT_EQ(1, lender->getActiveCount());
    lender->returnLease(again);
    EXPECT_EQ(0, lender->getActiveCount());
}

TEST(ResourceLenderTest, FreshLenderIsUnlimited)
{
    // No configure call is made: the total stays at -1, yet the unreserved share is a finite
    // number, and a user without a group is counted against it.
    ResourceLender* raw = new ResourceLender();
    Ptr<ResourceLender> lender(raw);
    EXPECT_EQ(
        "totalResources=-1\n"
        "unreservedTotal=268435455\n"
        "unreservedUsed=0\n"
        "\n"
        "Active table:\n"
        "-------------\n"
        "\n"
        "Configuration:\n"
        "--------------\n",
        str(lender->dbgDump()));
    EXPECT_TRUE(lender->leaseAvailable("anyone"));
    Ptr<Object> lease = lender->getLease("Anyone");
    EXPECT_EQ(1, lender->getUnreservedUsed());
    lender->returnLease(lease);
}

TEST(ResourceLenderTest, DumpShowsActiveUsersAndConfiguration)
{
    Ptr<StringMap> groups(new StringMap());
    groups->put("Bulk", Ptr<Object>(group(nullptr, "5")));
    Ptr<ResourceLender> lender(new ResourceLender());
    lender->configure(groups, 30);
    // The active table keeps the spelling of the first lease, "BULK", while the configuration
    // section keeps the key as configured, "Bulk". Both leases fall within the reservation of 5,
    // so unreserved use stays 0.
    Ptr<Object> l1 = lender->getLease("BULK");
    Ptr<Object> l2 = lender->getLease("bulk");
    EXPECT_EQ(
        "totalResources=30\n"
        "unreservedTotal=25\n"
        "unreservedUsed=0\n"
        "\n"
        "Active table:\n"
        "-------------\n"
        "\"BULK\" inUse=2 maximum=unlimited reserved=5\n"
        "\n"
        "Configuration:\n"
        "--------------\n"
        "\"Bulk\" maximum=unlimited reserved=5\n",
        str(lender->dbgDump()));
    // Returned before the next configure so that the second dump lists only the new user.
    lender->returnLease(l1);
    lender->returnLease(l2);

    Ptr<StringMap> two(new StringMap());
    two->put("A", Ptr<Object>(group("12", "10")));
    two->put("B", Ptr<Object>(group("UNLIMITED", "0")));
    // A's reservation of 10 takes the entire total, leaving an unreserved share of 0. This is
    // still valid; only a negative remainder is refused.
    lender->configure(two, 10);
    Ptr<Object> l3 = lender->getLease("a");
    std::string expected =
        "totalResources=10\n"
        "unreservedTotal=0\n"
        "unreservedUsed=0\n"
        "\n"
        "Active table:\n"
        "-------------\n"
        "\"a\" inUse=1 maximum=12 reserved=10\n"
        "\n"
        "Configuration:\n"
        "--------------\n";
    // The expected lines follow the map's own key order, so the test does not depend on how the
    // map arranges A and B.
    for (Ptr<Iterator<String>> it = two->keys(); it->hasNext();) {
        String key = it->next();
        expected += key.equals("A") ? "\"A\" maximum=12 reserved=10\n" : "\"B\" maximum=unlimited reserved=0\n";
    }
    EXPECT_EQ(expected, str(lender->dbgDump()));
    lender->returnLease(l3);
}

TEST(ResourceLenderTest, FormatMaximum)
{
    EXPECT_EQ("unlimited", str(formatMaximum(-1)));
    EXPECT_EQ("0", str(formatMaximum(0)));
    EXPECT_EQ("2147483647", str(formatMaximum(2147483647)));
}

TEST(SourceGroupTest, Directives)
{
    Ptr<SourceGroup> g(new SourceGroup());
    EXPECT_EQ(-1, g->getMaximum());
    EXPECT_EQ(0, g->getReserved());
    // Directive names and the word "unlimited" ignore case. Setting "unlimited" later replaces the
    // earlier 7 with -1.
    g->set("MAX-SMTP-IN", "7");
    g->set("Reserved-Smtp-In", "3");
    EXPECT_EQ(7, g->getMaximum());
    EXPECT_EQ(3, g->getReserved());
    g->set("max-smtp-in", "UnLimited");
    EXPECT_EQ(-1, g->getMaximum());
    g->set("max-smtp-in", "2147483647");
    EXPECT_EQ(2147483647, g->getMaximum());

    // "unlimited" must match as a whole word, so "unlimited2" is read as a number and has no
    // digits. It is not a value for a reservation at all. The largest number taken is 2147483647;
    // 4294967296 would become 0 if it were cut to 32 bits.
    struct Case {
        const char* name;
        const char* value;
        const char* message;
    } cases[] = {
        {"max-smtp-in", "10x", "trailing characters after value"},
        {"max-smtp-in", "10 ", "trailing characters after value"},
        {"max-smtp-in", "unlimited2", "number missing"},
        {"max-smtp-in", "", "number missing"},
        {"max-smtp-in", "-1", "unsigned number expected"},
        {"max-smtp-in", "2147483648", "number too large"},
        {"max-smtp-in", "4294967296", "number too large"},
        {"reserved-smtp-in", "unlimited", "number missing"},
        {"reserved-smtp-in", "5 connections", "trailing characters after value"},
        {"reserved-smtp-in", "2147483648", "number too large"},
        {"max-smtp-out", "1", "unknown directive"},
    };
    for (const Case& c : cases) {
        // A new group for each case lets the checks below show that a rejected value leaves both
        // defaults in place.
        Ptr<SourceGroup> fresh(new SourceGroup());
        try {
            fresh->set(c.name, c.value);
            ADD_FAILURE() << c.name << " " << c.value << " accepted";
        } catch (const ParseException& e) {
            EXPECT_EQ(c.message, str(e.getMessage())) << c.name << " " << c.value;
        }
        EXPECT_EQ(-1, fresh->getMaximum());
        EXPECT_EQ(0, fresh->getReserved());
    }
}

TEST(SmtpInLimitsTest, OneProcessWideLender)
{
    // Holding the first pointer during the second call means that equal addresses prove one shared
    // object, not reused memory.
    Ptr<ResourceLender> instance = SmtpInLimits::getInstance();
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance.get(), SmtpInLimits::getInstance().get());
}

}  // namespace
