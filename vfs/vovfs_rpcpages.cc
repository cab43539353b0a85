/* The pages of a folder's listing, asked ahead on threads of their own. */
#include "vfs/vovfs_rpcpages.h"

#include <stdio.h>

#include <new>
#include <system_error>
#include <thread>

#include "core/brlog.h"
#include "core/brthread.h"
#include "vfs/vovfs_rpc.h"
#include "vfs/vovfs_rpcfile.h"

#define TAG "VFSRPC"

namespace {
// Type table set on each listing call so that the "files" result is read as a list; the entry with
// a null name ends the table.
const VoSoapType kListKinds[] = {{"files", VOSOAPTYPE_LIST}, {nullptr, 0}};
}

// Filled once by the constructor and then shared read-only (const) by the owner and every page's
// thread, so a detached thread still has its arguments after the VoVFSRPCPages is gone.
struct VoVFSRPCPages::Args {
    VoRef<VoVFSRPC> fs;
    std::string dev, svc, folder, token, sort;
    bool sorted;
};

// One request asked ahead. It is held by shared_ptr both in ahead_ and in its thread's lambda, so
// either side may end first.
struct VoVFSRPCPages::Page {
    int64_t offset = 0;
    int most = VOVFSRPC_PAGE; /* the records asked for */
    // Joined once the page is marked done, and detached only when the owner's thread is
    // interrupted while waiting.
    std::thread worker;
    /* Under m: written by the page's thread, read by the owner once done. */
    brmutex_s m{BRMUTEX_PLAIN, "vovfsrpcpages page"};
    brcond_s cv;
    bool done = false;
    int rc = BRERR_UNSPECIFIED;
    VoRef<VoRPCGeneric> call;
};

VoVFSRPCPages::VoVFSRPCPages(VoVFSRPC *fs, VoVFSRPCMetadata *folder, const char *sort)
{
    std::shared_ptr<Args> a = std::make_shared<Args>();
    a->fs = VoRef<VoVFSRPC>::retain(fs);
    a->dev = folder->getDeviceID();
    a->svc = folder->getServiceID();
    a->folder = folder->getID() ? folder->getID() : "";
    a->token = fs->token();
    // The sort text is cut to 255 characters. "sorted" keeps no sort apart from an empty one:
    // "sortcrit" is sent whenever a sort text was given, even "".
    a->sort = sort ? std::string(sort).substr(0, 255) : "";
    a->sorted = sort != nullptr;
    args_ = std::move(a);
}

VoVFSRPCPages::~VoVFSRPCPages()
{
    dropAll();
}

void VoVFSRPCPages::setPage(int records)
{
    // Clamps the page size into [VOVFSRPC_PAGE, VOVFSRPC_PAGE_BIG]; a value below the range
    // becomes VOVFSRPC_PAGE and one above it becomes VOVFSRPC_PAGE_BIG.
    page_ = records < VOVFSRPC_PAGE ? VOVFSRPC_PAGE
            : records > VOVFSRPC_PAGE_BIG ? VOVFSRPC_PAGE_BIG : records;
}

int VoVFSRPCPages::aheadMax() const
{
    // Example: pages of 100 records give 2000/100 = 20 pages, capped at VOVFSRPC_PAGES_AHEAD;
    // pages of 500 give 4; pages of 1500 would give 1, which is raised to 2.
    int n = VOVFSRPC_AHEAD_RECORDS / page_;
    return n < 2 ? 2 : n > VOVFSRPC_PAGES_AHEAD ? VOVFSRPC_PAGES_AHEAD : n;
}

// Static and reading only Args, so it runs the same on the owner's thread and on a page's thread
// without touching the object.
int VoVFSRPCPages::call(const Args &a, int64_t offset, int most, VoRef<VoRPCGeneric> *out)
{
    VoRef<VoRPCGeneric> g;
    // Any failure to make a call object is reported as BRERR_NOTAUTH.
    if (a.fs->newCall(a.dev.c_str(), a.svc.c_str(), g.out()) < 0)
        return BRERR_NOTAUTH;
    g->setSoapTypes(kListKinds);
    char at[32], count[16];
    snprintf(at, sizeof at, "%lld", (long long)offset);
    snprintf(count, sizeof count, "%d", most);
    // At most 8 base entries, 2 for the sort and 8 for the tail, plus the null end: 19 of the 24
    // slots.
    const char *pairs[24];
    int n = 0;
    const char *base[] = {"valtoken", a.token.c_str(), "deviceid", a.dev.c_str(),
                          "serviceid", a.svc.c_str(), "parentid", a.folder.c_str()};
    for (const char *p : base)
        pairs[n++] = p;
    if (a.sorted) {
        pairs[n++] = "sortcrit";
        pairs[n++] = a.sort.c_str();
    }
    const char *tail[] = {"offset", at, "maxcount", count, "showhidden", "1", "omitcount", "1"};
    for (const char *p : tail)
        pairs[n++] = p;
    pairs[n] = nullptr;
    // On failure the call object is released here and *out is left untouched.
    int rc = g->callPairs("listFiles", pairs);
    if (rc < 0)
        return rc;
    *out = std::move(g);
    return 0;
}

// Waits in slices of BRMUTEX_INTERRUPT_POLL_MS, so an interruption of the owner's thread is
// noticed even while the page's thread has not yet signalled.
int VoVFSRPCPages::wait(Page *p)
{
    BrMutexGuard g(p->m);
    while (!p->done) {
        if (brthread__interrupted())
            return BRERR_INTR;
        brcond__timedWait(&p->cv, &p->m, BRMUTEX_INTERRUPT_POLL_MS);
    }
    return 0;
}

void VoVFSRPCPages::dropAll()
{
    for (auto &p : ahead_) {
        if (!p->worker.joinable())
            continue;
        // The thread is joined only after it marked its page done, so the join does not block.
        // When the wait is interrupted the thread is detached instead.
        if (wait(p.get()) == 0)
            p->worker.join();
        else
            p->worker.detach(); /* it holds its page and arguments */
    }
    // Detached threads keep their own shared_ptr to the page, so clearing the deque here does not
    // free a page still in use.
    ahead_.clear();
}

void VoVFSRPCPages::askAhead(int64_t from, int64_t limit)
{
    // Goes on after the last page asked. For example, with pages at 0 and 100 of 100 records, next
    // is 200; `from` counts only when nothing is outstanding.
    int64_t next = ahead_.empty() ? from : ahead_.back()->offset + ahead_.back()->most;
    while ((int)ahead_.size() < aheadMax() && next < limit &&
           next < VOVFSRPC_MAX_LISTED) {
        // When memory runs out, asking stops quietly; take asks for the missing pages directly.
        std::shared_ptr<Page> p(new (std::nothrow) Page);
        if (!p)
            return;
        p->offset = next;
        p->most = page_;
        std::shared_ptr<const Args> a = args_;
        // The size is copied by value, so a later setPage leaves this page's request unchanged.
        int most = page_;
        try {
            p->worker = std::thread([p, a, most] {
                VoRef<VoRPCGeneric> g;
                int rc = call(*a, p->offset, most, &g);
                // The results are stored under the page's mutex, and the broadcast wakes the
                // owner's wait.
                BrMutexGuard l(p->m);
                p->rc = rc;
                p->call = std::move(g);
                p->done = true;
                brcond__broadcast(&p->cv);
            });
        } catch (const std::system_error &) {
            /* No thread now: this page is asked for when it is taken. */
            brlog(TAG, BRLOG_WARNING, "LIST: no thread to ask ahead for offset %lld\n",
                  (long long)next);
            return;
        }
        ahead_.push_back(std::move(p));
        next += most;
    }
}

int VoVFSRPCPages::take(int64_t offset, VoRef<VoRPCGeneric> *out, int *most)
{
    // Only a page at exactly this offset is used. For example, if the last page came short and the
    // listing goes on at 150 while the front page is at 200, every page asked ahead is dropped and
    // 150 is asked for directly.
    if (!ahead_.empty() && ahead_.front()->offset != offset) {
        brlog(TAG, BRLOG_VERBOSE, "LIST: pages asked from offset %lld dropped, the listing goes on at %lld\n",
              (long long)ahead_.front()->offset, (long long)offset);
        dropAll();
    }
    if (ahead_.empty()) {
        if (most)
            *most = page_;
        // With nothing asked ahead, the page is fetched synchronously on the caller's thread.
        return call(*args_, offset, page_, out);
    }
    std::shared_ptr<Page> p = std::move(ahead_.front());
    ahead_.pop_front();
    if (most)
        *most = p->most;
    // The page is already off the deque. Its thread keeps the page alive through its own reference
    // until the call ends.
    if (wait(p.get()) < 0) {
        p->worker.detach(); /* it holds its page and arguments */
        return BRERR_INTR;
    }
    p->worker.join();
    if (p->rc < 0)
        return p->rc;
    *out = std::move(p->call);
    return 0;
}
