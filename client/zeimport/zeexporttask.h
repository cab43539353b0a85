/* The export task (log tag "EXPORT"): copies service files and whole
 * service folders - its source's product URIs - into one local folder, its
 * destination (a file URL), recreating the folder tree below it. A run
 * makes two passes over every source URI with the service walk
 * (zeimport__rpcftw): prepare counts the files and bytes, perform makes the
 * folders and downloads each file (zeimport__exportFile).
 *
 * Entries whose names begin with "." below a source are passed over in
 * both passes. Service names become local names through
 * zeimport__localName (cut to fit with a tag of their own), and every
 * folder and file is made relative to its parent's descriptor without
 * following links, so nothing is written outside the destination: a link
 * or a file where a folder goes is that folder's error. A local entry of
 * a file's name is never replaced nor followed: the file is counted as
 * skipped and the reason logged. A tree deeper than the walk's
 * limit, or one that lies in itself, is recorded as an error of its source.
 * "files done" counts files only, and neither percentage passes 100.
 *
 * What a failure means is zeimportfailure__judge's (stage
 * ZEIMPORTFAILURE_DOWNLOAD), for a file's download as for a source's walk:
 * the service lost (no connection, a connection reset or ended, a reply
 * cut off, no answer in time) stops the run with
 * ZECLIENTTASK_STOP_UNREACHABLE, and a refusal every later file would meet
 * (out of space, the service gone, not allowed) stops it without a reason;
 * either way the failure is listed and the files not tried are counted as
 * not fetched (the task's "notsent"). Any other failure is that file's (or
 * source's) error and the run goes on.
 *
 * Threads: a run happens on the task queue's thread. Any thread may ask
 * for the progress or cancel; the current-file fields and the progress
 * object are written and read under the task lock (the byte counter the
 * transfer writes is a single aligned word read with atomic loads). */
#ifndef CLIENT_ZEIMPORT_ZEEXPORTTASK_H
#define CLIENT_ZEIMPORT_ZEEXPORTTASK_H

#include <stdint.h>

#include <string>

#include "client/zeimport/zeclienttask.h"
#include "client/zeimport/zeimport.h"

/* Local path lengths and folders kept per walk depth. */
#define ZEEXPORTTASK_DEPTHS (ZEIMPORT_RPCFTW_MAX_DEPTH + 1)

/* The local folders being filled, open, one per walk depth (the
 * destination at depth 0): every folder and file below the destination is
 * made relative to its parent's descriptor, so a link planted in the
 * destination is never followed. Closed when replaced, when the walk
 * leaves them, and when the holder goes. */
struct ZeExportFolders {
    ZeExportFolders();
    ~ZeExportFolders();
    ZeExportFolders(const ZeExportFolders &) = delete;
    ZeExportFolders &operator=(const ZeExportFolders &) = delete;
    /* Holds `fd` for `depth`, closing what was held there and below. */
    void set(int depth, int fd);
    /* Closes the folders held for `depth` and deeper. */
    void closeFrom(int depth);
    int fd[ZEEXPORTTASK_DEPTHS];
};

/* Error masks of the task's error list and mask. */
enum ZeExportErrorMask {
    ZEEXPORTTASK_ERR_FILE = 0x01,      /* one file or source failed */
    ZEEXPORTTASK_ERR_NOSPACE = 0x02,   /* the local disk or the service ran out of space */
    ZEEXPORTTASK_ERR_NOCONN = 0x04,    /* no connection */
    ZEEXPORTTASK_ERR_NOSERVICE = 0x08, /* the service is gone */
};

class ZeClientExportTask : public ZeClientTask {
public:
    /* Made by ZeClientExportTask__new (vo__make): class 0, flags 0.
     * BRERR_NOMEM. */
    int init(const char *id, IZeClientTaskReference *source, IVoURI *dest);

    /* Pending or running: prepare, then perform, ending in
     * ZECLIENTTASK_FINISHED (ZECLIENTTASK_CANCELED when a cancel came). A
     * task canceled before its run (ZECLIENTTASK_CANCELING or _CANCELED)
     * ends in ZECLIENTTASK_CANCELED without walking. `valtoken` NULL: the
     * service cache's. Answers 0. */
    int run(const char *valtoken) override;
    /* Refreshes the percentages (each at most 100), then a copy. */
    int getTaskProgress(IZeClientTaskProgress **out) override;
    /* Always 1: every file found is downloaded (an existing local file is
     * left as it is by the download itself). */
    virtual int shouldTransfer() { return 1; }

    /* 1 go on, 0 stop, after a failed file; *mask gets the error's mask
     * (the caller's value stays for codes without one). The verdict is
     * zeimportfailure__judge's for a download. */
    static int classifyError(int code, int *mask);
    /* Whether the run ends before its other files: stopped with a reason,
     * or by a refusal every later file would meet. */
    bool runEnded() { return runStopped() || refused_; }

    /* The walk's callbacks (ZeRpcFtwCallback), `user` the task. */
    static int onPrepareWalk(int nameOffset, IVoMap *file, IVoURI *uri, int kind,
                             ZeRpcFtwWalker *w, void *user);
    static int onExportWalk(int nameOffset, IVoMap *file, IVoURI *uri, int kind,
                            ZeRpcFtwWalker *w, void *user);

protected:
    int prepare();
    int perform();
    int exportFolder(const char *name, ZeRpcFtwWalker *w);
    int exportOne(IVoMap *file, IVoURI *uri, const char *name, int depth);
    /* Lists the failure `code` of the download or walk of `uri` and judges
     * it: 1 the run goes on, 0 it ends (stopped with the verdict's reason,
     * or refused_; also at the error list's BRERR_BADSTATE). */
    int recordFailure(int code, IVoURI *uri);

    /* Walk state: written by the run on the queue thread only. */
    std::string valtoken_;
    std::string path_;                       /* local folder of the entry being walked */
    size_t destLen_ = 0;                     /* the destination's length in path_ */
    size_t depthLen_[ZEEXPORTTASK_DEPTHS] = {}; /* path_'s length per walk depth */
    ZeExportFolders folders_;                /* the open folder per walk depth */
    /* Written by the run (under the lock for the size), read by any thread. */
    int64_t curSize_ = 0;
    int64_t curReceived_ = 0;
    bool refused_ = false; /* the run ended on a refusal without a reason */
};

/* 0 and a new pending export task (one reference), or BRERR_NOMEM. */
int ZeClientExportTask__new(ZeClientTask **out, const char *id, IZeClientTaskReference *source,
                            IVoURI *dest);

#endif
