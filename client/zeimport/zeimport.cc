/* The per-file transfers of the backup tasks; see zeimport.h. */
#include "client/zeimport/zeimport_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

#include "client/zeimport/zeimportfailure.h"
#include "client/zeimport/zeimportjournal.h"
#include "client/zeimport/zesvccache.h"
#include "core/brcrypto_openssl.h"
#include "core/brlog.h"
#include "core/brthread.h"
#include "core/brstr.h"
#include "core/brutf8.h"
#include "core/brutil.h"
#include "core/vostream_win32.h"
#include "core/vourl.h"
#include "media/voimagedecoderjpeg.h"
#include "media/voimg.h"
#include "media/vofmt.h"
#include "media/votranscode_ffmpeg.h"
#include "media/votranscode_ffmpeg_win32.h"
#include "net/brhttp.h"
#include "net/vobrhttpreqstrm.h"
#include "net/vohttpconnpool.h"
#include "net/vorpcgeneric.h"
#include "net/votransfer.h"
#include "vfs/voroot.h"

using namespace zeimport;

static const char kVersionText[] = "WIN32 ZADUDUR - 4.5.5.27";

int zeimport__isReleaseBuild(void)
{
    return strstr(kVersionText, "_pre") || strstr(kVersionText, "_DEBUG") ? 0 : 1;
}

int zeimport__toServiceName(const char *name, char *out, int size)
{
    if (!name || !out || size <= 0)
        return BRERR_INVAL;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(name);
    int len = 0;
    while (*p) {
        int n = brutf8__decode(p, -1, nullptr);
        char one[4];
        const char *from = reinterpret_cast<const char *>(p);
        int put = n;
        if (n <= 0) { /* not UTF-8: the byte as a Latin-1 character */
            n = 1;
            put = brutf8__put(one, *p);
            from = one;
        }
        if (len + put < size)
            memcpy(out + len, from, put);
        len += put;
        p += n;
    }
    out[len < size ? len : 0] = 0;
    return len < size ? len : BRERR_NOSPACE;
}

int zeimport__fileMapID(const char *path, char *out, int size)
{
    uint8_t digest[BRCRYPTO_SHA1_SIZE];
    if (!path || !out || size < ZEIMPORT_MAPID_MAX)
        return BRERR_NOSPACE;
    brcrypto__sha1(path, (int)strlen(path), digest, sizeof digest);
    int rc = brbase64__encode(digest, sizeof digest, out, size, BRBASE64_NOPAD);
    if (rc < 0)
        return rc;
    brlog(TAG, BRLOG_VERBOSE2, "DB file ID generated: '%s' <-- '%s'\n", out, path);
    return 0;
}

/* ---- folders of older firmware ----------------------------------------- */

int zeimport__makePath(ZeTransferRequest *req, const char *relPath, char *outID)
{
    if (!req || !relPath || !outID)
        return BRERR_INVAL;
    VoRef<VoRPCGeneric> g;
    int rc = newCall(req, g.out());
    if (rc < 0)
        return rc;
    char parent[ZEIMPORT_ID_MAX];
    snprintf(parent, sizeof(parent), "%s",
             req->parentID && *req->parentID ? req->parentID : "0");
    brlog(TAG, BRLOG_INFO, "  -- Older firmware -- getFile(%s, '%s')\n", parent, relPath);
    rc = VoRPCGeneric__call(g.get(), "getFile", "valtoken", orEmpty(req->valtoken), "deviceid",
                            req->deviceID, "serviceid", req->serviceID, "parentid", parent,
                            "filename", relPath, (const char *)nullptr);
    if (rc == 0 && resultFileID(g.get(), outID) == 0)
        return 0;
    char buf[ZEIMPORT_FOLDERPATH_MAX];
    snprintf(buf, sizeof(buf), "%s", relPath);
    rc = 0;
    for (char *part = buf; part && rc >= 0;) {
        char *slash = strchr(part, '/');
        if (slash)
            *slash = 0;
        if (!*part) {
            if (!slash)
                break;
            part = slash + 1;
            continue;
        }
        const char *args[] = {"valtoken", orEmpty(req->valtoken), "deviceid", req->deviceID,
                              "serviceid", req->serviceID, "parentid", parent, "filename", part,
                              "type", "1", nullptr};
        rc = g->callPairs("getFile", args);
        if (rc != 0 || resultFileID(g.get(), outID) != 0) {
            brlog(TAG, BRLOG_INFO, "  -- Older firmware -- createDirectory(%s, '%s')\n", parent, part);
            rc = g->callPairs("createFile", args);
            if (rc != 0)
                rc = callFailure(TAG, g.get(), rc);
            else if (resultFileID(g.get(), outID) != 0)
                rc = BRERR_NOENT;
        }
        if (rc >= 0)
            snprintf(parent, sizeof(parent), "%s", outID);
        part = slash ? slash + 1 : nullptr;
    }
    return rc;
}

static int64_t metaTime(VoMap *meta, const char *key)
{
    const char *t = meta->getString(key);
    return t ? brstrtoll(t, nullptr, 10) : 0;
}

static void appendSafe(char *buf, int size, const char *name)
{
    char safe[ZEIMPORT_FOLDERPATH_MAX];
    brpath__sanitizeName(name && *name ? name : "Unknown", safe, sizeof(safe));
    size_t at = strlen(buf);
    snprintf(buf + at, size - at, "%s/", safe);
}

/* The folder path of an older device by kind and date (no trailing '/'). */
static void olderFirmwarePath(const char *mime, VoMap *meta, char *buf, int size)
{
    buf[0] = 0;
    bool dated = true;
    if (mime && !strncmp(mime, "video/", 6)) {
        snprintf(buf, size, "Videos/");
    } else if (mime && !strncmp(mime, "image/", 6)) {
        snprintf(buf, size, "Photos/");
    } else if (mime && !strncmp(mime, "audio/", 6)) {
        snprintf(buf, size, "Music/");
        const char *artist = meta ? meta->getString("albumArtist") : nullptr;
        if (!artist && meta)
            artist = meta->getString("artist");
        appendSafe(buf, size, artist);
        appendSafe(buf, size, meta ? meta->getString("album") : nullptr);
        dated = false;
    } else {
        snprintf(buf, size, "Documents/");
    }
    if (dated && meta) {
        static const char *keys[] = {VOFMT_KEY_DATETIMEORIGINAL, "origtime", "ctime", "mtime"};
        int64_t ms = 0;
        for (const char *k : keys)
            if ((ms = metaTime(meta, k)) != 0)
                break;
        if (!ms)
            ms = brtime__getWallClockMs();
        if (ms > 0) {
            time_t secs = (time_t)(ms / 1000);
            struct tm tm;
            if (gmtime_r(&secs, &tm)) {
                size_t at = strlen(buf);
                snprintf(buf + at, size - at, "%04d/%02d/", tm.tm_year + 1900, tm.tm_mon + 1);
            }
        }
    }
    size_t n = strlen(buf);
    if (n && buf[n - 1] == '/')
        buf[n - 1] = 0;
}

/* ---- import -------------------------------------------------------------- */

int zeimport__importLocalFile(ZeTransferRequest *req, const char *pathOrURL)
{
    if (!req || !pathOrURL)
        return BRERR_INVAL;
    ZeImportFile f;
    int rc = f.startLocal(req, pathOrURL, false);
    return rc < 0 ? rc : f.finish();
}

/* The argument list of "createFile": fixed storage for the number texts. */
struct CreateArgs {
    VoRPCArgument a[ZEIMPORT_MAX_ARGS];
    int n = 0;
    void add(const char *name, const char *value)
    {
        if (n < ZEIMPORT_MAX_ARGS)
            a[n++] = VoRPCArgument{name, const_cast<char *>(value), 0};
    }
    bool has(const char *name) const { return get(name) != nullptr; }
    const char *get(const char *name) const
    {
        for (int i = 0; i < n; i++)
            if (!strcmp(a[i].name, name))
                return (const char *)a[i].value;
        return nullptr;
    }
    /* The arguments of a look-up by name: up to and including "filename". */
    int lookupCount() const
    {
        int upto = 0;
        while (upto < n && strcmp(a[upto].name, "filename"))
            upto++;
        return upto < n ? upto + 1 : n;
    }
};

/* After "createFile" found the name taken: "getFile" of that name, which
 * leaves the record in the call's result. 0 when it is a file; the
 * look-up's failure; BRERR_EXISTS for a folder of that name (nothing is
 * sent into it). */
static int lookUpToReplace(VoRPCGeneric *g, const CreateArgs *args)
{
    int rc = g->callArgs("getFile", args->lookupCount(), args->a);
    if (rc < 0)
        return rc;
    VoRef<IVoMap> file(g->getArgmentMap("file"));
    const char *type = file ? file->getString("type") : nullptr;
    return type && !strcmp(type, "0") ? 0 : BRERR_EXISTS;
}

/* After a "createFile" sent a second time (the first try's reply was lost
 * on a kept connection the service ended) found the name taken: whether
 * the record of that name is the one the first try made - a file of this
 * call's time, origin and size (or still empty) - with its ID in fileID. */
static bool madeByFirstTry(VoRPCGeneric *g, const CreateArgs *args, char *fileID)
{
    if (lookUpToReplace(g, args) < 0 || resultFileID(g, fileID) < 0)
        return false;
    VoRef<IVoMap> file(g->getArgmentMap("file"));
    for (int i = 0; file && i < args->n; i++) {
        const char *name = args->a[i].name, *want = (const char *)args->a[i].value;
        if (strcmp(name, "mtime") && strcmp(name, "origin") && strcmp(name, "size"))
            continue;
        const char *have = file->getString(name);
        if (!have || (strcmp(have, want) && !(!strcmp(name, "size") && !strcmp(have, "0"))))
            return false;
    }
    return file.get() != nullptr;
}

static void addMetadata(CreateArgs &args, VoMap *meta, const char *ctime, const char *mtime,
                        int64_t created)
{
    VoRef<IVoIter> keys;
    if (meta->iterate(keys.out()) == 0 && keys) {
        for (;;) {
            int type = (int)VOTYPE_CSTR;
            void *k = nullptr;
            if (keys->next(&type, &k) < 0 || !k)
                break;
            const char *key = (const char *)k;
            const char *value = meta->getString(key);
            if (!value)
                continue;
            if (args.n >= ZEIMPORT_MAX_ARGS) {
                brlog(TAG, BRLOG_WARNING, "          TOO-MANY '%s' -> '%s'\n", key, value);
                continue;
            }
            args.add(key, value);
        }
    }
    const char *when = created > 0 ? ctime : mtime;
    if (!meta->getString("ctime") && args.n < ZEIMPORT_MAX_ARGS)
        args.add("ctime", when);
    if (!meta->getString("origtime") && args.n < ZEIMPORT_MAX_ARGS)
        args.add("origtime", when);
}

static bool kindEnabled(uint32_t flags, const char *mime, const char *kind, uint32_t bit)
{
    return !strncmp(mime, kind, 6) && (!(flags & ZEIMPORT_MEDIA_FLAGS) || (flags & bit));
}

/* Parses the file's metadata; the stream is rewound. NULL without any. */
static VoMap *parseMetadata(IVoStream *src, const char *name)
{
    brlog(TAG, BRLOG_INFO, "        Parsing file: '%s'\n", name);
    VoMap *meta = nullptr;
    VoRef<IVoFormatParser> p;
    if (VoFmtParser__new(src, nullptr, p.out()) == 0 && p) {
        p->pump();
        p->getItems(&meta);
        p->releaseStream();
    }
    src->seek(0, VOSTREAM_SEEK_SET);
    return meta;
}

/* One file's import; see ZeImportFile in zeimport.h. */
struct ZeImportFile::State {
    enum Phase {
        EMPTY,    /* not started */
        ENDED,    /* the answer is known: nothing more to do */
        READY,    /* opened and parsed; "createFile" not sent */
        SENT,     /* "createFile" is out, its reply not read */
        ANSWERED, /* the reply of the early "createFile" is in `created` */
        AWAITED,  /* the content went into record `fileID`; the answer waits in `upload` */
    };
    Phase phase = EMPTY;
    int answer = 0;  /* ENDED */
    int created = 0; /* ANSWERED: what the early call answered */
    bool nameMayBeFree = false; /* a record went after the early call */
    bool removed = false;       /* this file's record was removed again */
    int64_t row = 0;            /* the journal's row of the record asked for */
    int gone = 0;               /* serviceGone of a request without one */
    ZeTransferRequest *req = nullptr;
    std::string path;
    brfile_stat_s st{};
    const char *mime = "";
    bool image = false, video = false;
    char size[24] = "", ctime[24] = "", mtime[24] = "";
    char name[ZEIMPORT_NAME_MAX] = "", origin[ZEIMPORT_ORIGIN_MAX] = "";
    char folderID[ZEIMPORT_ID_MAX] = "";
    char fileID[ZEIMPORT_ID_MAX] = ""; /* AWAITED: the record the content went into */
    PendingUpload upload;              /* AWAITED */
    VoRef<VoStreamWin32> src;
    VoRef<VoMap> meta; /* its streams may read from src: it goes first */
    VoRef<VoRPCGeneric> g;
    CreateArgs args;

    int buildArgs();
    /* The run's word that the service went silent. */
    int &silent() { return req && req->serviceGone ? *req->serviceGone : gone; }
    /* The journal around "createFile" (before it, and its answer `rc`: a
     * fault made no record, a lost answer keeps the row) and once the
     * record is filled or gone. */
    void noteAsk();
    void noteAnswer(int rc);
    void forgetRow();
    /* Removes record `id` of this file, unless the service went silent
     * (the journal keeps it); a removal that cannot reach it says so. */
    void removeRecord(const char *id);
    /* Whether fault 808 met the record a run now over made for this very
     * file (its answer never came): its ID into fileID, the row taken. */
    bool ownLeftover(char *fileID);
    /* Whether the content is one upload of the file's own bytes. */
    bool plainContent() const;
    int sendContent(char *fileID, bool replacing);
    int contentSent(const char *fileID, bool replacing, int rc);
    void end(int rc)
    {
        dropUpload(&upload); /* a pending answer is of no use any more */
        g.reset();
        meta.reset();
        if (src)
            src->close();
        src.reset();
        answer = rc;
        phase = ENDED;
    }
};

ZeImportFile::ZeImportFile() = default;

ZeImportFile::~ZeImportFile() { abandon(); }

/* The arguments of "createFile"; for older firmware the folder path is
 * found or made first. */
int ZeImportFile::State::buildArgs()
{
    args.n = 0;
    args.add("valtoken", orEmpty(req->valtoken));
    args.add("deviceid", req->deviceID);
    args.add("serviceid", req->serviceID);
    if ((req->flags & ZEIMPORT_FLAG_MIRROR) && req->parentID && *req->parentID) {
        args.add("parentid", req->parentID);
    } else if (req->flags & ZEIMPORT_FLAG_OLD_FIRMWARE) {
        char folder[ZEIMPORT_FOLDERPATH_MAX];
        olderFirmwarePath(mime, meta.get(), folder, sizeof(folder));
        brlog(TAG, BRLOG_INFO, "  -- Older firmware -- creating path ('%s')\n", folder);
        int rc = zeimport__makePath(req, folder, folderID);
        if (rc < 0) {
            req->failedAt = ZEIMPORTFAILURE_FOLDER;
            return rc;
        }
        brlog(TAG, BRLOG_INFO, "  -- Older firmware -- created parent id ('%s')\n", folderID);
        args.add("parentid", folderID);
    }
    args.add("filename", name);
    gethostname(origin, sizeof(origin) - 1);
    args.add("origin", origin);
    args.add("type", "0");
    if ((req->flags & ZEIMPORT_FLAG_KEEP_ORIGINAL) || (!image && !video))
        args.add("size", size);
    args.add("mtime", mtime);
    args.add("mimetype", mime);
    if (video)
        args.add("streamtype", "full");
    if (meta)
        addMetadata(args, meta.get(), ctime, mtime, st.creationTime);
    return 0;
}

int ZeImportFile::start(ZeTransferRequest *req, const char *path, const brfile_stat_s *st,
                        bool early)
{
    if (s_)
        return BRERR_BADSTATE;
    s_.reset(new (std::nothrow) State);
    if (!s_)
        return BRERR_NOMEM;
    State &s = *s_;
    s.req = req;
    if (!req || !path || !st || !req->deviceID || !req->serviceID) {
        s.end(BRERR_INVAL);
        return 0;
    }
    s.path = path;
    s.st = *st;
    s.mime = brmime__typeForPath(path);
    const char *slash = strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    if ((req->flags & ZEIMPORT_MEDIA_FLAGS) &&
        !kindEnabled(req->flags, s.mime, "image/", ZEIMPORT_FLAG_IMAGE) &&
        !kindEnabled(req->flags, s.mime, "video/", ZEIMPORT_FLAG_VIDEO) &&
        !kindEnabled(req->flags, s.mime, "audio/", ZEIMPORT_FLAG_AUDIO)) {
        brlog(TAG, BRLOG_INFO, "Skipping '%s' file: '%s'\n", s.mime, path);
        s.end(0);
        return 0;
    }
    if (olderFirmware(req, true))
        req->flags |= ZEIMPORT_FLAG_OLD_FIRMWARE;
    snprintf(s.size, sizeof(s.size), "%lld", (long long)st->size);
    snprintf(s.ctime, sizeof(s.ctime), "%lld", (long long)st->creationTime);
    snprintf(s.mtime, sizeof(s.mtime), "%lld", (long long)st->lastWriteTime);
    s.image = !strncmp(s.mime, "image/", 6);
    s.video = !strncmp(s.mime, "video/", 6);
    int rc = VoStreamWin32__openSource(s.src.out(), path);
    if (rc == BRERR_SKIPPED) {
        brlog(TAG, BRLOG_WARNING, "Skipped '%s': not a regular file\n", path);
        s.end(rc);
        return 0;
    }
    if (rc < 0 || !s.src) {
        brlog(TAG, BRLOG_ERROR, "Failed to open file for reading: '%s'\n", path);
        req->failedAt = ZEIMPORTFAILURE_LOCAL_READ;
        s.end(rc < 0 ? rc : BRERR_IO);
        return 0;
    }
    if (zeimport__serviceFileName(base, s.name, sizeof(s.name)) < 0) {
        brlog(TAG, BRLOG_ERROR, "File name too long: '%s'\n", path);
        s.end(BRERR_NAMETOOLONG);
        return 0;
    }
    s.meta.reset(parseMetadata(s.src.get(), s.name));
    s.phase = State::READY;
    if (early)
        askRecord();
    return 0;
}

bool ZeImportFile::mayAskRecord() const
{
    /* Early only when "createFile" is the file's first call. */
    return s_ && s_->phase == State::READY &&
           !(s_->req->flags & (ZEIMPORT_FLAG_CHECK_SERVICE | ZEIMPORT_FLAG_OLD_FIRMWARE));
}

void ZeImportFile::askRecord()
{
    ZeImportFile *self = this;
    askRecords(&self, 1);
}

/* One early "createFile" going out: its connection taken from the pool
 * (connected and its handshake made when none is idle) and the call
 * written. Touches nothing but the call object and the arguments. */
struct ZeImportFile::AskSend {
    State *s = nullptr;
    brthread_s *thread = nullptr; /* NULL: sent on the asking thread */
    int rc = 0;

    void send() { rc = s->g->sendArgs("createFile", s->args.n, s->args.a); }
    static void *run(void *arg)
    {
        static_cast<AskSend *>(arg)->send();
        return nullptr;
    }
};

void ZeImportFile::askRecords(ZeImportFile *const *files, int count)
{
    AskSend sends[ZEIMPORT_ASK_TOGETHER_MAX];
    int n = 0;
    /* The calls are made and journalled in order on this thread. */
    for (int i = 0; i < count && n < ZEIMPORT_ASK_TOGETHER_MAX; i++) {
        if (!files[i] || !files[i]->mayAskRecord())
            continue;
        State &s = *files[i]->s_;
        int rc = s.buildArgs();
        if (rc >= 0)
            rc = newCall(s.req, s.g.out());
        if (rc < 0) {
            s.end(rc);
            continue;
        }
        s.noteAsk();
        sends[n++].s = &s;
    }
    /* Each call but the first goes on a thread of its own, so that the
     * connects and handshakes of a cold pool overlap instead of costing a
     * round trip or two each, one after another. A thread that cannot be
     * started leaves its call to this thread, after the others. */
    for (int i = 1; i < n; i++)
        if (brthread__create(&sends[i].thread, AskSend::run, &sends[i], "ASKREC") < 0)
            sends[i].thread = nullptr;
    if (n > 0)
        sends[0].send();
    for (int i = 1; i < n; i++) {
        if (sends[i].thread)
            brthread__free(sends[i].thread); /* joins */
        else
            sends[i].send();
    }
    for (int i = 0; i < n; i++) {
        State &s = *sends[i].s;
        if (sends[i].rc < 0) { /* the call's failure, said at the file's turn */
            s.created = sends[i].rc;
            s.noteAnswer(sends[i].rc);
            s.phase = State::ANSWERED;
        } else {
            s.phase = State::SENT;
        }
    }
}

const char *ZeImportFile::recordName() const
{
    return s_ && s_->phase == State::READY ? s_->name : nullptr;
}

int ZeImportFile::startLocal(ZeTransferRequest *req, const char *pathOrURL, bool early)
{
    if (s_)
        return BRERR_BADSTATE;
    VoRef<IVoURL> url;
    const char *path = pathOrURL;
    int rc = 0;
    if (!pathOrURL) {
        rc = BRERR_INVAL;
    } else if (!strncmp(pathOrURL, "file://", 7)) {
        rc = VoURL__new(url.out(), pathOrURL);
        path = rc >= 0 && url->getPath() ? url->getPath() : "";
    }
    brfile_stat_s st;
    if (rc >= 0 && (rc = brfile_statMs(path, &st)) < 0) {
        /* Gone since the walk saw it (removed, moved away), or there and
         * not readable: the verdict differs. */
        struct stat now;
        if (lstat(path, &now) != 0 && (errno == ENOENT || errno == ENOTDIR))
            rc = BRERR_NOENT;
        brlog(TAG, BRLOG_ERROR, "Failed to stat file: '%s'\n", path);
        if (req)
            req->failedAt = ZEIMPORTFAILURE_LOCAL_READ;
    } else if (rc >= 0 && st.isDir) {
        brlog(TAG, BRLOG_ERROR, "Directories are traversed above this layer!\n");
        rc = BRERR_INVAL;
    } else if (rc >= 0) {
        return start(req, path, &st, early);
    }
    s_.reset(new (std::nothrow) State);
    if (!s_)
        return BRERR_NOMEM;
    s_->req = req;
    s_->end(rc);
    return 0;
}

void ZeImportFile::nameMayBeFree()
{
    if (s_)
        s_->nameMayBeFree = true;
}

bool ZeImportFile::removedRecord() const { return s_ && s_->removed; }

bool ZeImportFile::recordAsked() const { return s_ && s_->phase == State::SENT; }

void ZeImportFile::awaitRecord()
{
    if (!s_ || s_->phase != State::SENT)
        return;
    s_->created = s_->g->finishCall();
    s_->noteAnswer(s_->created);
    s_->phase = State::ANSWERED;
}

bool ZeImportFile::madeRecord(const char *fileID)
{
    awaitRecord();
    char made[ZEIMPORT_ID_MAX];
    return s_ && s_->phase == State::ANSWERED && s_->created == 0 &&
           resultFileID(s_->g.get(), made) == 0 && strcmp(made, fileID) == 0;
}

bool ZeImportFile::State::plainContent() const
{
    return !kindEnabled(req->flags, mime, "image/", ZEIMPORT_FLAG_IMAGE) &&
           !kindEnabled(req->flags, mime, "video/", ZEIMPORT_FLAG_VIDEO) &&
           !kindEnabled(req->flags, mime, "audio/", ZEIMPORT_FLAG_AUDIO);
}

/* The content and derived streams into record `fileID`: the file's answer
 * (contentSent). */
int ZeImportFile::State::sendContent(char *fileID, bool replacing)
{
    int rc;
    if (kindEnabled(req->flags, mime, "image/", ZEIMPORT_FLAG_IMAGE)) {
        rc = zeimport__sendImageStreams(req, fileID, src.get());
    } else if (kindEnabled(req->flags, mime, "video/", ZEIMPORT_FLAG_VIDEO)) {
        rc = zeimport__sendVideoStreams(path.c_str(), req, fileID, src.get(), meta.get());
    } else if (kindEnabled(req->flags, mime, "audio/", ZEIMPORT_FLAG_AUDIO)) {
        setProgress(req, ZEIMPORT_PROGRESS_SENDING_ORIGINAL);
        zeimport__sendAudioArt(1, meta.get(), req, fileID);
        src->seek(0, VOSTREAM_SEEK_SET);
        rc = zeimport__sendStream(fileID, req, nullptr, src.get());
    } else {
        setProgress(req, ZEIMPORT_PROGRESS_SENDING_ORIGINAL);
        rc = zeimport__sendStream(fileID, req, nullptr, src.get());
    }
    return contentSent(fileID, replacing, rc);
}

/* What the content's sending (`rc`) leaves: a failure removes a record
 * made for this file (an earlier one being replaced stays); a success
 * names the record to the caller. `rc`. */
int ZeImportFile::State::contentSent(const char *fileID, bool replacing, int rc)
{
    if (rc < 0 && replacing) {
        /* The record is the earlier copy: it stays, with its content. */
        brlog(TAG, BRLOG_ERROR, "Failed to send some data to file %s (%d), keeping it\n", fileID, rc);
    } else if (rc < 0) {
        brlog(TAG, BRLOG_ERROR, "Failed to send some data to file %s (%d), deleting it...\n", fileID, rc);
        if (rc == BRERR_TIMEDOUT)
            silent() = 1;
        removeRecord(fileID);
    } else {
        forgetRow(); /* before the caller records the file as sent */
        if (req->recordID)
            snprintf(req->recordID, ZEIMPORT_ID_MAX, "%s", fileID);
    }
    return rc;
}

void ZeImportFile::State::noteAsk()
{
    if (!req->journal || row > 0)
        return;
    row = req->journal->note(req->deviceID, req->serviceID, orEmpty(args.get("parentid")), name,
                             path.c_str());
    row = row > 0 ? row : 0; /* not written (logged): the file goes as without a journal */
}

void ZeImportFile::State::noteAnswer(int rc)
{
    if (rc == BRERR_TIMEDOUT)
        silent() = 1;
    char id[ZEIMPORT_ID_MAX];
    if (rc == 0 && row > 0 && resultFileID(g.get(), id) == 0) {
        req->journal->setRecord(row, id);
        /* The name was free: an earlier run's ask made nothing lasting. */
        req->journal->forgetUnanswered(req->deviceID, req->serviceID,
                                       orEmpty(args.get("parentid")), name, path.c_str());
    } else if (rc == BRERR_FAULT) {
        forgetRow(); /* refused: no record was made */
    }
}

void ZeImportFile::State::forgetRow()
{
    if (row > 0 && req->journal)
        req->journal->forget(row);
    row = 0;
}

void ZeImportFile::State::removeRecord(const char *id)
{
    if (silent())
        return; /* the journal keeps it for the next run */
    int rc = removeRecordCall(req, g.get(), id);
    removed = true;
    if (rc == 0)
        forgetRow();
    else if (zeimport__unreachable(rc))
        silent() = 1; /* the journal keeps it for the next run */
}

bool ZeImportFile::State::ownLeftover(char *fileID)
{
    ZeImportJournalEntry e;
    if (!req->journal || (req->flags & ZEIMPORT_FLAG_REPLACE) ||
        req->journal->findLeftover(req->deviceID, req->serviceID, orEmpty(args.get("parentid")),
                                   name, path.c_str(), &e) != 0 ||
        lookUpToReplace(g.get(), &args) < 0 || resultFileID(g.get(), fileID) < 0 ||
        (!e.record.empty() && e.record != fileID)) {
        *fileID = 0;
        return false;
    }
    forgetRow(); /* the answer was 808: this ask made nothing */
    row = e.row; /* its record now: filled, or removed on a failure */
    return true;
}

bool ZeImportFile::mayGoEarly() const
{
    if (!s_ || s_->phase != State::ANSWERED || s_->created != 0 || !s_->plainContent())
        return false;
    char id[ZEIMPORT_ID_MAX];
    return resultFileID(s_->g.get(), id) == 0;
}

int ZeImportFile::sendBytes()
{
    if (!mayGoEarly())
        return BRERR_BADSTATE;
    State &s = *s_;
    resultFileID(s.g.get(), s.fileID);
    setProgress(s.req, ZEIMPORT_PROGRESS_SENDING_ORIGINAL);
    int rc = startUpload(s.fileID, s.req, nullptr, s.src.get(), &s.upload);
    if (rc < 0) { /* startUpload said where */
        s.contentSent(s.fileID, false, rc);
        s.end(rc);
        return rc;
    }
    s.phase = State::AWAITED;
    return 0;
}

bool ZeImportFile::answerAwaited() const { return s_ && s_->phase == State::AWAITED; }

bool ZeImportFile::answerIn() const { return answerAwaited() && uploadAnswered(&s_->upload); }

bool ZeImportFile::failedEarly() const
{
    return s_ && s_->phase == State::ENDED && s_->answer < 0;
}

int ZeImportFile::finish()
{
    if (!s_)
        return BRERR_BADSTATE;
    State &s = *s_;
    ZeTransferRequest *req = s.req;
    if (s.phase == State::AWAITED) { /* the content went in sendBytes */
        int answer = finishUpload(&s.upload);
        if (answer < 0)
            req->failedAt = ZEIMPORTFAILURE_ANSWER;
        int rc = s.contentSent(s.fileID, false, answer);
        s.end(rc);
        return rc;
    }
    if (req)
        setProgress(req, ZEIMPORT_PROGRESS_PARSING);
    if (s.phase == State::ENDED)
        return s.answer;
    char fileID[ZEIMPORT_ID_MAX] = "";
    bool replacing = false; /* the content goes into an earlier record */
    const char *path = s.path.c_str();
    int rc;
    if (s.phase == State::READY) {
        rc = s.buildArgs();
        if (rc >= 0)
            rc = newCall(req, s.g.out());
        if (rc < 0) {
            s.end(rc);
            return rc;
        }
        if (req->flags & ZEIMPORT_FLAG_CHECK_SERVICE) {
            VoRPCGeneric *g = s.g.get();
            int r = g->callArgs("getFile", s.args.lookupCount(), s.args.a);
            if (r == 0) {
                VoRef<IVoMap> file(g->getArgmentMap("file"));
                const char *fm = file ? file->getString("mtime") : nullptr;
                const char *fs = file ? file->getString("size") : nullptr;
                bool same = fm && fs && !strcmp(fm, s.mtime) && !strcmp(fs, s.size);
                const char *fid = file ? file->getString("fileid") : nullptr;
                if (same) {
                    brlog(TAG, BRLOG_VERBOSE2, "Exact match: '%s' --> %s (%llub, %llu)\n", path,
                          orEmpty(fid), (unsigned long long)s.st.size,
                          (unsigned long long)s.st.lastWriteTime);
                    s.end(0);
                    return 0;
                }
            } else if (r == BRERR_FAULT && (g->getErrorCode() == VOSVC_ERR_NO_SUCH_SERVICE ||
                                            g->getErrorCode() == VOSVC_ERR_NOT_AUTHORIZED)) {
                rc = -g->getErrorCode();
                s.end(rc);
                return rc;
            }
        }
        s.noteAsk();
        rc = s.g->callArgs("createFile", s.args.n, s.args.a);
        s.noteAnswer(rc);
    } else {
        awaitRecord();
        rc = s.created;
        if (rc == BRERR_FAULT && s.g->getErrorCode() == VOSVC_ERR_FILE_EXISTS &&
            s.nameMayBeFree) {
            /* Asked while the file before was still going, whose record
             * has gone since: asked again now, the answer is the one a
             * call made in turn gets. */
            brlog(TAG, BRLOG_INFO, "File Exists, asking again in turn: '%s'\n", path);
            s.noteAsk();
            rc = s.g->callArgs("createFile", s.args.n, s.args.a);
            s.noteAnswer(rc);
        }
    }
    VoRPCGeneric *g = s.g.get();
    if (rc == BRERR_FAULT && g->getErrorCode() == VOSVC_ERR_FILE_EXISTS && g->lastCallResent() &&
        madeByFirstTry(g, &s.args, fileID)) {
        /* fileID is the record's: the content goes there. */
        brlog(TAG, BRLOG_WARNING, "File Exists, made by the call sent before: '%s'\n", path);
        rc = 0;
    }
    if (rc == BRERR_FAULT && g->getErrorCode() == VOSVC_ERR_FILE_EXISTS &&
        (req->flags & ZEIMPORT_FLAG_REPLACE)) {
        brlog(TAG, BRLOG_WARNING, "File Exists, replacing its content: '%s'\n", path);
        /* The name stays taken when the record is not the caller's to
         * replace: the file's failure is that, whatever the look-up met. */
        if (lookUpToReplace(g, &s.args) < 0 || resultFileID(g, fileID) < 0 ||
            (req->mayReplace && req->mayReplace(req->user, fileID) < 0)) {
            brlog(TAG, BRLOG_ERROR, "Failed to create file via RPC: '%s'\n", path);
            s.end(-VOSVC_ERR_FILE_EXISTS);
            return -VOSVC_ERR_FILE_EXISTS;
        }
        replacing = true;
        rc = 0;
    } else if (rc == BRERR_FAULT && g->getErrorCode() == VOSVC_ERR_FILE_EXISTS &&
               s.ownLeftover(fileID)) {
        brlog(TAG, BRLOG_WARNING, "File Exists, filling the record made for it before: '%s'\n",
              path);
        rc = 0;
    }
    if (rc != 0) {
        brlog(TAG, BRLOG_ERROR, "Failed to create file via RPC: '%s'\n", path);
        rc = callFailure(TAG, g, rc);
    } else if (!replacing && !*fileID) {
        rc = resultFileID(g, fileID);
    }
    if (rc >= 0)
        rc = s.sendContent(fileID, replacing);
    s.end(rc);
    return rc;
}

void ZeImportFile::abandon()
{
    if (!s_ || s_->phase == State::ENDED || s_->phase == State::EMPTY)
        return;
    State &s = *s_;
    if (s.phase == State::AWAITED) {
        /* The answer is not waited for: a run stopped by a service that
         * holds its answers would wait once a file. Whether the content
         * lands before the record goes or after, no record keeps it. */
        dropUpload(&s.upload);
        brlog(TAG, BRLOG_WARNING, "Not keeping '%s' (the run stopped): deleting file %s...\n",
              s.path.c_str(), s.fileID);
        s.removeRecord(s.fileID);
        s.end(BRERR_CANCELED);
        return;
    }
    /* No answer of a silent service is waited for; the journal keeps it. */
    if (!s.silent())
        awaitRecord();
    char fileID[ZEIMPORT_ID_MAX];
    /* A record made for a file that is not sent would look stored: it goes,
     * as after a failed upload. Fault 808 made none. */
    if (s.phase == State::ANSWERED && s.created == 0 && resultFileID(s.g.get(), fileID) == 0) {
        brlog(TAG, BRLOG_WARNING, "Not sending '%s' (the run stopped): deleting file %s...\n",
              s.path.c_str(), fileID);
        s.removeRecord(fileID);
    }
    s.end(BRERR_CANCELED);
}

int zeimport__importFile(ZeTransferRequest *req, const char *path, const brfile_stat_s *st)
{
    if (!req || !path || !st || !req->deviceID || !req->serviceID)
        return BRERR_INVAL;
    ZeImportFile f;
    int rc = f.start(req, path, st, false);
    return rc < 0 ? rc : f.finish();
}
