/* The transcoder over the outside ffmpeg program (see the header). */
#include "media/votranscode_ffmpeg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/brfile.h"
#include "core/brlog.h"
#include "core/brstr.h"
#include "core/brutil.h"
#include "core/voiter.h"
#include "core/vojson.h"
#include "core/voproperties.h"
#include "core/vostr.h"
#include "core/vostream_win32.h"
#include "media/qtfs.h"
#include "media/vofork2.h"

#define TAG "XCFFMPEG"

namespace {

char g_defaultProgram[512] = VOXCODE_FFMPEG_DEFAULT;

char *dupStr(const char *s)
{
    return s ? strdup(s) : nullptr;
}

bool exists(const std::string &path)
{
    return !path.empty() && brfile_getAttributes(path.c_str()) >= 0;
}

/* "file:" URL of a path, so that ffmpeg never reads a name as an option. */
std::string fileUrl(const char *path)
{
    return std::string("file:") + path;
}

/* Frees an argument list made by VoXCodeFFMPEG::buildArgs. */
struct ArgsDeleter {
    void operator()(char **argv) const { VoXCodeFFMPEG::freeArgs(argv); }
};

int roundEven(int v)
{
    return (v + 1) & ~1;
}

/* Copies the text between `from` and the first of `stops` (bounded). */
void copyUntil(char *dst, size_t size, const char *from, const char *stops)
{
    size_t n = strcspn(from, stops);
    if (n >= size)
        n = size - 1;
    memcpy(dst, from, n);
    dst[n] = 0;
}

/* Reads the probe's output with a byte cap and a deadline, so that a probe
 * that prints without end or trickles forever cannot hold the caller. */
class BoundedStream : public IVoStream {
public:
    BoundedStream(IVoStream *in, uint32_t cap, int64_t deadline) : in_(in), cap_(cap), deadline_(deadline) {}
    int upref() override { return 1; }
    int dnref() override { return 1; }
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>>(this, iid, out);
    }
    int read(void *buf, unsigned len) override
    {
        for (;;) {
            if (got_ >= cap_) {
                brlog(TAG, BRLOG_WARNING, "Probe output larger than %u bytes, ignored\n", cap_);
                return BRERR_NOSPACE;
            }
            if (len > cap_ - got_)
                len = cap_ - got_;
            int n = in_->read(buf, len);
            if (n > 0)
                got_ += (uint32_t)n;
            if (!VoStream__wouldBlock(n))
                return n;
            if (brtime__getTicks() >= deadline_)
                return BRERR_TIMEDOUT;
        }
    }
    int write(const void *, unsigned) override { return BRERR_INVAL; }
    int64_t seek(int64_t, int) override { return BRERR_UNSUPPORTED; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IVoStream *dst, int64_t length) override { return VoStream__sendTo(this, dst, length); }

private:
    IVoStream *in_;
    uint32_t cap_;
    uint32_t got_ = 0;
    int64_t deadline_;
};

/* Polls the child until it ends or `timeoutMs` (ticks) passed; BRERR_TIMEDOUT
 * then. */
int pollChild(IVoFork2 *child, int timeoutMs, int *status)
{
    int64_t start = brtime__getTicks();
    for (;;) {
        int rc = child->wait(0, status);
        if (rc != BRERR_TIMEDOUT)
            return rc;
        if (timeoutMs >= 0 && brtime__getTicks() - start >= timeoutMs)
            return BRERR_TIMEDOUT;
        brtime__sleep(20);
    }
}

} // namespace

void VoXCodeFFMPEG__setDefaultProgram(const char *path)
{
    snprintf(g_defaultProgram, sizeof(g_defaultProgram), "%s", path ? path : VOXCODE_FFMPEG_DEFAULT);
}

int votranscode__runProbe(const char *tag, const char *program, const char *path, VoMap **out)
{
    if (!out || !program || !path)
        return BRERR_INVAL;
    *out = nullptr;
    brlog(tag, BRLOG_INFO, "--- USING VARA_PROBE:\n");
    brlog(tag, BRLOG_INFO, "---    \"%s\" \"%s\"\n", program, path);
    /* A relative name beginning with '-' is made "./-..." so the probe
     * cannot take it for an option. */
    std::string arg = path[0] == '-' ? std::string("./") + path : std::string(path);
    char *argv[] = {const_cast<char *>(program), const_cast<char *>(arg.c_str()), nullptr};
    /* The child's destruction collects (and if need be ends) the child. */
    VoRef<IVoFork2> child;
    VoRef<VoMap> tree;
    int status = 0;
    int rc = VoFork2__new(VOFORK2_STDOUT, child.out());
    if (rc < 0)
        return rc;
    rc = child->exec(argv, nullptr);
    if (rc < 0)
        return rc;
    VoRef<IVoStream> stdoutStream;
    rc = child->getStream(VOFORK2_STREAM_STDOUT, stdoutStream.out());
    if (rc >= 0) {
        BoundedStream bounded(stdoutStream.get(), VOXCODE_PROBE_JSON_MAX,
                              brtime__getTicks() + VOXCODE_EXIT_WAIT_MS);
        rc = VoJSONParser__parseStream(tree.out(), &bounded);
        stdoutStream->close();
        stdoutStream.reset();
    }
    /* Output that could not be read whole (malformed, over the cap, a
     * failed read) leaves nothing to wait for: the child is ended at once
     * rather than given the exit wait. A read that ran out of time has had
     * its wait already, and gets the one below. */
    if (rc < 0 && rc != BRERR_TIMEDOUT) {
        child->kill(9);
        child->wait(-1, &status);
    } else if (pollChild(child.get(), VOXCODE_EXIT_WAIT_MS, &status) == BRERR_TIMEDOUT) {
        brlog(tag, BRLOG_WARNING, "Probe did not exit within %d ms, killing it\n", VOXCODE_EXIT_WAIT_MS);
        child->kill(9);
        child->wait(0, &status);
    }
    if (rc >= 0 && tree) {
        VoObj__dumpMap(tag, BRLOG_INFO, tree.get());
        *out = tree.release();
        rc = 0;
    } else if (rc >= 0) {
        rc = BRERR_NOENT;
    }
    return rc;
}

int VoXCodeFFMPEG::init(const VoXCodeFFMPEGOptions_t *o, IVoStream *source)
{
    mime_ = dupStr(o && o->mimeType ? o->mimeType : "");
    if (!mime_)
        return BRERR_NOMEM;
    VoRef<IVoFileStream> fs;
    if (source && fs.query(source, VOTYPE_IID_IVOFILESTREAM) == 0) {
        int len = fs->getPath(nullptr, 0);
        if (len > 0) {
            srcPath_ = static_cast<char *>(malloc((size_t)len + 1));
            if (srcPath_ && fs->getPath(srcPath_, len + 1) < 0) {
                free(srcPath_);
                srcPath_ = nullptr;
            }
        }
    }
    if (!srcPath_) {
        source_ = VoRef<IVoStream>::retain(source);
        if (o && o->sourcePath)
            srcPath_ = dupStr(o->sourcePath);
    }
    if (o) {
        crop_ = o->crop;
        wantW_ = o->width > 0 ? o->width : 0;
        wantH_ = o->height > 0 ? o->height : 0;
        if (o->quality)
            snprintf(quality_, sizeof(quality_), "%s", o->quality);
        if (o->duration)
            limit_ = (unsigned)strtoul(o->duration, nullptr, 10);
        workDir_ = dupStr(o->workDir);
    }
    char accel[32] = "";
    if (VoProperties__getGlobalString("accelmpeg", accel, sizeof(accel)) >= 0 && strcmp(accel, "1") == 0)
        accel_ = 1;
    return brmutex__new(&lock_, "votranscode_ffmpeg:161") < 0 ? BRERR_NOMEM : 0;
}

VoXCodeFFMPEG::~VoXCodeFFMPEG()
{
    /* The result is closed before its file is removed. */
    result_.reset();
    removeTemp();
    source_.reset();
    probe_.reset();
    free(srcPath_);
    free(mime_);
    free(ffmpeg_);
    free(preset_);
    free(probeProg_);
    free(tmpPath_);
    free(workDir_);
    if (lock_)
        brmutex__free(lock_);
}

void VoXCodeFFMPEG::removeTemp()
{
    if (tmpPath_)
        brfile_unlinkPrefix(tmpPath_);
}

int VoXCodeFFMPEG::getifc(unsigned iid, void **out)
{
    int rc = vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IVoTranscode>, VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>,
                        VoIfc<VOTYPE_IID_IVOTRANSCODE, IVoTranscode>,
                        VoIfc<VOTYPE_IID_IVOTRANSCODEIMPL, IVoTranscodeImpl>>(this, iid, out);
    if (rc == BRERR_NOENT)
        brlog(TAG, BRLOG_WARNING, "%s(): Unsupported IID: %d\n", "VoXCodeFFMPEG::getifc", (int)iid);
    return rc;
}

int VoXCodeFFMPEG::read(void *buf, unsigned len)
{
    if (!result_) {
        brlog(TAG, BRLOG_ERROR, "Conversion not yet done!\n");
        return BRERR_BUSY;
    }
    return result_->read(buf, len);
}

int64_t VoXCodeFFMPEG::seek(int64_t offset, int whence)
{
    if (!result_) {
        brlog(TAG, BRLOG_ERROR, "Conversion not yet done!\n");
        return BRERR_BUSY;
    }
    return result_->seek(offset, whence);
}

int VoXCodeFFMPEG::write(const void *, unsigned)
{
    brlog(TAG, BRLOG_WARNING, "%s unsupported!\n", "VoXCodeFFMPEG::write");
    return BRERR_INVAL;
}

int VoXCodeFFMPEG::sync()
{
    brlog(TAG, BRLOG_WARNING, "%s unsupported!\n", "VoXCodeFFMPEG::sync");
    return BRERR_INVAL;
}

int VoXCodeFFMPEG::close()
{
    result_.reset();
    removeTemp();
    return 0;
}

int64_t VoXCodeFFMPEG::sendTo(IVoStream *dst, int64_t length)
{
    return VoStream__sendTo(this, dst, length);
}

votranscode_factory_fn VoXCodeFFMPEG::getFactory()
{
    return VoXCodeFFMPEG__factory;
}

bool VoXCodeFFMPEG::isCancelled()
{
    BrMutexGuard g(lock_);
    return cancelled_ != 0;
}

int VoXCodeFFMPEG::getProperty(const char *name, char *buffer, int size)
{
    if (!name || !buffer || size <= 0)
        return BRERR_INVAL;
    char text[64];
    const char *value = text;
    if (strcmp(name, "url") == 0) {
        if (!result_ || !tmpPath_) {
            brlog(TAG, BRLOG_WARNING, "Final URL not yet available\n");
            return BRERR_AGAIN;
        }
        value = tmpPath_;
    } else if (strcmp(name, "mimetype") == 0) {
        value = mime_;
    } else if (strcmp(name, "size") == 0) {
        if (finalSize_ > 0) {
            snprintf(text, sizeof(text), "%lld", (long long)finalSize_);
        } else {
            int rate = targetBitrate_ > 0 ? targetBitrate_ : bitrate_;
            if (duration_ <= 0 || rate <= 0) {
                brlog(TAG, BRLOG_WARNING, "Final size not yet available\n");
                return BRERR_AGAIN;
            }
            unsigned long long est = (unsigned long long)duration_ * (unsigned long long)rate / 8;
            brlog(TAG, BRLOG_INFO, "Returning estimated file size: %llu\n", est);
            snprintf(text, sizeof(text), "%llu", est);
        }
    } else if (strcmp(name, "width") == 0 || strcmp(name, "height") == 0) {
        bool w = name[0] == 'w';
        int v = w ? outW_ : outH_;
        if (v <= 0) {
            brlog(TAG, BRLOG_WARNING, w ? "Final width not yet available\n" : "Final height not yet available\n");
            return BRERR_AGAIN;
        }
        snprintf(text, sizeof(text), "%d", v);
    } else {
        return BRERR_NOENT;
    }
    snprintf(buffer, (size_t)size, "%s", value ? value : "");
    return 0;
}

int VoXCodeFFMPEG::cancel()
{
    brlog(TAG, BRLOG_INFO, "cancelling transcode of '%s'...\n", srcPath_ ? srcPath_ : "");
    BrMutexGuard g(lock_);
    cancelled_ = 1;
    if (running_)
        osKillFFMPEG();
    return 0;
}

int VoXCodeFFMPEG::makeTempName()
{
    char dir[1100] = "";
    if (workDir_ && workDir_[0])
        snprintf(dir, sizeof(dir), "%s", workDir_);
    else if (VoProperties__getGlobalString("datadir", dir, 1024) < 0 || !dir[0])
        if (brfile_getTempDir(dir, sizeof(dir)) < 0)
            return BRERR_NOSPACE;
    std::string path = dir;
    if (path.empty() || (path.back() != '/' && path.back() != '\\'))
        path += "/";
    path += "voxcXXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back(0);
    /* Made at once (0600), so no other process can take the name between
     * choosing it and ffmpeg writing it. */
    int fd = mkstemp(name.data());
    if (fd < 0) {
        brlog(TAG, BRLOG_ERROR, "Failed to create temporary file in '%s'\n", dir);
        return BRERR_IO;
    }
    ::close(fd);
    tmpPath_ = strdup(name.data());
    return tmpPath_ ? 0 : BRERR_NOMEM;
}

int VoXCodeFFMPEG::findPrograms()
{
    char dir[512] = "";
    bool haveDir = VoProperties__getGlobalString("installdir", dir, 500) >= 0 && dir[0];
    std::string d = dir;
    if (haveDir && d.back() != '/' && d.back() != '\\')
        d += "/";
    brlog(TAG, BRLOG_INFO, "Searching for FFMPEG in '%s'!\n", haveDir ? d.c_str() : g_defaultProgram);
    if (haveDir) {
        char name[64];
        if (quality_[0])
            snprintf(name, sizeof(name), "xze.%s.ffpreset", quality_);
        else
            snprintf(name, sizeof(name), "xze.ffpreset");
        std::string preset = d + name;
        if (exists(preset)) {
            preset_ = strdup(preset.c_str());
            brlog(TAG, BRLOG_INFO, "Found ffmpeg preset path: '%s'\n", preset_);
        } else {
            brlog(TAG, BRLOG_INFO, "Couldn't find ffmpeg preset path: %s!\n", preset.c_str());
        }
        std::string probe = d + VOXCODE_PROBE_NAME;
        if (exists(probe)) {
            probeProg_ = strdup(probe.c_str());
            brlog(TAG, BRLOG_INFO, "Found vara_probe.exe: '%s'\n", probeProg_);
        } else {
            brlog(TAG, BRLOG_INFO, "Couldn't find vara_probe.exe: %s!\n", probe.c_str());
        }
    }
    std::string ff = haveDir ? d + VOXCODE_FFMPEG_NAME : std::string();
    if (!exists(ff))
        ff = g_defaultProgram;
    if (!exists(ff)) {
        brlog(TAG, BRLOG_WARNING, "Couldn't find ffmpeg.exe: %s!\n", ff.c_str());
        return BRERR_NOENT;
    }
    ffmpeg_ = strdup(ff.c_str());
    brlog(TAG, BRLOG_INFO, "Found ffmpeg.exe: '%s'\n", ffmpeg_);
    return ffmpeg_ ? 0 : BRERR_NOMEM;
}

int VoXCodeFFMPEG::chooseBestOption()
{
    if (flags_ & VOXCODE_CHOSEN)
        return chosen_;
    flags_ |= VOXCODE_CHOSEN;
    chosen_ = chooseLocked();
    return chosen_;
}

int VoXCodeFFMPEG::chooseLocked()
{
    int rc = makeTempName();
    if (rc < 0)
        return rc;
    rc = findPrograms();
    if (rc < 0)
        return rc;
    rc = probeProg_ ? probeExternal() : probeFFMPEG();
    if (rc < 0)
        return rc;
    bool decided = false;
    if (strcmp(mime_, "video/mp4") == 0) {
        brlog(TAG, BRLOG_INFO, "--- CHECKING BEST XCODE OPTION '%s' '%s'\n", container_, vcodec_);
        if (targetBitrate_ == 0)
            targetBitrate_ = 384000;
        int w = srcW_, h = srcH_;
        if (strcmp(vcodec_, "mjpeg") == 0 ||
            (accel_ && (strncmp(vcodec_, "mpeg", 4) == 0 || strcmp(vcodec_, "h264") == 0))) {
            brlog(TAG, BRLOG_INFO, "---    ACCELERATE VIA DECODE SCALE\n");
            while (w > 480 || h > 480) {
                w /= 2;
                h /= 2;
                lowres_++;
            }
        }
        if (!wantW_ && !wantH_) {
            int ow = w, oh = h;
            if (ow > 480 || oh > 480) {
                if (ow >= oh) {
                    oh = (int)(((int64_t)oh * 4096 / ow) * 480 >> 12);
                    ow = 480;
                } else {
                    ow = (int)(((int64_t)ow * 4096 / oh) * 480 >> 12);
                    oh = 480;
                }
            }
            outW_ = roundEven(ow);
            outH_ = roundEven(oh);
            decided = true;
        }
        brlog(TAG, BRLOG_INFO, "---    MP4,h264 -- %d x %d (bitrate %d)\n", srcW_, srcH_, bitrate_);
        if (srcW_ > 480 || srcH_ > 480 || bitrate_ > 300000)
            brlog(TAG, BRLOG_INFO, "---    MP4,h264 -- Need to downscale or downrate!\n");
        else if (strncmp(container_, "mov,", 4) == 0 && strcmp(vcodec_, "h264") == 0)
            brlog(TAG, BRLOG_INFO, "---    MP4,h264 -- Accelerate via streamify\n");
        else
            brlog(TAG, BRLOG_INFO, "---    Unsupported acceleration\n");
    }
    if (!decided) {
        rc = scaleOutput();
        if (rc < 0) {
            brlog(TAG, BRLOG_WARNING, "Failed to calculate scaled resolution! %d\n", rc);
            return rc;
        }
    }
    return 0;
}

int VoXCodeFFMPEG::scaleOutput()
{
    if (srcW_ <= 0 || srcH_ <= 0) {
        brlog(TAG, BRLOG_WARNING, "Can't scale image\n");
        return BRERR_INVAL;
    }
    if ((!wantW_ && !wantH_) || (srcW_ <= wantW_ && srcH_ <= wantH_)) {
        brlog(TAG, BRLOG_INFO, "Not scaling %dx%d -> %dx%d\n", srcW_, srcH_, wantW_, wantH_);
        outW_ = roundEven(srcW_);
        outH_ = roundEven(srcH_);
        return 0;
    }
    if (crop_) {
        if (srcW_ > srcH_)
            cropLeft_ = roundEven((srcW_ - srcH_) / 2);
        else if (srcH_ > srcW_)
            cropTop_ = roundEven((srcH_ - srcW_) / 2);
        outW_ = outH_ = roundEven(wantW_);
        brlog(TAG, BRLOG_DEBUG, "Scaling and cropping image %dx%d -> %dx%d\n", srcW_, srcH_, outW_, outH_);
        return 0;
    }
    float rh = (float)wantH_ / (float)srcH_;
    float rw = (float)wantW_ / (float)srcW_;
    /* A side asked as 0 does not limit the fit. */
    float r = wantH_ <= 0 ? rw : wantW_ <= 0 ? rh : (rh < rw ? rh : rw);
    outW_ = roundEven((int)((float)srcW_ * r));
    outH_ = roundEven((int)((float)srcH_ * r));
    if (outW_ <= 0 || outH_ <= 0)
        outW_ = outH_ = 2;
    brlog(TAG, BRLOG_DEBUG, "Scaling image %dx%d -> %dx%d\n", srcW_, srcH_, outW_, outH_);
    return 0;
}

int VoXCodeFFMPEG::probeExternal()
{
    if (!srcPath_)
        return BRERR_UNSUPPORTED;
    if (votranscode__runProbe(TAG, probeProg_, srcPath_, probe_.out()) < 0)
        return 0; /* nothing learnt; the sizes below decide */
    VoMap *tree = probe_.get();
    VoRef<VoMap> format;
    if (tree->getAs("format", VOTYPE_IID_VOMAP, (void **)format.out()) == 0) {
        const char *s = format->getString("format_name");
        if (s)
            snprintf(container_, sizeof(container_), "%s", s);
        s = format->getString("bit_rate");
        if (s)
            bitrate_ = atoi(s);
    }
    VoRef<IVoIter> streams;
    if (tree->getAs("streams", VOTYPE_IID_IVOITER, (void **)streams.out()) != 0)
        return 0;
    bool haveV = false, haveA = false;
    int vt = -1;
    void *v = nullptr;
    while ((vt = -1, streams->next(&vt, &v)) == 0) {
        if (!votype__isObject((votype)vt) || !v)
            continue;
        VoRef<IVoObj> elem(static_cast<IVoObj *>(v));
        VoRef<IVoMap> m;
        int got = m.query(elem.get(), VOTYPE_IID_IVOMAP);
        elem.reset();
        if (got != 0)
            continue;
        const char *type = m->getString("codec_type");
        const char *codec = m->getString("codec_name");
        if (type && type[0] == 'v' && !haveV) {
            haveV = true;
            if (codec)
                snprintf(vcodec_, sizeof(vcodec_), "%s", codec);
            const char *s;
            if ((s = m->getString("width")))
                srcW_ = atoi(s);
            if ((s = m->getString("height")))
                srcH_ = atoi(s);
            if ((s = m->getString("duration")))
                duration_ = atoi(s);
        } else if (type && type[0] == 'a' && !haveA) {
            haveA = true;
            if (codec)
                snprintf(acodec_, sizeof(acodec_), "%s", codec);
        }
    }
    /* Sizes out of any real range are not believed. */
    if (srcW_ < 0 || srcW_ > 65536 || srcH_ < 0 || srcH_ > 65536)
        srcW_ = srcH_ = 0;
    if (bitrate_ < 0)
        bitrate_ = 0;
    if (duration_ < 0)
        duration_ = 0;
    return 0;
}

/* Parses what "ffmpeg -i source" prints about its input. Both the older
 * forms ("Stream #0.0", "PAR") and today's ("Stream #0:0", "SAR", codec
 * names followed by a profile in brackets) are read. */
int VoXCodeFFMPEG::parseProbeLine(char *line)
{
    char *p;
    if ((p = strstr(line, "Input #"))) {
        char *a = strstr(p, ", ");
        if (a) {
            a += 2;
            char *b = strstr(a, ", ");
            size_t n = b ? (size_t)(b - a) : strlen(a);
            if (n >= sizeof(container_))
                n = sizeof(container_) - 1;
            memcpy(container_, a, n);
            container_[n] = 0;
            brlog(TAG, BRLOG_INFO, "Parsed file format: '%s'\n", container_);
        }
    }
    if ((p = strstr(line, "Stream #"))) {
        int a = 0, b = 0;
        char sep = 0;
        char id[24] = "";
        if (sscanf(p + 8, "%d%c%d", &a, &sep, &b) == 3 && (sep == '.' || sep == ':')) {
            snprintf(id, sizeof(id), "%d.%d", a, b);
            brlog(TAG, BRLOG_INFO, "Parsed stream ID: %d.%d\n", a, b);
        }
        char *v = strstr(p, "Video: ");
        char *au = v ? nullptr : strstr(p, "Audio:");
        if (v && !vcodec_[0]) {
            v += 7;
            copyUntil(vcodec_, sizeof(vcodec_), v, ", ");
            snprintf(videoId_, sizeof(videoId_), "%s", id);
            brlog(TAG, BRLOG_INFO, "Saved video stream ID: %s\n", videoId_);
            char *part = strchr(v, ',');
            while (part) {
                part++;
                while (*part == ' ')
                    part++;
                char *next = strchr(part, ',');
                if (next)
                    *next = 0;
                brlog(TAG, BRLOG_VERBOSE, "Checking part: '%s'\n", part);
                int w, h, pw, ph, dw, dh;
                char kind[4] = "";
                if (!(flags_ & VOXCODE_HAVE_RES)) {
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
                } else {
                    float f;
                    char unit[4] = "";
                    if (sscanf(part, "%f %3s", &f, unit) == 2 && strcmp(unit, "tbr") == 0 && f > 0 &&
                        f < 100000) {
                        frameRate_ = (int)f;
                        flags_ |= VOXCODE_HAVE_FRAMERATE;
                        brlog(TAG, BRLOG_INFO, "Parsed source frame rate: %.2f\n", f);
                    }
                }
                part = next;
            }
        } else if (au && !acodec_[0]) {
            au += 6;
            while (*au == ' ')
                au++;
            copyUntil(acodec_, sizeof(acodec_), au, ", ");
            snprintf(audioId_, sizeof(audioId_), "%s", id);
            char *part = strchr(au, ',');
            bool afterRate = false;
            while (part) {
                part++;
                while (*part == ' ')
                    part++;
                char *next = strchr(part, ',');
                if (next)
                    *next = 0;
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
                part = next;
            }
        }
    }
    if (!(flags_ & VOXCODE_HAVE_DURATION) && (p = strstr(line, "Duration:"))) {
        int h, m, s;
        if (sscanf(p + 9, " %d:%d:%d", &h, &m, &s) == 3 && h >= 0 && h < 100000 && m >= 0 && s >= 0) {
            duration_ = h * 3600 + m * 60 + s;
            flags_ |= VOXCODE_HAVE_DURATION;
            brlog(TAG, BRLOG_INFO, "Parsed duration: %d:%d:%d (%ds)\n", h, m, s, duration_);
        }
        char *b = strstr(p, "bitrate:");
        int kb;
        if (b && sscanf(b + 8, " %d", &kb) == 1 && kb > 0 && kb < 2000000) {
            bitrate_ = kb * 1000;
            flags_ |= VOXCODE_HAVE_BITRATE;
            brlog(TAG, BRLOG_INFO, "Parsed bitrate: %d kb/s\n", kb);
        }
    }
    return 0;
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

int VoXCodeFFMPEG::forkFFMPEG(char **argv, IVoStream *in, IVoStream **out)
{
    BrMutexGuard g(lock_);
    BRASSERT(!running_);
    if (cancelled_)
        return BRERR_CANCELED;
    int rc = osForkFFMPEG(argv, in, out);
    if (rc >= 0 && out)
        running_ = 1;
    return rc;
}

int VoXCodeFFMPEG::waitFFMPEG(int timeoutMs, int *status)
{
    int64_t start = brtime__getTicks();
    BrMutexGuard g(lock_);
    BRASSERT(running_);
    for (;;) {
        int rc = osWaitFFMPEG(status);
        if (rc != BRERR_TIMEDOUT) {
            running_ = 0;
            return rc;
        }
        if (timeoutMs >= 0 && brtime__getTicks() - start >= timeoutMs)
            return rc;
        /* Released between polls, so that cancel can kill the child. */
        g.unlock();
        brtime__sleep(50);
        g.lock(lock_);
    }
}

int VoXCodeFFMPEG::killFFMPEG()
{
    BrMutexGuard g(lock_);
    return running_ ? osKillFFMPEG() : 0;
}

int VoXCodeFFMPEG::probeFFMPEG()
{
    int64_t t0 = brtime__getTicks();
    std::string src = srcPath_ ? fileUrl(srcPath_) : std::string("-");
    char *argv[] = {ffmpeg_, const_cast<char *>("-i"), const_cast<char *>(src.c_str()), nullptr};
    VoRef<IVoStream> err;
    int rc = forkFFMPEG(argv, srcPath_ ? nullptr : source_.get(), err.out());
    if (rc < 0)
        return rc;
    int rrc = readOutput(1, err.get(), nullptr);
    if (rrc < 0)
        brlog(TAG, BRLOG_WARNING, "Failed to parse source format! %d\n", rrc);
    if ((flags_ & (VOXCODE_HAVE_RES | VOXCODE_HAVE_DURATION)) != (VOXCODE_HAVE_RES | VOXCODE_HAVE_DURATION))
        brlog(TAG, BRLOG_WARNING, "Failed to parse source format -- needed bits: 0x%x!\n", flags_);
    int status = 0;
    int wrc = waitFFMPEG(VOXCODE_EXIT_WAIT_MS, &status);
    if (wrc == BRERR_TIMEDOUT) {
        brlog(TAG, BRLOG_WARNING,
              "format ffmpeg invocation did not exit within 10 seconds! Killing it and retrying wait...\n");
        killFFMPEG();
        wrc = waitFFMPEG(-1, &status);
    }
    rc = 0;
    if (wrc == BRERR_CANCELED) {
        brlog(TAG, BRLOG_WARNING, "ffmpeg format invocation received signal %d.\n", 9);
        rc = BRERR_CANCELED;
    } else if (wrc < 0) {
        rc = wrc;
    } else if (status != 0 && status != 1) {
        brlog(TAG, BRLOG_WARNING, "External transcoder error! %d\n", status);
        rc = BRERR_FAULT;
    }
    err->close();
    err.reset();
    brlog(TAG, BRLOG_INFO, "[%s] took %llums ==> %d\n", "probe",
          (unsigned long long)(brtime__getTicks() - t0), rc);
    return rc;
}

void VoXCodeFFMPEG::freeArgs(char **argv)
{
    if (!argv)
        return;
    for (char **a = argv; *a; a++)
        free(*a);
    free(argv);
}

int VoXCodeFFMPEG::buildArgs(char ***out)
{
    *out = nullptr;
    if (!ffmpeg_ || !tmpPath_)
        return BRERR_BADSTATE;
    std::vector<std::string> a;
    char n[64];
    a.push_back(ffmpeg_);
    a.push_back("-y");
    if (lowres_ > 0) {
        a.push_back("-lowres");
        a.push_back(std::to_string(lowres_));
    }
    a.push_back("-i");
    a.push_back(srcPath_ ? fileUrl(srcPath_) : std::string("-"));
    if (strcmp(mime_, "image/jpeg") == 0) {
        for (const char *s : {"-f", "mjpeg", "-an", "-r", "1", "-vframes", "1"})
            a.push_back(s);
    } else {
        for (const char *s : {"-f", "mp4", "-vcodec", "libx264"})
            a.push_back(s);
        if (preset_) {
            a.push_back("-fpre");
            a.push_back(preset_);
        }
        if (limit_) {
            a.push_back("-t");
            snprintf(n, sizeof(n), "%u", limit_);
            a.push_back(n);
        }
        if (targetBitrate_ > 0) {
            if (targetBitrate_ < bitrate_) {
                a.push_back("-b");
                a.push_back(std::to_string(targetBitrate_));
            } else {
                brlog(TAG, BRLOG_INFO, "Not overriding source bitrate! %d < %d\n", bitrate_, targetBitrate_);
            }
        }
        if (flags_ & VOXCODE_HAVE_FRAMERATE) {
            if (frameRate_ == 59) {
                a.push_back("-r");
                a.push_back("29.97");
            } else if (frameRate_ == 60) {
                a.push_back("-r");
                a.push_back("30");
            }
        }
        a.push_back("-ar");
        if ((flags_ & VOXCODE_HAVE_SAMPLERATE) && sampleRate_ >= 22000 && sampleRate_ <= 44100)
            a.push_back(std::to_string(sampleRate_));
        else
            a.push_back("44100");
        if (flags_ & VOXCODE_HAVE_CHANNELS) {
            a.push_back("-ac");
            a.push_back(channels_ < 2 ? "1" : "2");
        }
    }
    /* The old -cropleft/-cropright/-croptop/-cropbottom options are gone
     * from ffmpeg; the same edges are cut by the crop filter. */
    int cl = cropLeft_, cr = cropLeft_ > 0 ? cropLeft_ + cropRightExtra_ : cropRightExtra_;
    int ct = cropTop_, cb = cropTop_ > 0 ? cropTop_ + cropBottomExtra_ : cropBottomExtra_;
    if (cl > 0 || cr > 0 || ct > 0 || cb > 0) {
        snprintf(n, sizeof(n), "crop=iw-%d:ih-%d:%d:%d", cl + cr, ct + cb, cl, ct);
        a.push_back("-vf");
        a.push_back(n);
    }
    if (outW_ > 0 && outH_ > 0 && outW_ != srcW_ - cropRightExtra_ && outH_ != srcH_ - cropBottomExtra_) {
        snprintf(n, sizeof(n), "%dx%d", outW_, outH_);
        a.push_back("-s");
        a.push_back(n);
    }
    a.push_back(fileUrl(tmpPath_));
    std::unique_ptr<char *, ArgsDeleter> argv(static_cast<char **>(calloc(a.size() + 1, sizeof(char *))));
    if (!argv)
        return BRERR_NOMEM;
    for (size_t i = 0; i < a.size(); i++) {
        argv.get()[i] = strdup(a[i].c_str());
        if (!argv.get()[i])
            return BRERR_NOMEM;
    }
    *out = argv.release();
    return (int)a.size();
}

int VoXCodeFFMPEG::doTranscodeFFMPEG(IVoTranscodeEventSink *sink)
{
    int64_t t0 = brtime__getTicks();
    char **built = nullptr;
    int rc = buildArgs(&built);
    if (rc < 0)
        return rc;
    std::unique_ptr<char *, ArgsDeleter> argv(built);
    VoRef<IVoStream> err;
    rc = forkFFMPEG(argv.get(), sink ? nullptr : source_.get(), err.out());
    argv.reset();
    if (rc < 0)
        return rc;
    VoXCodeFFMPEGParse_t rec = {1, 1, sink, tmpPath_};
    lastProgress_ = brtime__getTicks();
    int rrc = readOutput(2, err.get(), &rec);
    brlog(TAG, BRLOG_INFO, "FINAL PROGRESS (RET: %d) %llu: %d.%d (Saved)\n", rrc,
          (unsigned long long)brtime__getTicks(), secs_, secsFrac_);
    if (sink)
        reportProgress(&rec);
    /* A reading that ended early (cancel, a stop asked by the sink, a
     * stall) ends ffmpeg at once instead of letting it run on. */
    if (rrc != 0)
        killFFMPEG();
    int status = 0;
    int wrc = waitFFMPEG(VOXCODE_EXIT_WAIT_MS, &status);
    if (wrc == BRERR_TIMEDOUT) {
        brlog(TAG, BRLOG_WARNING,
              "Transcode ffmpeg invocation did not exit within 10 seconds! Killing it and retrying wait...\n");
        killFFMPEG();
        wrc = waitFFMPEG(-1, &status);
    }
    if (wrc == 0) {
        brlog(TAG, BRLOG_INFO, "FFMPEG RETURN CODE: %d\n", status);
        rc = status == 0 ? 0 : BRERR_FAULT;
    } else {
        brlog(TAG, BRLOG_WARNING, "Transcode ffmpeg invocation recieved signal %d.\n", 9);
        rc = BRERR_FAULT;
    }
    if (rrc == BRERR_CANCELED)
        rc = BRERR_CANCELED;
    else if (rrc != 0 && rrc != BRERR_TIMEDOUT && rrc > 0)
        rc = BRERR_CANCELED; /* the sink asked to stop */
    else if (rrc < 0 && rrc != BRERR_TIMEDOUT && rc == 0)
        rc = rrc;
    else if (rrc == BRERR_TIMEDOUT)
        rc = BRERR_FAULT;
    err->close();
    err.reset();
    brlog(TAG, BRLOG_INFO, "[%s] took %llums ==> %d\n", "transcode",
          (unsigned long long)(brtime__getTicks() - t0), rc);
    return rc;
}

int VoXCodeFFMPEG::transcode(IVoTranscodeEventSink *sink, IVoStream *output)
{
    if (isCancelled())
        return BRERR_CANCELED;
    int rc = chooseBestOption();
    if (isCancelled())
        rc = BRERR_CANCELED;
    if (rc >= 0) {
        if (sink)
            sink->started(this);
        rc = doTranscodeFFMPEG(sink);
        if (isCancelled())
            rc = BRERR_CANCELED;
    }
    if (rc >= 0 && strcmp(mime_, "video/mp4") == 0) {
        std::string renamed = std::string(tmpPath_) + "-";
        int64_t t0 = brtime__getTicks();
        int qrc = brfile_rename(tmpPath_, renamed.c_str());
        if (qrc == 0) {
            char *qargv[] = {const_cast<char *>("qtfs"), const_cast<char *>(renamed.c_str()), tmpPath_, nullptr};
            qrc = qtfs__main(3, qargv);
            brlog(TAG, BRLOG_INFO, "[qtfs] took %llums\n", (unsigned long long)(brtime__getTicks() - t0));
            /* A failure, or a file that needed no rewrite: the renamed file
             * is served, under the first name. */
            if (qrc != 0 || brfile_getAttributes(tmpPath_) < 0) {
                if (qrc != 0)
                    brlog(TAG, BRLOG_ERROR, "Failed to qtfs! %d\n", qrc);
                if (brfile_getAttributes(tmpPath_) >= 0)
                    brfile_unlink(tmpPath_);
                if (brfile_rename(renamed.c_str(), tmpPath_) != 0)
                    rc = BRERR_IO;
            } else {
                brfile_unlink(renamed.c_str());
            }
        } else {
            brlog(TAG, BRLOG_ERROR, "Failed to qtfs! %d\n", qrc);
        }
    }
    if (rc >= 0) {
        brfile_stat_s st = {};
        if (brfile_stat(tmpPath_, &st) == 0)
            finalSize_ = st.size;
        brlog(TAG, BRLOG_INFO, "Created [%s] %dx%d of %llu bytes\n", mime_, outW_, outH_,
              (unsigned long long)finalSize_);
        VoStreamWin32 *fs = nullptr;
        rc = VoStreamWin32__open(&fs, tmpPath_, VOSTREAM_READ);
        if (rc >= 0)
            result_.reset(static_cast<IVoStream *>(fs));
    }
    if (rc < 0)
        removeTemp(); /* a failed or cancelled conversion leaves no file behind */
    if (sink) {
        if (rc >= 0)
            sink->succeeded(this);
        else
            sink->failed(this);
    }
    if (rc >= 0 && output) {
        int64_t n = result_->sendTo(output, -1);
        if (n < 0)
            rc = (int)n;
        result_->seek(0, VOSTREAM_SEEK_SET);
    }
    return rc;
}

/* ---- registry ---- */

namespace {

votranscode_factory_fn g_factories[VOTRANSCODE_FACTORIES];
brmutex_s *g_regLock;

/* Holds the registry's lock (made on first use) for a scope; when the
 * lock could not be made the registry is used without it. */
class RegistryGuard {
public:
    RegistryGuard()
    {
        static int once = [] { return brmutex__new(&g_regLock, "votranscode:registry"); }();
        (void)once;
        if (g_regLock)
            g_.lock(g_regLock);
    }

private:
    BrMutexGuard g_;
};

/* Walks a NUL-separated option list ending with an empty text. */
template <class F> void forEachOption(const char *list, F f)
{
    if (!list)
        return;
    for (const char *p = list; *p; p += strlen(p) + 1)
        f(p);
}

} // namespace

#undef TAG
#define TAG "XCODE"

int votranscode__register(votranscode_factory_fn factory)
{
    if (!factory)
        return BRERR_INVAL;
    RegistryGuard g;
    for (int i = 0; i < VOTRANSCODE_FACTORIES; i++)
        if (!g_factories[i]) {
            g_factories[i] = factory;
            return 0;
        }
    return BRERR_NOSPACE;
}

void votranscode__unregisterAll(void)
{
    RegistryGuard g;
    memset(g_factories, 0, sizeof(g_factories));
}

int VoXCodeFFMPEG__registerFactory(void)
{
    return votranscode__register(VoXCodeFFMPEG__factory);
}

int votranscode__findTranscode(IVoTranscode **out, IVoTranscode *previous, const char *srcOptions,
                               const char *dstOptions, IVoStream *source, int extra)
{
    (void)extra;
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    brlog(TAG, BRLOG_INFO, "FIND TRANSCODE...\n");
    int64_t pos = 0;
    if (source) {
        pos = source->seek(0, VOSTREAM_SEEK_CUR);
        if (pos < 0) {
            brlog(TAG, BRLOG_INFO, "Failed to get current stream byte offset, ignoring: %lld\n", (long long)pos);
        } else if (pos != 0) {
            source->seek(0, VOSTREAM_SEEK_SET);
        }
        uint8_t hint[128];
        int n = source->read(hint, sizeof(hint));
        if (n > 0) {
            brlog(TAG, BRLOG_VERBOSE, "Read %d bytes from source stream for hint:\n", n);
            brhexdump(TAG, BRLOG_VERBOSE, hint, n, 0);
        } else {
            brlog(TAG, BRLOG_VERBOSE, "Failed to read from source stream: %d\n", n);
        }
        source->seek(0, VOSTREAM_SEEK_SET);
    }
    std::string mime;
    std::string url;
    forEachOption(srcOptions, [&](const char *o) {
        brlog(TAG, BRLOG_INFO, "SRC FORMAT OPTION: %s\n", o);
        if (strncmp(o, "mimetype=", 9) == 0)
            mime = o + 9;
        else if (strncmp(o, "url=", 4) == 0)
            url = o + 4;
    });
    forEachOption(dstOptions, [&](const char *o) { brlog(TAG, BRLOG_INFO, "DEST FORMAT OPTION: %s\n", o); });
    if (mime.empty() && !url.empty()) {
        const char *m = brmime__typeForPath(url.c_str());
        if (m)
            mime = m;
    }
    VoXCodeRequest_t req = {mime.c_str(), srcOptions, dstOptions};
    int rc = BRERR_NOENT;
    votranscode_factory_fn list[VOTRANSCODE_FACTORIES];
    {
        RegistryGuard g;
        memcpy(list, g_factories, sizeof(list));
    }
    for (int i = 0; i < VOTRANSCODE_FACTORIES && list[i]; i++) {
        if (list[i](out, previous, &req, source) == 0) {
            brlog(TAG, BRLOG_INFO, "  FOUND TRANSCODER\n");
            rc = 0;
            break;
        }
    }
    if (rc != 0)
        brlog(TAG, BRLOG_INFO, "  NO TRANSCODER FOUND\n");
    if (source && pos >= 0) {
        brlog(TAG, BRLOG_VERBOSE, "Restoring stream byte offset to %lld\n", (long long)pos);
        source->seek(pos, VOSTREAM_SEEK_SET);
    }
    return rc;
}

int VoXCodeFFMPEG__newWin32(IVoTranscode **out, VoXCodeFFMPEGOptions_t *options, IVoStream *source);

int VoXCodeFFMPEG__factory(IVoTranscode **out, IVoTranscode *previous, VoXCodeRequest_t *request,
                           IVoStream *source)
{
    if (!out || !request)
        return BRERR_INVAL;
    if (!request->srcMimeType || strncmp(request->srcMimeType, "video/", 6) != 0) {
        brlog(TAG, BRLOG_INFO, "Failed to discern video\n");
        return BRERR_INVAL;
    }
    brlog(TAG, BRLOG_INFO, "Identified video\n");
    VoXCodeFFMPEGOptions_t o = {};
    std::string mime, quality, duration, url;
    int bad = 0;
    forEachOption(request->dstOptions, [&](const char *e) {
        if (bad)
            return;
        if (strncmp(e, "mimetype=", 9) == 0 &&
            (strcmp(e + 9, "image/jpeg") == 0 || strcmp(e + 9, "video/mp4") == 0)) {
            mime = e + 9;
        } else if (strncmp(e, "width=", 6) == 0) {
            o.width = atoi(e + 6);
        } else if (strncmp(e, "height=", 7) == 0) {
            o.height = atoi(e + 7);
        } else if (strncmp(e, "crop=", 5) == 0) {
            o.crop = atoi(e + 5);
        } else if (strncmp(e, "quality=", 8) == 0 && (strncasecmp(e + 8, "low", 3) == 0 ||
                                                       strncasecmp(e + 8, "med", 3) == 0 ||
                                                       strncasecmp(e + 8, "hi", 2) == 0)) {
            quality = strncasecmp(e + 8, "low", 3) == 0 ? "low" : strncasecmp(e + 8, "med", 3) == 0 ? "medium" : "high";
        } else {
            brlog(TAG, BRLOG_WARNING, "Unsupported destination format element: '%s'\n", e);
            bad = 1;
        }
    });
    if (bad || mime.empty())
        return BRERR_INVAL;
    forEachOption(request->srcOptions, [&](const char *e) {
        if (strncmp(e, "duration=", 9) == 0)
            duration = e + 9;
        else if (strncmp(e, "url=", 4) == 0)
            url = e + 4;
    });
    o.mimeType = mime.c_str();
    o.quality = quality.empty() ? nullptr : quality.c_str();
    o.duration = duration.empty() ? nullptr : duration.c_str();
    o.sourcePath = url.empty() ? nullptr : url.c_str();
    VoRef<IVoTranscodeImpl> impl;
    if (previous && impl.query(previous, VOTYPE_IID_IVOTRANSCODEIMPL) == 0) {
        bool same = impl->getFactory() == VoXCodeFFMPEG__factory;
        impl.reset();
        VoXCodeFFMPEG *prev = same ? static_cast<VoXCodeFFMPEG *>(previous) : nullptr;
        std::string path;
        VoRef<IVoFileStream> fs;
        if (prev && source && fs.query(source, VOTYPE_IID_IVOFILESTREAM) == 0) {
            int len = fs->getPath(nullptr, 0);
            if (len > 0) {
                std::vector<char> b((size_t)len + 1);
                if (fs->getPath(b.data(), len + 1) >= 0)
                    path = b.data();
            }
            fs.reset();
        }
        if (prev && !path.empty() && prev->sourcePath() && path == prev->sourcePath() &&
            strcmp(prev->mimeType(), mime.c_str()) == 0 && !prev->cropped() && prev->outWidth() >= o.width &&
            prev->outHeight() >= o.height) {
            brlog(TAG, BRLOG_INFO, "Reusing previous transcode result!\n");
            if (previous->seek(0, VOSTREAM_SEEK_SET) == 0) {
                char src[80];
                int n = snprintf(src, sizeof(src) - 1, "mimetype=%s", prev->mimeType());
                if (n < 0 || n > (int)sizeof(src) - 2)
                    n = (int)sizeof(src) - 2;
                src[n + 1] = 0;
                return votranscode__findTranscode(out, nullptr, src, request->dstOptions, previous, 0);
            }
        }
    }
    return VoXCodeFFMPEG__newWin32(out, &o, source);
}
