/*
 * Checks the video format implementation that asks an external program for a creation date while
 * taking the cover from the MP4 itself, the parsing of that program's date text, and opening files
 * by type. The fixture sets global properties in a temporary file and clears the remembered
 * program before and after each test, and install links the fake program from the source tree into
 * the install directory. The fake reads FAKE_PROBE_MODE to choose its behaviour and writes the
 * arguments it got to the file named by FAKE_PROBE_ARGS. Videos are made with the ffmpeg command,
 * so those tests need it on the path.
 */
#include "media/vofmt_qbxcprobe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "core/brthread.h"
#include "core/voproperties.h"
#include "core/voproperties_posix.h"
#include "core/vostream_win32.h"
#include "media/votranscode_ffmpeg.h"
#include "tests/testutil.h"

namespace {

const std::string kMediaTests = std::string(QB_SOURCE_DIR) + "/tests/media/";

// What one probe run gives: the date text, whether a cover item exists and its MIME type.
struct Result {
    std::string date;
    std::string coverMime;
    bool cover = false;
};

class MediaProbe : public ::testing::Test {
protected:
    /* The probe's hang limit runs on this clock, which only a test moves:
     * a loaded machine's slow start of the program is never taken for a
     * hang (ctest's own time-out ends a real one). */
    FakeClock clock;
    TempDir dir;
    VoRef<VoProperties> props;
    std::string inst;

    void SetUp() override
    {
        // Properties live in a temporary conf file and are made global before any factory call, so
        // installdir is read from them.
        ASSERT_EQ(VoPropertiesPOSIX__new(props.out(), dir.file("t.conf").c_str(), 0, nullptr), 0);
        VoProperties__setGlobal(props.get());
        // Called here and in TearDown so a program found in one test does not carry into the next.
        VoFmtImplRARARazaz__resetProgram();
        inst = dir.file("inst");
        mkdir(inst.c_str(), 0700);
        setenv("FAKE_PROBE_ARGS", dir.file("args.txt").c_str(), 1);
    }
    void TearDown() override
    {
        VoFmtImplRARARazaz__resetProgram();
        VoProperties__setGlobal(nullptr);
        props.reset();
        unsetenv("FAKE_PROBE_MODE");
        unsetenv("FAKE_PROBE_ARGS");
    }
    // The program is linked under the name vara_probe; installdir may end in a slash, which
    // OffersItself checks resolves the same way.
    void install(bool trailingSlash = false)
    {
        symlink((kMediaTests + "fakeprobe.py").c_str(), (inst + "/vara_probe").c_str());
        ASSERT_EQ(props->setString("installdir", (inst + (trailingSlash ? "/" : "")).c_str()), 0);
    }
    // Only the name is filled in; the factory's status is returned so tests can compare it with
    // BRERR_INVAL.
    int create(const char *name)
    {
        VoFormatImplInfo_t info = {};
        info.name = const_cast<char *>(name);
        VoRef<IVoFormatImpl> impl;
        return VoFmtImplRARARazaz__factory()->create(&info, impl.out());
    }
    // Opens the file with the plain file stream, pumps a parser made for video/mp4 and copies out
    // the date and cover; the empty Result stands for any step that failed.
    Result parse(const std::string &path)
    {
        Result r;
        VoRef<VoStreamWin32> fs;
        EXPECT_EQ(VoStreamWin32__open(fs.out(), path.c_str(), VOSTREAM_READ), 0);
        if (!fs)
            return r;
        VoRef<IVoFormatParser> p;
        EXPECT_EQ(VoFmtParser__new(fs.get(), "video/mp4", p.out()), 0);
        if (!p)
            return r;
        p->pump();
        VoRef<VoMap> items;
        if (p->getItems(items.out()) == 0) {
            const char *d = items->getString("EXIF-DateTimeOriginal");
            if (d)
                r.date = d;
            VoRef<IVoObjWithMimeType> pic;
            // The cover counts only when the xze-tn item can be had as an object with a MIME type.
            if (items->getAs("xze-tn", VOTYPE_IID_IVOOBJWITHMIMETYPE, (void **)pic.out()) == 0) {
                r.cover = true;
                r.coverMime = pic->getMimeType();
            }
        }
        p->releaseStream();
        return r;
    }
    // Makes a one-second 64x48 H.264 test video; with a cover, a 32x32 JPEG frame is added as a
    // second video stream marked as the attached picture. Paths are single-quoted for the shell.
    std::string makeVideo(const char *name, bool withCover)
    {
        std::string out = dir.file(name);
        std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=duration=1:size=64x48:rate=5 ";
        if (withCover) {
            std::string cover = dir.file("cover.jpg");
            EXPECT_EQ(system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=32x32 -frames:v 1 '" +
                              cover + "'").c_str()),
                      0);
            cmd += "-i '" + cover + "' -map 0 -map 1 -c:v:0 libx264 -c:v:1 copy -disposition:v:1 attached_pic ";
        } else {
            cmd += "-c:v libx264 ";
        }
        cmd += "-f mp4 '" + out + "'";
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
        return out;
    }
};

TEST_F(MediaProbe, OffersItselfOnlyWithTheProgramAndAVideoName)
{
    // Before install, even a valid video name is refused.
    EXPECT_EQ(create("/v/a.mov"), BRERR_INVAL); /* not installed */
    install();
    // The extension check ignores case; .3gp and a name with no extension are refused.
    EXPECT_EQ(create("/v/a.MOV"), 0);
    EXPECT_EQ(create("/v/a.m4v"), 0);
    EXPECT_EQ(create("/v/a.3gp"), BRERR_INVAL);
    EXPECT_EQ(create("/v/mov"), BRERR_INVAL);
    VoFormatImplInfo_t info = {};
    VoRef<IVoFormatImpl> impl;
    // With no name at all the factory refuses too.
    EXPECT_EQ(VoFmtImplRARARazaz__factory()->create(&info, impl.out()), BRERR_INVAL); /* no path */
    EXPECT_STREQ(VoFmtImplRARARazaz__factory()->getName(), "RARARAZAZ");
    // Clears the found program so the install with a trailing slash is looked up again.
    VoFmtImplRARARazaz__resetProgram();
    install(true);
    EXPECT_EQ(create("/v/a.mp4"), 0);
}

TEST(MediaProbeDate, ZoneNumbers)
{
    struct {
        const char *text;
        int64_t ms;
    } cases[] = {
        {"2012-05-01T10:20:30-0500", 1335885630000LL},
        {"2012-05-01T10:20:30+0100", 1335864030000LL},
        {"2012-05-01T10:20:30+0530", 1335847830000LL},
        {"2012-05-01T10:20:30Z", -1},
        {"2012-05-01T10:20:30", -1},
        {"2012-13-01T10:20:30+0000", -1},
        {"2012-05-01T10:20:30+0099", -1},
        {"2012-05-01T10:20:30+9999", -1},
        {"garbage", -1},
        {"", -1},
    };
    // The -0500 and +0100 results differ by 21600000 ms, six hours; +0100 and +0530 by 16200000
    // ms, four and a half hours. A Z, a missing zone, month 13, minute 99 or hour 99 all give -1.
    for (auto &c : cases)
        EXPECT_EQ(VoFmtImplRARARazaz__parseDate(c.text), c.ms) << c.text;
}

TEST_F(MediaProbe, DateFromTheProgramAndCoverFromTheMp4)
{
    install();
    std::string plain = makeVideo("plain.mp4", false);
    std::string covered = makeVideo("-covered.mp4", true);
    setenv("FAKE_PROBE_MODE", "ok", 1);
    Result r = parse(plain);
    EXPECT_EQ(r.date, "1335885630000");
    // The plain video has no attached picture, so no cover item.
    EXPECT_FALSE(r.cover);
    setenv("FAKE_PROBE_MODE", "plus", 1);
    r = parse(covered);
    EXPECT_EQ(r.date, "1335864030000");
    EXPECT_TRUE(r.cover);
    EXPECT_EQ(r.coverMime, "image/jpeg");
    /* The program got the file name as one argument, as given. */
    std::ifstream a(dir.file("args.txt"));
    std::string arg;
    std::getline(a, arg);
    // The file name starts with the temporary directory's path, and the first line of args.txt
    // must be that name unchanged.
    EXPECT_EQ(arg, covered);
}

TEST_F(MediaProbe, BadOutputGivesNoDate)
{
    install();
    std::string v = makeVideo("v.mov", false);
    // Each mode's output is refused, and none of them may give a date.
    for (const char *mode : {"zulu", "malformed", "huge", "fail"}) {
        SCOPED_TRACE(mode);
        setenv("FAKE_PROBE_MODE", mode, 1);
        LogCapture log(BRLOG_INFO);
        Result r = parse(v);
        EXPECT_EQ(r.date, "");
        /* Bad output ends the probe at once, not through the hang limit. */
        EXPECT_FALSE(log.contains("Probe did not exit within"));
        if (std::string(mode) == "huge") {
            // 1048576 bytes is the output limit the log line names.
            EXPECT_TRUE(log.contains("Probe output larger than 1048576 bytes"));
        }
    }
}

TEST_F(MediaProbe, HangingProgramIsKilled)
{
    install();
    std::string v = makeVideo("v.mp4", false);
    setenv("FAKE_PROBE_MODE", "hang", 1);
    LogCapture log(BRLOG_INFO);
    std::atomic<bool> stop{false};
    // Moves the fake clock by 500 ms every 20 ms of real time, so the 10000 ms limit passes after
    // twenty ticks, about 0.4 s.
    std::thread ticker([&] {
        while (!stop) {
            clock.advance(500);
            usleep(20000);
        }
    });
    Result r = parse(v);
    // The ticker is stopped and joined before the checks, while clock is still alive.
    stop = true;
    ticker.join();
    EXPECT_EQ(r.date, "");
    EXPECT_TRUE(log.contains("Probe did not exit within 10000 ms, killing it"));
}

TEST_F(MediaProbe, RelativeNameLikeAnOptionIsPassedAsAPath)
{
    install();
    std::string v = makeVideo("-v.mp4", false);
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The file is named relative to the temporary directory, where the program is run.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    setenv("FAKE_PROBE_MODE", "ok", 1);
    Result r = parse("-v.mp4");
    // EXPECT rather than ASSERT, so the old directory is restored before any later check can end
    // the test.
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_EQ(r.date, "1335885630000");
    std::ifstream a(dir.file("args.txt"));
    std::string arg;
    std::getline(a, arg);
    // The name gets a ./ prefix, so a name starting with a dash reaches the program as a path.
    EXPECT_EQ(arg, "./-v.mp4");
}

TEST_F(MediaProbe, OpenByType)
{
    std::string f = dir.file("a.mp4");
    std::ofstream(f) << "data";
    VoRef<IVoStream> s;
    // A type past VOFILE_TYPE_VIDEO gives BRERR_UNSPECIFIED.
    EXPECT_EQ(vofile__openByType(s.out(), f.c_str(), VOFILE_TYPE_VIDEO + 4, VOSTREAM_READ, "a.mp4"),
              BRERR_UNSPECIFIED);
    EXPECT_EQ(vofile__openByTypeBasename(s.out(), dir.file("missing.mp4").c_str(), VOFILE_TYPE_PLAIN, VOSTREAM_READ),
              BRERR_NOENT);
    ASSERT_EQ(vofile__openByTypeBasename(s.out(), f.c_str(), VOFILE_TYPE_PLAIN, VOSTREAM_READ), 0);
    char buf[8];
    // A plain open yields the four bytes written above.
    EXPECT_EQ(s->read(buf, sizeof(buf)), 4);
    s.reset();
    /* No transcoder factory is registered: conversions are not found. */
    votranscode__unregisterAll();
    EXPECT_EQ(vofile__openByTypeBasename(s.out(), f.c_str(), VOFILE_TYPE_THUMBNAIL, VOSTREAM_READ), BRERR_NOENT);
    EXPECT_EQ(vofile__openByTypeBasename(s.out(), f.c_str(), VOFILE_TYPE_VIDEO, VOSTREAM_READ), BRERR_NOENT);
    /* With the ffmpeg factory, an MP4 conversion is handed out unstarted. */
    ASSERT_EQ(VoXCodeFFMPEG__registerFactory(), 0);
    ASSERT_EQ(vofile__openByTypeBasename(s.out(), f.c_str(), VOFILE_TYPE_VIDEO, VOSTREAM_READ), 0);
    // The stream exists, but reading before the conversion starts gives BRERR_BUSY.
    EXPECT_EQ(s->read(buf, sizeof(buf)), BRERR_BUSY);
    s.reset();
    // Unregistered again so the ffmpeg factory does not reach later tests.
    votranscode__unregisterAll();
}

} // namespace
