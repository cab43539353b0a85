/* The transcoder: converts a video file into a JPEG still (thumbnail) or an
 * H.264 MP4 copy of bounded size and bit rate by running the outside ffmpeg
 * program, then serves the result as a readable stream. It learns the
 * source's format from the media probe program's JSON when that program is
 * installed, else from what ffmpeg prints about its input; converts into a
 * private temporary file "voxcXXXXXX" (made with mkstemp, 0600); moves the
 * MP4 index to the front; reports to an IVoTranscodeEventSink; and can be
 * cancelled from any thread.
 *
 * Programs: "ffmpeg" in the folder named by the "installdir" setting, else
 * the system's VOXCODE_FFMPEG_DEFAULT; the preset files "xze.<quality>.ffpreset"
 * ("xze.ffpreset" for an empty quality) and the probe "vara_probe" are taken
 * from the "installdir" folder only (nothing is run from the current folder).
 * File names reach ffmpeg only as "file:" URLs, so a name that begins with
 * '-' is never read as an option; no secret is ever put on a command line.
 * Everything the programs print is untrusted: lines are bounded, JSON output
 * is bounded in size and time.
 *
 * Threads: one thread runs transcode; cancel may come from any other. The
 * object's lock guards the cancelled and running flags and the child. */
#ifndef MEDIA_VOTRANSCODE_FFMPEG_H
#define MEDIA_VOTRANSCODE_FFMPEG_H

#include <stdint.h>

#include "core/brthread.h"
#include "core/vomap.h"
#include "core/voobj.h"
#include "core/vostream.h"

#define VOXCODE_FFMPEG_DEFAULT "/usr/bin/ffmpeg"
#define VOXCODE_FFMPEG_NAME "ffmpeg"
#define VOXCODE_PROBE_NAME "vara_probe"

/* Waits on the programs (ms, by brtime__getTicks). */
#define VOXCODE_EXIT_WAIT_MS 10000
#define VOXCODE_STALL_MS 600000
/* Bounds on what the programs print. */
#define VOXCODE_LINE_MAX 4096
#define VOXCODE_PROBE_JSON_MAX (1u << 20)

struct IVoTranscode;

/* Progress record: two words passed through unchanged (both 1), the total
 * duration and the seconds converted so far. */
struct VoXCodeProgress_t {
    int word1;
    int word2;
    int total;
    int done;
};

/* Supplied by the caller (no IVoObj base). progress answers nonzero to stop
 * the conversion (that value becomes transcode's result). */
struct IVoTranscodeEventSink {
    virtual int started(IVoTranscode *xc) = 0;
    virtual int progress(IVoTranscode *xc, VoXCodeProgress_t *p) = 0;
    virtual int succeeded(IVoTranscode *xc) = 0;
    virtual int failed(IVoTranscode *xc) = 0;
};

/* A conversion; reading it gives the converted file once transcode is done. */
struct IVoTranscode : IVoStream {
    /* "url", "mimetype", "size", "width", "height" into buffer (cut to
     * size - 1, terminated); BRERR_AGAIN not yet known; BRERR_NOENT another name. */
    virtual int getProperty(const char *name, char *buffer, int size) = 0;
    /* Decides output size and arguments; cached. */
    virtual int chooseBestOption() = 0;
    /* Runs the conversion; sink and output may be NULL. With an output the
     * result is also copied into it. 0 or an error (BRERR_CANCELED cancelled, BRERR_FAULT
     * ffmpeg failed or was killed, BRERR_NOENT no ffmpeg). */
    virtual int transcode(IVoTranscodeEventSink *sink, IVoStream *output) = 0;
    virtual int cancel() = 0;
};

/* Transcoder factory of the registry. */
struct VoXCodeRequest_t {
    const char *srcMimeType;
    const char *srcOptions; /* NUL-separated "name=value" texts, ending with an empty text */
    const char *dstOptions;
};
typedef int (*votranscode_factory_fn)(IVoTranscode **out, IVoTranscode *previous,
                                      VoXCodeRequest_t *request, IVoStream *source);

struct IVoTranscodeImpl : IVoObj {
    virtual votranscode_factory_fn getFactory() = 0;
};

/* Creation record. */
struct VoXCodeFFMPEGOptions_t {
    const char *mimeType;   /* "image/jpeg" or "video/mp4" */
    int width;              /* 0 = decide */
    int height;
    int crop;               /* crop to the centred square */
    const char *quality;    /* "low", "medium", "high"; NULL = "low" */
    const char *sourcePath; /* when the source stream has no path */
    const char *workDir;    /* NULL: "datadir", else the system temporary folder */
    const char *duration;   /* decimal seconds; nonzero cuts the output ("-t") */
};

/* Parse flags. */
#define VOXCODE_HAVE_RES 0x1
#define VOXCODE_HAVE_DURATION 0x2
#define VOXCODE_HAVE_BITRATE 0x4
#define VOXCODE_HAVE_SAMPLERATE 0x8
#define VOXCODE_HAVE_CHANNELS 0x10
#define VOXCODE_HAVE_FRAMERATE 0x20
#define VOXCODE_CHOSEN 0x1000

/* The state of one pass over ffmpeg's output. */
struct VoXCodeFFMPEGParse_t {
    int word1;
    int word2;
    IVoTranscodeEventSink *sink;
    const char *outputPath;
};

/* The conversion logic; the platform steps (start, kill, poll the child)
 * come from a subclass. */
class VoXCodeFFMPEG : public IVoTranscode, public IVoTranscodeImpl {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override;
    int read(void *buf, unsigned len) override;
    int write(const void *buf, unsigned len) override;
    int64_t seek(int64_t offset, int whence) override;
    int sync() override;
    int close() override;
    int64_t sendTo(IVoStream *dst, int64_t length) override;
    int getProperty(const char *name, char *buffer, int size) override;
    int chooseBestOption() override;
    int transcode(IVoTranscodeEventSink *sink, IVoStream *output) override;
    int cancel() override;
    votranscode_factory_fn getFactory() override;
    virtual ~VoXCodeFFMPEG();

    /* Takes the options (copied; the source, when it has no path, is
     * retained): 0, or BRERR_NOMEM when the type or the lock cannot be made.
     * A subclass is made by vo__make. */
    int init(const VoXCodeFFMPEGOptions_t *options, IVoStream *source);

    /* Read by the factory and the tests. */
    const char *sourcePath() const { return srcPath_; }
    const char *mimeType() const { return mime_; }
    const char *tempPath() const { return tmpPath_; }
    int outWidth() const { return outW_; }
    int outHeight() const { return outH_; }
    int cropped() const { return crop_; }
    /* The conversion's argument list (after chooseBestOption), for tests. */
    int buildArgs(char ***argv);
    static void freeArgs(char **argv);

protected:
    VoXCodeFFMPEG() = default;

    /* Starts ffmpeg with argv. With `out` NULL runs it to its end, logging
     * what it prints, and answers its exit status; else hands out the
     * stream of its standard error. An input stream is not supported (BRERR_UNSUPPORTED). */
    virtual int osForkFFMPEG(char **argv, IVoStream *in, IVoStream **out) = 0;
    virtual int osKillFFMPEG() = 0;
    /* BRERR_TIMEDOUT still running; 0 ended (status set); BRERR_CANCELED ended after a kill. */
    virtual int osWaitFFMPEG(int *status) = 0;

    brmutex_s *lock_ = nullptr;

private:
    int chooseLocked();
    int makeTempName();
    int findPrograms();
    int probeExternal();
    int probeFFMPEG();
    int scaleOutput();
    int doTranscodeFFMPEG(IVoTranscodeEventSink *sink);
    int readOutput(int kind, IVoStream *stream, VoXCodeFFMPEGParse_t *rec);
    int parseProbeLine(char *line);
    void parseInputFormat(const char *p);
    void parseStream(char *p);
    void parseVideoStream(char *v, const char *id);
    void parseResolution(const char *part);
    void parseFrameRate(const char *part);
    void parseAudioStream(char *au, const char *id);
    void parseDuration(const char *p);
    int parseProgressLine(char *line, VoXCodeFFMPEGParse_t *rec);
    void reportProgress(VoXCodeFFMPEGParse_t *rec);
    int forkFFMPEG(char **argv, IVoStream *in, IVoStream **out);
    int waitFFMPEG(int timeoutMs, int *status);
    int killFFMPEG();
    bool isCancelled();
    void removeTemp();

    char *srcPath_ = nullptr;
    char *mime_ = nullptr;
    int outW_ = 0, outH_ = 0;
    int crop_ = 0;
    VoRef<IVoStream> source_;
    VoRef<IVoStream> result_;
    VoRef<VoMap> probe_;
    unsigned flags_ = 0;
    int cropLeft_ = 0, cropTop_ = 0, cropRightExtra_ = 0, cropBottomExtra_ = 0;
    int srcW_ = 0, srcH_ = 0, duration_ = 0, bitrate_ = 0, targetBitrate_ = 0;
    char videoId_[24] = "", audioId_[24] = "";
    char container_[64] = "", vcodec_[64] = "", acodec_[64] = "";
    int frameRate_ = 0, sampleRate_ = 0, channels_ = 0;
    int wantW_ = 0, wantH_ = 0;
    char quality_[16] = "low";
    unsigned limit_ = 0;
    int lowres_ = 0;
    int64_t finalSize_ = 0;
    char *ffmpeg_ = nullptr, *preset_ = nullptr, *probeProg_ = nullptr;
    char *tmpPath_ = nullptr;
    int64_t lastProgress_ = 0;
    int secs_ = 0, secsFrac_ = 0;
    char *workDir_ = nullptr;
    int accel_ = 0;
    int cancelled_ = 0;
    int running_ = 0;
    int chosen_ = 0;
    int64_t lastData_ = 0;
};

/* Registry of transcoder factories (20 entries; full: BRERR_NOSPACE). */
#define VOTRANSCODE_FACTORIES 20
int votranscode__register(votranscode_factory_fn factory);
void votranscode__unregisterAll(void);
int VoXCodeFFMPEG__registerFactory(void);
int VoXCodeFFMPEG__factory(IVoTranscode **out, IVoTranscode *previous, VoXCodeRequest_t *request,
                           IVoStream *source);
/* Finds a conversion of `source` described by the two option lists; 0 with
 * a new transcoder, BRERR_NOENT when no factory takes it. The source's
 * position, when it can be read, is given back before the answer. */
int votranscode__findTranscode(IVoTranscode **out, IVoTranscode *previous, const char *srcOptions,
                               const char *dstOptions, IVoStream *source, int extra);

/* Runs the media probe `program` on `path` and parses its JSON output
 * (at most VOXCODE_PROBE_JSON_MAX bytes, read within VOXCODE_EXIT_WAIT_MS);
 * the child is killed when it has not ended VOXCODE_EXIT_WAIT_MS after its
 * output ended. 0 with the tree handed out, or the error (nothing handed out). */
int votranscode__runProbe(const char *tag, const char *program, const char *path, VoMap **out);

/* The fallback ffmpeg path (tests point it elsewhere); NULL restores
 * VOXCODE_FFMPEG_DEFAULT. */
void VoXCodeFFMPEG__setDefaultProgram(const char *path);

#endif
