/*
 * Checks the text object's hash, equality, ordering and ownership of its bytes, and the shared
 * instance for empty texts. Texts go in with an explicit length, so zero bytes inside them count
 * like others. The last test changes static state, the empty-text pool, which stays set for
 * whatever runs later in the process.
 */
#include <gtest/gtest.h>

#include <typeinfo>

#include "lang/StringObject.h"

namespace {

Ptr<Object> so(const StringDsc& text) { return Ptr<Object>(StringObject::New(text)); }

TEST(StringObjectTest, HashCodes)
{
    struct Case {
        StringDsc text;
        uint32_t hash;
    };
    // The hash starts at 0 and takes h * 5 + byte for each byte, with bytes read as signed. "ab"
    // gives 97 * 5 + 98 = 583; \xFF counts as -1 and wraps to 4294967295.
    const Case cases[] = {
        {SSTR(""), 0},
        {SSTR("ab"), 583},
        {SSTR("\xFF"), 4294967295u},
        {SSTR("a\x80"), 97u * 5u - 128u},
        {StringDsc("a\0b", 3), (97u * 5u + 0u) * 5u + 98u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StringObject(c.text).hashCode(), c.hash);
}

TEST(StringObjectTest, EqualityByContent)
{
    Ptr<Object> abc = so(SSTR("abc"));
    EXPECT_TRUE(abc->equals(so(SSTR("abc"))));
    EXPECT_FALSE(abc->equals(so(SSTR("ABC"))));
    EXPECT_FALSE(abc->equals(so(SSTR("abcd"))));
    // Differs only after the zero byte, so a comparison that stopped there would call these equal.
    EXPECT_FALSE(so(StringDsc("a\0b", 3))->equals(so(StringDsc("a\0c", 3))));
    Ptr<Object> other(new Integer(1));
    EXPECT_FALSE(abc->equals(other));
    EXPECT_TRUE(abc->equals(abc));
    EXPECT_FALSE(abc->equals(Ptr<Object>()));
}

TEST(StringObjectTest, TextIsAnOwnedCopy)
{
    char buffer[] = "hello";
    Ptr<StringObject> s = StringObject::New(StringDsc(buffer, 4));
    // Changing the source afterwards shows that the object does not point into it.
    buffer[0] = 'j';
    EXPECT_STREQ(s->c_str(), "hell");
    EXPECT_EQ(s->getString().length, 4);
    EXPECT_EQ(s->getString().c_str()[4], '\0');
}

TEST(StringObjectTest, ComparatorOrdersBytesUnsignedPrefixFirst)
{
    Ptr<StringObject::Comparator> c(new StringObject::Comparator());
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"ab", "abc", -1}, {"abc", "abc", 0}, {"b", "abc", 1}, {"", "", 0}, {"\xE9", "z", 1}, {"A", "a", -1},
    };
    for (const Case& k : cases) {
        int r = c->compare(so(k.a), so(k.b));
        EXPECT_EQ((r > 0) - (r < 0), k.sign) << k.a << " vs " << k.b;
    }
    // The exact results: the difference of the first unequal bytes ('b' - 'a' = 1), or for a
    // prefix the difference in length (2 - 5 = -3).
    EXPECT_EQ(c->compare(so("b"), so("abc")), 1);
    EXPECT_EQ(c->compare(so("a"), so("b")), -1);
    EXPECT_EQ(c->compare(so("ab"), so("abcde")), -3);
    EXPECT_THROW(c->compare(so("a"), Ptr<Object>(new Integer(1))), std::bad_cast);
}

TEST(StringObjectTest, EmptyTextsShareOneInstance)
{
    // The pool may already have been set up earlier in the process, so this part runs only while
    // it has not.
    if (!StringObject::_emptyString) {
        // Before the pool exists every empty text is a new object.
        EXPECT_NE(StringObject::New(SSTR("")).get(), StringObject::New(SSTR("")).get());
    }
    StringObject::initializePool();
    StringObject* shared = StringObject::_emptyString;
    // A second call must keep the first instance, as pointers to it may be in use.
    StringObject::initializePool();
    EXPECT_EQ(StringObject::_emptyString, shared);
    Ptr<StringObject> a = StringObject::New(SSTR(""));
    Ptr<StringObject> b = StringObject::New(StringDsc());
    EXPECT_EQ(a.get(), shared);
    EXPECT_EQ(b.get(), shared);
    a = nullptr;
    b = nullptr;
    EXPECT_EQ(StringObject::New(SSTR("")).get(), shared);  // still alive
    EXPECT_NE(StringObject::New(SSTR("x")).get(), shared);
}

}  // namespace
