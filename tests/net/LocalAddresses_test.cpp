/*
 * Compares the IPv4 addresses found by the two enumeration functions with those printed by the
 * `ip` command, so the expected values come from the machine that runs the tests. Both sides are
 * turned into text and sorted, which leaves the order of the entries out of the comparison.
 * Further tests check that found addresses are added behind entries already in the list, and that
 * an environment variable decides between the two functions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "net/LocalAddresses.h"

namespace {

std::vector<std::string> texts(const List<IpAddrItem>& list)
{
    std::vector<std::string> out;
    for (IpAddrItem* item = list.First(); item; item = list.Next(item)) {
        String text = item->address.toString();
        out.emplace_back(text.pointer, text.length);
    }
    return out;
}

// The addresses `ip -4 -o addr` lists, in its order.
std::vector<std::string> ipCommandAddresses()
{
    std::vector<std::string> out;
    FILE* pipe = ::popen("ip -4 -o addr 2>/dev/null", "r");
    if (!pipe)
        return out;
    char line[1024];
    while (std::fgets(line, sizeof(line), pipe)) {
        std::string text(line);
        size_t at = text.find(" inet ");
        if (at == std::string::npos)
            continue;
        at += 6;
        size_t end = text.find_first_of("/ ", at);
        out.push_back(text.substr(at, end - at));
    }
    ::pclose(pipe);
    return out;
}

// Sets or unsets ORVN_USE_GETIFADDRS for one scope.
class EnvGuard {
public:
    explicit EnvGuard(const char* value)
    {
        const char* old = std::getenv("ORVN_USE_GETIFADDRS");
        // The old value is copied because a later setenv or unsetenv may invalidate the pointer
        // getenv returned.
        if (old)
            _old = old;
        if (value)
            ::setenv("ORVN_USE_GETIFADDRS", value, 1);
        else
            ::unsetenv("ORVN_USE_GETIFADDRS");
    }
    ~EnvGuard()
    {
        if (_old)
            ::setenv("ORVN_USE_GETIFADDRS", _old->c_str(), 1);
        else
            ::unsetenv("ORVN_USE_GETIFADDRS");
    }

private:
    // No value means the variable was unset. That differs from an empty string, which the
    // destructor has to put back as a set variable.
    std::optional<std::string> _old;
};

}  // namespace

TEST(LocalAddresses, BothMethodsListWhatTheIpCommandLists)
{
    std::vector<std::string> expected = ipCommandAddresses();
    ASSERT_FALSE(expected.empty()) << "ip -4 -o addr listed nothing";
    ASSERT_NE(std::find(expected.begin(), expected.end(), "127.0.0.1"), expected.end());
    std::sort(expected.begin(), expected.end());

    List<IpAddrItem> viaGetifaddrs;
    enumIpAddressesWithGetifaddrs(viaGetifaddrs);
    List<IpAddrItem> viaIoctl;
    enumIpAddressesWithIoctl(viaIoctl);
    for (auto* list : {&viaGetifaddrs, &viaIoctl}) {
        std::vector<std::string> got = texts(*list);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
    }
}

TEST(LocalAddresses, AppendsWithoutEmptyingTheList)
{
    List<IpAddrItem> list;
    list.Append(new IpAddrItem(IpAddress(StringDsc("10.9.8.7"))));
    enumIpAddressesWithIoctl(list);
    std::vector<std::string> got = texts(list);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "10.9.8.7");
    EXPECT_EQ(got.size(), ipCommandAddresses().size() + 1);
}

TEST(LocalAddresses, EnvironmentSelectsTheMethod)
{
    struct Case {
        const char* value;  // null: unset
        bool getifaddrs;
    };
    // The true cases begin with a non-zero decimal number, after an optional blank or sign:
    // "12abc" counts as 12, while "0x1" ends at the x and counts as 0.
    const Case cases[] = {
        {nullptr, true}, {"1", true},    {"7", true},   {"-3", true},  {" 2", true},
        {"12abc", true}, {"0", false},   {"", false},   {"no", false}, {"yes", false},
        {"00", false},   {"0x1", false}, {"-0", false},
    };
    for (const Case& c : cases) {
        EnvGuard env(c.value);
        EXPECT_EQ(useGetifaddrs(), c.getifaddrs) << (c.value ? c.value : "(unset)");
        List<IpAddrItem> list;
        EnumIpAddresses(list);
        EXPECT_FALSE(list.IsEmpty());
    }
}
