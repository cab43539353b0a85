/*
 * Checks the core containers (a doubly linked list, a red-black tree that keeps duplicate keys, a
 * hash table and a cache that indexes entries both by key and by access tick) with fixed cases and
 * long seeded random runs compared against standard-library models. RedBlackOk rechecks every tree
 * rule after changes, including the trees inside the cache. Small integers are packed into the key
 * and value pointer words with W and read back with K, so no test allocates payloads. FakeClock
 * and LogCapture from the test utilities set the ticks the cache stamps and capture its log lines.
 * A death test shows the process ends when the cache's two trees disagree.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <list>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/brcache.h"
#include "core/brhash.h"
#include "core/brlist.h"
#include "core/brlog.h"
#include "core/brtree.h"
#include "core/brthread.h"
#include "core/voobj.h"
#include "tests/testutil.h"

namespace {

// K reads a node's key word back as an integer; W packs an integer into a key or value word, so
// numbers go in without allocating.
intptr_t K(const brtree_node_s *n) { return reinterpret_cast<intptr_t>(n->key); }
void *W(intptr_t v) { return reinterpret_cast<void *>(v); }

// Returns -1, 0 or 1 rather than the difference, which would not fit an int for large pointer
// words.
int cmpIntptr(const void *a, const void *b)
{
    intptr_t x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

/* Returns the black height, or -1 after recording the first broken rule. */
int checkNode(const brtree_s *t, const brtree_node_s *n, const brtree_node_s *parent,
               std::string *why, int *count)
{
    // A null child is a black leaf of height 1.
    if (!n)
        return 1;
    ++*count;
    // The node must point back to the node it was reached from; the root must point to nullptr.
    if (n->parent != parent) {
        *why = "parent link";
        return -1;
    }
    if (n->red && ((n->left && n->left->red) || (n->right && n->right->red))) {
        *why = "red node with red child";
        return -1;
    }
    // Equal keys may sit on either side, since duplicates are kept, so only strictly wrong order
    // is refused.
    if (n->left && t->compare(n->left->key, n->key) > 0) {
        *why = "left key greater";
        return -1;
    }
    if (n->right && t->compare(n->right->key, n->key) < 0) {
        *why = "right key smaller";
        return -1;
    }
    int l = checkNode(t, n->left, n, why, count);
    if (l < 0)
        return -1;
    int r = checkNode(t, n->right, n, why, count);
    if (r < 0)
        return -1;
    // Every path from this node down to a null child must cross the same number of black nodes.
    if (l != r) {
        *why = "black heights differ";
        return -1;
    }
    // A black node with two null children gives 1 + 1 = 2; a red one gives 1.
    return l + (n->red ? 0 : 1);
}

::testing::AssertionResult RedBlackOk(const brtree_s *t)
{
    std::string why;
    int count = 0;
    if (t->root && t->root->red)
        return ::testing::AssertionFailure() << "red root";
    if (checkNode(t, t->root, nullptr, &why, &count) < 0)
        return ::testing::AssertionFailure() << why;
    // count is the number of nodes reachable from the root, so a node lost from the tree or a
    // stale count shows here.
    if (count != t->count)
        return ::testing::AssertionFailure() << "count " << t->count << " nodes " << count;
    return ::testing::AssertionSuccess();
}

/* ---- list ---- */

TEST(BrList, InsertRemoveAndOrder)
{
    brlist_s *l = nullptr;
    ASSERT_EQ(brlist__new(&l), 0);
    EXPECT_EQ(brlist__popFront(l), nullptr);
    brlist_node_s *b = brlist__append(l, W(2));
    brlist__prepend(l, W(1));
    brlist__append(l, W(4));
    brlist__insertAfter(l, b, W(3));
    // Order so far is 1 2 3 4 (prepend, append, insert after b); this adds 0 at the head, then a
    // null node appends for both insertAfter and insertBefore.
    brlist__insertBefore(l, l->head, W(0));
    brlist__insertAfter(l, nullptr, W(5));  /* NULL node appends */
    brlist__insertBefore(l, nullptr, W(6)); /* in both */
    std::vector<intptr_t> got;
    for (brlist_node_s *n = l->head; n; n = n->next)
        got.push_back(reinterpret_cast<intptr_t>(n->value));
    EXPECT_EQ(got, (std::vector<intptr_t>{0, 1, 2, 3, 4, 5, 6}));
    got.clear();
    // Walking back by prev checks that the prev links mirror the next links.
    for (brlist_node_s *n = l->tail; n; n = n->prev)
        got.push_back(reinterpret_cast<intptr_t>(n->value));
    EXPECT_EQ(got, (std::vector<intptr_t>{6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(brlist__count(l), 7);

    // An unknown value leaves the list unchanged and returns BRERR_NOENT.
    EXPECT_EQ(brlist__remove(l, W(99)), BRERR_NOENT);
    EXPECT_EQ(brlist__remove(l, W(3)), 0);
    EXPECT_EQ(brlist__find(l, W(3), nullptr), nullptr);
    EXPECT_EQ(brlist__popFront(l), W(0));
    // Seven nodes, minus 3, minus the popped 0, minus the tail 6, leave four, with 5 now at the
    // tail.
    EXPECT_EQ(brlist__removeNode(l, l->tail), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(l->tail->value), 5);
    EXPECT_EQ(brlist__count(l), 4);
    brlist__free(l);
}

TEST(BrList, FindWithMatcher)
{
    brlist_s *l = nullptr;
    ASSERT_EQ(brlist__new(&l), 0);
    const char *a = "alpha", *b = "beta";
    brlist__append(l, const_cast<char *>(a));
    brlist__append(l, const_cast<char *>(b));
    std::string key = "beta"; /* another pointer, equal text */
    // The matcher returns 0 on a match, as strcmp does.
    auto match = [](const void *k, const void *v) {
        return strcmp(static_cast<const char *>(k), static_cast<const char *>(v));
    };
    // With no matcher, find compares the pointer words, so equal text at another address is not
    // found.
    EXPECT_EQ(brlist__find(l, key.c_str(), nullptr), nullptr);
    brlist_node_s *n = brlist__find(l, key.c_str(), match);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->value, b);
    brlist__free(l);
}

/* ---- tree ---- */

TEST(BrTree, EqualKeysKeepInsertionOrder)
{
    brtree_s *t = nullptr;
    ASSERT_EQ(brtree__new(&t, cmpIntptr), 0);
    brtree_node_s *a = brtree__insert(t, W(5), W(100));
    brtree_node_s *b = brtree__insert(t, W(5), W(200));
    brtree_node_s *c = brtree__insert(t, W(7), W(300));
    // find gives the first of equal keys in insertion order, and next walks on through the equals
    // to the larger key.
    EXPECT_EQ(brtree__find(t, W(5)), a);
    EXPECT_EQ(brtree__next(a), b);
    EXPECT_EQ(brtree__next(b), c);
    // lowerBound gives the first node whose key is not less than the probe: 6 lands on 7, 8 is
    // past every key, 0 lands on the first 5.
    EXPECT_EQ(brtree__lowerBound(t, W(6)), c);
    EXPECT_EQ(brtree__lowerBound(t, W(8)), nullptr);
    EXPECT_EQ(brtree__lowerBound(t, W(0)), a);
    EXPECT_EQ(brtree__find(t, W(6)), nullptr);
    // findNode picks among equal keys by the value word.
    EXPECT_EQ(brtree__findNode(t, W(5), W(200)), b);
    // The pair (5, 300) does not exist, because 300 is stored under key 7.
    EXPECT_EQ(brtree__remove(t, W(5), W(300)), BRERR_NOENT);
    EXPECT_EQ(brtree__remove(t, W(5), W(100)), 0);
    // With the older 5 gone, the later one is now first.
    EXPECT_EQ(brtree__find(t, W(5)), b);
    EXPECT_TRUE(RedBlackOk(t));
    brtree__free(t);
}

TEST(BrTree, InitRefusesNull)
{
    EXPECT_EQ(brtree__init(nullptr, cmpIntptr, nullptr), BRERR_FAULT);
}

int collect(brtree_s *, brtree_node_s *n, void *user)
{
    // Returning 0 lets the walk go on.
    static_cast<std::vector<intptr_t> *>(user)->push_back(K(n));
    return 0;
}

TEST(BrTree, WalksInEveryOrder)
{
    brtree_s *t = nullptr;
    ASSERT_EQ(brtree__new(&t, cmpIntptr), 0);
    for (intptr_t k : {4, 2, 6, 1, 3, 5, 7})
        brtree__insert(t, W(k), nullptr);
    /* With this insertion order the tree is perfectly balanced: 4 / 2 6 / 1 3 5 7. */
    std::vector<intptr_t> v;
    brtree__walk(t, BRTREE_ASCENDING, collect, &v);
    EXPECT_EQ(v, (std::vector<intptr_t>{1, 2, 3, 4, 5, 6, 7}));
    v.clear();
    brtree__walk(t, BRTREE_DESCENDING, collect, &v);
    EXPECT_EQ(v, (std::vector<intptr_t>{7, 6, 5, 4, 3, 2, 1}));
    v.clear();
    // walkFrom starts at the given node and includes it.
    brtree__walkFrom(t, brtree__find(t, W(5)), BRTREE_ASCENDING, collect, &v);
    EXPECT_EQ(v, (std::vector<intptr_t>{5, 6, 7}));

    /* A non-zero callback result stops the walk and is returned. */
    int seen = 0;
    auto stop_at_3 = [](brtree_s *, brtree_node_s *n, void *u) {
        ++*static_cast<int *>(u);
        return K(n) == 3 ? 42 : 0;
    };
    EXPECT_EQ(brtree__walk(t, BRTREE_ASCENDING, stop_at_3, &seen), 42);
    // The callback ran for 1, 2 and 3, then the walk stopped.
    EXPECT_EQ(seen, 3);

    /* In-order walks let the callback remove the node it is given. */
    auto remove_odd = [](brtree_s *tr, brtree_node_s *n, void *) {
        if (K(n) % 2)
            brtree__removeNode(tr, n);
        return 0;
    };
    // Removes 1, 3, 5 and 7 while walking, leaving 2, 4 and 6.
    brtree__walk(t, BRTREE_ASCENDING, remove_odd, nullptr);
    v.clear();
    brtree__walk(t, BRTREE_ASCENDING, collect, &v);
    EXPECT_EQ(v, (std::vector<intptr_t>{2, 4, 6}));
    EXPECT_TRUE(RedBlackOk(t));
    brtree__clear(t);
    EXPECT_EQ(brtree__count(t), 0);
    EXPECT_EQ(brtree__first(t), nullptr);
    brtree__insert(t, W(1), nullptr); /* still usable after clear */
    EXPECT_EQ(brtree__count(t), 1);
    brtree__free(t);
}

/* Random inserts and removals with many duplicate keys, checked against
 * std::multimap after every operation. Node identity is checked too: each
 * node's value names its own insertion, and a removal must leave every other
 * node holding what it held. */
TEST(BrTree, RandomOperationsMatchMultimap)
{
    // A fixed seed makes every failing step replayable.
    std::mt19937 rng(12345);
    brtree_s *t = nullptr;
    ASSERT_EQ(brtree__new(&t, cmpIntptr), 0);
    std::multimap<intptr_t, intptr_t> model;
    std::map<intptr_t, brtree_node_s *> nodes; /* value -> node */
    intptr_t next_value = 1;
    for (int step = 0; step < 4000; step++) {
        // Ops 0 to 5 insert, 6 and 7 remove a random existing pair, 8 and 9 remove by key; keys 0
        // to 39 over 4000 steps force many duplicates.
        int op = rng() % 10;
        intptr_t key = rng() % 40;
        // Inserting when the model is empty keeps the removal branch from running on nothing.
        if (op < 6 || model.empty()) {
            brtree_node_s *n = brtree__insert(t, W(key), W(next_value));
            ASSERT_NE(n, nullptr);
            model.emplace(key, next_value);
            // Values are never reused, so a value names exactly one node.
            nodes[next_value++] = n;
        } else if (op < 8) {
            /* remove a random existing (key, value) */
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            brtree_node_s *n = brtree__findNode(t, W(it->first), W(it->second));
            // findNode must return the very node insert gave back, so no removal has moved a
            // payload into another node.
            ASSERT_EQ(n, nodes[it->second]) << "step " << step << " key " << it->first;
            ASSERT_EQ(brtree__removeNode(t, n), 0);
            nodes.erase(it->second);
            model.erase(it);
        } else {
            auto r = model.equal_range(key);
            if (r.first == r.second) {
                ASSERT_EQ(brtree__remove(t, W(key), W(0)), BRERR_NOENT);
            } else {
                // multimap puts equal keys in insertion order, so r.first is the oldest of them,
                // the one the tree's remove is expected to take.
                ASSERT_EQ(brtree__remove(t, W(key), W(r.first->second)), 0);
                nodes.erase(r.first->second);
                model.erase(r.first);
            }
        }
        ASSERT_TRUE(RedBlackOk(t)) << "step " << step;
        ASSERT_EQ(brtree__count(t), (int)model.size());
        /* lower bound and find agree with the model */
        intptr_t probe = rng() % 42;
        auto lb = model.lower_bound(probe);
        brtree_node_s *tl = brtree__lowerBound(t, W(probe));
        if (lb == model.end()) {
            ASSERT_EQ(tl, nullptr);
        } else {
            ASSERT_NE(tl, nullptr);
            ASSERT_EQ(K(tl), lb->first);
            // The value is checked too: among equal keys the lower bound must be the earliest
            // inserted.
            ASSERT_EQ(reinterpret_cast<intptr_t>(tl->value), lb->second);
        }
        // Full forward and backward walks run every 50 steps only, as they cost a pass over the
        // tree.
        if (step % 50 == 0) {
            auto it = model.begin();
            for (brtree_node_s *n = brtree__first(t); n; n = brtree__next(n), ++it) {
                ASSERT_EQ(K(n), it->first);
                ASSERT_EQ(reinterpret_cast<intptr_t>(n->value), it->second);
                ASSERT_EQ(nodes[it->second], n);
            }
            auto rit = model.rbegin();
            for (brtree_node_s *n = brtree__last(t); n; n = brtree__prev(n), ++rit)
                ASSERT_EQ(reinterpret_cast<intptr_t>(n->value), rit->second);
        }
    }
    brtree__free(t);
}

TEST(BrTree, FixedPoolRunsOutAndRefills)
{
    brtree_node_s storage[4];
    brallocator_s pool;
    // The pool hands out only these four stack nodes.
    ASSERT_EQ(brallocator__initPool(&pool, storage, 4), 0);
    brtree_s t;
    ASSERT_EQ(brtree__init(&t, cmpIntptr, &pool), 0);
    brtree_node_s *n[4];
    for (int i = 0; i < 4; i++) {
        n[i] = brtree__insert(&t, W(i), nullptr);
        ASSERT_NE(n[i], nullptr);
        EXPECT_TRUE(n[i] >= storage && n[i] < storage + 4);
    }
    // With all four in use the insert returns null and the tree keeps its four nodes.
    EXPECT_EQ(brtree__insert(&t, W(9), nullptr), nullptr);
    EXPECT_EQ(brtree__count(&t), 4);
    EXPECT_TRUE(RedBlackOk(&t));
    brtree__removeNode(&t, n[2]);
    brtree_node_s *again = brtree__insert(&t, W(9), nullptr);
    // The node freed by removeNode is the one the next insert gets.
    EXPECT_EQ(again, n[2]);
    EXPECT_EQ(pool.alloc(&pool, sizeof(brtree_node_s) + 1), nullptr);
    // clear gives all four nodes back, so four inserts succeed again.
    brtree__clear(&t);
    for (int i = 0; i < 4; i++)
        EXPECT_NE(brtree__insert(&t, W(i), nullptr), nullptr);
    brtree__clear(&t);
}

TEST(BrCompare, Comparators)
{
    int64_t a = -5, b = 3;
    EXPECT_LT(brcmp__int64(&a, &b), 0);
    EXPECT_GT(brcmp__int64(&b, &a), 0);
    EXPECT_EQ(brcmp__int64(&a, &a), 0);
    // Bytes compare case-sensitively: 'B' (0x42) sorts before 'a' (0x61).
    EXPECT_EQ(brcmp__str("B", "a"), -1);
    EXPECT_EQ(brcmp__str("\xc3", "z"), 1); /* bytes compare unsigned */
    EXPECT_EQ(brcmp__str("x", "x"), 0);
    EXPECT_EQ(brcmp__strcase("ABC", "abc"), 0);
    EXPECT_LT(brcmp__strcase("abc", "ABD"), 0);
    uint32_t x[4] = {1, 2, 3, 4}, y[4] = {1, 2, 4, 0};
    // Words compare in order; the third pair, 3 against 4, decides.
    EXPECT_EQ(brcmp__id16(x, y), -1);
    EXPECT_EQ(brcmp__id16(y, x), 1);
    EXPECT_EQ(brcmp__id16(x, x), 0);
    EXPECT_EQ(brcmp__ptr(x, x + 1), -1);
}

/* ---- hash ---- */

TEST(BrHash, HashFunctions)
{
    EXPECT_EQ(brhash__hashString("a"), 'a');
    // The hash is h * 31 + c over the characters: "ab" gives 97 * 31 + 98 = 3105.
    EXPECT_EQ(brhash__hashString("ab"), 'a' * 31 + 'b');
    EXPECT_EQ(brhash__hashStringCase("AB"), brhash__hashString("ab"));
    // On this platform char is signed, so the single byte reads as -1 and the hash is -1.
    EXPECT_EQ(brhash__hashString("\xff"), -1); /* signed chars */
    int v = 77;
    EXPECT_EQ(brhash__hashInt(&v), 77);
    uint32_t id[4] = {1, 2, 3, 4};
    EXPECT_EQ(brhash__hashId16(id), 10);
}

/* The reference vectors of SipHash-2-4: key 00..0f, input 00..len-1. */
TEST(BrHash, KeyedHashIsSipHash24)
{
    const struct {
        size_t len;
        uint64_t want;
    } cases[] = {{0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},
                 {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
                 {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL}};
    uint8_t key[16], in[16];
    for (int i = 0; i < 16; i++)
        key[i] = in[i] = (uint8_t)i;
    for (const auto &c : cases)
        EXPECT_EQ(brhash__sip24(key, in, c.len), c.want) << c.len << " bytes";
    /* The process's own key is neither that one nor zero, and stays. */
    uint8_t zero[16] = {};
    uint64_t mine = brhash__keyed(in, sizeof in);
    EXPECT_NE(mine, brhash__sip24(key, in, sizeof in));
    EXPECT_NE(mine, brhash__sip24(zero, in, sizeof in));
    // A second call gives the same value, so the process's key stays fixed between calls.
    EXPECT_EQ(mine, brhash__keyed(in, sizeof in));
}

TEST(BrHash, NegativeHashLandsInValidBucketAndPutReplaces)
{
    brhash_s *h = nullptr;
    // Seven buckets; a negative hash must still map to one of them.
    ASSERT_EQ(brhash__newDefault(&h, brhash__hashString, brcmp__str, 7), 0);
    const char *neg = "\xe4\xb8\xad"; /* signed bytes give a negative hash */
    ASSERT_LT(brhash__hashString(neg), 0);
    ASSERT_EQ(brhash__put(h, const_cast<char *>(neg), W(1)), 0);
    // A different literal with equal text finds the entry through brcmp__str.
    EXPECT_EQ(brhash__get(h, "\xe4\xb8\xad"), W(1));
    std::string other = "\xe4\xb8\xad";
    ASSERT_EQ(brhash__put(h, other.data(), W(2)), 0);
    // Putting equal text replaces the entry instead of adding one.
    EXPECT_EQ(brhash__count(h), 1);
    void *k = nullptr, *val = nullptr;
    EXPECT_EQ(brhash__lookup(h, neg, &k, &val), 0);
    EXPECT_EQ(k, other.data()); /* the key word is replaced too */
    EXPECT_EQ(val, W(2));
    EXPECT_EQ(brhash__remove(h, "nope", &k, &val), BRERR_NOENT);
    EXPECT_EQ(brhash__remove(h, neg, &k, &val), 0);
    EXPECT_EQ(brhash__count(h), 0);
    brhash__free(h);
}

TEST(BrHash, InitRefusesNullAndFailingAllocatorLeavesTableAlone)
{
    brhash_node_s *array[3];
    brhash_s t;
    EXPECT_EQ(brhash__init(nullptr, brhash__hashPtr, nullptr, 3, array, nullptr), BRERR_FAULT);
    // A null bucket array is refused just as a null table is.
    EXPECT_EQ(brhash__init(&t, brhash__hashPtr, nullptr, 3, nullptr, nullptr), BRERR_FAULT);

    brtree_node_s storage[1];
    brallocator_s pool;
    brallocator__initPool(&pool, storage, 1);
    // The pool holds one node, so exactly one entry fits.
    ASSERT_EQ(brhash__init(&t, brhash__hashPtr, nullptr, 3, array, &pool), 0);
    EXPECT_EQ(brhash__put(&t, W(1), W(10)), 0);
    // The second new key needs a node the pool cannot give; the table keeps one entry and no trace
    // of key 2.
    EXPECT_EQ(brhash__put(&t, W(2), W(20)), BRERR_NOMEM);
    EXPECT_EQ(brhash__count(&t), 1);
    EXPECT_EQ(brhash__get(&t, W(2)), nullptr);
    EXPECT_EQ(brhash__put(&t, W(1), W(11)), 0); /* replace needs no node */
    EXPECT_EQ(brhash__get(&t, W(1)), W(11));
    brhash__free(&t);
    // free returned the only node, so the next alloc gets storage again.
    EXPECT_EQ(pool.alloc(&pool, 8), storage); /* node given back */
}

TEST(BrHash, RandomOperationsMatchMap)
{
    std::mt19937 rng(777);
    brhash_s *h = nullptr;
    // Keys run from -700000 to 875881, so the subtraction in this comparator stays within int.
    ASSERT_EQ(brhash__newDefault(&h, brhash__hashInt, [](const void *a, const void *b) {
        return *static_cast<const int *>(a) - *static_cast<const int *>(b);
    }, 13), 0);
    static int keys[200];
    for (int i = 0; i < 200; i++)
        keys[i] = i * 7919 - 700000; /* some negative */
    std::unordered_map<int, intptr_t> model;
    for (int step = 0; step < 5000; step++) {
        int i = rng() % 200;
        int op = rng() % 10;
        // Ops 0 to 4 put, 5 and 6 remove, 7 removes by predicate, 8 and 9 look up.
        if (op < 5) {
            intptr_t v = rng();
            ASSERT_EQ(brhash__put(h, &keys[i], W(v)), 0);
            model[keys[i]] = v;
        } else if (op < 7) {
            void *val = nullptr;
            // A null key out-pointer is accepted; only the value is read back.
            int rc = brhash__remove(h, &keys[i], nullptr, &val);
            auto it = model.find(keys[i]);
            if (it == model.end()) {
                ASSERT_EQ(rc, BRERR_NOENT);
            } else {
                ASSERT_EQ(rc, 0);
                ASSERT_EQ(val, W(it->second));
                model.erase(it);
            }
        } else if (op < 8) {
            int bound = rng() % 200;
            // Every entry for which the predicate returns non-zero is removed, and the count of
            // removals is returned.
            int removed = brhash__removeIf(h, [](void *k, void *, void *u) {
                return *static_cast<int *>(k) < *static_cast<int *>(u) ? 1 : 0;
            }, &keys[bound]);
            int expect = 0;
            for (auto it = model.begin(); it != model.end();) {
                if (it->first < keys[bound]) {
                    it = model.erase(it);
                    expect++;
                } else {
                    ++it;
                }
            }
            ASSERT_EQ(removed, expect);
        } else {
            // A copy of the key, at another address, so the lookup must go through the comparator.
            int probe = keys[i];
            void *val = nullptr;
            int rc = brhash__lookup(h, &probe, nullptr, &val);
            auto it = model.find(keys[i]);
            ASSERT_EQ(rc, it == model.end() ? BRERR_NOENT : 0);
            if (it != model.end()) {
                ASSERT_EQ(val, W(it->second));
            }
        }
        ASSERT_EQ(brhash__count(h), (int)model.size());
    }
    // A null predicate removes everything and returns how many entries there were.
    EXPECT_EQ(brhash__removeIf(h, nullptr, nullptr), (int)model.size());
    EXPECT_EQ(brhash__count(h), 0);
    brhash__free(h);
}

/* ---- cache ---- */

struct Removed {
    std::vector<std::string> keys;
    static void cb(brcache_s *, brcache_entry_s *e, void *u)
    {
        // Records removed keys in the order the cache reports them.
        static_cast<Removed *>(u)->keys.push_back(static_cast<const char *>(e->key));
    }
};

TEST(BrCache, FullCacheEvictsLeastRecentlyUsed)
{
    FakeClock clock;
    Removed removed;
    brcache_s *c = nullptr;
    // At most two entries; the user words 1, 2 and 3 are checked at the end by their sum, 6.
    ASSERT_EQ(brcache__newNoExpiry(&c, brcmp__str, 2, 1, 2, 3, Removed::cb, &removed), 0);
    LogCapture log(BRLOG_VERBOSE);
    brcache__add(c, const_cast<char *>("a"), W(1));
    brcache__add(c, const_cast<char *>("b"), W(2));
    /* with an unchanged clock, recency still follows the order of use */
    ASSERT_NE(brcache__find(c, "a"), nullptr);
    // a was just used, so b is the least recent and is evicted when the third entry goes past the
    // limit of two.
    brcache__add(c, const_cast<char *>("c"), W(3));
    EXPECT_EQ(removed.keys, std::vector<std::string>{"b"});
    EXPECT_TRUE(log.contains("BRCACHE|16|Cache Full (3) -- Killing Oldest Node"));
    EXPECT_EQ(brcache__count(c), 2);
    EXPECT_EQ(brcache__find(c, "b"), nullptr);
    // With b gone, the lower bound for "b" is the next key, "c".
    brcache_entry_s *lb = brcache__findLowerBound(c, "b");
    ASSERT_NE(lb, nullptr);
    EXPECT_STREQ(static_cast<const char *>(lb->key), "c");
    EXPECT_EQ(c->user1 + c->user2 + c->user3, 6u);
    brcache__free(c);
    // free reports each entry still held through the removal callback.
    EXPECT_EQ(removed.keys, (std::vector<std::string>{"b", "a", "c"}));
}

TEST(BrCache, EntriesOlderThanMaxAgeGoAtNextAdd)
{
    FakeClock clock(5000);
    Removed removed;
    brcache_s *c = nullptr;
    // Entries go when their last access is more than 1000 ticks before an add.
    ASSERT_EQ(brcache__new(&c, brcmp__str, 100, 0, 0, 0, Removed::cb, &removed, 1000), 0);
    brcache__add(c, const_cast<char *>("old"), nullptr);
    brcache__add(c, const_cast<char *>("kept"), nullptr);
    clock.advance(600);
    brcache__find(c, "kept");
    brcache_entry_s *e = brcache__find(c, "old");
    ASSERT_NE(e, nullptr);
    // find moved the access tick to 5600 and left the create tick at 5000.
    EXPECT_EQ(e->createTick, 5000);
    EXPECT_EQ(e->accessTick, 5600);
    brcache__add(c, const_cast<char *>("x"), nullptr);
    // Now 6600: 6600 - 1000 = 5600, and entries accessed at 5600 are not older than that, so
    // adding y removes nothing.
    clock.advance(1000); /* exactly the maximum age: not yet older */
    brcache__add(c, const_cast<char *>("y"), nullptr);
    EXPECT_TRUE(removed.keys.empty());
    clock.advance(1);
    LogCapture log(BRLOG_VERBOSE);
    brcache__add(c, const_cast<char *>("z"), nullptr);
    // At 6601 kept, old and x (all last accessed at 5600) are too old and go oldest-access first;
    // y and z remain.
    EXPECT_EQ(removed.keys, (std::vector<std::string>{"kept", "old", "x"}));
    EXPECT_TRUE(log.contains("Removing Old Node: 5600"));
    EXPECT_EQ(brcache__count(c), 2);
    brcache__free(c);
}

TEST(BrCache, EntryLinesAndDump)
{
    FakeClock clock;
    brcache_s *c = nullptr;
    ASSERT_EQ(brcache__newNoExpiry(&c, brcmp__str, 0, 0, 0, 0, nullptr, nullptr), 0);
    LogCapture log(BRLOG_DEBUG);
    brcache_entry_s *e = brcache__add(c, const_cast<char *>("k1"), nullptr);
    brcache__add(c, const_cast<char *>("k2"), nullptr);
    clock.advance(25);
    brcache__dump(c, "DUMPT", BRLOG_INFO);
    brcache__find(c, "k1");
    brcache__remove(c, e);
    char buf[128];
    auto lines = log.lines();
    // The bracket holds ticks since last access: 0 right after the add, 25 at the dump, and 0
    // again after the find refreshed k1.
    snprintf(buf, sizeof buf, "BRCACHE|17| + [+0] {%p} k1\n", (void *)e);
    EXPECT_TRUE(log.contains(buf)) << buf;
    snprintf(buf, sizeof buf, "DUMPT|8|   [+25] {%p} k1\n", (void *)e);
    EXPECT_TRUE(log.contains(buf)) << ::testing::PrintToString(lines);
    EXPECT_TRUE(log.contains("DUMPT|8| <DUMP>\n"));
    EXPECT_TRUE(log.contains("DUMPT|8| </DUMP>\n"));
    snprintf(buf, sizeof buf, "BRCACHE|18| ^ [+0] {%p} k1\n", (void *)e);
    EXPECT_TRUE(log.contains(buf));
    snprintf(buf, sizeof buf, "BRCACHE|17| - [+0] {%p} k1\n", (void *)e);
    EXPECT_TRUE(log.contains(buf));
    brcache__free(c);

    /* Non-string keys print as pointers. */
    brcache_s pc;
    ASSERT_EQ(brcache__init(&pc, brcmp__ptr, 0, 0, 0, 0, nullptr, nullptr, -1), 0);
    log.clear();
    brcache_entry_s *pe = brcache__add(&pc, W(0x1234), nullptr);
    snprintf(buf, sizeof buf, "BRCACHE|17| + [+0] {%p} %p\n", (void *)pe, W(0x1234));
    EXPECT_TRUE(log.contains(buf));
    // pc lives on the stack, so deinit releases its contents without freeing the struct.
    brcache__deinit(&pc);
}

/* A reference LRU: a list from least to most recent use, with expiry by the
 * last access tick. */
struct ModelCache {
    struct E {
        int key;
        int64_t tick;
        brcache_entry_s *entry;
        int seq; /* order of adding: equal keys sit in the key tree in this order */
    };
    std::list<E> order; /* oldest first */
    // Entry limit mirrored from the cache.
    size_t max;
    // Maximum age in ticks, mirrored from the cache.
    int64_t maxAge;
};

TEST(BrCache, RandomOperationsMatchReferenceLru)
{
    FakeClock clock(100000);
    std::mt19937 rng(4242);
    static int keys[30];
    for (int i = 0; i < 30; i++)
        keys[i] = i;
    struct RemovedEntries {
        std::vector<brcache_entry_s *> v;
    } removed;
    brcache_s *c = nullptr;
    ASSERT_EQ(brcache__new(&c, [](const void *a, const void *b) {
        return *static_cast<const int *>(a) - *static_cast<const int *>(b);
    }, 8, 0, 0, 0, [](brcache_s *, brcache_entry_s *e, void *u) {
        static_cast<RemovedEntries *>(u)->v.push_back(e);
    }, &removed, 500), 0);
    ModelCache m{{}, 8, 500};
    for (int step = 0; step < 4000; step++) {
        // Ops 0 to 2 advance the clock by up to 119 ticks, 3 to 5 add, 6 to 8 find, 9 removes a
        // random entry; adds never replace, so a key can appear more than once.
        int op = rng() % 10;
        int i = rng() % 30;
        if (op < 3) {
            clock.advance(rng() % 120);
        } else if (op < 6) {
            removed.v.clear();
            brcache_entry_s *e = brcache__add(c, &keys[i], nullptr);
            ASSERT_NE(e, nullptr);
            int64_t now = brtime__getTicks();
            m.order.push_back({i, now, e, step});
            std::vector<brcache_entry_s *> expect;
            // The over-limit eviction is expected first, then age expiry from the oldest access
            // on; the order matters because removed.v is compared exactly.
            if (m.order.size() > m.max) {
                expect.push_back(m.order.front().entry);
                m.order.pop_front();
            }
            while (!m.order.empty() && m.order.front().tick < now - m.maxAge) {
                expect.push_back(m.order.front().entry);
                m.order.pop_front();
            }
            ASSERT_EQ(removed.v, expect) << "step " << step;
        } else if (op < 9) {
            brcache_entry_s *e = brcache__find(c, &keys[i]);
            /* leftmost equal key in the key tree = the earliest added among equals */
            ModelCache::E *best = nullptr;
            for (auto &x : m.order) {
                if (x.key == i && (!best || x.seq < best->seq))
                    best = &x;
            }
            if (!best) {
                ASSERT_EQ(e, nullptr);
            } else {
                ASSERT_NE(e, nullptr);
                ASSERT_EQ(e, best->entry);
                auto it = std::find_if(m.order.begin(), m.order.end(),
                                       [&](const ModelCache::E &x) { return x.entry == e; });
                ASSERT_NE(it, m.order.end());
                ModelCache::E moved = *it;
                // A hit stamps the current tick and moves the entry to the most-recent end.
                moved.tick = brtime__getTicks();
                m.order.erase(it);
                m.order.push_back(moved);
            }
        } else if (!m.order.empty()) {
            auto it = m.order.begin();
            std::advance(it, rng() % m.order.size());
            removed.v.clear();
            ASSERT_EQ(brcache__remove(c, it->entry), 0);
            // Removing one entry calls the callback exactly once.
            ASSERT_EQ(removed.v.size(), 1u);
            m.order.erase(it);
        }
        ASSERT_EQ(brcache__count(c), (int)m.order.size());
        ASSERT_TRUE(RedBlackOk(c->keys));
        ASSERT_TRUE(RedBlackOk(c->times));
        /* the time tree lists entries exactly in the model's order */
        auto it = m.order.begin();
        // Walking the time tree in ascending order must list entries in the model's order; equal
        // ticks keep adding order, as equal tree keys do.
        for (brtree_node_s *n = brtree__first(c->times); n; n = brtree__next(n), ++it) {
            ASSERT_NE(it, m.order.end());
            ASSERT_EQ(n->value, it->entry);
            ASSERT_EQ(static_cast<brcache_entry_s *>(n->value)->accessTick, it->tick);
        }
    }
    removed.v.clear();
    brcache__clear(c);
    // clear reports every entry still held.
    EXPECT_EQ(removed.v.size(), m.order.size());
    EXPECT_EQ(brcache__count(c), 0);
    brcache__free(c);
}

} // namespace

namespace {

TEST(BrCacheDeathTest, TreeSizeMismatchStopsTheProcess)
{
    // The threadsafe style runs the death statement in a fresh run of the test program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An empty pattern matches any output, so only the end of the process is required; the key
    // tree gains a node the time tree lacks, and the remove then meets trees of different sizes.
    EXPECT_DEATH(
        {
            brcache_s *c = nullptr;
            brcache__newNoExpiry(&c, brcmp__ptr, 0, 0, 0, 0, nullptr, nullptr);
            brcache_entry_s *e = brcache__add(c, W(1), nullptr);
            brtree__insert(c->keys, W(2), nullptr); /* corrupt: key tree only */
            brcache__remove(c, e);
        },
        "");
}

} // namespace
