/* Inside of the drive binding: the instance and handle records shared by
 * the mount code (dokanze.cc) and the request handlers (dokanze_ops.cc), and
 * the handler table given to libfuse. Not for users of the binding.
 *
 * Threads: the handlers run on libfuse's workers; see dokanze.cc for who
 * owns what. */
#ifndef PLATFORM_DOKANZE_OPS_H
#define PLATFORM_DOKANZE_OPS_H

#define FUSE_USE_VERSION 312

#include <fuse.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dokanze.h"
#include "platform/dokanze_keep.h"

namespace dokanze {

struct Entry {
    std::string name;
    struct stat st; /* as fillStat makes it from the listing entry */
};

/* One open file or folder: the callbacks' record for the handle's life. */
struct OpenRec {
    DOKAN_FILE_INFO info;
    std::string path;
    bool dir = false;
    bool useFind = false;        /* the paged listing is not offered */
    uint32_t next = 0;           /* index the paged listing continues at */
    std::vector<Entry> entries;  /* whole listing (FindFiles) */
    bool listed = false;
};


} // namespace dokanze

struct DokanZEInstance {
    DOKAN_OPTIONS opts{};
    DOKAN_OPERATIONS ops{};
    std::string mountpoint;
    struct fuse *fuse = nullptr;
    std::thread loop;
    int rootFd = -1;     /* O_PATH of the mount's root while mounted */
    dokanze::KeepAlive keep; /* the helper of a keep-alive mount */
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;  /* INIT answered */
    bool done = false;   /* the loop ended */
    std::atomic<bool> unmountCalled{false};
    std::mutex recMu;
    std::condition_variable recCv; /* signalled when a record goes */
    std::set<dokanze::OpenRec *> live; /* records not yet released; guarded by recMu */
};

namespace dokanze {

/* Sent by libfuse to a worker whose request was interrupted (dokanze.cc). */
const int kInterruptSignal = SIGUSR1;

extern std::atomic<DokanDbgPrintSinkFP> g_sink;

/* The request handlers; fuse_new's private data is the instance. */
extern const struct fuse_operations kFuseOps;

/* Sends a formatted line to the debug-text sink, if one is installed. */
void dbgText(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* libfuse's own messages, to the debug-text sink. */
void fuseLog(enum fuse_log_level level, const char *fmt, va_list ap);
/* Cleanup then CloseFile of one record. */
void closeInfo(DokanZEInstance *inst, const char *path, DOKAN_FILE_INFO *info);
/* Calls the Unmount callback, once per instance. */
void fsDestroy(void *pd);
/* Non-zero on a worker whose current request the kernel interrupted (its
 * caller caught a signal or was killed); 0 on any other thread. */
int requestInterrupted(void);

} // namespace dokanze

#endif
