#include "zefs/zefstable.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Item {
    uint64_t key;
    int value;
};
using ItemRef = std::unique_ptr<Item>;

/* A 64-bit id with every bit of it reaching the low bits and the top ones. */
size_t mixId(uint64_t id)
{
    id ^= id >> 33;
    id *= 0xff51afd7ed558ccdULL;
    id ^= id >> 33;
    id *= 0xc4ceb9fe1a85ec53ULL;
    id ^= id >> 33;
    return (size_t)id;
}

/* The hashes a table meets: a mixed one, one that puts many keys on one
 * place (long runs, some wrapping past the last place to the first), and
 * one that puts every key on the last place. */
struct Mixed {
    using Key = uint64_t;
    static size_t hash(uint64_t k) { return mixId(k); }
    static uint64_t keyOf(const ItemRef &e) { return e->key; }
};
struct Clustered {
    using Key = uint64_t;
    static size_t hash(uint64_t k) { return (size_t)(k % 3) * 5 + ~(size_t)0 - 7; }
    static uint64_t keyOf(const ItemRef &e) { return e->key; }
};
struct StartsSmall {
    using Key = uint64_t;
    static size_t hash(uint64_t k) { return mixId(k); }
    static uint64_t keyOf(const ItemRef &e) { return e->key; }
    static constexpr size_t kMinPlaces = 8;
};
struct AllOnTheLast {
    using Key = uint64_t;
    static size_t hash(uint64_t) { return ~(size_t)0; }
    static uint64_t keyOf(const ItemRef &e) { return e->key; }
};

/* The table agrees with a map after each step of a random run of puts,
 * replacements and erasures: every key kept is found with its value, no
 * other is, and the count matches. */
template <typename Traits> void expectItFollowsAMap(const char *what, int steps, uint64_t keys)
{
    ZeFSTable<ItemRef, Traits> t;
    std::map<uint64_t, int> ref;
    std::mt19937_64 rng(7);
    for (int step = 0; step < steps; step++) {
        uint64_t k = rng() % keys;
        int op = (int)(rng() % 3);
        if (op < 2) {
            t.put(ItemRef(new Item{k, step}));
            ref[k] = step;
        } else {
            EXPECT_EQ(t.erase(k), ref.erase(k) == 1) << what << " step " << step;
        }
        ASSERT_EQ(t.size(), ref.size()) << what << " step " << step;
        if (step % 17 && step != steps - 1)
            continue;
        for (uint64_t q = 0; q < keys; q++) {
            ItemRef *e = t.find(q);
            auto it = ref.find(q);
            ASSERT_EQ(e != nullptr, it != ref.end()) << what << " step " << step << " key " << q;
            if (e) {
                EXPECT_EQ((*e)->value, it->second) << what << " key " << q;
            }
        }
        std::map<uint64_t, int> seen;
        t.forEach([&](const ItemRef &e) { seen[e->key] += 1; });
        ASSERT_EQ(seen.size(), ref.size()) << what << " step " << step;
        for (auto &[k, times] : seen)
            ASSERT_TRUE(times == 1 && ref.count(k)) << what << " step " << step << " key " << k;
    }
    EXPECT_LE(t.size(), t.capacity() - t.capacity() / 8) << what;
}

TEST(Table, FindsWhatWasPutAndNothingErasedWhateverTheHash)
{
    expectItFollowsAMap<Mixed>("mixed", 10000, 3000);
    expectItFollowsAMap<Clustered>("clustered", 4000, 300);
    expectItFollowsAMap<AllOnTheLast>("one place", 1500, 120);
    /* Keys enough to grow past 8 places and shrink back to fit them. */
    expectItFollowsAMap<StartsSmall>("eight places first", 3000, 12);
    ZeFSTable<ItemRef, StartsSmall> t;
    t.put(ItemRef(new Item{1, 1}));
    EXPECT_EQ(t.capacity(), 8u);
}

TEST(Table, EmptiedByErasingKeepsNothingAndRefills)
{
    ZeFSTable<ItemRef, Clustered> t;
    for (uint64_t k = 0; k < 1000; k++)
        t.put(ItemRef(new Item{k, 1}));
    size_t places = t.capacity();
    for (uint64_t k = 0; k < 1000; k++)
        ASSERT_TRUE(t.erase(k)) << k;
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.find(5), nullptr);
    for (uint64_t k = 1000; k < 2000; k++)
        t.put(ItemRef(new Item{k, 2}));
    EXPECT_EQ(t.capacity(), places); /* no dead places left to grow past */
    EXPECT_EQ(t.size(), 1000u);
    ASSERT_NE(t.find(1999), nullptr);
    t.clear();
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.find(1999), nullptr);
}

/* An entry released by the table may use it: the table is whole again by
 * then. Its release looks up every key the test still expects. */
struct Watched;
struct WatchedKey {
    using Key = uint64_t;
    static size_t hash(uint64_t k) { return (size_t)(k % 4) + ~(size_t)0 - 2; }
    static uint64_t keyOf(const std::unique_ptr<Watched> &e);
};
struct Watched {
    uint64_t key;
    ZeFSTable<std::unique_ptr<Watched>, WatchedKey> *table;
    const std::vector<uint64_t> *expected;
    int *released;
    ~Watched()
    {
        ++*released;
        for (uint64_t k : *expected)
            EXPECT_NE(table->find(k), nullptr) << "released " << key << ", looking up " << k;
        EXPECT_TRUE(table->find(key) == nullptr || (*table->find(key))->key == key);
    }
};
uint64_t WatchedKey::keyOf(const std::unique_ptr<Watched> &e) { return e->key; }

TEST(Table, AnEntryIsReleasedOnceTheTableIsWhole)
{
    ZeFSTable<std::unique_ptr<Watched>, WatchedKey> t;
    std::vector<uint64_t> expected;
    int released = 0;
    for (uint64_t k = 0; k < 40; k++) {
        t.put(std::unique_ptr<Watched>(new Watched{k, &t, &expected, &released}));
        expected.push_back(k);
    }
    /* A replaced entry goes after the new one is in. */
    t.put(std::unique_ptr<Watched>(new Watched{7, &t, &expected, &released}));
    EXPECT_EQ(released, 1);
    /* Erased from the head, the middle and the end of runs. */
    for (uint64_t k : {0, 4, 39, 21, 22, 23, 8}) {
        expected.erase(std::find(expected.begin(), expected.end(), k));
        ASSERT_TRUE(t.erase(k));
    }
    EXPECT_EQ(released, 8);
    /* Taken, the entry lives on with the caller. */
    auto held = t.take(t.find(30));
    expected.erase(std::find(expected.begin(), expected.end(), 30));
    EXPECT_EQ(released, 8);
    EXPECT_EQ(held->key, 30u);
    held.reset();
    EXPECT_EQ(released, 9);
    expected.clear();
    t.clear();
    EXPECT_EQ(released, 40 + 1);
}

TEST(Table, AMovedTableTakesTheEntriesAndLeavesAnEmptyOne)
{
    ZeFSTable<ItemRef, Mixed> a;
    for (uint64_t k = 0; k < 100; k++)
        a.put(ItemRef(new Item{k, (int)k}));
    ZeFSTable<ItemRef, Mixed> b(std::move(a));
    EXPECT_EQ(b.size(), 100u);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.find(3), nullptr);
    ASSERT_NE(b.find(3), nullptr);
    a.put(ItemRef(new Item{3, -3}));
    EXPECT_EQ((*a.find(3))->value, -3);
    EXPECT_EQ((*b.find(3))->value, 3);
}

} // namespace
