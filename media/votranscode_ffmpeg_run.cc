/* How the ffmpeg transcoder runs ffmpeg: its argument list, starting,
 * waiting for and killing it, the probe run and the conversion run. */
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

// Runs ffmpeg twice: a probe run whose standard error readOutput parses for the source's format,
// then a conversion run built from those values and the options. forkFFMPEG, waitFFMPEG and
// killFFMPEG keep running_ under lock_ around the os* hooks, so a cancel from another thread can
// kill the child between polls. transcode calls chooseBestOption, then doTranscodeFFMPEG
// (buildArgs, fork, progress reading, wait). For MP4 it then rewrites the file with qtfs and
// finally opens the temporary file as result_.
#define TAG "XCFFMPEG"

namespace {

/* "file:" URL of a path, so that ffmpeg never reads a name as an option. */
std::string fileUrl(const char *path)
{
    return std::string("file:") + path;
}

/* Frees an argument list made by VoXCodeFFMPEG::buildArgs. */
struct ArgsDeleter {
    void operator()(char **argv) const { VoXCodeFFMPEG::freeArgs(argv); }
};

} // namespace

// Checks cancelled_ under the lock that killFFMPEG also takes, so a cancel seen here stops the
// start. running_ is set only when the start succeeds and an output stream was asked for;
// waitFFMPEG asserts it.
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

// The start time is taken before the lock, so time spent waiting for the lock counts against
// timeoutMs. A negative timeoutMs waits without limit. On BRERR_TIMEDOUT running_ stays set, so a
// kill and a second wait can follow.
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
    // Answers 0 without a child, so the cancel and error paths may call it whether or not ffmpeg
    // is still running.
    return running_ ? osKillFFMPEG() : 0;
}

int VoXCodeFFMPEG::probeFFMPEG()
{
    int64_t t0 = brtime__getTicks();
    // Without a source path, ffmpeg reads "-", its standard input, and source_ is handed to the
    // fork as that input.
    std::string src = srcPath_ ? fileUrl(srcPath_) : std::string("-");
    char *argv[] = {ffmpeg_, const_cast<char *>("-i"), const_cast<char *>(src.c_str()), nullptr};
    VoRef<IVoStream> err;
    int rc = forkFFMPEG(argv, srcPath_ ? nullptr : source_.get(), err.out());
    if (rc < 0)
        return rc;
    // Kind 1 parses probe lines; with no record there is no progress reporting and no output file
    // to watch for stalls.
    int rrc = readOutput(1, err.get(), nullptr);
    if (rrc < 0)
        brlog(TAG, BRLOG_WARNING, "Failed to parse source format! %d\n", rrc);
    // A missing resolution or duration is only logged; the conversion still goes ahead with
    // whatever was parsed.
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
    // ffmpeg run with only -i and no output ends with status 1 after printing the input's
    // description, so both 0 and 1 count as success.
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

// On success *out owns a NULL-terminated list for freeArgs and the answer is its length, without
// the NULL. On failure *out stays null. -lowres must come before -i because it applies to the
// input.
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
            // A zero bitrate_ (none parsed) never allows an override. Example: a target of 1000000
            // against a source of 2500000 adds "-b 1000000"; a target of 3000000 adds nothing.
            if (targetBitrate_ < bitrate_) {
                a.push_back("-b");
                a.push_back(std::to_string(targetBitrate_));
            } else {
                brlog(TAG, BRLOG_INFO, "Not overriding source bitrate! %d < %d\n", bitrate_, targetBitrate_);
            }
        }
        if (flags_ & VOXCODE_HAVE_FRAMERATE) {
            // frameRate_ holds the truncated tbr, so 59.94 becomes 59 and is halved to 29.97, and
            // 60 becomes 30; every other rate is left to ffmpeg.
            if (frameRate_ == 59) {
                a.push_back("-r");
                a.push_back("29.97");
            } else if (frameRate_ == 60) {
                a.push_back("-r");
                a.push_back("30");
            }
        }
        a.push_back("-ar");
        // An unknown rate or one outside 22000..44100 becomes 44100; for example, 48000 becomes
        // 44100 and 32000 is kept.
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
    // The size is forced only when neither output dimension equals the source dimension less its
    // extra crop; a match on either one leaves the size alone.
    if (outW_ > 0 && outH_ > 0 && outW_ != srcW_ - cropRightExtra_ && outH_ != srcH_ - cropBottomExtra_) {
        snprintf(n, sizeof(n), "%dx%d", outW_, outH_);
        a.push_back("-s");
        a.push_back(n);
    }
    a.push_back(fileUrl(tmpPath_));
    // calloc zeroes every slot, so after a failed strdup the list is still NULL-terminated and the
    // deleter frees just the copies made so far.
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
    // The list is freed as soon as the fork call returns, before the long read of ffmpeg's output.
    argv.reset();
    if (rc < 0)
        return rc;
    VoXCodeFFMPEGParse_t rec = {1, 1, sink, tmpPath_};
    // Resetting lastProgress_ holds back the first progress report until a second after the start.
    lastProgress_ = brtime__getTicks();
    int rrc = readOutput(2, err.get(), &rec);
    brlog(TAG, BRLOG_INFO, "FINAL PROGRESS (RET: %d) %llu: %d.%d (Saved)\n", rrc,
          (unsigned long long)brtime__getTicks(), secs_, secsFrac_);
    // A last report after reading ends lets the sink see the final time, which the one-second
    // throttle in parseProgressLine may have held back.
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
    // Any wait result other than 0, a kill included, ends as BRERR_FAULT; the signal number in the
    // log is fixed text.
    if (wrc == 0) {
        brlog(TAG, BRLOG_INFO, "FFMPEG RETURN CODE: %d\n", status);
        rc = status == 0 ? 0 : BRERR_FAULT;
    } else {
        brlog(TAG, BRLOG_WARNING, "Transcode ffmpeg invocation recieved signal %d.\n", 9);
        rc = BRERR_FAULT;
    }
    // The reading's result can replace the exit result. A cancel always wins. A positive code from
    // the sink also counts as a cancel. Another read error is kept only when ffmpeg exited 0. A
    // stall becomes BRERR_FAULT.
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

// Checks isCancelled again after each long step, so a cancel during option choice or during the
// conversion turns even a success into BRERR_CANCELED.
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
    // qtfs reads the file renamed with a trailing "-" and writes the result under tmpPath_. If the
    // rename itself fails, the error is only logged and rc is kept.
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
                // The rewrite succeeded, so only the renamed input is deleted.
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
        // The sink has already been told of success, so a failing copy to output changes only the
        // returned code. The rewind makes result_ readable again from its start.
        int64_t n = result_->sendTo(output, -1);
        if (n < 0)
            rc = (int)n;
        result_->seek(0, VOSTREAM_SEEK_SET);
    }
    return rc;
}
