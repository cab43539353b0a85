/* Gzip writer: an IVoStream that gzip-compresses everything written to it
 * into a child stream (zlib deflate, default level, 32 KiB window, gzip
 * header and trailer). The RPC handler (net/vorpcserver.h) uses it for
 * replies to clients that accept gzip; neither program links it, as
 * neither creates an RPC server.
 *
 * Life: open -> finished (the gzip member is ended: first sync, or close, or
 * the last dnref) -> closed (compressor released, child closed). The trailer
 * is written once and the child closed once whatever the order of sync,
 * close and the last dnref. A write after the member ended answers BRERR_RANGE. Not
 * locked: one thread uses it at a time. */
#ifndef CORE_VODEFLATEWRITER_H
#define CORE_VODEFLATEWRITER_H

#include <stdint.h>
#include <zlib.h>

#include "core/voobj.h"
#include "core/vostream.h"

#define VODEFLATEWRITER_OUTBUF 16384

class VoDeflateWriter : public IVoStream {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override;

    /* Compresses `len` bytes; answers `len` or an error: BRERR_RANGE for a zlib
     * stream error (also after the member ended), the child's code when a
     * child write fails. */
    int write(const void *buf, unsigned len) override;
    /* Ends the gzip member (once) and syncs the child; the child's result. */
    int sync() override;
    /* Ends the member when not done yet, releases the compressor and closes
     * the child. Reports the first failure since the writer was made (a
     * child write or sync that failed, the ending's), else the child
     * close's: compressed bytes once lost leave a broken member, which a
     * later success must not hide. 0 when already closed. */
    int close() override;
    int read(void *buf, unsigned len) override;
    int64_t seek(int64_t offset, int whence) override;
    int64_t sendTo(IVoStream *dst, int64_t length) override;

private:
    friend int VoDeflateWriter__new(VoDeflateWriter **out, IVoStream *child);
    explicit VoDeflateWriter(IVoStream *child);
    virtual ~VoDeflateWriter();
    int init();
    int drain(int flush, int *zrc);
    int writeChild(const unsigned char *p, unsigned n);

    VoRef<IVoStream> child_;
    bool finished_ = false;
    bool closed_ = false;
    bool zinit_ = false; /* deflateInit2 succeeded: the compressor needs deflateEnd */
    int err_ = 0;        /* the first failure of a child write or sync, or of zlib */
    z_stream zs_;
    unsigned char out_[VODEFLATEWRITER_OUTBUF];
};

/* A new writer over `child` (which gains one reference). 0 with the writer
 * in *out; BRERR_INVAL for a NULL argument; BRERR_NOMEM when the compressor cannot be set up
 * (*out NULL, the child untouched beyond its reference). */
int VoDeflateWriter__new(VoDeflateWriter **out, IVoStream *child);
/* The C entry point; the same contract. */
int VoDeflateWriter__newStream(IVoStream **out, IVoStream *child);

#endif
