/* The one logging call of the system and its two sinks.
 *
 * brlog hands each record, unformatted, to the calling thread's own sink
 * (when set and its level admits the record) and then to the process-wide
 * sink (when set and the global level admits it). Nothing is formatted when
 * neither level admits a record. Sinks must be safe to call from many
 * threads at once; each receives its own copy of the argument list. */
#ifndef CORE_BRLOG_H
#define CORE_BRLOG_H

#include <stdarg.h>

enum brlog_level_e {
    BRLOG_ERROR = 1,
    BRLOG_WARNING = 2,
    BRLOG_ACCESS = 5,
    BRLOG_MESSAGE = 7,
    BRLOG_INFO = 8,
    BRLOG_VERBOSE = 16,
    BRLOG_VERBOSE2 = 17,
    BRLOG_VERBOSE3 = 18,
    BRLOG_VERBOSE4 = 19,
    BRLOG_VERBOSE5 = 20,
    BRLOG_DEBUG = 32,
    BRLOG_DEBUG2 = 33,
    BRLOG_DEBUG3 = 34,
    BRLOG_DEBUG4 = 35,
    BRLOG_DEBUG5 = 36,
};

typedef void (*brlog_sink_fn)(void *user, const char *tag, int level, const char *format,
                              va_list args);
typedef void (*brlog_cleanup_fn)(brlog_sink_fn sink, void *user);

void brlog(const char *tag, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void brlog__v(const char *tag, int level, const char *format, va_list args);

int brlog__getLevel(void);
void brlog__setLevel(int level);
/* True when a record of `level` would reach some sink: lets callers skip
 * expensive work (dumps) that would not be logged. */
int brlog__wouldLog(int level);

/* The process-wide sink. clearSink removes it only when it is exactly this
 * pair (0), else BRERR_UNSPECIFIED. */
int brlog__setSink(brlog_sink_fn sink, void *user);
int brlog__clearSink(brlog_sink_fn sink, void *user);

/* The calling thread's own sink; NULL sink removes it. The replaced record's
 * cleanup runs with its own sink and user data. */
int brlog__setThreadSink(brlog_sink_fn sink, int level, void *user, brlog_cleanup_fn cleanup);

/* Logs the three ABORTING lines under "BRABRT" and ends the process at once. */
[[noreturn]] void brabrt(const char *where, int line);

/* "zeclienttask" from ".../zeclienttask.cc". Points into `path`'s storage
 * only up to its length; copies into buf. */
const char *brlog__baseName(const char *path, char *buf, int size);

void brlog__verifyFailed(const char *file, int line, const char *cond);

/* A failed assertion logs the condition under "ASSERT" and aborts: for usage
 * errors of the C layer only, never for outside input. */
#define BRASSERT(cond)                                             \
    do {                                                           \
        if (!(cond)) {                                             \
            brlog("ASSERT", BRLOG_ERROR, "%s\n", #cond);           \
            brabrt(__func__, __LINE__);                            \
        }                                                          \
    } while (0)

/* A failed verification logs and goes on. */
#define BRVERIFY(cond)                                             \
    do {                                                           \
        if (!(cond))                                               \
            brlog__verifyFailed(__FILE__, __LINE__, #cond);        \
    } while (0)

#endif
