/*
 * Runs PriQueue, TimeQueue and PriorityQueue against standard containers and through short fixed
 * scenarios. In the random tests each added element carries the step number at which it was added,
 * so a std::set of (priority, step) pairs sorts exactly as the queue must serve: smallest priority
 * first, ties in order of adding. Each operation is applied to queue and model alike, and size,
 * first element or final walk are then compared. The fixed scenarios cover ties, moving and
 * removing items, the cached first item, exceptions and the text dump. Who frees an item varies:
 * some queues delete what is still linked, the TimeQueues borrow stack objects, and PriorityQueue
 * works with counted references.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "container_test_util.h"
#include "util/PriQueue.h"
#include "util/PriorityQueue.h"
#include "util/TimeQueue.h"

using ctest::KeyItem;

namespace {

// Orders by key alone. seq takes no part in the comparison, so first-in first-out among equal keys
// has to come from the way the queue links ties.
class KeyQueue : public PriQueue<KeyItem> {
public:
    explicit KeyQueue(bool freeItems = true) : PriQueue<KeyItem>(freeItems) {}
    // Compares instead of subtracting, because a->key - b->key could overflow for keys of opposite
    // sign.
    int CompareItemToItem(const KeyItem* a, const KeyItem* b) const override
    {
        return a->key < b->key ? -1 : (a->key > b->key ? 1 : 0);
    }
    // Overwrites the cached first pointer and leaves the tree as it is, so cache and real minimum
    // disagree until a test sets it back.
    void breakFirst(Item* item) { SetCachedFirstForTest(item); }
};

typedef std::vector<std::pair<int, int>> Pairs;

TEST(PriQueueTest, RandomLinkUnlinkServesInOrderWithFifoTies)
{
    // The counter is static and shared by the tests, so it must start at zero for the final check
    // to mean anything. That check stands after the inner block, when the queue has been destroyed
    // along with the items still linked.
    KeyItem::live = 0;
    std::mt19937 rng(1321);
    {
        KeyQueue queue;
        std::set<std::pair<int, int>> model;  // (key, seq)
        std::map<std::pair<int, int>, KeyItem*> items;
        for (int step = 0; step < 4000; step++) {
            // 0 and 1 link, 2 serves the first, 3 removes a random item. An empty model forces a
            // link whatever the draw, so the other two branches have an item to work on and the
            // modulo below never divides by zero.
            int op = static_cast<int>(rng() % 4);
            if (op <= 1 || model.empty()) {
                KeyItem* item = new KeyItem(static_cast<int>(rng() % 40), step);
                queue.Link(item);
                model.insert({item->key, step});
                items[{item->key, step}] = item;
            } else if (op == 2) {
                // Serve the first.
                KeyItem* first = queue.FindFirst();
                ASSERT_NE(first, nullptr);
                EXPECT_EQ(std::make_pair(first->key, first->seq), *model.begin());
                queue.Unlink(first);
                // The key is read from the model's first entry, so this erase must come before
                // that entry goes.
                items.erase(*model.begin());
                model.erase(model.begin());
                delete first;
            } else {
                // Remove any item.
                auto it = items.begin();
                std::advance(it, rng() % items.size());
                KeyItem* item = it->second;
                queue.Unlink(item);
                // Must precede items.erase(it), which invalidates the iterator whose key is read
                // here.
                model.erase(it->first);
                items.erase(it);
                delete item;
            }
            ASSERT_EQ(queue.Count(), model.size());
            // Asked again after every step, so the cached first item is checked after links, after
            // serving and after removals from the middle.
            KeyItem* first = queue.FindFirst();
            if (model.empty())
                EXPECT_EQ(first, nullptr);
            else
                EXPECT_EQ(std::make_pair(first->key, first->seq), *model.begin());
        }
        ASSERT_TRUE(queue.CheckRules());
        Pairs walked;
        // Next(nullptr) yields the first item, and the walk ends when Next returns null.
        for (KeyItem* i = queue.Next(nullptr); i; i = queue.Next(i))
            walked.push_back({i->key, i->seq});
        EXPECT_EQ(walked, Pairs(model.begin(), model.end()));
    }
    EXPECT_EQ(KeyItem::live, 0);
}

TEST(PriQueueTest, FirstItemFollowsUnlinkAndDrop)
{
    KeyQueue queue;
    KeyItem* a = new KeyItem(5);
    KeyItem* b = new KeyItem(5);
    KeyItem* c = new KeyItem(3);
    queue.Link(a);
    queue.Link(b);
    EXPECT_EQ(queue.FindFirst(), a);  // equal priority does not take the front
    queue.Link(c);
    EXPECT_EQ(queue.FindFirst(), c);  // strictly smaller does
    queue.Unlink(c);
    delete c;
    EXPECT_EQ(queue.FindFirst(), a);
    // Unlinking the first item must move the cache on to its successor, here the equal-keyed b.
    queue.Unlink(a);
    delete a;
    EXPECT_EQ(queue.FindFirst(), b);
    queue.Unlink(b);
    delete b;
    EXPECT_EQ(queue.FindFirst(), nullptr);
    EXPECT_TRUE(queue.IsEmpty());
    // No pointer is kept: the queue was built with freeItems true, so the item is left to Drop.
    queue.Link(new KeyItem(1));
    queue.Drop();
    EXPECT_EQ(queue.FindFirst(), nullptr);
    EXPECT_EQ(queue.Count(), 0u);
}

TEST(PriQueueTest, BrokenFirstItemRaisesAssertion)
{
    KeyQueue queue;
    KeyItem* a = new KeyItem(1);
    KeyItem* b = new KeyItem(2);
    queue.Link(a);
    queue.Link(b);
    // a with key 1 is the real minimum, so pointing the cache at b with key 2 breaks the condition
    // FindFirst asserts.
    queue.breakFirst(b);
    AssertionError e = ctest::expectAssertion([&] { queue.FindFirst(); });
    // The cast to the base class gives the address that the queue's own code sees as this. The
    // text names both the real minimum a and the wrong cache b.
    EXPECT_EQ(std::string(e.getMessage().c_str()),
              "`Minimum(Tree<DATA>::_root) == _cacheToFirst' false; " +
                  ctest::fmt("this=0x%llX, _root=0x%llX, count=0x%X, _cacheToFirst=0x%llX, "
                             "Minimum(Tree<DATA>::_root)=0x%llX",
                             ctest::hex(static_cast<PriQueue<KeyItem>*>(&queue)), ctest::hex(queue.Root()), 2u,
                             ctest::hex(b), ctest::hex(a)));
    EXPECT_STREQ(e.getFile(), "src/util/PriQueue.h");
    // Makes the cache agree with the tree again before the queue's destructor runs.
    queue.breakFirst(a);
}

// ---- TimeQueue

struct Timed : public TimeItem {
    explicit Timed(int n) : id(n) {}
    int id;
};

// Reads the ids in serving order without changing the queue. The downcast holds because these
// tests put nothing but Timed objects into a TimeQueue.
std::vector<int> order(TimeQueue& queue)
{
    std::vector<int> ids;
    for (TimeItem* i = queue.FindFirst(); i; i = queue.Next(i))
        ids.push_back(static_cast<Timed*>(i)->id);
    return ids;
}

TEST(TimeQueueTest, ScheduleRescheduleAndRemove)
{
    // Declared outside the block so that the items outlive the queue, whose destructor still
    // writes to them.
    Timed a(1), b(2), c(3);
    {
        TimeQueue queue(false);
        queue.Schedule(&a, BinaryTime(1000));
        queue.Schedule(&b, BinaryTime(1000));
        queue.Schedule(&c, BinaryTime(2000));
        EXPECT_EQ(order(queue), (std::vector<int>{1, 2, 3}));
        // Scheduling an item that is already queued moves it and adds no second entry: three ids
        // remain.
        queue.Schedule(&c, BinaryTime(500));  // earlier: to the front
        EXPECT_EQ(order(queue), (std::vector<int>{3, 1, 2}));
        queue.Schedule(&a, BinaryTime(1000));  // same time again: behind b
        EXPECT_EQ(order(queue), (std::vector<int>{3, 2, 1}));
        queue.Remove(&b);
        EXPECT_FALSE(b._timeSet);
        queue.Remove(&b);  // not queued: nothing happens
        EXPECT_EQ(order(queue), (std::vector<int>{3, 1}));
        EXPECT_TRUE(a._timeSet);
        EXPECT_TRUE(queue.CheckRules());
    }
    // The destructor cleared the times of the queued items.
    EXPECT_FALSE(a._timeSet);
    EXPECT_FALSE(c._timeSet);
}

TEST(TimeQueueTest, ItemWithoutTimeCannotBeCompared)
{
    TimeQueue queue(false);
    Timed a(1), b(2);
    queue.Schedule(&a, BinaryTime(10));
    try {
        // Link is called directly, without Schedule, so b has no time. a is queued first so that
        // there is something to compare b with; the exception leaves the queue holding a alone.
        queue.Link(&b);
        FAIL();
    } catch (const TimeItem::TimeNotSetException& e) {
        EXPECT_STREQ(e.what(), "Time not set");
        EXPECT_STREQ(e.toString().c_str(), "Time not set");
        EXPECT_STREQ(e.getMessage().c_str(), "");
    }
    EXPECT_EQ(queue.Count(), 1u);
    EXPECT_EQ(queue.FindFirst(), &a);
    EXPECT_THROW(queue.CompareItemToItem(&b, &a), TimeItem::TimeNotSetException);
    // a was declared after the queue and is therefore destroyed before it. Taking it out here
    // keeps the queue's destructor from touching a dead item.
    queue.Remove(&a);
}

// ---- PriorityQueue

Ptr<PriorityQueue> newQueue(Ptr<ctest::IntComparator>& comparator)
{
    // Handed back through the parameter too. The tests declare this Ptr before the queue, so it is
    // released after the queue.
    comparator = new ctest::IntComparator();
    return Ptr<PriorityQueue>(new PriorityQueue(Ptr<Comparator const>(comparator)));
}

TEST(PriorityQueueTest, RandomAddPollRemoveAgreeWithModel)
{
    std::mt19937 rng(1322);
    Ptr<ctest::IntComparator> comparator;
    Ptr<PriorityQueue> queue = newQueue(comparator);
    std::set<std::pair<int, int>> model;  // (value, tag in order of adding)
    // Finds elements by tag and keeps a reference to each, so a random one can be picked for
    // remove().
    std::map<int, Ptr<Object>> byTag;
    for (int step = 0; step < 3000; step++) {
        int op = static_cast<int>(rng() % 4);
        if (op <= 1) {
            int v = static_cast<int>(rng() % 30);
            Ptr<Object> x(new ctest::Tagged(v, step));
            queue->add(x);
            model.insert({v, step});
            byTag[step] = x;
        } else if (op == 2) {
            // Peeking first and polling second shows that peek returns the very object poll then
            // removes. On an empty queue both give null.
            Ptr<Object> peeked = queue->peek();
            Ptr<Object> polled = queue->poll();
            if (model.empty()) {
                EXPECT_TRUE(polled.isNull());
                EXPECT_TRUE(peeked.isNull());
            } else {
                EXPECT_EQ(peeked.get(), polled.get());
                EXPECT_EQ(std::make_pair(ctest::valueOf(polled), ctest::tagOf(polled)), *model.begin());
                byTag.erase(model.begin()->second);
                model.erase(model.begin());
            }
        } else if (!byTag.empty()) {
            auto it = byTag.begin();
            std::advance(it, rng() % byTag.size());
            queue->remove(it->second);
            // Value and tag are read through the iterator, so the model is updated before byTag
            // drops the entry.
            model.erase({ctest::valueOf(it->second), it->first});
            byTag.erase(it);
        }
        ASSERT_EQ(queue->size(), static_cast<int>(model.size()));
    }
    ASSERT_TRUE(queue->checkTree());
    Pairs walked;
    Ptr<Iterator<Ptr<Object>>> it = queue->iterator();
    while (it->hasNext()) {
        Ptr<Object> x = it->next();
        walked.push_back({ctest::valueOf(x), ctest::tagOf(x)});
    }
    EXPECT_EQ(walked, Pairs(model.begin(), model.end()));
}

TEST(PriorityQueueTest, EqualElementsComeOutInOrderOfAdding)
{
    Ptr<ctest::IntComparator> comparator;
    Ptr<PriorityQueue> queue = newQueue(comparator);
    for (int tag = 0; tag < 3; tag++)
        queue->add(Ptr<Object>(new ctest::Tagged(4, tag)));
    queue->add(Ptr<Object>(new ctest::Tagged(1, 9)));
    EXPECT_EQ(ctest::tagOf(queue->peek()), 9);
    // Still 4 after the peek, so peek removed nothing.
    EXPECT_EQ(queue->size(), 4);
    EXPECT_EQ(ctest::tagOf(queue->poll()), 9);
    for (int tag = 0; tag < 3; tag++)
        EXPECT_EQ(ctest::tagOf(queue->poll()), tag);
    EXPECT_TRUE(queue->poll().isNull());
    EXPECT_TRUE(queue->peek().isNull());
    queue->add(Ptr<Object>(new Integer(2)));  // still usable
    EXPECT_EQ(ctest::valueOf(queue->peek()), 2);
}

TEST(PriorityQueueTest, RemoveTakesOnlyTheFirstMatch)
{
    Ptr<ctest::IntComparator> comparator;
    Ptr<PriorityQueue> queue = newQueue(comparator);
    Ptr<Object> x(new ctest::Tagged(5, 1));
    Ptr<Object> y(new ctest::Tagged(5, 2));  // equal priority, not equal
    queue->add(x);
    queue->add(y);
    // The same object is now queued twice, giving the order x, y, x. Removing x takes the front
    // one and leaves y, x, which the two polls confirm.
    queue->add(x);
    queue->remove(x);
    EXPECT_EQ(queue->size(), 2);
    EXPECT_EQ(queue->poll().get(), y.get());
    EXPECT_EQ(queue->poll().get(), x.get());
    queue->remove(x);  // absent: nothing happens
    EXPECT_EQ(queue->size(), 0);
    // Just the local Ptr is left, so the queue has released its reference for both entries.
    EXPECT_EQ(x->getRefCount(), 1);

    // Integers are equal by value: the first equal one in queue order goes.
    Ptr<Object> a(new Integer(3));
    Ptr<Object> b(new Integer(3));
    queue->add(a);
    queue->add(b);
    // a equals b and stands ahead of it, so a is removed although b was passed. The poll therefore
    // returns b itself.
    queue->remove(b);
    EXPECT_EQ(queue->poll().get(), b.get());
}

TEST(PriorityQueueTest, IteratorAndClear)
{
    Ptr<ctest::IntComparator> comparator;
    Ptr<PriorityQueue> queue = newQueue(comparator);
    Ptr<Object> x(new Integer(1));
    queue->add(x);
    Ptr<Iterator<Ptr<Object>>> it = queue->iterator();
    ASSERT_TRUE(it->hasNext());
    it->next();
    try {
        it->remove();
        FAIL();
    } catch (const UnsupportedOperationException& e) {
        EXPECT_STREQ(e.what(), "remove unsupported");
    }
    try {
        // The queue holds one element and it was consumed above, so this call runs past the end.
        it->next();
        FAIL();
    } catch (const NoSuchElementException& e) {
        EXPECT_STREQ(e.what(), "No such element");
    }
    // Lets go of the iterator before clear(), so the count below shows x held by the local Ptr
    // alone.
    it = nullptr;
    queue->clear();
    EXPECT_EQ(queue->size(), 0);
    EXPECT_EQ(x->getRefCount(), 1);
}

// Callback that renders a single element; dbgDump adds the brackets, commas and dashes.
String showValue(const Ptr<Object>& element)
{
    String text;
    text.append(ctest::valueOf(element));
    return text;
}

TEST(PriorityQueueTest, DbgDumpDrawsTheTree)
{
    Ptr<ctest::IntComparator> comparator;
    Ptr<PriorityQueue> queue = newQueue(comparator);
    EXPECT_STREQ(queue->dbgDump(showValue).c_str(), "-");
    for (int v : {20, 10, 30, 40})
        queue->add(Ptr<Object>(new Integer(v)));
    // Each node prints as (left,value,right), with a dash for an empty subtree. 40 goes right at
    // 20 and right at 30, so it hangs under 30 while 20 stays the root.
    EXPECT_STREQ(queue->dbgDump(showValue).c_str(), "((-,10,-),20,(-,30,(-,40,-)))");
}

}  // namespace
