/*
 * Implements a bump arena that hands out 8-byte aligned blocks from a current malloc'd buffer and
 * never takes single blocks back. When a request does not fit and growth is allowed, the full
 * buffer moves onto the earlier_ list and a new buffer of a multiple of growthSize_ becomes
 * current. flush() drops the earlier buffers and rewinds the current one; the destructor frees
 * everything the arena owns. Owners share one arena through saupref/sadnref, which deletes it at
 * zero, while the on-stack subclass refuses to be counted. The free helpers build node allocator
 * tables, lists and trees whose headers and nodes all live inside the arena.
 */
#include "core/vostringallocator.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/brlog.h"
#include "core/voobj.h"

#define TAG "STRALLOC"
#define SLACK 7 /* per piece: buys 8-byte alignment without a second pass */

VoStringAllocator::VoStringAllocator(int initialSize, int growthSize)
{
    brlist__init(&earlier_, nullptr);
    // A negative growth size is stored as 0, so such an arena never grows.
    growthSize_ = growthSize > 0 ? growthSize : 0;
    if (initialSize > 0) {
        buffer_ = static_cast<char *>(malloc((size_t)initialSize));
        if (buffer_) {
            next_ = buffer_;
            bufferSize_ = initialSize;
            totalSize_ = initialSize;
            buffers_ = 1;
        }
    }
}

VoStringAllocator::VoStringAllocator(void *buffer, int size, unsigned flags)
{
    brlist__init(&earlier_, nullptr);
    // Only this constructor can clear freeOnDestroy_; the sized constructor always keeps the
    // default true.
    freeOnDestroy_ = !(flags & VOSA_NOFREE);
    if (buffer && size > 0) {
        buffer_ = next_ = static_cast<char *>(buffer);
        bufferSize_ = totalSize_ = size;
        buffers_ = 1;
    }
}

int VoStringAllocator::saupref() { return __atomic_add_fetch(&refs_, 1, __ATOMIC_RELAXED); }

int VoStringAllocator::sadnref()
{
    // Acquire-release ordering makes the other owners' writes visible to this thread before the
    // delete.
    int n = __atomic_sub_fetch(&refs_, 1, __ATOMIC_ACQ_REL);
    if (n == 0)
        delete this;
    return n;
}

int VoStringAllocator::refCount() { return __atomic_load_n(&refs_, __ATOMIC_RELAXED); }

int VoStringAllocatorOnStack::saupref()
{
    brlog(TAG, BRLOG_ERROR, "You can't reference count an on-stack string buffer!");
    BRASSERT(!"on-stack string arena counted");
    return 1;
}

int VoStringAllocatorOnStack::sadnref()
{
    brlog(TAG, BRLOG_ERROR, "You can't reference count an on-stack string buffer!");
    BRASSERT(!"on-stack string arena counted");
    return 1;
}

void VoStringAllocator::freeBuffers()
{
    // buffers_ counts the current buffer plus every earlier one, so each popped buffer takes one
    // off.
    while (earlier_.head) {
        free(brlist__popFront(&earlier_));
        buffers_--;
    }
}

VoStringAllocator::~VoStringAllocator()
{
    if (!freeOnDestroy_) {
        if (growthSize_ != 0 || earlier_.count != 0)
            brlog(TAG, BRLOG_ERROR,
                  "m_freeondestroy was false but growsize = %d and m_list.allocator = %p\n",
                  growthSize_, (void *)earlier_.allocator);
        /* Grown buffers are still ours even when the first one is not. */
        freeBuffers();
        return;
    }
    if (buffer_) {
        free(buffer_);
        buffer_ = next_ = nullptr;
        buffers_--;
    } else {
        brlog(TAG, BRLOG_ERROR, "m_buffer was null when it really ought not to be!\n");
    }
    freeBuffers();
    // buffers_ reaches 0 only when every buffer that the constructors and alloc counted has been
    // released; any other value is logged.
    if (buffers_ != 0)
        brlog(TAG, BRLOG_ERROR, "Too many allocs after destroy: %d\n", buffers_);
}

void *VoStringAllocator::alloc(int size)
{
    if (size < 1 || size > INT_MAX / 2)
        return nullptr;
    int need = size + SLACK;
    // Checks the fit before any pointer moves: with bufferSize_ 64, 50 bytes used and size 10,
    // need is 17 and 50 > 47, so a new buffer is made.
    if (!buffer_ || (int)(next_ - buffer_) > bufferSize_ - need) {
        if (growthSize_ == 0)
            return nullptr;
        int newSize = growthSize_;
        if (newSize < need) {
            // Rounds need up to a whole number of growth steps in 64 bits so the product cannot
            // overflow int: growth 256 and need 600 give 768.
            int64_t mult = ((int64_t)need + growthSize_ - 1) / growthSize_ * growthSize_;
            if (mult > INT_MAX)
                return nullptr;
            newSize = (int)mult;
        }
        char *fresh = static_cast<char *>(malloc((size_t)newSize));
        if (!fresh)
            return nullptr;
        if (buffer_) {
            // If the full buffer cannot be recorded, the fresh one is freed and the current buffer
            // stays, so no owned block is lost.
            if (!brlist__append(&earlier_, buffer_)) {
                free(fresh);
                return nullptr;
            }
            if (earlier_.count > 100)
                brlog(TAG, BRLOG_VERBOSE, "Allocated %d extra buffers. Maybe larger growsize?\n",
                      earlier_.count);
        } else {
            brlog(TAG, BRLOG_ERROR, "This is bad, why was m_buffer NULL?\n");
        }
        buffer_ = next_ = fresh;
        bufferSize_ = newSize;
        brlog(TAG, BRLOG_VERBOSE, "m_buffer newly alloced: %p\n", (void *)fresh);
        buffers_++;
        totalSize_ += newSize;
    }
    // Rounds next_ up to a multiple of 8. An address ending in 0x13 becomes 0x18, which uses 5 of
    // the 7 spare bytes, so the size bytes still end inside need.
    uintptr_t p = ((uintptr_t)next_ + 7) & ~(uintptr_t)7;
    next_ += need;
    return reinterpret_cast<void *>(p);
}

char *VoStringAllocator::allocString(const char *text, int length)
{
    // An arena with no buffer that cannot grow would fail in alloc anyway, so it returns before
    // text is measured.
    if ((!buffer_ && growthSize_ == 0) || !text)
        return nullptr;
    size_t len = length == -1 ? strlen(text) : (size_t)length;
    // Lengths below -1 are refused, and the cap keeps len + 1 within alloc's limit of INT_MAX / 2.
    if (length < -1 || len > (size_t)INT_MAX / 2 - 1)
        return nullptr;
    char *dst = static_cast<char *>(alloc((int)len + 1));
    if (!dst)
        return nullptr;
    memcpy(dst, text, len);
    dst[len] = 0;
    return dst;
}

int VoStringAllocator::flush()
{
    int refs = refCount();
    if (refs > 1) {
        brlog(TAG, BRLOG_WARNING, "You are flushing a string alocator that is multi-owned: %d\n",
              refs);
        return BRERR_BUSY;
    }
    freeBuffers();
    /* Only the current buffer is left: the total is its size, whatever sizes
     * the earlier buffers had. */
    totalSize_ = buffer_ ? bufferSize_ : 0;
    // Rewinding makes every block handed out from the current buffer reusable, which is why a
    // shared arena is refused above.
    next_ = buffer_;
    if (buffers_ != 1)
        brlog(TAG, BRLOG_ERROR, "Too many allocs after flush: %d\n", buffers_);
    return 0;
}

int VoStringAllocator::totalSize() { return totalSize_; }

static void *arenaNodeAlloc(brallocator_s *table, uintptr_t size)
{
    auto *arena = reinterpret_cast<VoStringAllocator *>(table->context);
    // The same INT_MAX / 2 cap that alloc applies, checked before the narrowing cast to int.
    if (size > (uintptr_t)INT_MAX / 2)
        return nullptr;
    void *p = arena->alloc((int)size);
    // Nodes come back zeroed because the arena's bytes may hold data from blocks used before a
    // flush.
    if (p)
        memset(p, 0, size);
    return p;
}

// A no-op: node memory returns only when the arena is flushed or destroyed.
static void arenaNodeFree(brallocator_s *, void *) {}

void VoStringAllocator__initNodeTable(brallocator_s *table, VoStringAllocator *arena)
{
    table->alloc = arenaNodeAlloc;
    table->free = arenaNodeFree;
    // The arena pointer travels in context, and arenaNodeAlloc casts it back on each call.
    table->context = reinterpret_cast<uintptr_t>(arena);
}

static brallocator_s *arenaTable(VoStringAllocator *arena)
{
    // The table is itself an arena block, so it lives exactly as long as the nodes it hands out.
    auto *t = static_cast<brallocator_s *>(arena->alloc(sizeof(brallocator_s)));
    if (t)
        VoStringAllocator__initNodeTable(t, arena);
    return t;
}

brlist_s *VoStringAllocator__newList(VoStringAllocator *arena)
{
    if (!arena)
        return nullptr;
    brallocator_s *t = arenaTable(arena);
    // When the table cannot be made, no header is allocated; bytes already taken stay in the arena
    // until it is flushed.
    auto *l = t ? static_cast<brlist_s *>(arena->alloc(sizeof(brlist_s))) : nullptr;
    if (l)
        brlist__init(l, t);
    return l;
}

brtree_s *VoStringAllocator__newTree(VoStringAllocator *arena, brcmp_fn compare)
{
    if (!arena)
        return nullptr;
    brallocator_s *t = arenaTable(arena);
    auto *tree = t ? static_cast<brtree_s *>(arena->alloc(sizeof(brtree_s))) : nullptr;
    if (tree)
        brtree__init(tree, compare, t);
    return tree;
}
