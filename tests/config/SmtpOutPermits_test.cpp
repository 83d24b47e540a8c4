/*
 * Checks the counting of outgoing connection permits per pair of source address and mail exchanger
 * name, with limits chosen by domain pattern. A builder resolves the patterns into a map,
 * configure installs that map, and acquirePermit then either counts a permit or throws with the
 * limit in its message. Limits can change while permits are out, which alters later decisions but
 * takes nothing back. The other tests cover wrong releases, the hash and equality of the key, the
 * parsing of limit values and the way that a pattern without a value inherits one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/SmtpOutPermits.h"

namespace {

std::string str(const String& s)
{
    return std::string(s.pointer, s.length);
}

// A resolved limits map from (pattern, value) pairs, as the loader builds it.
Ptr<DomainPatternMap> limits(std::vector<std::pair<const char*, const char*>> entries)
{
    // getEntry finds or creates the entry for a pattern, and getMap comes last because it resolves
    // inheritance between the entries collected so far.
    DomainPatternMapBuilder<MxConnectionLimit> builder;
    for (auto& e : entries)
        builder.getEntry(e.first)->set(e.second, nullptr);
    return builder.getMap();
}

// Returns the refusal message, or "granted". A permit that is granted is not released, so it would
// still count in any later check on the same object.
std::string permitError(SmtpOutPermits& permits, const char* source, const char* mx)
{
    try {
        permits.acquirePermit(IpAddress(source), mx);
    } catch (const PermitUnavailableException& e) {
        return str(e.getMessage());
    }
    return "granted";
}

// Both headings are printed even with nothing to list, so this is also the state expected once all
// permits are back.
const char* const kEmptyDump =
    "Active table:\n"
    "-------------\n"
    "\n"
    "Limits configured:\n"
    "------------------\n";

TEST(SmtpOutPermitsTest, WithoutLimitsEveryPermitIsGrantedAndCounted)
{
    // No configure call is needed. Permits are still counted, and the "-" in "3/-" stands for no
    // limit.
    Ptr<SmtpOutPermits> permits(new SmtpOutPermits());
    EXPECT_EQ(kEmptyDump, str(permits->dbgDump()));
    std::vector<Ptr<Object>> out;
    for (int i = 0; i < 3; ++i)
        out.push_back(permits->acquirePermit(IpAddress("192.0.2.1"), "mx.example.com"));
    EXPECT_EQ(
        "Active table:\n"
        "-------------\n"
        "    192.0.2.1-mx.example.com 3/-\n"
        "\n"
        "Limits configured:\n"
        "------------------\n",
        str(permits->dbgDump()));
    for (auto& p : out)
        permits->releasePermit(p);
    // Releasing null does nothing, so callers need no check after a failed acquire.
    permits->releasePermit(nullptr);
    EXPECT_EQ(0, permits->getActiveCount());
    EXPECT_EQ(kEmptyDump, str(permits->dbgDump()));
}

TEST(SmtpOutPermitsTest, LimitPerSourceAddressAndName)
{
    Ptr<SmtpOutPermits> permits(new SmtpOutPermits());
    permits->configure(limits({{"*.example.com", "2"}, {"mx.example.com", "unlimited"}, {"*", "5"}}));
    IpAddress a("192.0.2.1"), b("192.0.2.2");
    Ptr<Object> p1 = permits->acquirePermit(a, "mail.example.com");
    Ptr<Object> p2 = permits->acquirePermit(a, "MAIL.Example.COM");  // same entry
    // A permit is the shared entry for its key, not an object for each connection. Every acquire
    // must therefore be matched by one release, even though the pointers are equal.
    EXPECT_EQ(p1.get(), p2.get());
    EXPECT_EQ(2, permits->getInUse(a, "mail.example.com"));
    EXPECT_EQ("Connection limit (2) reached", permitError(*permits, "192.0.2.1", "Mail.example.com"));
    // The refused request was not counted.
    EXPECT_EQ(2, permits->getInUse(a, "mail.example.com"));
    // Another source address has its own count.
    Ptr<Object> p3 = permits->acquirePermit(b, "mail.example.com");
    // The more specific pattern decides: unlimited beats "*.example.com".
    std::vector<Ptr<Object>> mx;
    // Six permits exceed both the 2 of "*.example.com" and the 5 of "*", so the exact name must
    // have decided.
    for (int i = 0; i < 6; ++i)
        mx.push_back(permits->acquirePermit(a, "mx.example.com"));
    // The entries are address a with mail, address b with mail, and address a with mx; the number
    // of permits out does not matter here.
    EXPECT_EQ(3, permits->getActiveCount());

    permits->releasePermit(p1);
    EXPECT_EQ(1, permits->getInUse(a, "mail.example.com"));
    // The release brought the count from 2 to 1, which makes room for exactly one more under the
    // limit of 2.
    Ptr<Object> p4 = permits->acquirePermit(a, "mail.example.com");
    permits->releasePermit(p2);
    permits->releasePermit(p4);
    permits->releasePermit(p3);
    for (auto& p : mx)
        permits->releasePermit(p);
    EXPECT_EQ(0, permits->getActiveCount());
}

TEST(SmtpOutPermitsTest, LimitZeroStoresNothing)
{
    Ptr<SmtpOutPermits> permits(new SmtpOutPermits());
    // The limit is checked without leaving an entry behind. "other.example" matches no pattern and
    // so is unlimited.
    permits->configure(limits({{"[*.]blocked.example", "0"}}));
    EXPECT_EQ("Connection limit (0) reached", permitError(*permits, "192.0.2.1", "mx.blocked.example"));
    EXPECT_EQ(0, permits->getActiveCount());
    EXPECT_EQ("granted", permitError(*permits, "192.0.2.1", "other.example"));
}

TEST(SmtpOutPermitsTest, ReconfigureRecomputesTotalsWithoutRevoking)
{
    Ptr<SmtpOutPermits> permits(new SmtpOutPermits());
    permits->configure(limits({{"*.example.com", "5"}}));
    IpAddress a("10.0.0.1");
    std::vector<Ptr<Object>> out;
    for (int i = 0; i < 3; ++i)
        out.push_back(permits->acquirePermit(a, "mx.example.com"));

    // The three permits stay valid and the entry shows 3/1. No new one is granted until the count
    // falls below 1, so the requests at 3, 2 and 1 are all refused.
    permits->configure(limits({{"*.example.com", "1"}, {"*.example.net", "4"}}));
    EXPECT_EQ(
        "Active table:\n"
        "-------------\n"
        "    10.0.0.1-mx.example.com 3/1\n"
        "\n"
        "Limits configured:\n"
        "------------------\n"
        "    *.example.com 1\n"
        "    *.example.net 4\n",
        str(permits->dbgDump()));
    EXPECT_EQ("Connection limit (1) reached", permitError(*permits, "10.0.0.1", "mx.example.com"));
    permits->releasePermit(out[0]);
    EXPECT_EQ("Connection limit (1) reached", permitError(*permits, "10.0.0.1", "mx.example.com"));
    permits->releasePermit(out[1]);
    EXPECT_EQ("Connection limit (1) reached", permitError(*permits, "10.0.0.1", "mx.example.com"));
    permits->releasePermit(out[2]);
    // The last release removes the entry, and the next acquire starts again from zero.
    EXPECT_EQ(0, permits->getActiveCount());
    // These permits have been released already. Keeping them would make the loop at the end
    // release them a second time.
    out.clear();
    out.push_back(permits->acquirePermit(a, "mx.example.com"));

    // No matching pattern any more: unlimited at once.
    permits->configure(limits({{"*.example.net", "4"}}));
    for (int i = 0; i < 4; ++i)
        out.push_back(permits->acquirePermit(a, "mx.example.com"));
    // The one permit granted under the limit of 1 is still counted, plus four more now that no
    // pattern matches: 5.
    EXPECT_EQ(5, permits->getInUse(a, "mx.example.com"));
    // A null map removes all limits but keeps the active entries and their counts.
    permits->configure(nullptr);
    EXPECT_EQ(
        "Active table:\n"
        "-------------\n"
        "    10.0.0.1-mx.example.com 5/-\n"
        "\n"
        "Limits configured:\n"
        "------------------\n",
        str(permits->dbgDump()));
    for (auto& p : out)
        permits->releasePermit(p);
}

TEST(SmtpOutPermitsTest, ReleasingTooOftenIsAnInternalError)
{
    Ptr<SmtpOutPermits> permits(new SmtpOutPermits());
    // The only permit for this key, so its release drops the entry. The second release must fail,
    // and its message names the key as address, hyphen and host name.
    Ptr<Object> p = permits->acquirePermit(IpAddress("192.0.2.7"), "mx.example.org");
    permits->releasePermit(p);
    try {
        permits->releasePermit(p);
        ADD_FAILURE() << "second release accepted";
    } catch (const AssertionError& e) {
        EXPECT_NE(std::string::npos, str(e.getMessage()).find("192.0.2.7-mx.example.org")) << str(e.getMessage());
    }
    EXPECT_EQ(0, permits->getActiveCount());
    // Same key but a new entry. The stale permit has to be recognized by the entry it refers to;
    // going by key alone would take one from the new count.
    Ptr<Object> again = permits->acquirePermit(IpAddress("192.0.2.7"), "mx.example.org");
    EXPECT_EQ(1, permits->getInUse(IpAddress("192.0.2.7"), "mx.example.org"));
    // The stale permit of the same key must not touch the new entry.
    EXPECT_THROW(permits->releasePermit(p), AssertionError);
    EXPECT_EQ(1, permits->getInUse(IpAddress("192.0.2.7"), "mx.example.org"));
    EXPECT_EQ(1, permits->getActiveCount());
    permits->releasePermit(again);
    EXPECT_EQ(0, permits->getActiveCount());
}

TEST(SmtpOutPermitsTest, PermitKeyHashAndEquality)
{
    // h = h * 5 + lower-case byte, then XOR the address value.
    IpAddress a("1.2.3.4");
    Ptr<SmtpOutPermits::PermitKey> k1(new SmtpOutPermits::PermitKey(a, "Ab"));
    // With 'a' = 97 and 'b' = 98 this gives 97 * 5 + 98 = 583. Folding case before hashing is
    // required because equality ignores case, and equal keys must have equal hashes.
    uint32_t h = (0u * 5 + 'a') * 5 + 'b';
    EXPECT_EQ(h ^ a.address, k1->hashCode());
    Ptr<SmtpOutPermits::PermitKey> k2(new SmtpOutPermits::PermitKey(a, "aB"));
    Ptr<SmtpOutPermits::PermitKey> k3(new SmtpOutPermits::PermitKey(IpAddress("1.2.3.5"), "ab"));
    EXPECT_EQ(k1->hashCode(), k2->hashCode());
    EXPECT_TRUE(k1->equals(Ptr<Object>(k2)));
    EXPECT_FALSE(k1->equals(Ptr<Object>(k3)));
    // An object of another type compares unequal and does not raise an error.
    EXPECT_FALSE(k1->equals(Ptr<Object>(new Integer(1))));
}

TEST(MxConnectionLimitTest, Values)
{
    Ptr<MxConnectionLimit> limit(new MxConnectionLimit());
    EXPECT_EQ(-1, limit->maxConnections());
    // isDefault records whether a value was ever set, not which value it is: an explicit
    // "UNLIMITED" also gives -1 but is no longer the default. Inheritance depends on that
    // difference.
    EXPECT_TRUE(limit->isDefault());
    limit->set("12", nullptr);
    EXPECT_EQ(12, limit->maxConnections());
    EXPECT_FALSE(limit->isDefault());
    limit->set("UNLIMITED", nullptr);
    EXPECT_EQ(-1, limit->maxConnections());
    EXPECT_FALSE(limit->isDefault());
    limit->set("2147483647", nullptr);
    EXPECT_EQ(2147483647, limit->maxConnections());

    // The whole text must be consumed, so even a trailing space is refused. Values above
    // 2147483647 are reported as too large and do not wrap.
    struct Case {
        const char* value;
        const char* message;
    } cases[] = {
        {"3x", "trailing characters after value"},
        {"3 ", "trailing characters after value"},
        {"", "number missing"},
        {"unlimited!", "number missing"},
        {"-1", "unsigned number expected"},
        {"2147483648", "number too large"},
        {"99999999999", "number too large"},
    };
    for (const Case& c : cases) {
        // A new object for each case shows that a failed set leaves it marked as never set.
        Ptr<MxConnectionLimit> fresh(new MxConnectionLimit());
        try {
            fresh->set(c.value, nullptr);
            ADD_FAILURE() << c.value << " accepted";
        } catch (const ParseException& e) {
            EXPECT_EQ(c.message, str(e.getMessage())) << c.value;
        }
        EXPECT_TRUE(fresh->isDefault());
        EXPECT_EQ(-1, fresh->maxConnections());
    }
}

TEST(MxConnectionLimitTest, BuilderResolvesMostSpecificFirst)
{
    DomainPatternMapBuilder<MxConnectionLimit> builder;
    builder.getEntry("*")->set("9", nullptr);
    builder.getEntry("*.example.com")->set("3", nullptr);
    builder.getEntry("*.EXAMPLE.com")->set("4", nullptr);  // same key: last wins
    // Asking for the entry is enough to create it, though it has no value of its own.
    builder.getEntry("mx.example.com");                     // never set
    Ptr<DomainPatternMap> map = builder.getMap();

    Ptr<MxConnectionLimit> mx(map->find("mx.example.com"));
    // The entry without a value takes 4 from "*.example.com", the closest more general pattern,
    // and not 9 from "*".
    EXPECT_EQ(4, mx->maxConnections());
    EXPECT_TRUE(mx->isInherited());
    Ptr<MxConnectionLimit> general(map->find("a.example.com"));
    EXPECT_EQ(4, general->maxConnections());
    EXPECT_FALSE(general->isInherited());

    Ptr<SmtpOutPermits> permits(new SmtpOutPermits());
    permits->configure(map);
    // Limits are listed from the most specific pattern to the most general, and the inherited 4 is
    // printed like one that was set directly.
    EXPECT_EQ(
        "Active table:\n"
        "-------------\n"
        "\n"
        "Limits configured:\n"
        "------------------\n"
        "    mx.example.com 4\n"
        "    *.example.com 4\n"
        "    * 9\n",
        str(permits->dbgDump()));
}

TEST(SmtpOutPermitsTest, OneProcessWideInstance)
{
    // The pointer is kept while the second call runs, so matching addresses mean the same living
    // object.
    Ptr<SmtpOutPermits> instance = SmtpOutPermits::getInstance();
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance.get(), SmtpOutPermits::getInstance().get());
}

}  // namespace
