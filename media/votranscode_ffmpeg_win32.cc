/* The transcoder's child-process steps (see the header). Every call runs
 * under the transcoder's lock, so the child is used by one thread at a
 * time. */
#include "media/votranscode_ffmpeg_win32.h"

#include "core/brlog.h"

#define TAG "XCFFMPEG"

VoXCodeFFMPEGWin32::~VoXCodeFFMPEGWin32()
{
    /* A transcode always collects its child before returning. */
    BRASSERT(!fork_);
}

int VoXCodeFFMPEGWin32::osForkFFMPEG(char **argv, IVoStream *in, IVoStream **out)
{
    BRASSERT(!fork_);
    BRASSERT(!killed_);
    if (in) {
        /* Sources without a file name are not fed through a pipe. */
        for (int i = 0; i < 3; i++)
            brlog(TAG, BRLOG_ERROR, "!!! IMPLEMENT VoXCodeFFMPEGWin32::osForkFFMPEG(istrm) !!!\n");
        return BRERR_UNSUPPORTED;
    }
    if (!out)
        return vofork2__runAndLog(VOFORK2_STDOUT | VOFORK2_STDERR, argv, nullptr);
    *out = nullptr;
    int rc = VoFork2__new(VOFORK2_STDERR, fork_.out());
    if (rc < 0)
        return rc;
    rc = fork_->exec(argv, nullptr);
    if (rc >= 0)
        rc = fork_->getStream(VOFORK2_STREAM_STDERR, out);
    if (rc < 0) {
        fork_->kill(9);
        fork_->wait(-1, nullptr);
        fork_.reset();
    }
    return rc;
}

int VoXCodeFFMPEGWin32::osKillFFMPEG()
{
    BRASSERT(fork_);
    if (killed_)
        return 0;
    killed_ = 1;
    BRVERIFY(fork_->kill(2) == 0);
    return 0;
}

int VoXCodeFFMPEGWin32::osWaitFFMPEG(int *status)
{
    BRASSERT(fork_);
    int rc = fork_->wait(0, status);
    if (rc == BRERR_TIMEDOUT)
        return rc;
    BRASSERT(rc == 0);
    fork_.reset();
    int wasKilled = killed_;
    killed_ = 0;
    return wasKilled ? BRERR_CANCELED : 0;
}

int VoXCodeFFMPEGWin32__new(IVoTranscode **out, VoXCodeFFMPEGOptions_t *options, IVoStream *source)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    if (!options || !options->mimeType || (!source && !options->sourcePath))
        return BRERR_INVAL;
    VoXCodeFFMPEGWin32 *x = nullptr;
    int rc = vo__make(&x, options, source);
    if (rc < 0)
        return rc;
    *out = x;
    return 0;
}

int VoXCodeFFMPEG__newWin32(IVoTranscode **out, VoXCodeFFMPEGOptions_t *options, IVoStream *source)
{
    return VoXCodeFFMPEGWin32__new(out, options, source);
}
