/* The shared stream copy, the simulated vectored write and the C adapters. */
#include "core/vostream.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "core/brlog.h"
#include "core/brthread.h"

namespace {

// Counters for the verbose summary of one sendToEx call; the times are sums of tick differences,
// logged as milliseconds.
struct CopyStats {
    int nreads = 0;
    int nwrites = 0;
    int64_t totread = 0;
    int64_t readMs = 0;
    int64_t writeMs = 0;
};

void logStats(const CopyStats &s, int64_t written, int64_t elapsed)
{
    // Returns before any formatting when verbose logging is off.
    if (!brlog__wouldLog(BRLOG_VERBOSE))
        return;
    brlog("SENDTO", BRLOG_VERBOSE,
          "read/write loop sent %lld bytes in %lldms (%lldms reading, %lldms writing)\n",
          (long long)written, (long long)elapsed, (long long)s.readMs, (long long)s.writeMs);
    brlog("SENDTO", BRLOG_VERBOSE, "    nreads:    %d\n", s.nreads);
    brlog("SENDTO", BRLOG_VERBOSE, "    nwrites:   %d\n", s.nwrites);
    brlog("SENDTO", BRLOG_VERBOSE, "    totread:   %lld\n", (long long)s.totread);
    brlog("SENDTO", BRLOG_VERBOSE, "    totwrite:  %lld\n", (long long)written);
    // Averages are skipped at zero counts so nothing divides by zero.
    if (s.nreads > 0)
        brlog("SENDTO", BRLOG_VERBOSE, "    avgreads:  %lld\n", (long long)(s.totread / s.nreads));
    if (s.nwrites > 0)
        brlog("SENDTO", BRLOG_VERBOSE, "    avgwrites: %lld\n", (long long)(written / s.nwrites));
}

} // namespace

void VoStream__retryReset(vostream_retry_s *r)
{
    r->since = -1;
    r->tries = 0;
}

int VoStream__retryWait(vostream_retry_s *r)
{
    // The first wait of a run only stamps its start; later waits give BRERR_TIMEDOUT once
    // VOSTREAM_COPY_STALL_MS have passed since that stamp, so a stall is bounded by time, not by
    // tries.
    int64_t now = brtime__getTicks();
    if (r->since < 0)
        r->since = now;
    else if (now - r->since >= VOSTREAM_COPY_STALL_MS)
        return BRERR_TIMEDOUT;
    // Sleeps grow 1, 2, 4, 8, 16 and 32 ms over the first six tries and stay at 50 ms after that.
    int ms = r->tries < 6 ? (1 << r->tries) : 50;
    r->tries++;
    brtime__sleep(ms);
    return 0;
}

int VoStream__writeAll(IVoStream *dst, const void *buf, uint64_t len, uint64_t *written)
{
    const char *p = static_cast<const char *>(buf);
    uint64_t done = 0;
    vostream_retry_s wait = VOSTREAM_RETRY_INIT;
    int zeros = 0;
    int rc = 0;
    while (done < len) {
        uint64_t left = len - done;
        // One call is capped at INT_MAX because write answers an int; a 5 GiB buffer goes out in
        // at least three calls.
        unsigned step = left > INT_MAX ? INT_MAX : (unsigned)left;
        int w = dst->write(p + done, step);
        // Progress resets both the zero-write count and the backoff, so both limits count only
        // consecutive failures.
        if (w > 0 && (unsigned)w <= step) {
            done += (unsigned)w;
            zeros = 0;
            VoStream__retryReset(&wait);
        } else if (w == 0) {
            // Zero-byte writes are retried after a 1 ms pause until VOSTREAM_COPY_ZERO_WRITES of
            // them come in a row.
            if (++zeros >= VOSTREAM_COPY_ZERO_WRITES) {
                rc = BRERR_IO;
                break;
            }
            brtime__sleep(1);
        } else if (VoStream__wouldBlock(w)) {
            rc = VoStream__retryWait(&wait);
            if (rc < 0)
                break;
        } else {
            rc = w < 0 ? w : BRERR_IO;
            break;
        }
    }
    // The bytes accepted are reported on failure too, so a caller can tell how far it got.
    if (written)
        *written = done;
    return rc;
}

int64_t VoStream__sendToEx(IVoStream *src, IVoStream *dst, int64_t length,
                           vostream_progress_fn callback, void *user, int64_t *written)
{
    int64_t total = 0;
    int64_t rc = 0;
    CopyStats st;
    vostream_retry_s wait = VOSTREAM_RETRY_INIT;
    int64_t start;
    char *buf = nullptr;

    if (written)
        *written = 0;
    // A zero length copies nothing and returns before the arguments are checked.
    if (length == 0)
        return 0;
    if (!src || !dst)
        return BRERR_INVAL;

    brlog("SENDTO", BRLOG_VERBOSE, "USING read/write loop to send %lld bytes\n", (long long)length);
    start = brtime__getTicks();
    buf = static_cast<char *>(malloc(VOSTREAM_COPY_CHUNK));
    if (!buf) {
        rc = BRERR_NOMEM;
        goto done;
    }

    while (length != 0) {
        // Each read asks for at most VOSTREAM_COPY_CHUNK bytes, or only what is still owed when a
        // positive length is smaller; a negative length always asks for a full chunk.
        unsigned chunk = (length < 0 || length > VOSTREAM_COPY_CHUNK) ? VOSTREAM_COPY_CHUNK
                                                                      : (unsigned)length;
        int64_t t0 = brtime__getTicks();
        int n = src->read(buf, chunk);
        int64_t dt = brtime__getTicks() - t0;
        st.readMs += dt;
        // A read of 0 ends the copy as end of input, even before a positive length is reached; the
        // result is then the bytes written so far.
        if (n == 0)
            break;
        if (n < 0) {
            // Would-block reads wait through the shared backoff and retry; a timeout from it is
            // logged and returned like a read error.
            if (VoStream__wouldBlock(n)) {
                rc = VoStream__retryWait(&wait);
                if (rc == 0)
                    continue;
                n = (int)rc;
            }
            brlog("SENDTO", BRLOG_ERROR, "Failed to read src @ %lld in %lldms: %d %s\n",
                  (long long)total, (long long)dt, n, brstrerror(n));
            rc = n;
            goto done;
        }
        if ((unsigned)n > chunk) {
            /* A source that claims more than it was given room for broke
             * the contract; its bytes past the chunk were never stored. */
            brlog("SENDTO", BRLOG_ERROR, "Failed to read src @ %lld in %lldms: %d %s\n",
                  (long long)total, (long long)dt, BRERR_IO, brstrerror(BRERR_IO));
            rc = BRERR_IO;
            goto done;
        }
        // The backoff state is shared by reads and writes and cleared after any success, so the
        // stall limit measures one unbroken wait.
        VoStream__retryReset(&wait);
        st.nreads++;
        st.totread += n;

        // The inner loop drains this chunk fully before the next read; zeros counts zero-byte
        // writes within the chunk only.
        int off = 0;
        int zeros = 0;
        while (off < n) {
            t0 = brtime__getTicks();
            int w = dst->write(buf + off, (unsigned)(n - off));
            dt = brtime__getTicks() - t0;
            st.writeMs += dt;
            st.nwrites++;
            if (w == 0) {
                if (++zeros >= VOSTREAM_COPY_ZERO_WRITES) {
                    w = BRERR_IO;
                } else {
                    brtime__sleep(1);
                    continue;
                }
            } else if (w < 0 && VoStream__wouldBlock(w)) {
                rc = VoStream__retryWait(&wait);
                if (rc == 0)
                    continue;
                w = (int)rc;
            }
            if (w < 0 || w > n - off) {
                if (w > 0)
                    w = BRERR_IO; /* claims more than it was given */
                brlog("SENDTO", BRLOG_ERROR, "Failed to write dst @ %lld in %lldms: %d %s\n",
                      (long long)total, (long long)dt, w, brstrerror(w));
                rc = w;
                goto done;
            }
            zeros = 0;
            VoStream__retryReset(&wait);
            off += w;
            total += w;
            // The callback sees the running total after each write; any non-zero answer stops the
            // copy with BRERR_CANCELED, with the bytes already sent still reported in *written.
            if (callback) {
                vostream_progress_s p = {total, user};
                if (callback(&p) != 0) {
                    brlog("SENDTO", BRLOG_WARNING, "read/write loop break!\n");
                    rc = BRERR_CANCELED;
                    goto done;
                }
            }
        }
        // Only a positive length counts down; a negative one stays negative, so the loop runs
        // until the source reads 0.
        if (length > 0)
            length -= n;
    }
    // On success the result is the byte total; every failure path jumps past this with rc holding
    // the error.
    rc = total;

// The stats, the buffer and *written are handled on every exit, including a failed allocation.
done:
    logStats(st, total, brtime__getTicks() - start);
    free(buf);
    if (written)
        *written = total;
    return rc;
}

int64_t VoStream__sendToWithProgress(IVoStream *src, IVoStream *dst, int64_t length,
                                     vostream_progress_fn callback, void *user)
{
    return VoStream__sendToEx(src, dst, length, callback, user, nullptr);
}

int64_t VoStream__sendTo(IVoStream *src, IVoStream *dst, int64_t length)
{
    return VoStream__sendToEx(src, dst, length, nullptr, nullptr, nullptr);
}

int VoStream__writev(IVoStream *stream, const struct iovec *vectors, int count)
{
    uint64_t sum = 0;
    int total = 0;

    if (count <= 0)
        return 0;
    for (int i = 0; i < count; i++)
        sum += vectors[i].iov_len;

    // Up to 4096 bytes are gathered into a stack buffer and sent in one write; for example,
    // vectors of 10, 20 and 30 bytes go out as one 60-byte write.
    if (sum <= 4096) {
        char scratch[4096];
        size_t off = 0;
        brlog("WRITEV", BRLOG_DEBUG3, "Collating into single buffer to call send on...\n");
        for (int i = 0; i < count; i++) {
            if (vectors[i].iov_len)
                memcpy(scratch + off, vectors[i].iov_base, vectors[i].iov_len);
            off += vectors[i].iov_len;
        }
        brlog("WRITEV", BRLOG_DEBUG3, "Calling Send on Collated - Length %d:\n", (int)sum);
        int rc = stream->write(scratch, (unsigned)sum);
        if (rc < 0)
            brlog("BRSOCK", BRLOG_ERROR, "Stream write failed: %d!\n", rc);
        return rc;
    }

    brlog("WRITEV", BRLOG_DEBUG3, "Calling str->write on each individual buffer...\n");
    for (int i = 0; i < count; i++) {
        size_t len = vectors[i].iov_len;
        // Each length is cut so the running int total cannot pass INT_MAX; the cut makes that
        // write short, which ends the loop.
        if (len > (size_t)(INT_MAX - total))
            len = (size_t)(INT_MAX - total); /* the int result bounds one call */
        brlog("WRITEV", BRLOG_DEBUG3, "Calling str->write on VECTOR[%d] - Length %d:\n", i, (int)len);
        int rc = stream->write(vectors[i].iov_base, (unsigned)len);
        if (rc < 0) {
            brlog("BRSOCK", BRLOG_ERROR, "Stream write failed: %d!\n", rc);
            // An error on the first vector is returned as is; a later one returns the bytes
            // already written, which reports the partial success.
            return i == 0 ? rc : total;
        }
        total += rc;
        // A short write stops here, because the next vector must not be sent after a gap in the
        // data.
        if ((size_t)rc != vectors[i].iov_len) {
            brlog("BRSOCK", BRLOG_VERBOSE, "Short write in simulated writev (%d): %d != %d\n", i, rc,
                  (int)vectors[i].iov_len);
            break;
        }
    }
    return total;
}

int VoStream__read(void *stream, void *buf, int len)
{
    // The C adapters take the stream as void*; a negative length is refused before it is cast to
    // unsigned.
    if (!stream || len < 0)
        return BRERR_INVAL;
    return static_cast<IVoStream *>(stream)->read(buf, (unsigned)len);
}

int VoStream__write(void *stream, const void *buf, int len)
{
    if (!stream || len < 0)
        return BRERR_INVAL;
    return static_cast<IVoStream *>(stream)->write(buf, (unsigned)len);
}

bool VoFileVersion__same(const VoFileVersion *a, const VoFileVersion *b)
{
    // Two versions match only when device, inode, size and both nanosecond times all agree.
    return a->device == b->device && a->inode == b->inode && a->size == b->size &&
           a->modifiedNs == b->modifiedNs && a->changedNs == b->changedNs;
}
