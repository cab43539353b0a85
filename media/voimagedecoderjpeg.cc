/* VoImageDecoderJPEG: JPEG decoding and encoding over libjpeg-turbo, and
 * the Exif orientation reader.
 *
 * Every function that sets a jump point (readHeader, scan, encodeRun) keeps
 * its state in plain records or in the decoder's fields, never in objects
 * with destructors, and the callbacks that may raise the error exit hold
 * none either. */
#include "media/voimagedecoderjpeg.h"

#include <string.h>

#include <new>
#include <utility>

#include <jerror.h>

#include "core/brlog.h"
#include "core/brmem.h"

#define TAG "IMGJPEG"

/* The library's state while scanning (jdapimin's DSTATE_SCANNING). */
#define JPEG_STATE_SCANNING 205

/* ------------------------------------------------------------------------
 * Error manager */

static void errorExit(j_common_ptr cinfo)
{
    VoImgJpegError *err = reinterpret_cast<VoImgJpegError *>(cinfo->err);
    longjmp(*err->jump, 1);
}

static void emitMessage(j_common_ptr, int) {}
static void outputMessage(j_common_ptr) {}

static void formatMessage(j_common_ptr, char *buffer)
{
    if (buffer)
        buffer[0] = '\0';
}

static void resetErrorMgr(j_common_ptr cinfo)
{
    cinfo->err->num_warnings = 0;
    cinfo->err->msg_code = 0;
}

void VoImgJpegError__init(VoImgJpegError *err, jmp_buf *jump)
{
    memset(err, 0, sizeof(*err));
    err->pub.error_exit = errorExit;
    err->pub.emit_message = emitMessage;
    err->pub.output_message = outputMessage;
    err->pub.format_message = formatMessage;
    err->pub.reset_error_mgr = resetErrorMgr;
    err->pub.trace_level = 0;
    err->pub.jpeg_message_table = nullptr;
    err->pub.last_jpeg_message = 0;
    err->pub.addon_message_table = nullptr;
    err->jump = jump;
}

/* ------------------------------------------------------------------------
 * Exif orientation reader */

namespace {
/* The processor's view of the source: the bytes it has consumed are given
 * back to the source manager only when the marker is done. */
struct ExifCursor {
    j_decompress_ptr cinfo;
    const JOCTET *next;
    size_t avail;
};
}

/* The next byte, or -1 when the source has no more data. */
static int exifByte(ExifCursor *c)
{
    if (c->avail == 0) {
        jpeg_source_mgr *src = c->cinfo->src;
        if (!src->fill_input_buffer(c->cinfo))
            return -1;
        c->next = src->next_input_byte;
        c->avail = src->bytes_in_buffer;
        if (c->avail == 0)
            return -1;
    }
    c->avail--;
    return *c->next++;
}

static bool exifBytes(ExifCursor *c, uint8_t *out, int n)
{
    for (int i = 0; i < n; i++) {
        int b = exifByte(c);
        if (b < 0)
            return false;
        out[i] = (uint8_t)b;
    }
    return true;
}

boolean VoImgExif__readApp1(j_decompress_ptr cinfo)
{
    int *orientation = static_cast<int *>(cinfo->client_data);
    jpeg_source_mgr *src = cinfo->src;
    ExifCursor c = {cinfo, src->next_input_byte, src->bytes_in_buffer};
    uint8_t len[2], hdr[6], tiff[10], entry[12];

    if (!exifBytes(&c, len, 2))
        return FALSE;
    long remaining = (((long)len[0] << 8) | len[1]) - 2;

    if (remaining > 19) {
        if (!exifBytes(&c, hdr, 6))
            return FALSE;
        remaining -= 6;
        if (memcmp(hdr, "Exif\0\0", 6) != 0)
            goto done;
        /* Byte order, magic, IFD0 offset, entry count. IFD0 is taken to
         * follow the header directly; the offset and count are not used. */
        if (!exifBytes(&c, tiff, 10))
            return FALSE;
        remaining -= 10;
        bool big = tiff[0] == 'M';
        if (!big && tiff[0] != 'I')
            goto done;
        while (remaining > 0) {
            int got = 0;
            while (got < 12 && remaining > 0) {
                int b = exifByte(&c);
                if (b < 0)
                    return FALSE;
                entry[got++] = (uint8_t)b;
                remaining--;
            }
            /* An entry cut by the marker end, or ending exactly at it, is
             * not examined. */
            if (got < 12 || remaining == 0)
                break;
            unsigned tag = big ? ((unsigned)entry[0] << 8 | entry[1])
                               : ((unsigned)entry[1] << 8 | entry[0]);
            if (tag == 0x0112) {
                if (orientation)
                    *orientation = big ? entry[9] : entry[8];
                break;
            }
            if (tag == 0x8769) /* the Exif sub-IFD: IFD0 holds no more of interest */
                break;
        }
    }

done:
    src->next_input_byte = c.next;
    src->bytes_in_buffer = c.avail;
    if (remaining > 0)
        src->skip_input_data(cinfo, remaining);
    return TRUE;
}

/* ------------------------------------------------------------------------
 * Decoder */

static void initSource(j_decompress_ptr) {}
static void termSource(j_decompress_ptr) {}

VoImageDecoderJPEG::VoImageDecoderJPEG()
{
    memset(&cinfo_, 0, sizeof(cinfo_));
    VoImgJpegError__init(&err_, &jump_);
    memset(&src_, 0, sizeof(src_));
    src_.pub.init_source = initSource;
    src_.pub.fill_input_buffer = fillCb;
    src_.pub.skip_input_data = skipCb;
    src_.pub.resync_to_restart = jpeg_resync_to_restart;
    src_.pub.term_source = termSource;
    src_.owner = this;
}

int VoImageDecoderJPEG::init()
{
    buffer_ = static_cast<uint8_t *>(BR_MALLOC(VOIMG_JPEG_BUFFER));
    return buffer_ ? 0 : BRERR_NOMEM;
}

VoImageDecoderJPEG::~VoImageDecoderJPEG()
{
    if (created_)
        jpeg_destroy_decompress(&cinfo_);
    rotated_.reset();
    image_.reset();
    BR_FREE(buffer_);
}

int VoImageDecoderJPEG::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

int VoImageDecoderJPEG__new(IVoImgDecoder **out)
{
    if (!out)
        return BRERR_INVAL;
    VoImageDecoderJPEG *d = nullptr;
    int rc = vo__make(&d);
    if (rc < 0)
        return rc;
    *out = d;
    return 0;
}

/* Reads a would-block result again after a short wait; false once the
 * stream has stalled for too long. */
static bool retryRead(vostream_retry_s *retry, int rc)
{
    brlog(TAG, BRLOG_WARNING, "Error while reading: %d\n", rc);
    return VoStream__wouldBlock(rc) && VoStream__retryWait(retry) == 0;
}

/* A stream that answers more bytes than it was asked for has not said which
 * of them it wrote: it is read no further, so that no byte it left alone
 * reaches the library. */
static void overclaimed(int rc, size_t asked)
{
    brlog(TAG, BRLOG_WARNING, "Error while reading: %d\n", rc);
    brlog(TAG, BRLOG_WARNING, "Stream answered %d bytes to a read of %u\n", rc, (unsigned)asked);
}

boolean VoImageDecoderJPEG::fillCb(j_decompress_ptr cinfo)
{
    VoImageDecoderJPEG *d = reinterpret_cast<Source *>(cinfo->src)->owner;
    vostream_retry_s retry = VOSTREAM_RETRY_INIT;
    d->src_.pub.next_input_byte = d->buffer_;
    d->src_.pub.bytes_in_buffer = 0;
    if (!d->stream_)
        return FALSE;

    while (d->pendingSkip_ > 0) {
        unsigned n = d->pendingSkip_ < VOIMG_JPEG_BUFFER ? (unsigned)d->pendingSkip_
                                                         : VOIMG_JPEG_BUFFER;
        int rc = d->stream_->read(d->buffer_, n);
        if (rc > 0 && (unsigned)rc > n) {
            overclaimed(rc, n);
            return FALSE;
        }
        if (rc > 0) {
            d->pendingSkip_ -= (unsigned)rc;
            VoStream__retryReset(&retry);
        } else if (rc == 0) {
            brlog(TAG, BRLOG_WARNING, "EOF while reading: %d\n", rc);
            return FALSE;
        } else if (!retryRead(&retry, rc)) {
            return FALSE;
        }
    }

    size_t have = 0;
    bool delivered = false;
    while (VOIMG_JPEG_BUFFER - have > VOIMG_JPEG_FILL_SLACK) {
        size_t room = VOIMG_JPEG_BUFFER - have;
        int rc = d->stream_->read(d->buffer_ + have, (unsigned)room);
        if (rc > 0 && (size_t)rc > room) {
            overclaimed(rc, room);
            return FALSE;
        }
        if (rc > 0) {
            have += (size_t)rc;
            delivered = true;
            VoStream__retryReset(&retry);
        } else if (rc == 0) {
            break;
        } else if (!retryRead(&retry, rc)) {
            return FALSE;
        }
    }
    d->src_.pub.bytes_in_buffer = have;
    return delivered ? TRUE : FALSE;
}

void VoImageDecoderJPEG::skipCb(j_decompress_ptr cinfo, long n)
{
    jpeg_source_mgr *src = cinfo->src;
    VoImageDecoderJPEG *d = reinterpret_cast<Source *>(cinfo->src)->owner;
    if (n <= 0)
        return;
    if ((size_t)n > src->bytes_in_buffer) {
        d->pendingSkip_ += (uint64_t)n - src->bytes_in_buffer;
        src->next_input_byte += src->bytes_in_buffer;
        src->bytes_in_buffer = 0;
    } else {
        src->next_input_byte += n;
        src->bytes_in_buffer -= (size_t)n;
    }
}

int VoImageDecoderJPEG::readHeader(VoImgDecodeInfo_t *info, const char *prefix, unsigned length,
                                   IVoStream *stream)
{
    if (!info || !stream)
        return BRERR_INVAL;
    if (created_)
        return BRERR_BADSTATE;
    if (prefix && length > VOIMG_JPEG_BUFFER)
        return BRERR_INVAL;

    stream_ = stream;
    src_.pub.next_input_byte = buffer_;
    src_.pub.bytes_in_buffer = 0;
    if (prefix && length > 0) {
        memcpy(buffer_, prefix, length);
        src_.pub.bytes_in_buffer = length;
    }

    if (setjmp(jump_)) {
        brlog(TAG, BRLOG_WARNING, "Error while reading header!\n");
        stream_ = nullptr;
        return BRERR_UNSPECIFIED;
    }
    cinfo_.err = &err_.pub;
    created_ = true;
    jpeg_create_decompress(&cinfo_);
    cinfo_.mem->max_memory_to_use = VOIMG_JPEG_MEMORY_LIMIT;
    cinfo_.src = &src_.pub;
    cinfo_.client_data = &orientation_;
    jpeg_set_marker_processor(&cinfo_, JPEG_APP0 + 1, VoImgExif__readApp1);
    orientation_ = 0;
    if (info->flags & VOIMG_DECODE_ICC)
        jpeg_save_markers(&cinfo_, JPEG_APP0 + 2, 0xFFFF);

    /* A source that runs dry inside the header suspends the read: the
     * header is then incomplete, which is a failure here. */
    if (jpeg_read_header(&cinfo_, TRUE) != JPEG_HEADER_OK)
        errorExit(reinterpret_cast<j_common_ptr>(&cinfo_));

    cinfo_.out_color_space = JCS_RGB;
    cinfo_.scale_num = 1;
    cinfo_.scale_denom = 1;
    cinfo_.dct_method = JDCT_FLOAT;
    cinfo_.do_fancy_upsampling = FALSE;
    cinfo_.raw_data_out = FALSE;
    cinfo_.quantize_colors = FALSE;
    jpeg_calc_output_dimensions(&cinfo_);

    if (orientation_ >= 5 && orientation_ <= 8) {
        brlog(TAG, BRLOG_VERBOSE, "JPEG ORIENTATION -- %d -- Rotated camera\n", orientation_);
        info->width = (int)cinfo_.output_height;
        info->height = (int)cinfo_.output_width;
    } else {
        info->width = (int)cinfo_.output_width;
        info->height = (int)cinfo_.output_height;
    }
    headerRead_ = true;
    stream_ = nullptr;
    return 0;
}

/* Halves until the estimate fits the box (VOIMG_DECODE_FIT) or is at most
 * twice the box, then further while it stays above VOIMG_MAX_PIXELS; at
 * most 1/8. The estimate halves rounding down where the library rounds up. */
void VoImageDecoderJPEG::choosePowerOfTwoScale(int tw, int th, int flags)
{
    int64_t w = cinfo_.output_width, h = cinfo_.output_height;
    unsigned d = 1;
    if (flags & VOIMG_DECODE_FIT) {
        while ((w > tw || h > th) && d < 8) {
            d *= 2;
            w /= 2;
            h /= 2;
        }
    } else {
        while ((w / 2 > tw || h / 2 > th) && d < 8) {
            d *= 2;
            w /= 2;
            h /= 2;
        }
    }
    while (w * h > VOIMG_MAX_PIXELS && d < 8) {
        d *= 2;
        w /= 2;
        h /= 2;
    }
    cinfo_.scale_num = 1;
    cinfo_.scale_denom = d;
    jpeg_calc_output_dimensions(&cinfo_);
}

/* The smallest n/8 at which the decoded picture still covers the picture
 * fitted into the box (the scaler's fit, VoImg__scale), so that the scaler
 * only ever reduces; smaller still while above VOIMG_MAX_PIXELS. The
 * library's own rounding (up) is what is compared. */
void VoImageDecoderJPEG::chooseCoverScale(int tw, int th)
{
    int64_t fullW = cinfo_.output_width, fullH = cinfo_.output_height;
    int64_t fitW = fullW, fitH = fullH;
    VoImg__fitSize(fullW, fullH, tw, th, &fitW, &fitH);
    unsigned num = 8;
    for (unsigned n = 1; n < 8; n++) {
        int64_t w = (fullW * n + 7) / 8, h = (fullH * n + 7) / 8;
        if (w >= fitW && h >= fitH) {
            num = n;
            break;
        }
    }
    while (num > 1 && ((fullW * num + 7) / 8) * ((fullH * num + 7) / 8) > VOIMG_MAX_PIXELS)
        num--;
    cinfo_.scale_num = num;
    cinfo_.scale_denom = 8;
    jpeg_calc_output_dimensions(&cinfo_);
}

/* Chooses the DCT scale, allocates the image and reads the scan lines into
 * it. 0 with image_ set (rows_ rows decoded), or a negative code. */
int VoImageDecoderJPEG::scan(VoImgDecodeInfo_t *info)
{
    int tw = info->width, th = info->height;
    if (orientation_ >= 5 && orientation_ <= 8) {
        int t = tw;
        tw = th;
        th = t;
    }
    rows_ = 0;

    /* Set before any library call: jpeg_calc_output_dimensions may raise
     * the error exit too. */
    if (setjmp(jump_)) {
        brlog(TAG, BRLOG_WARNING, "Error while decoding JPEG: scan %d of %d\n", rows_,
              (int)cinfo_.output_height);
        return BRERR_UNSPECIFIED;
    }

    int64_t fullW = cinfo_.output_width, fullH = cinfo_.output_height;
    if (!(tw == fullW && th == fullH)) {
        if (info->flags & VOIMG_DECODE_COVER)
            chooseCoverScale(tw, th);
        else
            choosePowerOfTwoScale(tw, th, info->flags);
    }

    int64_t outW = cinfo_.output_width, outH = cinfo_.output_height;
    if (outW * outH > VOIMG_MAX_PIXELS) {
        brlog(TAG, BRLOG_WARNING, "Image too large to decode: %d x %d (scaled %d x %d)\n",
              (int)fullW, (int)fullH, (int)outW, (int)outH);
        return BRERR_NOSPACE;
    }
    int rc = VoImg__new(image_.out(), 0, (int)outW, (int)outH, 24);
    if (rc < 0)
        return rc;

    if (cinfo_.global_state != JPEG_STATE_SCANNING)
        jpeg_start_decompress(&cinfo_);
    /* The rows are written 3 bytes a pixel into rows of that width: refuse
     * any other layout the library might have settled on. */
    if (cinfo_.output_components != 3 || cinfo_.output_width != (JDIMENSION)outW ||
        cinfo_.output_height != (JDIMENSION)outH)
        errorExit(reinterpret_cast<j_common_ptr>(&cinfo_));

    while (rows_ < image_->height) {
        JSAMPROW row = image_->pixels + (size_t)rows_ * image_->stride;
        if (jpeg_read_scanlines(&cinfo_, &row, 1) != 1) {
            brlog(TAG, BRLOG_WARNING, "FAILED TO READ SCANLINE!\n");
            jpeg_abort_decompress(&cinfo_);
            jpeg_destroy_decompress(&cinfo_);
            created_ = false;
            break;
        }
        rows_++;
    }

    if (created_) {
        if (info->flags & VOIMG_DECODE_ICC) {
            for (jpeg_saved_marker_ptr m = cinfo_.marker_list; m; m = m->next) {
                if (m->marker != JPEG_APP0 + 2 || m->data_length < 11 ||
                    memcmp(m->data, "ICC_PROFILE", 11) != 0)
                    continue;
                uint8_t *copy = static_cast<uint8_t *>(BR_MEMDUP(m->data, (int)m->data_length));
                if (!copy)
                    continue;
                BR_FREE(image_->iccData);
                image_->iccData = copy;
                image_->iccLength = m->data_length;
                brlog(TAG, BRLOG_VERBOSE, "Image has ICC data of length %u\n", m->data_length);
            }
        }
        jpeg_finish_decompress(&cinfo_);
    }
    brlog(TAG, BRLOG_VERBOSE, "Decoded %d of %d scanlines\n", rows_, image_->height);

    /* A picture cut short keeps black rows where the scan did not reach,
     * never the allocator's old contents; one that ended before its first
     * row is no picture at all. */
    if (rows_ == 0)
        return BRERR_EOF;
    if (rows_ < image_->height)
        memset(image_->pixels + (size_t)rows_ * image_->stride, 0,
               (size_t)(image_->height - rows_) * image_->stride);
    return 0;
}

int VoImageDecoderJPEG::orient()
{
    if (orientation_ == 0 || orientation_ == VOIMG_ORIENT_NORMAL)
        return 0;
    if (orientation_ > VOIMG_ORIENT_ROTATE270) {
        brlog(TAG, BRLOG_WARNING, "UNHANDLED ORIENTATION: %d\n", orientation_);
        return 0;
    }
    int rc = VoImg__orient(rotated_.out(), image_.get(), orientation_);
    if (rc < 0)
        return rc;
    image_ = std::move(rotated_);
    return 0;
}

int VoImageDecoderJPEG::decode(VoImg **out, VoImgDecodeInfo_t *info, IVoStream *stream)
{
    if (!out || !info || !stream)
        return BRERR_INVAL;
    if (!created_ || !headerRead_ || image_)
        return BRERR_BADSTATE;

    stream_ = stream;
    int rc = scan(info);
    if (rc == 0)
        rc = orient();
    if (rc < 0) {
        brlog(TAG, BRLOG_WARNING, "FAILED DECODING: %d\n", rc);
        if (rotated_) {
            brlog(TAG, BRLOG_WARNING, "  -- FREEING ROTATED\n");
            rotated_.reset();
        }
        if (image_) {
            brlog(TAG, BRLOG_WARNING, "  -- FREEING IMAGE\n");
            image_.reset();
        }
    } else {
        *out = image_.release();
    }
    stream_ = nullptr;
    return rc;
}

/* ------------------------------------------------------------------------
 * Encoder */

namespace {
struct EncodeDest {
    jpeg_destination_mgr pub;
    IVoStream *stream;
    JOCTET *buffer;
};

/* Everything one encode holds, in one plain record. */
struct EncodeState {
    jpeg_compress_struct cinfo;
    VoImgJpegError err;
    jmp_buf jump;
    EncodeDest dest;
    int rows;
    bool created;
};
}

/* Writes every byte, retrying would-block and zero results while the stream
 * keeps moving; any other failure raises the error exit. */
static void destWrite(j_compress_ptr cinfo, const JOCTET *p, size_t n)
{
    EncodeDest *dest = reinterpret_cast<EncodeDest *>(cinfo->dest);
    vostream_retry_s retry = VOSTREAM_RETRY_INIT;
    while (n > 0) {
        int rc = dest->stream->write(p, (unsigned)n);
        if (rc > 0) {
            size_t k = (size_t)rc < n ? (size_t)rc : n;
            p += k;
            n -= k;
            VoStream__retryReset(&retry);
            continue;
        }
        if ((rc == 0 || VoStream__wouldBlock(rc)) && VoStream__retryWait(&retry) == 0)
            continue;
        if (rc == 0 || VoStream__wouldBlock(rc))
            rc = BRERR_TIMEDOUT;
        brlog(TAG, BRLOG_WARNING, "Failed writing to stream: %d %s\n", rc, brstrerror(rc));
        cinfo->err->msg_code = JERR_FILE_WRITE;
        errorExit(reinterpret_cast<j_common_ptr>(cinfo));
    }
}

static void initDestination(j_compress_ptr cinfo)
{
    EncodeDest *dest = reinterpret_cast<EncodeDest *>(cinfo->dest);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = VOIMG_JPEG_BUFFER;
}

static boolean emptyOutputBuffer(j_compress_ptr cinfo)
{
    EncodeDest *dest = reinterpret_cast<EncodeDest *>(cinfo->dest);
    destWrite(cinfo, dest->buffer, VOIMG_JPEG_BUFFER);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = VOIMG_JPEG_BUFFER;
    return TRUE;
}

static void termDestination(j_compress_ptr cinfo)
{
    EncodeDest *dest = reinterpret_cast<EncodeDest *>(cinfo->dest);
    size_t held = VOIMG_JPEG_BUFFER - dest->pub.free_in_buffer;
    if (held > 0)
        destWrite(cinfo, dest->buffer, held);
}

static int encodeRun(EncodeState *st, VoImg *image, int quality)
{
    if (setjmp(st->jump)) {
        brlog(TAG, BRLOG_WARNING, "Error while encoding JPEG: scanline %d of %d!\n", st->rows,
              image->height);
        return BRERR_UNSPECIFIED;
    }
    j_compress_ptr cinfo = &st->cinfo;
    cinfo->err = &st->err.pub;
    st->created = true;
    jpeg_create_compress(cinfo);
    cinfo->in_color_space = JCS_RGB;
    jpeg_set_defaults(cinfo);
    cinfo->image_width = (JDIMENSION)image->width;
    cinfo->image_height = (JDIMENSION)image->height;
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
    jpeg_set_quality(cinfo, quality, FALSE);
    cinfo->optimize_coding = TRUE;
    cinfo->dct_method = JDCT_FLOAT;
    cinfo->dest = &st->dest.pub;

    jpeg_start_compress(cinfo, TRUE);
    if (image->iccLength > 0 && image->iccData)
        jpeg_write_marker(cinfo, JPEG_APP0 + 2, image->iccData, image->iccLength);
    while (st->rows < image->height) {
        JSAMPROW row = image->pixels + (size_t)st->rows * image->stride;
        jpeg_write_scanlines(cinfo, &row, 1);
        st->rows++;
    }
    brlog(TAG, BRLOG_VERBOSE, "Encoded %d of %d scanlines\n", st->rows, image->height);
    jpeg_finish_compress(cinfo);
    return 0;
}

int VoImg__encodeJPEG(VoImg *image, IVoStream *stream, int quality)
{
    if (!image || !stream || image->bpp != 24 || !image->pixels)
        return BRERR_INVAL;
    EncodeState *st = static_cast<EncodeState *>(BR_CALLOC(1, (int)sizeof(EncodeState)));
    if (!st)
        return BRERR_NOMEM;
    int rc = BRERR_NOMEM;
    st->dest.buffer = static_cast<JOCTET *>(BR_MALLOC(VOIMG_JPEG_BUFFER));
    if (st->dest.buffer) {
        VoImgJpegError__init(&st->err, &st->jump);
        st->dest.stream = stream;
        st->dest.pub.init_destination = initDestination;
        st->dest.pub.empty_output_buffer = emptyOutputBuffer;
        st->dest.pub.term_destination = termDestination;
        rc = encodeRun(st, image, quality);
    }
    if (st->created)
        jpeg_destroy_compress(&st->cinfo);
    BR_FREE(st->dest.buffer);
    BR_FREE(st);
    return rc;
}
