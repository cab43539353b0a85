/* The checked allocator: debug blocks with a header, plain blocks for the
 * sanitizers, one set of counters for both. */
#include "core/brmem.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>


#include <openssl/crypto.h>

#include "core/brthread.h"
#include "core/voobj.h"

#if defined(__SANITIZE_ADDRESS__)
#define BRMEM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRMEM_ASAN 1
#endif
#endif

#ifdef BRMEM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

struct header_s {
    int size;
    int magic;
    int unused[2];
};
static_assert(sizeof(header_s) == BRMALLOC_HEADER_SIZE, "header is 16 bytes");

/* Initialised at compile time (constinit), so that allocations from static
 * constructors find it ready. Nothing under it allocates through here. */
constinit brmutex_s g_lock{BRMUTEX_PLAIN, "brmem"};

/* Holds g_lock for a scope; unlock() lets it go early. */
using HeapLock = BrMutexGuard;
brmalloc_stats_s g_stats;

#ifdef QB_SANITIZED
int g_mode = BRMALLOC_MODE_PLAIN;
#else
int g_mode = BRMALLOC_MODE_DEBUG;
#endif

enum { HDR_NONE, HDR_ALLOCATED, HDR_FREED };

/* What precedes ptr. Under AddressSanitizer a header that is not addressable
 * (a plain block's redzone, a freed block) is never read. */
int headerState(const void *ptr)
{
    uintptr_t a = (uintptr_t)ptr;
    if (a < 65536 || (a & 7) != 0)
        return HDR_NONE;
    const header_s *h = (const header_s *)ptr - 1;
#ifdef BRMEM_ASAN
    if (__asan_region_is_poisoned((void *)h, sizeof *h))
        return HDR_NONE;
#endif
    int magic;
    memcpy(&magic, &h->magic, sizeof magic);
    if (magic == BRMALLOC_MAGIC_ALLOCATED)
        return HDR_ALLOCATED;
    if (magic == BRMALLOC_MAGIC_FREED)
        return HDR_FREED;
    return HDR_NONE;
}

/* Plain blocks carry no header, so they are known by their address: an
 * open-addressing table (linear probing, tombstones) of address and size,
 * under g_lock. This keeps a block made before a mode switch freeable after
 * it, and lets the plain mode refuse foreign pointers too. */
struct slot_s {
    uintptr_t key; /* 0 empty, 1 deleted */
    int64_t size;
};
slot_s *g_tab;
size_t g_cap;  /* power of two, or 0 */
size_t g_used; /* live and deleted slots */
size_t g_live;

size_t slotHash(uintptr_t k)
{
    uint64_t h = k;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return (size_t)h & (g_cap - 1);
}

int tableGrow(void)
{
    size_t cap = 64;
    while (cap < (g_live + 1) * 4)
        cap *= 2;
    slot_s *tab = (slot_s *)calloc(cap, sizeof(slot_s));
    if (!tab)
        return BRERR_NOMEM;
    slot_s *old = g_tab;
    size_t old_cap = g_cap;
    g_tab = tab;
    g_cap = cap;
    g_used = g_live;
    for (size_t i = 0; i < old_cap; i++) {
        if (old[i].key <= 1)
            continue;
        size_t j = slotHash(old[i].key);
        while (g_tab[j].key)
            j = (j + 1) & (g_cap - 1);
        g_tab[j] = old[i];
    }
    free(old);
    return 0;
}

/* Under g_lock. */
int tablePut(void *p, int64_t size)
{
    if ((g_used + 1) * 2 > g_cap && tableGrow() < 0)
        return BRERR_NOMEM;
    size_t j = slotHash((uintptr_t)p);
    while (g_tab[j].key > 1)
        j = (j + 1) & (g_cap - 1);
    if (g_tab[j].key == 0)
        g_used++;
    g_tab[j].key = (uintptr_t)p;
    g_tab[j].size = size;
    g_live++;
    return 0;
}

/* Under g_lock: the slot of p, or -1. */
long tableFind(const void *p)
{
    if (!g_cap)
        return -1;
    for (size_t j = slotHash((uintptr_t)p);; j = (j + 1) & (g_cap - 1)) {
        if (g_tab[j].key == 0)
            return -1;
        if (g_tab[j].key == (uintptr_t)p)
            return (long)j;
    }
}

void tableRemove(long j)
{
    g_tab[j].key = 1;
    g_live--;
}

void reportForeign(const void *ptr, const char *file, int line)
{
    fprintf(stderr, "WARNING: POINTER NOT ALLOCATED: %p -- %s:%d!\n", ptr, file ? file : "?",
            line);
}

void raiseHighs(void)
{
    if (g_stats.blocksInUse > g_stats.maxBlocksInUse)
        g_stats.maxBlocksInUse = g_stats.blocksInUse;
    if (g_stats.bytesInUse > g_stats.maxBytesInUse)
        g_stats.maxBytesInUse = g_stats.bytesInUse;
}

/* A new block of `size` bytes (checked by the caller) in the current mode,
 * counted; NULL when the heap refuses. malloc runs outside the lock. */
void *newBlock(int size)
{
    void *p;
    int mode = __atomic_load_n(&g_mode, __ATOMIC_RELAXED);
    if (mode == BRMALLOC_MODE_DEBUG) {
        header_s *h = (header_s *)malloc((size_t)size + sizeof(header_s));
        if (!h)
            return nullptr;
        h->size = size;
        h->magic = BRMALLOC_MAGIC_ALLOCATED;
        h->unused[0] = h->unused[1] = 0;
        p = h + 1;
    } else {
        p = malloc(size ? (size_t)size : 1);
        if (!p)
            return nullptr;
    }
    HeapLock hold(g_lock);
    if (mode == BRMALLOC_MODE_PLAIN && tablePut(p, size) < 0) {
        hold.unlock();
        free(p);
        return nullptr;
    }
    g_stats.allocs++;
    g_stats.blocksInUse++;
    g_stats.bytesInUse += size;
    raiseHighs();
    return p;
}

/* Under g_lock: the size a live block was counted with and, for a plain
 * block, its slot (else -1); -1 when the block is not one of ours. */
int64_t blockSize(const void *ptr, long *slot)
{
    *slot = tableFind(ptr);
    if (*slot >= 0)
        return g_tab[*slot].size;
    if (headerState(ptr) != HDR_ALLOCATED)
        return -1;
    return ((const header_s *)ptr - 1)->size;
}

/* Under g_lock: uncounts a live block (not as a free) and forgets it. */
void dropBlock(void *ptr, int64_t size, long slot)
{
    g_stats.blocksInUse--;
    g_stats.bytesInUse -= size;
    if (slot >= 0)
        tableRemove(slot);
    else
        ((header_s *)ptr - 1)->magic = BRMALLOC_MAGIC_FREED;
}

/* Returns a dropped block to the heap. */
void release(void *ptr, long slot)
{
    free(slot >= 0 ? ptr : (header_s *)ptr - 1);
}

} // namespace


void *brmalloc(int size, const char *file, int line)
{
    if (size < 0 || size > BRMALLOC_MAX_SIZE)
        return nullptr;
    return newBlock(size);
}

void *brcalloc(int count, int size, const char *file, int line)
{
    if (count < 0 || size < 0)
        return nullptr;
    int64_t total = (int64_t)count * size;
    if (total > BRMALLOC_MAX_SIZE)
        return nullptr;
    void *p = brmalloc((int)total, file, line);
    if (p)
        memset(p, 0, (size_t)total);
    return p;
}

void *brrealloc(void *ptr, int size, const char *file, int line)
{
    if (!ptr)
        return brmalloc(size, file, line);
    long slot = -1;
    int64_t old_size;
    {
        HeapLock hold(g_lock);
        old_size = blockSize(ptr, &slot);
    }
    if (old_size < 0) {
        reportForeign(ptr, file, line);
        return nullptr;
    }
    /* The new block comes first: when it cannot be had the old one stays
     * the caller's, allocated and counted. */
    void *p = brmalloc(size, file, line);
    if (!p)
        return nullptr;
    memcpy(p, ptr, (size_t)(old_size < size ? old_size : size));
    /* A realloc counts as one allocation and no free. */
    {
        HeapLock hold(g_lock);
        blockSize(ptr, &slot); /* the table may have moved */
        dropBlock(ptr, old_size, slot);
    }
    release(ptr, slot);
    return p;
}

void brfree(void *ptr, const char *file, int line)
{
    if (!ptr)
        return;
    long slot = -1;
    int64_t size;
    {
        HeapLock hold(g_lock);
        size = blockSize(ptr, &slot);
        if (size >= 0) {
            dropBlock(ptr, size, slot);
            g_stats.frees++;
        }
    }
    if (size < 0) {
        reportForeign(ptr, file, line);
        return;
    }
    release(ptr, slot);
}

void *brmemdup(const void *data, int length, const char *file, int line)
{
    if (!data || length < 0)
        return nullptr;
    void *p = brmalloc(length, file, line);
    if (p && length)
        memcpy(p, data, (size_t)length);
    return p;
}

char *brstrdup(const char *text, const char *file, int line)
{
    if (!text)
        return nullptr;
    size_t n = strlen(text);
    if (n >= (size_t)BRMALLOC_MAX_SIZE)
        return nullptr;
    char *p = (char *)brmalloc((int)n + 1, file, line);
    if (p)
        memcpy(p, text, n + 1);
    return p;
}

char *brstrndup(const char *text, int n, const char *file, int line)
{
    if (!text || n < 0 || n >= BRMALLOC_MAX_SIZE)
        return nullptr;
    size_t len = strnlen(text, (size_t)n);
    char *p = (char *)brmalloc((int)len + 1, file, line);
    if (p) {
        memcpy(p, text, len);
        p[len] = 0;
    }
    return p;
}

uint16_t *brwcsdup(const uint16_t *text, const char *file, int line)
{
    if (!text)
        return nullptr;
    size_t n = 0;
    while (text[n]) {
        if (++n >= (size_t)BRMALLOC_MAX_SIZE / 2)
            return nullptr;
    }
    uint16_t *p = (uint16_t *)brmalloc((int)(2 * (n + 1)), file, line);
    if (p)
        memcpy(p, text, 2 * (n + 1));
    return p;
}

void brmalloc__getStats(brmalloc_stats_s *out)
{
    if (!out)
        return;
    HeapLock hold(g_lock);
    *out = g_stats;
}

int brmalloc__setMode(int mode)
{
    if (mode != BRMALLOC_MODE_PLAIN && mode != BRMALLOC_MODE_DEBUG)
        return BRERR_INVAL;
    return __atomic_exchange_n(&g_mode, mode, __ATOMIC_ACQ_REL);
}

int brmalloc__getMode(void) { return __atomic_load_n(&g_mode, __ATOMIC_RELAXED); }

/* ---- library hooks ---- */

static void *osslMalloc(size_t n, const char *file, int line)
{
    if (n > (size_t)BRMALLOC_MAX_SIZE)
        return nullptr;
    return brmalloc((int)n, file, line);
}

static void *osslRealloc(void *p, size_t n, const char *file, int line)
{
    if (!p)
        return osslMalloc(n, file, line);
    if (n == 0) {
        brfree(p, file, line);
        return nullptr;
    }
    if (n > (size_t)BRMALLOC_MAX_SIZE)
        return nullptr;
    return brrealloc(p, (int)n, file, line);
}

static void osslFree(void *p, const char *file, int line) { brfree(p, file, line); }

int brmalloc__installLibraryHooks(void)
{
    static int installed; /* first call runs before main, on one thread */
    if (installed)
        return 0;
    if (!CRYPTO_set_mem_functions(osslMalloc, osslRealloc, osslFree)) {
        CRYPTO_malloc_fn m = nullptr;
        CRYPTO_get_mem_functions(&m, nullptr, nullptr);
        if (m != osslMalloc)
            return BRERR_BADSTATE;
    }
    installed = 1;
    return 0;
}

/* OpenSSL takes its memory functions only before its first allocation, so
 * they go in before any static initialiser of the program can use it. */
__attribute__((constructor(101))) static void brmem_early_init(void)
{
    brmalloc__installLibraryHooks();
}

void *brmalloc__zalloc(void *opaque, unsigned items, unsigned size)
{
    uint64_t total = (uint64_t)items * size;
    if (total > (uint64_t)BRMALLOC_MAX_SIZE)
        return nullptr;
    return brmalloc((int)total, "zlib", 0);
}

void brmalloc__zfree(void *opaque, void *ptr) { brfree(ptr, "zlib", 0); }

/* ---- allocation tracking (compiled out) and its dump file ---- */

int brmalloc__setTracking(int on) { return 0; }
int brmalloc__isTracking(void) { return 0; }
int brmalloc__clearTracking(void) { return 0; }
int brmalloc__dumpTracking(int fd) { return fd < 0 ? BRERR_INVAL : 0; }

int brmalloc__dumpPath(char *buf, int size)
{
    const char *xdg = getenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
    int n;
    /* A relative XDG_DATA_HOME is ignored, as XDG prescribes. */
    if (xdg && xdg[0] == '/')
        n = snprintf(buf, buf ? (size_t)size : 0, "%s/Quillbox/allocs.txt", xdg);
    else if (home && home[0] == '/')
        n = snprintf(buf, buf ? (size_t)size : 0, "%s/.local/share/Quillbox/allocs.txt", home);
    else
        return BRERR_NOENT;
    if (n < 0)
        return BRERR_UNSPECIFIED;
    if (buf && n >= size)
        return BRERR_NOSPACE;
    return n;
}

/* Makes every missing folder of `path` (a directory path) with mode 0700. */
static int makePrivateDirs(char *path)
{
    for (char *s = path + 1;; s++) {
        if (*s != '/' && *s != 0)
            continue;
        char c = *s;
        *s = 0;
        int rc = mkdir(path, 0700);
        *s = c;
        if (rc != 0 && errno != EEXIST)
            return BRERR_IO;
        if (!c)
            return 0;
    }
}

int brmalloc__dumpToFile(void)
{
    char path[4096];
    int n = brmalloc__dumpPath(path, sizeof path);
    if (n < 0)
        return n;
    char *slash = strrchr(path, '/');
    *slash = 0;
    int rc = makePrivateDirs(path);
    int dirfd = -1, fd = -1;
    struct stat st;
    if (rc < 0)
        goto out;
    dirfd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0 || fstat(dirfd, &st) != 0) {
        rc = BRERR_IO;
        goto out;
    }
    if (st.st_uid != geteuid()) {
        rc = BRERR_NOTAUTH;
        goto out;
    }
    if ((st.st_mode & 077) && fchmod(dirfd, 0700) != 0) {
        rc = BRERR_IO;
        goto out;
    }
    if (unlinkat(dirfd, slash + 1, 0) != 0 && errno != ENOENT) {
        rc = BRERR_IO;
        goto out;
    }
    fd = openat(dirfd, slash + 1, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        rc = errno == EEXIST ? BRERR_EXISTS : BRERR_IO;
        goto out;
    }
    rc = brmalloc__dumpTracking(fd);
out:
    if (fd >= 0)
        close(fd);
    if (dirfd >= 0)
        close(dirfd);
    return rc;
}
