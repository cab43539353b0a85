/* Chained hash table of untyped key and value words.
 *
 * The bucket is the hash taken as unsigned 32-bit modulo the bucket count, so
 * negative hashes are fine. New nodes go to the head of their chain. Nothing
 * is locked. */
#ifndef CORE_BRHASH_H
#define CORE_BRHASH_H

#include <stddef.h>
#include <stdint.h>

#include "core/brlist.h"
#include "core/brtree.h"

typedef int32_t (*brhash_fn)(const void *key);

/* SipHash-2-4 of `len` bytes under a 16-byte key. */
uint64_t brhash__sip24(const uint8_t key[16], const void *data, size_t len);
/* brhash__sip24 under a key of the process's own, drawn from the kernel's
 * random source at the first call (thread-safe). For tables keyed by what
 * a peer chose (a service's file ids, names): without the key nobody can
 * pick inputs that share a bucket, so such a table cannot be made to
 * degrade into a list. */
uint64_t brhash__keyed(const void *data, size_t len);

int32_t brhash__hashString(const void *key);     /* h = c0; h = h*31 + c over signed chars */
int32_t brhash__hashStringCase(const void *key); /* the same over lower-cased characters */
int32_t brhash__hashPtr(const void *key);        /* the key word itself */
int32_t brhash__hashInt(const void *key);        /* the int the key points to */
int32_t brhash__hashId16(const void *key);       /* sum of the four 32-bit words */

struct brhash_node_s {
    void *value;
    brhash_node_s *next;
    void *key;
};

struct brhash_s {
    int buckets;
    brhash_node_s **table;
    brhash_fn hash;
    brcmp_fn compare; /* 0 = equal; NULL compares the key words themselves */
    brallocator_s *allocator;
    int ownsBlock; /* header and buckets were malloc'ed together by brhash__new */
};

/* BRERR_INVAL for fewer than one bucket, BRERR_NOMEM when memory runs out. The header and
 * the bucket array are one heap block; nodes come from `allocator` (NULL:
 * the default table). */
int brhash__new(brhash_s **out, brhash_fn hash, brcmp_fn compare, int buckets,
                brallocator_s *allocator);
int brhash__newDefault(brhash_s **out, brhash_fn hash, brcmp_fn compare, int buckets);
/* Caller memory: `array` holds `buckets` pointers. BRERR_FAULT on a NULL table or
 * array. */
int brhash__init(brhash_s *table, brhash_fn hash, brcmp_fn compare, int buckets,
                 brhash_node_s **array, brallocator_s *allocator);
void brhash__free(brhash_s *table);
int brhash__clear(brhash_s *table);
int brhash__count(const brhash_s *table);

/* Insert, or replace the key and value of an equal key (no new node). BRERR_NOMEM
 * when the allocator fails; the table is then unchanged. */
int brhash__put(brhash_s *table, void *key, void *value);
void *brhash__get(const brhash_s *table, const void *key);
/* 0 with the stored key and value (either out may be NULL), or BRERR_NOENT. */
int brhash__lookup(const brhash_s *table, const void *key, void **outKey, void **outValue);
int brhash__remove(brhash_s *table, const void *key, void **outKey, void **outValue);
/* Removes every entry for which fn answers non-zero (all with a NULL fn);
 * answers the number removed. */
typedef int (*brhash_pred_fn)(void *key, void *value, void *user);
int brhash__removeIf(brhash_s *table, brhash_pred_fn fn, void *user);

#endif
