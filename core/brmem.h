/* The C layer's checked allocator and its process-wide counters.
 *
 * In the debug mode every block carries a 16-byte header (requested size and
 * a magic word) right before the pointer handed out, so that freeing a
 * pointer this allocator never handed out is reported on standard error and
 * left alone instead of corrupting the heap. In the plain mode blocks come
 * straight from malloc with no header, so that AddressSanitizer sees every
 * block exactly as requested; such blocks are known by their address in a
 * table, so foreign pointers are refused there too. Sanitizer builds
 * (QB_SANITIZED) start in the plain mode, every other build in the debug
 * mode. Free decides by the block itself which mode made it, so a block made
 * before a mode switch is still freed correctly after it.
 *
 * OpenSSL is routed through this allocator by brmalloc__installLibraryHooks,
 * which runs by itself before main in every program this module is linked
 * into; zlib streams take brmalloc__zalloc / brmalloc__zfree as their hooks.
 *
 * Every call is safe from any thread: the counters sit under one mutex.
 *
 * Prefixes: brmalloc__. */
#ifndef CORE_BRMEM_H
#define CORE_BRMEM_H

#include <stddef.h>
#include <stdint.h>

#define BRMALLOC_HEADER_SIZE 16
#define BRMALLOC_MAGIC_ALLOCATED 0x42726d58
#define BRMALLOC_MAGIC_FREED ((int)0xbd8d92a7)
/* Largest request: the header must still fit in an int. */
#define BRMALLOC_MAX_SIZE (0x7fffffff - BRMALLOC_HEADER_SIZE)

/* NULL for a negative or too large size, or when the heap refuses. */
void *brmalloc(int size, const char *file, int line);
/* count x size bytes, zeroed; NULL when the product overflows an int. */
void *brcalloc(int count, int size, const char *file, int line);
/* A NULL ptr allocates. A pointer this allocator did not hand out is
 * reported and answers NULL. When the new block cannot be had the answer is
 * NULL and the old block stays valid and allocated, as with realloc. */
void *brrealloc(void *ptr, int size, const char *file, int line);
/* NULL is ignored; a foreign pointer is reported and left alone. */
void brfree(void *ptr, const char *file, int line);

void *brmemdup(const void *data, int length, const char *file, int line);
char *brstrdup(const char *text, const char *file, int line);
/* At most n characters of text and a terminator. */
char *brstrndup(const char *text, int n, const char *file, int line);
/* A UTF-16 text up to its 0 unit, with the terminator. */
uint16_t *brwcsdup(const uint16_t *text, const char *file, int line);

#define BR_MALLOC(n) brmalloc((n), __FILE__, __LINE__)
#define BR_CALLOC(c, n) brcalloc((c), (n), __FILE__, __LINE__)
#define BR_REALLOC(p, n) brrealloc((p), (n), __FILE__, __LINE__)
#define BR_FREE(p) brfree((p), __FILE__, __LINE__)
#define BR_MEMDUP(p, n) brmemdup((p), (n), __FILE__, __LINE__)
#define BR_STRDUP(s) brstrdup((s), __FILE__, __LINE__)
#define BR_STRNDUP(s, n) brstrndup((s), (n), __FILE__, __LINE__)

struct brmalloc_stats_s {
    int64_t allocs;         /* allocations ever made */
    int64_t frees;          /* blocks ever freed */
    int64_t blocksInUse;
    int64_t bytesInUse;     /* bytes requested, headers not counted */
    int64_t maxBlocksInUse;
    int64_t maxBytesInUse;
};
void brmalloc__getStats(brmalloc_stats_s *out);

enum brmalloc_mode_e {
    BRMALLOC_MODE_PLAIN = 0,
    BRMALLOC_MODE_DEBUG = 1,
};
/* The mode new blocks are made in. Switching is meant for tests (so the
 * debug path can be exercised in sanitizer builds); blocks already handed
 * out stay valid across a switch. Answers the previous mode. */
int brmalloc__setMode(int mode);
int brmalloc__getMode(void);

/* Routes OpenSSL's allocations through this allocator. OpenSSL accepts this
 * only before it has allocated anything: 0 when the hooks are in place
 * (also on later calls), BRERR_BADSTATE when OpenSSL refused them. */
int brmalloc__installLibraryHooks(void);

/* zlib's allocation hooks (z_stream.zalloc / zfree, opaque unused). */
void *brmalloc__zalloc(void *opaque, unsigned items, unsigned size);
void brmalloc__zfree(void *opaque, void *ptr);

/* Allocation tracking: compiled out of this build; the controls keep their
 * place for the diagnostics pages and do nothing. */
int brmalloc__setTracking(int on);
int brmalloc__isTracking(void);
int brmalloc__clearTracking(void);
/* Writes the tracked allocations (none in this build) to an open file. */
int brmalloc__dumpTracking(int fd);

/* The dump file: "allocs.txt" in the user's private data folder
 * ($XDG_DATA_HOME/Quillbox, else ~/.local/share/Quillbox; made 0700). An
 * earlier dump is replaced; the file is made anew with mode 0600 and never
 * through a symbolic link. Writes the full path into buf when given. */
int brmalloc__dumpPath(char *buf, int size);
int brmalloc__dumpToFile(void);

#endif
