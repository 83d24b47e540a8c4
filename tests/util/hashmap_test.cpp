/*
 * Drives the hash containers and a plain standard-library model through the same operations and
 * compares the two. It starts with the map template under small int-keyed subclasses, then covers
 * the string-keyed map and set, and last the object-keyed ones. The random tests use fixed seeds,
 * so a failure repeats with the same sequence. Iteration order is predicted by one helper from
 * hashes kept in insertion order. The models must therefore drop a key on removal and leave its
 * place alone when only its value is replaced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "container_test_util.h"
#include "lang/StringObject.h"
#include "util/HashMap.h"
#include "util/LinkedList.h"
#include "util/Map.h"
#include "util/StringMap.h"

namespace {

// ---- Map<K,T>: a map from ints with a chosen hash.

struct IntEntry : public Item {
    explicit IntEntry(int k) : key(k) { ++live; }
    ~IntEntry() override { --live; }
    int key;
    // Shared by all maps in the process. The tests compare it with absolute numbers, so a test
    // that left an entry alive would upset the next one.
    static inline int live = 0;
};

// The factor 7 is odd, so consecutive keys still reach every bucket of a power-of-two table, but
// not in key order: at capacity 4 the keys 0, 1, 2, 3 hash to 0, 7, 14, 21 and land in buckets 0,
// 3, 2, 1.
class IntMap : public Map<int, IntEntry> {
public:
    int32_t Hash(const int& key) const override { return key * 7; }
    // The sign of the difference gives the order. The subtraction cannot overflow for the small
    // keys used here, which run from -100 to 299.
    int CompareKeyToItem(const int& key, const IntEntry* item) const override { return key - item->key; }
    // The map takes over the new entry: the tests never delete one themselves, yet expect the live
    // count to return to zero.
    IntEntry* NewItem(const int& key) const override { return new IntEntry(key); }
};

// Leaves NewItem as inherited, so FindOrInsert gets no entry to link for a missing key.
class NoItemMap : public Map<int, IntEntry> {
public:
    int32_t Hash(const int& key) const override { return key; }
    int CompareKeyToItem(const int& key, const IntEntry* item) const override { return key - item->key; }
};

// The iteration order of a map: by bucket, within a bucket by insertion.
std::vector<int> bucketOrder(const std::vector<std::pair<int, uint32_t>>& inserted, int capacity)
{
    // Works on a copy, because the caller's list has to stay in insertion order for later
    // operations.
    std::vector<std::pair<int, uint32_t>> v = inserted;  // (key, hash) in insertion order
    // The sort must be stable, since keys of one bucket have to keep their insertion order. The
    // mask needs a power-of-two capacity. With capacity 4 and the pairs (1,7), (5,35), (2,14) the
    // buckets are 3, 3, 2, so the result is 2, 1, 5. With capacity 1 the mask is 0 and plain
    // insertion order remains.
    std::stable_sort(v.begin(), v.end(), [&](const auto& a, const auto& b) {
        return (a.second & (capacity - 1)) < (b.second & (capacity - 1));
    });
    std::vector<int> keys;
    for (auto& p : v)
        keys.push_back(p.first);
    return keys;
}

TEST(MapTest, GrowthFollowsTheCount)
{
    IntMap map;
    EXPECT_EQ(map.Capacity(), 1);
    struct Step {
        int count;
        int capacity;
    };
    // The capacity doubles when the count reaches 4 * capacity + 4: at 8, 12, 20, 36 and 68
    // entries. The steps stop just before most of these counts and exactly on all of them, so
    // growing one entry early or late is noticed.
    const Step steps[] = {{7, 1}, {8, 2}, {11, 2}, {12, 4}, {19, 4}, {20, 8}, {35, 8}, {36, 16}, {68, 32}};
    int key = 0;
    for (const Step& s : steps) {
        while (map.Count() < s.count) {
            // The fatal assertion also ends the loop if an insert fails; the count would then stop
            // rising and the loop would never finish.
            ASSERT_NE(map.FindOrInsert(key++), nullptr);
            EXPECT_TRUE(map.Inserted());
        }
        EXPECT_EQ(map.Capacity(), s.capacity) << "count " << s.count;
    }
    // Keys 0 to 67 are present by now, so this call only finds. Inserted() tells about the latest
    // FindOrInsert call.
    IntEntry* existing = map.FindOrInsert(3);
    EXPECT_FALSE(map.Inserted());
    EXPECT_EQ(existing->key, 3);
    EXPECT_EQ(map.Count(), 68);
    // Drop deletes the entries but keeps the bucket array at its grown size.
    map.Drop();
    EXPECT_EQ(map.Count(), 0);
    EXPECT_EQ(map.Capacity(), 32);
    EXPECT_EQ(IntEntry::live, 0);
}

TEST(MapTest, RandomOperationsAgreeWithModel)
{
    std::mt19937 rng(1351);
    {
        // The inner scope destroys the map before the last check of the live count.
        IntMap map;
        std::vector<std::pair<int, uint32_t>> model;  // insertion order
        for (int step = 0; step < 3000; step++) {
            // The cast comes before the subtraction, so keys run from -100 to 299. The negative
            // ones give negative hashes, which must still map to a valid bucket.
            int key = static_cast<int>(rng() % 400) - 100;
            auto at = std::find_if(model.begin(), model.end(), [&](auto& p) { return p.first == key; });
            // Two inserts are tried for one removal, so the map fills up and grows during the run.
            if (rng() % 3 != 0) {
                IntEntry* e = map.FindOrInsert(key);
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(e->key, key);
                // Has to be compared before the model changes, because push_back invalidates both
                // the iterator and end().
                EXPECT_EQ(map.Inserted(), at == model.end());
                if (at == model.end())
                    model.push_back({key, static_cast<uint32_t>(key * 7)});
            } else {
                IntEntry* e = map.Find(key);
                EXPECT_EQ(e != nullptr, at != model.end());
                if (e) {
                    // Remove also deletes the entry, as the live count below shows, so e must not
                    // be used afterwards.
                    map.Remove(e);
                    model.erase(at);
                }
            }
            ASSERT_EQ(map.Count(), static_cast<int32_t>(model.size()));
            if (step % 50 == 0) {
                std::vector<int> walked;
                // Next(nullptr) yields the first entry, which lets the walk start without a
                // separate call.
                for (IntEntry* e = map.Next(nullptr); e; e = map.Next(e))
                    walked.push_back(e->key);
                ASSERT_EQ(walked, bucketOrder(model, map.Capacity()));
            }
        }
        // Equal numbers mean that no removed entry was leaked and none still in the map was
        // deleted.
        EXPECT_EQ(IntEntry::live, static_cast<int>(model.size()));
    }
    EXPECT_EQ(IntEntry::live, 0);
}

TEST(MapTest, NoNewItemInsertsNothing)
{
    NoItemMap map;
    // The null result must leave no trace: neither the count nor a walk may show a half-made
    // entry.
    EXPECT_EQ(map.FindOrInsert(1), nullptr);
    EXPECT_EQ(map.Count(), 0);
    EXPECT_EQ(map.Next(nullptr), nullptr);
}

// ---- StringMap and StringSet

std::string lower(std::string s)
{
    // Folds only ASCII letters, matching the key rules of the containers. A locale-aware function
    // could also change bytes above 0x7F and make the model merge keys that the map keeps apart.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

TEST(StringKeyTest, HashAndCompareRules)
{
    // Each step multiplies by 5 and adds the next folded byte, here 97 * 5 + 98 = 583 for either
    // spelling.
    EXPECT_EQ(StringKeyRules::hash(SSTR("ab")), 97 * 5 + 98);
    EXPECT_EQ(StringKeyRules::hash(SSTR("AB")), 97 * 5 + 98);
    // Bytes count as signed: 0xFF is -1, and 0xC4 is 196 - 256 = -60.
    EXPECT_EQ(StringKeyRules::hash(SSTR("\xFF")), -1);
    EXPECT_EQ(StringKeyRules::hash(SSTR("\xC4")), -60);  // no folding above 0x7F
    EXPECT_EQ(StringKeyRules::hash(SSTR("")), 0);
    EXPECT_EQ(StringKeyRules::compare(SSTR("Mail"), SSTR("mAIL")), 0);
    EXPECT_LT(StringKeyRules::compare(SSTR("ab"), SSTR("abc")), 0);
    EXPECT_GT(StringKeyRules::compare(SSTR("b"), SSTR("abc")), 0);
    // The two bytes differ by 0x20, just like an ASCII letter pair, so folding by that bit alone
    // would wrongly make them equal.
    EXPECT_NE(StringKeyRules::compare(SSTR("\xC4"), SSTR("\xE4")), 0);
}

TEST(StringMapTest, KeysIgnoreCaseAndKeepTheirFirstSpelling)
{
    Ptr<StringMap> map(new StringMap());
    Ptr<Object> one(new Integer(1));
    Ptr<Object> two(new Integer(2));
    map->put(SSTR("MixedCase"), one);
    EXPECT_EQ(map->get(SSTR("mixedcase")).get(), one.get());
    EXPECT_EQ(map->get(SSTR("MIXEDCASE")).get(), one.get());
    map->put(SSTR("MIXEDCASE"), two);
    EXPECT_EQ(map->size(), 1);
    EXPECT_EQ(map->get(SSTR("mixedCase")).get(), two.get());
    // Only the local pointer still holds the object.
    EXPECT_EQ(one->getRefCount(), 1);  // the old value was released
    Ptr<Iterator<String>> keys = map->keys();
    ASSERT_TRUE(keys->hasNext());
    EXPECT_STREQ(keys->next().c_str(), "MixedCase");
    EXPECT_FALSE(keys->hasNext());

    map->put(SSTR("\xC4" "x"), one);
    map->put(SSTR("\xE4" "x"), two);
    // The two bytes above 0x7F are not folded, so they make two more keys beside the first. The
    // ASCII x after them still ignores case, as the next lookup shows.
    EXPECT_EQ(map->size(), 3);
    EXPECT_EQ(map->get(SSTR("\xC4" "X")).get(), one.get());
    EXPECT_TRUE(map->get(SSTR("absent")).isNull());
    EXPECT_TRUE(map->remove(SSTR("absent")).isNull());
    EXPECT_EQ(map->remove(SSTR("mixedcase")).get(), two.get());
    EXPECT_EQ(map->size(), 2);
}

TEST(StringMapTest, RandomOperationsAgreeWithModel)
{
    std::mt19937 rng(1352);
    Ptr<StringMap> map(new StringMap());
    // A replaced value keeps the spelling of the first put, so spelling and value are stored
    // separately.
    std::map<std::string, std::pair<std::string, int>> model;  // lower key -> (first spelling, value)
    std::vector<std::pair<std::string, uint32_t>> order;       // lower keys in insertion order, hashes
    // Seven letters fold to four, so keys of one to three letters give only 4 + 16 + 64 = 84
    // distinct ones and hits are frequent.
    const char* letters = "aAbBcC\xE9";
    for (int step = 0; step < 3000; step++) {
        std::string key;
        for (int n = 1 + static_cast<int>(rng() % 3); n > 0; n--)
            key += letters[rng() % 7];
        std::string lk = lower(key);
        StringDsc dsc(key.data(), static_cast<int32_t>(key.size()));
        switch (rng() % 3) {
        case 0: {
            map->put(dsc, Ptr<Object>(new Integer(step)));
            auto it = model.find(lk);
            if (it == model.end()) {
                model[lk] = {key, step};
                order.push_back({lk, static_cast<uint32_t>(StringKeyRules::hash(dsc))});
            } else {
                // The entry stays in its old place, so the order list is not touched.
                it->second.second = step;
            }
            break;
        }
        case 1: {
            Ptr<Object> v = map->get(dsc);
            auto it = model.find(lk);
            if (it == model.end())
                EXPECT_TRUE(v.isNull());
            else
                EXPECT_EQ(ctest::valueOf(v), it->second.second);
            break;
        }
        case 2: {
            Ptr<Object> v = map->remove(dsc);
            auto it = model.find(lk);
            if (it == model.end()) {
                EXPECT_TRUE(v.isNull());
            } else {
                EXPECT_EQ(ctest::valueOf(v), it->second.second);
                model.erase(it);
                // A later put of this key creates a new entry with its own spelling at the end of
                // the order, so the old position must go too.
                order.erase(std::find_if(order.begin(), order.end(), [&](auto& p) { return p.first == lk; }));
            }
            break;
        }
        }
        ASSERT_EQ(map->size(), static_cast<int>(model.size()));
    }
    // Keys come in bucket order with their first spelling.
    std::vector<std::string> expected;
    // The helper sorts int keys, so positions in the order list stand in for the strings and are
    // translated back to spellings below.
    std::vector<std::pair<int, uint32_t>> indexed;
    for (size_t i = 0; i < order.size(); i++)
        indexed.push_back({static_cast<int>(i), order[i].second});
    for (int i : bucketOrder(indexed, map->capacity()))
        expected.push_back(model[order[i].first].first);
    std::vector<std::string> walked;
    Ptr<Iterator<String>> keys = map->keys();
    while (keys->hasNext())
        walked.push_back(keys->next().c_str());
    EXPECT_EQ(walked, expected);
}

TEST(StringMapTest, IteratorRemovalRules)
{
    Ptr<StringMap> map(new StringMap());
    for (int i = 0; i < 20; i++) {
        String key("k");
        key.append(i);
        map->put(key, Ptr<Object>(new Integer(i)));
    }
    // Records the walk order first, because it follows the buckets and need not be 0 to 19.
    std::vector<int> all;
    for (Ptr<Iterator<Ptr<Object>>> it = map->iterator(); it->hasNext();)
        all.push_back(ctest::valueOf(it->next()));

    Ptr<Iterator<Ptr<Object>>> it = map->iterator();
    try {
        it->remove();
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "next not invoked prior to remove");
    }
    EXPECT_EQ(ctest::valueOf(it->next()), all[0]);
    EXPECT_EQ(ctest::valueOf(it->next()), all[1]);
    // Removes the element returned last. The iterator already has to know its successor, since the
    // walk goes on with all[2].
    it->remove();
    try {
        it->remove();
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "remove invoked twice");
    }
    EXPECT_TRUE(it->hasNext());
    EXPECT_EQ(ctest::valueOf(it->next()), all[2]);  // the one that followed
    EXPECT_EQ(map->size(), 19);
    // Removing everything through the keys iterator empties the map.
    Ptr<Iterator<String>> keys = map->keys();
    int removed = 0;
    while (keys->hasNext()) {
        keys->next();
        keys->remove();
        removed++;
    }
    EXPECT_EQ(removed, 19);
    EXPECT_EQ(map->size(), 0);
    try {
        keys->next();
        FAIL();
    } catch (const NoSuchElementException& e) {
        EXPECT_STREQ(e.what(), "No such element");
    }
}

TEST(StringSetTest, MembersListAndIterator)
{
    Ptr<StringSet> set(new StringSet());
    EXPECT_TRUE(set->add(SSTR("Alpha")));
    EXPECT_FALSE(set->add(SSTR("ALPHA")));
    EXPECT_TRUE(set->add(SSTR("beta")));
    EXPECT_EQ(set->size(), 2);
    EXPECT_TRUE(set->contains(SSTR("alpha")));
    EXPECT_FALSE(set->contains(SSTR("gamma")));
    std::vector<std::string> members;
    Ptr<Iterator<String>> it = set->iterator();
    while (it->hasNext())
        members.push_back(it->next().c_str());
    EXPECT_EQ(members.size(), 2u);
    try {
        // Unlike the map's iterators, the set's refuses removal even after next.
        it->remove();
        FAIL();
    } catch (const UnsupportedOperationException& e) {
        EXPECT_STREQ(e.what(), "remove unsupported");
    }
    EXPECT_THROW(it->next(), NoSuchElementException);

    Ptr<LinkedList> list = set->toList();
    ASSERT_EQ(list->size(), 2);
    for (int i = 0; i < 2; i++) {
        Ptr<StringObject> s(list->get(i));
        EXPECT_EQ(std::string(s->c_str()), members[i]);
    }
    EXPECT_NE(std::find(members.begin(), members.end(), "Alpha"), members.end());
}

TEST(StringSetTest, GrowsLikeEveryMap)
{
    Ptr<StringSet> set(new StringSet());
    for (int i = 0; i < 7; i++) {
        String s("m");
        s.append(i);
        set->add(s);
    }
    EXPECT_EQ(set->capacity(), 1);
    // The eighth member triggers the growth, as in the int map. The repeated M7 below must change
    // neither size nor capacity.
    set->add(SSTR("m7"));
    EXPECT_EQ(set->capacity(), 2);
    set->add(SSTR("M7"));
    EXPECT_EQ(set->capacity(), 2);
    EXPECT_EQ(set->size(), 8);
}

// ---- HashMap and HashSet

TEST(HashMapTest, PutGetRemoveWithValueAndIdentityKeys)
{
    Ptr<HashMap> map = HashMap::New();
    // Two separate objects with the same text count as one key, whereas the plain objects further
    // down are equal only to themselves.
    Ptr<Object> first(StringObject::New(SSTR("key")));
    Ptr<Object> second(StringObject::New(SSTR("key")));
    Ptr<Object> v1(new Integer(1));
    Ptr<Object> v2(new Integer(2));
    EXPECT_TRUE(map->put(first, v1).isNull());
    EXPECT_EQ(map->put(second, v2).get(), v1.get());
    EXPECT_EQ(map->size(), 1);
    Ptr<Iterator<Ptr<Object>>> keys = map->keys();
    EXPECT_EQ(keys->next().get(), first.get());  // the first key object stays
    EXPECT_THROW(keys->remove(), UnsupportedOperationException);
    EXPECT_EQ(map->get(Ptr<Object>(StringObject::New(SSTR("key")))).get(), v2.get());

    Ptr<Object> a(new Object());
    Ptr<Object> b(new Object());
    map->put(a, v1);
    map->put(b, v1);
    // One string key plus the two identity keys.
    EXPECT_EQ(map->size(), 3);
    EXPECT_EQ(map->remove(a).get(), v1.get());
    EXPECT_TRUE(map->remove(a).isNull());
    EXPECT_TRUE(map->get(a).isNull());
    EXPECT_EQ(map->size(), 2);
    EXPECT_EQ(a->getRefCount(), 1);  // the removed entry released its key
    map->clear();
    EXPECT_EQ(map->size(), 0);
    EXPECT_EQ(b->getRefCount(), 1);
}

TEST(HashMapTest, RandomOperationsAgreeWithModel)
{
    std::mt19937 rng(1331);
    Ptr<HashMap> map = HashMap::New();
    std::map<int, int> model;
    std::vector<std::pair<int, uint32_t>> order;
    for (int step = 0; step < 3000; step++) {
        int k = static_cast<int>(rng() % 300) - 150;
        // A new object is made for every step, so finding a key depends on equal values, not on
        // the same pointer.
        Ptr<Object> key(new Integer(k));
        auto it = model.find(k);
        if (rng() % 3 != 0) {
            Ptr<Object> previous = map->put(key, Ptr<Object>(new Integer(step)));
            if (it == model.end()) {
                EXPECT_TRUE(previous.isNull());
                // The expected order takes an Integer's hash to be its value.
                order.push_back({k, static_cast<uint32_t>(k)});
            } else {
                EXPECT_EQ(ctest::valueOf(previous), it->second);
            }
            // Written only after the old value has been compared with what put returned.
            model[k] = step;
        } else {
            Ptr<Object> removed = map->remove(key);
            if (it == model.end()) {
                EXPECT_TRUE(removed.isNull());
            } else {
                EXPECT_EQ(ctest::valueOf(removed), it->second);
                model.erase(it);
                order.erase(std::find_if(order.begin(), order.end(), [&](auto& p) { return p.first == k; }));
            }
        }
        ASSERT_EQ(map->size(), static_cast<int>(model.size()));
    }
    std::vector<int> expected = bucketOrder(order, map->capacity());
    std::vector<int> walked;
    Ptr<LinkedList> list = map->keysToList();
    for (int i = 0; i < list->size(); i++)
        walked.push_back(ctest::valueOf(list->get(i)));
    EXPECT_EQ(walked, expected);
    std::vector<int> values;
    for (Ptr<Iterator<Ptr<Object>>> it = map->iterator(); it->hasNext();)
        values.push_back(ctest::valueOf(it->next()));
    ASSERT_EQ(values.size(), expected.size());
    // The values must come in the same order as the keys, position by position.
    for (size_t i = 0; i < values.size(); i++)
        EXPECT_EQ(values[i], model[expected[i]]);
}

TEST(HashMapTest, ValuesIteratorRemovesEverything)
{
    Ptr<HashMap> map = HashMap::New();
    EXPECT_EQ(map->keysToList()->size(), 0);
    for (int i = 0; i < 30; i++)
        map->put(Ptr<Object>(new Integer(i)), Ptr<Object>(new Integer(-i)));
    // Turns the outcome into text, so that a missing exception shows up as a mismatch. Other
    // exception types pass through and fail the test.
    auto illegalState = [](Ptr<Iterator<Ptr<Object>>>& it) -> std::string {
        try {
            it->remove();
        } catch (const IllegalStateException& e) {
            return e.what();
        }
        return "no exception";
    };
    Ptr<Iterator<Ptr<Object>>> it = map->iterator();
    EXPECT_EQ(illegalState(it), "next not invoked prior to remove");
    int n = 0;
    while (it->hasNext()) {
        it->next();
        // Removing the current entry must not make the walk skip or repeat one, hence the exact
        // count of 30 afterwards.
        it->remove();
        EXPECT_EQ(illegalState(it), "remove invoked twice");
        n++;
    }
    EXPECT_EQ(n, 30);
    EXPECT_EQ(map->size(), 0);
    try {
        it->next();
        FAIL();
    } catch (const NoSuchElementException& e) {
        EXPECT_STREQ(e.what(), "No such element");
    }
}

TEST(HashSetTest, AddKeepsTheFirstMember)
{
    Ptr<HashSet> set(new HashSet());
    Ptr<Object> a(new Integer(5));
    Ptr<Object> b(new Integer(5));
    set->add(a);
    set->add(b);
    EXPECT_EQ(set->size(), 1);
    EXPECT_TRUE(set->contains(Ptr<Object>(new Integer(5))));
    EXPECT_FALSE(set->contains(Ptr<Object>(new Integer(6))));
    Ptr<Iterator<Ptr<Object>>> it = set->iterator();
    // The equal second object was not stored in place of the first.
    EXPECT_EQ(it->next().get(), a.get());
}

}  // namespace
