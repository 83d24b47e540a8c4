/*
 * Tests a list that matches addresses by domain or by regular expression. A domain line compares
 * the whole domain without regard to case, while an address line is searched for anywhere in the
 * full address unless the pattern anchors itself. One hit of either kind is enough. Lines are
 * added through the same set call that a configuration would use, and a bad line must throw and
 * add nothing.
 */
#include "config/FilterAddressList.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Passes the value as a single argument with an empty name.
void add(FilterAddressList& list, const char* name, const char* value)
{
    ArgList args;
    args.append(StringDsc(), value);
    list.set(name, args);
}

bool contains(const Ptr<FilterAddressList>& list, const char* address)
{
    return list->contains(EmailAddress(StringDsc(address)));
}

TEST(FilterAddressListTest, DomainsAndExpressions)
{
    Ptr<FilterAddressList> list(new FilterAddressList());
    EXPECT_FALSE(contains(list, "bounce@bounces.example"));
    add(*list, "Domain", "Bounces.Example");
    add(*list, "ADDRESS", "^bounce-");
    add(*list, "address", "fbl");
    const std::pair<const char*, bool> cases[] = {
        {"any@bounces.example", true},
        {"any@BOUNCES.EXAMPLE", true},
        {"any@sub.bounces.example", false},
        {"Bounce-17@mail.example", true},
        {"x-bounce-17@mail.example", false},
        {"x@fbl.example", true},
        {"FBL", true},  // no domain: the local part alone is tested
        {"bounce", false},
        {"other@mail.example", false},
    };
    for (const auto& [address, expected] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(expected, contains(list, address));
    }
}

TEST(FilterAddressListTest, DomainLinesOnlyHaveNoExpression)
{
    Ptr<FilterAddressList> list(new FilterAddressList());
    add(*list, "domain", "fbl.example");
    EXPECT_TRUE(contains(list, "a@fbl.example"));
    // With only domain lines in the list, the listed domain appearing as a local part must not
    // count.
    EXPECT_FALSE(contains(list, "fbl.example@other.example"));
}

TEST(FilterAddressListTest, EachExpressionKeepsItsOwnGroups)
{
    Ptr<FilterAddressList> list(new FilterAddressList());
    add(*list, "address", "^(x+)y");
    add(*list, "address", "^(a+)-\\1@");
    EXPECT_TRUE(contains(list, "xxy@a.b"));
    EXPECT_TRUE(contains(list, "aa-aa@a.b"));
    EXPECT_FALSE(contains(list, "aa-a@a.b"));
    // Named groups of the same name on two lines do not clash either.
    add(*list, "address", "^(?<n>q)");
    add(*list, "address", "^(?<n>r)");
    EXPECT_TRUE(contains(list, "r@a.b"));
}

TEST(FilterAddressListTest, Errors)
{
    FilterAddressList list;
    // Works on one shared list, so the final check sees what all the refused lines left behind.
    auto error = [&](const char* name, const char* value) -> std::string {
        try {
            add(list, name, value);
        } catch (const ParseException& e) {
            return str(e.getMessage());
        }
        return "";
    };
    EXPECT_EQ("unknown directive", error("addresses", "x"));
    EXPECT_EQ("Invalid regular expression: missing closing parenthesis", error("address", "(bounce"));
    EXPECT_EQ("Invalid regular expression: unmatched closing parenthesis", error("address", "bounce)"));
    // The address contains "bounce", so it would match if either broken expression had been kept
    // in some form.
    EXPECT_FALSE(list.contains(EmailAddress("bounce@a.b")));
}

}  // namespace
