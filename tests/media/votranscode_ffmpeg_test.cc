/*
 * Runs the ffmpeg-backed transcoder end to end. Fixtures give each test a temporary directory, a
 * private properties store made global, and short clips made by the real ffmpeg. Transcoders are
 * built through VoXCodeFFMPEGWin32__new and checked three ways: through the argument list
 * buildArgs produces, the voxc-prefixed files left in the work or data directory, and the
 * converted stream. Some tests link a script as ffmpeg into the configured installdir and pass it
 * a report file through FAKE_FFMPEG_REPORT, so the arguments chooseBestOption picks can be
 * compared with exact lists. A named pipe that stops half-way makes the cancel and stall paths
 * repeatable.
 */
#include "media/votranscode_ffmpeg.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/brthread.h"
#include "core/voproperties.h"
#include "core/voproperties_posix.h"
#include "core/vostream_win32.h"
#include "media/votranscode_ffmpeg_win32.h"
#include "tests/testutil.h"

namespace {

// Prefix for the helper scripts; it ends in a slash so a script name can be appended directly.
const std::string kMediaTests = std::string(QB_SOURCE_DIR) + "/tests/media/";

int sh(const std::string &cmd)
{
    // Returns system()'s raw status, so only 0 means success; the command goes through the shell,
    // which is why callers wrap paths in single quotes.
    return system(cmd.c_str());
}

std::string capture(const std::string &cmd)
{
    std::string out;
    // Collects the command's whole standard output. A failed popen gives an empty string, which
    // the later find checks then report as a mismatch, and the exit status is dropped.
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::vector<std::string> listDir(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    // Names starting with a dot are skipped, which drops . and .. as well as hidden files.
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

// The tests use this count of voxc-prefixed entries to prove that a transcoder leaves exactly the
// files expected, or none.
int countVoxc(const std::string &dir)
{
    int n = 0;
    for (auto &s : listDir(dir))
        if (s.rfind("voxc", 0) == 0)
            n++;
    return n;
}

/* Top-level box types of an MP4 file, in order. */
std::vector<std::string> topBoxes(const std::string &path)
{
    std::vector<std::string> types;
    std::ifstream f(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t pos = 0;
    while (pos + 8 <= data.size()) {
        const unsigned char *b = (const unsigned char *)data.data() + pos;
        // Each box starts with a 4-byte big-endian size and a 4-byte type; bytes 00 00 00 20
        // followed by ftyp give a 32-byte box, so the next header is read at pos+32.
        uint64_t size = ((uint64_t)b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
        types.push_back(data.substr(pos + 4, 4));
        // A size of 1 means the real size is the 64-bit big-endian value after the type, and that
        // value includes the 16-byte header.
        if (size == 1 && pos + 16 <= data.size()) {
            size = 0;
            for (int i = 8; i < 16; i++)
                size = (size << 8) | b[i];
        }
        // A size of 0 (box runs to end of file) or a corrupt size below the header length ends the
        // walk, because pos would otherwise never advance.
        if (size < 8)
            break;
        pos += size;
    }
    return types;
}

// Returns -1 when absent, so the ASSERT_GE(..., 0) checks double as presence checks.
int indexOf(const std::vector<std::string> &v, const char *s)
{
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] == s)
            return (int)i;
    return -1;
}

// Counts each callback. progress checks that word1 and word2 are 1 and returns stopWith, so
// setting stopWith nonzero asks the conversion to stop from inside the callback. The counters are
// atomic because transcode may run on another thread.
struct Sink : IVoTranscodeEventSink {
    std::atomic<int> starts{0}, progresses{0}, successes{0}, failures{0};
    // -1 means no progress report has arrived yet.
    std::atomic<int> lastTotal{-1}, lastDone{-1};
    int stopWith = 0;
    int started(IVoTranscode *) override { return ++starts, 0; }
    int progress(IVoTranscode *, VoXCodeProgress_t *p) override
    {
        EXPECT_EQ(p->word1, 1);
        EXPECT_EQ(p->word2, 1);
        lastTotal = p->total;
        lastDone = p->done;
        progresses++;
        return stopWith;
    }
    int succeeded(IVoTranscode *) override { return ++successes, 0; }
    int failed(IVoTranscode *) override { return ++failures, 0; }
};

class Transcode : public ::testing::Test {
protected:
    TempDir dir;
    VoRef<VoProperties> props;

    void SetUp() override
    {
        // Writing to a pipe whose reader has gone, such as a killed ffmpeg or a closed fifo, would
        // otherwise end the whole test process.
        signal(SIGPIPE, SIG_IGN);
        // Each test gets its own configuration file inside its temporary directory, so installdir
        // and datadir settings never leak between tests.
        ASSERT_EQ(VoPropertiesPOSIX__new(props.out(), dir.file("t.conf").c_str(), 0, nullptr), 0);
        VoProperties__setGlobal(props.get());
        // Clears any program override in both SetUp and TearDown, so the bad path set by
        // MissingFfmpegIsACleanError reaches no other test.
        VoXCodeFFMPEG__setDefaultProgram(nullptr);
    }
    void TearDown() override
    {
        VoProperties__setGlobal(nullptr);
        props.reset();
        VoXCodeFFMPEG__setDefaultProgram(nullptr);
        unsetenv("FAKE_PROBE_MODE");
        unsetenv("FAKE_FFMPEG_REPORT");
    }
    /* A one-second clip with sound, made by ffmpeg itself. */
    std::string makeSource(const char *name, const char *codecArgs)
    {
        std::string out = dir.file(name);
        // lavfi makes a 64x48 test pattern at 5 fps plus a sine tone, and -shortest cuts both at
        // one second. codecArgs picks the container and codecs. The quoted output lets names such
        // as -i.avi pass through the shell intact.
        std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=duration=1:size=64x48:rate=5 "
                          "-f lavfi -i sine=duration=1 -shortest " +
                          std::string(codecArgs) + " '" + out + "'";
        EXPECT_EQ(sh(cmd), 0) << cmd;
        return out;
    }
    VoRef<IVoTranscode> make(const char *mime, int w, int h, int crop, const std::string &src,
                       const char *quality = nullptr)
    {
        VoXCodeFFMPEGOptions_t o = {};
        o.mimeType = mime;
        o.width = w;
        o.height = h;
        o.crop = crop;
        o.quality = quality;
        o.sourcePath = src.c_str();
        std::string work = dir.path();
        o.workDir = work.c_str();
        VoRef<IVoTranscode> x;
        EXPECT_EQ(VoXCodeFFMPEGWin32__new(x.out(), &o, nullptr), 0);
        return x;
    }
    std::vector<std::string> args(const VoRef<IVoTranscode> &x)
    {
        std::vector<std::string> v;
        char **argv = nullptr;
        // buildArgs fills a null-terminated argv whose first entry is the program; skipping it
        // keeps the lists independent of which ffmpeg was found. The last entry is the output
        // path, which callers handle themselves. A negative result gives an empty vector.
        if (static_cast<VoXCodeFFMPEG *>(x.get())->buildArgs(&argv) < 0)
            return v;
        for (char **a = argv + 1; *a; a++)
            v.push_back(*a);
        VoXCodeFFMPEG::freeArgs(argv);
        return v;
    }
    std::string installDir()
    {
        // Points installdir at a fresh directory, where tests link an ffmpeg and place preset
        // files.
        std::string d = dir.file("inst");
        mkdir(d.c_str(), 0700);
        EXPECT_EQ(props->setString("installdir", d.c_str()), 0);
        return d;
    }
};

std::string readAllFrom(IVoStream *s)
{
    std::string out;
    char buf[8192];
    int n;
    // Reads until the stream returns 0 or an error, so an error looks the same as the end.
    while ((n = s->read(buf, sizeof(buf))) > 0)
        out.append(buf, n);
    return out;
}

TEST_F(Transcode, VideoToFastStartMp4WithProgress)
{
    std::string src = makeSource("src.avi", "-c:v mjpeg -c:a pcm_s16le");
    VoRef<IVoTranscode> x = make("video/mp4", 0, 0, 0, src);
    Sink sink;
    // A null output stream leaves the result in the transcoder's own voxc file, which the stream
    // calls below then read.
    ASSERT_EQ(x->transcode(&sink, nullptr), 0);
    EXPECT_EQ(sink.starts, 1);
    EXPECT_EQ(sink.successes, 1);
    EXPECT_EQ(sink.failures, 0);
    EXPECT_GE(sink.progresses, 1);
    // The total reported for the one-second clip is 1.
    EXPECT_EQ(sink.lastTotal, 1);
    char buf[256];
    ASSERT_EQ(x->getProperty("width", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "64");
    ASSERT_EQ(x->getProperty("height", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "48");
    ASSERT_EQ(x->getProperty("mimetype", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "video/mp4");
    ASSERT_EQ(x->getProperty("url", buf, sizeof(buf)), 0);
    std::string url = buf;
    EXPECT_EQ(url.rfind(dir.path() + "/voxc", 0), 0u);
    struct stat st;
    ASSERT_EQ(stat(url.c_str(), &st), 0);
    // The converted file must be readable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(x->getProperty("size", buf, sizeof(buf)), 0);
    EXPECT_EQ(atoll(buf), (long long)st.st_size);
    /* The renamed companion is gone once the rewrite succeeded. */
    EXPECT_EQ(countVoxc(dir.path()), 1);

    /* The stream gives the converted file: H.264 with the index first. */
    std::string data = readAllFrom(x.get());
    // The stream gives exactly the bytes of the file named by url.
    EXPECT_EQ((off_t)data.size(), st.st_size);
    std::string copy = dir.file("out.mp4");
    std::ofstream(copy, std::ios::binary) << data;
    auto boxes = topBoxes(copy);
    ASSERT_GE(indexOf(boxes, "moov"), 0);
    ASSERT_GE(indexOf(boxes, "mdat"), 0);
    // moov before mdat is the fast-start layout, so a player can start before the whole file has
    // arrived.
    EXPECT_LT(indexOf(boxes, "moov"), indexOf(boxes, "mdat"));
    std::string probe = capture("ffprobe -v error -print_format json -show_streams '" + copy + "'");
    EXPECT_NE(probe.find("\"codec_name\": \"h264\""), std::string::npos) << probe;
    EXPECT_NE(probe.find("\"codec_type\": \"audio\""), std::string::npos) << probe;
    EXPECT_NE(probe.find("\"width\": 64"), std::string::npos) << probe;

    EXPECT_EQ(x->close(), 0);
    // close deletes the converted file, leaving no voxc entry.
    EXPECT_EQ(countVoxc(dir.path()), 0);
}

TEST_F(Transcode, CroppedThumbnailFromANameThatLooksLikeAnOption)
{
    makeSource("-i.avi", "-c:v mjpeg -c:a pcm_s16le");
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The source is named relatively, so the test runs from the temporary directory and restores
    // cwd before any ASSERT can return early.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    VoRef<IVoTranscode> x = make("image/jpeg", 32, 32, 1, "-i.avi");
    VoRef<VoStreamWin32> out;
    std::string thumb = dir.file("thumb.jpg");
    ASSERT_EQ(VoStreamWin32__open(out.out(), thumb.c_str(), VOSTREAM_WRITE | VOSTREAM_CREAT), 0);
    int rc = x->transcode(nullptr, out.get());
    EXPECT_EQ(chdir(cwd), 0);
    ASSERT_EQ(rc, 0);
    out.reset();
    // file: keeps -i.avi from being read as an option. To make the 64x48 frame square, 16 columns
    // are cut (64-48), 8 from each side, and the 48x48 result is scaled to 32x32.
    std::vector<std::string> want = {"-y", "-i", "file:-i.avi", "-f", "mjpeg", "-an", "-r", "1", "-vframes",
                                     "1", "-vf", "crop=iw-16:ih-0:8:0", "-s", "32x32"};
    auto got = args(x);
    // The extra entry is the output path after the listed arguments.
    ASSERT_EQ(got.size(), want.size() + 1);
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(got[i], want[i]) << i;
    std::string probe = capture("ffprobe -v error -print_format json -show_streams '" + thumb + "'");
    EXPECT_NE(probe.find("\"codec_name\": \"mjpeg\""), std::string::npos) << probe;
    EXPECT_NE(probe.find("\"width\": 32"), std::string::npos) << probe;
    EXPECT_NE(probe.find("\"height\": 32"), std::string::npos) << probe;
    x.reset();
    EXPECT_EQ(countVoxc(dir.path()), 0); /* released without close: nothing left */
}

/* ffmpeg's report on an input (older and current wording) decides the
 * arguments; a stand-in ffmpeg prints the report. */
struct ArgCase {
    const char *name;
    const char *report;
    const char *mime;
    int w, h, crop;
    const char *quality;
    std::vector<std::string> want; /* between the program and the output */
};

// Older wording with dotted stream ids, 1920x1080 stereo, lasting 60 seconds.
const char *kHD =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mov':\n"
    "  Duration: 00:01:00.00, start: 0.000000, bitrate: 8000 kb/s\n"
    "    Stream #0.0(eng): Video: h264, yuv420p, 1920x1080 [PAR 1:1 DAR 16:9], 29.97 tbr, 29.97 tbn\n"
    "    Stream #0.1(eng): Audio: aac, 48000 Hz, stereo, s16\n";
// Current wording with bracketed stream ids, a portrait 1080x1920 frame and mono audio.
const char *kPortrait =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mov':\n"
    "  Duration: 00:01:00.00, start: 0.000000, bitrate: 8000 kb/s\n"
    "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709, progressive), "
    "1080x1920 [SAR 1:1 DAR 9:16], 7900 kb/s, 30 fps, 30 tbr, 90k tbn (default)\n"
    "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, 96 kb/s\n";
// MJPEG only, 1280x960 at 59.94 fps, with no audio stream.
const char *kMjpeg =
    "Input #0, avi, from 'a.avi':\n"
    "  Duration: 00:00:10.00, start: 0.000000, bitrate: 20000 kb/s\n"
    "  Stream #0:0: Video: mjpeg (Baseline) (MJPG / 0x47504A4D), yuvj422p(pc, bt470bg/unknown/unknown), "
    "1280x960, 59.94 fps, 59.94 tbr, 59.94 tbn\n";
// A 300 kb/s source with 22050 Hz mono audio.
const char *kLowRate =
    "Input #0, avi, from 'a.avi':\n"
    "  Duration: 00:00:10.00, start: 0.000000, bitrate: 300 kb/s\n"
    "  Stream #0:0: Video: mpeg4, yuv420p, 320x240, 50 tbr\n"
    "  Stream #0:1: Audio: mp3, 22050 Hz, 1 channels, s16p\n";

TEST_F(Transcode, ArgumentsFromFfmpegReport)
{
    std::string inst = installDir();
    // Every ffmpeg run in this test is the linked script, which prints the report named by
    // FAKE_FFMPEG_REPORT.
    ASSERT_EQ(symlink((kMediaTests + "fakeffmpeg.py").c_str(), (inst + "/ffmpeg").c_str()), 0);
    // The preset file's name carries the quality, so only the case asking for medium gets -fpre.
    std::ofstream(inst + "/xze.medium.ffpreset") << "preset=ultrafast\n";
    std::string preset = inst + "/xze.medium.ffpreset";
    // 1920x1080 into a 480 box keeps 16:9 as 480x270. The square crops cut 1920-1080=840 pixels
    // with a 420 offset, across or down. Portrait with no size still gives 270x480. The MJPEG case
    // decodes at quarter size (-lowres 2, so 320x240) and halves 59.94 fps. The low-rate case gets
    // no -b and no -s.
    std::vector<ArgCase> cases = {
        {"hd-mp4", kHD, "video/mp4", 480, 480, 0, "medium",
         {"-y", "-i", "file:SRC", "-f", "mp4", "-vcodec", "libx264", "-fpre", preset, "-b", "384000", "-ar",
          "44100", "-ac", "2", "-s", "480x270"}},
        {"hd-thumb", kHD, "image/jpeg", 160, 160, 1, nullptr,
         {"-y", "-i", "file:SRC", "-f", "mjpeg", "-an", "-r", "1", "-vframes", "1", "-vf", "crop=iw-840:ih-0:420:0",
          "-s", "160x160"}},
        {"portrait-thumb", kPortrait, "image/jpeg", 160, 160, 1, nullptr,
         {"-y", "-i", "file:SRC", "-f", "mjpeg", "-an", "-r", "1", "-vframes", "1", "-vf", "crop=iw-0:ih-840:0:420",
          "-s", "160x160"}},
        {"portrait-mp4", kPortrait, "video/mp4", 0, 0, 0, nullptr,
         {"-y", "-i", "file:SRC", "-f", "mp4", "-vcodec", "libx264", "-b", "384000", "-ar", "44100", "-ac",
          "1", "-s", "270x480"}},
        {"mjpeg-lowres", kMjpeg, "video/mp4", 0, 0, 0, nullptr,
         {"-y", "-lowres", "2", "-i", "file:SRC", "-f", "mp4", "-vcodec", "libx264", "-b", "384000", "-r", "29.97",
          "-ar", "44100", "-s", "320x240"}},
        {"low-rate", kLowRate, "video/mp4", 0, 0, 0, nullptr,
         {"-y", "-i", "file:SRC", "-f", "mp4", "-vcodec", "libx264", "-ar", "22050", "-ac", "1"}},
    };
    std::string src = dir.file("a.mov");
    // The source only has to exist; its description comes from the report.
    std::ofstream(src) << "x";
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string report = dir.file(std::string(c.name) + ".txt");
        std::ofstream(report) << c.report;
        setenv("FAKE_FFMPEG_REPORT", report.c_str(), 1);
        VoRef<IVoTranscode> x = make(c.mime, c.w, c.h, c.crop, src, c.quality);
        ASSERT_EQ(x->chooseBestOption(), 0);
        auto got = args(x);
        ASSERT_FALSE(got.empty());
        std::string output = got.back();
        got.pop_back();
        // The output is written as file: plus a voxc path in the work directory, and its random
        // part is why it is checked apart from the list.
        EXPECT_EQ(output.rfind("file:" + dir.path() + "/voxc", 0), 0u) << output;
        // Replaces the placeholder, because the source's full path is only known at run time.
        for (auto &w : c.want)
            if (w == "file:SRC")
                w = "file:" + src;
        EXPECT_EQ(got, c.want);
    }
    /* The size estimate before the conversion: duration x target / 8. */
    setenv("FAKE_FFMPEG_REPORT", dir.file("hd-mp4.txt").c_str(), 1);
    VoRef<IVoTranscode> x = make("video/mp4", 480, 480, 0, src, "medium");
    char buf[64];
    ASSERT_EQ(x->chooseBestOption(), 0);
    ASSERT_EQ(x->getProperty("size", buf, sizeof(buf)), 0);
    // 60 seconds x 384000 bit/s / 8 = 2880000 bytes, taken from the duration and bit rate chosen
    // before any conversion.
    EXPECT_STREQ(buf, "2880000");
    // The url exists only after a successful conversion; before that the property is AGAIN, not
    // missing.
    EXPECT_EQ(x->getProperty("url", buf, sizeof(buf)), BRERR_AGAIN);
    x.reset();
    // Dropping the last reference removes the temporary file that chooseBestOption created.
    EXPECT_EQ(countVoxc(dir.path()), 0);
}

TEST_F(Transcode, TemporaryFileInDatadirIsPrivateAndGoesWithTheObject)
{
    std::string inst = installDir();
    ASSERT_EQ(symlink((kMediaTests + "fakeffmpeg.py").c_str(), (inst + "/ffmpeg").c_str()), 0);
    std::string report = dir.file("r.txt");
    std::ofstream(report) << kHD;
    setenv("FAKE_FFMPEG_REPORT", report.c_str(), 1);
    std::string data = dir.file("data");
    mkdir(data.c_str(), 0700);
    // With datadir set and no workDir in the options, the temporary file is expected under
    // datadir.
    ASSERT_EQ(props->setString("datadir", data.c_str()), 0);
    VoXCodeFFMPEGOptions_t o = {};
    o.mimeType = "image/jpeg";
    std::string src = dir.file("a.mov");
    o.sourcePath = src.c_str();
    VoRef<IVoTranscode> x;
    ASSERT_EQ(VoXCodeFFMPEGWin32__new(x.out(), &o, nullptr), 0);
    ASSERT_EQ(x->chooseBestOption(), 0);
    EXPECT_EQ(x->chooseBestOption(), 0); /* cached: no second temporary file */
    std::string tmp = static_cast<VoXCodeFFMPEG *>(x.get())->tempPath();
    EXPECT_EQ(tmp.rfind(data + "/voxc", 0), 0u) << tmp;
    struct stat st;
    ASSERT_EQ(stat(tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(countVoxc(data), 1);
    x.reset();
    EXPECT_EQ(countVoxc(data), 0);
}

TEST_F(Transcode, TodaysFfmpegAcceptsThePresetAndBitRateOptions)
{
    /* -fpre, -b and -lowres as the argument list uses them, on the real
     * program: the MJPEG source takes the decode-scale path. */
    std::string src = makeSource("src.avi", "-c:v mjpeg -c:a pcm_s16le");
    std::string inst = installDir();
    // The real program must accept -fpre, -b and -lowres, or transcode fails and the first
    // assertion catches it.
    ASSERT_EQ(symlink("/usr/bin/ffmpeg", (inst + "/ffmpeg").c_str()), 0);
    // Named for the quality high passed to make below.
    std::ofstream(inst + "/xze.high.ffpreset") << "preset=ultrafast\n";
    EXPECT_EQ(props->setString("accelmpeg", "1"), 0);
    VoRef<IVoTranscode> x = make("video/mp4", 0, 0, 0, src, "high");
    ASSERT_EQ(x->transcode(nullptr, nullptr), 0);
    auto got = args(x);
    EXPECT_NE(std::find(got.begin(), got.end(), "-fpre"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "-b"), got.end());
}

TEST_F(Transcode, MissingFfmpegIsACleanError)
{
    VoXCodeFFMPEG__setDefaultProgram("/nonexistent/ffmpeg");
    installDir(); /* empty: no ffmpeg there either */
    std::string src = dir.file("a.mov");
    VoRef<IVoTranscode> x = make("video/mp4", 0, 0, 0, src);
    Sink sink;
    // The program is not found before starting, so the sink sees one failure and no start, and no
    // temporary file is left.
    EXPECT_EQ(x->transcode(&sink, nullptr), BRERR_NOENT);
    EXPECT_EQ(sink.failures, 1);
    EXPECT_EQ(sink.starts, 0);
    EXPECT_EQ(countVoxc(dir.path()), 0);
    char b[8];
    // Reads and seeks report BUSY while there is no converted output. Writes and sync are INVAL,
    // since the transcoder is only a source of data.
    EXPECT_EQ(x->read(b, sizeof(b)), BRERR_BUSY);
    EXPECT_EQ(x->seek(0, VOSTREAM_SEEK_SET), BRERR_BUSY);
    EXPECT_EQ(x->write(b, 1), BRERR_INVAL);
    EXPECT_EQ(x->sync(), BRERR_INVAL);
    // An unknown property is NOENT, while a known one with no value yet is AGAIN.
    EXPECT_EQ(x->getProperty("nope", b, sizeof(b)), BRERR_NOENT);
    EXPECT_EQ(x->getProperty("width", b, sizeof(b)), BRERR_AGAIN);
    VoRef<IVoTranscodeImpl> impl;
    // An unknown interface id is refused with NOENT, and the implementation interface reports the
    // FFMPEG factory.
    EXPECT_EQ(impl.query(x.get(), 0x10000099), BRERR_NOENT);
    ASSERT_EQ(impl.query(x.get(), VOTYPE_IID_IVOTRANSCODEIMPL), 0);
    EXPECT_EQ(impl->getFactory(), &VoXCodeFFMPEG__factory);
}

/* A source fed through a named pipe that stops half-way: ffmpeg waits on
 * it, as it would on a stalled network share. The probe stand-in describes
 * the source, so only the conversion opens the pipe. */
class StalledSource : public Transcode {
protected:
    std::string fifo;
    std::string srcData;
    std::thread writer;
    std::atomic<bool> halfWritten{false};
    std::atomic<bool> release{false};
    // The write end of the fifo, published for drained's FIONREAD check.
    std::atomic<int> writeEnd{-1};

    void start()
    {
        // An MPEG transport stream can be read in order from a pipe without seeking, so ffmpeg
        // starts converting from the half it gets.
        std::string src = makeSource("src.ts", "-r 25 -c:v mpeg1video -c:a mp2 -f mpegts");
        std::ifstream f(src, std::ios::binary);
        srcData.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        fifo = dir.file("stalled.ts");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::string inst = installDir();
        ASSERT_EQ(symlink("/usr/bin/ffmpeg", (inst + "/ffmpeg").c_str()), 0);
        ASSERT_EQ(symlink((kMediaTests + "fakeprobe.py").c_str(), (inst + "/vara_probe").c_str()), 0);
        // Lets the probe step succeed from the script's output without opening the fifo, which
        // only the conversion may open.
        setenv("FAKE_PROBE_MODE", "ok", 1);
        writer = std::thread([this] {
            // Opening the write end blocks until a reader, ffmpeg here, opens the fifo.
            int fd = open(fifo.c_str(), O_WRONLY);
            if (fd < 0)
                return;
            size_t half = srcData.size() / 2;
            ssize_t w = ::write(fd, srcData.data(), half);
            (void)w;
            // writeEnd is stored before halfWritten turns true, so drained never calls ioctl on
            // the -1 placeholder.
            writeEnd = fd;
            halfWritten = true;
            // The write end stays open, so ffmpeg keeps waiting for more data instead of seeing
            // end of file.
            while (!release)
                usleep(10000);
            ::close(fd);
        });
    }
    void TearDown() override
    {
        // release is set first, so a writer past its open returns at once once join is reached.
        release = true;
        if (writer.joinable()) {
            /* Unblocks a writer still waiting for a reader. */
            int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            writer.join();
            if (fd >= 0)
                ::close(fd);
        }
        Transcode::TearDown();
    }
    /* True once ffmpeg has taken the half written and waits for more. */
    bool drained()
    {
        int queued = -1;
        // FIONREAD on the write end reports bytes still queued in the pipe; 0 after the half write
        // means the reader has taken everything.
        return halfWritten && ioctl(writeEnd, FIONREAD, &queued) == 0 && queued == 0;
    }
    void waitHalf() { ASSERT_TRUE(waitUntil([&] { return drained(); })); }
};

TEST_F(StalledSource, CancelKillsFfmpegAndRemovesThePartialOutput)
{
    start();
    VoRef<IVoTranscode> x = make("video/mp4", 0, 0, 0, fifo);
    Sink sink;
    // 1 marks that transcode has not returned yet.
    std::atomic<int> rc{1};
    std::thread t([&] { rc = x->transcode(&sink, nullptr); });
    waitHalf();
    // Cancel comes only after ffmpeg has drained the half and is blocked on the pipe.
    EXPECT_EQ(x->cancel(), 0);
    /* The conversion ends on the cancel, not on the source's end. */
    bool ended = waitUntil([&] { return rc.load() != 1; });
    // The writer is released only after the wait, so the source cannot end the conversion first.
    release = true;
    t.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(rc, BRERR_CANCELED);
    EXPECT_EQ(sink.starts, 1);
    EXPECT_EQ(sink.failures, 1);
    EXPECT_EQ(sink.successes, 0);
    EXPECT_EQ(countVoxc(dir.path()), 0);
    /* Cancelled for good. */
    EXPECT_EQ(x->transcode(nullptr, nullptr), BRERR_CANCELED);
}

TEST_F(Transcode, SinkStopEndsTheConversion)
{
    std::string src = makeSource("src.avi", "-c:v mjpeg -c:a pcm_s16le");
    VoRef<IVoTranscode> x = make("video/mp4", 0, 0, 0, src);
    struct StopSink : Sink {
        std::atomic<bool> going{false};
        // going turns true only once conversion starts, so the ticker advances the clock only
        // during conversion.
        int started(IVoTranscode *t) override
        {
            going = true;
            return Sink::started(t);
        }
    } sink;
    // progress returns this value, so the first progress report ends the conversion with CANCELED
    // and a failed callback.
    sink.stopWith = BRERR_CANCELED;
    FakeClock clock;
    std::atomic<bool> stop{false};
    /* Once converting, time runs fast enough that every progress line is
     * reported, yet far from the 600-second stall limit. */
    std::thread ticker([&] {
        while (!sink.going && !stop)
            usleep(1000);
        while (!stop) {
            // Small steps every 20 ms keep the total advance during a one-second clip far below
            // the 600-second limit.
            clock.advance(1100);
            usleep(20000);
        }
    });
    int rc = x->transcode(&sink, nullptr);
    stop = true;
    ticker.join();
    EXPECT_EQ(rc, BRERR_CANCELED);
    EXPECT_GE(sink.progresses, 1);
    EXPECT_EQ(sink.failures, 1);
    EXPECT_EQ(countVoxc(dir.path()), 0);
}

TEST_F(StalledSource, NothingFromFfmpegFor600sIsAFailure)
{
    start();
    VoRef<IVoTranscode> x = make("video/mp4", 0, 0, 0, fifo);
    FakeClock clock;
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        // The clock only jumps once ffmpeg is blocked on the half-written pipe, so the timeout
        // measures silence from ffmpeg and not the startup.
        while (!drained() && !stop)
            usleep(1000);
        while (!stop) {
            // Large steps pass the 600-second limit within a few hundred real milliseconds.
            clock.advance(10000);
            usleep(5000);
        }
    });
    int rc = x->transcode(nullptr, nullptr);
    stop = true;
    ticker.join();
    // A stall is reported as FAULT, unlike the CANCELED that a cancel gives, and the partial
    // output is removed.
    EXPECT_EQ(rc, BRERR_FAULT);
    EXPECT_EQ(countVoxc(dir.path()), 0);
}

TEST(TranscodeRegistry, FinderAndFactory)
{
    TempDir dir;
    // Starts from an empty registry, so the first lookup below must fail with NOENT.
    votranscode__unregisterAll();
    VoRef<IVoTranscode> x;
    // Key=value elements separated by NULs; the literal's own terminating NUL adds a second one,
    // which ends the list.
    const char dst[] = "mimetype=image/jpeg\0width=160\0height=160\0crop=1\0";
    EXPECT_EQ(votranscode__findTranscode(x.out(), nullptr, "url=/x/a.mp4\0", dst, nullptr, 0), BRERR_NOENT);
    ASSERT_EQ(VoXCodeFFMPEG__registerFactory(), 0);
    ASSERT_EQ(votranscode__findTranscode(x.out(), nullptr, "url=/x/a.mp4\0duration=5\0", dst, nullptr, 0), 0);
    auto *xc = static_cast<VoXCodeFFMPEG *>(x.get());
    EXPECT_STREQ(xc->mimeType(), "image/jpeg");
    EXPECT_STREQ(xc->sourcePath(), "/x/a.mp4");
    EXPECT_EQ(xc->cropped(), 1);
    x.reset();
    /* Not a video, an unknown destination element, a bad type. */
    EXPECT_EQ(votranscode__findTranscode(x.out(), nullptr, "url=/x/a.jpg\0", dst, nullptr, 0), BRERR_NOENT);
    EXPECT_EQ(votranscode__findTranscode(x.out(), nullptr, "mimetype=video/mp4\0",
                                         "mimetype=video/mp4\0bogus=1\0", nullptr, 0), BRERR_NOENT);
    EXPECT_EQ(votranscode__findTranscode(x.out(), nullptr, "mimetype=video/mp4\0", "mimetype=image/gif\0", nullptr, 0),
              BRERR_NOENT);
    EXPECT_EQ(x.get(), nullptr);
    // One slot is already used, so this fills the remaining VOTRANSCODE_FACTORIES-1 slots and the
    // next registration finds no space.
    for (int i = 1; i < VOTRANSCODE_FACTORIES; i++)
        ASSERT_EQ(VoXCodeFFMPEG__registerFactory(), 0);
    EXPECT_EQ(VoXCodeFFMPEG__registerFactory(), BRERR_NOSPACE);
    // Empties the registry again so later tests are not affected by these entries.
    votranscode__unregisterAll();
}

} // namespace
