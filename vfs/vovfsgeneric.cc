/* Base of the first-generation file systems: lookup wrapper, deletion and
 * the stream copies. */
#include "vfs/vovfsgeneric.h"

#include <stdio.h>
#include <stdlib.h>

#include "core/brlog.h"
#include "core/brthread.h"

/* A source or destination that keeps answering "try again" ends the copy with
 * BRERR_TIMEDOUT after this many waits of VOVFS_RETRY_WAIT_MS in a row. */
#define VOVFS_RETRY_LIMIT 6000
// With 6000 waits of 10 ms each, a peer that keeps answering "try again" is given at least 60
// seconds before the copy gives up.
#define VOVFS_RETRY_WAIT_MS 10

VoVFSGeneric::VoVFSGeneric(IVoObj *provider) : provider_(VoRef<IVoObj>::retain(provider)) {}

VoVFSGeneric::~VoVFSGeneric() = default;

int VoVFSGeneric::lookupFile(void *reserved, const char *name, int flags,
                             IVoMetadataFile **parent, IVoMetadataFile **file)
{
    VoVFSLookupRequest req = {reserved, name, nullptr, nullptr};
    int rc = lookup(&req);
    // The references that lookup placed in the request are taken over here, so one whose out
    // pointer is NULL is released on return. Those that are asked for pass to the caller with
    // whatever code lookup returned, even a failure.
    VoRef<IVoMetadataFile> foundParent(req.parent), found(req.file);
    if (parent)
        *parent = foundParent.release();
    if (file)
        *file = found.release();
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
    VoRef<IVoVFSOpCanceller> c;
    // False without a tracker or when the tracker offers no canceller, so such copies can only end
    // by finishing or by failing.
    if (!tracker || c.query(tracker, VOTYPE_IID_IVOVFSOPCANCELLER) != 0 || !c)
        return false;
    return c->isCancelled() != 0;
}

/* Copies through a buffer: size bytes when size > 0, else to the source's
 * end. Progress and the cancel check go through the tracker when given. */
static int copyThroughBuffer(IVoStream *src, IVoStream *dst, int64_t size, const char *name,
                             IVoVFSProgressTracker *tracker, int64_t *total)
{
    char *buf = (char *)malloc(VOVFS_COPY_CHUNK);
    int rc = 0;
    // One counter for read and write waits, reset by each successful read or write. The limit
    // therefore counts waits in a row, not over the whole copy.
    int waits = 0;
    if (!buf)
        return BRERR_NOMEM;
    *total = 0;
    while (size <= 0 || *total < size) {
        unsigned want = VOVFS_COPY_CHUNK;
        // The last read is cut to what is left: size 300000 reads 131072, 131072, then 37856.
        if (size > 0 && size - *total < (int64_t)want)
            want = (unsigned)(size - *total);
        int n = src->read(buf, want);
        // End of source stops the copy with 0, even when fewer than size bytes came.
        if (n == 0)
            break;
        if (n == BRERR_AGAIN || n == BRERR_TIMEDOUT) {
            // Cancellation is checked while waiting on the source and after each chunk has been
            // fully written, but not while waiting on the destination.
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
            // A write of zero bytes counts as "try again", so a stuck destination ends in
            // BRERR_TIMEDOUT instead of looping forever.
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
    // fsize is passed only for a positive size; zero or negative means "until the source ends".
    if (size > 0)
        snprintf(options, sizeof options, "fsize=%lld", (long long)size);
    VoRef<IVoStream> out;
    // With offset -1 the stream opens with WRITE|CREATE|TRUNC; any other offset leaves out TRUNC,
    // so existing bytes stay for a resumed or positioned write.
    unsigned flags = offset == -1 ? 0x3002u : 0x1002u;
    int rc = file->openMetadataFileStream(VOVFS_RES_PRIMARY, flags, out.out(), nullptr,
                                          options[0] ? options : nullptr, nullptr);
    int64_t total = 0;
    if (rc < 0)
        return rc;
    rc = 0;
    if (req->mimeType)
        file->setMimeType(req->mimeType);
    // Only a positive offset seeks, so offsets 0 and -1 both write from the stream's start.
    if (offset > 0) {
        brlog("VFSGEN", BRLOG_VERBOSE, "  -- Attempting to seek to %lld...\n", (long long)offset);
        int64_t at = out->seek(offset, VOSTREAM_SEEK_SET);
        if (at < 0)
            rc = (int)at;
    }
    bool copied = false;
    // sendTo reports no progress and offers no cancel check, so it is tried only without a
    // tracker. BRERR_NOTIMPL or BRERR_UNSUPPORTED from it falls back to the buffered copy.
    if (rc == 0 && !tracker) {
        int64_t n = src->sendTo(out.get(), size > 0 ? size : -1);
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
        rc = copyThroughBuffer(src, out.get(), size, name, tracker, &total);
    }
    brlog("VFSGEN", BRLOG_VERBOSE, "PUSH -- pushStream sent %lld of %lld @ %lld: %d\n", (long long)total,
          (long long)size, (long long)offset, rc);
    // The output is closed on every path after a successful open; a close error is returned only
    // when the copy itself succeeded, because a refused small put may only show at close.
    int crc = out->close();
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
    VoRef<IVoStream> in;
    int rc = openFileStream(req->file, VOVFS_OPEN_READ, in.out());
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
        // Unlike pushStream, sendTo is always tried first, and the fallback copy runs without a
        // tracker, so a pull reports no progress and cannot be cancelled.
        int64_t n = in->sendTo(dst, size > 0 ? size : -1);
        if (n == BRERR_NOTIMPL || n == BRERR_UNSUPPORTED) {
            int64_t total = 0;
            brlog("VFSGEN", BRLOG_VERBOSE4, "PULL -- SENDTO NOT SUPPORTED...\n");
            rc = copyThroughBuffer(in.get(), dst, size, req->file->getID(), nullptr, &total);
        } else if (n < 0) {
            rc = (int)n;
        }
    }
    // The read stream is closed after every successful open, whether or not the seek and copy
    // succeeded.
    in->close();
    return rc;
}

int VoVFSGeneric::pull(IVoMetadataFile *file, IVoStream *dst, int64_t offset, int64_t size)
{
    VoVFSPullRequest req = {file};
    return pullStream(&req, dst, offset, size);
}
