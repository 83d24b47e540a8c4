/*
 * Checks the intrusive lists, where the links live in the items themselves, against standard
 * containers holding the same pointers. The first half covers the plain list: linking, moving
 * items between lists, assertion texts and ownership. The second half covers a chain of groups,
 * where plain lists carry items into and out of the chain. A static count of live items shows
 * whether owned items were deleted, so it has to be zero, or reset, before a test that relies on
 * it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <vector>

#include "container_test_util.h"
#include "util/Item.h"
#include "util/List2.h"

using ctest::KeyItem;

namespace {

// Checks links in both directions, the ends and the count against the model.
void expectList(const List<KeyItem>& list, const std::list<KeyItem*>& model)
{
    // A fatal assertion leaves only this helper, so the calling test goes on with its next step.
    ASSERT_EQ(list.Count(), model.size());
    std::vector<KeyItem*> forward;
    for (KeyItem* i = list.First(); i; i = list.Next(i))
        forward.push_back(i);
    std::vector<KeyItem*> backward;
    for (KeyItem* i = list.Last(); i; i = list.Prev(i))
        backward.push_back(i);
    // Reversed, the backward walk must match the forward one, which exposes a link that was
    // updated on one side only.
    std::reverse(backward.begin(), backward.end());
    std::vector<KeyItem*> expected(model.begin(), model.end());
    EXPECT_EQ(forward, expected);
    EXPECT_EQ(backward, expected);
    EXPECT_EQ(list.IsEmpty(), model.empty());
    if (!model.empty()) {
        // Both outer links must be null here. Groups in a chain differ, because their first item
        // points back to the last.
        EXPECT_EQ(static_cast<Item*>(list.First())->_linkPrev, nullptr);
        EXPECT_EQ(static_cast<Item*>(list.Last())->_linkNext, nullptr);
    }
}

TEST(ListTest, RandomOperationsAgreeWithModel)
{
    std::mt19937 rng(1301);
    List<KeyItem> list;
    List<KeyItem> other;
    std::list<KeyItem*> model;
    std::list<KeyItem*> otherModel;
    for (int step = 0; step < 1500; step++) {
        int op = static_cast<int>(rng() % 7);
        // Must not be called on an empty model, since the modulo would divide by zero; the callers
        // test for that first.
        auto pick = [&]() {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            return it;
        };
        switch (op) {
        case 0: {
            KeyItem* i = new KeyItem(step);
            list.Append(i);
            model.push_back(i);
            break;
        }
        case 1: {
            KeyItem* i = new KeyItem(step);
            list.Prepend(i);
            model.push_front(i);
            break;
        }
        case 2:
            if (!model.empty()) {
                auto at = pick();
                KeyItem* i = new KeyItem(step);
                list.LinkBefore(*at, i);
                model.insert(at, i);
            }
            break;
        case 3:
            if (!model.empty()) {
                auto at = pick();
                KeyItem* i = new KeyItem(step);
                list.LinkAfter(*at, i);
                // The model can only insert before a position, so inserting after an item means
                // before its successor.
                model.insert(std::next(at), i);
            }
            break;
        case 4:
        case 5:
            if (!model.empty()) {
                auto at = pick();
                KeyItem* i = *at;
                EXPECT_TRUE(list.IsItemInList(i));
                // Unlink only takes the item out and hands it back to the caller, who deletes it
                // below.
                list.Unlink(i);
                model.erase(at);
                EXPECT_FALSE(list.IsItemInList(i));
                delete i;
            }
            break;
        case 6:
            // One draw in four moves everything over; the others add to the second list. It may
            // thus be empty when moved, which must change nothing.
            if (rng() % 4 == 0) {
                list.AppendFrom(other);
                // Splicing empties the source model in the same way as AppendFrom empties the
                // source list.
                model.splice(model.end(), otherModel);
                EXPECT_EQ(other.Count(), 0u);
                EXPECT_EQ(other.First(), nullptr);
                EXPECT_EQ(other.Last(), nullptr);
            } else {
                KeyItem* i = new KeyItem(step);
                other.Append(i);
                otherModel.push_back(i);
            }
            break;
        }
        expectList(list, model);
    }
    // Both lists own their items by default, so dropping them must bring the live count to zero.
    list.Drop();
    other.Drop();
    EXPECT_EQ(KeyItem::live, 0);
}

TEST(ListTest, LinkOnEmptyListIgnoresPosition)
{
    List<KeyItem> list;
    KeyItem* a = new KeyItem(1);
    // A null position is accepted only while the list is empty; with items present it is an
    // assertion.
    list.LinkBefore(nullptr, a);
    expectList(list, {a});
    list.Unlink(a);
    list.LinkAfter(nullptr, a);
    expectList(list, {a});
    List<KeyItem> empty;
    list.AppendFrom(empty);
    expectList(list, {a});
    // An empty target takes over both ends of the source, which is left empty.
    empty.AppendFrom(list);
    expectList(empty, {a});
    expectList(list, {});
}

TEST(ListTest, NextOfNullIsFirst)
{
    List<KeyItem> list;
    EXPECT_EQ(list.Next(nullptr), nullptr);
    KeyItem* a = new KeyItem(1);
    list.Append(a);
    // Null stands for the place before the first item, so a loop can begin with it.
    EXPECT_EQ(list.Next(nullptr), a);
    EXPECT_EQ(list.Next(a), nullptr);
}

TEST(ListTest, AssertionTexts)
{
    DList list;
    KeyItem a(1);
    KeyItem b(2);
    list.Append(&a);
    // Reads the fields when called, after the refused operation. The texts therefore match only if
    // the list still has the values it had when the assertion was raised.
    auto state = [&]() {
        return ctest::fmt("this=0x%llX, _head=0x%llX, _tail=0x%llX, _count=0x%X", ctest::hex(&list),
                          ctest::hex(list._head), ctest::hex(list._tail), list._count);
    };

    AssertionError e1 = ctest::expectAssertion([&] { list.LinkBefore(nullptr, &b); });
    EXPECT_EQ(std::string(e1.getMessage().c_str()),
              "`itemInList != 0 || _count == 0' false; " + state() + "itemInList=0x0");
    EXPECT_STREQ(e1.getFile(), "src/util/DList.cpp");
    AssertionError e2 = ctest::expectAssertion([&] { list.LinkAfter(nullptr, &b); });
    EXPECT_EQ(std::string(e2.getMessage().c_str()),
              "`itemInList != 0 || _count == 0' false; " + state() + "itemInList=0x0");
    // Neither refused link counted the second item.
    EXPECT_EQ(list._count, 1u);

    AssertionError e3 = ctest::expectAssertion([&] { list.AppendFrom(list); });
    EXPECT_EQ(std::string(e3.getMessage().c_str()), "`this != &src' false; " + state());

    // Empties the list, so the next Unlink meets a count of zero.
    list.Unlink(&a);
    AssertionError e4 = ctest::expectAssertion([&] { list.Unlink(&a); });
    EXPECT_EQ(std::string(e4.getMessage().c_str()), "`_count > 0' false; " + state());
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    // The pointer value after it varies from run to run.
    EXPECT_EQ(std::string(e4.what()).rfind("Assertion failure: `_count > 0' false; this=0x", 0), 0u);
}

TEST(ListTest, AppendFromChecksTheTargetsEnds)
{
    // Broken ends of the target list are refused before anything moves.
    struct Case {
        bool head;
        bool tail;
        uint32_t count;
        // The cases show how the check branches. With a tail there must be a head; without a tail
        // the head must be null, and then the count must be 0.
        const char* condition;
    };
    const Case cases[] = {
        {false, true, 1, "`_head' false; "},
        {true, false, 1, "`!_head' false; "},
        {false, false, 3, "`!_count' false; "},
    };
    for (const Case& c : cases) {
        KeyItem a(1);
        KeyItem s(2);
        DList list;
        // Sets the fields directly, because the list's own operations would not produce these
        // combinations. The item is used only for its address and is never linked.
        list._head = c.head ? &a : nullptr;
        list._tail = c.tail ? &a : nullptr;
        list._count = c.count;
        DList src;
        src.Append(&s);
        std::string state = ctest::fmt("this=0x%llX, _head=0x%llX, _tail=0x%llX, _count=0x%X", ctest::hex(&list),
                                       ctest::hex(list._head), ctest::hex(list._tail), list._count);
        AssertionError e = ctest::expectAssertion([&] { list.AppendFrom(src); });
        EXPECT_EQ(std::string(e.getMessage().c_str()), c.condition + state);
        EXPECT_STREQ(e.getFile(), "src/util/DList.cpp");
        // The source still holds its item, so the refusal came before the transfer.
        EXPECT_EQ(src._head, &s);
        EXPECT_EQ(src._count, 1u);
        EXPECT_EQ(list._count, c.count);
    }
}

TEST(ListTest, DropWithoutOwnershipKeepsItems)
{
    // The checks below use absolute numbers, so the count starts from a known value.
    KeyItem::live = 0;
    {
        // Without ownership, dropping only unlinks. That is required here, as the items are on the
        // stack and must not be deleted.
        List<KeyItem> list(false);
        KeyItem a(1);
        KeyItem b(2);
        list.Append(&a);
        list.Append(&b);
        list.Drop();
        EXPECT_EQ(list.Count(), 0u);
        EXPECT_EQ(list.First(), nullptr);
        EXPECT_EQ(KeyItem::live, 2);
    }
    {
        // By default the destructor deletes the items, which the zero count after this scope
        // confirms.
        List<KeyItem> list;
        list.Append(new KeyItem(1));
        list.Append(new KeyItem(2));
        EXPECT_EQ(KeyItem::live, 2);
    }
    EXPECT_EQ(KeyItem::live, 0);
    {
        // Neither dropped nor emptied on destruction.
        KeyItem a(1);
        {
            List<KeyItem> list(false, false);
            list.Append(&a);
        }
        EXPECT_EQ(KeyItem::live, 1);
    }
}

// ---- List2

typedef std::list<std::vector<KeyItem*>> GroupModel;

// Compares groups, items and ends with the model. A group is known by its first item, and
// NextGroup leads from there to the next group.
void expectChain(const List2<KeyItem>& chain, const GroupModel& model)
{
    ASSERT_EQ(chain.Count(), static_cast<int32_t>(model.size()));
    size_t itemCount = 0;
    for (const auto& group : model)
        itemCount += group.size();
    EXPECT_EQ(chain.ItemCount(), static_cast<int32_t>(itemCount));
    auto m = model.begin();
    KeyItem* last = nullptr;
    for (KeyItem* g = chain.First(); g; g = chain.NextGroup(g), ++m) {
        // Stops before the model is read past its end if the chain has more groups than expected.
        ASSERT_NE(m, model.end());
        EXPECT_EQ(List2<KeyItem>::GroupCount(g), static_cast<int32_t>(m->size()));
        std::vector<KeyItem*> items;
        for (Item* i = g; i; i = i->_linkNext)
            items.push_back(static_cast<KeyItem*>(i));
        EXPECT_EQ(items, *m);
        // The first item's back link points to the last item of its group. In a group a, b, c it
        // leads from a to c, and in a group of one to the item itself.
        EXPECT_EQ(static_cast<Item*>(g)->_linkPrev, m->back());
        last = g;
    }
    EXPECT_EQ(m, model.end());
    // Last gives the first item of the last group, not the last item, and null for an empty chain.
    EXPECT_EQ(chain.Last(), last);
}

// The caller must delete the returned list, which also deletes any items still in it. The pointers
// are noted in made as well, because linking the list into a chain empties it. With n = 0 both are
// empty.
List<KeyItem>* makeItems(int n, int base, std::vector<KeyItem*>& made)
{
    List<KeyItem>* items = new List<KeyItem>();
    made.clear();
    for (int i = 0; i < n; i++) {
        KeyItem* item = new KeyItem(base + i);
        items->Append(item);
        made.push_back(item);
    }
    return items;
}

TEST(List2Test, RandomOperationsAgreeWithModel)
{
    KeyItem::live = 0;
    std::mt19937 rng(1302);
    {
        List2<KeyItem> chain;
        GroupModel model;
        for (int step = 0; step < 1000; step++) {
            int op = static_cast<int>(rng() % 6);
            // Chooses the same group in chain and model. Null together with the model's end means
            // the place before the first group; it is drawn about one time in five and is the only
            // choice when there are no groups.
            auto pickGroup = [&](GroupModel::iterator& at) -> KeyItem* {
                if (model.empty() || rng() % 5 == 0) {
                    at = model.end();
                    return nullptr;
                }
                size_t k = rng() % model.size();
                at = model.begin();
                std::advance(at, k);
                KeyItem* g = chain.First();
                for (size_t j = 0; j < k; j++)
                    g = chain.NextGroup(g);
                return g;
            };
            std::vector<KeyItem*> made;
            if (op <= 1) {
                GroupModel::iterator at;
                KeyItem* g = pickGroup(at);
                List<KeyItem>* items = makeItems(static_cast<int>(rng() % 4), step * 10, made);
                chain.LinkAfter(g, *items);
                EXPECT_EQ(items->Count(), 0u);
                // An empty list must not create a group, so the model changes only if items were
                // made.
                if (!made.empty())
                    model.insert(g ? std::next(at) : model.begin(), made);
                delete items;
            } else if (op == 2) {
                GroupModel::iterator at;
                KeyItem* g = pickGroup(at);
                List<KeyItem> items;
                KeyItem* got = chain.UnlinkAfter(g, items);
                // The group to be taken is the one after g, or the first one when g is null.
                auto victim = g ? std::next(at) : model.begin();
                if (victim == model.end()) {
                    EXPECT_EQ(got, nullptr);
                    EXPECT_EQ(items.Count(), 0u);
                } else {
                    EXPECT_EQ(got, victim->front());
                    std::vector<KeyItem*> taken;
                    for (KeyItem* i = items.First(); i; i = items.Next(i))
                        taken.push_back(i);
                    EXPECT_EQ(taken, *victim);
                    EXPECT_EQ(items.Last(), victim->back());
                    // On leaving the chain, the back link to the group's last item must be
                    // cleared, since a plain list begins with null.
                    EXPECT_EQ(static_cast<Item*>(got)->_linkPrev, nullptr);
                    model.erase(victim);
                }
            } else if (op == 3) {
                GroupModel::iterator at;
                KeyItem* g = pickGroup(at);
                // Append needs an existing group; a null one is an assertion, tested separately
                // below.
                if (g) {
                    List<KeyItem>* items = makeItems(1 + static_cast<int>(rng() % 3), step * 10, made);
                    chain.Append(g, *items);
                    // The items join the chosen group, so the number of groups stays the same.
                    at->insert(at->end(), made.begin(), made.end());
                    EXPECT_EQ(items->Count(), 0u);
                    delete items;
                }
            } else if (op == 4) {
                List2<KeyItem> other;
                GroupModel otherModel;
                for (int k = static_cast<int>(rng() % 3); k > 0; k--) {
                    List<KeyItem>* items = makeItems(1 + static_cast<int>(rng() % 2), step * 10 + k * 3, made);
                    // Last is null for the first group, which then goes to the front; later groups
                    // follow the one before.
                    other.LinkAfter(other.Last(), *items);
                    otherModel.push_back(made);
                    delete items;
                }
                chain.AppendFrom(other);
                model.splice(model.end(), otherModel);
                EXPECT_EQ(other.Count(), 0);
                EXPECT_EQ(other.First(), nullptr);
                EXPECT_EQ(other.Last(), nullptr);
            } else if (rng() % 8 == 0) {
                List<KeyItem> items;
                KeyItem* got = chain.UnlinkFirst(items);
                // Compared before the model loses its front group. The unlinked items are deleted
                // with the local list at the end of this block.
                EXPECT_EQ(got, model.empty() ? nullptr : model.front().front());
                if (!model.empty())
                    model.pop_front();
            }
            expectChain(chain, model);
        }
        int total = 0;
        for (auto& g : model)
            total += static_cast<int>(g.size());
        // The local lists are gone by now, so only items still in the chain may be alive.
        EXPECT_EQ(KeyItem::live, total);
    }
    EXPECT_EQ(KeyItem::live, 0);
}

TEST(List2Test, EmptyCasesAndAssertions)
{
    List2<KeyItem> chain;
    List<KeyItem> items;
    EXPECT_EQ(chain.UnlinkFirst(items), nullptr);
    // Linking an empty list is allowed and leaves the chain without a group.
    chain.LinkAfter(nullptr, items);
    EXPECT_EQ(chain.Count(), 0);
    EXPECT_EQ(chain.First(), nullptr);

    items.Append(new KeyItem(1));
    // The receiving list must be empty, since an unlinked group would otherwise mix with items
    // already there.
    AssertionError e1 = ctest::expectAssertion([&] { chain.UnlinkFirst(items); });
    EXPECT_EQ(std::string(e1.getMessage().c_str()), "`!items._count' false");
    EXPECT_STREQ(e1.getFile(), "src/util/List2.h");
    // Moves the item into the chain and so empties the list for the next step.
    chain.LinkAfter(nullptr, items);
    items.Append(new KeyItem(2));
    // No group follows the only one, yet the call is refused, so the receiving list is checked
    // even when there is nothing to unlink.
    AssertionError e2 = ctest::expectAssertion([&] { chain.UnlinkAfter(chain.First(), items); });
    EXPECT_EQ(std::string(e2.getMessage().c_str()), "`!items._count' false");
    AssertionError e3 = ctest::expectAssertion([&] { chain.Append(nullptr, items); });
    EXPECT_EQ(std::string(e3.getMessage().c_str()), "`sl' false");
    // One group and one loose item remain, so the refused calls moved nothing.
    EXPECT_EQ(chain.Count(), 1);
    EXPECT_EQ(items.Count(), 1u);
}

}  // namespace
