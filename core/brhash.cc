/*
 * Provides a chained hash table of untyped key and value pointers, plus the hash functions tables
 * are built with. A table is a header and an array of bucket heads, placed either in caller memory
 * by brhash__init or in one malloc'ed block by brhash__new, while nodes come from the table's
 * allocator. put, lookup, remove and removeIf all pick a bucket with the table's hash and walk its
 * chain with the table's compare. A key must therefore hash and compare the same way on every
 * call. brhash__keyed gives a SipHash-2-4 digest under a per-process key.
 */
#include "core/brhash.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "core/voobj.h"

namespace {

// Callers pass rotation counts between 13 and 32, so neither shift reaches 64.
inline uint64_t rotl(uint64_t x, int b)
{
    return (x << b) | (x >> (64 - b));
}

// One SipHash round mixing the four state words in place; compression runs two per block and
// finalization four.
inline void sipRound(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3)
{
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

// Assembles eight bytes as a little-endian word, whatever the host byte order, so digests agree
// across machines.
inline uint64_t le64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

/* The process's key. getrandom does not fail for 16 bytes once the pool
 * is ready; should it, the clock and the process id still make the key
 * differ between runs, which is all a table's spread needs. */
struct ProcessKey {
    uint8_t bytes[16];
    ProcessKey()
    {
        // A short or failed read falls through to the clock-based key below.
        if (getrandom(bytes, sizeof bytes, 0) == (ssize_t)sizeof bytes)
            return;
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        // The fallback mixes wall-clock time, process id and this object's address into the two
        // key words.
        uint64_t k[2] = {(uint64_t)ts.tv_nsec * 0x9e3779b97f4a7c15ULL ^ (uint64_t)ts.tv_sec,
                         ((uint64_t)getpid() << 32) ^ (uint64_t)(uintptr_t)this};
        memcpy(bytes, k, sizeof bytes);
    }
};

} // namespace

uint64_t brhash__sip24(const uint8_t key[16], const void *data, size_t len)
{
    const uint8_t *in = static_cast<const uint8_t *>(data);
    // The 16-byte key splits into two little-endian halves, each XORed into two of the four
    // starting state words.
    uint64_t k0 = le64(key), k1 = le64(key + 8);
    uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
    uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
    uint64_t v3 = 0x7465646279746573ULL ^ k1;
    // Whole 8-byte blocks first: len 13 gives whole 8, and one block is compressed.
    size_t whole = len & ~(size_t)7;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = le64(in + i);
        v3 ^= m;
        sipRound(v0, v1, v2, v3);
        sipRound(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The final word carries the length's low byte in its top byte and the 0 to 7 leftover bytes
    // below. For len 13, bytes 8 to 12 fill bits 0 to 39.
    uint64_t last = (uint64_t)len << 56;
    for (size_t i = 0; i < (len & 7); i++)
        last |= (uint64_t)in[whole + i] << (8 * i);
    v3 ^= last;
    sipRound(v0, v1, v2, v3);
    sipRound(v0, v1, v2, v3);
    v0 ^= last;
    // The 0xff XOR marks finalization before the four closing rounds.
    v2 ^= 0xff;
    for (int i = 0; i < 4; i++)
        sipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t brhash__keyed(const void *data, size_t len)
{
    // A function-local static, so the key is made once, at the first call, and shared by every
    // later one.
    static const ProcessKey key;
    return brhash__sip24(key.bytes, data, len);
}

int32_t brhash__hashString(const void *key)
{
    const signed char *s = static_cast<const signed char *>(key);
    if (!s || !*s)
        return 0;
    // The first character seeds h instead of being multiplied in. Arithmetic is unsigned, so
    // overflow wraps: "ab" gives 97*31+98 = 3105.
    uint32_t h = (uint32_t)(int32_t)*s++;
    for (; *s; s++)
        h = h * 31u + (uint32_t)(int32_t)*s;
    return (int32_t)h;
}

int32_t brhash__hashStringCase(const void *key)
{
    const signed char *s = static_cast<const signed char *>(key);
    if (!s || !*s)
        return 0;
    // Lower-casing goes through unsigned char, as tolower requires, then back to signed so the
    // sums match brhash__hashString on lower-case text.
    uint32_t h = (uint32_t)(int32_t)(signed char)tolower((unsigned char)*s++);
    for (; *s; s++)
        h = h * 31u + (uint32_t)(int32_t)(signed char)tolower((unsigned char)*s);
    return (int32_t)h;
}

// Keeps only the pointer's low 32 bits.
int32_t brhash__hashPtr(const void *key) { return (int32_t)(uint32_t)(uintptr_t)key; }

// A NULL key hashes to 0 instead of being dereferenced.
int32_t brhash__hashInt(const void *key) { return key ? *static_cast<const int32_t *>(key) : 0; }

int32_t brhash__hashId16(const void *key)
{
    if (!key)
        return 0;
    uint32_t w[4];
    // memcpy avoids assuming the key is aligned for 32-bit reads.
    memcpy(w, key, sizeof w);
    return (int32_t)(w[0] + w[1] + w[2] + w[3]);
}

int brhash__init(brhash_s *table, brhash_fn hash, brcmp_fn compare, int buckets,
                 brhash_node_s **array, brallocator_s *allocator)
{
    if (!table || !array)
        return BRERR_FAULT;
    if (buckets < 1 || !hash)
        return BRERR_INVAL;
    table->buckets = buckets;
    table->table = array;
    // Every bucket starts empty; any old contents of array are overwritten without being freed.
    memset(array, 0, sizeof(*array) * (size_t)buckets);
    table->hash = hash;
    table->compare = compare;
    // ownsBlock starts 0 here; only brhash__new sets it, after allocating the header and buckets
    // together.
    table->allocator = allocator ? allocator : brallocator__default();
    table->ownsBlock = 0;
    return 0;
}

int brhash__new(brhash_s **out, brhash_fn hash, brcmp_fn compare, int buckets,
                brallocator_s *allocator)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    // Bucket counts run from 1 to 2^24, which keeps the single block's size computation small.
    if (buckets < 1 || buckets > (1 << 24) || !hash)
        return BRERR_INVAL;
    void *block = malloc(sizeof(brhash_s) + sizeof(brhash_node_s *) * (size_t)buckets);
    if (!block)
        return BRERR_NOMEM;
    auto *t = static_cast<brhash_s *>(block);
    // The bucket array sits directly after the header in the same block, so one free releases
    // both.
    auto **array = reinterpret_cast<brhash_node_s **>(t + 1);
    brhash__init(t, hash, compare, buckets, array, allocator);
    t->ownsBlock = 1;
    *out = t;
    return 0;
}

int brhash__newDefault(brhash_s **out, brhash_fn hash, brcmp_fn compare, int buckets)
{
    return brhash__new(out, hash, compare, buckets, nullptr);
}

void brhash__free(brhash_s *table)
{
    if (!table)
        return;
    brhash__clear(table);
    // Nodes are always freed through clear; the header is freed only when it came from
    // brhash__new.
    if (table->ownsBlock)
        free(table);
}

int brhash__clear(brhash_s *table)
{
    if (!table)
        return BRERR_INVAL;
    brhash__removeIf(table, nullptr, nullptr);
    return 0;
}

int brhash__count(const brhash_s *table)
{
    if (!table)
        return 0;
    int n = 0;
    // Counts by walking every chain, since no running count is kept.
    for (int i = 0; i < table->buckets; i++)
        for (brhash_node_s *e = table->table[i]; e; e = e->next)
            n++;
    return n;
}

static inline brhash_node_s **bucketOf(const brhash_s *t, const void *key)
{
    uint32_t h = (uint32_t)t->hash(key);
    // Casting to unsigned before the modulo keeps a negative hash from giving a negative index.
    return &t->table[h % (uint32_t)t->buckets];
}

static inline bool keysEqual(const brhash_s *t, const void *a, const void *b)
{
    return t->compare ? t->compare(a, b) == 0 : a == b;
}

int brhash__put(brhash_s *table, void *key, void *value)
{
    if (!table)
        return BRERR_INVAL;
    brhash_node_s **head = bucketOf(table, key);
    // An equal key replaces both stored words in place, so the table never holds two equal keys.
    for (brhash_node_s *e = *head; e; e = e->next) {
        if (keysEqual(table, e->key, key)) {
            e->key = key;
            e->value = value;
            return 0;
        }
    }
    auto *n = static_cast<brhash_node_s *>(
        table->allocator->alloc(table->allocator, sizeof(brhash_node_s)));
    if (!n)
        return BRERR_NOMEM;
    n->key = key;
    n->value = value;
    // New nodes go to the head of their chain.
    n->next = *head;
    *head = n;
    return 0;
}

int brhash__lookup(const brhash_s *table, const void *key, void **outKey, void **outValue)
{
    if (!table)
        return BRERR_INVAL;
    for (brhash_node_s *e = *bucketOf(table, key); e; e = e->next) {
        if (keysEqual(table, e->key, key)) {
            if (outKey)
                *outKey = e->key;
            if (outValue)
                *outValue = e->value;
            return 0;
        }
    }
    return BRERR_NOENT;
}

void *brhash__get(const brhash_s *table, const void *key)
{
    void *v = nullptr;
    // A stored NULL value and a missing key both return NULL; use lookup to tell them apart.
    return brhash__lookup(table, key, nullptr, &v) == 0 ? v : nullptr;
}

int brhash__remove(brhash_s *table, const void *key, void **outKey, void **outValue)
{
    if (!table)
        return BRERR_INVAL;
    // link addresses the pointer that leads to the node, so unlinking works the same at a chain's
    // head and in its middle.
    for (brhash_node_s **link = bucketOf(table, key); *link; link = &(*link)->next) {
        brhash_node_s *e = *link;
        if (keysEqual(table, e->key, key)) {
            *link = e->next;
            if (outKey)
                *outKey = e->key;
            if (outValue)
                *outValue = e->value;
            table->allocator->free(table->allocator, e);
            return 0;
        }
    }
    return BRERR_NOENT;
}

int brhash__removeIf(brhash_s *table, brhash_pred_fn fn, void *user)
{
    if (!table)
        return BRERR_INVAL;
    int removed = 0;
    for (int i = 0; i < table->buckets; i++) {
        brhash_node_s **link = &table->table[i];
        while (*link) {
            brhash_node_s *e = *link;
            // The node is unlinked before it is freed, and link stays put so the successor is
            // tested next.
            if (!fn || fn(e->key, e->value, user)) {
                *link = e->next;
                table->allocator->free(table->allocator, e);
                removed++;
            } else {
                link = &e->next;
            }
        }
    }
    return removed;
}
