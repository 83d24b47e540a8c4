/*
 * Pins down how the counted pointers from lang/Object.h move an object's reference count. A new
 * object starts at 0, each copy adds one, a hand-over adds none, and the object is deleted when
 * its last holder goes. Tracked objects report their deletion through an int owned by the test, so
 * that int has to outlive the pointers. The later tests cover checked casts, equality, hash codes
 * and counting while the object's monitor is held.
 */
#include <gtest/gtest.h>

#include <typeinfo>

#include "lang/Object.h"

namespace {

// Counts destructions.
struct Tracked : public Object {
    explicit Tracked(int* deaths) : _deaths(deaths) {}
    ~Tracked() override { ++*_deaths; }
    int* _deaths;
};

struct Unrelated : public Object {};

RetPtr<Tracked> makeTracked(int* deaths)
{
    return RetPtr<Tracked>(new Tracked(deaths));
}

TEST(ObjectTest, CountingAndSingleDeletion)
{
    int deaths = 0;
    Tracked* raw = new Tracked(&deaths);
    EXPECT_EQ(raw->getRefCount(), 0);
    {
        Ptr<Tracked> a(raw);
        EXPECT_EQ(raw->getRefCount(), 1);
        {
            Ptr<Tracked> b(a);
            EXPECT_EQ(raw->getRefCount(), 2);
            Ptr<Object> c(b);   // upcast
            EXPECT_EQ(raw->getRefCount(), 3);
        }
        EXPECT_EQ(raw->getRefCount(), 1);
        EXPECT_EQ(deaths, 0);
    }
    EXPECT_EQ(deaths, 1);
}

TEST(ObjectTest, AssignmentOrder)
{
    int deaths = 0;
    Ptr<Tracked> a(new Tracked(&deaths));
    Tracked* raw = a.get();
    a = a;   // self-assignment keeps the object
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(raw->getRefCount(), 1);
    // Assigns the raw pointer that is already held. Releasing before counting would take the count
    // from 1 to 0 and delete the object being assigned.
    a.assign(raw);
    EXPECT_EQ(raw->getRefCount(), 1);

    // Assigning a target whose only reference is held by the old target is
    // safe: the new target is counted before the old one is released.
    struct Holder : public Object {
        Ptr<Tracked> inner;
    };
    int innerDeaths = 0;
    Holder* holder = new Holder;
    holder->inner = new Tracked(&innerDeaths);
    // p is now the holder's only owner; the raw pointer dangles once p is reassigned.
    Ptr<Object> p(holder);
    p = holder->inner;   // the holder dies here, the inner object survives
    EXPECT_EQ(innerDeaths, 0);
    EXPECT_EQ(p->getRefCount(), 1);
    p = nullptr;
    EXPECT_EQ(innerDeaths, 1);

    a = nullptr;
    EXPECT_TRUE(a.isNull());
    EXPECT_EQ(deaths, 1);
}

TEST(ObjectTest, SeizeAndRetPtr)
{
    int deaths = 0;
    Ptr<Tracked> a(new Tracked(&deaths));
    Ptr<Tracked> b;
    // Moves the reference instead of copying it: the count stays at 1, where a copy would give 2.
    b.seize(a);
    EXPECT_TRUE(a.isNull());
    EXPECT_EQ(b->getRefCount(), 1);

    Ptr<Tracked> c = makeTracked(&deaths);   // taken over without counting
    EXPECT_EQ(c->getRefCount(), 1);
    Ptr<Object> d = makeTracked(&deaths);
    EXPECT_EQ(d->getRefCount(), 1);
    makeTracked(&deaths);   // nobody takes it: released
    EXPECT_EQ(deaths, 1);
    {
        // Built from a Ptr, a RetPtr counts a reference of its own and gives it back at the end of
        // the scope, as nobody took it.
        RetPtr<Tracked> r(c);
        EXPECT_EQ(c->getRefCount(), 2);
    }
    EXPECT_EQ(c->getRefCount(), 1);
    d = nullptr;
    c = nullptr;
    b = nullptr;
    // Four objects were made: the discarded one died first, the other three with d, c and b.
    EXPECT_EQ(deaths, 4);
}

TEST(ObjectTest, CheckedConversion)
{
    Ptr<Object> o(new Integer(7));
    EXPECT_THROW(Ptr<Unrelated> u(o), std::bad_cast);
    EXPECT_EQ(o->getRefCount(), 1);
    Ptr<Unrelated> u2;
    // A failed cast changes neither side: the target stays null.
    EXPECT_THROW(u2 = o, std::bad_cast);
    EXPECT_TRUE(u2.isNull());

    Ptr<Integer> i(o);
    EXPECT_EQ(i->intValue(), 7);
    EXPECT_EQ(o->getRefCount(), 2);

    Ptr<Object> none;
    Ptr<Unrelated> fromNull(none);   // never throws
    EXPECT_TRUE(fromNull.isNull());
    Ptr<Object const> constant(i);
    // o, i and constant share one Integer.
    EXPECT_EQ(constant->getRefCount(), 3);
}

TEST(ObjectTest, IntegerAndObjectEquality)
{
    Ptr<Integer> five(new Integer(5));
    Ptr<Integer> otherFive(new Integer(5));
    Ptr<Integer> six(new Integer(6));
    Ptr<Object> plain(new Object);
    Ptr<Object> plain2(new Object);

    EXPECT_EQ(five->hashCode(), 5u);
    // The value's 32 bits read as unsigned, so -1 wraps to the maximum.
    EXPECT_EQ(Integer(-1).hashCode(), 0xFFFFFFFFu);
    EXPECT_TRUE(five->equals(otherFive));
    EXPECT_FALSE(five->equals(six));
    EXPECT_FALSE(five->equals(plain));
    EXPECT_TRUE(five->equals(five));
    // A plain Object equals only itself, while Integers compare by value.
    EXPECT_FALSE(plain->equals(five));
    EXPECT_FALSE(plain->equals(plain2));
    EXPECT_TRUE(plain->equals(plain));
    EXPECT_FALSE(plain->equals(Ptr<Object>()));
    EXPECT_EQ(plain->hashCode(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(plain.get())));
}

TEST(ObjectTest, ObjectIsAMonitor)
{
    // The count may change while the object's monitor is held.
    Ptr<Integer> i(new Integer(1));
    // Declared after i, so the monitor is unlocked before i can delete the object that contains
    // it.
    Monitor::Synchronizer sync(*i);
    {
        Ptr<Integer> copy(i);
        EXPECT_EQ(i->getRefCount(), 2);
    }
    EXPECT_TRUE(i->ownedByCurrentThread());
}

}  // namespace
