/* The external media probe and the opening of files by type (see the
 * header). */
#include "media/vofmt_qbxcprobe.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>

#include "core/brfile.h"
#include "core/brlog.h"
#include "core/brthread.h"
#include "core/brutil.h"
#include "core/voproperties.h"
#include "core/vostream_win32.h"
#include "media/vofmt_aac.h"
#include "media/votranscode_ffmpeg.h"

// TAG names the log source for the probe code; vofile__openByType redefines it as "VOFILE", and
// that redefinition holds to the end of the file, so every function after it logs under "VOFILE".
#define TAG "QBXCPR"

namespace {

/* The program path, found once and shared by every parser of the process;
 * guarded by g_lock. */
char *g_program;
// g_lock guards g_program for both findProgram and VoFmtImplRARARazaz__resetProgram. Being
// constinit, it is ready before any dynamic initialisation could call them.
constinit brmutex_s g_lock{BRMUTEX_PLAIN, "vofmt_qbxcprobe program"};

/* The program path (a new heap copy), or NULL when it is not installed. */
char *findProgram()
{
    BrMutexGuard g(g_lock);
    // Only a program that was found is cached. When the setting is empty or the file is missing,
    // g_program stays NULL and the next call searches again.
    if (!g_program) {
        char dir[1100] = "";
        if (VoProperties__getGlobalString("installdir", dir, 1024) >= 0 && dir[0]) {
            std::string p = dir;
            // A separator is added only when the folder lacks one, so "/opt/app" and "/opt/app/"
            // both give exactly one separator before VOXCODE_PROBE_NAME.
            if (p.back() != '/' && p.back() != '\\')
                p += "/";
            p += VOXCODE_PROBE_NAME;
            if (brfile_getAttributes(p.c_str()) >= 0)
                g_program = strdup(p.c_str());
        }
    }
    // Each caller gets its own heap copy and must free it. That copy stays valid after
    // VoFmtImplRARARazaz__resetProgram frees the cached one.
    return g_program ? strdup(g_program) : nullptr;
}

// Only the text after the last dot is compared, ignoring case: "Clip.MOV" passes, while
// "clip.mov.part" and "clip" do not.
bool acceptedExtension(const char *name)
{
    const char *dot = strrchr(name, '.');
    if (!dot)
        return false;
    dot++;
    return strcasecmp(dot, "mov") == 0 || strcasecmp(dot, "mp4") == 0 || strcasecmp(dot, "m4v") == 0;
}

// The implementation owns program_ and frees it in its destructor. All of its work is done on the
// first qualifying parseSlice; phase_ is 1 until then and 0 afterwards.
class VoFmtImplRARARazaz : public IVoFormatImpl {
public:
    explicit VoFmtImplRARARazaz(char *program) : program_(program) {}
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
    }
    int parseSlice(VoFormatImplInfo_t *info) override;
    virtual ~VoFmtImplRARARazaz() { free(program_); }

private:
    void runProbe(VoFormatImplInfo_t *info);
    int extractCover(VoFormatImplInfo_t *info);
    char *program_;
    int phase_ = 1;
};

void VoFmtImplRARARazaz::runProbe(VoFormatImplInfo_t *info)
{
    VoRef<VoMap> tree;
    // If the probe run fails, only the capture time goes unreported; parseSlice still goes on to
    // extract the cover.
    if (votranscode__runProbe(TAG, program_, info->name, tree.out()) < 0)
        return;
    VoRef<VoMap> format, meta;
    if (tree->getAs("format", VOTYPE_IID_VOMAP, (void **)format.out()) == 0 &&
        format->getAs("metadata", VOTYPE_IID_VOMAP, (void **)meta.out()) == 0) {
        const char *date = meta->getString("date");
        // For example, a metadata date of "2021-06-01T12:00:00+0200" gives 1622541600000 ms, which
        // is 10:00 UTC.
        int64_t ms = date ? VoFmtImplRARARazaz__parseDate(date) : -1;
        if (ms != -1) {
            // gmtime_r only feeds the log line with UTC fields. The item itself carries the
            // milliseconds as decimal text.
            time_t secs = (time_t)(ms / 1000);
            struct tm t = {};
            gmtime_r(&secs, &t);
            brlog(TAG, BRLOG_INFO, "RARARAZAZ DateTimeOriginal: '%s' --> %lld --> '%d-%d-%d %d:%d:%d\n", date,
                  (long long)ms, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
            char text[32];
            snprintf(text, sizeof(text), "%lld", (long long)ms);
            info->sink->notifyItemFound(VOFMT_KEY_DATETIMEORIGINAL, VOTYPE_CSTR, text);
        }
    }
}

// Opens the file a second time and runs the AAC parser over it to borrow its thumbnail item. It
// answers BRERR_NOENT only when the file cannot be opened, and 0 otherwise, whether or not a
// picture was found.
int VoFmtImplRARARazaz::extractCover(VoFormatImplInfo_t *info)
{
    brlog(TAG, BRLOG_INFO, "--- ALSO USING AAC_PARSER: \"%s\"\n", info->name);
    VoRef<IVoStream> file;
    if (vofile__openByTypeBasename(file.out(), info->name, VOFILE_TYPE_PLAIN, VOSTREAM_READ) < 0)
        return BRERR_NOENT;
    VoRef<IVoFormatParser> parser;
    if (VoFmtParser__probe(file.get(), VoFmtImplAac__factory(), parser.out()) == 0) {
        parser->pump();
        VoRef<VoMap> items;
        if (parser->getItems(items.out()) == 0) {
            int vt = -1;
            void *value = nullptr;
            // The item is passed on only when its type code is an object type and the value is
            // non-null, and the type code is forwarded unchanged.
            if (items->get(VOFMT_KEY_THUMBNAIL, &vt, &value) == 0 && votype__isObject((votype)vt) && value) {
                VoRef<IVoObj> obj(static_cast<IVoObj *>(value));
                VoRef<IVoObjWithMimeType> typed;
                if (typed.query(obj.get(), VOTYPE_IID_IVOOBJWITHMIMETYPE) == 0)
                    brlog(TAG, BRLOG_INFO, "RARARAZAZ (VIA AAC_PARSER) Embedded Thumbnail: '%s' --> '%s'\n",
                          VOFMT_KEY_THUMBNAIL, typed->getMimeType());
                info->sink->notifyItemFound(VOFMT_KEY_THUMBNAIL, (unsigned)vt, value);
            }
        }
        // The inner parser belongs to this call, so its stream is released and it is closed before
        // returning.
        parser->releaseStream();
        parser->close();
    }
    return 0;
}

// The work runs once, and only when info carries both a name and a sink. Every call answers
// BRERR_RANGE, the first one included.
int VoFmtImplRARARazaz::parseSlice(VoFormatImplInfo_t *info)
{
    if (phase_ == 1 && info && info->name && info->sink) {
        phase_ = 0;
        runProbe(info);
        extractCover(info);
    }
    return BRERR_RANGE;
}

class VoFmtImplFactRARARazaz : public IVoFormatImplFact {
public:
    const char *getName() override { return "RARARAZAZ"; }
    int create(VoFormatImplInfo_t *info, IVoFormatImpl **out) override
    {
        // create refuses with BRERR_INVAL when arguments are missing, when no program is
        // installed, or when the name lacks one of the three extensions. Every refusal after
        // findProgram frees the path copy.
        if (!info || !out)
            return BRERR_INVAL;
        char *program = findProgram();
        if (!program)
            return BRERR_INVAL;
        if (!info->name || !acceptedExtension(info->name)) {
            free(program);
            return BRERR_INVAL;
        }
        VoFmtImplRARARazaz *impl = new (std::nothrow) VoFmtImplRARARazaz(program);
        if (!impl) {
            free(program);
            return BRERR_NOMEM;
        }
        info->used = 0;
        *out = impl;
        return 0;
    }
};

VoFmtImplFactRARARazaz gFactory;

} // namespace

IVoFormatImplFact *VoFmtImplRARARazaz__factory(void)
{
    return &gFactory;
}

// After this, the next create searches the setting again. Copies already held by implementations
// are unaffected.
void VoFmtImplRARARazaz__resetProgram(void)
{
    BrMutexGuard g(g_lock);
    free(g_program);
    g_program = nullptr;
}

// sscanf must fill exactly 7 fields. A character after the zone fills tail and makes 8, so
// "...+0000Z" fails, and a bare "Z" zone yields only 6.
int64_t VoFmtImplRARARazaz__parseDate(const char *text)
{
    int y, mo, d, h, mi, s, zone;
    char tail;
    if (!text || sscanf(text, "%d-%d-%dT%d:%d:%d%d%c", &y, &mo, &d, &h, &mi, &s, &zone, &tail) != 7)
        return -1;
    // The zone is limited to plus or minus 1400 and its minutes part to 0-59, so "+0575" is
    // rejected.
    if (y < 1900 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
        s < 0 || s > 60 || zone < -1400 || zone > 1400 || (zone < 0 ? -zone : zone) % 100 > 59)
        return -1;
    /* The zone must be written with its sign ("+hhmm" / "-hhmm"). */
    const char *z = strrchr(text, ':');
    // %d would also accept an unsigned "0530", so this check demands a '+' or '-' after the last
    // colon.
    if (!z || !(strchr(z, '+') || strchr(z, '-')))
        return -1;
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    int64_t ms = brtime__tmToEpochMs(&t);
    if (ms == -1)
        return -1;
    /* hhmm is hours and minutes, so "+0530" is 5.5 hours. */
    int az = zone < 0 ? -zone : zone;
    // For example, "+0530" is read as 530, giving 5*3600000 + 30*60000 = 19800000 ms, which is
    // subtracted. "-0800" adds 28800000 instead.
    int64_t offset = (int64_t)(az / 100) * 3600000 + (int64_t)(az % 100) * 60000;
    return zone < 0 ? ms + offset : ms - offset;
}

int vofile__openByType(IVoStream **out, const char *path, int type, int flags, const char *displayName)
{
#undef TAG
#define TAG "VOFILE"
    if (!out || !path)
        return BRERR_INVAL;
    *out = nullptr;
    // The type range is checked before the file is opened, so an unknown type never touches the
    // disk.
    if (type < VOFILE_TYPE_PLAIN || type > VOFILE_TYPE_VIDEO) {
        brlog(TAG, BRLOG_WARNING, "Unsupported stream type: %d\n", type);
        return BRERR_UNSPECIFIED;
    }
    VoRef<VoStreamWin32> fs;
    int rc = VoStreamWin32__open(fs.out(), path, (unsigned)flags);
    if (rc < 0) {
        if (type == VOFILE_TYPE_PLAIN)
            brlog(TAG, BRLOG_ERROR, "  -- Failed to open file '%s' @ '%s'\n", displayName ? displayName : "", path);
        else
            brlog(TAG, BRLOG_ERROR, "  -- Failed to open file '%s'\n", path);
        return rc;
    }
    if (type == VOFILE_TYPE_PLAIN) {
        *out = fs.release();
        return 0;
    }
    char src[208];
    // src is "url=" followed by the path, cut to 199 characters.
    int n = snprintf(src, sizeof(src) - 1, "url=%.199s", path);
    src[n + 1] = 0;
    // dst receives a list of NUL-terminated options closed by one extra NUL. For a thumbnail that
    // is 20+10+11+7 = 48 bytes, and dst[48] = 0.
    char dst[256];
    const char *opts[5] = {};
    char quality[200];
    if (type == VOFILE_TYPE_THUMBNAIL) {
        opts[0] = "mimetype=image/jpeg", opts[1] = "width=160", opts[2] = "height=160", opts[3] = "crop=1";
    } else if (type == VOFILE_TYPE_PREVIEW) {
        opts[0] = "mimetype=image/jpeg", opts[1] = "width=640", opts[2] = "height=480";
    } else {
        char q[176] = "";
        // An empty or unset VIDEO_QUALITY setting falls back to "low", so the option becomes
        // "quality=low".
        if (VoProperties__getGlobalString("VIDEO_QUALITY", q, 173) < 0 || !q[0])
            snprintf(q, sizeof(q), "low");
        snprintf(quality, sizeof(quality), "quality=%s", q);
        opts[0] = "mimetype=video/mp4", opts[1] = quality;
    }
    size_t at = 0;
    for (int i = 0; opts[i]; i++) {
        size_t len = strlen(opts[i]) + 1;
        // An option that would leave no room for the closing NUL is dropped, together with every
        // option after it.
        if (at + len + 1 > sizeof(dst))
            break;
        memcpy(dst + at, opts[i], len);
        at += len;
    }
    dst[at] = 0;
    VoRef<IVoTranscode> xc;
    rc = votranscode__findTranscode(xc.out(), nullptr, src, dst, fs.get(), 0);
    // The local reference to the file stream is dropped on both the success and the failure path.
    fs.reset();
    if (rc < 0)
        return rc;
    // Thumbnails and previews are converted here. If that fails, the error is answered and xc's
    // reference goes with the VoRef; a VIDEO stream is handed out without calling transcode.
    if (type != VOFILE_TYPE_VIDEO) {
        rc = xc->transcode(nullptr, nullptr);
        if (rc < 0) {
            brlog(TAG, BRLOG_ERROR, "  -- Failed to transcode file '%s'\n", path);
            return rc;
        }
    }
    *out = xc.release();
    return 0;
}

// base is whatever follows the last '/' or '\\', so "media/a\\b.mp4" gives "b.mp4". It serves only
// as the display name in the failure log, and a NULL path still reaches the BRERR_INVAL check.
int vofile__openByTypeBasename(IVoStream **out, const char *path, int type, int flags)
{
    const char *base = path;
    if (path)
        for (const char *p = path; *p; p++)
            if (*p == '/' || *p == '\\')
                base = p + 1;
    return vofile__openByType(out, path, type, flags, base);
}
