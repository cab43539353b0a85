/* The transcoder's child-process steps over IVoFork2: ffmpeg runs with a
 * pipe from its standard error, which carries the lines the transcoder
 * reads. */
#ifndef MEDIA_VOTRANSCODE_FFMPEG_WIN32_H
#define MEDIA_VOTRANSCODE_FFMPEG_WIN32_H

#include "media/vofork2.h"
#include "media/votranscode_ffmpeg.h"

class VoXCodeFFMPEGWin32 : public VoXCodeFFMPEG {
public:
    /* Made by vo__make(&out, options, source) (VoXCodeFFMPEG::init). */
    VoXCodeFFMPEGWin32() = default;
    ~VoXCodeFFMPEGWin32() override;

protected:
    int osForkFFMPEG(char **argv, IVoStream *in, IVoStream **out) override;
    int osKillFFMPEG() override;
    int osWaitFFMPEG(int *status) override;

private:
    VoRef<IVoFork2> fork_;
    int killed_ = 0;
};

/* A new transcoder (count 1). The source may be NULL when the options name
 * the source path. 0, BRERR_INVAL without options or MIME type, BRERR_NOMEM. */
int VoXCodeFFMPEGWin32__new(IVoTranscode **out, VoXCodeFFMPEGOptions_t *options, IVoStream *source);

#endif
