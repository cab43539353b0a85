/* ZeFSApp: the tables of open files and open directories (handle ->
 * object). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "core/brlog.h"
#include "net/vorpcgeneric.h"
#include "zefs/zefsapp.h"

#define TAG "ZEFSAP"

IZeFSOpenFile *ZeFSApp::openFile(IZeFSNode *node, unsigned mode)
{
    IZeFSOpenFile *of = nullptr;
    tryOpenFile(node, mode, &of);
    return of;
}

int ZeFSApp::tryOpenFile(IZeFSNode *node, unsigned mode, IZeFSOpenFile **out)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    VoRef<ZeFSNode> n(node ? nodeRef(node->getId()) : nullptr);
    if (!n)
        return BRERR_NOENT;
    IZeFSOpenFile *opened = nullptr;
    int rc = n->openFile(mode, &opened);
    n.reset();
    if (rc < 0)
        return rc;
    ZeFSOpenFile *of = static_cast<ZeFSOpenFile *>(opened);
    {
        BrMutexGuard g(lock_);
        openFiles_[of->getHandle()] = VoRef<ZeFSOpenFile>::retain(of);
    }
    *out = of;
    return 0;
}

IZeFSOpenFile *ZeFSApp::getOpenFile(uint64_t handle)
{
    BrMutexGuard g(lock_);
    auto it = openFiles_.find(handle);
    return it == openFiles_.end() ? nullptr : vo__retain(it->second.get());
}

namespace {

/* Takes a handle's entry out of an open-handle table under the app lock; the
 * table's reference moves into the VoRef, so it is given back outside the lock. */
template <class T>
VoRef<T> takeHandle(brmutex_s *lock, std::unordered_map<uint64_t, VoRef<T>> &table,
                    uint64_t handle)
{
    VoRef<T> taken;
    BrMutexGuard g(lock);
    auto it = table.find(handle);
    if (it != table.end()) {
        taken = std::move(it->second);
        table.erase(it);
    }
    return taken;
}

} // namespace

int ZeFSApp::dropOpenFile(uint64_t handle)
{
    return takeHandle(lock_, openFiles_, handle) ? 0 : BRERR_NOENT;
}

int ZeFSApp::closeFile(uint64_t handle)
{
    VoRef<IZeFSOpenFile> of(getOpenFile(handle));
    if (!of)
        return BRERR_NOENT;
    int rc = of->close();
    /* A file without a stream answers BRERR_BADSTATE and would stay in the table for
     * good: the handle is gone after closeFile either way. */
    dropOpenFile(handle);
    return rc;
}

std::vector<VoRef<ZeFSOpenFile>> ZeFSApp::openFilesOf(ZeFSNode *node)
{
    std::vector<VoRef<ZeFSOpenFile>> out;
    {
        BrMutexGuard g(lock_);
        for (auto &e : openFiles_)
            if (e.second->node() == node)
                out.push_back(VoRef<ZeFSOpenFile>::retain(e.second.get()));
    }
    /* Callers lock them in this order: by handle, the same for everyone. */
    std::sort(out.begin(), out.end(), [](const VoRef<ZeFSOpenFile> &a, const VoRef<ZeFSOpenFile> &b) {
        return a->getHandle() < b->getHandle();
    });
    return out;
}

void ZeFSApp::markReopen(ZeFSNode *node, ZeFSOpenFile *except)
{
    BrMutexGuard g(lock_);
    for (auto &e : openFiles_)
        if (e.second->node() == node && e.second.get() != except)
            e.second->markReopen();
}

IZeFSOpenDirectory *ZeFSApp::openDirectory(IZeFSNode *node)
{
    VoRef<ZeFSNode> n(node ? nodeRef(node->getId()) : nullptr);
    if (!n)
        return nullptr;
    uint64_t id = n->getId();
    if (id == ZEFS_ID_ROOT || id == ZEFS_ID_TEAM) {
        bool inline_ = false;
        BrMutexGuard g(lock_);
        int64_t now = brtime__getTicks();
        if (!due_ && !refreshing_ && !quit_ &&
            (!lastRefresh_ || now - lastRefresh_ >= ZEFS_REFRESH_ONDEMAND_MS)) {
            if (thread_) {
                uint64_t seen = refreshes_;
                armTimerLocked(0);
                waitRefreshLocked(seen);
            } else {
                refreshing_ = true;
                inline_ = true;
            }
        }
        g.unlock();
        /* Without a work thread (start not called) the refresh runs here
         * rather than waiting for a timer that never fires. */
        if (inline_)
            onUpdateServicesTimer();
    }
    IZeFSOpenDirectory *d = n->openDirectory();
    n.reset();
    if (!d)
        return nullptr;
    BrMutexGuard g(lock_);
    openDirs_[d->getHandle()] = VoRef<IZeFSOpenDirectory>::retain(d);
    return d;
}

IZeFSOpenDirectory *ZeFSApp::getOpenDirectory(uint64_t handle)
{
    BrMutexGuard g(lock_);
    auto it = openDirs_.find(handle);
    return it == openDirs_.end() ? nullptr : vo__retain(it->second.get());
}

int ZeFSApp::closeDirectory(uint64_t handle)
{
    return takeHandle(lock_, openDirs_, handle) ? 0 : BRERR_NOENT;
}
