/* File records of the service file system and their child iterator. */
#include "vfs/vovfs_rpcfile.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "core/brlog.h"
#include "core/brthread.h"
#include "core/brutf8.h"
#include "net/votransfer.h"
#include "vfs/vovfs_rpc.h"
#include "vfs/vovfs_rpcpages.h"
#include "vfs/vovfs_rpcstream.h"

#define TAG "VFSRPC"

int64_t vovfsrpc__parseI64(const char *text, int64_t def)
{
    if (!text || !*text)
        return def;
    const char *p = text;
    bool neg = *p == '-';
    if (neg)
        p++;
    if (!*p)
        return def;
    int64_t v = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9')
            return def;
        if (v > (INT64_MAX - (*p - '0')) / 10)
            return def;
        v = v * 10 + (*p - '0');
    }
    return neg ? -v : v;
}

/* The display name of a service name: composed form, cut at VOVFS_TEXT_MAX
 * bytes; '/' and control bytes become '_', and "." and ".." (which would
 * name the folder itself or its parent) become "_" and "__". A '\' is an
 * ordinary character of a name here. */
static void cleanName(const char *raw, char *out, int size)
{
    int n = brutf8__toNFC(raw, -1, out, size);
    if (n < 0 || n >= size) {
        /* Invalid UTF-8 keeps the text before the fault; an overlong
         * decomposed text is cut at a character boundary. */
        out[size - 1] = '\0';
        int len = (int)strlen(out);
        while (len > 0 && ((unsigned char)out[len - 1] & 0xc0) == 0x80)
            len--;
        if (len > 0 && ((unsigned char)out[len - 1] & 0x80))
            len--;
        out[len] = '\0';
    }
    bool changed = false;
    for (unsigned char *p = (unsigned char *)out; *p; p++)
        if (*p < 0x20 || *p == 0x7f || *p == '/') {
            *p = '_';
            changed = true;
        }
    if (!strcmp(out, ".") || !strcmp(out, "..")) {
        memset(out, '_', strlen(out));
        changed = true;
    }
    if (changed)
        brlog(TAG, BRLOG_WARNING, "Service file name cleaned to '%s'\n", out);
}

VoVFSRPCMetadata::VoVFSRPCMetadata(VoVFSRPC *fs, bool isRoot)
    : VoVFSMetadata(nullptr), fs_(fs), root_(isRoot)
{
    /* Records other than the root keep their file system alive; the root
     * is owned by the file system and detached when it goes. */
    if (!root_)
        vo__retain(static_cast<IVoVFSRPC *>(fs_));
}

VoVFSRPCMetadata::~VoVFSRPCMetadata()
{
    /* Streams hold a reference on the record, so none is open here. */
    free(ids_);
    if (!root_ && fs_)
        static_cast<IVoVFSRPC *>(fs_)->dnref();
}

int VoVFSRPCMetadata::dnref()
{
    int n = refs_.down();
    if (n == 0)
        delete this;
    return n;
}

int VoVFSRPCMetadata::getifc(unsigned iid, void **out)
{
    if (iid == VOTYPE_IID_IVOMAP) {
        brlog(TAG, BRLOG_WARNING, "VoVFSRPCMetadata::getifc(VOTYPE_IID_IVOMAP) newly unsupported!\n");
        return BRERR_NOENT;
    }
    int rc = vo__getifc<VoIfc<VOTYPE_IID_IVOVFSRPCMETADATA, IVoVFSRPCMetadata>>(this, iid, out);
    return rc == BRERR_NOENT ? VoVFSMetadata::getifc(iid, out) : rc;
}

/* The service names a rendition it keeps by a text the drive never reads
 * (a rendition's id is made from its record's): every record that has one
 * holds the same marker, made at the first use and kept for the process.
 * NULL when it could not be made, as if the service kept none. */
static VoVFSResource *keptRendition()
{
    static VoVFSResource *const kept = new (std::nothrow) VoVFSResource(nullptr, nullptr);
    return kept;
}

int VoVFSRPCMetadata::load(IVoMap *rec, IVoVFSRPCMetadata *templ)
{
    const char *id = rec ? rec->getString("fileid") : nullptr;
    if (!id || !*id)
        return BRERR_INVAL;
    if (!votransfer__segmentIsSafe(id)) {
        brlog(TAG, BRLOG_WARNING, "Service file id refused\n");
        return BRERR_INVAL;
    }
    const char *name = rec->getString("filename");
    if (!name || !*name)
        name = rec->getString("name");
    char clean[VOVFS_TEXT_MAX + 1];
    cleanName(name ? name : "", clean, sizeof clean);
    const char *mime = rec->getString("mimetype");
    if (!mime || !*mime)
        mime = rec->getString("mime");
    if (!mime || !*mime)
        mime = rec->getString("mtype");
    const char *dev = rec->getString("deviceid");
    const char *svc = rec->getString("serviceid");
    if ((!dev || !*dev) && templ)
        dev = templ->getDeviceID();
    if ((!svc || !*svc) && templ)
        svc = templ->getServiceID();
    if (storeTexts(id, clean, rec->getString("parentid"), mime))
        return BRERR_NOMEM;
    /* The template's texts may be this record's own: copy before freeing.
     * The file system's own ids are not copied (a listing's every record
     * has them): getDeviceID and getServiceID answer the file system's,
     * which only the root outlives. */
    bool mine = fs_ && !root_;
    auto kept = [mine](const char *v, const char *own) { return v && *v && !(mine && !strcmp(v, own)); };
    bool keepDev = kept(dev, mine ? fs_->getDeviceID() : "");
    bool keepSvc = kept(svc, mine ? fs_->getServiceID() : "");
    char *ids = nullptr;
    if (keepDev || keepSvc) {
        size_t nd = keepDev ? strnlen(dev, VOVFS_TEXT_MAX) : 0;
        size_t ns = keepSvc ? strnlen(svc, VOVFS_TEXT_MAX) : 0;
        ids = (char *)malloc(IDS_TEXT + nd + 1 + ns + 1);
        if (!ids)
            return BRERR_NOMEM;
        ids[IDS_HAS_DEV] = keepDev;
        ids[IDS_HAS_SVC] = keepSvc;
        memcpy(ids + IDS_TEXT, keepDev ? dev : "", nd);
        ids[IDS_TEXT + nd] = '\0';
        memcpy(ids + IDS_TEXT + nd + 1, keepSvc ? svc : "", ns);
        ids[IDS_TEXT + nd + 1 + ns] = '\0';
    }
    free(ids_);
    ids_ = ids;
    type_ = (int)vovfsrpc__parseI64(rec->getString("type"), 0);
    size_ = vovfsrpc__parseI64(rec->getString("size"), -1);
    if (size_ < -1)
        size_ = -1;
    int64_t now = brtime__getWallClockMs();
    ctime_ = vovfsrpc__parseI64(rec->getString("ctime"), now);
    mtime_ = vovfsrpc__parseI64(rec->getString("mtime"), now);
    static const struct {
        const char *key;
        int type;
    } kRenditions[] = {{"thumbnail", VOVFS_RES_THUMBNAIL},
                       {"preview", VOVFS_RES_PREVIEW},
                       {"stream", VOVFS_RES_STREAM}};
    for (auto &r : kRenditions) {
        const char *v = rec->getString(r.key);
        if (setRendition(r.type, v && *v ? keptRendition() : nullptr) < 0)
            return BRERR_NOMEM;
    }
    return 0;
}

int vovfsrpcfile__new(VoVFSRPCMetadata **out, VoVFSRPC *fs, IVoMap *rec,
                      IVoMetadataFile *templ)
{
    VoRef<IVoVFSRPCMetadata> t;
    if (templ && t.query(templ, VOTYPE_IID_IVOVFSRPCMETADATA) != 0)
        t.reset();
    VoRef<VoVFSRPCMetadata> f(new (std::nothrow) VoVFSRPCMetadata(fs, false));
    if (!f)
        return BRERR_NOMEM;
    int rc = f->load(rec, t.get());
    if (rc < 0)
        return rc;
    *out = f.release();
    return 0;
}

const char *VoVFSRPCMetadata::getDeviceID()
{
    if (ids_ && ids_[IDS_HAS_DEV])
        return ids_ + IDS_TEXT;
    return fs_ ? fs_->getDeviceID() : "";
}

const char *VoVFSRPCMetadata::getServiceID()
{
    if (ids_ && ids_[IDS_HAS_SVC])
        return ids_ + IDS_TEXT + strlen(ids_ + IDS_TEXT) + 1;
    return fs_ ? fs_->getServiceID() : "";
}

int VoVFSRPCMetadata::copyTimes(IVoVFSRPCMetadata *from)
{
    VoVFSRPCMetadata *f = static_cast<VoVFSRPCMetadata *>(from);
    if (!f)
        return BRERR_INVAL;
    ctime_ = f->ctime_;
    mtime_ = f->mtime_;
    pendingMtime_ = f->pendingMtime_;
    size_ = f->size_;
    return 0;
}

int64_t VoVFSRPCMetadata::getModifiedTime()
{
    return pendingMtime_ != -1 ? pendingMtime_ : mtime_;
}

int VoVFSRPCMetadata::setModifiedTime(int64_t ms)
{
    pendingMtime_ = ms;
    return 0;
}

/* Sends "updateFile" with one field (the caller checked the album): 0 or
 * the call's code; BRERR_NOSPACE for a size the service has no room for,
 * BRERR_NOTAUTH when the service refuses on permission grounds. */
int VoVFSRPCMetadata::update(const char *field, int64_t value)
{
    VoRef<VoRPCGeneric> g;
    int rc = sendUpdate(field, value, &g);
    return rc < 0 ? rc : finishUpdate(field, g.get());
}

int VoVFSRPCMetadata::sendUpdate(const char *field, int64_t value, VoRef<VoRPCGeneric> *out)
{
    if (!fs_)
        return BRERR_BADSTATE;
    VoRef<VoRPCGeneric> g;
    if (fs_->newCall(getDeviceID(), getServiceID(), g.out()) < 0)
        return BRERR_NOTAUTH;
    char num[32];
    snprintf(num, sizeof num, "%lld", (long long)value);
    const char *pairs[] = {"valtoken", fs_->token(), "deviceid", getDeviceID(),
                           "serviceid", getServiceID(), "fileid", getID(), field, num, nullptr};
    int rc = g->sendPairs("updateFile", pairs);
    if (rc < 0)
        return vovfsrpc__refusal(g.get(), rc);
    *out = std::move(g);
    return 0;
}

int VoVFSRPCMetadata::finishUpdate(const char *field, VoRPCGeneric *g)
{
    int rc = g->finishCall();
    if (rc < 0 && !strcmp(field, "fsize") && g->getErrorCode() == VOSVC_ERR_NO_SPACE) {
        brlog(TAG, BRLOG_WARNING, "updateFile(fsize) insufficient space / too big! '%s'\n", getName());
        rc = BRERR_NOSPACE;
    } else {
        rc = vovfsrpc__refusal(g, rc);
    }
    return rc;
}

int VoVFSRPCMetadata::commit(int flags)
{
    VoVFSRPCSentCommit sent;
    commitSend(flags, &sent);
    return commitFinish(&sent);
}

int VoVFSRPCMetadata::commitSend(int flags, VoVFSRPCSentCommit *out)
{
    *out = VoVFSRPCSentCommit();
    if (pendingMtime_ == -1 || (pendingMtime_ == mtime_ && !(flags & VOVFS_COMMIT_FORCE)))
        return 0;
    if (!fs_)
        return out->rc = BRERR_BADSTATE;
    int rc = fs_->checkWritable();
    if (rc == 0) {
        brlog(TAG, BRLOG_VERBOSE, "SET MTIME (COMMIT) [%s][%s][%lld] -> [%lld]\n", getID(), getName(),
              (long long)mtime_, (long long)pendingMtime_);
        out->ms = pendingMtime_;
        rc = sendUpdate("mtime", pendingMtime_, &out->call);
        if (rc == 0)
            return 0;
        brlog(TAG, BRLOG_WARNING, "updateFile(mtime) failed: %d\n", rc);
    }
    /* A refused time is reported, and the time shown stays the service's. */
    pendingMtime_ = -1;
    return out->rc = rc;
}

int VoVFSRPCMetadata::commitFinish(VoVFSRPCSentCommit *sent)
{
    if (!sent->call)
        return sent->rc;
    int rc = finishUpdate("mtime", sent->call.get());
    sent->call.reset();
    if (rc == 0)
        mtime_ = sent->ms;
    else
        brlog(TAG, BRLOG_WARNING, "updateFile(mtime) failed: %d\n", rc);
    /* Sent or refused, that time is done with; a later one is not. */
    if (pendingMtime_ == sent->ms)
        pendingMtime_ = -1;
    return sent->rc = rc;
}

int VoVFSRPCMetadata::setFileSize(int64_t size)
{
    if (size == size_)
        return 0;
    if (size < 0 || !fs_)
        return BRERR_INVAL;
    int rc = fs_->checkWritable();
    if (rc < 0)
        return rc;
    brlog(TAG, BRLOG_VERBOSE, "SET FSIZE [%s][%s][%lld] -> [%lld]\n", getID(), getName(), (long long)size_,
          (long long)size);
    /* Bytes still in an open PUT would land after the size change. */
    BrMutexGuard guard(fs_->streamLock());
    if (streams_)
        for (IVoStream *s : *streams_)
            s->sync();
    guard.unlock();
    rc = update("fsize", size);
    if (rc == 0)
        size_ = size;
    else if (rc != BRERR_NOSPACE)
        brlog(TAG, BRLOG_WARNING, "updateFile(fsize) failed: %d\n", rc);
    return rc;
}

int VoVFSRPCMetadata::setCreationTime(int64_t ms)
{
    if (ms == ctime_)
        return 0;
    if (!fs_)
        return BRERR_BADSTATE;
    int rc = fs_->checkWritable();
    if (rc < 0)
        return rc;
    brlog(TAG, BRLOG_VERBOSE, "SET CTIME [%s][%s][%lld] -> [%lld]\n", getID(), getName(),
          (long long)ctime_, (long long)ms);
    rc = update("ctime", ms);
    if (rc == 0)
        ctime_ = ms;
    else
        brlog(TAG, BRLOG_WARNING, "updateFile(ctime) failed: %d\n", rc);
    return rc;
}

int VoVFSRPCMetadata::deleteMetadata(int flags)
{
    if (!fs_)
        return BRERR_BADSTATE;
    brlog(TAG, BRLOG_VERBOSE, "DELETE OBJECT [%s][%s]\n", getID(), getName());
    int rc = fs_->checkWritable();
    if (rc < 0)
        return rc;
    VoRef<VoRPCGeneric> g;
    if (fs_->newCall(getDeviceID(), getServiceID(), g.out()) < 0)
        return BRERR_NOTAUTH;
    const char *pairs[] = {"valtoken", fs_->token(), "deviceid", getDeviceID(),
                           "serviceid", getServiceID(), "fileid", getID(),
                           "recurse", (flags & VOVFS_DELETE_RECURSE) ? "1" : "0", nullptr};
    rc = g->callPairs("removeFile", pairs);
    rc = vovfsrpc__refusal(g.get(), rc);
    return rc;
}

int VoVFSRPCMetadata::openMetadataFileStream(int type, unsigned openFlags, IVoStream **out,
                                             void *, const char *options, void *)
{
    if (!fs_)
        return BRERR_BADSTATE;
    return vovfsrpcstream__open(this, type, openFlags, options, out);
}

/* ---- children ----------------------------------------------------------- */

namespace {

class VoVFSRPCIterator final : public IVoIter {
public:
    VoVFSRPCIterator(VoVFSRPC *fs, VoVFSRPCMetadata *folder, const char *sort, int flags)
        : pages_(fs, folder, sort), fs_(VoRef<VoVFSRPC>::retain(fs)),
          folder_(VoRef<VoVFSRPCMetadata>::retain(folder)),
          whole_((flags & VOVFSRPC_ITER_WHOLE) != 0), big_((flags & VOVFSRPC_ITER_BIG) != 0)
    {
        /* A caller that reads to the end: its first pages go at once, so
         * they travel while the caller still does other work. */
        if (whole_)
            pages_.askAhead(0, 2 * VOVFSRPC_PAGE);
    }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOITER, IVoIter>>(this, iid, out);
    }
    int next(int *votype, void **out) override;
    int nextN(int *types, void **values, int n) override
    {
        int taken = 0;
        if (n <= 0)
            return BRERR_RANGE;
        for (; taken < n; taken++) {
            int rc = next(types ? &types[taken] : nullptr, values ? &values[taken] : nullptr);
            if (rc < 0)
                return taken ? taken : rc;
        }
        return taken;
    }
    ~VoVFSRPCIterator() = default;

private:
    int fetch();

    VoVFSRPCPages pages_;
    VoRef<VoVFSRPC> fs_;
    VoRef<VoVFSRPCMetadata> folder_;
    VoRef<VoRPCGeneric> call_;
    VoRef<IVoIter> page_;
    int64_t consumed_ = 0;
    int pageTaken_ = 0;
    int pageSize_ = 0; /* the records the current page was asked for */
    int64_t left_ = -1; /* records after the last page by its "count"; -1 unknown */
    bool fetched_ = false;
    bool last_ = false;
    bool whole_; /* VOVFSRPC_ITER_WHOLE */
    bool big_;   /* VOVFSRPC_ITER_BIG */
};

int VoVFSRPCIterator::fetch()
{
    if (last_ || consumed_ >= VOVFSRPC_MAX_LISTED)
        return BRERR_RANGE;
    /* A full page that was not the last one: the next pages are most
     * likely full as well, so they are asked for together (as far as the
     * service's count of what is left reaches, when it gave one). */
    bool fullSoFar = !fetched_ || pageTaken_ == pageSize_;
    if (fetched_ && pageTaken_ == pageSize_)
        pages_.askAhead(consumed_, left_ >= 0 ? consumed_ + left_ : VOVFSRPC_MAX_LISTED);
    call_.reset();
    int rc = pages_.take(consumed_, &call_, &pageSize_);
    if (rc < 0)
        return rc;
    const char *count = call_->getArgmentByName("count");
    if (count && !strcmp(count, "0"))
        last_ = true;
    left_ = vovfsrpc__parseI64(count, -1);
    /* A folder longer than the pages in flight hold: the rest in large
     * pages (those asked already keep their size). */
    if (big_ && !fetched_ && left_ > (int64_t)VOVFSRPC_PAGES_AHEAD * VOVFSRPC_PAGE)
        pages_.setPage(VOVFSRPC_PAGE_BIG);
    fetched_ = true;
    /* The count tells what is left after this page: the pages that hold it
     * are asked for now, while this one is handed out, rather than once it
     * was read. A page that turns out short drops them (see take); after
     * it, pages are asked for one by one as before. */
    if (left_ > 0 && fullSoFar)
        pages_.askAhead(consumed_ + pageSize_, consumed_ + pageSize_ + left_);
    page_.reset(call_->getArgmentIterator("files"));
    pageTaken_ = 0;
    if (!page_)
        return last_ ? BRERR_RANGE : BRERR_NOENT;
    return 0;
}

int VoVFSRPCIterator::next(int *type, void **out)
{
    for (;;) {
        if (!page_) {
            int rc = fetch();
            if (rc < 0)
                return rc;
        }
        int t = -1;
        void *v = nullptr;
        int rc = page_->next(&t, &v);
        if (rc == BRERR_RANGE) {
            page_.reset();
            /* A page without records ends the listing as well: a service
             * that keeps answering empty pages would never end it. */
            if (last_ || pageTaken_ == 0)
                return BRERR_RANGE;
            continue;
        }
        if (rc < 0)
            return rc;
        consumed_++;
        pageTaken_++;
        VoRef<IVoMap> rec;
        if (votype__isObject((uint32_t)t) && v) {
            VoRef<IVoObj> item(static_cast<IVoObj *>(v));
            rec.query(item.get(), VOTYPE_IID_IVOMAP);
        }
        if (!out)
            return 0;
        *out = nullptr;
        VoRef<VoVFSRPCMetadata> f;
        rc = rec ? vovfsrpcfile__new(f.out(), fs_.get(), rec.get(), folder_.get()) : BRERR_INVAL;
        if (rc < 0)
            return BRERR_INVAL;
        unsigned want = (type && *type != -1) ? (unsigned)*type : VOTYPE_IID_IVOMETADATAFILE;
        rc = f->getifc(want, out);
        if (rc < 0)
            return rc;
        if (type)
            *type = (int)want;
        return 0;
    }
}

} // namespace

int VoVFSRPCMetadata::iterateChildren(IVoIter **out, int flags, const char *sort, void *)
{
    if (!fs_ || !out)
        return BRERR_BADSTATE;
    VoVFSRPCIterator *it = new (std::nothrow) VoVFSRPCIterator(fs_, this, sort, flags);
    if (!it)
        return BRERR_NOMEM;
    *out = it;
    return 0;
}
