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

// Returns NULL both for a NULL input and when strdup cannot allocate, so callers that pass a
// non-NULL text treat NULL as BRERR_NOMEM.
char *dupStr(const char *s)
{
    return s ? strdup(s) : nullptr;
}

// An empty path counts as absent without asking the file system, so an unset "installdir" falls
// through to the default program.
bool exists(const std::string &path)
{
    return !path.empty() && brfile_getAttributes(path.c_str()) >= 0;
}

// Rounds an odd size up to the next even one (479 becomes 480, 480 stays), because the outputs are
// built with even width, height and crop offsets.
int roundEven(int v)
{
    return (v + 1) & ~1;
}

/* Reads the probe's output with a byte cap and a deadline, so that a probe
 * that prints without end or trickles forever cannot hold the caller. */
class BoundedStream : public IVoStream {
public:
    // Lives on runProbe's stack for one parse, so upref and dnref do no counting and the object is
    // never freed through them.
    BoundedStream(IVoStream *in, uint32_t cap, int64_t deadline) : in_(in), cap_(cap), deadline_(deadline) {}
    int upref() override { return 1; }
    int dnref() override { return 1; }
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>>(this, iid, out);
    }
    // Each call is clamped to what is left of the cap and retries only while the source would
    // block, until the deadline passes; real data, end of stream and hard errors return at once.
    int read(void *buf, unsigned len) override
    {
        for (;;) {
            // Once cap bytes have been counted, the next call fails with BRERR_NOSPACE without
            // asking the source whether anything is left, which makes the JSON parse fail.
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
        // A zero wait only checks the child; BRERR_TIMEDOUT means it is still running, and any
        // other code, success or error, ends the poll.
        int rc = child->wait(0, status);
        if (rc != BRERR_TIMEDOUT)
            return rc;
        // A negative timeout disables the limit, so the poll then lasts until the child ends,
        // checking every 20 ticks.
        if (timeoutMs >= 0 && brtime__getTicks() - start >= timeoutMs)
            return BRERR_TIMEDOUT;
        brtime__sleep(20);
    }
}

} // namespace

void VoXCodeFFMPEG__setDefaultProgram(const char *path)
{
    // Falls back to VOXCODE_FFMPEG_DEFAULT for NULL, and cuts a longer path to the 511 characters
    // the buffer holds.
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
    // The probe receives exactly one argument, the file path, with no shell in between; arg must
    // outlive exec because argv points into it.
    char *argv[] = {const_cast<char *>(program), const_cast<char *>(arg.c_str()), nullptr};
    /* The child's destruction collects (and if need be ends) the child. */
    VoRef<IVoFork2> child;
    VoRef<VoMap> tree;
    int status = 0;
    // Only the child's standard output is asked for as a stream, and that output is all runProbe
    // parses.
    int rc = VoFork2__new(VOFORK2_STDOUT, child.out());
    if (rc < 0)
        return rc;
    rc = child->exec(argv, nullptr);
    if (rc < 0)
        return rc;
    VoRef<IVoStream> stdoutStream;
    rc = child->getStream(VOFORK2_STREAM_STDOUT, stdoutStream.out());
    if (rc >= 0) {
        // The deadline covers the whole read, starting now; a probe that stays silent past
        // VOXCODE_EXIT_WAIT_MS ends the parse with BRERR_TIMEDOUT.
        BoundedStream bounded(stdoutStream.get(), VOXCODE_PROBE_JSON_MAX,
                              brtime__getTicks() + VOXCODE_EXIT_WAIT_MS);
        rc = VoJSONParser__parseStream(tree.out(), &bounded);
        // The pipe is closed and released before the child is waited for or killed below.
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
    // A parse that succeeded but produced no tree, such as empty output, is reported as
    // BRERR_NOENT; a tree is handed out only with 0.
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
    // With no options or no type the transcoder gets an empty type, which matches neither
    // "video/mp4" nor any other branch that tests it.
    mime_ = dupStr(o && o->mimeType ? o->mimeType : "");
    if (!mime_)
        return BRERR_NOMEM;
    VoRef<IVoFileStream> fs;
    if (source && fs.query(source, VOTYPE_IID_IVOFILESTREAM) == 0) {
        // The first call asks only for the length; the second fills a buffer one byte longer for
        // the terminator, and a failed fill leaves srcPath_ NULL as if there were no path.
        int len = fs->getPath(nullptr, 0);
        if (len > 0) {
            srcPath_ = static_cast<char *>(malloc((size_t)len + 1));
            if (srcPath_ && fs->getPath(srcPath_, len + 1) < 0) {
                free(srcPath_);
                srcPath_ = nullptr;
            }
        }
    }
    // The source stream is retained only when no file path could be learnt from it; an explicit
    // sourcePath is then used as the path.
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
    // Acceleration is enabled only when the global "accelmpeg" setting is exactly "1".
    if (VoProperties__getGlobalString("accelmpeg", accel, sizeof(accel)) >= 0 && strcmp(accel, "1") == 0)
        accel_ = 1;
    return brmutex__new(&lock_, BRMUTEX_PLAIN, "votranscode_ffmpeg") < 0 ? BRERR_NOMEM : 0;
}

VoXCodeFFMPEG::~VoXCodeFFMPEG()
{
    /* The result is closed before its file is removed. */
    result_.reset();
    // removeTemp works from tmpPath_, so it must run before tmpPath_ is freed below.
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
    // IVoObj is answered through the IVoTranscode base, one of the two IVoObj bases this class
    // inherits.
    int rc = vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IVoTranscode>, VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>,
                        VoIfc<VOTYPE_IID_IVOTRANSCODE, IVoTranscode>,
                        VoIfc<VOTYPE_IID_IVOTRANSCODEIMPL, IVoTranscodeImpl>>(this, iid, out);
    if (rc == BRERR_NOENT)
        brlog(TAG, BRLOG_WARNING, "%s(): Unsupported IID: %d\n", "VoXCodeFFMPEG::getifc", (int)iid);
    return rc;
}

int VoXCodeFFMPEG::read(void *buf, unsigned len)
{
    // result_ exists only after a finished conversion and is cleared by close, so reading before
    // transcode, or after close, answers BRERR_BUSY.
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
    // After close, read and seek answer BRERR_BUSY again, and "url" is no longer available.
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
        // Before the real size is known it is estimated as duration times bit rate over 8,
        // preferring the target rate: 60 s at 384000 bit/s gives 2880000 bytes.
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
        // Only the first letter separates the two names, since the test above has already matched
        // one of them.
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
    // snprintf cuts the value to size - 1 characters; a NULL value, such as a type that failed to
    // copy, is written as an empty text.
    snprintf(buffer, (size_t)size, "%s", value ? value : "");
    return 0;
}

int VoXCodeFFMPEG::cancel()
{
    brlog(TAG, BRLOG_INFO, "cancelling transcode of '%s'...\n", srcPath_ ? srcPath_ : "");
    // The flag and the running check share the lock with the transcode thread, so ffmpeg is killed
    // only while it is marked running, and a cancel that comes before the start is seen later
    // through isCancelled.
    BrMutexGuard g(lock_);
    cancelled_ = 1;
    if (running_)
        osKillFFMPEG();
    return 0;
}

int VoXCodeFFMPEG::makeTempName()
{
    char dir[1100] = "";
    // The "datadir" lookup is limited to 1024 bytes, and the system temporary folder is used when
    // that setting is absent or empty.
    if (workDir_ && workDir_[0])
        snprintf(dir, sizeof(dir), "%s", workDir_);
    else if (VoProperties__getGlobalString("datadir", dir, 1024) < 0 || !dir[0])
        if (brfile_getTempDir(dir, sizeof(dir)) < 0)
            return BRERR_NOSPACE;
    std::string path = dir;
    if (path.empty() || (path.back() != '/' && path.back() != '\\'))
        path += "/";
    // mkstemp replaces the six X's with a unique suffix, in place, in the writable copy made
    // below.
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
    // "installdir" is read into at most 500 bytes; without it, no preset or probe program is
    // looked for.
    bool haveDir = VoProperties__getGlobalString("installdir", dir, 500) >= 0 && dir[0];
    std::string d = dir;
    if (haveDir && d.back() != '/' && d.back() != '\\')
        d += "/";
    brlog(TAG, BRLOG_INFO, "Searching for FFMPEG in '%s'!\n", haveDir ? d.c_str() : g_defaultProgram);
    if (haveDir) {
        char name[64];
        // The preset name follows the quality text, "low" unless the options changed it, so
        // "medium" looks for "xze.medium.ffpreset".
        if (quality_[0])
            snprintf(name, sizeof(name), "xze.%s.ffpreset", quality_);
        else
            snprintf(name, sizeof(name), "xze.ffpreset");
        std::string preset = d + name;
        // The preset and the probe are optional: a missing file is only logged and leaves the
        // pointer NULL.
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
    // The installed ffmpeg wins; g_defaultProgram is tried only when that one is missing, and
    // ffmpeg is the single program whose absence is an error.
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
    // The first outcome is cached and returned again, an error as well, because the flag is set
    // before chooseLocked runs.
    if (flags_ & VOXCODE_CHOSEN)
        return chosen_;
    flags_ |= VOXCODE_CHOSEN;
    chosen_ = chooseLocked();
    return chosen_;
}

int VoXCodeFFMPEG::chooseLocked()
{
    // The order matters: the temporary name and the programs must exist before probing, and the
    // probe must fill the source size before any output size is computed.
    int rc = makeTempName();
    if (rc < 0)
        return rc;
    rc = findPrograms();
    if (rc < 0)
        return rc;
    // The external probe is used only when it was found; a missing source path makes it
    // BRERR_UNSUPPORTED, while a failed probe run counts as success with nothing learnt.
    rc = probeProg_ ? probeExternal() : probeFFMPEG();
    if (rc < 0)
        return rc;
    bool decided = false;
    if (strcmp(mime_, "video/mp4") == 0) {
        brlog(TAG, BRLOG_INFO, "--- CHECKING BEST XCODE OPTION '%s' '%s'\n", container_, vcodec_);
        // A target bit rate of 0 means unset, so an MP4 output defaults to 384000 bit/s.
        if (targetBitrate_ == 0)
            targetBitrate_ = 384000;
        int w = srcW_, h = srcH_;
        if (strcmp(vcodec_, "mjpeg") == 0 ||
            (accel_ && (strncmp(vcodec_, "mpeg", 4) == 0 || strcmp(vcodec_, "h264") == 0))) {
            brlog(TAG, BRLOG_INFO, "---    ACCELERATE VIA DECODE SCALE\n");
            // Each halving is counted in lowres_, so that decoding can shrink at the source:
            // 1920x1080 becomes 960x540, then 480x270, with lowres_ at 2.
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
                    // A 12-bit fixed-point fit into a 480 box: 640x360 gives 360 x 4096 / 640 =
                    // 2304, and 2304 x 480 >> 12 = 270, so 480x270.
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
        // These tests only choose a log line; they change no field.
        if (srcW_ > 480 || srcH_ > 480 || bitrate_ > 300000)
            brlog(TAG, BRLOG_INFO, "---    MP4,h264 -- Need to downscale or downrate!\n");
        else if (strncmp(container_, "mov,", 4) == 0 && strcmp(vcodec_, "h264") == 0)
            brlog(TAG, BRLOG_INFO, "---    MP4,h264 -- Accelerate via streamify\n");
        else
            brlog(TAG, BRLOG_INFO, "---    Unsupported acceleration\n");
    }
    // An MP4 with a requested size, and every other type, gets its output size from scaleOutput.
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
    // Without a requested size, or when the source already fits, the output keeps the source size
    // rounded up to even.
    if ((!wantW_ && !wantH_) || (srcW_ <= wantW_ && srcH_ <= wantH_)) {
        brlog(TAG, BRLOG_INFO, "Not scaling %dx%d -> %dx%d\n", srcW_, srcH_, wantW_, wantH_);
        outW_ = roundEven(srcW_);
        outH_ = roundEven(srcH_);
        return 0;
    }
    if (crop_) {
        // The crop offset is half the surplus of the longer side, rounded even: 1920x1080 gives
        // cropLeft_ = 420, and the output is a wantW_ square, so 320 gives 320x320.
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
    // A ratio that reduces a side to nothing gives a 2x2 output rather than an empty one.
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
    // probe_ keeps the parsed tree for the object's life; the strings read below are copied into
    // fixed buffers before it is used further.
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
    // vt is reset before each step, so a step that leaves the type unset is not mistaken for an
    // object.
    while ((vt = -1, streams->next(&vt, &v)) == 0) {
        if (!votype__isObject((votype)vt) || !v)
            continue;
        VoRef<IVoObj> elem(static_cast<IVoObj *>(v));
        VoRef<IVoMap> m;
        int got = m.query(elem.get(), VOTYPE_IID_IVOMAP);
        // elem is dropped once m has been queried, so only m holds the element while its fields
        // are read.
        elem.reset();
        if (got != 0)
            continue;
        const char *type = m->getString("codec_type");
        const char *codec = m->getString("codec_name");
        // Only the first video stream and the first audio stream are used; any later ones are
        // skipped.
        if (type && type[0] == 'v' && !haveV) {
            haveV = true;
            if (codec)
                snprintf(vcodec_, sizeof(vcodec_), "%s", codec);
            const char *s;
            if ((s = m->getString("width")))
                srcW_ = atoi(s);
            if ((s = m->getString("height")))
                srcH_ = atoi(s);
            // atoi keeps only the whole seconds, so a duration of "12.7" becomes 12.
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
