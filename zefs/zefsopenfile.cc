#include "zefs/zefsopenfile.h"

#include <string.h>

#include <memory>
#include <new>

#include "core/brlog.h"
#include "core/vomemstream.h"
#include "vfs/vovfs_rpcfile.h"
#include "zefs/zefsapp.h"
#include "zefs/zefsnode.h"

#define TAG "ZEFSOF"

/* ---- ZeFSOpenFile ---- */

namespace {

/* The node's rwlock (when it has one) held around one stream call, each
 * step logged: shared for a read, exclusive for a write or a sync. Taken
 * under the file's mutex (lock order: file mutex, then node rwlock). */
class NodeStreamLock {
public:
    NodeStreamLock() = default;
    NodeStreamLock(ZeFSNode *node, brrwlock_mode_e mode) { lock(node, mode); }
    NodeStreamLock(const NodeStreamLock &) = delete;
    NodeStreamLock &operator=(const NodeStreamLock &) = delete;
    ~NodeStreamLock() { unlock(); }

    void lock(ZeFSNode *node, brrwlock_mode_e mode)
    {
        unlock();
        node_ = node;
        kind_ = mode == BRRWLOCK_EXCLUSIVE ? "WRITE" : "READ";
        brlog(TAG, BRLOG_VERBOSE5, "RWLOCK: {%llu} %s LOCK...\n", (unsigned long long)node_->getId(), kind_);
        if (brrwlock_s *lock = node_->rwlock())
            held_.lock(lock, mode);
        brlog(TAG, BRLOG_VERBOSE5, "RWLOCK: {%llu} %s LOCKED\n", (unsigned long long)node_->getId(), kind_);
    }
    void unlock()
    {
        if (!node_)
            return;
        held_.unlock();
        brlog(TAG, BRLOG_VERBOSE5, "RWLOCK: {%llu} %s UNLOCKED\n", (unsigned long long)node_->getId(), kind_);
        node_ = nullptr;
    }

private:
    ZeFSNode *node_ = nullptr;
    const char *kind_ = "";
    BrRwLockGuard held_;
};

/* The service file system's own record behind a file record, or NULL. */
VoVFSRPCMetadata *rpcRecord(IVoMetadataFile *f)
{
    VoRef<IVoVFSRPCMetadata> m;
    if (!f || m.query(f, VOTYPE_IID_IVOVFSRPCMETADATA) != 0 || !m)
        return nullptr;
    return static_cast<VoVFSRPCMetadata *>(m.get()); /* f keeps it alive */
}

/* Times and size of `from` into `to` (names and ids stay). */
void copyTimes(IVoMetadataFile *to, IVoMetadataFile *from)
{
    VoVFSRPCMetadata *t = rpcRecord(to), *f = rpcRecord(from);
    if (t && f)
        t->copyTimes(f);
}

} // namespace

int ZeFSOpenFile::init(ZeFSApp *app, ZeFSNode *node, uint64_t handle, unsigned mode)
{
    app_ = app;
    node_ = VoRef<ZeFSNode>::retain(node);
    handle_ = handle;
    mode_ = mode;
    {
        BrMutexGuard g(app_->countLock());
        if (!node_->opens) {
            /* Counted only once the node has its lock: the destructor
             * uncounts what was counted. */
            std::unique_ptr<ZeFSNode::Opens> o(new (std::nothrow) ZeFSNode::Opens);
            if (!o || brrwlock__new(&o->lock) < 0) {
                mode_ = 0;
                return BRERR_NOMEM;
            }
            node_->opens = o.release();
            brlog(TAG, BRLOG_VERBOSE, "RWLOCK: {%llu} NEW\n", (unsigned long long)node_->getId());
        }
        if (mode_ & VOSTREAM_READ)
            node_->opens->readers++;
        if (mode_ & VOSTREAM_WRITE)
            node_->opens->writers++;
    }
    if (brmutex__new(&lock_, BRMUTEX_PLAIN, "zefsopenfile") < 0)
        return BRERR_NOMEM;
    int rc = openStream();
    if (rc < 0 || !((mode_ & VOSTREAM_WRITE) && (mode_ & VOSTREAM_TRUNC)))
        return rc < 0 ? rc : 0;
    /* The emptied file reaches the service at once; later reopens must
     * not truncate again. */
    mode_ &= ~VOSTREAM_TRUNC;
    rc = sync();
    if (rc < 0)
        return rc;
    /* The transfer stream empties the file only with its first write:
     * until then the service would still serve the old contents. */
    VoRef<IVoMetadataFile> f(app_->getNodeMetadata(node_.get()));
    if (!f)
        return BRERR_IO;
    if (f->getFileSize() > 0) {
        rc = f->setFileSize(0);
        if (rc >= 0)
            rc = f->commit(0);
        else if (zefsapp__outcomeUnknown(rc))
            app_->refreshRecord(node_.get());
    }
    return rc < 0 ? rc : 0;
}

int ZeFSOpenFile__new(ZeFSOpenFile **out, ZeFSApp *app, ZeFSNode *node, uint64_t handle,
                      unsigned mode)
{
    int rc = vo__make(out, app, node, handle, mode);
    if (rc < 0)
        brlog(TAG, BRLOG_WARNING, "OPEN {%llu} failed: %d %s\n", (unsigned long long)node->getId(),
              rc, brstrerror(rc));
    return rc;
}

ZeFSOpenFile::~ZeFSOpenFile()
{
    if (!node_)
        return; /* init never ran */
    /* Released without close: the stream goes now rather than at exit. */
    if (stream_) {
        stream_->sync();
        stream_->close();
        stream_.reset();
    }
    markClean();
    {
        BrMutexGuard g(app_->countLock());
        ZeFSNode::Opens *o = node_->opens;
        if (o && (mode_ & VOSTREAM_READ))
            o->readers--;
        if (o && (mode_ & VOSTREAM_WRITE))
            o->writers--;
        if (o && o->readers <= 0 && o->writers <= 0) {
            brrwlock__free(o->lock);
            delete o;
            node_->opens = nullptr;
            brlog(TAG, BRLOG_VERBOSE, "RWLOCK: {%llu} DESTROY\n", (unsigned long long)node_->getId());
        }
    }
    if (mode_ & VOSTREAM_WRITE) {
        VoRef<IVoMetadataFile> f(app_->peekNodeMetadata(node_.get()));
        if (f)
            f->commit(0);
    }
    brmutex__free(lock_);
}

int ZeFSOpenFile::dnref()
{
    int n = refs_.down();
    if (n == 0)
        delete this;
    return n;
}

int ZeFSOpenFile::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>,
                      VoIfc<VOTYPE_IID_IVOSEEKABLESTREAM, IVoSeekableStream>>(this, iid, out);
}

IZeFSNode *ZeFSOpenFile::getNode()
{
    return vo__retain(node_.get());
}

int ZeFSOpenFile::openStream()
{
    int64_t pos = -1;
    char name[256];
    node_->getName(name, sizeof name);
    if (stream_) {
        pos = stream_->seek(0, VOSTREAM_SEEK_CUR);
        int crc = stream_->close();
        markClean();
        if (crc < 0 && lostRc_ == 0)
            lostRc_ = crc;
        stream_.reset();
        brlog(TAG, BRLOG_VERBOSE2, "REOPEN stream for '%s'\n", name);
    } else {
        brlog(TAG, BRLOG_VERBOSE2, "OPEN stream for '%s'\n", name);
    }
    wrote_ = false;
    if (node_->getId() == ZEFS_ID_MARKER) {
        std::string doc = zefsdesc__copy();
        VoRef<IVoMemStream> m;
        int rc = VoMemStream__new(m.out(), nullptr, doc.size() + 1,
                                  VOSTREAM_READ | VOSTREAM_WRITE | VOMEMSTREAM_ALLOC |
                                      VOMEMSTREAM_OWNED);
        if (rc < 0)
            return rc;
        if (m->write(doc.c_str(), (unsigned)doc.size() + 1) < 0)
            return BRERR_NOMEM;
        stream_.reset(m.release());
        return 0;
    }
    VoRef<IVoMetadataFile> f(app_->getNodeMetadata(node_.get()));
    if (!f)
        return BRERR_NOENT;
    IVoVFS *fs = node_->vfs();
    VoRef<IVoStream> s;
    /* The drive's close and fsync wait for the bytes and report a refusal:
     * a small file's bytes may go in one request at its close. */
    unsigned flags = mode_ | ((mode_ & VOVFS_OPEN_WRITE) ? VOVFS_OPEN_SMALLPUT : 0u);
    int rc = fs ? fs->openFileStream(f.get(), flags, s.out()) : BRERR_NOENT;
    if (rc < 0)
        return rc;
    VoRef<IVoSeekableStream> ss;
    rc = ss.query(s.get(), VOTYPE_IID_IVOSEEKABLESTREAM);
    if (rc < 0) {
        brlog(TAG, BRLOG_ERROR, "OPEN: Substream not seekable!\n");
        s->close();
        return rc;
    }
    s.reset();
    if (pos > 0) {
        int64_t at = ss->seek(pos, VOSTREAM_SEEK_SET);
        if (at != pos)
            brlog(TAG, BRLOG_WARNING, "OPEN: Couldn't restore stream offset! %lld: %lld\n", (long long)pos,
                  (long long)at);
    }
    stream_ = std::move(ss);
    rec_ = std::move(f);
    return rc;
}

void ZeFSOpenFile::markDirty()
{
    if (!dirty_.exchange(true))
        node_->dirtyFiles.fetch_add(1);
}

void ZeFSOpenFile::markClean()
{
    if (dirty_.exchange(false))
        node_->dirtyFiles.fetch_sub(1);
}

/* Mutex held, after a write that reached `end`. A write stamps the
 * modified time (unless one was set while this file was open) on the open
 * file's record and on the node's cached one; they differ once the node's
 * record was fetched again (a move, a resize or sync of unknown outcome, a
 * cache eviction). The cached one then also learns the size this file's
 * unsent bytes reach: the service's size it was fetched with lacks them,
 * and the open file's record may hold a size that no longer stands. */
void ZeFSOpenFile::noteWrite(int64_t end)
{
    if (!rec_)
        return;
    if (end > unsentEnd_)
        unsentEnd_ = end;
    bool stamp = !keepTime_.load();
    int64_t now = brtime__getWallClockMs();
    if (stamp)
        rec_->setModifiedTime(now);
    VoRef<IVoMetadataFile> cur(app_->peekNodeMetadata(node_.get()));
    if (cur && cur.get() != rec_.get()) {
        if (stamp)
            cur->setModifiedTime(now);
        VoVFSRPCMetadata *c = rpcRecord(cur.get());
        if (c && unsentEnd_ > c->size())
            c->setSize(unsentEnd_);
    }
}

/* Mutex held, the stream synced: sends a pending modified time. The
 * node's cached record goes last, since it holds a time set through the
 * node, which outranks the writes' stamps. The bytes are stored by now: a
 * refused stamp of the writes fails neither the sync nor the close (the
 * record's commit logs it, and the drive goes on showing the service's
 * time); a refused time that was set through the node is that setting's
 * failure, reported here as the setting was answered before it was sent.
 * `beside`: the open file's record's commit that went beside the bytes
 * (store), finished. 0, or that refusal. */
int ZeFSOpenFile::commitTimes(VoVFSRPCSentCommit *beside)
{
    if (!rec_)
        return 0;
    VoVFSRPCMetadata *r = beside ? rpcRecord(rec_.get()) : nullptr;
    int rc = r ? r->commitFinish(beside) : 0;
    /* A time stamped after the one sent beside, or all of it without one. */
    if (rc >= 0)
        rc = rec_->commit(0);
    VoRef<IVoMetadataFile> cur(app_->peekNodeMetadata(node_.get()));
    if (cur && cur.get() != rec_.get()) {
        int crc = cur->commit(0);
        if (rc >= 0)
            rc = crc;
    }
    return keepTime_.load() ? rc : 0;
}

/* Mutex held. Bytes written did not reach the service, yet the records
 * grew with them: the node's cached record learns the service's size and
 * times again (or leaves the cache, to be fetched at its next use, when
 * the service cannot be asked), the open file's record learns them too,
 * and every open file of the node reads afresh. */
void ZeFSOpenFile::forgetWrites()
{
    app_->refreshRecord(node_.get());
    VoRef<IVoMetadataFile> cur(app_->peekNodeMetadata(node_.get()));
    if (rec_ && cur && cur.get() != rec_.get())
        copyTimes(rec_.get(), cur.get());
    cur.reset();
    app_->markReopen(node_.get(), nullptr);
}

/* Mutex held, a stream open. `beside`: a commit of the open file's record
 * sent before the bytes, finished once they are stored or failed (before a
 * failure fetches the record anew). */
int ZeFSOpenFile::syncStream(VoVFSRPCSentCommit *beside)
{
    bool was = dirty_.load();
    int rc = stream_->sync();
    VoVFSRPCMetadata *r = beside ? rpcRecord(rec_.get()) : nullptr;
    if (r)
        r->commitFinish(beside);
    markClean();
    unsentEnd_ = 0;
    if (rc < 0 && was) {
        brlog(TAG, BRLOG_WARNING, "SYNC {%llu} lost the written bytes: %d\n",
              (unsigned long long)node_->getId(), rc);
        forgetWrites();
    }
    return rc;
}

/* Mutex held, a stream open: the unsent bytes go (under the node's
 * exclusive lock when lockNode), then for a writer the modified time
 * (commitTimes). While bytes are to go, the time the writes stamped on the
 * open file's record goes beside them, over a connection of its own, so
 * that the two cost one round trip rather than two in a row; its reply is
 * waited for all the same. The time may then reach the service although
 * the bytes did not: the failure is the answer, and the record is fetched
 * anew (syncStream), so the drive shows what the service holds. 0, or the
 * bytes' failure, or commitTimes's. */
int ZeFSOpenFile::store(bool writer, bool lockNode)
{
    VoVFSRPCSentCommit beside;
    VoVFSRPCMetadata *r = writer && dirty_.load() ? rpcRecord(rec_.get()) : nullptr;
    if (r)
        r->commitSend(0, &beside);
    NodeStreamLock nodeLock;
    if (lockNode)
        nodeLock.lock(node_.get(), BRRWLOCK_EXCLUSIVE);
    int rc = syncStream(r ? &beside : nullptr);
    nodeLock.unlock();
    if (rc < 0 || !writer)
        return rc;
    return commitTimes(r ? &beside : nullptr);
}

int ZeFSOpenFile::flush()
{
    if (!stream_ || !dirty_.load())
        return 0;
    int rc = syncStream();
    if (rc < 0 && lostRc_ == 0)
        lostRc_ = rc;
    return rc;
}

void ZeFSOpenFile::resized(int64_t size)
{
    VoVFSRPCMetadata *r = rpcRecord(rec_.get());
    if (r)
        r->setSize(size);
}

/* No mutex held: flushes the node's other open files that hold unsent
 * bytes, one at a time. The first failure, or 0. */
int ZeFSOpenFile::flushOthers()
{
    if (node_->dirtyFiles.load() <= (dirty_.load() ? 1 : 0))
        return 0;
    int rc = 0;
    for (VoRef<ZeFSOpenFile> &other : app_->openFilesOf(node_.get())) {
        ZeFSOpenFile *o = other.get();
        if (o != this && o->dirty()) {
            BrMutexGuard g(o->mutex());
            int r = o->flush();
            if (r < 0 && rc == 0)
                rc = r;
        }
    }
    return rc;
}

/* Mutex held, after flushOthers gave `others`: the service holds every
 * byte written through the node, and the stream reads them. A failure is
 * answered instead of bytes the service does not have. */
int ZeFSOpenFile::prepareRead()
{
    if (!stream_)
        return BRERR_BADSTATE;
    int rc = syncStream();
    if (rc < 0 && lostRc_ == 0)
        lostRc_ = rc;
    if (rc >= 0 && (reopen_.exchange(false) || wrote_))
        openStream();
    return rc;
}

int ZeFSOpenFile::readCommon(void *buf, unsigned len, int64_t off, bool positional)
{
    int orc = flushOthers();
    /* The holder may be a read ahead waiting on a silent service: a caller
     * that gives up (killed, interrupted) is not kept waiting behind it. */
    BrMutexGuard g;
    if (g.lockInterruptible(lock_) < 0)
        return BRERR_INTR;
    int rc = prepareRead();
    if (rc >= 0)
        rc = orc;
    if (rc >= 0) {
        rc = BRERR_BADSTATE;
        if (stream_) {
            NodeStreamLock nodeLock(node_.get(), BRRWLOCK_SHARED);
            rc = positional ? stream_->pread(buf, len, off) : stream_->read(buf, len);
        }
    }
    return rc;
}

int ZeFSOpenFile::read(void *buf, unsigned len)
{
    return readCommon(buf, len, 0, false);
}

int ZeFSOpenFile::pread(void *buf, unsigned len, int64_t off)
{
    return readCommon(buf, len, off, true);
}

int ZeFSOpenFile::writeCommon(const void *buf, unsigned len, int64_t off, bool positional)
{
    /* The service applies each handle's bytes when their transfer ends:
     * bytes other handles wrote before go first, so that the later write
     * lands over them as it did for the writer. (Their failure is theirs,
     * told to their own sync or close.) */
    flushOthers();
    BrMutexGuard g;
    if (g.lockInterruptible(lock_) < 0)
        return BRERR_INTR;
    int rc = BRERR_BADSTATE;
    if (stream_) {
        NodeStreamLock nodeLock(node_.get(), BRRWLOCK_EXCLUSIVE);
        rc = positional ? stream_->pwrite(buf, len, off) : stream_->write(buf, len);
        if (rc > 0) {
            markDirty();
            wrote_ = true;
            noteWrite(positional ? off + rc : stream_->seek(0, VOSTREAM_SEEK_CUR));
        }
        if (rc >= 0)
            app_->markReopen(node_.get(), this);
        nodeLock.unlock();
        if (positional && (rc == BRERR_CONNRESET || rc == BRERR_CONNABORTED))
            rc = BRERR_AGAIN;
    }
    return rc;
}

int ZeFSOpenFile::write(const void *buf, unsigned len)
{
    return writeCommon(buf, len, 0, false);
}

int ZeFSOpenFile::pwrite(const void *buf, unsigned len, int64_t off)
{
    return writeCommon(buf, len, off, true);
}

int64_t ZeFSOpenFile::seek(int64_t off, int whence)
{
    BrMutexGuard g(lock_);
    return stream_ ? stream_->seek(off, whence) : (int64_t)BRERR_BADSTATE;
}

int ZeFSOpenFile::sync()
{
    /* The whole file: bytes other handles of the node hold go too. */
    int orc = flushOthers();
    /* A dying process's close flushes too: it must not wait for a read
     * ahead stuck on a silent service. Its bytes still go at the release. */
    BrMutexGuard g;
    if (g.lockInterruptible(lock_) < 0)
        return BRERR_INTR;
    int rc = BRERR_BADSTATE;
    if (stream_) {
        bool w = (mode_ & VOSTREAM_WRITE) != 0;
        rc = store(w, w);
    }
    if (rc >= 0 && lostRc_ < 0)
        rc = lostRc_;
    lostRc_ = 0;
    return rc < 0 ? rc : orc < 0 ? orc : rc;
}

int64_t ZeFSOpenFile::sendTo(IVoStream *dst, int64_t length)
{
    int orc = flushOthers();
    BrMutexGuard g(lock_);
    int64_t rc = prepareRead();
    if (rc >= 0)
        rc = orc;
    if (rc >= 0)
        rc = stream_ ? stream_->sendTo(dst, length) : (int64_t)BRERR_BADSTATE;
    return rc;
}

int ZeFSOpenFile::close()
{
    BrMutexGuard g(lock_);
    int rc = BRERR_BADSTATE;
    if (stream_) {
        /* A flush that failed is the close's failure: the data did not
         * reach the service. */
        int frc = store((mode_ & VOSTREAM_WRITE) != 0, false);
        if (frc >= 0 && lostRc_ < 0)
            frc = lostRc_;
        lostRc_ = 0;
        VoRef<IVoSeekableStream> s = std::move(stream_);
        app_->dropOpenFile(handle_);
        rc = s->close();
        if (frc < 0)
            rc = frc;
    }
    return rc;
}

/* ---- ZeFSOpenDirectory ---- */

ZeFSOpenDirectory::ZeFSOpenDirectory(ZeFSApp *app, ZeFSNode *node, uint64_t handle, IVoIter *it,
                                     int64_t folderMtime)
    : app_(VoRef<ZeFSApp>::retain(app)), node_(VoRef<ZeFSNode>::retain(node)), handle_(handle),
      it_(it), opened_(brtime__getTicks()), epoch_(node->listingEpoch()), folderMtime_(folderMtime),
      keepMax_(app->flruLimit())
{
    app_->pinFolder(node_->getId());
    pinned_ = true;
}

ZeFSOpenDirectory::~ZeFSOpenDirectory()
{
    unpin();
}

void ZeFSOpenDirectory::unpin()
{
    if (pinned_)
        app_->unpinFolder(node_->getId());
    pinned_ = false;
}

int ZeFSOpenDirectory::dnref()
{
    int n = refs_.down();
    if (n == 0)
        delete this;
    return n;
}

int ZeFSOpenDirectory::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

IZeFSNode *ZeFSOpenDirectory::getNode()
{
    return vo__retain(node_.get());
}

int ZeFSOpenDirectory::next(IZeFSNode **out)
{
    if (putBack_) {
        if (out)
            *out = putBack_.release();
        else
            putBack_.reset();
        pos_++;
        return 0;
    }
    return nextCore(out);
}

int ZeFSOpenDirectory::nextCore(IZeFSNode **out)
{
    if (!it_)
        return BRERR_RANGE;
    int skipped = 0;
    for (;;) {
        int type = -1;
        void *v = nullptr;
        int rc = it_->next(&type, &v);
        VoRef<IVoMetadataFile> f;
        if (rc >= 0 && v && votype__isObject((uint32_t)type)) {
            VoRef<IVoObj> value(static_cast<IVoObj *>(v)); /* next() handed a reference */
            f.query(value.get(), VOTYPE_IID_IVOMETADATAFILE);
        }
        if (rc == BRERR_RANGE) {
            /* Once: a caller may ask again past the end. */
            if (!ended_)
                markListed();
            ended_ = true;
            unpin();
            return rc;
        }
        /* BRERR_INVAL is one record the iterator could make no file of (it
         * has no file id); the rest of the folder still lists. The cap ends
         * a listing whose every page fetch answers so. */
        if (rc == BRERR_INVAL && ++skipped <= ZEFS_LIST_SKIP_MAX) {
            logSkipped("a record without a file id", "");
            continue;
        }
        if (rc < 0) {
            brlog(TAG, BRLOG_WARNING, "ITER: Listing of %s failed: %d\n", folderText().c_str(), rc);
            return rc;
        }
        std::string clean;
        if (!f || !zefsnode__cleanName(f->getName(), &clean) ||
            strcmp(clean.c_str(), f->getName()) != 0) {
            /* Nameless, or a name that cannot be a path component. */
            logSkipped("nameless file", f ? f->getID() : "");
            continue;
        }
        const char *id = f->getID();
        if (!id || !*id || strlen(id) > ZEFS_KEY_MAX) {
            /* A node keyed by a cut id could not fetch its record again. */
            logSkipped("file without a usable id", f->getName());
            continue;
        }
        skipped = 0;
        VoRef<ZeFSNode> n;
        app_->nodeForFile(n.out(), f.get(), node_->getId(), brtime__getTicks(), node_->serviceNode());
        if (!n)
            continue;
        if (given_.size() < keepMax_)
            given_.push_back(n->getId());
        else
            tooMany_ = true;
        if (out)
            *out = n.release();
        pos_++;
        return 0;
    }
}

std::string ZeFSOpenDirectory::folderText()
{
    ZeFSFileKey k;
    {
        BrMutexGuard g(app_->appLock());
        k = node_->key();
    }
    return k.dev() + ":" + k.svc() + ":" + k.fid;
}

void ZeFSOpenDirectory::logSkipped(const char *what, const char *which)
{
    brlog(TAG, BRLOG_WARNING, "ITER: Skipping %s %s:%s\n", what, folderText().c_str(), which ? which : "");
}

void ZeFSOpenDirectory::markListed()
{
    /* Only a listing that ran through quickly, with no child entry dropped
     * since it began, may answer for the names it did not give. */
    int64_t now = brtime__getTicks();
    if (!givenOnly_) {
        BrMutexGuard g(app_->appLock());
        if (now - opened_ < ZEFS_LISTING_FRESH_MS && node_->listingEpoch() == epoch_)
            node_->setListing(now, std::move(given_), !tooMany_);
    }
    given_.clear();
}

int ZeFSOpenDirectory::nextN(IZeFSNode **out, int count)
{
    if (count <= 0)
        return BRERR_RANGE;
    int n = 0, rc = 0;
    while (n < count) {
        rc = next(out ? &out[n] : nullptr);
        if (rc < 0)
            break;
        n++;
    }
    return n > 0 ? n : rc;
}

int ZeFSOpenDirectory::putBack(IZeFSNode *node)
{
    if (putBack_) {
        brlog(TAG, BRLOG_WARNING, "Putting a second node while we still had one not Supported\n");
        return BRERR_BUSY;
    }
    if (!node)
        return BRERR_INVAL;
    putBack_ = VoRef<IZeFSNode>::retain(node);
    return 0;
}

int ZeFSOpenDirectory::rewind()
{
    return node_->rewindDirectory(this);
}

void ZeFSOpenDirectory::restart(IVoIter *it)
{
    putBack_.reset();
    it_.reset(it);
    opened_ = brtime__getTicks();
    epoch_ = node_->listingEpoch();
    keepMax_ = app_->flruLimit();
    pos_ = 0;
    given_.clear();
    tooMany_ = false;
    ended_ = false;
    if (!pinned_)
        app_->pinFolder(node_->getId());
    pinned_ = true;
}

ZeFSOpenDirectoryStatic::ZeFSOpenDirectoryStatic(ZeFSApp *app, ZeFSNode *node, uint64_t handle,
                                                 std::vector<uint64_t> ids, bool listed)
    : ZeFSOpenDirectory(app, node, handle, nullptr, 0), ids_(std::move(ids)), listed_(listed)
{
}

void ZeFSOpenDirectoryStatic::restartList(const std::vector<uint64_t> &ids)
{
    restart(nullptr);
    ids_ = ids;
    cursor_ = 0;
    listed_ = false;
}

int ZeFSOpenDirectoryStatic::nextCore(IZeFSNode **out)
{
    /* Rewound onto the service's listing. */
    if (it_)
        return ZeFSOpenDirectory::nextCore(out);
    while (cursor_ < ids_.size()) {
        VoRef<ZeFSNode> n(app_->nodeRef(ids_[cursor_++]));
        if (!n || (listed_ && n->getParentId() != node_->getId()))
            continue;
        if (out)
            *out = n.release();
        pos_++;
        return 0;
    }
    unpin();
    return BRERR_RANGE;
}
