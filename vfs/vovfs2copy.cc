/* The copy engine and its copy tasks. */
#include "vfs/vovfs2copy.h"

#include <new>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "core/brlog.h"
#include "core/vomap.h"
#include "core/vostream.h"

#define TAG "COPY"

/* One copy job: made by startCopy, run once, released by whoever ran it. */
class VoVFS2CopyTask final : public IVoObj {
public:
    VoVFS2CopyTask(VoVFS2Copy *engine, const char *label, IVoVFS2 *srcVfs, IVoVFSFile *srcFile,
                   IVoVFS2 *dstVfs, IVoVFSFile *dstFolder);
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override;
    ~VoVFS2CopyTask();

    int run();
    /* The owner learns of a copy that will never run through the tracker. */
    void abandon();

private:
    bool cancelled();
    int prescan(IVoVFSFile *file, int depth);
    int sameCopy(IVoVFSFile *src, IVoVFSFile *dstFolder, int depth);
    int streamCopy(IVoVFSFile *src, IVoVFSFile *dstFolder, int depth);
    int copyResource(IVoVFSFile *src, IVoVFSFile *dst, int type);
    static int onProgress(const vostream_progress_s *p);
    static int onProgressAfterPeek(const vostream_progress_s *p);

    // Retained so the engine, its tracker and its canceller outlive a task still queued on a pool.
    VoRef<VoVFS2Copy> engine_;
    char *label_;
    VoRef<IVoVFS2> srcVfs_;
    VoRef<IVoVFSFile> srcFile_;
    VoRef<IVoVFS2> dstVfs_;
    VoRef<IVoVFSFile> dstFolder_;
    // Set only while streamCopy's resource loop for that file runs; onProgress reads it to key the
    // progress report.
    IVoVFSFile *current_ = nullptr; /* the file whose resource is streaming */
    int64_t currentBytes_ = 0;      /* bytes of its earlier resources copied */
    int64_t peeked_ = 0;            /* first bytes of the current resource */
};

VoVFS2CopyTask::VoVFS2CopyTask(VoVFS2Copy *engine, const char *label, IVoVFS2 *srcVfs,
                               IVoVFSFile *srcFile, IVoVFS2 *dstVfs, IVoVFSFile *dstFolder)
    : engine_(VoRef<VoVFS2Copy>::retain(engine)), label_(label ? strdup(label) : nullptr),
      srcVfs_(VoRef<IVoVFS2>::retain(srcVfs)), srcFile_(VoRef<IVoVFSFile>::retain(srcFile)),
      dstVfs_(VoRef<IVoVFS2>::retain(dstVfs)), dstFolder_(VoRef<IVoVFSFile>::retain(dstFolder))
{
}

VoVFS2CopyTask::~VoVFS2CopyTask()
{
    free(label_);
}

int VoVFS2CopyTask::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

bool VoVFS2CopyTask::cancelled()
{
    IVoVFSOpCanceller *c = engine_->canceller();
    return c && c->isCancelled() != 0;
}

static int64_t resourceSize(IVoVFSFile *file, int type)
{
    VoRef<IVoVFSResource> r;
    // -1 when the file lacks that resource type, so callers treat sizes below 1 as nothing to
    // count.
    if (file->getResource(type, r.out()) != 0 || !r)
        return -1;
    return r->getSize();
}

/* Sum of the known sizes of the resources, from type `first` on. */
static int64_t resourcesSize(IVoVFSFile *file, int first)
{
    int64_t sum = 0;
    for (int t = first; t < VOVFS2_RES_COUNT; t++) {
        int64_t s = resourceSize(file, t);
        if (s > 0)
            sum += s;
    }
    return sum;
}

static const char *nameOf(IVoVFSFile *f)
{
    const char *n = f->getName();
    return n ? n : "(null)";
}

int VoVFS2CopyTask::run()
{
    int rc;
    // Any of the four missing fails with BRERR_NOENT, but the tracker is still marked finished
    // below.
    if (!srcVfs_ || !srcFile_ || !dstVfs_ || !dstFolder_) {
        rc = BRERR_NOENT;
    } else {
        // The pre-scan fills the tracker's file and byte totals before copying starts; only a
        // cancel makes it fail.
        rc = prescan(srcFile_.get(), 0);
        if (rc == 0) {
            const char *a = srcVfs_->getID(), *b = dstVfs_->getID();
            // Same file system when both are one object or both report an equal ID; a NULL ID on
            // either side counts as different.
            bool same = srcVfs_.get() == dstVfs_.get() || (a && b && strcmp(a, b) == 0);
            if (same) {
                rc = sameCopy(srcFile_.get(), dstFolder_.get(), 0);
                // A file system without its own copy answers UNSUPPORTED or NOTIMPL, and the same
                // tree is then streamed instead.
                if (rc == BRERR_UNSUPPORTED || rc == BRERR_NOTIMPL)
                    rc = streamCopy(srcFile_.get(), dstFolder_.get(), 0);
            } else {
                rc = streamCopy(srcFile_.get(), dstFolder_.get(), 0);
            }
        }
    }
    // Marked finished whatever rc is, including a cancel, so the owner polling getFinished stops
    // waiting.
    if (engine_->tracker())
        engine_->tracker()->setFinished(1);
    return rc;
}

void VoVFS2CopyTask::abandon()
{
    brlog(TAG, BRLOG_WARNING, "Copy dropped before it ran\n");
    if (engine_->tracker())
        engine_->tracker()->setFinished(1);
}

int VoVFS2CopyTask::prescan(IVoVFSFile *file, int depth)
{
    IVoFileCopyTracker *t = engine_->tracker();
    // Without a tracker there is nothing to fill, and levels past VOVFS2COPY_SCAN_DEPTH are left
    // out of the totals without an error.
    if (!t || depth > VOVFS2COPY_SCAN_DEPTH)
        return 0;
    if (cancelled())
        return BRERR_CANCELED;
    if (file->getType() != VOVFS2_FILETYPE_FOLDER) {
        // A file counts every resource's known size, the same sum streamCopy later reports as that
        // file's total.
        t->addTotalBytes(resourcesSize(file, 0));
        t->addFileCount(1);
        return 0;
    }
    /* A folder that cannot be listed counts nothing; the copy reports it. */
    VoRef<IVoIter> it;
    if (file->iterateChildren(it.out(), 0, nullptr, nullptr, 0, 0) < 0 || !it)
        return 0;
    int rc = 0;
    for (;;) {
        int vt = (int)VOTYPE_IID_IVOVFSFILE;
        void *v = nullptr;
        // vt asks for the file interface; a negative answer ends the listing, and the reference in
        // v is adopted by child.
        if (it->next(&vt, &v) < 0)
            break;
        if (!v)
            continue;
        VoRef<IVoVFSFile> child(static_cast<IVoVFSFile *>(v));
        rc = prescan(child.get(), depth + 1);
        if (rc == BRERR_CANCELED)
            break;
        // Errors other than a cancel are dropped so one unreadable subfolder does not stop the
        // count.
        rc = 0;
    }
    return rc;
}

static int tooDeep(IVoVFSFile *f)
{
    brlog(TAG, BRLOG_ERROR, "Folder nesting too deep at: %s\n", nameOf(f));
    return BRERR_TOOMANY;
}

int VoVFS2CopyTask::sameCopy(IVoVFSFile *src, IVoVFSFile *dstFolder, int depth)
{
    if (depth > VOVFS2COPY_MAX_DEPTH)
        return tooDeep(src);
    IVoFileCopyTracker *t = engine_->tracker();
    int type = src->getType();
    // Only plain files get a size and progress report; folders and other types report nothing of
    // their own.
    int64_t size = type == VOVFS2_FILETYPE_FILE ? resourcesSize(src, 0) : 0;
    if (size > 0 && t) {
        t->setStatusText(src->getName());
        // The status shows the name, while progress is keyed by the file's ID, which the tracker
        // then keeps as its current name and possibly its task ID.
        t->progress(src->getID(), 0, size);
    }
    if (cancelled())
        return BRERR_CANCELED;
    VoRef<IVoVFSFile> copy;
    int rc = srcVfs_->copyFile(src, dstFolder, nullptr, 0, copy.out());
    if (rc < 0) {
        brlog(TAG, BRLOG_ERROR, "Failed to copy to dest file: [%d] %s\n", rc, nameOf(src));
        return rc;
    }
    rc = 0;
    // The native copy gives no intermediate bytes, so progress jumps from 0 to the full size.
    if (size > 0 && t)
        t->progress(src->getID(), size, -1);
    if (type == VOVFS2_FILETYPE_FOLDER) {
        VoRef<IVoIter> it;
        // Children are copied into the folder the copy returned; a copy returned without an object
        // ends with BRERR_NOENT.
        rc = copy ? src->iterateChildren(it.out(), 0, nullptr, nullptr, 0, 0) : BRERR_NOENT;
        while (rc >= 0 && it) {
            int vt = (int)VOTYPE_IID_IVOVFSFILE;
            void *v = nullptr;
            if (it->next(&vt, &v) < 0) {
                rc = 0;
                break;
            }
            if (!v)
                continue;
            VoRef<IVoVFSFile> child(static_cast<IVoVFSFile *>(v));
            rc = sameCopy(child.get(), copy.get(), depth + 1);
            // The first child that fails or is cancelled ends this folder and every folder above
            // it.
            if (rc != 0)
                break;
        }
    } else if (t) {
        t->addFilesDone(1);
    }
    return rc;
}

int VoVFS2CopyTask::onProgress(const vostream_progress_s *p)
{
    VoVFS2CopyTask *self = static_cast<VoVFS2CopyTask *>(p->user);
    // 1 asks the caller to stop, as copyResource does with its own call to this function.
    if (self->cancelled())
        return 1;
    IVoFileCopyTracker *t = self->engine_->tracker();
    // Reports the file's bytes so far: with 1000 bytes from its earlier resources and 300 of this
    // one written, done is 1300 against the total streamCopy set.
    if (t && self->current_)
        t->progress(self->current_->getID(), self->currentBytes_ + p->written, -1);
    return 0;
}

/* One read that waits out would-block answers: the bytes, 0 at the end, or
 * the error. */
static int readSome(IVoStream *in, char *buf, unsigned len)
{
    vostream_retry_s retry = VOSTREAM_RETRY_INIT;
    for (;;) {
        int n = in->read(buf, len);
        // Only would-block answers are retried, each after VoStream__retryWait; data, end of
        // stream and real errors return at once.
        if (!VoStream__wouldBlock(n))
            return n;
        int w = VoStream__retryWait(&retry);
        if (w < 0)
            return w;
    }
}

/* Writes all of buf: 0 or the error. */
static int writeAll(IVoStream *out, const char *buf, int len)
{
    // A len of 0 or below returns 0 without writing, which is how an empty peek passes through.
    vostream_retry_s retry = VOSTREAM_RETRY_INIT;
    int zeros = 0;
    while (len > 0) {
        int n = out->write(buf, (unsigned)len);
        if (n > 0) {
            buf += n;
            len -= n;
            zeros = 0;
            VoStream__retryReset(&retry);
        } else if (VoStream__wouldBlock(n)) {
            int w = VoStream__retryWait(&retry);
            if (w < 0)
                return w;
        } else if (n == 0) {
            // Zero-byte writes are not an error on their own, but VOSTREAM_COPY_ZERO_WRITES in a
            // row give BRERR_IO; any written byte resets the count and the retry wait.
            if (++zeros >= VOSTREAM_COPY_ZERO_WRITES)
                return BRERR_IO;
        } else {
            return n;
        }
    }
    return 0;
}

/* Progress of the copy after the first bytes: those count as well. */
int VoVFS2CopyTask::onProgressAfterPeek(const vostream_progress_s *p)
{
    VoVFS2CopyTask *self = static_cast<VoVFS2CopyTask *>(p->user);
    // The stream copy counts only what it moves itself; the peeked bytes are added, so a peek of P
    // bytes and 500 streamed report P + 500.
    vostream_progress_s all = {p->written + self->peeked_, self};
    return onProgress(&all);
}

/* Streams one resource of src into the same type of dst: 0 or the error. */
int VoVFS2CopyTask::copyResource(IVoVFSFile *src, IVoVFSFile *dst, int type)
{
    VoRef<IVoVFSResource> sr, nr;
    VoRef<IVoStream> in, out;
    // A source without this resource type is nothing to copy and not a failure.
    if (src->getResource(type, sr.out()) != 0 || !sr)
        return 0;
    int rc = 0;
    if (dst->createResource(type, nr.out()) < 0 || !nr)
        return 0; /* the destination keeps no rendition of this type */
    int64_t srcSize = sr->getSize();
    // Metadata and the expected size go to the destination before its stream is opened, and again
    // after a successful copy.
    nr->setMimeType(sr->getMimeType());
    nr->setSize(srcSize);
    nr->setCreationTime(sr->getCreationTime());
    nr->setModifiedTime(sr->getModifiedTime());
    char *peek = nullptr;
    int first = 0;
    rc = sr->openStream(VOVFS2_OPEN_READ, nullptr, in.out());
    /* The first bytes are read before the destination is opened: a
     * rendition that a file system lists but cannot deliver (a service
     * without it answers the read with an error) is skipped instead of
     * leaving an empty copy and failing the file. */
    if (rc >= 0) {
        peek = (char *)malloc(VOVFS2COPY_PEEK);
        first = peek ? readSome(in.get(), peek, VOVFS2COPY_PEEK) : BRERR_NOMEM;
        // The first read decides: a failing read of a non-primary resource skips it (rc 1), while
        // a failing primary resource or a lack of memory fails the file.
        if (first < 0 && type != VOVFS2_RES_PRIMARY && first != BRERR_NOMEM) {
            brlog(TAG, BRLOG_VERBOSE, "No %s to copy of %s: [%d]\n",
                  vovfs2__resourceTypeName(type), nameOf(src), first);
            rc = 1;
        } else if (first < 0) {
            rc = first;
        }
    }
    // rc 1 bypasses the destination open and becomes 0 just below.
    if (rc == 0)
        rc = nr->openStream(VOVFS2_OPEN_WRITE | VOVFS2_OPEN_CREATE, VOVFS2COPY_WRITE_OPTIONS, out.out());
    if (rc == 1) {
        rc = 0;
    } else if (rc < 0) {
        brlog(TAG, BRLOG_ERROR, "Failed to open %s of %s: [%d]\n", vovfs2__resourceTypeName(type),
              nameOf(src), rc);
    } else {
        rc = 0;
        int64_t written = 0;
        // An empty first read (first 0) writes nothing and skips the stream copy, so such a copy
        // succeeds only when the source size is 0 or unknown.
        int64_t copied = writeAll(out.get(), peek, first);
        // Set before any progress so onProgressAfterPeek adds the right amount.
        peeked_ = first > 0 ? first : 0;
        if (copied >= 0 && first > 0) {
            written = first;
            vostream_progress_s p = {written, this};
            if (onProgress(&p) != 0)
                copied = BRERR_CANCELED;
        }
        if (copied >= 0 && first > 0) {
            int64_t more = 0;
            copied = VoStream__sendToEx(in.get(), out.get(), -1, onProgressAfterPeek, this, &more);
            written += more;
        }
        /* A destination completes its contents on close (an upload ends
         * there): its failure is the copy's. */
        int closed = out->close();
        if (copied >= 0 && closed < 0)
            copied = closed;
        // A known size must match exactly: a 5000-byte resource that delivered 4096 fails even
        // without a stream error, as BRERR_NOCONN.
        if (copied >= 0 && (srcSize < 0 || written == srcSize)) {
            brlog(TAG, BRLOG_VERBOSE, "Copied %lld bytes!\n", (long long)written);
            currentBytes_ += written;
        } else {
            brlog(TAG, BRLOG_ERROR,
                  "Attempted inter-vfs copy of %lld bytes, but only copied %lld bytes\n",
                  (long long)srcSize, (long long)written);
            rc = copied < 0 ? (int)copied : BRERR_NOCONN;
        }
    }
    free(peek);
    if (in)
        in->close();
    in.reset();
    out.reset();
    if (rc == 0) {
        nr->setMimeType(sr->getMimeType());
        nr->setModifiedTime(sr->getModifiedTime());
        nr->setCreationTime(sr->getCreationTime());
    }
    return rc;
}

int VoVFS2CopyTask::streamCopy(IVoVFSFile *src, IVoVFSFile *dstFolder, int depth)
{
    if (depth > VOVFS2COPY_MAX_DEPTH)
        return tooDeep(src);
    /* Checked per file as well: files without contents never reach the
     * stream copy's own check. */
    if (cancelled())
        return BRERR_CANCELED;
    const char *name = src->getName();
    if (!name)
        return BRERR_NOENT;
    int type = src->getType();
    VoRef<IVoMap> props;
    if (src->getProperties(props.out()) < 0)
        props.reset();
    VoRef<IVoVFSFile> created;
    IVoFileCopyTracker *t = engine_->tracker();
    int rc = 0;
    if (src == srcFile_.get()) {
        const char *id = src->getID();
        // A source root with ID "0" and name "." is named after its file system instead.
        if (id && strcmp(id, "0") == 0 && strcmp(name, ".") == 0)
            name = srcVfs_->getName();
    }
    /* Names come from the other file system: one that could leave the
     * destination folder is refused. */
    if (!vovfs2__isSafeName(name)) {
        brlog(TAG, BRLOG_ERROR, "Refusing to create unsafe name: '%s'\n", name ? name : "(null)");
        return BRERR_INVAL;
    }
    /* The lookup only decides the overwrite mark, or in replace mode the
     * file that takes the content: file systems answer a missing name
     * differently (the service with a fault), and the creation reports any
     * real trouble. */
    bool replace = engine_->flags() & VOVFS2COPY_FLAG_REPLACE;
    VoRef<IVoVFSFile> existing;
    // Outside replace mode the lookup gets no file back, so existing stays empty and only the
    // overwrite mark can follow.
    if (type == VOVFS2_FILETYPE_FILE &&
        dstFolder->findChild(name, replace ? existing.out() : nullptr) == 0) {
        if (existing && existing->getType() == VOVFS2_FILETYPE_FILE) {
            brlog(TAG, BRLOG_VERBOSE, "Replacing the content of dest file: %s\n", name);
            // In replace mode an existing plain file takes the new content; an existing folder of
            // that name still goes to createFile with the overwrite mark.
            created = std::move(existing);
        }
        VoRef<VoMap> map;
        // The mark is written into the properties only when they are a VoMap; otherwise the file
        // is created without it.
        if (!created && props && map.query(props.get(), VOTYPE_IID_VOMAP) == 0 && map)
            map->setString("overwrite", "1", 0);
    }
    if (!created)
        rc = dstVfs_->createFile(dstFolder, name, type, props.get(), created.out());
    if (rc < 0 || !created) {
        brlog(TAG, BRLOG_ERROR, "Failed to create dest file: [%d] %s\n", rc, name);
        return rc < 0 ? rc : BRERR_NOENT;
    }
    rc = 0;
    if (type == VOVFS2_FILETYPE_FOLDER) {
        VoRef<IVoIter> it;
        rc = src->iterateChildren(it.out(), 0, nullptr, nullptr, 0, 0);
        while (rc >= 0 && it) {
            int vt = (int)VOTYPE_IID_IVOVFSFILE;
            void *v = nullptr;
            if (it->next(&vt, &v) < 0) {
                rc = 0;
                break;
            }
            if (!v)
                continue;
            VoRef<IVoVFSFile> child(static_cast<IVoVFSFile *>(v));
            // Children are created inside the new folder before the folder's own resources are
            // copied, and the first failure returns at once.
            rc = streamCopy(child.get(), created.get(), depth + 1);
            if (rc != 0)
                break;
        }
        if (rc != 0)
            return rc;
    }
    {
        // Folders start at resource type 1, so their type 0 is neither copied nor counted.
        int first = type == VOVFS2_FILETYPE_FOLDER ? 1 : 0;
        int64_t size = resourcesSize(src, first);
        if (size > 0 && t) {
            t->setStatusText(name);
            t->progress(src->getID(), 0, size);
        }
        current_ = src;
        currentBytes_ = 0;
        for (int r = first; r < VOVFS2_RES_COUNT; r++) {
            if (cancelled()) {
                rc = BRERR_CANCELED;
                break;
            }
            int one = copyResource(src, created.get(), r);
            // A failed resource is recorded but the next one is still tried; rc holds the last
            // failure.
            if (one < 0)
                rc = one;
        }
        current_ = nullptr;
    }
    // Only non-folders add to the files done, matching the pre-scan's file count.
    if (type != VOVFS2_FILETYPE_FOLDER && t)
        t->addFilesDone(1);
    return rc;
}

/* ---- VoVFS2Copy --------------------------------------------------------- */

int vovfs2copy__create(IVoVFS2Copy **out, IVoFileCopyTracker *tracker, unsigned flags)
{
    if (!out)
        return BRERR_INVAL;
    VoVFS2Copy *e = new (std::nothrow) VoVFS2Copy();
    if (!e)
        return BRERR_NOMEM;
    e->flags_ = flags;
    if (tracker) {
        e->tracker_ = VoRef<IVoFileCopyTracker>::retain(tracker);
        // A tracker without the canceller interface still receives progress; only cancelling is
        // then unavailable.
        if (e->canceller_.query(tracker, VOTYPE_IID_IVOVFSOPCANCELLER) != 0)
            e->canceller_.reset();
    }
    *out = e;
    return 0;
}

int VoVFS2Copy::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

/* The pool's callbacks adopt the reference startCopy queued as arg. */
static void runQueued(void *arg)
{
    // The reference startCopy released is adopted here and dropped when the run ends, which may
    // free the task.
    VoRef<VoVFS2CopyTask> task(static_cast<VoVFS2CopyTask *>(arg));
    task->run();
}

static void dropQueued(void *arg)
{
    // Called with the same reference when the pool gives the work up; abandon marks the tracker
    // finished so the owner stops waiting.
    VoRef<VoVFS2CopyTask> task(static_cast<VoVFS2CopyTask *>(arg));
    task->abandon();
}

int VoVFS2Copy::startCopy(brthreadpool_s *pool, const char *label, IVoVFS2 *srcVfs,
                          IVoVFSFile *srcFile, IVoVFS2 *dstVfs, IVoVFSFile *dstFolder)
{
    VoRef<VoVFS2CopyTask> task(
        new (std::nothrow) VoVFS2CopyTask(this, label, srcVfs, srcFile, dstVfs, dstFolder));
    if (!task)
        return BRERR_NOMEM;
    // Without a pool the copy runs on the caller's thread and its result is returned; the task is
    // freed on return.
    if (!pool)
        return task->run();
    int rc = brthreadpool__queueWork(pool, runQueued, dropQueued, task.get());
    // Once queued, the reference passes to whichever callback the pool calls; on a queue failure
    // task keeps it and frees the task on return.
    if (rc >= 0)
        task.release(); /* the queued callback's now */
    return rc;
}
