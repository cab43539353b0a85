/* Doubly-linked list of untyped words, and the node allocator table that
 * every C container of the runtime takes its nodes from.
 *
 * Nothing here is locked: the owner of a container serialises access. */
#ifndef CORE_BRLIST_H
#define CORE_BRLIST_H

#include <stddef.h>
#include <stdint.h>

/* Node allocator table. `alloc` answers a block of at least `size` bytes or
 * NULL; `free` gives a block back (it may do nothing, as over a string arena
 * whose memory dies all at once). `context` is the table owner's word. */
struct brallocator_s {
    void *(*alloc)(brallocator_s *table, uintptr_t size);
    void (*free)(brallocator_s *table, void *node);
    uintptr_t context;
};

/* The default table: malloc and free. Shared, never changed. */
brallocator_s *brallocator__default(void);

struct brlist_node_s {
    void *value;
    brlist_node_s *next;
    brlist_node_s *prev;
};

struct brlist_s {
    brlist_node_s *head;
    brlist_node_s *tail;
    int count;
    brallocator_s *allocator;
};

/* Headers made by new/newWithAllocator come from the list's allocator and
 * are given back by brlist__free. A header in caller memory is set up with
 * brlist__init and emptied with brlist__clear. BRERR_NOMEM when memory runs out. */
int brlist__new(brlist_s **out);
int brlist__newWithAllocator(brlist_s **out, brallocator_s *allocator);
int brlist__init(brlist_s *list, brallocator_s *allocator);
void brlist__free(brlist_s *list);
/* Frees every node; the values are the caller's. */
int brlist__clear(brlist_s *list);
int brlist__count(const brlist_s *list);

/* Insertions answer the new node, NULL when the allocator fails (the list is
 * then unchanged). A NULL `node` in insertAfter/insertBefore appends. */
brlist_node_s *brlist__append(brlist_s *list, void *value);
brlist_node_s *brlist__prepend(brlist_s *list, void *value);
brlist_node_s *brlist__insertAfter(brlist_s *list, brlist_node_s *node, void *value);
brlist_node_s *brlist__insertBefore(brlist_s *list, brlist_node_s *node, void *value);

/* Unlinks and frees the node. */
int brlist__removeNode(brlist_s *list, brlist_node_s *node);
/* Removes the first node holding `value`; BRERR_NOENT when there is none. */
int brlist__remove(brlist_s *list, void *value);
/* The head's value, its node freed; NULL when the list is empty. */
void *brlist__popFront(brlist_s *list);

/* First node whose value matches: match(key, value) == 0, or the same
 * pointer when match is NULL. */
typedef int (*brlist_match_fn)(const void *key, const void *value);
brlist_node_s *brlist__find(brlist_s *list, const void *key, brlist_match_fn match);

#endif
