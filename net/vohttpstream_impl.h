/* What the HTTP file stream's sources share (net/vohttpstream.cc for the
 * connections, writes and the rest, net/vohttpstream_read.cc for reads):
 * its log tags and trace lines. Not for other modules. */
#ifndef NET_VOHTTPSTREAM_IMPL_H
#define NET_VOHTTPSTREAM_IMPL_H

#include "core/brlog.h"
#include "core/vourl.h"
#include "net/brhttp.h"

#define TAG "HTTPST"
#define TAGW "HTTPSTR"

/* The URL parts every trace line shows. */
#define UFMT "%s://%s:%u%s"
#define UARGS(u) (u)->getScheme(), (u)->getHost() ? (u)->getHost() : "", (unsigned)(u)->getPort(), \
                 logPath(u)

/* A trace line whose arguments (the masked path among them) are worked out
 * only when the line will be written: the stream traces every read and
 * write. */
#define TRACE(level, ...)                           \
    do {                                            \
        if (brlog__wouldLog(level))                 \
            brlog(TAG, level, __VA_ARGS__);         \
    } while (0)

/* The path for a trace line, with a session token that travels as a path
 * segment masked; in a per-thread buffer (one URL per log line). */
inline const char *logPath(IVoURL *u)
{
    static thread_local char buf[2048];
    return brhttp__maskForLog(u->getPath() ? u->getPath() : "/", -1, buf, sizeof buf);
}

/* The request line carries the path as the URL text spelt it. */
inline const char *pathOf(IVoURL *u) { return VoURL__requestPath(u); }

#endif
