/* Transfer URLs and streams of the service file system. */
#include "vfs/vovfs_rpcstream.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>

#include "core/brlog.h"
#include "core/brstr.h"
#include "net/brhttp.h"
#include "net/vohttpstream.h"
#include "net/votransfer.h"
#include "vfs/voroot.h"
#include "vfs/vovfs_rpc.h"

#define TAG "VFSRPC"

IVoURL *vovfsrpcstream__fileURLFor(VoVFSRPC *fs, IVoMetadataFile *file, bool write)
{
    if (write && fs->checkWritable() < 0)
        return nullptr;
    IVoVFSRPCMetadata *m = nullptr;
    IVoVFSRPCSvcInfo *info = nullptr;
    IVoMap *rec = nullptr;
    IVoURL *url = nullptr;
    if (fs->cache() && file && file->getifc(VOTYPE_IID_IVOVFSRPCMETADATA, (void **)&m) == 0) {
        info = fs->cache()->lookup(m->getDeviceID(), m->getServiceID());
        m->dnref();
    }
    if (info && info->getRecord(&rec) == 0) {
        const char *furl = rec->getString("fileurl");
        const char *aurl = rec->getString("apiurl");
        if (furl && *furl) {
            if (VoURL__new(&url, furl) != 0)
                url = nullptr;
        } else if (aurl && *aurl) {
            std::string t(aurl);
            if (!t.empty() && t.back() == '/')
                t.pop_back();
            size_t slash = t.rfind('/');
            if (slash != std::string::npos && t.compare(slash + 1, std::string::npos, "api") == 0) {
                t.replace(slash + 1, std::string::npos, "files");
                if (VoURL__new(&url, t.c_str()) != 0)
                    url = nullptr;
            }
        }
        rec->dnref();
    }
    vo__release(info);
    return url ? url : fs->fileURL();
}

/* Once per file system: reads its service's version and marks services
 * older than 3 (no sub-resources). */
static void checkVersion(VoVFSRPC *fs, VoVFSRPCMetadata *file)
{
    int unread = VOVFSRPC_VERSION_UNREAD;
    if (!fs->cache() || !fs->versionState().compare_exchange_strong(unread,
                                                                    VOVFSRPC_VERSION_READ))
        return;
    IVoVFSRPCSvcInfo *info = fs->cache()->lookup(file->getDeviceID(), file->getServiceID());
    IVoMap *rec = nullptr;
    if (!info || info->getRecord(&rec) != 0) {
        vo__release(info);
        return;
    }
    const char *text = rec->getString("version");
    uint32_t v[4];
    if (vovfs__parseVersion(text ? text : "", v) < 0)
        brlog(TAG, BRLOG_WARNING, "Invalid version string '%s'\n", text ? text : "");
    brlog(TAG, BRLOG_INFO, "Verifying Service Version '%s': [%u.%u.%u.%u]\n", text ? text : "", v[0],
          v[1], v[2], v[3]);
    if (v[0] < 3) {
        brlog(TAG, BRLOG_INFO, "  -- Older 2.x or 1.x firmware!\n");
        fs->versionState().store(VOVFSRPC_VERSION_OLD);
    } else if (v[0] == 3 && v[1] < 2) {
        brlog(TAG, BRLOG_INFO, "  -- Older 3.x firmware!\n");
    }
    rec->dnref();
    info->dnref();
}

namespace {

class VoVFSRPCStream final : public IVoSeekableStream {
public:
    VoVFSRPCStream(VoVFSRPCMetadata *file, IVoHTTPStream *http) : file_(file), http_(http)
    {
        file_->upref();
        http_->upref();
        int64_t at = http_->seek(0, VOSTREAM_SEEK_CUR);
        pos_ = at > 0 ? at : 0;
    }
    int upref() override { return refs_.up(); }
    int dnref() override
    {
        int n = refs_.down();
        if (n == 0)
            delete this;
        return n;
    }
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>,
                          VoIfc<VOTYPE_IID_IVOSEEKABLESTREAM, IVoSeekableStream>>(this, iid, out);
    }
    int read(void *buf, unsigned len) override
    {
        int n = http_->read(buf, len);
        if (n > 0)
            pos_ += n;
        return n;
    }
    int write(const void *buf, unsigned len) override
    {
        int n = http_->write(buf, len);
        if (n > 0) {
            pos_ += n;
            if (pos_ > file_->size())
                file_->setSize(pos_);
        }
        return n;
    }
    int64_t seek(int64_t offset, int whence) override
    {
        int64_t at = http_->seek(offset, whence);
        if (at >= 0)
            pos_ = at;
        return at;
    }
    int sync() override { return http_->sync(); }
    int close() override { return finish(); }
    int64_t sendTo(IVoStream *dst, int64_t length) override
    {
        return http_->sendTo(dst, length);
    }
    int pread(void *buf, unsigned len, int64_t offset) override
    {
        return http_->pread(buf, len, offset);
    }
    int pwrite(const void *buf, unsigned len, int64_t offset) override
    {
        if (file_->size() >= 0 && pos_ > file_->size())
            pos_ = file_->size();
        int n = http_->pwrite(buf, len, offset);
        if (n > 0) {
            pos_ = std::max(pos_, offset + n);
            if (pos_ > file_->size())
                file_->setSize(pos_);
        }
        return n;
    }
    ~VoVFSRPCStream()
    {
        finish();
        http_->dnref();
        file_->dnref();
    }

private:
    /* Leaves the record's list, closes the HTTP stream and sends a pending
     * modified time; once. */
    int finish()
    {
        if (closed_)
            return 0;
        closed_ = true;
        VoVFSRPC *fs = file_->fs();
        if (fs) {
            BrMutexGuard guard(fs->streamLock());
            auto &list = file_->openStreams();
            list.erase(std::remove(list.begin(), list.end(), static_cast<IVoStream *>(http_)),
                       list.end());
        }
        int rc = http_->close();
        file_->commit(0);
        return rc;
    }

    VoRefCount refs_;
    VoVFSRPCMetadata *file_;
    IVoHTTPStream *http_;
    int64_t pos_ = 0;
    bool closed_ = false;
};

} // namespace

int vovfsrpcstream__open(VoVFSRPCMetadata *file, int type, unsigned openFlags,
                         const char *options, IVoStream **out)
{
    static const char *const kSuffix[] = {nullptr, "tn", "pv", nullptr, "st"};
    VoVFSRPC *fs = file->fs();
    if (!fs || !out)
        return BRERR_BADSTATE;
    IVoURL *url = fs->fileURLFor(file, (openFlags & VOVFS_OPEN_WRITE) != 0);
    if (!url)
        return BRERR_NOTAUTH;
    int rc = 0;
    const char *suffix = nullptr;
    std::string text;
    VoTransferHeaders headers;
    int64_t length = -1;
    IVoHTTPStream *http = nullptr;
    IVoSeekableStream *seekable = nullptr;
    bool pathToken = false;
    char buf[64];
    const char *fsize = nullptr;

    if (type != 0 && type != 1 && type != 2 && type != 4) {
        brlog(TAG, BRLOG_WARNING, "  -- VoVFSRPCMetadata::openMetadataFileStream(%d) not supported!\n",
              type);
        rc = BRERR_UNSUPPORTED;
        goto done;
    }
    suffix = kSuffix[type];
    if (suffix) {
        checkVersion(fs, file);
        if (fs->versionState().load() == VOVFSRPC_VERSION_OLD) {
            brlog(TAG, BRLOG_WARNING,
                  "  -- VoVFSRPCMetadata::openMetadataFileStream(%d) not supported (Service to "
                  "old for sub-resource upload)!\n",
                  type);
            rc = BRERR_UNSUPPORTED;
            goto done;
        }
    }
    pathToken = votransfer__tokenInPath(fs->versionState().load() != VOVFSRPC_VERSION_READ,
                                        url->getHost(), fs->token());
    if (pathToken)
        brlog(TAG, BRLOG_INFO, "  -- Older firmware local(%s) -- no cookie\n", url->getHost());
    /* Every id becomes one path segment: refuse those that would make more
     * or climb out of the file endpoint. */
    if (!votransfer__segmentIsSafe(file->getDeviceID()) || !votransfer__segmentIsSafe(file->getServiceID()) ||
        !votransfer__segmentIsSafe(file->getID()) || (pathToken && !votransfer__segmentIsSafe(fs->token()))) {
        brlog(TAG, BRLOG_WARNING, "  -- File ids unusable in a transfer URL: [%s]\n", file->getID());
        rc = BRERR_INVAL;
        goto done;
    }
    {
        const char *path = url->getPath() ? url->getPath() : "";
        snprintf(buf, sizeof buf, ":%u", (unsigned)url->getPort());
        text = std::string(url->getScheme() ? url->getScheme() : "http") + "://" +
               (url->getHost() ? url->getHost() : "") + buf + path;
        if (text.empty() || text.back() != '/')
            text += "/";
        if (pathToken) /* the log mask knows it already */
            text += std::string(fs->token()) + "/";
        text += std::string(file->getDeviceID()) + "/" + file->getServiceID() + "/" +
                file->getID();
        if (suffix)
            text += std::string("/") + suffix;
        if (text.size() > VOVFSRPC_URL_MAX) {
            rc = BRERR_INVAL;
            goto done;
        }
    }
    {
        char shown[VOVFSRPC_URL_MAX + 64];
        brlog(TAG, BRLOG_INFO, "Sending Stream '%s' to %s\n", suffix ? suffix : "(primary)",
              brhttp__maskForLog(text.c_str(), -1, shown, sizeof shown));
    }

    /* The length belongs to an upload; a read sends no body. */
    if (options && (openFlags & VOVFS_OPEN_WRITE) && (fsize = strstr(options, "fsize="))) {
        char *end = nullptr;
        int64_t n = brstrtoll(fsize + 6, &end, 0);
        /* A length that is not a plain non-negative number is not sent. */
        if (end && end != fsize + 6 && n >= 0)
            length = n;
    }
    rc = votransfer__headers(&headers, options && strstr(options, "purpose=import"),
                             fs->clientType(), pathToken ? nullptr : fs->token(), length);
    if (rc < 0)
        goto done;

    rc = VoHTTPStream__newFromText(&http, fs->pool(), text.c_str(), openFlags & ~0x4000u,
                                   VOHTTPSTREAM_MODE_LINEAR |
                                       ((openFlags & VOVFS_OPEN_RETRY) ? VOHTTPSTREAM_MODE_RETRY
                                                                       : 0u),
                                   headers.pairs);
    if (rc < 0)
        goto done;
    rc = http->getifc(VOTYPE_IID_IVOSEEKABLESTREAM, (void **)&seekable);
    if (rc < 0) {
        brlog(TAG, BRLOG_ERROR, "Stream not seekable!! 1\n");
        http->close();
        goto done;
    }
    seekable->dnref();
    {
        VoVFSRPCStream *s = new (std::nothrow) VoVFSRPCStream(file, http);
        if (!s) {
            http->close();
            rc = BRERR_NOMEM;
            goto done;
        }
        BrMutexGuard guard(fs->streamLock());
        file->openStreams().push_back(http);
        guard.unlock();
        *out = s;
        rc = 0;
    }
done:
    vo__release(http);
    url->dnref();
    return rc;
}
