/* LRU cache built from two red-black trees: entries by key (the caller's
 * comparator) and by last access tick. Adding beyond the maximum evicts the
 * least recently used entry; with a maximum age, entries not found or added
 * within that many milliseconds are dropped at the next add. Ticks come from
 * brtime__getTicks. Nothing is locked (callers lock).
 *
 * Who uses it: no program of the tree yet; it is the runtime's fourth
 * container beside the list, tree and hash table, for a component that
 * caches lookups, and its tests drive it on its own. */
#ifndef CORE_BRCACHE_H
#define CORE_BRCACHE_H

#include <stdint.h>

#include "core/brtree.h"

struct brcache_s;

struct brcache_entry_s {
    void *key;
    void *value;
    int64_t accessTick;
    int64_t createTick;
    brtree_node_s *keyNode;
    brtree_node_s *timeNode;
};

/* Called for every entry the cache lets go (remove, eviction, expiry,
 * clear), before the entry is freed. */
typedef void (*brcache_remove_fn)(brcache_s *cache, brcache_entry_s *entry, void *user);

struct brcache_s {
    brtree_s *keys;
    brtree_s *times;
    brcmp_fn compare;
    int maxEntries; /* <= 0: no limit */
    uintptr_t user1, user2, user3; /* the creator's words; never read here */
    brcache_remove_fn onRemove;
    void *onRemoveUser;
    int64_t maxAge; /* ms; <= 0: no expiry */
};

int brcache__init(brcache_s *cache, brcmp_fn compare, int maxEntries, uintptr_t user1,
                  uintptr_t user2, uintptr_t user3, brcache_remove_fn onRemove,
                  void *onRemoveUser, int64_t maxAge);
int brcache__new(brcache_s **out, brcmp_fn compare, int maxEntries, uintptr_t user1,
                 uintptr_t user2, uintptr_t user3, brcache_remove_fn onRemove,
                 void *onRemoveUser, int64_t maxAge);
int brcache__newNoExpiry(brcache_s **out, brcmp_fn compare, int maxEntries, uintptr_t user1,
                         uintptr_t user2, uintptr_t user3, brcache_remove_fn onRemove,
                         void *onRemoveUser);

/* Adds without looking for an equal key. The entry stays valid until it is
 * removed, evicted, expired or cleared; NULL when memory runs out. */
brcache_entry_s *brcache__add(brcache_s *cache, void *key, void *value);
/* Entry with an equal key (or the lower bound), made the most recent. */
brcache_entry_s *brcache__find(brcache_s *cache, const void *key);
brcache_entry_s *brcache__findLowerBound(brcache_s *cache, const void *key);
int brcache__remove(brcache_s *cache, brcache_entry_s *entry);
int brcache__clear(brcache_s *cache);
int brcache__count(const brcache_s *cache);
/* Logs every entry from the oldest access to the newest. */
int brcache__dump(brcache_s *cache, const char *tag, int level);
/* Clears and frees the trees (for brcache__init'ed caches). */
int brcache__deinit(brcache_s *cache);
void brcache__free(brcache_s *cache);

#endif
