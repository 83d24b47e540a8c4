/*
 * Checks the doubly linked object list, its iterator and its sort. A random run mirrors each
 * operation in a deque, and smaller tests pin down exceptions, sharing of elements and refused
 * calls. The sort tests cover results, exact comparison counts, and comparators that contradict
 * themselves or throw. Several of them read the list forward through the iterator and then empty
 * it from the back, so links in both directions are exercised.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "container_test_util.h"
#include "util/LinkedList.h"

namespace {

// Reads through the iterator and leaves the list unchanged. Elements must be Integers, because
// valueOf casts each one.
std::vector<int> values(const Ptr<LinkedList>& list)
{
    std::vector<int> out;
    Ptr<ListIterator> it = list->iterator();
    while (it->hasNext())
        out.push_back(ctest::valueOf(it->next()));
    return out;
}

// Makes a new object on each call, so equal numbers are still distinct elements.
Ptr<Object> num(int v) { return Ptr<Object>(new Integer(v)); }

TEST(LinkedListTest, RandomOperationsAgreeWithModel)
{
    std::mt19937 rng(1341);
    Ptr<LinkedList> list(new LinkedList());
    std::deque<int> model;
    for (int step = 0; step < 3000; step++) {
        switch (rng() % 6) {
        case 0:
            list->addFirst(num(step));
            model.push_front(step);
            break;
        case 1:
            list->addLast(num(step));
            model.push_back(step);
            break;
        case 2:
            if (model.empty()) {
                EXPECT_THROW(list->removeFirst(), NoSuchElementException);
            } else {
                // The model is popped only after the comparison, which needs its old front.
                EXPECT_EQ(ctest::valueOf(list->removeFirst()), model.front());
                model.pop_front();
            }
            break;
        case 3:
            if (model.empty()) {
                EXPECT_THROW(list->removeLast(), NoSuchElementException);
            } else {
                EXPECT_EQ(ctest::valueOf(list->removeLast()), model.back());
                model.pop_back();
            }
            break;
        case 4:
            // The check also keeps the modulo below from dividing by zero.
            if (!model.empty()) {
                size_t i = rng() % model.size();
                EXPECT_EQ(ctest::valueOf(list->get(static_cast<int>(i))), model[i]);
                EXPECT_EQ(ctest::valueOf(list->getFirst()), model.front());
                EXPECT_EQ(ctest::valueOf(list->getLast()), model.back());
            }
            break;
        case 5: {
            // A walk that removes, replaces and inserts.
            Ptr<ListIterator> it = list->iterator();
            // Collects the expected result apart from the model. Editing the model during the walk
            // would shift the indexes that the loop still reads.
            std::deque<int> next;
            for (size_t i = 0; i < model.size(); i++) {
                ASSERT_TRUE(it->hasNext());
                EXPECT_EQ(ctest::valueOf(it->next()), model[i]);
                switch (rng() % 8) {
                case 0:
                    // Nothing is pushed, so the element is missing from the expected list.
                    it->remove();
                    break;
                case 1:
                    it->set(num(-model[i]));
                    next.push_back(-model[i]);
                    break;
                case 2:
                    next.push_back(model[i]);
                    // The new element goes behind the one just returned and is not visited by this
                    // walk. With 3, 8 in the list and 9 added after 3, the list becomes 3, 9, 8
                    // and next still returns 8.
                    it->add(num(step));
                    next.push_back(step);
                    break;
                default:
                    next.push_back(model[i]);
                }
            }
            EXPECT_FALSE(it->hasNext());
            // Also reached with an empty list, where a fresh iterator must be able to add the
            // first element, and after the last element was removed.
            if (rng() % 2) {
                it->add(num(step));  // at the end: appends
                next.push_back(step);
            }
            model = next;
            break;
        }
        }
        ASSERT_EQ(list->size(), static_cast<int>(model.size()));
    }
    EXPECT_EQ(values(list), std::vector<int>(model.begin(), model.end()));
}

TEST(LinkedListTest, BoundsAndEmptyList)
{
    Ptr<LinkedList> list(new LinkedList());
    // All four end operations must fail alike on an empty list, so one loop checks them against
    // the same text.
    for (int call = 0; call < 4; call++) {
        try {
            switch (call) {
            case 0: list->getFirst(); break;
            case 1: list->getLast(); break;
            case 2: list->removeFirst(); break;
            case 3: list->removeLast(); break;
            }
            // Records a failure and returns instead of throwing, so the handler below cannot catch
            // it.
            FAIL();
        } catch (const NoSuchElementException& e) {
            EXPECT_STREQ(e.what(), "No such element");
        }
    }
    list->addLast(num(8));
    EXPECT_EQ(ctest::valueOf(list->get(0)), 8);
    // With one element only index 0 is valid; these are its two neighbours.
    for (int index : {-1, 1}) {
        try {
            list->get(index);
            FAIL();
        } catch (const IndexOutOfBoundsException& e) {
            EXPECT_STREQ(e.what(), "Index out of bounds");
        }
    }
    EXPECT_EQ(ctest::valueOf(list->removeFirst()), 8);
    // A list emptied by removal must behave like a new one.
    EXPECT_EQ(list->size(), 0);
    EXPECT_THROW(list->getLast(), NoSuchElementException);
}

TEST(LinkedListTest, IteratorMisuse)
{
    Ptr<LinkedList> list(new LinkedList());
    list->addLast(num(1));
    list->addLast(num(2));
    Ptr<ListIterator> it = list->iterator();
    // Before the first next there is no element to act on.
    EXPECT_THROW(it->remove(), IllegalStateException);
    EXPECT_THROW(it->set(num(0)), IllegalStateException);
    it->next();
    // The replacement uses up the current element, so the remove that follows is refused until
    // next is called again.
    it->set(num(10));
    try {
        it->remove();
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "no current element");
    }
    it->next();
    it->remove();
    EXPECT_THROW(it->set(num(0)), IllegalStateException);
    EXPECT_THROW(it->next(), NoSuchElementException);
    // The 1 was replaced by 10 and the 2 was removed; the refused calls changed nothing.
    EXPECT_EQ(values(list), std::vector<int>{10});
}

TEST(LinkedListTest, CloneAddAllAndClear)
{
    Ptr<LinkedList> list(new LinkedList());
    Ptr<Object> shared = num(1);
    list->addLast(shared);
    list->addLast(num(2));
    Ptr<LinkedList> copy = list->clone();
    // The clone has its own chain but points to the same element objects.
    EXPECT_EQ(copy->getFirst().get(), shared.get());
    copy->addLast(num(3));
    EXPECT_EQ(list->size(), 2);
    list->addAll(copy);
    EXPECT_EQ(values(list), (std::vector<int>{1, 2, 1, 2, 3}));
    // One reference is the local pointer, two come from the original list, which now holds the
    // element twice, and one from the copy.
    EXPECT_EQ(shared->getRefCount(), 4);
    list->clear();
    // Releases the copy's reference as well, which leaves only the local one.
    copy = nullptr;
    EXPECT_EQ(list->size(), 0);
    EXPECT_EQ(shared->getRefCount(), 1);
}

TEST(LinkedListTest, AddAllOfItselfIsRefused)
{
    Ptr<LinkedList> list(new LinkedList());
    list->addLast(num(1));
    list->addLast(num(2));
    // The refusal must come before anything is appended, as the unchanged values below show.
    AssertionError e = ctest::expectAssertion([&] { list->addAll(list); });
    EXPECT_EQ(std::string(e.getMessage().c_str()), "`other.get() != this' false");
    EXPECT_EQ(values(list), (std::vector<int>{1, 2}));
}

TEST(LinkedListTest, SortAgreesWithStdSort)
{
    std::mt19937 rng(1342);
    Ptr<ctest::IntComparator> comparator(new ctest::IntComparator());
    for (int round = 0; round < 120; round++) {
        // The first 40 rounds cover each length from 0 to 39; later rounds draw lengths up to 299.
        int n = round < 40 ? round : static_cast<int>(rng() % 300);
        int range = round % 3 == 0 ? 3 : 1000;  // many duplicates in every third round
        Ptr<LinkedList> list(new LinkedList());
        std::vector<int> model;
        for (int i = 0; i < n; i++) {
            int v = static_cast<int>(rng() % range);
            // The random value was drawn anyway, so these special rounds use up the generator just
            // like the others.
            if (round % 7 == 1)
                v = i;  // already sorted
            if (round % 7 == 2)
                v = n - i;  // reversed
            list->addLast(num(v));
            model.push_back(v);
        }
        list->sort(Ptr<Comparator const>(comparator));
        std::sort(model.begin(), model.end());
        ASSERT_EQ(values(list), model) << "round " << round;
        // Taking elements from the back checks the backward links, which the sort has to keep in
        // step with the forward ones.
        std::vector<int> backward;
        while (list->size() > 0)
            backward.push_back(ctest::valueOf(list->removeLast()));
        std::reverse(backward.begin(), backward.end());
        ASSERT_EQ(backward, model);
    }
}

TEST(LinkedListTest, SortComparisonCounts)
{
    Ptr<ctest::IntComparator> comparator(new ctest::IntComparator());
    struct Case {
        std::vector<int> input;
        // The exact number, so a change to the algorithm shows here even if the result is still
        // sorted. For 4, 3, 2, 1, finding the smallest takes 3 calls and swapping it to the front
        // gives 1, 3, 2, 4. Inserting the 2 takes 2 calls and the 4 takes 1, 6 in all.
        int calls;
    };
    // Up to four items only the insertion pass runs: the smallest of the
    // first five to the front, then insertion from position 2.
    const Case cases[] = {
        {{}, 0}, {{1}, 0}, {{2, 1}, 1}, {{1, 2, 3}, 3}, {{3, 2, 1}, 3}, {{4, 3, 2, 1}, 6}, {{1, 2, 3, 4}, 5},
        // From five items on, a median-of-three partition comes first.
        {{1, 2, 3, 4, 5}, 13}, {{5, 4, 3, 2, 1}, 14},
    };
    for (const Case& c : cases) {
        Ptr<LinkedList> list(new LinkedList());
        for (int v : c.input)
            list->addLast(num(v));
        // The comparator is shared by the cases, so its counter starts again for each.
        comparator->calls = 0;
        list->sort(Ptr<Comparator const>(comparator));
        EXPECT_EQ(comparator->calls, c.calls) << c.input.size() << " items";
        std::vector<int> sorted = c.input;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(values(list), sorted);
    }
}

TEST(LinkedListTest, SortOfEqualElementsKeepsEveryElement)
{
    Ptr<ctest::IntComparator> comparator(new ctest::IntComparator());
    Ptr<LinkedList> list(new LinkedList());
    for (int tag = 0; tag < 40; tag++)
        list->addLast(Ptr<Object>(new ctest::Tagged(7, tag)));
    list->sort(Ptr<Comparator const>(comparator));
    std::vector<int> tags;
    for (int i = 0; i < list->size(); i++)
        tags.push_back(ctest::tagOf(list->get(i)));
    // The order of equal elements is left open. Sorting the tags checks only that each of the 40
    // elements is still there once.
    std::sort(tags.begin(), tags.end());
    for (int tag = 0; tag < 40; tag++)
        EXPECT_EQ(tags[tag], tag);
}

// Answers without regard to the elements: a fixed value, or at random.
class ArbitraryComparator : public Comparator {
public:
    explicit ArbitraryComparator(int answer) : answer(answer), rng(1343) {}
    int compare(Ptr<Object>, Ptr<Object>) const override
    {
        // The modulo gives 0 to 2, so random answers are -1, 0 or 1.
        return answer != 2 ? answer : static_cast<int>(rng() % 3) - 1;
    }
    int answer;  // -1, 0, 1, or 2 for random answers
    // Mutable because compare is const, yet each draw advances the generator.
    mutable std::mt19937 rng;
};

TEST(LinkedListTest, SortWithInconsistentComparatorKeepsEveryElement)
{
    // Whatever the comparator answers, the scans stay inside the array and
    // every element stays in the list exactly once.
    for (int answer : {-1, 0, 1, 2}) {
        Ptr<ArbitraryComparator> comparator(new ArbitraryComparator(answer));
        // Sizes on both sides of five, where partitioning begins, plus some larger ones that need
        // more partitioning.
        for (int n : {2, 3, 5, 6, 7, 12, 40, 257}) {
            Ptr<LinkedList> list(new LinkedList());
            for (int i = 0; i < n; i++)
                list->addLast(num(i));
            list->sort(Ptr<Comparator const>(comparator));
            std::vector<int> got = values(list);
            // No order can be expected from such answers, so only the set of elements is compared.
            std::sort(got.begin(), got.end());
            std::vector<int> expected(static_cast<size_t>(n));
            for (int i = 0; i < n; i++)
                expected[static_cast<size_t>(i)] = i;
            ASSERT_EQ(got, expected) << "answer " << answer << ", " << n << " items";
            std::vector<int> backward;
            while (list->size() > 0)
                backward.push_back(ctest::valueOf(list->removeLast()));
            EXPECT_EQ(backward.size(), static_cast<size_t>(n));
        }
    }
}

TEST(LinkedListTest, FailingComparatorLeavesTheOrder)
{
    Ptr<ctest::IntComparator> comparator(new ctest::IntComparator());
    Ptr<LinkedList> list(new LinkedList());
    // Descending input makes a partly sorted result visible if the exception left one behind.
    for (int v : {5, 4, 3, 2, 1, 0})
        list->addLast(num(v));
    list->addLast(Ptr<Object>(new Object()));  // not an Integer: bad_cast
    EXPECT_THROW(list->sort(Ptr<Comparator const>(comparator)), std::bad_cast);
    // The plain object has to go first, since reading the values would fail on the same cast.
    list->removeLast();
    EXPECT_EQ(values(list), (std::vector<int>{5, 4, 3, 2, 1, 0}));
}

}  // namespace
