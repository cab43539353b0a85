/*
 * Builds the nodes of the drive's tree and the text around them. ZeFSNode stands for a service
 * file or folder: each getter asks the app for the node's record and derives what is shown through
 * shownOf, and changes go back to the record and are committed unless files open for writing will
 * commit them later. ZeFSNodeStatic keeps its name, times and child ids in memory, with the child
 * ids guarded by the app lock. ZeFSNodeService is a service's root: it holds the file system and
 * registers a display name kept unique in a process-wide registry, and an album root answers
 * "perms" from album info it shares. zefsnode__cleanName turns service names into usable names,
 * and the drive description is rebuilt under its own lock whenever its parts change.
 */
#include "zefs/zefsnode.h"

#include <string.h>

#include <deque>

#include "core/brhash.h"
#include "core/brlog.h"
#include "core/brthread.h"
#include "core/brutf8.h"
#include "zefs/zefsapp.h"
#include "zefs/zefsopenfile.h"

#define TAG "ZEFSNO"

/* ---- ZeFSNode: files and folders of a service ---- */

void zefsnode__keyOf(IVoMetadataFile *file, ZeFSNodeService *svc, ZeFSFileKey *key)
{
    // The record's own device and service ids come first; a missing or empty one is taken from the
    // service's RPC, and if neither has one the id is empty.
    const char *dev = nullptr, *svcId = nullptr;
    VoRef<IVoVFSRPCMetadata> m;
    if (m.query(file, VOTYPE_IID_IVOVFSRPCMETADATA) == 0) {
        dev = m->getDeviceID();
        svcId = m->getServiceID();
    }
    if (svc && svc->rpc()) {
        if (!dev || !*dev)
            dev = svc->rpc()->getDeviceID();
        if (!svcId || !*svcId)
            svcId = svc->rpc()->getServiceID();
    }
    key->setIds(dev ? dev : "", svcId ? svcId : "");
    key->fid.assign(file->getID() ? file->getID() : "");
    // The file id is cut to ZEFS_KEY_MAX bytes, the same bound setIds puts on the ids, so a
    // 40-byte id keeps its first 32.
    key->fid.resize(std::min<size_t>(key->fid.size(), ZEFS_KEY_MAX));
}

ZeFSNode::ZeFSNode(ZeFSApp *app, uint64_t id, uint64_t parentId, IVoMetadataFile *file,
                   ZeFSNodeService *svc)
    : app_(VoRef<ZeFSApp>::retain(app)), id_(id),
      parentId_(parentId), svc_(vo__retain(svc))
{
    // A node without a record gets only its service's ids and an empty file id, so its key reports
    // empty().
    if (file)
        zefsnode__keyOf(file, svc_, &key_);
    else if (svc_ && svc_->rpc())
        key_.setIds(svc_->rpc()->getDeviceID(), svc_->rpc()->getServiceID());
}

ZeFSNode::~ZeFSNode()
{
    if (opens) {
        brrwlock__free(opens->lock);
        delete opens;
    }
    delete folder_.load();
    /* A service node's svc_ is itself and holds no count. */
    if (svc_ && svc_ != (ZeFSNode *)this)
        svc_->dnref();
}

int ZeFSNode::dnref()
{
    // The node deletes itself when the count reaches zero; the value returned is the count after
    // the decrement.
    int n = refs_.down();
    if (n == 0)
        delete this;
    return n;
}

int ZeFSNode::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

IVoVFS *ZeFSNode::vfs()
{
    return svc_ ? svc_->vfs() : nullptr;
}

// Returns the full length whatever the buffer holds, so callers can detect truncation: for
// "abcdef" and size 4 the buffer gets "abc" and 6 is returned. A null buffer or size of 0 or less
// only measures.
static int copyText(const char *text, char *buf, int size)
{
    int n = (int)strlen(text);
    if (buf && size > 0) {
        int m = n < size - 1 ? n : size - 1;
        memcpy(buf, text, m);
        buf[m] = 0;
    }
    return n;
}

/* What a service node shows of its record, f (NULL: none could be had);
 * the one home of the getters' rules. */
static void shownOf(IVoMetadataFile *f, int64_t appTime, ZeFSNodeShown *out)
{
    // With no record the node shows as a folder of size 0, with both times set to the app's
    // creation time.
    if (!f) {
        out->dir = 1;
        out->size = 0;
        out->ctime = out->mtime = appTime;
        return;
    }
    out->dir = f->getFileType() != 0;
    // Folders always show 4096 bytes, and a negative file size is shown as 0.
    int64_t s = out->dir ? 4096 : f->getFileSize();
    out->size = s < 0 ? 0 : s;
    out->ctime = f->getCreationTime();
    out->mtime = f->getModifiedTime();
}

int ZeFSNode::readShown(char *buf, int size, ZeFSNodeShown *out)
{
    // The shown fields come from the record, but the name is chosen in order: the node's own name,
    // then a fixed name when there is no record, then the record's name or "".
    VoRef<IVoMetadataFile> f(app_->getNodeMetadata(this));
    shownOf(f.get(), app_->creationTime(), out);
    std::string own;
    if (ownName(&own))
        return copyText(own.c_str(), buf, size);
    if (!f)
        return copyText("Quillbox", buf, size);
    return copyText(f->getName() ? f->getName() : "", buf, size);
}

// Each getter fetches the record anew, so two getters called in a row may see different records.
ZeFSNodeShown ZeFSNode::shown()
{
    ZeFSNodeShown s;
    VoRef<IVoMetadataFile> f(app_->getNodeMetadata(this));
    shownOf(f.get(), app_->creationTime(), &s);
    return s;
}

int ZeFSNode::isDirectory()
{
    return shown().dir;
}

int ZeFSNode::getName(char *buf, int size)
{
    ZeFSNodeShown s;
    return readShown(buf, size, &s);
}

// BRERR_NOENT both when there is no record and when the MIME type is empty; otherwise the full
// length.
int ZeFSNode::getMimeType(char *buf, int size)
{
    VoRef<IVoMetadataFile> f(app_->getNodeMetadata(this));
    if (!f)
        return BRERR_NOENT;
    std::string m(f->getMimeType() ? f->getMimeType() : "");
    return m.empty() ? BRERR_NOENT : copyText(m.c_str(), buf, size);
}

int64_t ZeFSNode::getSize()
{
    return shown().size;
}

int64_t ZeFSNode::getCreationTime()
{
    return shown().ctime;
}

int64_t ZeFSNode::getModifiedTime()
{
    return shown().mtime;
}

int ZeFSNode::setSize(int64_t size)
{
    VoRef<IVoMetadataFile> f(app_->getNodeMetadata(this));
    if (!f)
        return BRERR_BADSTATE;
    /* Open files first flush what they hold, then see the new size by
     * reopening: the writers' buffers must not land after the resize.
     * Lock order: each file's mutex (by handle, as openFilesOf sorts
     * them), then the node's rwlock. */
    std::vector<VoRef<ZeFSOpenFile>> open = app_->openFilesOf(this);
    // A deque keeps each guard where it was built as more are added, so the held mutexes are never
    // moved.
    std::deque<BrMutexGuard> fileLocks;
    for (VoRef<ZeFSOpenFile> &o : open)
        fileLocks.emplace_back(o->mutex());
    BrRwLockGuard nodeLock;
    // The node's rwlock is taken, and writers flushed, only when some file is open.
    if (!open.empty()) {
        if (brrwlock_s *lock = rwlock())
            nodeLock.lock(lock, BRRWLOCK_EXCLUSIVE);
        for (VoRef<ZeFSOpenFile> &o : open)
            if (o->mode() & VOSTREAM_WRITE)
                o->flush();
    }
    int rc = f->setFileSize(size);
    /* The reply may be lost after the service took the size: the failure
     * is reported, and the record learns what the service has. */
    if (zefsapp__outcomeUnknown(rc))
        app_->refreshRecord(this);
    /* A modified time the writers stamped waits for their sync or close. */
    int writers;
    {
        // Open writers are counted under the count lock; while any remain, the commit is left to
        // their sync or close.
        BrMutexGuard g(app_->countLock());
        writers = openWriters();
    }
    if (rc >= 0 && writers == 0)
        rc = f->commit(0);
    // The node lock is dropped before the files are told, while each file's own mutex is still
    // held.
    nodeLock.unlock();
    /* Each file learns the size and lets go before the next. */
    for (size_t i = 0; i < open.size(); i++) {
        // Each file gets the size the record now holds, which is not necessarily the size asked
        // for when the service refused it.
        open[i]->resized(f->getFileSize());
        open[i]->markReopen();
        fileLocks[i].unlock();
        open[i].reset();
    }
    return rc;
}

int ZeFSNode::setMimeType(const char *mime)
{
    return BRERR_NOTIMPL;
}

int ZeFSNode::setAttribute(const char *, int, void *)
{
    return BRERR_NOTIMPL;
}

int ZeFSNode::setCreationTime(int64_t ms)
{
    VoRef<IVoMetadataFile> f(app_->getNodeMetadata(this));
    if (!f)
        return BRERR_BADSTATE;
    // Unlike the modified time, the creation time is committed at once whether or not writers are
    // open.
    int rc = f->setCreationTime(ms);
    if (rc >= 0)
        rc = f->commit(0);
    return rc;
}

int ZeFSNode::setModifiedTime(int64_t ms)
{
    VoRef<IVoMetadataFile> f(app_->getNodeMetadata(this));
    if (!f)
        return BRERR_BADSTATE;
    /* Files open for writing now keep this time rather than stamping their
     * own with later writes, and their sync or close commits it. */
    for (VoRef<ZeFSOpenFile> &open : app_->openFilesOf(this)) {
        if (open->mode() & VOSTREAM_WRITE)
            open->keepTime();
    }
    int rc = f->setModifiedTime(ms);
    int writers;
    {
        BrMutexGuard g(app_->countLock());
        writers = openWriters();
    }
    if (rc >= 0 && writers == 0)
        rc = f->commit(0);
    return rc;
}

int ZeFSNode::getAttribute(const char *key, int *votype, void **value)
{
    // A service node's svc_ is itself, so forwarding would loop; the error is logged and the key
    // is reported missing.
    if (svc_ == (ZeFSNode *)this) {
        brlog("ASSERT", BRLOG_ERROR, "this != m_svcnode\n");
        return BRERR_NOENT;
    }
    // Only "perms" is passed to the service node; other keys or a null key give BRERR_BADSTATE.
    if (!key || strcmp(key, "perms") != 0)
        return BRERR_BADSTATE;
    return svc_ ? svc_->getAttribute(key, votype, value) : BRERR_NOENT;
}

int ZeFSNode::openFile(unsigned mode, IZeFSOpenFile **out)
{
    *out = nullptr;
    VoRef<IVoMetadataFile> f(app_->getNodeMetadata(this));
    if (!f)
        return BRERR_IO;
    // The type is read and the record let go before the open file is made; only type 0, a file,
    // may be opened.
    int type = f->getFileType();
    f.reset();
    if (type != 0)
        return BRERR_INVAL;
    ZeFSOpenFile *of = nullptr;
    int rc = ZeFSOpenFile__new(&of, app_.get(), this, app_->nextHandle(), mode);
    *out = of;
    return rc;
}

int ZeFSNode::iterate(IVoIter **out, int64_t *mtime, int flags)
{
    VoRef<IVoMetadataFile> f(app_->getNodeMetadata(this));
    if (!f)
        return BRERR_NOENT;
    // Only folders are listed, but the modified time is filled in even when BRERR_INVAL is
    // returned for a file.
    int rc = f->getFileType() != 0 ? f->iterateChildren(out, flags, nullptr, nullptr)
                                   : BRERR_INVAL;
    *mtime = f->getModifiedTime();
    return rc;
}

IZeFSOpenDirectory *ZeFSNode::openDirectory()
{
    return openListing(0);
}

IZeFSOpenDirectory *ZeFSNode::openListing(int iterFlags)
{
    /* A fresh listing answers again without asking the service. Its
     * children are taken and the folder pinned in the file cache under one
     * hold of the app lock: an eviction between the two would take nodes
     * the answer names. */
    {
        std::vector<uint64_t> ids;
        BrMutexGuard g(app_->appLock());
        if (app_->freshChildren(this, &ids))
            return new (std::nothrow) ZeFSOpenDirectoryStatic(app_.get(), this, app_->nextHandle(),
                                                              std::move(ids), true);
    }
    /* Past its first page a long folder is listed in the service's
     * largest pages: listed again once its last listing is no longer
     * fresh, it costs a request per VOVFSRPC_PAGE_BIG entries, not per
     * VOVFSRPC_PAGE. */
    VoRef<IVoIter> it;
    int64_t mtime = 0;
    if (iterate(it.out(), &mtime, iterFlags | VOVFSRPC_ITER_BIG) < 0 || !it)
        return nullptr;
    ZeFSOpenDirectory *d =
        new (std::nothrow) ZeFSOpenDirectory(app_.get(), this, app_->nextHandle(), it.get(), mtime);
    // If the allocation fails, `it` still owns the iterator and lets it go on return.
    if (d)
        it.release(); /* the listing holds it now */
    return d;
}

ZeFSNode *ZeFSNode::childShownAs(const char *name)
{
    // Only names holding ZEFS_NAME_REPLACEMENT are looked up, by listing the folder and comparing
    // each child's shown name, one at a time.
    if (!name || !strchr(name, ZEFS_NAME_REPLACEMENT) || !vfs())
        return nullptr;
    VoRef<IZeFSOpenDirectory> d(openDirectory());
    if (!d)
        return nullptr;
    ZeFSNode *found = nullptr;
    VoRef<IZeFSNode> n;
    char shown[ZEFS_NAME_MAX + 1];
    size_t want = strlen(name);
    while (d->next(n.out()) == 0 && n) {
        // getName returns the full length, so a longer name cut to fit `shown` never matches on
        // length.
        if ((size_t)n->getName(shown, sizeof shown) == want && !strcmp(shown, name)) {
            // The reference is moved out of `n`, so the caller owns the node returned.
            found = static_cast<ZeFSNode *>(n.release());
            break;
        }
    }
    if (found)
        brlog(TAG, BRLOG_VERBOSE, "SHOWN NAME [%llu] '%s' -> %llu\n", (unsigned long long)id_, name,
              (unsigned long long)found->getId());
    return found;
}

int ZeFSNode::rewindDirectory(IZeFSOpenDirectory *d)
{
    ZeFSOpenDirectory *dir = static_cast<ZeFSOpenDirectory *>(d);
    if (!dir || !isDirectory())
        return BRERR_INVAL;
    // A listing still at its start is kept unless the folder changed after it was taken; a
    // folderMtime of 0 always keeps it. Past the start, rewinding always lists again.
    if (dir->position() == 0) {
        if (!dir->folderMtime() || getModifiedTime() <= dir->folderMtime())
            return 0;
        brlog(TAG, BRLOG_VERBOSE, "REWIND STALE OPEN DIR [%llu] @ 0\n", (unsigned long long)id_);
    } else {
        brlog(TAG, BRLOG_VERBOSE, "REWIND OPEN DIR [%llu] @ %d\n", (unsigned long long)id_,
              dir->position());
    }
    VoRef<IVoIter> it;
    int64_t mtime = 0;
    int rc = iterate(it.out(), &mtime, VOVFSRPC_ITER_BIG);
    if (rc < 0)
        return rc;
    dir->restart(it.release()); /* the listing holds it now */
    return 0;
}

/* ---- ZeFSNodeStatic ---- */

ZeFSNodeStatic::ZeFSNodeStatic(ZeFSApp *app, uint64_t id, uint64_t parentId, bool dir,
                               const char *name)
    : ZeFSNode(app, id, parentId, nullptr, nullptr), dir_(dir), name_(name ? name : ""),
      ctime_(app->creationTime()), mtime_(app->creationTime())
{
}

int ZeFSNodeStatic::getName(char *buf, int size)
{
    return copyText(name_.c_str(), buf, size);
}

bool ZeFSNodeStatic::ownName(std::string *out)
{
    *out = name_;
    return true;
}

int ZeFSNodeStatic::readShown(char *buf, int size, ZeFSNodeShown *out)
{
    out->dir = isDirectory();
    out->size = getSize();
    out->ctime = getCreationTime();
    out->mtime = getModifiedTime();
    return getName(buf, size);
}

int64_t ZeFSNodeStatic::getSize()
{
    // Only the marker node has a size: the current length of the drive description.
    return id_ == ZEFS_ID_MARKER ? zefsdesc__length() : 0;
}

int ZeFSNodeStatic::setModifiedTime(int64_t ms)
{
    mtime_.store(ms);
    brlog("ZEFSNODE", BRLOG_VERBOSE5, "Set modified time --> %lld\n", (long long)ms);
    return 0;
}

int ZeFSNodeStatic::openFile(unsigned mode, IZeFSOpenFile **out)
{
    *out = nullptr;
    // Only the marker node can be opened; any other static node gives BRERR_NOTAUTH.
    if (id_ != ZEFS_ID_MARKER)
        return BRERR_NOTAUTH;
    ZeFSOpenFile *of = nullptr;
    int rc = ZeFSOpenFile__new(&of, app_.get(), this, app_->nextHandle(), mode);
    *out = of;
    return rc;
}

int ZeFSNodeStatic::addChild(uint64_t id)
{
    if (!dir_)
        return BRERR_INVAL;
    // kids_ is guarded by the app lock, and children() returns a copy taken under it.
    BrMutexGuard g(app_->appLock());
    kids_.push_back(id);
    return 0;
}

int ZeFSNodeStatic::removeChild(uint64_t id)
{
    if (!dir_)
        return BRERR_INVAL;
    BrMutexGuard g(app_->appLock());
    // Only the first matching id is removed; an absent id still returns 0.
    for (auto it = kids_.begin(); it != kids_.end(); ++it)
        if (*it == id) {
            kids_.erase(it);
            break;
        }
    return 0;
}

std::vector<uint64_t> ZeFSNodeStatic::children()
{
    BrMutexGuard g(app_->appLock());
    return kids_;
}

IZeFSOpenDirectory *ZeFSNodeStatic::openDirectory()
{
    if (!dir_)
        return nullptr;
    return new (std::nothrow)
        ZeFSOpenDirectoryStatic(app_.get(), this, app_->nextHandle(), children());
}

int ZeFSNodeStatic::rewindDirectory(IZeFSOpenDirectory *d)
{
    ZeFSOpenDirectory *dir = static_cast<ZeFSOpenDirectory *>(d);
    if (!dir_ || !dir)
        return BRERR_INVAL;
    if (dir->position() == 0)
        return 0;
    brlog("ZEFSNODE", BRLOG_VERBOSE, "REWIND (STATIC) OPEN DIR [%llu]\n", (unsigned long long)id_);
    dir->restartList(children());
    return 0;
}

/* ---- Service-name registry ---- */

namespace {
// display points at the registered node's display_ and stays valid only while the entry is listed;
// the node's destructor removes its entry.
struct NameEntry {
    std::string dev, svc, base;
    ZeFSNodeService *node;
    std::string *display;
};
constinit brmutex_s g_names{BRMUTEX_PLAIN, "zefsnode names"};
// List 0 holds service nodes with an empty file id, list 1 the others; display names are unique
// within a list.
std::vector<NameEntry> g_lists[2];
} // namespace

ZeFSNodeService::ZeFSNodeService(ZeFSApp *app, uint64_t id, uint64_t parentId, IVoVFS *fs,
                                 const char *name, const char *suffix, IVoMetadataFile *root)
    : ZeFSNode(app, id, parentId, root, nullptr), fs_(VoRef<IVoVFS>::retain(fs))
{
    VoRef<IVoVFSRPC> rpc;
    if (rpc.query(fs_.get(), VOTYPE_IID_IVOVFSRPC) == 0)
        rpc_ = rpc.get();
    // Ids the root record gave are kept, and only empty ones are filled from the RPC.
    if (rpc_)
        key_.setIds(key_.dev().empty() ? std::string_view(rpc_->getDeviceID()) : key_.dev(),
                    key_.svc().empty() ? std::string_view(rpc_->getServiceID()) : key_.svc());
    // Set after the base constructor, which was given no service, and holds no count.
    svc_ = this;
    setName(name ? name : "", suffix);
}

ZeFSNodeService::~ZeFSNodeService()
{
    {
        BrMutexGuard g(g_names);
        for (auto &list : g_lists)
            for (auto it = list.begin(); it != list.end(); ++it)
                if (it->node == this) {
                    list.erase(it);
                    break;
                }
    }
}

int ZeFSNodeService::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>,
                      VoIfc<VOTYPE_IID_IZEFSSERVICENODE, ZeFSNodeService>>(this, iid, out);
}

void ZeFSNodeService::setName(const char *name, const char *suffix)
{
    std::string base;
    // A name cleanName rejects becomes "_" when something was given, else "".
    if (!zefsnode__cleanName(name, &base))
        base = name && *name ? "_" : "";
    BrMutexGuard g(g_names);
    // A suffixed name is neither registered nor checked against others; it is cut to ZEFS_NAME_MAX
    // bytes.
    if (suffix) {
        display_ = base + " (" + suffix + ")";
        if (display_.size() > ZEFS_NAME_MAX)
            display_.resize(ZEFS_NAME_MAX);
        return;
    }
    const std::string dev = rpc_ ? rpc_->getDeviceID() : "";
    const std::string svc = rpc_ ? rpc_->getServiceID() : "";
    std::vector<NameEntry> &list = g_lists[key_.fid.empty() ? 0 : 1];
    // The node's earlier entry is dropped first, so a rename never collides with its own old name.
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->node == this) {
            list.erase(it);
            break;
        }
    auto taken = [&](const std::string &n) {
        for (auto &e : list)
            if (*e.display == n)
                return true;
        return false;
    };
    std::string cand = base.substr(0, ZEFS_NAME_MAX);
    // Numbers are tried after the base: if "Photos" is taken, "Photos 1", then "Photos 2" and so
    // on. After 1000 tries the last candidate is used even if it is taken.
    for (int i = 1; taken(cand) && i <= 1000; i++)
        cand = (base + " " + std::to_string(i)).substr(0, ZEFS_NAME_MAX);
    display_ = cand;
    list.push_back({dev, svc, base, this, &display_});
}

bool ZeFSNodeService::hasRegisteredName(const char *name)
{
    BrMutexGuard g(g_names);
    for (auto &list : g_lists)
        for (auto &e : list)
            if (e.node == this && e.base == (name ? name : ""))
                return true;
    return false;
}

std::string ZeFSNodeService::displayName()
{
    BrMutexGuard g(g_names);
    return display_;
}

bool ZeFSNodeService::ownName(std::string *out)
{
    *out = displayName();
    return true;
}

int ZeFSNodeService::getName(char *buf, int size)
{
    return copyText(displayName().c_str(), buf, size);
}

int ZeFSNodeService::iterate(IVoIter **out, int64_t *mtime, int flags)
{
    VoRef<IVoMetadataFile> f(app_->getNodeMetadata(this));
    // With no record, the service's root is fetched by the id "0".
    if (!f && fs_->getFileByID(nullptr, "0", 0, f.out()) < 0)
        return BRERR_NOENT;
    int rc = f->iterateChildren(out, flags, nullptr, nullptr);
    *mtime = f->getModifiedTime();
    return rc;
}

/* ---- Albums ---- */

int ZeFSVFSRPCAlbumInfo::init(IVoMap *album)
{
    album_ = VoRef<IVoMap>::retain(album);
    return brmutex__new(&lock_, BRMUTEX_PLAIN, "zefsnode album");
}

ZeFSVFSRPCAlbumInfo::~ZeFSVFSRPCAlbumInfo()
{
    brmutex__free(lock_);
}

int ZeFSVFSRPCAlbumInfo::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

int ZeFSVFSRPCAlbumInfo::isWritable()
{
    BrMutexGuard g(lock_);
    const char *p = album_ ? album_->getString("perms") : nullptr;
    // Writable unless "perms" starts with '0'; a missing album or a missing "perms" counts as
    // writable.
    return !(p && p[0] == '0');
}

void ZeFSVFSRPCAlbumInfo::setAlbum(IVoMap *album)
{
    // The swap leaves the former album in `old`, released once the lock is no longer held.
    VoRef<IVoMap> old = VoRef<IVoMap>::retain(album); /* the former album after the swap */
    {
        BrMutexGuard g(lock_);
        std::swap(album_, old);
    }
}

ZeFSNodeServiceAlbum::ZeFSNodeServiceAlbum(ZeFSApp *app, uint64_t id, uint64_t parentId,
                                           IVoVFS *fs, const char *albumId, const char *name,
                                           ZeFSVFSRPCAlbumInfo *info, IVoMetadataFile *root)
    : ZeFSNodeService(app, id, parentId, fs, name, nullptr, root),
      albumId_(std::string(albumId ? albumId : "").substr(0, ZEFS_NAME_MAX)),
      info_(VoRef<ZeFSVFSRPCAlbumInfo>::retain(info))
{
}

ZeFSNodeServiceAlbum::~ZeFSNodeServiceAlbum() = default;

int ZeFSNodeServiceAlbum::getAttribute(const char *key, int *votype, void **value)
{
    // Only "perms" is answered, and only as a C string when a type is asked for.
    if (!key || strcmp(key, "perms") != 0 || !value)
        return BRERR_NOENT;
    if (votype && *votype != (int)VOTYPE_CSTR)
        return BRERR_NOENT;
    *value = (void *)(info_->isWritable() ? "1" : "0");
    return 0;
}

/* ---- Names from the service ---- */

bool zefsnode__cleanName(const char *in, std::string *out)
{
    out->clear();
    if (!in || !*in)
        return false;
    size_t len = strlen(in);
    // Input is capped at 4 * ZEFS_NAME_MAX bytes; the buffer gives normalisation four times that
    // room, plus slack.
    if (len > 4 * ZEFS_NAME_MAX)
        len = 4 * ZEFS_NAME_MAX;
    std::string buf(len * 4 + 16, '\0');
    int n = brutf8__toNFC(in, (int)len, &buf[0], (int)buf.size());
    // A result that fills the whole buffer is treated as a failure, like an error from the
    // normaliser.
    if (n < 0 || n >= (int)buf.size()) {
        /* Not valid UTF-8: keep the ASCII, mark the rest. */
        buf.assign(in, len);
        for (char &c : buf)
            if ((unsigned char)c >= 0x80)
                c = '_';
    } else {
        buf.resize(n);
    }
    /* A '\' stays: only the drive's callbacks take it for a separator, and
     * they carry it in another form (client/win32/qbfs/qbfs_fsops.h). */
    for (char &c : buf)
        if (c == '/' || (unsigned char)c < 0x20 || c == 0x7f)
            c = ZEFS_NAME_REPLACEMENT;
    // The cut steps back over UTF-8 continuation bytes, so if the byte at the limit is the second
    // byte of a two-byte character, that character is dropped whole.
    if (buf.size() > ZEFS_NAME_MAX) {
        size_t cut = ZEFS_NAME_MAX;
        while (cut > 0 && ((unsigned char)buf[cut] & 0xc0) == 0x80)
            cut--;
        buf.resize(cut);
    }
    // Empty names, "." and ".." are rejected, since they cannot name a child.
    if (buf.empty() || buf == "." || buf == "..")
        return false;
    *out = buf;
    return true;
}

/* ---- Drive description ---- */

namespace {
struct Fragment {
    std::string dev, svc, name;
};
constinit brmutex_s g_desc{BRMUTEX_PLAIN, "zefsnode description"};
std::string g_doc;
// 'M', the default view, gives an empty multiservice element.
char g_view = 'M';
std::string g_dev, g_svc;
std::vector<Fragment> g_frags;
bool g_serviceForm = false;

std::string esc(const std::string &s)
{
    std::string o;
    for (char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        default: o += c;
        }
    }
    return o;
}

// Once services are added, the service list wins over the view. The document is cut to fewer than
// ZEFS_DESC_MAX bytes.
void rebuild()
{
    std::string d = "<QuillboxDrive>\n  <version>4.5.5.27</version>\n";
    if (g_serviceForm) {
        d += "  <multiservice>\n";
        for (auto &f : g_frags)
            d += "  <service>\n    <deviceid>" + esc(f.dev) + "</deviceid>\n    <serviceid>" +
                 esc(f.svc) + "</serviceid>\n    <name>" + esc(f.name) +
                 "</name>\n  </service>\n";
        d += "  </multiservice>\n";
    } else if (g_view == 'S') {
        d += "  <deviceid>" + esc(g_dev) + "</deviceid>\n  <serviceid>" + esc(g_svc) +
             "</serviceid>\n";
    } else if (g_view == 'D') {
        d += "  <deviceid>" + esc(g_dev) + "</deviceid>\n";
    } else if (g_view == 'A') {
        d += "  <shared>1</shared>\n";
    } else {
        d += "  <multiservice></multiservice>\n";
    }
    d += "</QuillboxDrive>\n";
    if (d.size() >= ZEFS_DESC_MAX)
        d.resize(ZEFS_DESC_MAX - 1);
    g_doc = d;
}
} // namespace

void zefsdesc__begin(char view, const char *dev, const char *svc)
{
    BrMutexGuard g(g_desc);
    g_view = view;
    g_dev = dev ? dev : "";
    g_svc = svc ? svc : "";
    g_frags.clear();
    g_serviceForm = false;
    // Starting a view forgets every service added before.
    rebuild();
}

void zefsdesc__addService(const char *dev, const char *svc, const char *name)
{
    BrMutexGuard g(g_desc);
    g_frags.push_back({dev ? dev : "", svc ? svc : "", name ? name : ""});
    g_serviceForm = true;
    rebuild();
}

// Only the first matching service is removed; the document keeps its service form even when none
// remain.
void zefsdesc__removeService(const char *dev, const char *svc)
{
    BrMutexGuard g(g_desc);
    for (auto it = g_frags.begin(); it != g_frags.end(); ++it)
        if (it->dev == (dev ? dev : "") && it->svc == (svc ? svc : "")) {
            g_frags.erase(it);
            break;
        }
    rebuild();
}

std::string zefsdesc__copy()
{
    BrMutexGuard g(g_desc);
    // The document is built on first read if nothing has built it yet.
    if (g_doc.empty())
        rebuild();
    return g_doc;
}

int zefsdesc__length()
{
    // Copies the document on every call to measure it.
    return (int)zefsdesc__copy().size();
}
