/*
 * Implements the LRU cache declared in core/brcache.h. Each entry is allocated once and linked
 * into two trees: keys, ordered by the caller's comparator, and times, ordered by the entry's own
 * accessTick field. brcache__add inserts into both trees, evicts the entry with the oldest access
 * when the count passes maxEntries, then drops entries older than maxAge. find and findLowerBound
 * make an entry the newest by re-inserting its time node. Every path that lets an entry go calls
 * onRemove before freeing it, and sanityCheck aborts when the two trees' counts differ.
 */
#include "core/brcache.h"

#include <stdlib.h>

#include "core/brlog.h"
#include "core/brthread.h"
#include "core/voobj.h"

#define TAG "BRCACHE"

// Both tree fields are set to NULL first, so the failure path frees only a tree that was made.
// Either tree failing answers BRERR_NOMEM and leaves keys NULL. The times tree compares the int64
// that each time node's key points at.
int brcache__init(brcache_s *cache, brcmp_fn compare, int maxEntries, uintptr_t user1,
                  uintptr_t user2, uintptr_t user3, brcache_remove_fn onRemove,
                  void *onRemoveUser, int64_t maxAge)
{
    if (!cache || !compare)
        return BRERR_INVAL;
    cache->keys = cache->times = nullptr;
    int rc = brtree__new(&cache->keys, compare);
    if (rc == 0)
        rc = brtree__new(&cache->times, brcmp__int64);
    if (rc < 0) {
        brtree__free(cache->keys);
        cache->keys = nullptr;
        return BRERR_NOMEM;
    }
    cache->compare = compare;
    cache->maxEntries = maxEntries;
    cache->user1 = user1;
    cache->user2 = user2;
    cache->user3 = user3;
    cache->onRemove = onRemove;
    cache->onRemoveUser = onRemoveUser;
    cache->maxAge = maxAge;
    return 0;
}

int brcache__new(brcache_s **out, brcmp_fn compare, int maxEntries, uintptr_t user1,
                 uintptr_t user2, uintptr_t user3, brcache_remove_fn onRemove,
                 void *onRemoveUser, int64_t maxAge)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    auto *c = static_cast<brcache_s *>(calloc(1, sizeof(brcache_s)));
    if (!c)
        return BRERR_NOMEM;
    int rc = brcache__init(c, compare, maxEntries, user1, user2, user3, onRemove, onRemoveUser,
                           maxAge);
    if (rc < 0) {
        free(c);
        return rc;
    }
    *out = c;
    return 0;
}

int brcache__newNoExpiry(brcache_s **out, brcmp_fn compare, int maxEntries, uintptr_t user1,
                         uintptr_t user2, uintptr_t user3, brcache_remove_fn onRemove,
                         void *onRemoveUser)
{
    // A maxAge of -1 makes expire return at once, so entries leave only by eviction, removal or
    // clear.
    return brcache__new(out, compare, maxEntries, user1, user2, user3, onRemove, onRemoveUser,
                        -1);
}

static void logEntry(brcache_s *c, char marker, brcache_entry_s *e, int level, const char *tag)
{
    if (!brlog__wouldLog(level))
        return;
    // The age shown is ticks since the last access. The key is printed as text only for the two
    // string comparators, and as a pointer otherwise.
    long long age = (long long)(brtime__getTicks() - e->accessTick);
    if (c->compare == brcmp__str || c->compare == brcmp__strcase)
        brlog(tag, level, " %c [+%lld] {%p} %s\n", marker, age, (void *)e,
              static_cast<const char *>(e->key));
    else
        brlog(tag, level, " %c [+%lld] {%p} %p\n", marker, age, (void *)e, e->key);
}

/* Both trees hold one node per entry; a difference means memory corruption
 * or a caller that touched the trees, and going on would free entries twice. */
static void sanityCheck(brcache_s *c)
{
    if (c->keys->count != c->times->count) {
        brlog(TAG, BRLOG_ERROR, "Tree Size Mismatch! %d != %d\n", c->keys->count,
              c->times->count);
        brabrt("_brcache__sanitycheck", __LINE__);
    }
}

static void unlinkAndFree(brcache_s *c, brcache_entry_s *e)
{
    logEntry(c, '-', e, BRLOG_VERBOSE2, TAG);
    // onRemove runs while the entry is still linked in both trees, so it may read every field; the
    // nodes go only after it returns.
    if (c->onRemove)
        c->onRemove(c, e, c->onRemoveUser);
    brtree__removeNode(c->keys, e->keyNode);
    brtree__removeNode(c->times, e->timeNode);
    free(e);
}

static void expire(brcache_s *c)
{
    if (c->maxAge <= 0)
        return;
    // Entries are taken from the oldest access upward, and the loop stops at the first entry that
    // is young enough. With maxAge 1000 and now 5000 the limit is 4000, so an entry last touched
    // at 3999 goes and one at 4000 stays.
    int64_t limit = brtime__getTicks() - c->maxAge;
    for (;;) {
        brtree_node_s *oldest = brtree__first(c->times);
        if (!oldest)
            break;
        auto *e = static_cast<brcache_entry_s *>(oldest->value);
        if (e->accessTick >= limit)
            break;
        brlog(TAG, BRLOG_VERBOSE, "Removing Old Node: %lld\n", (long long)e->accessTick);
        unlinkAndFree(c, e);
    }
}

brcache_entry_s *brcache__add(brcache_s *cache, void *key, void *value)
{
    if (!cache)
        return nullptr;
    auto *e = static_cast<brcache_entry_s *>(calloc(1, sizeof(brcache_entry_s)));
    if (!e)
        return nullptr;
    e->key = key;
    e->value = value;
    e->accessTick = e->createTick = brtime__getTicks();
    e->keyNode = brtree__insert(cache->keys, key, e);
    // The time node is keyed by the address of the entry's own accessTick. It is inserted only
    // when the key node exists, and a failure of either insert undoes the other.
    if (e->keyNode)
        e->timeNode = brtree__insert(cache->times, &e->accessTick, e);
    if (!e->keyNode || !e->timeNode) {
        if (e->keyNode)
            brtree__removeNode(cache->keys, e->keyNode);
        free(e);
        return nullptr;
    }
    logEntry(cache, '+', e, BRLOG_VERBOSE2, TAG);
    // No duplicate check is made, so an equal key adds a second entry that counts toward
    // maxEntries. With maxEntries 2, a third add evicts the entry with the oldest access.
    if (cache->maxEntries > 0 && cache->keys->count > cache->maxEntries) {
        brlog(TAG, BRLOG_VERBOSE, "Cache Full (%d) -- Killing Oldest Node\n", cache->keys->count);
        brtree_node_s *oldest = brtree__first(cache->times);
        unlinkAndFree(cache, static_cast<brcache_entry_s *>(oldest->value));
    }
    // Expiry runs only from add, so an idle cache keeps stale entries until the next add.
    expire(cache);
    sanityCheck(cache);
    return e;
}

static brcache_entry_s *touch(brcache_s *c, brtree_node_s *n)
{
    if (!n)
        return nullptr;
    auto *e = static_cast<brcache_entry_s *>(n->value);
    // The node leaves the tree before accessTick changes because the tree orders by that field;
    // changing it in place would leave the node out of order.
    brtree__removeNode(c->times, e->timeNode);
    e->accessTick = brtime__getTicks();
    /* A node was just freed, so the default allocator can give one back;
     * should it not, the entry leaves the cache rather than the trees
     * disagreeing. */
    e->timeNode = brtree__insert(c->times, &e->accessTick, e);
    if (!e->timeNode) {
        if (c->onRemove)
            c->onRemove(c, e, c->onRemoveUser);
        brtree__removeNode(c->keys, e->keyNode);
        free(e);
        return nullptr;
    }
    logEntry(c, '^', e, BRLOG_VERBOSE3, TAG);
    sanityCheck(c);
    return e;
}

brcache_entry_s *brcache__find(brcache_s *cache, const void *key)
{
    // NULL covers both a missing key and an entry that touch had to drop.
    return cache ? touch(cache, brtree__find(cache->keys, key)) : nullptr;
}

brcache_entry_s *brcache__findLowerBound(brcache_s *cache, const void *key)
{
    return cache ? touch(cache, brtree__lowerBound(cache->keys, key)) : nullptr;
}

int brcache__remove(brcache_s *cache, brcache_entry_s *entry)
{
    if (!cache || !entry)
        return BRERR_INVAL;
    unlinkAndFree(cache, entry);
    sanityCheck(cache);
    return 0;
}

static int clearEntry(brtree_s *, brtree_node_s *n, void *user)
{
    auto *c = static_cast<brcache_s *>(user);
    auto *e = static_cast<brcache_entry_s *>(n->value);
    if (c->onRemove)
        c->onRemove(c, e, c->onRemoveUser);
    free(e);
    return 0;
}

int brcache__clear(brcache_s *cache)
{
    if (!cache || !cache->keys)
        return BRERR_INVAL;
    // The keys tree is emptied first. The walk over times then reaches each entry once, calling
    // onRemove and freeing it, before that tree is emptied too.
    brtree__clear(cache->keys);
    brtree__walk(cache->times, BRTREE_ASCENDING, clearEntry, cache);
    brtree__clear(cache->times);
    return 0;
}

int brcache__count(const brcache_s *cache) { return cache ? brtree__count(cache->keys) : 0; }

int brcache__dump(brcache_s *cache, const char *tag, int level)
{
    if (!cache)
        return BRERR_INVAL;
    brlog(tag, level, " <DUMP>\n");
    for (brtree_node_s *n = brtree__first(cache->times); n; n = brtree__next(n))
        logEntry(cache, ' ', static_cast<brcache_entry_s *>(n->value), level, tag);
    brlog(tag, level, " </DUMP>\n");
    return 0;
}

int brcache__deinit(brcache_s *cache)
{
    if (!cache)
        return BRERR_INVAL;
    // brcache__clear rejects a NULL keys tree, so a cache that was already deinitialised skips it;
    // both fields end NULL.
    if (cache->keys)
        brcache__clear(cache);
    brtree__free(cache->keys);
    brtree__free(cache->times);
    cache->keys = cache->times = nullptr;
    return 0;
}

void brcache__free(brcache_s *cache)
{
    if (!cache)
        return;
    brcache__deinit(cache);
    free(cache);
}
