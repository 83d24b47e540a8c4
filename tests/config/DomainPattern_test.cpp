#include "config/DomainPattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/EmailAddress.h"
#include "config/SettingValue.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"

namespace {

// The parse error of a pattern text, empty when it parses.
std::string parseError(const char* text)
{
    try {
        DomainPattern p{StringDsc(text)};
    } catch (const EmailDomainException& e) {
        return e.getMessage().c_str();
    }
    return "";
}

std::string str(const String& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

TEST(DomainPatternTest, ParsesEveryFormIntoKindAndNormalizedText)
{
    struct Case {
        const char* text;
        DomainPattern::Type type;
        const char* printed;
        bool wildcard;
    } cases[] = {
        {"*", DomainPattern::MatchAny, "*", true},
        {"[*.]example.com", DomainPattern::MatchDomainAndSubdomains, "[*.]example.com", true},
        {"*.example.com", DomainPattern::MatchSubdomains, "*.example.com", true},
        {"*.x", DomainPattern::MatchSubdomains, "*.x", true},
        {"example.com", DomainPattern::MatchExact, "example.com", false},
        {"Example.COM", DomainPattern::MatchExact, "Example.COM", false},
        {"{bounce}", DomainPattern::MatchExact, "{bounce}", false},
        {"intranet", DomainPattern::MatchExact, "intranet", false},
        {"x", DomainPattern::MatchExact, "x", false},
        {"192.0.2.1", DomainPattern::MatchExact, "192.0.2.1", false},
        {"[192.0.2.77/24]", DomainPattern::MatchCIDR, "[192.0.2.0/24]", true},
        {"[10/8]", DomainPattern::MatchCIDR, "[10.0.0.0/8]", true},
        {"[0.0.0.0/0]", DomainPattern::MatchCIDR, "[0/0]", true},
        {"[192.0.2.1]", DomainPattern::MatchCIDR, "[192.0.2.1]", false},
        {"[192.0.2.1/32]", DomainPattern::MatchCIDR, "[192.0.2.1]", false},
        {"[192.0.2.0/31]", DomainPattern::MatchCIDR, "[192.0.2.0/31]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DomainPattern p{StringDsc(c.text)};
        EXPECT_EQ(c.type, p.getType());
        EXPECT_EQ(c.printed, str(p.toString()));
        EXPECT_EQ(c.wildcard, p.isWildcard());
    }
    DomainPattern none;
    EXPECT_EQ(DomainPattern::MatchNone, none.getType());
    EXPECT_EQ("(none)", str(none.toString()));
    EXPECT_TRUE(none.isWildcard());
    EXPECT_FALSE(none.matches("x"));
}

TEST(DomainPatternTest, RefusesBadTextWithExactMessages)
{
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"[*.]", "Error in \"[*.]\": invalid CIDR specification"},
        {"[300.1.1.1]", "Error in \"[300.1.1.1]\": invalid CIDR specification"},
        {"[1.2.3.4/33]", "Error in \"[1.2.3.4/33]\": invalid CIDR specification"},
        {"[a.b]", "Error in \"[a.b]\": invalid CIDR specification"},
        {"*.[1.2.3.4]", "Error in \"*.[1.2.3.4]\": invalid domain pattern"},
        {"[*.][1.2.3.4]", "Error in \"[*.][1.2.3.4]\": invalid domain pattern"},
        {"*x", "Error in \"*x\": invalid character ('*', 0x2A) in domain"},
        {"[1.2.3.4", "Error in \"[1.2.3.4\": domain does not end in closing \"]\" bracket"},
        {"", "Error in \"\": domain not specified"},
        {"a..b", "Error in \"a..b\": two dots with no domain element in between"},
        {"*.", "Error in \"*.\": domain begins or ends with a dot"},
        {"*.a.", "Error in \"a.\": domain begins or ends with a dot"},
        {"{a b}", "Error in \"a b\": invalid character (' ', 0x20) in domain"},
        {"{bounce", "Error in \"{bounce\": invalid character ('{', 0x7B) in domain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.message, parseError(c.text));
    }
}

TEST(DomainPatternTest, MatchesNamesAndLiterals)
{
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"*", "anything", true},
        {"*", "", true},
        {"[*.]example.com", "example.com", true},
        {"[*.]example.com", "a.b.example.com", true},
        {"[*.]example.com", "A.EXAMPLE.Com", true},
        {"[*.]example.com", "badexample.com", false},
        {"[*.]example.com", "example.com.au", false},
        {"*.example.com", "example.com", false},
        {"*.example.com", "x.example.com", true},
        {"*.example.com", ".example.com", true},
        {"*.example.com", "xexample.com", false},
        {"Example.COM", "example.com", true},
        {"example.com", "x.example.com", false},
        {"example.com", "example.co", false},
        {"{bounce}", "{BOUNCE}", true},
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "[192.0.2.1]", false},
        {"[192.0.2.77/24]", "[192.0.2.1]", true},
        {"[192.0.2.77/24]", "[192.0.3.1]", false},
        {"[192.0.2.77/24]", "192.0.2.1", false},
        {"[192.0.2.77/24]", "[192.0.2.x]", false},
        {"[192.0.2.77/24]", "[]", false},
        {"[192.0.2.77/24]", "[192.0.2.1", false},
        {"[0.0.0.0/0]", "[198.51.100.1]", true},
        {"[0.0.0.0/0]", "example.com", false},
        {"[192.0.2.1]", "[192.0.2.1]", true},
        {"[192.0.2.1]", "[192.0.2.2]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        EXPECT_EQ(c.matches, DomainPattern(StringDsc(c.pattern)).matches(c.name));
    }
}

TEST(DomainPatternTest, GeneralizesIsAStrictOrder)
{
    struct Case {
        const char* general;
        const char* specific;
        bool generalizes;
    } cases[] = {
        {"*", "[*.]x", true},
        {"*", "[1.2.3.4]", true},
        {"*", "*", false},
        {"[*.]d", "d", true},
        {"[*.]d", "*.d", true},
        {"[*.]d", "x.d", true},
        {"[*.]d", "*.x.d", true},
        {"[*.]d", "[*.]x.d", true},
        {"[*.]d", "[*.]d", false},
        {"[*.]d", "[*.]D", false},
        {"[*.]d", "xd", false},
        {"[*.]d", "[1.2.3.4]", false},
        {"[*.]d", "*", false},
        {"*.d", "x.d", true},
        {"*.d", "*.x.d", true},
        {"*.d", "[*.]x.d", true},
        {"*.d", "d", false},
        {"*.d", "[*.]d", false},
        {"*.d", "*.d", false},
        {"d", "d", false},
        {"d", "x.d", false},
        {"[10/8]", "[10.1/16]", true},
        {"[10/8]", "[10.1.2.3]", true},
        {"[10/8]", "[11/16]", false},
        {"[10/8]", "[10/8]", false},
        {"[10.1/16]", "[10/8]", false},
        {"[10/8]", "10.1.2.3", false},
        {"[0.0.0.0/0]", "[192.0.2.1]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.general) + " > " + c.specific);
        EXPECT_EQ(c.generalizes, DomainPattern(StringDsc(c.general)).generalizes(DomainPattern(StringDsc(c.specific))));
    }
    // Every kind but "*" generalizes the empty pattern.
    DomainPattern none;
    for (const char* text : {"[*.]d", "*.d", "d", "[1.2.3.4]"})
        EXPECT_TRUE(DomainPattern(StringDsc(text)).generalizes(none)) << text;
    EXPECT_TRUE(DomainPattern("*").generalizes(none));
    EXPECT_FALSE(none.generalizes(DomainPattern("d")));
}

TEST(DomainPatternTest, EqualsAndHostnameTests)
{
    EXPECT_TRUE(DomainPattern("[*.]x").equals(DomainPattern("[*.]X")));
    EXPECT_TRUE(DomainPattern("[192.0.2.0/24]").equals(DomainPattern("[192.0.2.7/24]")));
    EXPECT_FALSE(DomainPattern("[192.0.2.0/24]").equals(DomainPattern("[192.0.2.0/25]")));
    EXPECT_TRUE(DomainPattern("*").equals(DomainPattern("*")));
    EXPECT_TRUE(DomainPattern().equals(DomainPattern()));
    EXPECT_FALSE(DomainPattern("*.x").equals(DomainPattern("[*.]x")));
    EXPECT_FALSE(DomainPattern("x.y").equals(DomainPattern("x.z")));

    EXPECT_TRUE(DomainPattern("intranet").isUnqualifiedHostname());
    EXPECT_FALSE(DomainPattern("{bounce}").isUnqualifiedHostname());
    EXPECT_FALSE(DomainPattern("a.b").isUnqualifiedHostname());
    EXPECT_FALSE(DomainPattern("*.a").isUnqualifiedHostname());
}

TEST(DomainPatternTest, IsSuffixComparesWholeLabels)
{
    EXPECT_TRUE(IsSuffix("example.com", "EXAMPLE.com"));
    EXPECT_TRUE(IsSuffix("example.com", "a.example.com"));
    EXPECT_FALSE(IsSuffix("example.com", "aexample.com"));
    EXPECT_FALSE(IsSuffix("a.example.com", "example.com"));
    EXPECT_FALSE(IsSuffix("example.org", "a.example.com"));
}

class BrokenPattern : public DomainPattern {
public:
    explicit BrokenPattern(int type) { _type = type; }
};

TEST(DomainPatternTest, KindOutOfRangeIsAnInternalError)
{
    BrokenPattern broken(9);
    try {
        broken.toString();
        FAIL() << "no exception";
    } catch (const IllegalStateException& e) {
        EXPECT_EQ("Illegal DomainPattern _type (9)", str(e.getMessage()));
    }
    try {
        broken.isWildcard();
        FAIL() << "no exception";
    } catch (const IllegalStateException& e) {
        EXPECT_EQ("Illegal DomainPattern _type (9)", str(e.getMessage()));
    }
    EXPECT_THROW(broken.matches("x"), AssertionError);
    EXPECT_THROW(DomainPattern("[10/8]").generalizesCIDR(DomainPattern("x")), AssertionError);
}

// The example map, visited in every order: the result always keeps the
// most specific first and answers the same lookups.
TEST(DomainPatternMapTest, OrderedInsertionAnswersLookupsForEveryVisitingOrder)
{
    std::vector<std::string> keys = {"mail.example.com", "*.example.com", "[*.]example.com", "[192.0.2.0/24]", "*"};
    std::sort(keys.begin(), keys.end());
    int orders = 0;
    do {
        ++orders;
        Ptr<DomainPatternMap> map(new DomainPatternMap());
        for (const std::string& k : keys)
            map->insert(DomainPattern(StringDsc(k.c_str())), StringObject::New(k.c_str()));
        for (auto* a = map->first(); a; a = map->next(a))
            for (auto* b = map->next(a); b; b = map->next(b))
                ASSERT_FALSE(a->pattern.generalizes(b->pattern));
        auto found = [&](const char* name) {
            Ptr<Object> v = map->find(name);
            return v ? std::string(Ptr<StringObject>(v)->c_str()) : std::string("(null)");
        };
        EXPECT_EQ("mail.example.com", found("MAIL.example.com"));
        EXPECT_EQ("*.example.com", found("x.example.com"));
        EXPECT_EQ("[*.]example.com", found("example.com"));
        EXPECT_EQ("[192.0.2.0/24]", found("[192.0.2.9]"));
        EXPECT_EQ("*", found("example.org"));
        EXPECT_EQ("*", found("[198.51.100.1]"));
    } while (std::next_permutation(keys.begin(), keys.end()));
    EXPECT_EQ(120, orders);
}

TEST(DomainPatternMapTest, KeysIteratorYieldsPatternTextsInMapOrder)
{
    Ptr<DomainPatternMap> map(new DomainPatternMap());
    for (const char* k : {"*", "[*.]example.com", "[192.0.2.7/24]", "*.example.com", "mail.example.com"})
        map->insert(DomainPattern(StringDsc(k)), StringObject::New(k));
    Ptr<DomainPatternMap::KeysIterator> it = map->keys();
    std::vector<std::string> seen;
    while (it->hasNext())
        seen.push_back(str(it->next()));
    EXPECT_EQ((std::vector<std::string>{"mail.example.com", "*.example.com", "[*.]example.com", "[192.0.2.0/24]", "*"}),
              seen);
    try {
        it->next();
        FAIL() << "no exception";
    } catch (const NoSuchElementException& e) {
        EXPECT_EQ("No such element", str(e.getMessage()));
    }
    try {
        it->remove();
        FAIL() << "no exception";
    } catch (const UnsupportedOperationException& e) {
        EXPECT_EQ("DomainPatternMap::KeysIterator::remove() unsupported", str(e.getMessage()));
    }
}

TEST(DomainPatternMapTest, EmptyMapAndCatchAll)
{
    Ptr<DomainPatternMap> empty(new DomainPatternMap());
    EXPECT_FALSE(empty->find("example.com"));
    EXPECT_FALSE(empty->keys()->hasNext());

    Ptr<DomainPatternMap> all(new DomainPatternMap());
    Ptr<Object> value = StringObject::New("v");
    all->insert(DomainPattern("*"), value);
    for (const char* name : {"example.com", "[192.0.2.1]", "", "x"})
        EXPECT_EQ(value.get(), all->find(name).get()) << name;
}

// An entry with two optional settings, for the builder.
class Limits : public Object {
public:
    SettingValue<int> a;
    SettingValue<int> b;
    void inheritFrom(const Limits& general)
    {
        a.inheritFrom(general.a);
        b.inheritFrom(general.b);
    }
};

TEST(DomainPatternMapBuilderTest, EntriesShareKeysAndInheritFromNearestGeneralEntry)
{
    DomainPatternMapBuilder<Limits> builder;
    builder.getEntry("*")->a.set(1);
    builder.getEntry("*")->b.set(2);
    builder.getEntry("[*.]Example.com")->b.set(3);
    EXPECT_EQ(builder.getEntry("[*.]example.COM").get(), builder.getEntry("[*.]Example.com").get());
    Ptr<Limits> mail = builder.getEntry("mail.example.com");
    Ptr<Limits> range = builder.getEntry("[192.0.2.0/24]");
    range->a.set(5);
    Ptr<Limits> narrow = builder.getEntry("[192.0.2.0/28]");

    Ptr<DomainPatternMap> map = builder.getMap();
    EXPECT_EQ(5u, map->size());
    EXPECT_EQ(1, mail->a.value);
    EXPECT_EQ(3, mail->b.value);  // the nearer entry wins
    EXPECT_TRUE(mail->b.isInherited);
    EXPECT_EQ(5, narrow->a.value);  // from the wider range, not from "*"
    EXPECT_EQ(2, narrow->b.value);
    EXPECT_EQ(5, range->a.value);
    EXPECT_FALSE(range->a.isInherited);
    EXPECT_EQ(mail.get(), map->find("mail.example.com").get());
    EXPECT_EQ(narrow.get(), map->find("[192.0.2.3]").get());
    // The entries are shared with the builder.
    EXPECT_EQ(builder.getEntry("mail.example.com").get(), mail.get());
}

TEST(DomainPatternMapBuilderTest, InvalidKeyFailsAtGetMap)
{
    DomainPatternMapBuilder<Limits> builder;
    builder.getEntry("*.[1.2.3.4]");
    EXPECT_THROW(builder.getMap(), EmailDomainException);
}

}  // namespace
