/* What the ffmpeg transcoder reads from ffmpeg's output: the input's
 * container, streams, size, rates and duration from the probe, and the
 * progress of a conversion. */
#include "media/votranscode_ffmpeg.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "core/brfile.h"
#include "core/brlog.h"
#include "core/brutil.h"

#define TAG "XCFFMPEG"

namespace {

/* Copies the text between `from` and the first of `stops` (bounded). */
void copyUntil(char *dst, size_t size, const char *from, const char *stops)
{
    size_t n = strcspn(from, stops);
    if (n >= size)
        n = size - 1;
    memcpy(dst, from, n);
    dst[n] = 0;
}

/* One of the comma-separated parts after a text's first comma, cut in
 * place: `comma` is the comma before it (or the NUL that replaced one);
 * answers the part, its leading spaces skipped, and sets *next to the
 * comma that ends it (now a NUL), or to null after the last part. */
char *cutPart(char *comma, char **next)
{
    char *part = comma + 1;
    while (*part == ' ')
        part++;
    *next = strchr(part, ',');
    if (*next)
        **next = 0;
    return part;
}

} // namespace

/* Parses what "ffmpeg -i source" prints about its input. Both the older
 * forms ("Stream #0.0", "PAR") and today's ("Stream #0:0", "SAR", codec
 * names followed by a profile in brackets) are read. */
int VoXCodeFFMPEG::parseProbeLine(char *line)
{
    char *p;
    if ((p = strstr(line, "Input #")))
        parseInputFormat(p);
    if ((p = strstr(line, "Stream #")))
        parseStream(p);
    if (!(flags_ & VOXCODE_HAVE_DURATION) && (p = strstr(line, "Duration:")))
        parseDuration(p);
    return 0;
}

/* "Input #0, mov,mp4,m4a, from ...": the container's names. */
void VoXCodeFFMPEG::parseInputFormat(const char *p)
{
    const char *a = strstr(p, ", ");
    if (a) {
        a += 2;
        const char *b = strstr(a, ", ");
        size_t n = b ? (size_t)(b - a) : strlen(a);
        if (n >= sizeof(container_))
            n = sizeof(container_) - 1;
        memcpy(container_, a, n);
        container_[n] = 0;
        brlog(TAG, BRLOG_INFO, "Parsed file format: '%s'\n", container_);
    }
}

/* "Stream #0:0...: Video: ..." or "...: Audio: ...": the first stream of
 * each kind is kept with its ID. */
void VoXCodeFFMPEG::parseStream(char *p)
{
    int a = 0, b = 0;
    char sep = 0;
    char id[24] = "";
    if (sscanf(p + 8, "%d%c%d", &a, &sep, &b) == 3 && (sep == '.' || sep == ':')) {
        snprintf(id, sizeof(id), "%d.%d", a, b);
        brlog(TAG, BRLOG_INFO, "Parsed stream ID: %d.%d\n", a, b);
    }
    char *v = strstr(p, "Video: ");
    char *au = v ? nullptr : strstr(p, "Audio:");
    if (v && !vcodec_[0])
        parseVideoStream(v + 7, id);
    else if (au && !acodec_[0])
        parseAudioStream(au + 6, id);
}

/* The codec, then comma-separated parts: the resolution, and after it the
 * frame rate. The parts are cut in place. */
void VoXCodeFFMPEG::parseVideoStream(char *v, const char *id)
{
    copyUntil(vcodec_, sizeof(vcodec_), v, ", ");
    snprintf(videoId_, sizeof(videoId_), "%s", id);
    brlog(TAG, BRLOG_INFO, "Saved video stream ID: %s\n", videoId_);
    for (char *at = strchr(v, ','), *next; at; at = next) {
        char *part = cutPart(at, &next);
        brlog(TAG, BRLOG_VERBOSE, "Checking part: '%s'\n", part);
        if (!(flags_ & VOXCODE_HAVE_RES))
            parseResolution(part);
        else
            parseFrameRate(part);
    }
}

/* "WxH [SAR a:b DAR c:d]" (the width follows the display aspect) or
 * "WxH"; sizes beyond 65536 are not believed. */
void VoXCodeFFMPEG::parseResolution(const char *part)
{
    int w, h, pw, ph, dw, dh;
    char kind[4] = "";
    if (sscanf(part, "%dx%d [%3s %d:%d DAR %d:%d]", &w, &h, kind, &pw, &ph, &dw, &dh) == 7 &&
        w > 0 && h > 0 && w <= 65536 && h <= 65536 && dw > 0 && dh > 0 &&
        dw <= 65536 && dh <= 65536) {
        int nw = w;
        if ((int64_t)w * dh != (int64_t)h * dw)
            nw = (int)(((int64_t)h * dw / dh + 1) & ~1LL);
        if (nw <= 0 || nw > 65536)
            nw = w;
        brlog(TAG, BRLOG_INFO, "Parsed source resolution: %dx%d -> %dx%d\n", w, h, nw, h);
        srcW_ = nw;
        srcH_ = h;
        flags_ |= VOXCODE_HAVE_RES;
    } else if (sscanf(part, "%dx%d", &w, &h) == 2 && w > 0 && h > 0 && w <= 65536 &&
               h <= 65536) {
        srcW_ = w;
        srcH_ = h;
        flags_ |= VOXCODE_HAVE_RES;
        brlog(TAG, BRLOG_INFO, "Parsed source resolution: %dx%d\n", w, h);
    }
}

/* "29.97 tbr": the frame rate. */
void VoXCodeFFMPEG::parseFrameRate(const char *part)
{
    float f;
    char unit[4] = "";
    if (sscanf(part, "%f %3s", &f, unit) == 2 && strcmp(unit, "tbr") == 0 && f > 0 &&
        f < 100000) {
        frameRate_ = (int)f;
        flags_ |= VOXCODE_HAVE_FRAMERATE;
        brlog(TAG, BRLOG_INFO, "Parsed source frame rate: %.2f\n", f);
    }
}

/* The codec, then comma-separated parts: the sample rate ("44100 Hz") and
 * right after it the channels (a count, "stereo" or "mono"). The parts
 * are cut in place. */
void VoXCodeFFMPEG::parseAudioStream(char *au, const char *id)
{
    while (*au == ' ')
        au++;
    copyUntil(acodec_, sizeof(acodec_), au, ", ");
    snprintf(audioId_, sizeof(audioId_), "%s", id);
    bool afterRate = false;
    for (char *at = strchr(au, ','), *next; at; at = next) {
        char *part = cutPart(at, &next);
        int n;
        char unit[4] = "";
        if (afterRate) {
            if (sscanf(part, "%d", &n) == 1 && n > 0 && n < 256)
                channels_ = n;
            else if (strncmp(part, "st", 2) == 0)
                channels_ = 2;
            else if (strncmp(part, "mo", 2) == 0)
                channels_ = 1;
            if (channels_) {
                flags_ |= VOXCODE_HAVE_CHANNELS;
                brlog(TAG, BRLOG_INFO, "Parsed channels: %d\n", channels_);
            } else {
                brlog(TAG, BRLOG_INFO, "Failed to parse channels!\n");
            }
            break;
        }
        if (sscanf(part, "%d %3s", &n, unit) == 2 && strcmp(unit, "Hz") == 0 && n > 0) {
            sampleRate_ = n;
            flags_ |= VOXCODE_HAVE_SAMPLERATE;
            brlog(TAG, BRLOG_INFO, "Parsed sample freq: %d\n", n);
            afterRate = true;
        }
    }
}

/* "Duration: hh:mm:ss.xx, start: ..., bitrate: N kb/s". */
void VoXCodeFFMPEG::parseDuration(const char *p)
{
    int h, m, s;
    if (sscanf(p + 9, " %d:%d:%d", &h, &m, &s) == 3 && h >= 0 && h < 100000 && m >= 0 && s >= 0) {
        duration_ = h * 3600 + m * 60 + s;
        flags_ |= VOXCODE_HAVE_DURATION;
        brlog(TAG, BRLOG_INFO, "Parsed duration: %d:%d:%d (%ds)\n", h, m, s, duration_);
    }
    const char *b = strstr(p, "bitrate:");
    int kb;
    if (b && sscanf(b + 8, " %d", &kb) == 1 && kb > 0 && kb < 2000000) {
        bitrate_ = kb * 1000;
        flags_ |= VOXCODE_HAVE_BITRATE;
        brlog(TAG, BRLOG_INFO, "Parsed bitrate: %d kb/s\n", kb);
    }
}

void VoXCodeFFMPEG::reportProgress(VoXCodeFFMPEGParse_t *rec)
{
    VoXCodeProgress_t pr = {rec->word1, rec->word2, duration_, secs_};
    int rc = rec->sink->progress(this, &pr);
    (void)rc;
}

/* "time=" is read as seconds ("12.34", older ffmpeg) or as
 * "hh:mm:ss.xx" (today's). */
int VoXCodeFFMPEG::parseProgressLine(char *line, VoXCodeFFMPEGParse_t *rec)
{
    if (!rec || !rec->sink) {
        brlog(TAG, BRLOG_INFO, "%s\n", line);
        return 0;
    }
    char *t = strstr(line, "time=");
    if (!t)
        return 0;
    int h, m, s, f;
    if (sscanf(t + 5, "%d:%d:%d.%d", &h, &m, &s, &f) == 4 && h >= 0 && h < 100000 && m >= 0 && s >= 0) {
        secs_ = h * 3600 + m * 60 + s;
        secsFrac_ = f;
    } else if (sscanf(t + 5, "%d.%d", &s, &f) == 2 && s >= 0) {
        secs_ = s;
        secsFrac_ = f;
    } else {
        return 0;
    }
    brlog(TAG, BRLOG_VERBOSE, "Parsed time: %d.%d\n", secs_, secsFrac_);
    int64_t now = brtime__getTicks();
    if (now - lastProgress_ > 1000) {
        lastProgress_ = now;
        brlog(TAG, BRLOG_INFO, "PROGRESS %llu: %d.%d\n", (unsigned long long)now, secs_, secsFrac_);
        VoXCodeProgress_t pr = {rec->word1, rec->word2, duration_, secs_};
        int rc = rec->sink->progress(this, &pr);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int VoXCodeFFMPEG::readOutput(int kind, IVoStream *stream, VoXCodeFFMPEGParse_t *rec)
{
    std::vector<char> buf(VOXCODE_LINE_MAX);
    int held = 0;
    int rc = 0;
    int64_t now = brtime__getTicks();
    lastData_ = now;
    int64_t lastCheck = now, lastChange = now;
    brfile_stat_s prev = {};
    bool havePrev = false;
    for (;;) {
        if (isCancelled()) {
            rc = BRERR_CANCELED;
            break;
        }
        int n = stream->read(buf.data() + held, (unsigned)(VOXCODE_LINE_MAX - 1 - held));
        brlog(TAG, BRLOG_VERBOSE4, "READ: %d (%s)\n", n, n < 0 ? brstrerror(n) : "ok");
        now = brtime__getTicks();
        if (VoStream__wouldBlock(n)) {
            if (now - lastData_ >= VOXCODE_STALL_MS) {
                brlog(TAG, BRLOG_ERROR, "FFMPEG_TIMEOUT: %llds elapsed with nothing from stdout/stderr\n",
                      (long long)((now - lastData_) / 1000));
                rc = BRERR_TIMEDOUT;
                break;
            }
        } else if (n <= 0) {
            rc = n;
            break;
        } else {
            lastData_ = now;
            held += n;
            int start = 0;
            for (int i = 0; i < held; i++) {
                if (buf[i] != '\r' && buf[i] != '\n')
                    continue;
                buf[i] = 0;
                char *line = buf.data() + start;
                start = i + 1;
                if (!line[0])
                    continue;
                brlog(TAG, BRLOG_VERBOSE2, "LINE: '%s'\n", line);
                int prc = kind == 1 ? parseProbeLine(line) : parseProgressLine(line, rec);
                if (prc != 0) {
                    rc = prc;
                    return rc;
                }
            }
            memmove(buf.data(), buf.data() + start, (size_t)(held - start));
            held -= start;
            if (held >= VOXCODE_LINE_MAX - 1)
                held = 0; /* a line longer than the buffer is dropped */
        }
        if (rec && rec->outputPath && now - lastCheck >= 1000) {
            lastCheck = now;
            brfile_stat_s st = {};
            if (brfile_stat(rec->outputPath, &st) == 0) {
                if (!havePrev || st.size != prev.size || st.lastWriteTime != prev.lastWriteTime)
                    lastChange = now;
                prev = st;
                havePrev = true;
            }
            if (now - lastChange >= VOXCODE_STALL_MS) {
                brlog(TAG, BRLOG_ERROR, "FFMPEG_TIMEOUT: %llds elapsed with no change to output file: %s\n",
                      (long long)((now - lastChange) / 1000), rec->outputPath);
                rc = BRERR_TIMEDOUT;
                break;
            }
        }
    }
    if (rc == 0 && held > 0) {
        buf[held] = 0;
        if (kind == 1)
            parseProbeLine(buf.data());
        else
            rc = parseProgressLine(buf.data(), rec);
    }
    return rc;
}
