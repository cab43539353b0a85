/* VoImageDecoderJPEG: the JPEG decoder behind VoImg__decode, the JPEG
 * encoder of previews and thumbnails, and the Exif orientation reader, all
 * glue over libjpeg-turbo.
 *
 * The decoder reads the stream through its own source manager (the bytes
 * VoImg__decode sniffed come first), lets the library shrink the picture by
 * 1/2, 1/4 or 1/8 while decoding so that large photos are never held at full
 * size, keeps the ICC profile block when asked, and turns the picture by the
 * Exif orientation that its APP1 marker processor records while the header
 * is read.
 *
 * Library errors never end the process: the error manager prints nothing
 * and returns to the calling operation by a non-local jump. The functions
 * that set the jump point hold no object with a destructor, so the jump
 * skips no clean-up.
 *
 * Prefixes: VoImg__, VoImgExif__. */
#ifndef MEDIA_VOIMAGEDECODERJPEG_H
#define MEDIA_VOIMAGEDECODERJPEG_H

#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <jpeglib.h>

#include "core/vostream.h"
#include "media/voimg.h"

/* Bytes of the source manager's read buffer and of the encoder's output
 * buffer. */
#define VOIMG_JPEG_BUFFER 8192
/* The source manager tops its buffer up until at most this much is free. */
#define VOIMG_JPEG_FILL_SLACK 128
/* Memory the library may take for whole-image buffers (progressive and
 * multi-scan files keep every coefficient of the picture); a file that
 * needs more fails instead of exhausting the process. */
#define VOIMG_JPEG_MEMORY_LIMIT (1024L * 1024 * 1024)

/* The error manager shared by the decoder and the encoder: error_exit jumps
 * to `jump` with the value 1; nothing is ever printed. */
struct VoImgJpegError {
    jpeg_error_mgr pub;
    jmp_buf *jump;
};
/* Fills the error manager by hand and points it at the jump point. */
void VoImgJpegError__init(VoImgJpegError *err, jmp_buf *jump);

/* The APP1 marker processor that records the Exif orientation (the low byte
 * of tag 0x0112 of IFD0, 0 when the file has none) into the int that the
 * decompressor's client_data points at. Reads the marker through the
 * source manager, skips what it does not need, keeps nothing. FALSE when
 * the source runs dry inside the marker. */
boolean VoImgExif__readApp1(j_decompress_ptr cinfo);

class VoImageDecoderJPEG : public IVoImgDecoder {
public:
    VOOBJ_REFCOUNT_IMPL();
    /* Answers only VOTYPE_IID_IVOOBJ. */
    int getifc(unsigned iid, void **out) override;
    /* BRERR_UNSPECIFIED on any library error or a header cut short; BRERR_INVAL for a prefix longer
     * than VOIMG_JPEG_BUFFER; BRERR_BADSTATE when called twice. With a usable header the
     * record gets the picture size as shown (sides swapped for the
     * orientations 5 to 8). */
    int readHeader(VoImgDecodeInfo_t *info, const char *prefix, unsigned length,
                   IVoStream *stream) override;
    /* BRERR_NOSPACE for a picture that stays above VOIMG_MAX_PIXELS,
     * BRERR_UNSPECIFIED for a library error, BRERR_EOF when the stream ends
     * before the first row; a stream that ends later gives the rows read so
     * far (the rest are black). */
    int decode(VoImg **out, VoImgDecodeInfo_t *info, IVoStream *stream) override;
    virtual ~VoImageDecoderJPEG();

    /* The Exif orientation read by readHeader (0 when none). */
    int orientation() const { return orientation_; }

private:
    template <class T, class... Args> friend int vo__make(T **out, Args &&...args);
    VoImageDecoderJPEG();
    /* BRERR_NOMEM when the read buffer cannot be had. */
    int init();
    int scan(VoImgDecodeInfo_t *info);
    void choosePowerOfTwoScale(int tw, int th, int flags);
    void chooseCoverScale(int tw, int th);
    int orient();
    /* The source manager's callbacks. */
    static boolean fillCb(j_decompress_ptr cinfo);
    static void skipCb(j_decompress_ptr cinfo, long n);

    jpeg_decompress_struct cinfo_;
    VoImgJpegError err_;
    jmp_buf jump_;
    struct Source {
        jpeg_source_mgr pub;
        VoImageDecoderJPEG *owner;
    } src_;
    uint8_t *buffer_ = nullptr;
    uint64_t pendingSkip_ = 0;
    IVoStream *stream_ = nullptr; /* borrowed during readHeader and decode */
    int orientation_ = 0;
    bool created_ = false;
    bool headerRead_ = false;
    int rows_ = 0;
    VoRef<VoImg> image_;
    VoRef<VoImg> rotated_;
};

/* A new decoder (count 1). BRERR_NOMEM when its buffer cannot be had. */
int VoImageDecoderJPEG__new(IVoImgDecoder **out);

/* Writes a 24-bpp image as a JPEG file (optimised Huffman
 * tables, floating-point DCT, the image's ICC block as one APP2 marker) at
 * `quality` (0-100) into the stream from its position. 0, BRERR_INVAL for another
 * bpp, BRERR_UNSPECIFIED after a library or stream error. */
int VoImg__encodeJPEG(VoImg *image, IVoStream *stream, int quality);

#endif
