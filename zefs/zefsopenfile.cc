#include "zefs/zefsopenfile.h"

#include <string.h>

#include "core/brlog.h"
#include "core/vomemstream.h"
#include "vfs/vovfs_rpcfile.h"
#include "zefs/zefsapp.h"
#include "zefs/zefsnode.h"

#define TAG "ZEFSOF"

/* ---- ZeFSOpenFile ---- */

namespace {

/* The service file system's own record behind a file record, or NULL. */
VoVFSRPCMetadata *rpcRecord(IVoMetadataFile *f)
{
    IVoVFSRPCMetadata *m = nullptr;
    if (!f || f->getifc(VOTYPE_IID_IVOVFSRPCMETADATA, (void **)&m) != 0 || !m)
        return nullptr;
    m->dnref(); /* f keeps it alive */
    return static_cast<VoVFSRPCMetadata *>(m);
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
    node_ = node;
    handle_ = handle;
    mode_ = mode;
    node_->upref();
    brmutex__lock(app_->countLock());
    if (!node_->rwlock) {
        brrwlock__new(&node_->rwlock);
        brlog(TAG, BRLOG_VERBOSE, "RWLOCK: {%llu} NEW\n", (unsigned long long)node_->getId());
    }
    if (mode_ & VOSTREAM_READ)
        node_->openReaders++;
    if (mode_ & VOSTREAM_WRITE)
        node_->openWriters++;
    brmutex__unlock(app_->countLock());
    if (brmutex__new(&lock_, "zefsopenfile:19") < 0 || !lock_)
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
    IVoMetadataFile *f = app_->getNodeMetadata(node_);
    if (!f)
        return BRERR_IO;
    if (f->getFileSize() > 0) {
        rc = f->setFileSize(0);
        if (rc >= 0)
            rc = f->commit(0);
        else if (zefsapp__outcomeUnknown(rc))
            app_->refreshRecord(node_);
    }
    f->dnref();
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
        stream_->dnref();
    }
    markClean();
    brmutex__lock(app_->countLock());
    if (mode_ & VOSTREAM_READ)
        node_->openReaders--;
    if (mode_ & VOSTREAM_WRITE)
        node_->openWriters--;
    if (node_->openReaders <= 0 && node_->openWriters <= 0 && node_->rwlock) {
        brrwlock__free(node_->rwlock);
        node_->rwlock = nullptr;
        brlog(TAG, BRLOG_VERBOSE, "RWLOCK: {%llu} DESTROY\n", (unsigned long long)node_->getId());
    }
    brmutex__unlock(app_->countLock());
    if (mode_ & VOSTREAM_WRITE) {
        IVoMetadataFile *f = app_->peekNodeMetadata(node_);
        if (f) {
            f->commit(0);
            f->dnref();
        }
    }
    vo__release(rec_);
    node_->dnref();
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
    node_->upref();
    return node_;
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
        vo__release(stream_);
        brlog(TAG, BRLOG_VERBOSE2, "REOPEN stream for '%s'\n", name);
    } else {
        brlog(TAG, BRLOG_VERBOSE2, "OPEN stream for '%s'\n", name);
    }
    wrote_ = false;
    if (node_->getId() == ZEFS_ID_MARKER) {
        std::string doc = zefsdesc__copy();
        IVoMemStream *m = nullptr;
        int rc = VoMemStream__new(&m, nullptr, doc.size() + 1,
                                  VOSTREAM_READ | VOSTREAM_WRITE | VOMEMSTREAM_ALLOC |
                                      VOMEMSTREAM_OWNED);
        if (rc < 0)
            return rc;
        if (m->write(doc.c_str(), (unsigned)doc.size() + 1) < 0) {
            m->dnref();
            return BRERR_NOMEM;
        }
        stream_ = m;
        return 0;
    }
    IVoMetadataFile *f = app_->getNodeMetadata(node_);
    if (!f)
        return BRERR_NOENT;
    IVoVFS *fs = node_->vfs();
    IVoStream *s = nullptr;
    int rc = fs ? fs->openFileStream(f, mode_, &s) : BRERR_NOENT;
    if (rc < 0) {
        f->dnref();
        return rc;
    }
    IVoSeekableStream *ss = nullptr;
    rc = s->getifc(VOTYPE_IID_IVOSEEKABLESTREAM, (void **)&ss);
    if (rc < 0) {
        brlog(TAG, BRLOG_ERROR, "OPEN: Substream not seekable!\n");
        s->close();
        s->dnref();
        f->dnref();
        return rc;
    }
    s->dnref();
    if (pos > 0) {
        int64_t at = ss->seek(pos, VOSTREAM_SEEK_SET);
        if (at != pos)
            brlog(TAG, BRLOG_WARNING, "OPEN: Couldn't restore stream offset! %lld: %lld\n", (long long)pos,
                  (long long)at);
    }
    stream_ = ss;
    vo__release(rec_);
    rec_ = f;
    return rc;
}

void ZeFSOpenFile::rwRead()
{
    brlog(TAG, BRLOG_VERBOSE5, "RWLOCK: {%llu} READ LOCK...\n", (unsigned long long)node_->getId());
    if (node_->rwlock)
        brrwlock__readLock(node_->rwlock);
    brlog(TAG, BRLOG_VERBOSE5, "RWLOCK: {%llu} READ LOCKED\n", (unsigned long long)node_->getId());
}

void ZeFSOpenFile::rwWrite()
{
    brlog(TAG, BRLOG_VERBOSE5, "RWLOCK: {%llu} WRITE LOCK...\n", (unsigned long long)node_->getId());
    if (node_->rwlock)
        brrwlock__writeLock(node_->rwlock);
    brlog(TAG, BRLOG_VERBOSE5, "RWLOCK: {%llu} WRITE LOCKED\n", (unsigned long long)node_->getId());
}

void ZeFSOpenFile::rwUnlock(bool write)
{
    if (node_->rwlock)
        brrwlock__unlock(node_->rwlock);
    brlog(TAG, BRLOG_VERBOSE5, "RWLOCK: {%llu} %s UNLOCKED\n", (unsigned long long)node_->getId(),
          write ? "WRITE" : "READ");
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
    IVoMetadataFile *cur = app_->peekNodeMetadata(node_);
    if (cur && cur != rec_) {
        if (stamp)
            cur->setModifiedTime(now);
        VoVFSRPCMetadata *c = rpcRecord(cur);
        if (c && unsentEnd_ > c->size())
            c->setSize(unsentEnd_);
    }
    vo__release(cur);
}

/* Mutex held, the stream synced: sends a pending modified time. The
 * node's cached record goes last, since it holds a time set through the
 * node, which outranks the writes' stamps. 0, or the first refusal. */
int ZeFSOpenFile::commitTimes()
{
    if (!rec_)
        return 0;
    int rc = rec_->commit(0);
    IVoMetadataFile *cur = app_->peekNodeMetadata(node_);
    if (cur && cur != rec_) {
        int crc = cur->commit(0);
        if (rc >= 0)
            rc = crc;
    }
    vo__release(cur);
    return rc;
}

/* Mutex held. Bytes written did not reach the service, yet the records
 * grew with them: the node's cached record learns the service's size and
 * times again (or leaves the cache, to be fetched at its next use, when
 * the service cannot be asked), the open file's record learns them too,
 * and every open file of the node reads afresh. */
void ZeFSOpenFile::forgetWrites()
{
    app_->refreshRecord(node_);
    IVoMetadataFile *cur = app_->peekNodeMetadata(node_);
    if (rec_ && cur && cur != rec_)
        copyTimes(rec_, cur);
    vo__release(cur);
    app_->markReopen(node_, nullptr);
}

/* Mutex held, a stream open. */
int ZeFSOpenFile::syncStream()
{
    bool was = dirty_.load();
    int rc = stream_->sync();
    markClean();
    unsentEnd_ = 0;
    if (rc < 0 && was) {
        brlog(TAG, BRLOG_WARNING, "SYNC {%llu} lost the written bytes: %d\n",
              (unsigned long long)node_->getId(), rc);
        forgetWrites();
    }
    return rc;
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
    VoVFSRPCMetadata *r = rpcRecord(rec_);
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
    for (ZeFSOpenFile *o : app_->openFilesOf(node_)) {
        if (o != this && o->dirty()) {
            o->lock();
            int r = o->flush();
            o->unlock();
            if (r < 0 && rc == 0)
                rc = r;
        }
        o->dnref();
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
    if (brmutex__lockInterruptible(lock_) < 0)
        return BRERR_INTR;
    int rc = prepareRead();
    if (rc >= 0)
        rc = orc;
    if (rc >= 0) {
        rc = BRERR_BADSTATE;
        if (stream_) {
            rwRead();
            rc = positional ? stream_->pread(buf, len, off) : stream_->read(buf, len);
            rwUnlock(false);
        }
    }
    brmutex__unlock(lock_);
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
    if (brmutex__lockInterruptible(lock_) < 0)
        return BRERR_INTR;
    int rc = BRERR_BADSTATE;
    if (stream_) {
        rwWrite();
        rc = positional ? stream_->pwrite(buf, len, off) : stream_->write(buf, len);
        if (rc > 0) {
            markDirty();
            wrote_ = true;
            noteWrite(positional ? off + rc : stream_->seek(0, VOSTREAM_SEEK_CUR));
        }
        if (rc >= 0)
            app_->markReopen(node_, this);
        rwUnlock(true);
        if (positional && (rc == BRERR_CONNRESET || rc == BRERR_CONNABORTED))
            rc = BRERR_AGAIN;
    }
    brmutex__unlock(lock_);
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
    brmutex__lock(lock_);
    int64_t rc = stream_ ? stream_->seek(off, whence) : (int64_t)BRERR_BADSTATE;
    brmutex__unlock(lock_);
    return rc;
}

int ZeFSOpenFile::sync()
{
    /* The whole file: bytes other handles of the node hold go too. */
    int orc = flushOthers();
    /* A dying process's close flushes too: it must not wait for a read
     * ahead stuck on a silent service. Its bytes still go at the release. */
    if (brmutex__lockInterruptible(lock_) < 0)
        return BRERR_INTR;
    int rc = BRERR_BADSTATE;
    if (stream_) {
        bool w = (mode_ & VOSTREAM_WRITE) != 0;
        if (w)
            rwWrite();
        rc = syncStream();
        if (w)
            rwUnlock(true);
        if (rc >= 0 && w)
            rc = commitTimes();
    }
    if (rc >= 0 && lostRc_ < 0)
        rc = lostRc_;
    lostRc_ = 0;
    brmutex__unlock(lock_);
    return rc < 0 ? rc : orc < 0 ? orc : rc;
}

int64_t ZeFSOpenFile::sendTo(IVoStream *dst, int64_t length)
{
    int orc = flushOthers();
    brmutex__lock(lock_);
    int64_t rc = prepareRead();
    if (rc >= 0)
        rc = orc;
    if (rc >= 0)
        rc = stream_ ? stream_->sendTo(dst, length) : (int64_t)BRERR_BADSTATE;
    brmutex__unlock(lock_);
    return rc;
}

int ZeFSOpenFile::close()
{
    brmutex__lock(lock_);
    IVoSeekableStream *s = stream_;
    int rc = BRERR_BADSTATE;
    if (s) {
        /* A flush that failed is the close's failure: the data did not
         * reach the service. */
        int frc = syncStream();
        if (frc >= 0 && (mode_ & VOSTREAM_WRITE))
            frc = commitTimes();
        if (frc >= 0 && lostRc_ < 0)
            frc = lostRc_;
        lostRc_ = 0;
        stream_ = nullptr;
        app_->dropOpenFile(handle_);
        rc = s->close();
        if (frc < 0)
            rc = frc;
        s->dnref();
    }
    brmutex__unlock(lock_);
    return rc;
}

/* ---- ZeFSOpenDirectory ---- */

ZeFSOpenDirectory::ZeFSOpenDirectory(ZeFSApp *app, ZeFSNode *node, uint64_t handle, IVoIter *it,
                                     int64_t folderMtime)
    : app_(app), node_(node), handle_(handle), it_(it), opened_(brtime__getTicks()),
      epoch_(node->listingEpoch()), folderMtime_(folderMtime)
{
    app_->upref();
    node_->upref();
}

ZeFSOpenDirectory::~ZeFSOpenDirectory()
{
    vo__release(putBack_);
    vo__release(it_);
    node_->dnref();
    app_->dnref();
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
    node_->upref();
    return node_;
}

int ZeFSOpenDirectory::next(IZeFSNode **out)
{
    if (putBack_) {
        if (out)
            *out = putBack_;
        else
            putBack_->dnref();
        putBack_ = nullptr;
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
        IVoMetadataFile *f = nullptr;
        if (rc >= 0 && v && votype__isObject((uint32_t)type)) {
            static_cast<IVoObj *>(v)->getifc(VOTYPE_IID_IVOMETADATAFILE, (void **)&f);
            static_cast<IVoObj *>(v)->dnref();
        }
        if (rc == BRERR_RANGE) {
            /* Once: a caller may ask again past the end. */
            if (!ended_)
                markListed();
            ended_ = true;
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
            vo__release(f);
            continue;
        }
        const char *id = f->getID();
        if (!id || !*id || strlen(id) > ZEFS_KEY_MAX) {
            /* A node keyed by a cut id could not fetch its record again. */
            logSkipped("file without a usable id", f->getName());
            f->dnref();
            continue;
        }
        skipped = 0;
        ZeFSNode *n = nullptr;
        app_->nodeForFile(&n, f, node_->getId(), brtime__getTicks(), node_->serviceNode());
        f->dnref();
        if (!n)
            continue;
        if (given_.size() < ZEFS_LISTING_KEEP_MAX)
            given_.push_back(n->getId());
        else
            tooMany_ = true;
        if (out)
            *out = n;
        else
            n->dnref();
        pos_++;
        return 0;
    }
}

std::string ZeFSOpenDirectory::folderText()
{
    app_->lock();
    ZeFSFileKey k = node_->key();
    app_->unlock();
    return k.dev + ":" + k.svc + ":" + k.fid;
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
    app_->lock();
    if (now - opened_ < ZEFS_LISTING_FRESH_MS && node_->listingEpoch() == epoch_)
        node_->setListing(now, std::move(given_), !tooMany_);
    app_->unlock();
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
    node->upref();
    putBack_ = node;
    return 0;
}

int ZeFSOpenDirectory::rewind()
{
    return node_->rewindDirectory(this);
}

void ZeFSOpenDirectory::restart(IVoIter *it)
{
    vo__release(putBack_);
    vo__release(it_);
    it_ = it;
    opened_ = brtime__getTicks();
    epoch_ = node_->listingEpoch();
    pos_ = 0;
    given_.clear();
    tooMany_ = false;
    ended_ = false;
}

ZeFSOpenDirectoryStatic::ZeFSOpenDirectoryStatic(ZeFSApp *app, ZeFSNode *node, uint64_t handle,
                                                 const std::vector<uint64_t> &ids)
    : ZeFSOpenDirectory(app, node, handle, nullptr, 0), ids_(ids)
{
}

void ZeFSOpenDirectoryStatic::restartList(const std::vector<uint64_t> &ids)
{
    restart(nullptr);
    ids_ = ids;
    cursor_ = 0;
}

int ZeFSOpenDirectoryStatic::nextCore(IZeFSNode **out)
{
    /* Rewound onto the service's listing. */
    if (it_)
        return ZeFSOpenDirectory::nextCore(out);
    while (cursor_ < ids_.size()) {
        ZeFSNode *n = app_->nodeRef(ids_[cursor_++]);
        if (!n)
            continue;
        if (out)
            *out = n;
        else
            n->dnref();
        pos_++;
        return 0;
    }
    return BRERR_RANGE;
}
