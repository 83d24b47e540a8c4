/*
 * Exercises the red-black tree behind the containers, first through a small keyed tree and then
 * through TreeSet. Random inserts and removals are mirrored in a standard container, and the
 * tree's structural rules and its order are checked along the way. Further tests pin down that
 * unlinking leaves other items at their addresses, what the assertion messages contain, and how
 * iterators behave when they remove elements or outlive the caller's reference to the set. The
 * keyed tree links caller-made items and, when it owns them, deletes those still linked at its
 * end, while TreeSet holds counted references.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "container_test_util.h"
#include "util/RBTree.h"
#include "util/TreeSet.h"

using ctest::KeyItem;

namespace {

// A tree of KeyItems ordered by key (ties to the right).
class KeyTree : public Tree<KeyItem> {
public:
    explicit KeyTree(bool freeItems = true) : Tree<KeyItem>(freeItems) {}

    // Walks down from the root, tracking both the parent and the address of the child slot to
    // fill, then lets Link store the item there. A key that is not smaller goes right, so it lands
    // behind its equals. In an empty tree the loop is skipped and the slot stays the one
    // StartSearch chose.
    void insert(KeyItem* item)
    {
        SearchIterator it;
        StartSearch(it);
        for (Item* node = _root; node != _nil; node = *it.ptrInTree) {
            it.parent = node;
            it.ptrInTree = item->key < static_cast<KeyItem*>(node)->key ? &node->_linkPrev : &node->_linkNext;
        }
        Link(item, it);
    }

    std::vector<int> keys() const
    {
        std::vector<int> out;
        for (KeyItem* i = First(); i; i = Next(i))
            out.push_back(i->key);
        return out;
    }
    // Walks by Last and Prev, so the backward steps are tested separately from First and Next.
    std::vector<int> keysBackward() const
    {
        std::vector<int> out;
        for (KeyItem* i = Last(); i; i = Prev(i))
            out.push_back(i->key);
        return out;
    }
    Item** rootLink() { return &_root; }
};

// The context is the C string given to dbgDump and is printed before the key: "k" and key 1 give
// "k1".
String dumpKey(const void* context, const Item* item)
{
    String text(static_cast<const char*>(context));
    text.append(static_cast<const KeyItem*>(item)->key);
    return text;
}

TEST(RBTreeTest, RandomInsertAndUnlinkKeepRulesAndOrder)
{
    KeyItem::live = 0;
    std::mt19937 rng(1311);
    {
        KeyTree tree;
        std::multiset<int> model;
        std::vector<KeyItem*> linked;
        for (int step = 0; step < 4000; step++) {
            // Two draws in three insert, so the tree grows over the run. An empty list forces an
            // insert, which keeps the modulo below from dividing by zero. With 500 possible keys,
            // duplicates are frequent.
            if (linked.empty() || rng() % 3 != 0) {
                KeyItem* item = new KeyItem(static_cast<int>(rng() % 500));
                tree.insert(item);
                model.insert(item->key);
                linked.push_back(item);
            } else {
                size_t k = rng() % linked.size();
                KeyItem* item = linked[k];
                // Fills the gap with the last pointer instead of shifting the rest; the order of
                // this list does not matter. It also works when k is the last index.
                linked[k] = linked.back();
                linked.pop_back();
                tree.Unlink(item);
                // Erases through an iterator because erase by key would drop every equal key from
                // the multiset, while one item left the tree.
                model.erase(model.find(item->key));
                delete item;
            }
            ASSERT_TRUE(tree.CheckRules()) << "step " << step;
            // The structural rules are checked at every step, the complete order in both
            // directions at every 97th, starting with step 0.
            if (step % 97 == 0) {
                std::vector<int> expected(model.begin(), model.end());
                ASSERT_EQ(tree.keys(), expected);
                std::vector<int> back(model.rbegin(), model.rend());
                ASSERT_EQ(tree.keysBackward(), back);
            }
        }
        EXPECT_EQ(tree.Count(), model.size());
        EXPECT_TRUE(tree.IsItemInTree(linked.front()));
        KeyItem outside(1);
        EXPECT_FALSE(tree.IsItemInTree(&outside));
    }
    // Items still linked were freed by the tree's destructor, and the stack item outside is gone
    // too.
    EXPECT_EQ(KeyItem::live, 0);
}

TEST(RBTreeTest, UnlinkKeepsOtherItemsInPlace)
{
    // Removing an item with two children moves its successor item, not data.
    KeyTree tree;
    std::vector<KeyItem*> items;
    // Seven items in a balanced tree give the root two children, which is the case under test.
    for (int k = 0; k < 7; k++) {
        items.push_back(new KeyItem(k));
        tree.insert(items.back());
    }
    Item* root = tree.Root();
    // The keys are consecutive, so the successor must hold rootKey + 1. If Unlink copied data
    // between nodes instead of relinking them, the successor pointer would no longer stand for
    // that key.
    int rootKey = static_cast<KeyItem*>(root)->key;
    KeyItem* successor = tree.Next(static_cast<KeyItem*>(root));
    tree.Unlink(static_cast<KeyItem*>(root));
    EXPECT_TRUE(tree.CheckRules());
    EXPECT_FALSE(tree.IsItemInTree(static_cast<KeyItem*>(root)));
    EXPECT_TRUE(tree.IsItemInTree(successor));
    EXPECT_EQ(successor->key, rootKey + 1);
    // Unlink does not free the item, so the caller deletes it.
    delete static_cast<KeyItem*>(root);
    EXPECT_EQ(tree.Count(), 6u);
}

TEST(RBTreeTest, DbgDumpShowsTheTree)
{
    KeyTree tree;
    EXPECT_STREQ(tree.dbgDump(dumpKey, "k", tree.Root()).c_str(), "-");
    for (int k = 1; k <= 3; k++)
        tree.insert(new KeyItem(k));
    // Linked in rising order, 1, 2, 3 would form a chain to the right; rebalancing lifts 2 to the
    // root. Adding 4 afterwards hangs it under 3 and leaves 2 in place.
    EXPECT_STREQ(tree.dbgDump(dumpKey, "k", tree.Root()).c_str(), "((-,k1,-),k2,(-,k3,-))");
    tree.insert(new KeyItem(4));
    EXPECT_STREQ(tree.dbgDump(dumpKey, "", tree.Root()).c_str(), "((-,1,-),2,(-,3,(-,4,-)))");
}

TEST(RBTreeTest, AssertionTexts)
{
    KeyTree tree;
    KeyItem* a = new KeyItem(1);
    tree.insert(a);
    // A lambda, so that root and count are read when each expected text is built, not once at the
    // start.
    auto state = [&]() {
        return ctest::fmt("this=0x%llX, _root=0x%llX, _nil=0x%llX, _count=0x%X", ctest::hex(&tree),
                          ctest::hex(tree.Root()), ctest::hex(tree.Nil()), tree.Count());
    };

    RBTree::SearchIterator it;
    // No descent follows, so the slot is still the root's, which a occupies. Link demands an empty
    // slot and must raise the assertion before it counts b.
    tree.StartSearch(it);
    KeyItem b(2);
    AssertionError e1 = ctest::expectAssertion([&] { tree.Link(&b, it); });
    // The slot's content is printed as 32 bits, so the address is cut to its low half:
    // 0x7F0012345678 would show as 0x12345678.
    EXPECT_EQ(std::string(e1.getMessage().c_str()),
              "`*ptrInTree == _nil' false; " + state() +
                  ctest::fmt(", *ptrInTree=0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(a))));
    EXPECT_STREQ(e1.getFile(), "src/util/RBTree.cpp");
    EXPECT_EQ(tree.Count(), 1u);

    KeyItem loose(3);  // unlinked: both child words NULL
    // A left rotation needs a right child y to lift, and an unlinked item has none. The right
    // rotation below fails likewise for want of a left child x.
    AssertionError e2 = ctest::expectAssertion([&] { tree.RotateLeft(&loose); });
    // The two commas in a row belong to the expected text.
    EXPECT_EQ(std::string(e2.getMessage().c_str()),
              "`y' false; " + state() + ctest::fmt(", , x=0x%llX", ctest::hex(&loose)));
    AssertionError e3 = ctest::expectAssertion([&] { tree.RotateRight(&loose); });
    EXPECT_EQ(std::string(e3.getMessage().c_str()),
              "`x' false; " + state() + ctest::fmt(", , y=0x%llX", ctest::hex(&loose)));

    // Built with false because c lives on the stack and must not be deleted by the tree.
    KeyTree borrowed(false);
    KeyItem c(5);
    borrowed.insert(&c);
    // A plain string suffices here: the borrowed tree does not change before the text is compared.
    auto borrowedState = ctest::fmt("this=0x%llX, _root=0x%llX, _nil=0x%llX, _count=0x%X", ctest::hex(&borrowed),
                                    ctest::hex(borrowed.Root()), ctest::hex(borrowed.Nil()), borrowed.Count());
    // Refused because this tree does not own its items; Drop below empties such a tree and leaves
    // c usable.
    AssertionError e4 = ctest::expectAssertion([&] { borrowed.DropSubTree(borrowed.Root()); });
    EXPECT_EQ(std::string(e4.getMessage().c_str()), "`_freeItems' false; " + borrowedState + ", _freeItems=0");
    // A tree that does not own its items forgets them.
    borrowed.Drop();
    EXPECT_EQ(borrowed.Count(), 0u);
    EXPECT_EQ(borrowed.Root(), borrowed.Nil());
    EXPECT_EQ(c.key, 5);
}

// ---- TreeSet

Ptr<TreeSet> newSet(Ptr<ctest::IntComparator>& comparator)
{
    comparator = new ctest::IntComparator();
    return Ptr<TreeSet>(new TreeSet(Ptr<Comparator const>(comparator)));
}

// Uses the iterator up, so each walk needs a fresh one.
std::vector<int> walk(Ptr<Iterator<Ptr<Object>>> it)
{
    std::vector<int> out;
    while (it->hasNext())
        out.push_back(ctest::valueOf(it->next()));
    return out;
}

TEST(TreeSetTest, RandomOperationsAgreeWithModel)
{
    std::mt19937 rng(1312);
    Ptr<ctest::IntComparator> comparator;
    Ptr<TreeSet> set = newSet(comparator);
    std::map<int, int> model;  // value -> tag of the stored element
    for (int step = 0; step < 3000; step++) {
        int v = static_cast<int>(rng() % 200);
        switch (rng() % 5) {
        case 0:
        case 1:
            // Adding a value already present replaces the stored element, just as the assignment
            // below overwrites the old tag.
            set->add(Ptr<Object>(new ctest::Tagged(v, step)));
            model[v] = step;
            break;
        case 2:
            // The probe is a plain Integer while the stored elements are Tagged: the comparator
            // matches them by value. The model's erase returns 1 or 0, giving the expected result.
            EXPECT_EQ(set->remove(Ptr<Object>(new Integer(v))), model.erase(v) == 1);
            break;
        case 3:
            EXPECT_EQ(set->contains(Ptr<Object>(new Integer(v))), model.count(v) == 1);
            break;
        case 4: {
            Ptr<Object> first = set->pollFirst();
            if (model.empty()) {
                EXPECT_TRUE(first.isNull());
            } else {
                EXPECT_EQ(ctest::valueOf(first), model.begin()->first);
                // The tag shows that the element returned is the one added last for this value,
                // not an earlier one it replaced.
                EXPECT_EQ(ctest::tagOf(first), model.begin()->second);
                model.erase(model.begin());
            }
            break;
        }
        }
        ASSERT_EQ(set->size(), static_cast<int>(model.size()));
        // first() and last() throw on an empty set, so they are skipped then.
        if (!model.empty()) {
            EXPECT_EQ(ctest::valueOf(set->first()), model.begin()->first);
            EXPECT_EQ(ctest::valueOf(set->last()), model.rbegin()->first);
        }
    }
    ASSERT_TRUE(set->checkTree());
    std::vector<int> expected;
    for (auto& kv : model)
        expected.push_back(kv.first);
    EXPECT_EQ(walk(set->iterator()), expected);
    std::vector<int> reversed(expected.rbegin(), expected.rend());
    EXPECT_EQ(walk(set->descendingIterator()), reversed);
}

TEST(TreeSetTest, AddOfEquivalentElementReplacesIt)
{
    Ptr<ctest::IntComparator> comparator;
    Ptr<TreeSet> set = newSet(comparator);
    Ptr<Object> first(new ctest::Tagged(7, 1));
    set->add(first);
    set->add(Ptr<Object>(new ctest::Tagged(7, 2)));
    EXPECT_EQ(set->size(), 1);
    EXPECT_EQ(first->getRefCount(), 1);  // the set released it
    Ptr<Iterator<Ptr<Object>>> it = set->iterator();
    EXPECT_EQ(ctest::tagOf(it->next()), 2);
    EXPECT_FALSE(it->hasNext());
}

TEST(TreeSetTest, EmptySetAndIteratorMisuse)
{
    Ptr<ctest::IntComparator> comparator;
    Ptr<TreeSet> set = newSet(comparator);
    EXPECT_TRUE(set->pollFirst().isNull());
    EXPECT_FALSE(set->remove(Ptr<Object>(new Integer(1))));
    // firstItem and lastItem report an empty set with null, whereas first() and last() below
    // throw.
    EXPECT_EQ(set->firstItem(), nullptr);
    EXPECT_EQ(set->lastItem(), nullptr);
    for (auto call : {0, 1}) {
        try {
            call ? set->last() : set->first();
            FAIL();
        } catch (const NoSuchElementException& e) {
            EXPECT_STREQ(e.what(), "No such element");
        }
    }
    Ptr<Iterator<Ptr<Object>>> it = set->iterator();
    EXPECT_FALSE(it->hasNext());
    EXPECT_THROW(it->next(), NoSuchElementException);
    try {
        // No element was ever returned by next(), so there is none to remove.
        it->remove();
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "no current element");
    }
}

TEST(TreeSetTest, RemovingThroughIteratorsEmptiesTheSet)
{
    for (bool descending : {false, true}) {
        Ptr<ctest::IntComparator> comparator;
        Ptr<TreeSet> set = newSet(comparator);
        std::vector<int> values;
        for (int v = 0; v < 50; v++) {
            // 37 and 50 share no factor, so each value from 0 to 49 appears once, in scattered
            // order: 0, 37, 24, 11 and so on.
            int x = (v * 37) % 50;
            set->add(Ptr<Object>(new Integer(x)));
        }
        Ptr<Iterator<Ptr<Object>>> it = descending ? set->descendingIterator() : set->iterator();
        while (it->hasNext()) {
            values.push_back(ctest::valueOf(it->next()));
            it->remove();
            // One next() permits one remove(). The second call must throw, and the iterator must
            // still carry on from the right place.
            EXPECT_THROW(it->remove(), IllegalStateException);
            ASSERT_TRUE(set->checkTree());
        }
        EXPECT_EQ(set->size(), 0);
        ASSERT_EQ(values.size(), 50u);
        // Ascending, values[0] is 0; descending, it is 49. A skipped or repeated element would
        // show up here.
        for (int v = 0; v < 50; v++)
            EXPECT_EQ(values[v], descending ? 49 - v : v);
    }
}

TEST(TreeSetTest, ComparatorFailureLeavesSetUnchanged)
{
    Ptr<ctest::IntComparator> comparator;
    Ptr<TreeSet> set = newSet(comparator);
    // Gives the next add an element to compare with; the failing comparison must come before
    // anything is linked.
    set->add(Ptr<Object>(new Integer(1)));
    // A plain Object is no Integer: the comparator throws std::bad_cast.
    EXPECT_THROW(set->add(Ptr<Object>(new Object())), std::bad_cast);
    EXPECT_EQ(set->size(), 1);
    EXPECT_TRUE(set->checkTree());
}

TEST(TreeSetTest, IteratorKeepsTheSetAlive)
{
    Ptr<ctest::IntComparator> comparator;
    Ptr<TreeSet> set = newSet(comparator);
    set->add(Ptr<Object>(new Integer(4)));
    Ptr<Iterator<Ptr<Object>>> it = set->iterator();
    // Drops the test's own reference, so the iterator must hold one for the tree to survive the
    // calls below.
    set = nullptr;
    ASSERT_TRUE(it->hasNext());
    EXPECT_EQ(ctest::valueOf(it->next()), 4);
}

}  // namespace
