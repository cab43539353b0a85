/* String arena: a bump allocator for the small pieces of a value tree (map
 * keys, string values, entries, tree and list nodes). Pieces are never given
 * back one by one; everything goes when the arena is flushed or destroyed.
 *
 * The maps of one tree share an arena through its own count (saupref,
 * sadnref). Allocation is not locked: one tree is built by one thread at a
 * time; only the count is interlocked. */
#ifndef CORE_VOSTRINGALLOCATOR_H
#define CORE_VOSTRINGALLOCATOR_H

#include "core/brlist.h"
#include "core/brtree.h"

class VoStringAllocator {
public:
    /* A first buffer of initialSize bytes when that is not 0; growthSize 0
     * means the arena never grows. */
    VoStringAllocator(int initialSize, int growthSize);
    /* Over the caller's buffer; never grows. The buffer (a heap block) is
     * freed on destroy unless flag VOSA_NOFREE is set. */
    VoStringAllocator(void *buffer, int size, unsigned flags);

    virtual int saupref();
    /* At zero the arena is destroyed and deleted. */
    virtual int sadnref();
    virtual ~VoStringAllocator();

    /* An 8-byte aligned block of `size` bytes; NULL for size < 1, when a
     * fixed arena is full, or when memory runs out. */
    void *alloc(int size);
    /* Copies `length` bytes (-1: up to the terminator) and a terminator. */
    char *allocString(const char *text, int length);
    /* Frees every earlier buffer and restarts at the start of the current
     * one: 0. While the arena is shared (count above 1) other owners still
     * use its blocks, so nothing is freed or reused and the answer is BRERR_BUSY. */
    int flush();
    /* Bytes of every buffer the arena holds. */
    int totalSize();
    int refCount();

protected:
    void freeBuffers();

    int refs_ = 1;
    bool freeOnDestroy_ = true;
    char *buffer_ = nullptr;
    char *next_ = nullptr;
    int bufferSize_ = 0;
    int growthSize_ = 0;
    int totalSize_ = 0;
    brlist_s earlier_; /* full buffers, default allocator */
    int buffers_ = 0;
};

#define VOSA_NOFREE 0x1u

/* The arena over a caller's buffer (often on the stack). It must never be
 * counted: saupref and sadnref log and stop the process. */
class VoStringAllocatorOnStack : public VoStringAllocator {
public:
    VoStringAllocatorOnStack(void *buffer, int size, unsigned flags)
        : VoStringAllocator(buffer, size, flags)
    {
    }
    int saupref() override;
    int sadnref() override;
};

/* Fills `table` as a node allocator over the arena: nodes come zeroed from
 * the arena and are never freed one by one. */
void VoStringAllocator__initNodeTable(brallocator_s *table, VoStringAllocator *arena);

/* A list, or a red-black tree with zeroed nodes, whose header, node
 * allocator table and nodes all live in the arena: removing a node returns
 * no memory, and the container dies with the arena (never brlist__free or
 * brtree__free them). NULL when the arena cannot hold them. */
brlist_s *VoStringAllocator__newList(VoStringAllocator *arena);
brtree_s *VoStringAllocator__newTree(VoStringAllocator *arena, brcmp_fn compare);

#endif
