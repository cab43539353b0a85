/* The frame tracer. Each thread's record hangs off one thread-local key and
 * is also linked into a global list; the list and every depth change are
 * under the tracer's mutex, the frames themselves belong to their thread. */
#include "core/brdebug.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "core/brlog.h"
#include "core/brthread.h"

namespace {

// One open frame; enclosing points at the frame it was entered inside, so a thread's current frame
// heads a singly linked stack that exit pops one frame at a time. depth is the nesting level given
// at entry and is reused to indent the matching exit line.
struct frame_s {
    frame_s *enclosing;
    int64_t entry;
    uintptr_t word1, word2;
    const char *name;
    int depth;
};

// The per-thread record: name is copied once, cut to BRTHREAD_NAME_MAX characters. depth counts
// the frames still open, and next links the record into g_threads.
struct thread_rec_s {
    char name[BRTHREAD_NAME_MAX + 1];
    int depth;
    frame_s *current;
    thread_rec_s *next;
};

// Written last in brdebug__configure with a release store, so a reader that loads these flags with
// acquire also sees the level stored just before them.
int g_flags;
int g_level = BRLOG_DEBUG;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
constinit brmutex_s g_mutex{BRMUTEX_PLAIN, "brdebug"};
// Set once by moduleInit; while it is still null, selfRecord returns nullptr and every tracer call
// does nothing.
brtls *g_key;
thread_rec_s *g_threads;

/* At the thread's end: unlink its record and drop frames never exited. */
void threadGone(void *value)
{
    thread_rec_s *rec = (thread_rec_s *)value;
    {
        BrMutexGuard hold(g_mutex);
        // Walking a pointer to the link lets the list head and an inner record be unlinked by the
        // same assignment.
        for (thread_rec_s **pp = &g_threads; *pp; pp = &(*pp)->next) {
            if (*pp == rec) {
                *pp = rec->next;
                break;
            }
        }
    }
    // Frames are freed outside the mutex because only their own thread ever touches them.
    while (rec->current) {
        frame_s *f = rec->current;
        rec->current = f->enclosing;
        delete f;
    }
    delete rec;
}

void moduleInit(void)
{
    brtls__newKey(&g_key, threadGone);
}

thread_rec_s *selfRecord(void)
{
    // pthread_once makes the key exactly once, even when several threads trace for the first time
    // together.
    pthread_once(&g_once, moduleInit);
    if (!g_key)
        return nullptr;
    thread_rec_s *rec = (thread_rec_s *)brtls__get(g_key);
    if (rec)
        return rec;
    rec = new (std::nothrow) thread_rec_s();
    if (!rec)
        return nullptr;
    snprintf(rec->name, sizeof rec->name, "%s", brthread__getName(brthread__self()));
    // A record the key does not hold would never reach threadGone, so it is freed here and the
    // thread stays untraced.
    if (brtls__set(g_key, rec) != 0) {
        delete rec;
        return nullptr;
    }
    BrMutexGuard hold(g_mutex);
    rec->next = g_threads;
    g_threads = rec;
    return rec;
}

void indent(char *buf, int depth)
{
    // Two spaces per level, clamped to 0..31 levels, so at most 62 spaces and the terminator fit
    // the 64-byte pads; depth 40 gives 62 spaces with buf[62] = 0.
    int n = depth < 0 ? 0 : depth > 31 ? 31 : depth;
    memset(buf, ' ', (size_t)n * 2);
    buf[n * 2] = 0;
}

} // namespace

void brdebug__configure(int flags, int level)
{
    __atomic_store_n(&g_level, level, __ATOMIC_RELAXED);
    __atomic_store_n(&g_flags, flags, __ATOMIC_RELEASE);
}

void brdebug__enter(uintptr_t word1, uintptr_t word2, const char *name)
{
    int flags = __atomic_load_n(&g_flags, __ATOMIC_ACQUIRE);
    if (!(flags & BRDEBUG_TRACE))
        return;
    thread_rec_s *rec = selfRecord();
    frame_s *f = rec ? new (std::nothrow) frame_s() : nullptr;
    if (!f)
        return;
    // The frame is pushed before depth is raised; the outermost frame gets depth 1 from the
    // pre-increment.
    f->enclosing = rec->current;
    f->entry = brtime__getTicks();
    f->word1 = word1;
    f->word2 = word2;
    f->name = name ? name : "";
    rec->current = f;
    {
        BrMutexGuard hold(g_mutex);
        f->depth = ++rec->depth;
    }
    if (!(flags & BRDEBUG_LOG_FRAMES))
        return;

    char pad[64];
    indent(pad, f->depth);
    void *base = nullptr;
    size_t size = 0;
    brthread__getStack(brthread__self(), &base, &size);
    /* The frame address, not a local's: with the sanitizers' fake stacks a
     * local may live on the heap. */
    char *here = (char *)__builtin_frame_address(0);
    // Stack use is the distance from base down to this frame, and 0 when base is unknown or the
    // frame is not below it; base 0x8000 and here 0x7000 give 0x1000.
    size_t used = base && here < (char *)base ? (size_t)((char *)base - here) : 0;
    // With size 0x10000, used 0xF001 plus the 4095 margin reaches size, so the warning is logged
    // instead of the plain line.
    if (base && used + BRDEBUG_STACK_MARGIN >= size)
        brlog("STACK", BRLOG_WARNING, "%s+++ STACK CLOSE TO OVERFLOW: [0x%x/0x%x] %s\n", pad,
              (unsigned)used, (unsigned)size, f->name);
    else
        brlog("STACK", __atomic_load_n(&g_level, __ATOMIC_RELAXED), "%s+++ [0x%x/0x%x] %s\n",
              pad, (unsigned)used, (unsigned)size, f->name);
}

void brdebug__exit(const char *name)
{
    int flags = __atomic_load_n(&g_flags, __ATOMIC_ACQUIRE);
    if (!(flags & BRDEBUG_TRACE))
        return;
    if (!name)
        name = "";
    thread_rec_s *rec = selfRecord();
    if (!rec)
        return;
    frame_s *f;
    {
        BrMutexGuard hold(g_mutex);
        // Only the pop is under the mutex; the popped frame is logged and freed afterwards.
        f = rec->current;
        if (f) {
            rec->current = f->enclosing;
            rec->depth--;
        }
    }
    if (!f) {
        brlog("STACK", BRLOG_ERROR, "No Current Frame when exiting: %s\n", name);
        return;
    }
    // A different name only draws a warning; the innermost frame is popped whatever name was
    // passed.
    if (strcmp(f->name, name) != 0)
        brlog("STACK", BRLOG_WARNING, "Current Frame: %s but exiting: %s \n", f->name, name);
    int64_t spent = brtime__getTicks() - f->entry;
    // A slow frame is logged at warning level even when BRDEBUG_LOG_FRAMES is off.
    int slow = (flags & BRDEBUG_REPORT_SLOW) && spent > BRDEBUG_SLOW_MS;
    if ((flags & BRDEBUG_LOG_FRAMES) || slow) {
        char pad[64];
        indent(pad, f->depth);
        brlog("STACK", slow ? BRLOG_WARNING : __atomic_load_n(&g_level, __ATOMIC_RELAXED),
              "%s--- %s[%lld] %s\n", pad, slow ? "[SLOW FRAME] " : "", (long long)spent, name);
    }
    delete f;
}

void brdebug__dump(void) {}
void brdebug__mark(const char *name) {}

int brdebug__depth(void)
{
    // Asking for the depth creates the thread's record if it has none.
    thread_rec_s *rec = selfRecord();
    if (!rec)
        return 0;
    BrMutexGuard hold(g_mutex);
    return rec->depth;
}
