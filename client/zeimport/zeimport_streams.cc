/* The derived streams of an imported file: preview and thumbnail of a
 * picture, an audio file's embedded picture, a video's thumbnail and its
 * streamable MP4; see zeimport.h. */
#include "client/zeimport/zeimport_impl.h"

#include <stdio.h>
#include <string.h>

#include "core/brlog.h"
#include "core/vostream_win32.h"
#include "media/voimagedecoderjpeg.h"
#include "media/voimg.h"
#include "media/vofmt.h"
#include "media/votranscode_ffmpeg.h"
#include "media/votranscode_ffmpeg_win32.h"

/* How a picture is decoded for its preview: reduced by the decoder to the
 * smallest size that still covers the box, then scaled into it, its colour
 * profile kept. */
#define ZEIMPORT_DECODE_FLAGS (VOIMG_DECODE_ICC | VOIMG_DECODE_COVER)

using namespace zeimport;

/* ---- derived streams ---------------------------------------------------- */

/* Encodes the image as JPEG into a temporary file and sends it. */
static int sendJPEG(ZeTransferRequest *req, const char *fileID, const char *name, VoImg *img)
{
    // The temporary stream is opened for both reading and writing, so the encoded JPEG can be
    // rewound and read back out for the upload.
    VoRef<VoStreamWin32Temp> tmp;
    int rc = VoStreamWin32Temp__new(tmp.out(), VOSTREAM_READ | VOSTREAM_WRITE, nullptr, 0);
    if (rc < 0)
        return rc;
    rc = VoImg__encodeJPEG(img, tmp.get(), ZEIMPORT_JPEG_QUALITY);
    if (rc >= 0)
        rc = tmp->seek(0, VOSTREAM_SEEK_SET) < 0 ? BRERR_IO : 0;
    if (rc >= 0)
        rc = zeimport__sendStream(fileID, req, name, tmp.get());
    tmp->close(); /* a temporary file goes with its stream */
    // Any non-negative result of the upload is reported as 0.
    return rc < 0 ? rc : 0;
}

int zeimport__decodePreview(VoImg **out, IVoStream *src)
{
    // Both bounds are ZEIMPORT_PREVIEW_SIZE, so the decoded picture fits a square box of that
    // side.
    return VoImg__decode(out, src, ZEIMPORT_PREVIEW_SIZE, ZEIMPORT_PREVIEW_SIZE,
                         ZEIMPORT_DECODE_FLAGS);
}

int zeimport__makeThumbnail(VoImg **out, VoImg *preview, int crop)
{
    // A nonzero crop passes VOIMG_SCALE_CROP; with zero no scale flag is set.
    return VoImg__scale(out, preview, ZEIMPORT_THUMB_SIZE, ZEIMPORT_THUMB_SIZE,
                        crop ? VOIMG_SCALE_CROP : 0);
}

int zeimport__sendImageStreams(ZeTransferRequest *req, const char *fileID, IVoStream *src)
{
    bool keep = req->flags & ZEIMPORT_FLAG_KEEP_ORIGINAL;
    bool old = req->flags & ZEIMPORT_FLAG_OLD_FIRMWARE;
    int rc = 0;
    // Older firmware that keeps the original gets neither preview nor thumbnail, only the original
    // sent below.
    if (old && keep) {
        brlog(TAG, BRLOG_INFO, "  -- Older firmware -- skipping transcode...\n");
    } else {
        setProgress(req, ZEIMPORT_PROGRESS_TRANSCODING);
        VoRef<VoImg> img;
        // The source may already have been read by an earlier step, so decoding starts from its
        // first byte.
        if (src->seek(0, VOSTREAM_SEEK_SET) < 0)
            rc = BRERR_IO;
        if (rc >= 0)
            rc = zeimport__decodePreview(img.out(), src);
        if (rc >= 0 && img) {
            // With keep the preview goes as the stream "pv"; without it the name is NULL, so the
            // JPEG becomes the file's content itself.
            rc = sendJPEG(req, fileID, keep ? "pv" : nullptr, img.get());
            if (rc >= 0) {
                if (old) {
                    brlog(TAG, BRLOG_INFO, "  -- Older firmware -- skipping thumbnail...\n");
                } else {
                    setProgress(req, ZEIMPORT_PROGRESS_TRANSCODING);
                    VoRef<VoImg> tn;
                    rc = zeimport__makeThumbnail(tn.out(), img.get(), 1);
                    if (rc >= 0 && tn)
                        rc = sendJPEG(req, fileID, "tn", tn.get());
                }
            }
        } else if (rc >= 0) {
            // A decode that reports success but yields no image counts as no picture.
            rc = BRERR_NOENT;
        }
    }
    // Without keep the preview JPEG was the content, so its result is the result of the whole
    // import.
    if (!keep)
        return rc;
    /* The original is the file's content: a failed preview must not leave
     * the record without it, so it is sent regardless. */
    if (src->seek(0, VOSTREAM_SEEK_SET) < 0)
        return BRERR_IO;
    setProgress(req, ZEIMPORT_PROGRESS_SENDING_ORIGINAL);
    return zeimport__sendStream(fileID, req, nullptr, src);
}

int zeimport__sendAudioArt(int crop, VoMap *meta, ZeTransferRequest *req, const char *fileID)
{
    if (!meta)
        return BRERR_NOENT;
    VoRef<IVoStream> pic;
    // The thumbnail entry of the metadata is requested as an IVoStream; a missing entry or empty
    // value ends here with a negative code.
    int lookup = meta->getAs(VOFMT_KEY_THUMBNAIL, VOTYPE_IID_IVOSTREAM, (void **)pic.out());
    if (lookup < 0 || !pic)
        return lookup < 0 ? lookup : BRERR_NOENT;
    VoRef<VoImg> img, tn;
    int rc = pic->seek(0, VOSTREAM_SEEK_SET) < 0 ? BRERR_IO : 0;
    if (rc >= 0)
        rc = zeimport__decodePreview(img.out(), pic.get());
    if (rc >= 0 && !img)
        rc = BRERR_NOENT;
    if (rc >= 0)
        rc = sendJPEG(req, fileID, "pv", img.get());
    if (rc >= 0)
        rc = zeimport__makeThumbnail(tn.out(), img.get(), crop);
    if (rc >= 0 && tn)
        rc = sendJPEG(req, fileID, "tn", tn.get());
    if (rc < 0)
        brlog(TAG, BRLOG_WARNING, "Failed to import embedded thumbnail, ignoring: %d\n", rc);
    // Only the lookup's result is returned: a picture that was found counts as done even when its
    // decode or sends failed, which were just logged.
    return lookup;
}

/* The transcoder's events for one conversion: progress lines, and the
 * request's cancel flag stops it. */
class ZeIXCodeEvtSink final : public IVoTranscodeEventSink {
public:
    // A NULL cancel pointer is allowed; progress then never stops the conversion.
    explicit ZeIXCodeEvtSink(volatile int *cancel) : cancel_(cancel) {}
    int started(IVoTranscode *) override { return 0; }
    int progress(IVoTranscode *, VoXCodeProgress_t *p) override
    {
        brlog(TAG, BRLOG_INFO, "%d of %d\n", p ? p->done : 0, p ? p->total : 0);
        // Returning BRERR_CANCELED from a progress event is what stops the transcoder once the
        // request's flag is nonzero.
        return cancel_ && *cancel_ ? BRERR_CANCELED : 0;
    }
    int succeeded(IVoTranscode *) override { return 0; }
    int failed(IVoTranscode *) override { return 0; }

private:
    volatile int *cancel_;
};

/* Converts src with the options into a temporary file and sends it. */
static int sendConverted(ZeTransferRequest *req, const char *fileID, const char *name,
                         IVoStream *src, VoXCodeFFMPEGOptions_t *opts, bool *created)
{
    VoRef<IVoTranscode> xc;
    *created = false;
    if (src->seek(0, VOSTREAM_SEEK_SET) < 0)
        return BRERR_IO;
    // *created stays false when the converter cannot be built, so the caller can tell this apart
    // from a conversion that started and failed.
    int rc = VoXCodeFFMPEGWin32__new(xc.out(), opts, src);
    if (rc < 0 || !xc)
        return rc < 0 ? rc : BRERR_NOMEM;
    *created = true;
    setProgress(req, ZEIMPORT_PROGRESS_TRANSCODING);
    VoRef<VoStreamWin32Temp> tmp;
    rc = VoStreamWin32Temp__new(tmp.out(), VOSTREAM_READ | VOSTREAM_WRITE, nullptr, 0);
    if (rc >= 0) {
        ZeIXCodeEvtSink sink(req->cancel);
        rc = xc->transcode(&sink, tmp.get());
        // A conversion may finish successfully after a cancel arrived; the flag is checked again
        // so nothing is sent then.
        if (rc >= 0 && canceled(req))
            rc = BRERR_CANCELED;
        if (rc >= 0)
            rc = tmp->seek(0, VOSTREAM_SEEK_SET) < 0 ? BRERR_IO : 0;
        if (rc >= 0)
            rc = zeimport__sendStream(fileID, req, name, tmp.get());
        tmp->close(); /* a temporary file goes with its stream */
    }
    // The transcoder is closed on every path once it exists, including a failed temporary file.
    xc->close();
    return rc < 0 ? rc : 0;
}

int zeimport__sendVideoStreams(const char *path, ZeTransferRequest *req, const char *fileID,
                               IVoStream *src, VoMap *meta)
{
    bool keep = req->flags & ZEIMPORT_FLAG_KEEP_ORIGINAL;
    bool old = req->flags & ZEIMPORT_FLAG_OLD_FIRMWARE;
    int rc = 0;
    if (old && keep) {
        brlog(TAG, BRLOG_INFO, "  -- Older firmware -- skipping transcode...\n");
    } else {
        bool created = false;
        if (old) {
            brlog(TAG, BRLOG_INFO, "  -- Older firmware -- skipping thumbnail...\n");
        } else if (zeimport__sendAudioArt(0, meta, req, fileID) < 0) {
            VoXCodeFFMPEGOptions_t o = {"image/jpeg", ZEIMPORT_THUMB_SIZE, ZEIMPORT_THUMB_SIZE,
                                        1, "medium", path, nullptr, nullptr};
            rc = sendConverted(req, fileID, "tn", src, &o, &created);
            // When the thumbnail converter could not be built, both the thumbnail and the MP4 are
            // skipped; a converter that was built but failed ends at the return below instead.
            if (!created && rc < 0)
                goto original;
        }
        if (rc >= 0) {
            // The streamable MP4 fits a 480 box; with keep it is the "st" stream, otherwise the
            // file's content.
            VoXCodeFFMPEGOptions_t o = {"video/mp4", 480, 480, 0, "medium", path, nullptr, nullptr};
            rc = sendConverted(req, fileID, keep ? "st" : nullptr, src, &o, &created);
        }
        if (rc < 0)
            return rc;
    }
// Reached directly for older firmware with keep, or by the jump when no thumbnail converter could
// be built.
original:
    if (!keep)
        return rc;
    if (src->seek(0, VOSTREAM_SEEK_SET) < 0)
        return BRERR_IO;
    setProgress(req, ZEIMPORT_PROGRESS_SENDING_ORIGINAL);
    // The original is sent from its first byte, and its result replaces any earlier failure.
    return zeimport__sendStream(fileID, req, nullptr, src);
}
