/*
 * Implements a doubly linked list of value pointers whose nodes, and for heap lists the header
 * too, come from a pluggable allocator that defaults to malloc and free. Every insertion goes
 * through insertAfter or insertBefore, which keep head, tail and count consistent. Removal unlinks
 * a node and returns it to the same allocator. Lookups compare values by pointer unless a match
 * function is given.
 */
#include "core/brlist.h"

#include <stdlib.h>

#include "core/voobj.h"

// A zero-byte request still asks malloc for one byte.
static void *heapAlloc(brallocator_s *, uintptr_t size) { return malloc(size ? size : 1); }
static void heapFree(brallocator_s *, void *node) { free(node); }

static brallocator_s g_defaultAllocator = {heapAlloc, heapFree, 0};

brallocator_s *brallocator__default(void) { return &g_defaultAllocator; }

int brlist__init(brlist_s *list, brallocator_s *allocator)
{
    if (!list)
        return BRERR_FAULT;
    list->head = list->tail = nullptr;
    list->count = 0;
    // The allocator is stored in the list, so every later node allocation and free uses the same
    // one.
    list->allocator = allocator ? allocator : brallocator__default();
    return 0;
}

int brlist__newWithAllocator(brlist_s **out, brallocator_s *allocator)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    if (!allocator)
        allocator = brallocator__default();
    // The header itself comes from the chosen allocator; brlist__free hands it back there.
    auto *list = static_cast<brlist_s *>(allocator->alloc(allocator, sizeof(brlist_s)));
    if (!list)
        return BRERR_NOMEM;
    brlist__init(list, allocator);
    *out = list;
    return 0;
}

int brlist__new(brlist_s **out) { return brlist__newWithAllocator(out, nullptr); }

void brlist__free(brlist_s *list)
{
    if (!list)
        return;
    brlist__clear(list);
    // The header is released to the list's own allocator, matching brlist__newWithAllocator.
    brallocator_s *a = list->allocator;
    a->free(a, list);
}

int brlist__clear(brlist_s *list)
{
    if (!list)
        return BRERR_INVAL;
    brlist_node_s *n = list->head;
    while (n) {
        brlist_node_s *next = n->next;
        list->allocator->free(list->allocator, n);
        n = next;
    }
    list->head = list->tail = nullptr;
    list->count = 0;
    return 0;
}

int brlist__count(const brlist_s *list) { return list ? list->count : 0; }

static brlist_node_s *newNode(brlist_s *list, void *value)
{
    auto *n = static_cast<brlist_node_s *>(
        list->allocator->alloc(list->allocator, sizeof(brlist_node_s)));
    if (n) {
        n->value = value;
        n->next = n->prev = nullptr;
    }
    return n;
}

brlist_node_s *brlist__insertAfter(brlist_s *list, brlist_node_s *node, void *value)
{
    if (!list)
        return nullptr;
    // A NULL node means after the tail; on an empty list the tail is NULL too, and the new node
    // becomes the head.
    if (!node)
        node = list->tail;
    brlist_node_s *n = newNode(list, value);
    if (!n)
        return nullptr;
    n->prev = node;
    // With no node to follow, the new node precedes the current head, which is NULL whenever this
    // branch is reached.
    n->next = node ? node->next : list->head;
    if (n->next)
        n->next->prev = n;
    else
        list->tail = n;
    if (node)
        node->next = n;
    else
        list->head = n;
    list->count++;
    return n;
}

brlist_node_s *brlist__insertBefore(brlist_s *list, brlist_node_s *node, void *value)
{
    if (!list)
        return nullptr;
    // A NULL node inserts at the end, the same as append.
    if (!node)
        return brlist__insertAfter(list, list->tail, value);
    brlist_node_s *n = newNode(list, value);
    if (!n)
        return nullptr;
    n->next = node;
    n->prev = node->prev;
    if (n->prev)
        n->prev->next = n;
    else
        list->head = n;
    node->prev = n;
    list->count++;
    return n;
}

brlist_node_s *brlist__append(brlist_s *list, void *value)
{
    return list ? brlist__insertAfter(list, list->tail, value) : nullptr;
}

brlist_node_s *brlist__prepend(brlist_s *list, void *value)
{
    if (!list)
        return nullptr;
    // On a non-empty list, insertAfter with NULL would append at the tail, so the head is inserted
    // before instead.
    return list->head ? brlist__insertBefore(list, list->head, value)
                      : brlist__insertAfter(list, nullptr, value);
}

int brlist__removeNode(brlist_s *list, brlist_node_s *node)
{
    if (!list || !node)
        return BRERR_INVAL;
    if (node->prev)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    list->count--;
    list->allocator->free(list->allocator, node);
    return 0;
}

int brlist__remove(brlist_s *list, void *value)
{
    // Removes only the first node whose value pointer equals value.
    brlist_node_s *n = brlist__find(list, value, nullptr);
    if (!n)
        return BRERR_NOENT;
    return brlist__removeNode(list, n);
}

void *brlist__popFront(brlist_s *list)
{
    if (!list || !list->head)
        return nullptr;
    // The value is read before its node is freed.
    void *v = list->head->value;
    brlist__removeNode(list, list->head);
    return v;
}

brlist_node_s *brlist__find(brlist_s *list, const void *key, brlist_match_fn match)
{
    if (!list)
        return nullptr;
    for (brlist_node_s *n = list->head; n; n = n->next) {
        // match receives the key first and reports equality with 0; without it, value pointers are
        // compared.
        if (match ? match(key, n->value) == 0 : n->value == key)
            return n;
    }
    return nullptr;
}
