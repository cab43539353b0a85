/* The pages of one folder's listing ("listFiles", VOVFSRPC_PAGE records a
 * page): a VoVFSRPCPages asks for the page its iterator needs and, once a
 * page told how many records are left (or the pages so far came full), for
 * the pages after it too, so that a long listing waits about one round
 * trip for every VOVFSRPC_PAGES_AHEAD pages instead of one for each. Log
 * tag "VFSRPC".
 *
 * The pages are still handed out one by one and in the order of their
 * offsets, and a page asked ahead is used only when the listing reaches
 * exactly its offset: after a page that came short without being the last
 * (a service that gives fewer records than asked, or a folder that changed
 * between pages) the listing goes on from the number of records it took,
 * asked for then, as a listing page by page would. A failed page is the
 * failure of the listing when the listing reaches it; a page asked ahead
 * beyond the end, failed or not, is dropped unseen.
 *
 * Threads: one iterator's thread uses a VoVFSRPCPages. Each page asked ahead
 * is one call on a thread of its own (a new call object over the file
 * system's pool, so over its kept connections); the pages wait for that
 * thread when their page is taken, dropped or the object is destroyed, so
 * no call outlives it -- except when the owner's thread is interrupted
 * (brthread__interrupted: the drive's request was abandoned by its
 * caller): then take answers BRERR_INTR at once, and a page still in
 * flight is left to end on its own thread, which holds everything its call
 * uses (its page and a copy of the call's arguments, shared, never the
 * VoVFSRPCPages). A page's thread writes only its own page's fields under
 * the page's mutex, which the owner reads once the page is marked done. */
#ifndef VFS_VOVFS_RPCPAGES_H
#define VFS_VOVFS_RPCPAGES_H

#include <stdint.h>

#include <deque>
#include <memory>
#include <string>

#include "core/voobj.h"
#include "net/vorpcgeneric.h"
#include "vfs/vovfs_rpcfile.h"

class VoVFSRPC;
class VoVFSRPCMetadata;

/* The most pages of one listing asked for and not yet taken (in flight or
 * arrived): the calls one listing has in flight at most, and the records
 * it holds beyond its current page (VOVFSRPC_PAGE each). A folder of up to
 * this many pages and one more is listed in two round trips: the first
 * page, whose count tells what is left, then all the others at once. */
#define VOVFSRPC_PAGES_AHEAD 20
/* The most records the pages asked ahead hold together: pages bigger than
 * VOVFSRPC_PAGE are asked fewer at a time (never fewer than two). */
#define VOVFSRPC_AHEAD_RECORDS 2000

class VoVFSRPCPages {
public:
    /* The listing of `folder` (ids copied) with the sort text (NULL: none),
     * in pages of VOVFSRPC_PAGE records until setPage. */
    VoVFSRPCPages(VoVFSRPC *fs, VoVFSRPCMetadata *folder, const char *sort);
    ~VoVFSRPCPages();
    VoVFSRPCPages(const VoVFSRPCPages &) = delete;
    VoVFSRPCPages &operator=(const VoVFSRPCPages &) = delete;

    /* The page at `offset`: 0 and its call object, whose results ("count",
     * "files") hold until it is released; else the call's failure
     * (BRERR_NOTAUTH when no call object could be made, a transport code,
     * BRERR_FAULT for a fault, BRERR_INTR when the calling thread's request
     * was abandoned while it waited). A page asked ahead at that offset is
     * waited for; one at another offset is dropped with every later one.
     * *most (when given): the records the page was asked for. */
    int take(int64_t offset, VoRef<VoRPCGeneric> *out, int *most = nullptr);
    /* Asks for the pages at from (or after the last page asked), each one
     * page further, that start below `limit` and VOVFSRPC_MAX_LISTED, while
     * fewer than aheadMax() are outstanding. A page that cannot be given a
     * thread is asked for when it is taken. */
    void askAhead(int64_t from, int64_t limit);
    /* Pages asked ahead and not yet taken or dropped. */
    int outstanding() const { return (int)ahead_.size(); }
    /* The records every page asked from now on is asked for, from
     * VOVFSRPC_PAGE to VOVFSRPC_PAGE_BIG (clamped); pages already asked
     * keep theirs. */
    void setPage(int records);

private:
    struct Page;
    struct Args; /* what a call needs, shared with the pages' threads */
    static int call(const Args &a, int64_t offset, int most, VoRef<VoRPCGeneric> *out);
    /* Until the page's call ended: 0, or BRERR_INTR (the page left running). */
    static int wait(Page *p);
    void dropAll();

    /* The most pages outstanding: VOVFSRPC_PAGES_AHEAD, fewer for larger
     * pages (VOVFSRPC_AHEAD_RECORDS), never fewer than two. */
    int aheadMax() const;

    int page_ = VOVFSRPC_PAGE; /* records of a page asked from now on */
    std::shared_ptr<const Args> args_;
    std::deque<std::shared_ptr<Page>> ahead_; /* by offset, one page apart */
};

#endif
