/* The optional frame tracer: logs entry to and exit from named code frames
 * with the stack they use and the time they take.
 *
 * Off unless brdebug__configure sets BRDEBUG_TRACE. Each thread keeps its
 * own stack of frames; enter and exit must pair on the same thread. Lines go
 * to the log under the tag "STACK".
 *
 * Who uses it: no program links it; a developer turns the frame tracer on
 * where a trace of the stack is wanted. */
#ifndef CORE_BRDEBUG_H
#define CORE_BRDEBUG_H

#include <stdint.h>

#define BRDEBUG_TRACE 0x100      /* tracing on */
#define BRDEBUG_LOG_FRAMES 0x7   /* log every entry and exit */
#define BRDEBUG_REPORT_SLOW 0x10 /* report frames slower than 400 ms */
#define BRDEBUG_SLOW_MS 400
#define BRDEBUG_STACK_MARGIN 4095 /* bytes left that count as close to overflow */

/* Any thread; takes effect for the next enter or exit. */
void brdebug__configure(int flags, int level);

/* word1 and word2 identify the caller (kept with the frame, not logged);
 * name should outlive the frame (a literal). */
void brdebug__enter(uintptr_t word1, uintptr_t word2, const char *name);
void brdebug__exit(const char *name);

/* Kept for callers of the tracer; they do nothing. */
void brdebug__dump(void);
void brdebug__mark(const char *name);

/* Frames open on the calling thread (for tests and assertions). */
int brdebug__depth(void);

#endif
