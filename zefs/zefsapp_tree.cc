/* ZeFSApp: the node operations: look-ups by id, path and name, create,
 * move (with the set-aside targets of replacing moves), delete, and a
 * node's parent. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "core/brlog.h"
#include "net/vorpcgeneric.h"
#include "zefs/zefsapp.h"

#define TAG "ZEFSAP"

ZeFSNode *ZeFSApp::nodeRef(uint64_t id)
{
    BrMutexGuard g(lock_);
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : vo__retain(it->second.get());
}

IZeFSNode *ZeFSApp::getNodeById(uint64_t id)
{
    return nodeRef(id);
}

IZeFSNode *ZeFSApp::nodeByPath(const char *path)
{
    IZeFSNode *n = nullptr;
    resolvePath(path, &n);
    return n;
}

int ZeFSApp::resolvePath(const char *path, IZeFSNode **out)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    settleAsides(false);
    if (!path || !*path || !strcmp(path, "/")) {
        *out = getNodeById(ZEFS_ID_ROOT);
        return *out ? 0 : BRERR_NOENT;
    }
    if (!strcmp(path, ZEFS_MARKER_NAME)) {
        *out = getNodeById(ZEFS_ID_MARKER);
        return *out ? 0 : BRERR_NOENT;
    }
    while (*path == '/')
        path++;
    VoRef<ZeFSNode> cur(nodeRef(ZEFS_ID_ROOT));
    if (!cur)
        return BRERR_NOENT;
    for (;;) {
        const char *slash = strchr(path, '/');
        size_t len = slash ? (size_t)(slash - path) : strlen(path);
        if (slash && len == 0) { /* a run of slashes counts as one */
            path++;
            continue;
        }
        std::string comp(path, len > ZEFS_NAME_MAX ? ZEFS_NAME_MAX : len);
        brlog(TAG, BRLOG_VERBOSE3, slash ? "NODEBYPATH -- INTR [%lld] '%s'\n" : "NODEBYPATH --     [%lld] '%s'\n",
              (long long)cur->getId(), comp.c_str());
        VoRef<ZeFSNode> next;
        int rc = comp.empty() ? BRERR_NOENT : findChildCore(cur->getId(), cur.get(), comp.c_str(), next.out());
        cur.reset();
        if (rc < 0)
            return rc;
        cur = std::move(next);
        if (!slash) {
            *out = cur.release();
            return 0;
        }
        path = slash + 1;
        if (!*path) /* a trailing slash: an empty last component */
            return BRERR_NOENT;
    }
}

IZeFSNode *ZeFSApp::lookupChild(IZeFSNode *parent, const char *name)
{
    if (!parent || !name)
        return nullptr;
    return lookupChildCore(parent->getId(), static_cast<ZeFSNode *>(parent), name);
}

int ZeFSApp::findChild(IZeFSNode *parent, const char *name, IZeFSNode **out)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    if (!parent || !name)
        return BRERR_INVAL;
    ZeFSNode *n = nullptr;
    int rc = findChildCore(parent->getId(), static_cast<ZeFSNode *>(parent), name, &n);
    *out = n;
    return rc;
}

IZeFSNode *ZeFSApp::lookupChildById(uint64_t parentId, const char *name)
{
    if (!name)
        return nullptr;
    return lookupChildCore(parentId, nullptr, name);
}

/* The record a service call needs for a folder: its own, or the service's
 * root for a service folder without one. */
static IVoMetadataFile *folderRecord(ZeFSApp *app, ZeFSNode *n)
{
    IVoMetadataFile *f = app->getNodeMetadata(n);
    if (!f && n->serviceNode() == (ZeFSNodeService *)n && n->vfs())
        n->vfs()->getFileByID(nullptr, "0", 0, &f);
    return f;
}

IZeFSNode *ZeFSApp::createNode(IZeFSNode *parent, const char *name, int dir)
{
    IZeFSNode *n = nullptr;
    tryCreateNode(parent, name, dir, &n);
    return n;
}

int ZeFSApp::tryCreateNode(IZeFSNode *parent, const char *name, int dir, IZeFSNode **out)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    ZeFSNode *p = static_cast<ZeFSNode *>(parent);
    if (!p || !p->vfs())
        return BRERR_NOTAUTH;
    std::string clean;
    if (!zefsnode__cleanName(name, &clean) || clean != name)
        return BRERR_INVAL;
    VoRef<IVoMetadataFile> pf(folderRecord(this, p));
    VoRef<IVoMetadataFile> f;
    int rc = p->vfs()->createFile(nullptr, pf.get(), name, dir ? 1 : 0, 0, nullptr, f.out());
    /* A folder the service has just made holds nothing: its reply is a
     * complete listing of it, as fresh as any (one whose reply was lost
     * and found by a look-up is not, since the look-up lists nothing). */
    bool madeEmpty = rc >= 0 && dir;
    /* The service may hold the new file all the same: the reply was lost. */
    if (rc < 0 && zefsapp__outcomeUnknown(rc) && createdAnyway(p, pf.get(), name, dir, f.out()))
        rc = 0;
    pf.reset();
    if (rc < 0 || !f)
        return rc < 0 ? rc : BRERR_NOENT;
    VoRef<ZeFSNode> n;
    nodeForFile(n.out(), f.get(), p->getId(), brtime__getTicks(), p->serviceNode());
    f.reset();
    if (n) {
        BrMutexGuard g(lock_);
        p->childAdded(n->getId());
        if (madeEmpty && !n->listingTime())
            n->setListing(brtime__getTicks(), std::vector<uint64_t>(), true);
    }
    *out = n.release();
    return 0;
}

int zefsapp__otherService(IZeFSNode *node, IZeFSNode *folder)
{
    ZeFSNode *n = static_cast<ZeFSNode *>(node);
    ZeFSNode *p = static_cast<ZeFSNode *>(folder);
    if (!n || !p || !n->serviceNode() || !p->serviceNode() || n == n->serviceNode())
        return 0;
    return n->serviceNode() != p->serviceNode();
}

int ZeFSApp::moveNode(IZeFSNode *node, IZeFSNode *newParent, const char *newName, int replace)
{
    ZeFSNode *n = static_cast<ZeFSNode *>(node);
    ZeFSNode *np = static_cast<ZeFSNode *>(newParent);
    if (!n)
        return BRERR_INVAL;
    if (np && np->serviceNode() != n->serviceNode()) {
        brlog(TAG, BRLOG_ERROR, " +++ CAN'T MOVE ACROSS SERVICES !!!\n");
        return BRERR_NOTAUTH;
    }
    char cur[1024];
    n->getName(cur, sizeof cur);
    uint64_t oldParent = n->getParentId();
    if (np && np->getId() == oldParent)
        np = nullptr; /* a rename in place */
    if (!np && (!newName || !strcmp(newName, cur))) {
        brlog(TAG, BRLOG_INFO, "NOOP: moveNode(): %llu [%s]\n", (unsigned long long)n->getId(), cur);
        return 0;
    }
    std::string target = newName ? newName : cur, clean;
    if (!zefsnode__cleanName(target.c_str(), &clean) || clean != target)
        return BRERR_INVAL;
    if (!n->vfs() || n == n->serviceNode())
        return BRERR_NOTAUTH;
    /* A service's root folder is named by the id its record gives: an
     * album's root is a folder like any other, a service's own root is
     * "0", which no move can name (vovfsrpc__canMoveInto). The caller
     * copies instead. */
    if (np && np == np->serviceNode()) {
        VoRef<IVoMetadataFile> root(folderRecord(this, np));
        if (!vovfsrpc__canMoveInto(root.get()))
            return BRERR_UNSUPPORTED;
    }
    VoRef<ZeFSNode> t;
    if (replace) {
        /* Whether the name is taken decides between a replacing move and a
         * plain one; a service that cannot say refuses the move, as a plain
         * move onto a name that is there after all could lose that file. */
        VoRef<ZeFSNode> found;
        int frc = findChildCore(np ? np->getId() : oldParent, nullptr, target.c_str(), found.out());
        if (frc < 0 && frc != BRERR_NOENT)
            return frc;
        if (found && found.get() != n)
            t = std::move(found);
    }
    int rc = t ? replaceNode(n, np, target.c_str(), t.get()) : serviceMove(n, np, target.c_str());
    /* The kernel keeps the names it was last told: a move the service
     * shows made is answered as made. */
    if (!t && rc < 0 && zefsapp__outcomeUnknown(rc) &&
        hasName(n, np ? np->getId() : oldParent, target.c_str()))
        rc = 0;
    return rc;
}

/* A replacing move never loses the target to a move that fails: the target
 * steps aside under a hidden name first, goes back when the move fails, and
 * is deleted only once the move is done. A step whose reply was lost may
 * have been made all the same (the caches then show it made, see
 * serviceMove), so each failed step goes on from what the service holds:
 * the caller is told of a failure only with both files as they were, and
 * of success with the move made. */
int ZeFSApp::replaceNode(ZeFSNode *n, ZeFSNode *np, const char *name, ZeFSNode *t)
{
    bool dir = n->isDirectory() != 0;
    /* The kernel answers ENOTDIR and EISDIR itself from what it has seen;
     * this catches a kind changed behind its back. */
    if (dir != (t->isDirectory() != 0))
        return BRERR_EXISTS;
    if (dir) {
        int empty = emptyFolder(t);
        if (empty == 0)
            return BRERR_NOTEMPTY;
        if (empty < 0)
            return empty;
    }
    char aside[96];
    snprintf(aside, sizeof aside, ".qbfs-replaced-%llu-%llx", (unsigned long long)t->getId(),
             (unsigned long long)brtime__getTicks());
    uint64_t folder = t->getParentId();
    int rc = serviceMove(t, nullptr, aside);
    if (rc < 0) {
        /* Caches that cannot say whether the target went aside ask the
         * folder; a target that may have gone is put back (when it had
         * not, that move changes nothing). */
        bool moved = hasName(t, folder, aside);
        if (!moved && zefsapp__outcomeUnknown(rc)) {
            VoRef<ZeFSNode> f(nodeRef(folder));
            moved = f && askHolds(f.get(), aside, t) != 0;
        }
        if (moved)
            restoreName(t, name, aside);
        return rc;
    }
    rc = serviceMove(n, np, name);
    if (rc < 0 && !hasName(n, np ? np->getId() : n->getParentId(), name)) {
        restoreName(t, name, aside);
        return rc;
    }
    dropAside(t, dir, name, aside);
    return 0;
}

/* Whether the caches show n as `name` in `folder` (a record they forgot is
 * fetched again). */
bool ZeFSApp::hasName(ZeFSNode *n, uint64_t folder, const char *name)
{
    if (n->getParentId() != folder)
        return false;
    VoRef<IVoMetadataFile> f(getNodeMetadata(n));
    return f && f->getName() && !strcmp(f->getName(), name);
}

/* Gives the set-aside target its name back after the move failed. 0, or
 * the last failure: the return is then owed (settleAsides), and until it
 * is made the target stays under its set-aside name, where the caches show
 * it. */
int ZeFSApp::restoreName(ZeFSNode *t, const char *name, const char *aside)
{
    int rc = 0;
    for (int i = 0; i < ZEFS_SETTLE_TRIES; i++) {
        rc = serviceMove(t, nullptr, name);
        if (rc >= 0 || hasName(t, t->getParentId(), name))
            return 0;
    }
    brlog(TAG, BRLOG_ERROR, "MOVE: '%s' could not take its name back from '%s': %d\n", name, aside,
          rc);
    owe(t, t->isDirectory() != 0, name, aside);
    return rc;
}

/* Deletes the set-aside target once the move is made. A delete that failed
 * counts as made once the service no longer holds the set-aside name. A
 * target that cannot go now is owed: settleAsides tries it again at later
 * requests and at shutdown, and until then the caches show it under the
 * set-aside name, as the service holds it. */
void ZeFSApp::dropAside(ZeFSNode *t, bool dir, const char *name, const char *aside)
{
    for (int i = 0; i < ZEFS_SETTLE_TRIES; i++)
        if (deleteAside(t, dir, aside, false) > 0)
            return;
    brlog(TAG, BRLOG_WARNING, "MOVE: the replaced '%s' waits as '%s' to be deleted\n", name, aside);
    owe(t, dir, nullptr, aside);
}

/* Notes an owed step of a replacing move: the delete of the set-aside
 * target, or with `name` its return to that name. */
void ZeFSApp::owe(ZeFSNode *t, bool dir, const char *name, const char *aside)
{
    BrMutexGuard g(lock_);
    if (owed_.size() >= ZEFS_ASIDES_MAX) {
        brlog(TAG, BRLOG_ERROR, "MOVE: '%s' stays\n", aside);
        return;
    }
    owed_.push_back({VoRef<ZeFSNode>::retain(t), dir, aside, 0, requests_ + 1, name ? name : ""});
}

/* One later try at giving the set-aside target t its name back: 1 when
 * done, or when the service no longer holds the set-aside name as t's file
 * or another file took the name meanwhile (the target then stays where it
 * is, for the user to see); 0 when it stays; a negative code when the
 * service could not say. */
int ZeFSApp::returnAside(ZeFSNode *t, const char *name, const char *aside)
{
    VoRef<ZeFSNode> folder(nodeRef(t->getParentId()));
    int held = folder ? askHolds(folder.get(), aside, t) : 0;
    if (held < 0)
        return held;
    if (held == 0) {
        updateFileLRU(t, nullptr, ZEFS_FLRU_REMOVE);
        forgetName(t->getParentId(), aside);
        return 1;
    }
    int rc = serviceMove(t, nullptr, name);
    if (rc >= 0 || hasName(t, t->getParentId(), name))
        return 1;
    if (rc == BRERR_EXISTS) {
        brlog(TAG, BRLOG_ERROR, "MOVE: '%s' is taken; '%s' stays\n", name, aside);
        return 1;
    }
    return zefsapp__outcomeUnknown(rc) ? rc : 0;
}

/* One try at deleting the set-aside target t. With `ask` the service is
 * first asked whether it still holds the set-aside name as t's file: a try
 * made later must not delete a file that someone else has since given
 * another name, nor a folder someone has put files in. 1 when t is gone or
 * no longer the set-aside file (the caches then ask the service again);
 * 0 when it stays; a negative code when the service could not say. */
int ZeFSApp::deleteAside(ZeFSNode *t, bool dir, const char *aside, bool ask)
{
    if (ask) {
        VoRef<ZeFSNode> folder(nodeRef(t->getParentId()));
        int held = folder ? askHolds(folder.get(), aside, t) : 0;
        if (held > 0 && dir)
            held = emptyFolder(t);
        if (held < 0)
            return held;
        if (held == 0) {
            updateFileLRU(t, nullptr, ZEFS_FLRU_REMOVE);
            forgetName(t->getParentId(), aside);
            return 1;
        }
    }
    if (deleteNode(t) >= 0)
        return 1;
    /* The reply may have been lost after the delete was made. */
    VoRef<ZeFSNode> folder(nodeRef(t->getParentId()));
    int held = folder ? askHolds(folder.get(), aside, t) : 0;
    if (held == 0) {
        noteDeleted(t, dir);
        return 1;
    }
    return held < 0 ? held : 0;
}

/* Tries the owed deletes of set-aside targets again. Every request runs it
 * first (from resolvePath), trying the owed deletes that are due: after k
 * failed tries the next waits 2^k requests, up to ZEFS_ASIDE_GAP_MAX, so
 * a service that keeps refusing costs a request a call only now and then.
 * `last` (shutdown) tries each once, due or not, and logs what stays. One thread tries at a time; another finding it busy
 * goes on. Makes service calls: never under the app lock. */
void ZeFSApp::settleAsides(bool last)
{
    std::vector<OwedDrop> due, left;
    {
        BrMutexGuard g(lock_);
        requests_++;
        if (settling_ || owed_.empty())
            return;
        for (auto it = owed_.begin(); it != owed_.end();) {
            if (!last && it->due > requests_) {
                ++it;
                continue;
            }
            due.push_back(std::move(*it));
            it = owed_.erase(it);
        }
        if (due.empty())
            return;
        settling_ = true;
    }
    bool unreachable = false;
    for (OwedDrop &d : due) {
        int rc = unreachable       ? BRERR_IO
                 : d.name.empty() ? deleteAside(d.node.get(), d.dir, d.aside.c_str(), true)
                                  : returnAside(d.node.get(), d.name.c_str(), d.aside.c_str());
        if (rc > 0) {
            brlog(TAG, BRLOG_INFO, "MOVE: the set-aside '%s' is settled\n", d.aside.c_str());
            continue;
        }
        /* A service that cannot answer is not asked about the rest at
         * shutdown: each could cost a time-out. */
        unreachable = last && rc < 0;
        if (last)
            brlog(TAG, BRLOG_ERROR, "MOVE: the set-aside '%s' stays: %d\n", d.aside.c_str(), rc);
        d.fails++;
        left.push_back(std::move(d));
    }
    BrMutexGuard g(lock_);
    settling_ = false;
    for (OwedDrop &d : left) {
        d.due = requests_ + std::min<uint64_t>(1ULL << std::min(d.fails, 20u), ZEFS_ASIDE_GAP_MAX);
        owed_.push_back(std::move(d));
    }
}

/* Whether folder d has no entries: 1 empty, 0 not, or the listing's
 * failure. */
int ZeFSApp::emptyFolder(ZeFSNode *d)
{
    VoRef<IZeFSOpenDirectory> od(d->openDirectory());
    if (!od)
        return BRERR_IO;
    int first = od->next(nullptr);
    if (first == 0)
        return 0;
    return first == BRERR_RANGE ? 1 : first;
}

/* Whether the service's folder holds `name` as n's file: 1, 0 when the
 * name is free or another file's, or the code of the last of
 * ZEFS_SETTLE_TRIES lookups that could not say. */
int ZeFSApp::askHolds(ZeFSNode *folder, const char *name, ZeFSNode *n)
{
    VoRef<IVoVFSRPC> rpc;
    IVoVFS *fs = folder->vfs();
    if (!fs || rpc.query(fs, VOTYPE_IID_IVOVFSRPC) != 0 || !rpc)
        return BRERR_UNSUPPORTED;
    std::string fid;
    {
        BrMutexGuard g(lock_);
        fid = n->key().fid;
    }
    int rc = BRERR_IO;
    for (int i = 0; i < ZEFS_SETTLE_TRIES && rc < 0 && rc != BRERR_NOENT; i++) {
        VoRef<IVoMetadataFile> pf(folderRecord(this, folder));
        VoRef<IVoMetadataFile> f;
        rc = pf ? rpc->findName(pf.get(), name, f.out()) : BRERR_IO;
        pf.reset();
        if (rc == 0)
            rc = f && f->getID() && fid == f->getID() ? 1 : 0;
    }
    rpc.reset();
    return rc == BRERR_NOENT ? 0 : rc;
}

/* After a move of unknown outcome: true and *moved (the record as the
 * service has it) when the service shows the move done; false when it
 * shows it not done, or cannot be asked, in which case the names and
 * listings it may have touched, and the record, leave the caches. */
bool ZeFSApp::movedAnyway(ZeFSNode *n, IVoMetadataFile *f, ZeFSNode *np, const char *name,
                          IVoMetadataFile **moved)
{
    vo__release(*moved);
    char cur[1024];
    n->getName(cur, sizeof cur);
    uint64_t oldParent = n->getParentId();
    std::string fid = f->getID() ? f->getID() : "", oldPid = f->getParentID();
    /* A rename in place keeps the folder: only the name tells. */
    std::string newPid;
    {
        BrMutexGuard g(lock_);
        newPid = np ? np->key().fid : oldPid;
    }
    VoRef<IVoMetadataFile> now;
    int rc = BRERR_IO;
    for (int i = 0; i < ZEFS_SETTLE_TRIES && (rc < 0 || !now); i++)
        rc = n->vfs()->getFileByID(nullptr, fid.c_str(), 0, now.out());
    if (rc >= 0 && now) {
        std::string nowName = now->getName() ? now->getName() : "";
        std::string nowPid = np ? now->getParentID() : oldPid;
        if (nowName == name && nowPid == newPid) {
            brlog(TAG, BRLOG_INFO, "MOVE: '%s' -> '%s' done, its reply lost\n", cur, name);
            *moved = now.release();
            return true;
        }
        if (nowName == cur && nowPid == oldPid)
            return false;
    }
    now.reset();
    brlog(TAG, BRLOG_WARNING, "MOVE: '%s' -> '%s': outcome unknown (%d)\n", cur, name, rc);
    forgetName(oldParent, cur);
    forgetName(np ? np->getId() : oldParent, name);
    updateFileLRU(n, nullptr, ZEFS_FLRU_REMOVE);
    return false;
}

/* One service move (np NULL: a rename in place) and the caches of every
 * folder it touches: the old name leaves the old parent, a moved folder's
 * own entries go with its listing (its children may have new ids), the
 * record is replaced and re-keyed, and the new name enters the new parent,
 * all in one hold of the app lock so no lookup sees the move half done. */
int ZeFSApp::serviceMove(ZeFSNode *n, ZeFSNode *np, const char *name)
{
    VoRef<IVoMetadataFile> f(getNodeMetadata(n));
    if (!f || !n->vfs())
        return BRERR_NOTAUTH;
    char cur[1024];
    n->getName(cur, sizeof cur);
    uint64_t oldParent = n->getParentId();
    uint64_t dest = np ? np->getId() : oldParent;
    VoRef<IVoMetadataFile> npf(np ? folderRecord(this, np) : nullptr);
    VoRef<IVoMetadataFile> moved;
    bool dir = f->getFileType() != 0;
    int rc = n->vfs()->moveFile(nullptr, f.get(), npf.get(), name, 0, moved.out());
    npf.reset();
    /* A move whose outcome is unknown still answers its failure (the
     * caller decides what it means), with the caches showing what the
     * service did. */
    bool done = rc >= 0 || (zefsapp__outcomeUnknown(rc) && movedAnyway(n, f.get(), np, name, moved.out()));
    if (done) {
        int64_t now = brtime__getTicks();
        BrMutexGuard g(lock_);
        {
            VoRef<ZeFSNode> gone;
            ncacheFind(oldParent, cur, gone.out(), now, ZEFS_NCACHE_DROP_NEGATIVE | ZEFS_NCACHE_FORGET);
        }
        if (dir)
            ncacheRemoveChildren(n->getId());
        updateFileLRU(n, f.get(), ZEFS_FLRU_REMOVE);
        if (moved) {
            std::string id = moved->getID() ? moved->getID() : "";
            id.resize(std::min<size_t>(id.size(), ZEFS_KEY_MAX));
            if (id != n->key().fid) {
                indexDrop(n);
                n->key().fid = id;
                indexPut(n);
            }
            updateFileLRU(n, moved.get(), ZEFS_FLRU_PUT);
        }
        auto from = nodes_.find(oldParent);
        if (from != nodes_.end())
            from->second->childRemoved(n->getId());
        n->setParentId(dest);
        auto to = nodes_.find(dest);
        if (to != nodes_.end())
            to->second->childAdded(n->getId());
        ncacheAdd(dest, name, n->getId(), now);
    }
    return rc;
}

int ZeFSApp::deleteNode(IZeFSNode *node)
{
    ZeFSNode *n = static_cast<ZeFSNode *>(node);
    if (!n)
        return BRERR_INVAL;
    VoRef<IVoMetadataFile> f(getNodeMetadata(n));
    if (!f || !n->vfs())
        return BRERR_NOTAUTH;
    VoRef<ZeFSNode> parent(nodeRef(n->getParentId()));
    VoRef<IVoMetadataFile> pf(parent ? getNodeMetadata(parent.get()) : nullptr);
    parent.reset();
    bool dir = f->getFileType() != 0;
    int rc = n->vfs()->deleteFile(nullptr, pf.get(), f.get(), 0);
    pf.reset();
    if (zefsapp__outcomeUnknown(rc)) {
        /* The service may have removed it all the same. A delete it shows
         * made is answered as made (the kernel keeps a name whose removal
         * failed); one it cannot say about leaves the next use to ask. */
        std::string name = f->getName() ? f->getName() : "";
        VoRef<ZeFSNode> folder(nodeRef(n->getParentId()));
        int held = folder ? askHolds(folder.get(), name.c_str(), n) : BRERR_NOENT;
        if (held == 0) {
            brlog(TAG, BRLOG_INFO, "DELETE '%s' done, its reply lost\n", name.c_str());
            rc = 0;
        } else if (held < 0) {
            updateFileLRU(n, nullptr, ZEFS_FLRU_REMOVE);
            forgetName(n->getParentId(), name.c_str());
        }
    }
    if (rc >= 0)
        rc = noteDeleted(n, dir) ? 0 : BRERR_NOENT;
    return rc;
}

/* The caches take a delete the service made: the node leaves the tables,
 * its record goes (taking its name out of the parent), and a folder's own
 * entries go too. False when the node had left already. */
bool ZeFSApp::noteDeleted(ZeFSNode *n, bool dir)
{
    VoRef<ZeFSNode> drop; /* the table's reference, given back outside the lock */
    {
        BrMutexGuard g(lock_);
        indexDrop(n);
        auto nt = nodes_.find(n->getId());
        if (nt != nodes_.end()) {
            drop = std::move(nt->second);
            nodes_.erase(nt);
        }
        auto pt = nodes_.find(n->getParentId());
        if (pt != nodes_.end())
            pt->second->childRemoved(n->getId());
        updateFileLRU(n, nullptr, ZEFS_FLRU_REMOVE);
        if (dir)
            ncacheRemoveChildren(n->getId());
    }
    return static_cast<bool>(drop);
}

IZeFSNode *ZeFSApp::getParentOrServiceNode(IZeFSNode *node)
{
    ZeFSNode *n = static_cast<ZeFSNode *>(node);
    if (!n)
        return nullptr;
    ZeFSNode *p = nodeRef(n->getParentId());
    return p ? p : vo__retain(n->serviceNode());
}
