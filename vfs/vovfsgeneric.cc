/* Base of the first-generation file systems: lookup wrapper, deletion and
 * the stream copies. */
#include "vfs/vovfsgeneric.h"

#include <stdio.h>
#include <stdlib.h>

#include "core/brlog.h"
#include "core/brthread.h"

/* A source or destination that keeps answering "try again" ends the copy
 * with -11 after this many waits of VOVFS_RETRY_WAIT_MS in a row. */
#define VOVFS_RETRY_LIMIT 6000
#define VOVFS_RETRY_WAIT_MS 10

VoVFSGeneric::VoVFSGeneric(IVoObj *provider) : provider_(provider)
{
    if (provider_)
        provider_->upref();
}

VoVFSGeneric::~VoVFSGeneric() { vo__release(provider_); }

int VoVFSGeneric::lookupFile(void *reserved, const char *name, int flags,
                             IVoMetadataFile **parent, IVoMetadataFile **file)
{
    VoVFSLookupRequest req = {reserved, name, nullptr, nullptr};
    int rc = lookup(&req);
    if (parent)
        *parent = req.parent;
    else if (req.parent)
        req.parent->dnref();
    if (file)
        *file = req.file;
    else if (req.file)
        req.file->dnref();
    return rc;
}

int VoVFSGeneric::deleteFile(void *reserved, IVoMetadataFile *parent, IVoMetadataFile *file,
                             int flags)
{
    if (!file)
        return BRERR_INVAL;
    return file->deleteMetadata(flags);
}

static bool isCanceled(IVoVFSProgressTracker *tracker)
{
    IVoVFSOpCanceller *c = nullptr;
    if (!tracker || tracker->getifc(VOTYPE_IID_IVOVFSOPCANCELLER, (void **)&c) != 0 || !c)
        return false;
    bool yes = c->isCancelled() != 0;
    c->dnref();
    return yes;
}

/* Copies through a buffer: size bytes when size > 0, else to the source's
 * end. Progress and the cancel check go through the tracker when given. */
static int copyThroughBuffer(IVoStream *src, IVoStream *dst, int64_t size, const char *name,
                             IVoVFSProgressTracker *tracker, int64_t *total)
{
    char *buf = (char *)malloc(VOVFS_COPY_CHUNK);
    int rc = 0;
    int waits = 0;
    if (!buf)
        return BRERR_NOMEM;
    *total = 0;
    while (size <= 0 || *total < size) {
        unsigned want = VOVFS_COPY_CHUNK;
        if (size > 0 && size - *total < (int64_t)want)
            want = (unsigned)(size - *total);
        int n = src->read(buf, want);
        if (n == 0)
            break;
        if (n == BRERR_AGAIN || n == BRERR_TIMEDOUT) {
            if (isCanceled(tracker)) {
                rc = BRERR_CANCELED;
                break;
            }
            if (++waits > VOVFS_RETRY_LIMIT) {
                rc = BRERR_TIMEDOUT;
                break;
            }
            brtime__sleep(VOVFS_RETRY_WAIT_MS);
            continue;
        }
        if (n < 0) {
            brlog("VFSGEN", BRLOG_WARNING, "  -- Failed reading from source: %d\n", n);
            rc = n;
            break;
        }
        waits = 0;
        for (int off = 0; off < n;) {
            int w = dst->write(buf + off, (unsigned)(n - off));
            if (w == 0 || w == BRERR_AGAIN || w == BRERR_TIMEDOUT) {
                if (++waits > VOVFS_RETRY_LIMIT) {
                    rc = BRERR_TIMEDOUT;
                    break;
                }
                brtime__sleep(VOVFS_RETRY_WAIT_MS);
                continue;
            }
            if (w < 0) {
                brlog("VFSGEN", BRLOG_WARNING, "  -- Failed writing to destination: %d\n", w);
                rc = w;
                break;
            }
            waits = 0;
            off += w;
            *total += w;
            if (tracker)
                tracker->progress(name, *total, -1);
        }
        if (rc < 0)
            break;
        if (isCanceled(tracker)) {
            rc = BRERR_CANCELED;
            break;
        }
    }
    free(buf);
    return rc;
}

int VoVFSGeneric::pushStream(VoVFSPushRequest *req, IVoStream *src, int64_t offset,
                             int64_t size, void *reserved, IVoVFSProgressTracker *tracker)
{
    if (!req || !req->file || !src)
        return BRERR_INVAL;
    IVoMetadataFile *file = req->file;
    const char *name = file->getID();
    char options[64] = "";
    if (size > 0)
        snprintf(options, sizeof options, "fsize=%lld", (long long)size);
    IVoStream *out = nullptr;
    unsigned flags = offset == -1 ? 0x3002u : 0x1002u;
    int rc = file->openMetadataFileStream(VOVFS_RES_PRIMARY, flags, &out, nullptr,
                                          options[0] ? options : nullptr, nullptr);
    int64_t total = 0;
    if (rc < 0)
        return rc;
    rc = 0;
    if (req->mimeType)
        file->setMimeType(req->mimeType);
    if (offset > 0) {
        brlog("VFSGEN", BRLOG_VERBOSE, "  -- Attempting to seek to %lld...\n", (long long)offset);
        int64_t at = out->seek(offset, VOSTREAM_SEEK_SET);
        if (at < 0)
            rc = (int)at;
    }
    bool copied = false;
    if (rc == 0 && !tracker) {
        int64_t n = src->sendTo(out, size > 0 ? size : -1);
        if (n >= 0) {
            total = n;
            copied = true;
        } else if (n != BRERR_NOTIMPL && n != BRERR_UNSUPPORTED) {
            /* Bytes may already have moved: copying again from the current
             * positions would leave a wrong file behind. */
            rc = (int)n;
        }
    }
    if (rc == 0 && !copied) {
        brlog("VFSGEN", BRLOG_VERBOSE, "  -- SENDTO NOT USED -- PROGRESS TRACKER SPECIFIED...\n");
        rc = copyThroughBuffer(src, out, size, name, tracker, &total);
    }
    brlog("VFSGEN", BRLOG_VERBOSE, "PUSH -- pushStream sent %lld of %lld @ %lld: %d\n", (long long)total,
          (long long)size, (long long)offset, rc);
    int crc = out->close();
    out->dnref();
    if (rc == 0 && crc < 0)
        rc = crc;
    return rc;
}

int VoVFSGeneric::push(IVoMetadataFile *file, const char *mimeType, IVoStream *src,
                       int64_t offset, int64_t size, void *reserved,
                       IVoVFSProgressTracker *tracker)
{
    VoVFSPushRequest req = {file, mimeType};
    return pushStream(&req, src, offset, size, reserved, tracker);
}

int VoVFSGeneric::pullStream(VoVFSPullRequest *req, IVoStream *dst, int64_t offset,
                             int64_t size)
{
    if (!req || !req->file || !dst)
        return BRERR_INVAL;
    IVoStream *in = nullptr;
    int rc = openFileStream(req->file, VOVFS_OPEN_READ, &in);
    if (rc < 0)
        return rc;
    rc = 0;
    if (offset > 0) {
        brlog("VFSGEN", BRLOG_VERBOSE4, "  -- Attempting to seek to %lld...\n", (long long)offset);
        int64_t at = in->seek(offset, VOSTREAM_SEEK_SET);
        if (at < 0)
            rc = (int)at;
    }
    if (rc == 0) {
        int64_t n = in->sendTo(dst, size > 0 ? size : -1);
        if (n == BRERR_NOTIMPL || n == BRERR_UNSUPPORTED) {
            int64_t total = 0;
            brlog("VFSGEN", BRLOG_VERBOSE4, "PULL -- SENDTO NOT SUPPORTED...\n");
            rc = copyThroughBuffer(in, dst, size, req->file->getID(), nullptr, &total);
        } else if (n < 0) {
            rc = (int)n;
        }
    }
    in->close();
    in->dnref();
    return rc;
}

int VoVFSGeneric::pull(IVoMetadataFile *file, IVoStream *dst, int64_t offset, int64_t size)
{
    VoVFSPullRequest req = {file};
    return pullStream(&req, dst, offset, size);
}
