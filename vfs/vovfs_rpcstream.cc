/* Transfer URLs and streams of the service file system. */
#include "vfs/vovfs_rpcstream.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>

#include "core/brlog.h"
#include "core/brstr.h"
#include "core/vosecureurl.h"
#include "net/brhttp.h"
#include "net/vohttpstream.h"
#include "net/votransfer.h"
#include "vfs/voroot.h"
#include "vfs/vovfs_rpc.h"

#define TAG "VFSRPC"

IVoURL *vovfsrpcstream__fileURLFor(VoVFSRPC *fs, IVoMetadataFile *file, bool write)
{
    // A write on a file system that is not writable gives no URL; open then answers BRERR_NOTAUTH.
    if (write && fs->checkWritable() < 0)
        return nullptr;
    VoRef<IVoVFSRPCMetadata> m;
    VoRef<IVoVFSRPCSvcInfo> info;
    VoRef<IVoMap> rec;
    VoRef<IVoURL> url;
    // A service record is looked up only when the file system has a cache and the file exposes the
    // service metadata interface.
    if (fs->cache() && file && m.query(file, VOTYPE_IID_IVOVFSRPCMETADATA) == 0)
        info.reset(fs->cache()->lookup(m->getDeviceID(), m->getServiceID()));
    // getRecord takes its own reference, so the strings read below stay valid while rec lives.
    if (info && info->getRecord(rec.out()) == 0) {
        const char *furl = rec->getString("fileurl");
        const char *aurl = rec->getString("apiurl");
        if (furl && *furl) {
            // A "fileurl" that does not parse leaves url empty, which leads to the fallback below.
            if (VoURL__new(url.out(), furl) != 0)
                url.reset();
        } else if (aurl && *aurl) {
            std::string t(aurl);
            if (!t.empty() && t.back() == '/')
                t.pop_back();
            size_t slash = t.rfind('/');
            // An "apiurl" whose last segment is not exactly "api" gives no derived URL.
            if (slash != std::string::npos && t.compare(slash + 1, std::string::npos, "api") == 0) {
                t.replace(slash + 1, std::string::npos, "files");
                if (VoURL__new(url.out(), t.c_str()) != 0)
                    url.reset();
            }
        }
    }
    // The file system's own file URL is returned as it is, without the secure-address step below.
    if (!url)
        return fs->fileURL();
    /* The token goes to the service's own file address too: onto TLS
     * beside our API address (core/vosecureurl.h), or not at all. */
    VoRef<IVoURL> api(fs->apiURL()), secure;
    // Without an API address, or when the service's address is refused for the token, no URL is
    // given.
    if (!api || vosecureurl__forSecret(secure.out(), url.get(), api.get()) < 0)
        return nullptr;
    return secure.release();
}

/* Once per file system: reads its service's version and marks services
 * older than 3 (no sub-resources). */
static void checkVersion(VoVFSRPC *fs, VoVFSRPCMetadata *file)
{
    int unread = VOVFSRPC_VERSION_UNREAD;
    // The compare-exchange lets only the first caller that sees UNREAD do the check. Others return
    // at once, even while that check is still running.
    if (!fs->cache() || !fs->versionState().compare_exchange_strong(unread,
                                                                    VOVFSRPC_VERSION_READ))
        return;
    VoRef<IVoVFSRPCSvcInfo> info(fs->cache()->lookup(file->getDeviceID(), file->getServiceID()));
    VoRef<IVoMap> rec;
    if (!info || info->getRecord(rec.out()) != 0)
        return;
    const char *text = rec->getString("version");
    uint32_t v[4];
    if (vovfs__parseVersion(text ? text : "", v) < 0)
        brlog(TAG, BRLOG_WARNING, "Invalid version string '%s'\n", text ? text : "");
    brlog(TAG, BRLOG_INFO, "Verifying Service Version '%s': [%u.%u.%u.%u]\n", text ? text : "", v[0],
          v[1], v[2], v[3]);
    // A major version below 3 marks the file system OLD; 3.0 and 3.1 are only logged.
    if (v[0] < 3) {
        brlog(TAG, BRLOG_INFO, "  -- Older 2.x or 1.x firmware!\n");
        fs->versionState().store(VOVFSRPC_VERSION_OLD);
    } else if (v[0] == 3 && v[1] < 2) {
        brlog(TAG, BRLOG_INFO, "  -- Older 3.x firmware!\n");
    }
}

namespace {

class VoVFSRPCStream final : public IVoSeekableStream {
public:
    VoVFSRPCStream(VoVFSRPCMetadata *file, IVoHTTPStream *http)
        : file_(VoRef<VoVFSRPCMetadata>::retain(file)), http_(VoRef<IVoHTTPStream>::retain(http))
    {
        // The position starts at the HTTP stream's current offset; a negative answer is taken as
        // 0.
        int64_t at = http_->seek(0, VOSTREAM_SEEK_CUR);
        pos_ = at > 0 ? at : 0;
    }
    int upref() override { return refs_.up(); }
    int dnref() override
    {
        int n = refs_.down();
        // The object deletes itself at the last reference; the destructor then runs finish.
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
            // A write past the file's known size grows the metadata size to the new position.
            if (pos_ > file_->size())
                file_->setSize(pos_);
        }
        return n;
    }
    int64_t seek(int64_t offset, int whence) override
    {
        int64_t at = http_->seek(offset, whence);
        // A failed seek leaves pos_ unchanged.
        if (at >= 0)
            pos_ = at;
        return at;
    }
    int sync() override { return http_->sync(); }
    int close() override { return finish(); }
    int64_t sendTo(IVoStream *dst, int64_t length) override
    {
        // sendTo and pread go straight to the HTTP stream and do not move pos_.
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
            // pos_ becomes the furthest end written. For example, with pos_ 100 and 50 bytes
            // written at 200, pos_ becomes 250.
            pos_ = std::max(pos_, offset + n);
            if (pos_ > file_->size())
                file_->setSize(pos_);
        }
        return n;
    }
    ~VoVFSRPCStream() { finish(); }

private:
    /* Leaves the record's list, closes the HTTP stream and sends a pending
     * modified time; once. */
    int finish()
    {
        // closed_ makes the close-then-destroy sequence do the work only once.
        if (closed_)
            return 0;
        closed_ = true;
        VoVFSRPC *fs = file_->fs();
        if (fs) {
            // Removes, under the file system's stream lock, the HTTP stream that open added to the
            // file's list.
            BrMutexGuard guard(fs->streamLock());
            auto &list = file_->openStreams();
            list.erase(std::remove(list.begin(), list.end(), static_cast<IVoStream *>(http_.get())),
                       list.end());
        }
        int rc = http_->close();
        // commit runs after the HTTP stream is closed.
        file_->commit(0);
        return rc;
    }

    VoRefCount refs_;
    VoRef<VoVFSRPCMetadata> file_;
    VoRef<IVoHTTPStream> http_;
    int64_t pos_ = 0;
    bool closed_ = false;
};

} // namespace

int vovfsrpcstream__open(VoVFSRPCMetadata *file, int type, unsigned openFlags,
                         const char *options, IVoStream **out)
{
    // Indexed by type: type 0 has no suffix, types 1, 2 and 4 add a path segment, and type 3 is
    // refused below.
    static const char *const kSuffix[] = {nullptr, "tn", "pv", nullptr, "st"};
    VoVFSRPC *fs = file->fs();
    if (!fs || !out)
        return BRERR_BADSTATE;
    VoRef<IVoURL> url(fs->fileURLFor(file, (openFlags & VOVFS_OPEN_WRITE) != 0));
    if (!url)
        return BRERR_NOTAUTH;
    int rc = 0;
    const char *suffix = nullptr;
    std::string text;
    VoTransferHeaders headers;
    int64_t length = -1;
    VoRef<IVoHTTPStream> http;
    VoRef<IVoSeekableStream> seekable;
    bool pathToken = false;
    char buf[64];
    const char *fsize = nullptr;

    // Only types 0, 1, 2 and 4 pass, which also keeps the index inside kSuffix.
    if (type != 0 && type != 1 && type != 2 && type != 4) {
        brlog(TAG, BRLOG_WARNING, "  -- VoVFSRPCMetadata::openMetadataFileStream(%d) not supported!\n",
              type);
        return BRERR_UNSUPPORTED;
    }
    suffix = kSuffix[type];
    // Only sub-resources need the service version, and an OLD service refuses them.
    if (suffix) {
        checkVersion(fs, file);
        if (fs->versionState().load() == VOVFSRPC_VERSION_OLD) {
            brlog(TAG, BRLOG_WARNING,
                  "  -- VoVFSRPCMetadata::openMetadataFileStream(%d) not supported (Service to "
                  "old for sub-resource upload)!\n",
                  type);
            return BRERR_UNSUPPORTED;
        }
    }
    // When the token goes in the path, it is sent neither as a cookie nor as a header.
    pathToken = votransfer__tokenInPath(fs->versionState().load() != VOVFSRPC_VERSION_READ,
                                        url->getHost(), fs->token());
    if (pathToken)
        brlog(TAG, BRLOG_INFO, "  -- Older firmware local(%s) -- no cookie\n", url->getHost());
    /* Every id becomes one path segment: refuse those that would make more
     * or climb out of the file endpoint. */
    if (!votransfer__segmentIsSafe(file->getDeviceID()) || !votransfer__segmentIsSafe(file->getServiceID()) ||
        !votransfer__segmentIsSafe(file->getID()) || (pathToken && !votransfer__segmentIsSafe(fs->token()))) {
        brlog(TAG, BRLOG_WARNING, "  -- File ids unusable in a transfer URL: [%s]\n", file->getID());
        return BRERR_INVAL;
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
        // A URL longer than VOVFSRPC_URL_MAX is refused, which also keeps it inside the buffer
        // used for the masked log copy.
        if (text.size() > VOVFSRPC_URL_MAX) {
            return BRERR_INVAL;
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
    // The token goes in the headers only when it is not already in the path.
    rc = votransfer__headers(&headers, options && strstr(options, "purpose=import"),
                             fs->clientType(), pathToken ? nullptr : fs->token(), length);
    if (rc < 0)
        return rc;

    // VOVFS_OPEN_SMALLPUT and VOVFS_OPEN_RETRY are passed as HTTP stream modes; SMALLPUT and the
    // 0x4000 bit are removed from the open flags.
    rc = VoHTTPStream__newFromText(http.out(), fs->pool(), text.c_str(), openFlags & ~(0x4000u | VOVFS_OPEN_SMALLPUT),
                                   VOHTTPSTREAM_MODE_LINEAR |
                                       ((openFlags & VOVFS_OPEN_RETRY) ? VOHTTPSTREAM_MODE_RETRY
                                                                       : 0u) |
                                       ((openFlags & VOVFS_OPEN_SMALLPUT) ? VOHTTPSTREAM_MODE_SMALLPUT
                                                                          : 0u),
                                   headers.pairs);
    if (rc < 0)
        return rc;
    // A stream that is not seekable is closed and refused. The seekable reference is used only for
    // this check and dropped right after.
    rc = seekable.query(http.get(), VOTYPE_IID_IVOSEEKABLESTREAM);
    if (rc < 0) {
        brlog(TAG, BRLOG_ERROR, "Stream not seekable!! 1\n");
        http->close();
        return rc;
    }
    seekable.reset();
    {
        // If the wrapper cannot be allocated, the HTTP stream is closed here, because nothing else
        // would close it.
        VoVFSRPCStream *s = new (std::nothrow) VoVFSRPCStream(file, http.get());
        if (!s) {
            http->close();
            return BRERR_NOMEM;
        }
        BrMutexGuard guard(fs->streamLock());
        // The stream is registered under the stream lock; the wrapper's finish removes it again.
        file->openStreams().push_back(http.get());
        guard.unlock();
        *out = s;
    }
    return 0;
}
