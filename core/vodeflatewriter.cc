#include "core/vodeflatewriter.h"

#include <string.h>

#include <new>

#include "core/brlog.h"
#include "core/brmem.h"

VoDeflateWriter::VoDeflateWriter(IVoStream *child)
    : child_(VoRef<IVoStream>::retain(child))
{
    memset(&zs_, 0, sizeof zs_);
    /* The compressor's memory goes through the checked allocator, so it is
     * counted with the rest of the process's allocations. */
    zs_.zalloc = brmalloc__zalloc;
    zs_.zfree = brmalloc__zfree;
}

VoDeflateWriter::~VoDeflateWriter()
{
    if (zinit_ && !closed_) {
        if (!finished_)
            sync();
        deflateEnd(&zs_);
        child_->close();
        closed_ = true;
    }
}

int VoDeflateWriter::init()
{
    /* Window bits 31: a 32 KiB window with the gzip header and trailer. */
    int rc = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        brlog("DEFLATE", BRLOG_ERROR, "Error initializing deflate!\n");
        return BRERR_NOMEM;
    }
    zinit_ = true;
    return 0;
}

int VoDeflateWriter::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>>(this, iid, out);
}

int VoDeflateWriter::writeChild(const unsigned char *p, unsigned n)
{
    /* Compressed bytes taken out of zlib cannot be handed back for a later
     * retry, so a would-block child is waited for here. */
    int w = VoStream__writeAll(child_.get(), p, n, nullptr);
    if (w < 0)
        brlog("DEFLATE", BRLOG_ERROR, "Error writing to child stream: %d!\n", w);
    return w;
}

/* Runs deflate with `flush` over the pending input, writing each output
 * buffer to the child, until zlib leaves room in the buffer (all output for
 * this call is out). Stores zlib's last result in *zrc. */
int VoDeflateWriter::drain(int flush, int *zrc)
{
    for (;;) {
        zs_.next_out = out_;
        zs_.avail_out = sizeof out_;
        int rc = deflate(&zs_, flush);
        *zrc = rc;
        if (rc == Z_STREAM_ERROR) {
            brlog("DEFLATE", BRLOG_ERROR, "Stream Error from zlib! Did we already sync!?\n");
            return BRERR_RANGE;
        }
        unsigned produced = (unsigned)(sizeof out_ - zs_.avail_out);
        int wr = writeChild(out_, produced);
        if (wr < 0)
            return wr;
        if (zs_.avail_out != 0)
            return 0;
    }
}

int VoDeflateWriter::write(const void *buf, unsigned len)
{
    if (!zinit_ || finished_ || closed_) {
        brlog("DEFLATE", BRLOG_ERROR, "Stream Error from zlib! Did we already sync!?\n");
        return BRERR_RANGE;
    }
    if (len == 0)
        return 0;
    if (!buf)
        return BRERR_INVAL;
    /* The result is an int: a larger request is taken in part, as a short
     * write the caller completes. */
    if (len > 0x40000000u)
        len = 0x40000000u;
    zs_.next_in = (Bytef *)buf;
    zs_.avail_in = len;
    int zrc;
    int rc = drain(Z_NO_FLUSH, &zrc);
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    if (rc < 0) {
        if (!err_)
            err_ = rc;
        return rc;
    }
    return (int)len;
}

int VoDeflateWriter::sync()
{
    if (finished_ || !zinit_)
        return 0;
    finished_ = true;
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    int zrc = Z_OK;
    int rc = drain(Z_FINISH, &zrc);
    if (rc == 0 && zrc != Z_STREAM_END) {
        brlog("DEFLATE", BRLOG_ERROR, "Stream Error from zlib! Did we already sync!?\n");
        rc = BRERR_RANGE;
    }
    if (rc == 0)
        rc = child_->sync();
    if (rc < 0 && !err_)
        err_ = rc;
    return rc;
}

int VoDeflateWriter::close()
{
    if (closed_ || !zinit_)
        return 0;
    if (!finished_)
        sync();
    deflateEnd(&zs_);
    int rc = child_->close();
    closed_ = true;
    return err_ < 0 ? err_ : rc;
}

int VoDeflateWriter::read(void *, unsigned) { return BRERR_INVAL; }
int64_t VoDeflateWriter::seek(int64_t, int) { return BRERR_INVAL; }
int64_t VoDeflateWriter::sendTo(IVoStream *, int64_t) { return BRERR_INVAL; }

int VoDeflateWriter__new(VoDeflateWriter **out, IVoStream *child)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    if (!child)
        return BRERR_INVAL;
    VoRef<VoDeflateWriter> w(new (std::nothrow) VoDeflateWriter(child));
    if (!w)
        return BRERR_NOMEM;
    int rc = w->init();
    if (rc < 0)
        return rc; /* zinit_ is false: only the child's reference is dropped */
    *out = w.release();
    return 0;
}

int VoDeflateWriter__newStream(IVoStream **out, IVoStream *child)
{
    if (!out)
        return BRERR_INVAL;
    VoDeflateWriter *w = nullptr;
    int rc = VoDeflateWriter__new(&w, child);
    *out = w;
    return rc;
}
