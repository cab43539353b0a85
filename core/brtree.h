/* Red-black tree of untyped key and value words that allows equal keys, the
 * comparators offered with the containers, and the fixed node pool.
 *
 * A key equal to existing ones is placed to their right, so an in-order walk
 * yields equal keys in insertion order. Removal relinks nodes rather than
 * moving keys between them, so a node pointer stays valid (and keeps its key
 * and value) until that very node is removed. Nothing is locked.
 *
 * Prefixes: brallocator__, brcmp__. */
#ifndef CORE_BRTREE_H
#define CORE_BRTREE_H

#include <stdint.h>

#include "core/brlist.h"

/* Comparator of two key words: <0, 0, >0. */
typedef int (*brcmp_fn)(const void *a, const void *b);

int brcmp__ptr(const void *a, const void *b);      /* by address */
int brcmp__int64(const void *a, const void *b);    /* *(int64_t *) signed */
int brcmp__id16(const void *a, const void *b);     /* 16 bytes as four uint32; -1, 0, 1 */
int brcmp__str(const void *a, const void *b);      /* bytes as unsigned; -1, 0, 1 */
int brcmp__strcase(const void *a, const void *b);  /* strcasecmp */

struct brtree_node_s {
    void *key;
    void *value;
    brtree_node_s *left;
    brtree_node_s *right;
    brtree_node_s *parent;
    int red;
};

struct brtree_s {
    brtree_node_s *root;
    brcmp_fn compare;
    int count;
    brallocator_s *allocator;
};

/* Headers made by new/newWithAllocator come from the allocator and are given
 * back by brtree__free; brtree__init sets up caller memory (empty with
 * brtree__clear). BRERR_FAULT on a NULL tree, BRERR_NOMEM when memory runs out. */
int brtree__new(brtree_s **out, brcmp_fn compare);
int brtree__newWithAllocator(brtree_s **out, brcmp_fn compare, brallocator_s *allocator);
int brtree__init(brtree_s *tree, brcmp_fn compare, brallocator_s *allocator);
void brtree__free(brtree_s *tree);
/* Frees every node; the tree stays usable. Keys and values are the caller's. */
int brtree__clear(brtree_s *tree);
int brtree__count(const brtree_s *tree);

brtree_node_s *brtree__first(const brtree_s *tree);
brtree_node_s *brtree__last(const brtree_s *tree);
brtree_node_s *brtree__next(const brtree_node_s *node);
brtree_node_s *brtree__prev(const brtree_node_s *node);

/* Leftmost node whose key is not less than `key`, or NULL. */
brtree_node_s *brtree__lowerBound(const brtree_s *tree, const void *key);
/* Leftmost node with an equal key, or NULL. */
brtree_node_s *brtree__find(const brtree_s *tree, const void *key);
/* Among the nodes with an equal key, the first that holds `value`. */
brtree_node_s *brtree__findNode(const brtree_s *tree, const void *key, const void *value);

/* The new node, or NULL when the allocator fails (the tree is unchanged). */
brtree_node_s *brtree__insert(brtree_s *tree, void *key, void *value);
/* Unlinks and frees the node. */
int brtree__removeNode(brtree_s *tree, brtree_node_s *node);
/* Removes the node found by findNode; BRERR_NOENT when there is none. */
int brtree__remove(brtree_s *tree, const void *key, const void *value);

/* Walks. The callback answers 0 to go on; any other value stops the walk and
 * is returned. In-order walks read the following node before the callback
 * runs, so the callback may remove the node it is given; post-order walks
 * let it free the node outright (children are visited first). */
typedef int (*brtree_walk_fn)(brtree_s *tree, brtree_node_s *node, void *user);
enum { BRTREE_ASCENDING = 0, BRTREE_DESCENDING = 1 };
int brtree__walk(brtree_s *tree, int direction, brtree_walk_fn fn, void *user);
int brtree__walkFrom(brtree_s *tree, brtree_node_s *from, int direction, brtree_walk_fn fn,
                     void *user);

/* Fixed pool of `count` tree-sized nodes in caller memory, threaded into a
 * free list through the nodes' parent slot; `context` holds the list head.
 * alloc answers NULL when every node is taken (or for a request larger than
 * a tree node); free pushes the node back. The tree header itself belongs in
 * caller memory (brtree__init). */
int brallocator__initPool(brallocator_s *table, brtree_node_s *nodes, int count);

#endif
