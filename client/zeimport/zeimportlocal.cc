/* The import task's walk over local folders; see zeimporttask.h. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <new>

#include "client/zeimport/zeimport.h"
#include "client/zeimport/zeimporttask.h"
#include "client/zeimport/zesvccache.h"
#include "core/brfile.h"
#include "core/brlog.h"
#include "core/brthread.h"
#include "net/vorpcgeneric.h"

#define TAG "IMPORT"

/* The folder name for the root of a volume without a label. */
#define VOLUME_LABEL_DEFAULT "ROOT"
#define VOLUME_LABEL_MAX 256
#define LABEL_DIR "/dev/disk/by-label"

namespace {

/* The kinds of entry the directory walk of core/brfs.h reports. */
enum WalkKind {
    KIND_FILE = 0, /* or a symbolic link, never followed */
    KIND_DIR = 1,
    KIND_DIR_UNREADABLE = 2,
    KIND_NO_STAT = 3,
    KIND_PATH_TOO_LONG = 4, /* the path is its folder's, the name walker->longName */
};

bool isLink(const brfs_stat_s *st) { return (st->mode & S_IFMT) == S_IFLNK; }

const char *kindName(int kind, const brfs_stat_s *st, const brfs_walker *w)
{
    switch (kind) {
    case KIND_FILE:
        return isLink(st) ? "sl" : "f";
    case KIND_DIR:
        return (w->flags & BRFS_DEPTH) && w->marker != BRFS_PRE ? "dp" : "d";
    case KIND_DIR_UNREADABLE:
        return "dnr";
    case KIND_NO_STAT:
        return "ns";
    case KIND_PATH_TOO_LONG:
        return "nl";
    default:
        return "???";
    }
}

/* Creation time (statx birth time) in ms since 1970, 0 when the file
 * system keeps none. */
int64_t birthTimeMs(const char *path)
{
    struct statx sx;
    if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 ||
        !(sx.stx_mask & STATX_BTIME))
        return 0;
    return (int64_t)sx.stx_btime.tv_sec * 1000 + sx.stx_btime.tv_nsec / 1000000;
}

/* udev writes a blank of a label as "\x20": undo such escapes. */
void unescapeLabel(const char *in, char *out, int size)
{
    int n = 0;
    for (; *in && n < size - 1; in++) {
        unsigned v;
        if (in[0] == '\\' && in[1] == 'x' && sscanf(in + 2, "%2x", &v) == 1) {
            out[n++] = (char)v;
            in += 3;
        } else {
            out[n++] = *in;
        }
    }
    out[n] = 0;
}

/* Undoes the octal escapes (\040 for a blank, \134 for a backslash) of
 * one field of mountinfo, in place. */
void unescapeMountField(char *s)
{
    char *out = s;
    for (; *s; s++) {
        unsigned v;
        if (s[0] == '\\' && s[1] >= '0' && s[1] <= '3' && sscanf(s + 1, "%3o", &v) == 1 &&
            s[2] >= '0' && s[2] <= '7' && s[3] >= '0' && s[3] <= '7') {
            *out++ = (char)v;
            s += 3;
        } else {
            *out++ = *s;
        }
    }
    *out = 0;
}

} // namespace

void zeimporttask__volumeLabel(const char *mountPoint, const char *mountInfo, const char *labelDir,
                               char *out, int size)
{
    snprintf(out, size, "%s", VOLUME_LABEL_DEFAULT);
    FILE *f = fopen(mountInfo, "re");
    if (!f)
        return;
    char line[4096], device[PATH_MAX] = "";
    while (!device[0] && fgets(line, sizeof line, f)) {
        char mp[PATH_MAX], src[PATH_MAX];
        const char *sep = strstr(line, " - ");
        if (!sep || sscanf(line, "%*s %*s %*s %*s %4095s", mp) != 1)
            continue;
        unescapeMountField(mp);
        /* Only a device given by its path: "tmpfs" names no file. */
        if (strcmp(mp, mountPoint) != 0 || sscanf(sep + 3, "%*s %4095s", src) != 1)
            continue;
        unescapeMountField(src);
        if (src[0] != '/' || !realpath(src, device))
            device[0] = 0;
    }
    fclose(f);
    DIR *d = device[0] ? opendir(labelDir) : nullptr;
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        char link[PATH_MAX + 256], target[PATH_MAX];
        if (e->d_name[0] == '.')
            continue;
        snprintf(link, sizeof link, "%s/%s", labelDir, e->d_name);
        if (realpath(link, target) && !strcmp(target, device)) {
            unescapeLabel(e->d_name, out, size);
            break;
        }
    }
    closedir(d);
}

namespace {

/* The directory walk's callback: the task and pass ride in `user`. */
struct LocalWalk {
    ZeClientImportTask *task;
    int pass;
    bool called;  /* the callback ran: the root's path fitted */
    bool stopped; /* the callback ended the walk */
};

/* What a FIFO, socket or device is, for the line that says it was skipped. */
const char *specialKind(const brfs_stat_s *st)
{
    switch (st->mode & S_IFMT) {
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
    case S_IFBLK:
        return "a device";
    default:
        return "not a regular file";
    }
}

} // namespace

/* Reaches the protected entry points from the C callbacks. */
struct ZeImportLocalWalk {
    static int onEntry(const char *path, brfs_stat_s *st, int kind, brfs_walker *w, void *user)
    {
        auto *k = static_cast<LocalWalk *>(user);
        k->called = true;
        int answer = k->task->onLocalEntry(k->pass, path, st, kind, w);
        k->stopped = answer == ZEIMPORTTASK_WALK_STOP;
        return answer;
    }
    /* The transfer's question whether a record may be replaced: the file
     * rides in `user`. */
    static int mayReplace(void *user, const char *recordID)
    {
        auto *f = static_cast<ZeClientImportTask::AheadFile *>(user);
        if (f->task->heldAhead(recordID) < 0)
            return BRERR_EXISTS;
        return f->task->mayReplace(f->path.c_str(), f->key, recordID);
    }
};

/* (device, inode) of the application's data folders that exist. */
void ZeClientImportTask::findOwnFolders()
{
    ownFolders_.clear();
    for (int kind : {BRFOLDER_LOCAL_APPDATA, BRFOLDER_APPDATA}) {
        char dir[BRFILE_PATH_MAX];
        struct stat st;
        if (brfile_getFolder(kind, dir, sizeof dir - 16) < 0)
            continue;
        strcat(dir, "/Quillbox");
        if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode))
            ownFolders_.emplace_back((uint64_t)st.st_dev, (uint64_t)st.st_ino);
    }
}

int ZeClientImportTask::walkLocal(int pass, const char *path)
{
    LocalWalk k{this, pass, false, false};
    unsigned flags = 0;
    if (pass == ZEIMPORTTASK_PERFORM && (getTaskFlags() & ZECLIENTTASK_FLAG_MIRROR))
        flags = BRFS_DEPTH | BRFS_PRE;
    int rc = brfs_nftw(path, ZeImportLocalWalk::onEntry, ZEIMPORTTASK_MAX_DEPTH, flags, &k);
    /* The files still queued had their turn before the walk stopped, or
     * never get it. */
    if (k.stopped)
        dropAhead();
    else
        sendAhead(0);
    /* An entry whose path did not fit was recorded as it was met; only a
     * root that does not fit is recorded here. */
    if (rc == BRERR_NOSPACE && !k.called && pass == ZEIMPORTTASK_PERFORM) {
        VoRef<IVoURL> u;
        if (VoURL__newFromPath(u.out(), path) == 0)
            addError(ZEIMPORTTASK_ERR_FILE, u.get());
    }
    return rc;
}

bool ZeClientImportTask::isOwnFolder(const char *path)
{
    if (ownFolders_.empty())
        return false;
    struct stat st;
    if (lstat(path, &st) != 0)
        return false;
    for (auto &f : ownFolders_)
        if (f.first == (uint64_t)st.st_dev && f.second == (uint64_t)st.st_ino)
            return true;
    return false;
}

int ZeClientImportTask::onLocalEntry(int pass, const char *path, brfs_stat_s *st, int kind,
                                     brfs_walker *w)
{
    const char *base = path + w->nameOffset;
    bool pre = w->marker == BRFS_PRE;
    if (pass == ZEIMPORTTASK_PERFORM)
        brlog(TAG, BRLOG_INFO, "WALK: %-3s %2d %7lld %s %-40s %d %s\n", kindName(kind, st, w),
              w->depth, (long long)st->size, pre ? "[PRE]" : "", path, w->nameOffset, base);
    if (cancelRequested() || (pass == ZEIMPORTTASK_PERFORM && runEnded()))
        return ZEIMPORTTASK_WALK_STOP;
    /* Whatever else the walk meets comes after the files queued before it,
     * as it would without them. */
    if (pass == ZEIMPORTTASK_PERFORM && !(kind == KIND_FILE && (st->mode & S_IFMT) == S_IFREG) &&
        sendAhead(0) == ZEIMPORTTASK_WALK_STOP)
        return ZEIMPORTTASK_WALK_STOP;
    if (kind == KIND_PATH_TOO_LONG)
        return pathTooLong(pass, path, w->longName);
    if (w->depth > 0 && isSkippedName(base))
        return ZEIMPORTTASK_WALK_SKIP;
    if ((kind == KIND_DIR || kind == KIND_DIR_UNREADABLE) && isOwnFolder(path)) {
        brlog(TAG, BRLOG_INFO, "    Task[%s] -- Not walking the application's own folder '%s'\n",
              id_, path);
        return ZEIMPORTTASK_WALK_SKIP;
    }
    if (w->depth == 0 && (getTaskFlags() & ZECLIENTTASK_FLAG_NO_ROOT_FOLDER))
        return ZEIMPORTTASK_WALK_ON;
    bool mirror = getTaskFlags() & ZECLIENTTASK_FLAG_MIRROR;
    if (kind == KIND_FILE) {
        if (isLink(st)) /* links are not followed, nor sent */
            return ZEIMPORTTASK_WALK_ON;
        if ((st->mode & S_IFMT) != S_IFREG) {
            /* Never opened: a FIFO would wait for a writer, a device
             * never ends. Counted once, said while sending. */
            if (pass == ZEIMPORTTASK_PREPARE)
                __atomic_add_fetch(&skipped_, 1, __ATOMIC_ACQ_REL);
            else
                brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Skipped '%s': %s is not sent\n", id_,
                      path, specialKind(st));
            return ZEIMPORTTASK_WALK_ON;
        }
        if (pass == ZEIMPORTTASK_PERFORM)
            return queueFile(path, st, w->depth);
        char key[ZEIMPORT_MAPID_MAX];
        zeimport__fileMapID(path, key, sizeof key);
        if (shouldTransfer(ZEIMPORTTASK_ASK, key, brmime__typeForPath(path), st->lastWriteTime,
                           st->size)) {
            __atomic_add_fetch(&totalFiles_, 1, __ATOMIC_ACQ_REL);
            __atomic_add_fetch(&totalBytes_, st->size, __ATOMIC_RELAXED);
        } else {
            __atomic_add_fetch(&skipped_, 1, __ATOMIC_ACQ_REL);
        }
        return ZEIMPORTTASK_WALK_ON;
    }
    if (kind != KIND_DIR) {
        /* An unreadable folder or an entry that cannot be stat'ed is not
         * passed over in silence: its files are missing from the copy. The
         * walk does not say why: an entry gone since it was listed is
         * told from one that is there and cannot be read. */
        if (pass != ZEIMPORTTASK_PERFORM)
            return ZEIMPORTTASK_WALK_ON;
        struct stat now;
        int code = lstat(path, &now) != 0 && (errno == ENOENT || errno == ENOTDIR) ? BRERR_NOENT
                                                                                    : BRERR_IO;
        VoRef<IVoURL> u;
        VoURL__newFromPath(u.out(), path);
        return recordFailure(code, 0, u.get(), ZEIMPORTTASK_WALK_ON, ZEIMPORTFAILURE_WALK);
    }
    /* The counts are of files: a folder the run makes is not one. */
    if (pass == ZEIMPORTTASK_PREPARE)
        return ZEIMPORTTASK_WALK_ON;
    if (mirror && !pre) { /* after its contents */
        setFolderID(w->depth, nullptr);
        return ZEIMPORTTASK_WALK_ON;
    }
    if (w->depth >= ZEIMPORTTASK_MAX_DEPTH) {
        brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Folder too deep, not entered: '%s'\n", id_, path);
        VoRef<IVoURL> u;
        VoURL__newFromPath(u.out(), path);
        return addError(ZEIMPORTTASK_ERR_FILE, u.get()) < 0 ? ZEIMPORTTASK_WALK_STOP
                                                             : ZEIMPORTTASK_WALK_SKIP;
    }
    return mirror ? mirrorFolder(path, st, w) : ZEIMPORTTASK_WALK_ON;
}

int ZeClientImportTask::queueFile(const char *path, brfs_stat_s *st, int depth)
{
    /* Asked first: a rescan passes over every unchanged file here, and
     * nothing is made for one that is not sent. */
    char key[ZEIMPORT_MAPID_MAX];
    zeimport__fileMapID(path, key, sizeof key);
    const char *mime = brmime__typeForPath(path);
    int ask = shouldTransfer(ZEIMPORTTASK_ASK, key, mime, st->lastWriteTime, st->size);
    if (ask == ZEIMPORTTASK_SKIP)
        return ZEIMPORTTASK_WALK_ON;
    if (cancelRequested()) /* not started once canceled */
        return ZEIMPORTTASK_WALK_STOP;
    std::unique_ptr<AheadFile> f(new (std::nothrow) AheadFile);
    if (!f) {
        dropAhead();
        return recordFailure(BRERR_NOMEM, st->size, nullptr, ZEIMPORTTASK_WALK_STOP);
    }
    f->task = this;
    f->path = path;
    f->st = *st;
    f->depth = depth;
    memcpy(f->key, key, sizeof key);
    f->mime = mime;
    f->ask = ask;
    int flags = getTaskFlags();
    bool media = flags & (ZECLIENTTASK_FLAG_AUDIO | ZECLIENTTASK_FLAG_IMAGE | ZECLIENTTASK_FLAG_VIDEO);
    if (!media)
        f->parent = getParentID(depth);
    ZeTransferRequest &req = f->req;
    req = ZeTransferRequest{};
    req.valtoken = valtoken_.c_str();
    req.deviceID = destDevice();
    req.serviceID = destService();
    req.parentID = media ? nullptr : f->parent.c_str();
    req.cancel = &cancelRequested_;
    req.flags = (uint32_t)flags | (f->ask == ZEIMPORTTASK_SEND_REPLACE ? ZEIMPORT_FLAG_REPLACE : 0);
    f->sent = 0;
    f->state = ZECLIENTTASK_PROGRESS_PARSING;
    req.bytesSent = &f->sent;
    req.progressState = &f->state;
    req.mayReplace = ZeImportLocalWalk::mayReplace;
    req.user = f.get();
    req.recordID = recordID_;
    req.journal = journal_.isOpen() ? &journal_ : nullptr;
    req.serviceGone = &serviceGone_;
    req.failedAt = ZEIMPORTFAILURE_RECORD;
    if (nameStillHeld(*f, &f->heldBy)) /* listed at its turn, the service not asked */
        f->started = -VOSVC_ERR_FILE_EXISTS;
    else
        f->started = f->file.startLocal(&req, path, false);
    ahead_.push_back(std::move(f));
    askRecords(true);
    sendEarly(false);
    return sendAhead(ZEIMPORTTASK_LOOKAHEAD);
}

void ZeClientImportTask::askRecords(bool wait)
{
    /* A near service answers each record about as soon as its file's turn
     * could ask for it: asking ahead would only have it serve several
     * calls at once. */
    if (!goEarly_ || !runDest_ || zesvccache__getFreeSpace(destDevice(), destService()) < 0)
        return;
    static_assert(ZEIMPORTTASK_RECORDS_AHEAD <= ZEIMPORT_ASK_TOGETHER_MAX, "one batch");
    for (;;) {
        /* The files next in turn, as many as may wait for records, go
         * together; a file whose record could take the name of one in the
         * batch waits for the next, so that the service meets the two
         * calls in the walk's order. */
        ZeImportFile *batch[ZEIMPORTTASK_RECORDS_AHEAD];
        const AheadFile *in[ZEIMPORTTASK_RECORDS_AHEAD];
        int n = 0, room = ZEIMPORTTASK_RECORDS_AHEAD - recordsAsked();
        bool more = false;
        for (auto &a : ahead_) {
            if (a->started < 0 || !a->file.mayAskRecord())
                continue;
            if (n >= room || nameInBatch(*a, in, n)) {
                more = true;
                break;
            }
            in[n] = a.get();
            batch[n++] = &a->file;
        }
        if (n > 0)
            ZeImportFile::askRecords(batch, n);
        if (!more || !wait)
            return;
        awaitRecords(ZEIMPORTTASK_RECORDS_AHEAD - 1);
    }
}

bool ZeClientImportTask::nameInBatch(const AheadFile &f, const AheadFile *const *batch, int n)
{
    /* Without regard to case: a service that tells names apart by it
     * loses nothing but the overlap. */
    const char *name = f.file.recordName();
    for (int i = 0; i < n; i++) {
        const char *other = batch[i]->file.recordName();
        if (!name || !other || (batch[i]->parent == f.parent && !strcasecmp(name, other)))
            return true;
    }
    return false;
}

int ZeClientImportTask::recordsAsked() const
{
    int asked = 0;
    for (auto &a : ahead_)
        asked += a->file.recordAsked();
    return asked;
}

void ZeClientImportTask::awaitRecords(int most)
{
    int asked = recordsAsked();
    for (auto &a : ahead_) {
        if (asked <= most)
            break;
        if (a->file.recordAsked()) {
            a->file.awaitRecord();
            asked--;
        }
    }
}

void ZeClientImportTask::sendEarly(bool wait)
{
    /* Until a file of the run went well, each goes at its turn: a run
     * whose first file fails (a refusing service, the task's own data
     * full) sends nothing it must take back. */
    if (!goEarly_)
        return;
    int awaited = 0;
    for (auto &a : ahead_) {
        ZeImportFile &file = a->file;
        if (a->started < 0 || file.failedEarly())
            return;
        if (file.answerAwaited()) {
            awaited++;
            continue;
        }
        if (awaited >= ZEIMPORTTASK_ANSWERS_AHEAD || cancelRequested())
            return;
        if (wait)
            file.awaitRecord();
        /* The free-space check of the upload would ask the service again:
         * then the files before it must have been answered, as in turn. */
        if (!file.mayGoEarly() ||
            zesvccache__getFreeSpace(destDevice(), destService()) < a->st.size)
            return;
        if (file.sendBytes() < 0)
            return;
        awaited++;
    }
}

int ZeClientImportTask::sendAhead(size_t keep)
{
    if (keep == 0) /* no file comes behind these: their records are awaited */
        sendEarly(true);
    while (ahead_.size() > keep) {
        std::unique_ptr<AheadFile> turn = std::move(ahead_.front());
        ahead_.pop_front();
        if (importOne(*turn) == ZEIMPORTTASK_WALK_STOP) {
            turn.reset();
            dropAhead();
            return ZEIMPORTTASK_WALK_STOP;
        }
        /* Before the walk goes on (it may meet a folder, whose record must
         * follow every file before it), or the next turn waits. */
        askRecords(false);
        sendEarly(true);
    }
    return ZEIMPORTTASK_WALK_ON;
}

int ZeClientImportTask::heldAhead(const char *recordID)
{
    for (auto &a : ahead_) {
        if (!a->file.madeRecord(recordID))
            continue;
        VoRef<IVoURL> u;
        if (VoURL__newFromPath(u.out(), a->path.c_str()) == 0)
            takenBy_ = VoRef<IVoURI>::retain(u.get());
        brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Service name held by '%s', queued after: not replaced\n",
              id_, a->path.c_str());
        return BRERR_EXISTS;
    }
    return 0;
}

void ZeClientImportTask::dropAhead()
{
    while (!ahead_.empty()) {
        std::unique_ptr<AheadFile> f = std::move(ahead_.front());
        ahead_.pop_front();
        if (!cancelRequested() && f->file.answerIn())
            keepAnswered(*f);
        f->file.abandon();
    }
}

void ZeClientImportTask::keepAnswered(AheadFile &f)
{
    /* A failed answer removes the record as after any failed upload; the
     * file's turn never came, so it is not counted (not sent). */
    if (f.file.finish() < 0)
        return;
    brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Kept '%s': stored before the run stopped\n", id_,
          f.path.c_str());
    __atomic_add_fetch(&filesDone_, 1, __ATOMIC_ACQ_REL);
    __atomic_add_fetch(&bytesDone_, f.st.size, __ATOMIC_RELAXED);
    if (shouldTransfer(ZEIMPORTTASK_RECORD, f.key, f.mime, f.st.lastWriteTime, f.st.size) < 0)
        brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Stored but not recorded: '%s'\n", id_,
              f.path.c_str());
}

int ZeClientImportTask::importOne(AheadFile &f)
{
    const char *path = f.path.c_str();
    int64_t size = f.st.size;
    if (cancelRequested()) /* not started once canceled */
        return ZEIMPORTTASK_WALK_STOP;
    VoRef<IVoURL> url;
    VoURL__newFromPath(url.out(), path);
    if (!runDest_ || zesvccache__getFreeSpace(destDevice(), destService()) < 0) {
        brlog(TAG, BRLOG_WARNING, "    Task[%s] -- No Destination to Import Source '%s'\n", id_, path);
        __atomic_add_fetch(&filesDone_, 1, __ATOMIC_ACQ_REL);
        addError(ZEIMPORTTASK_ERR_FILE, url.get());
        __atomic_add_fetch(&bytesDone_, size, __ATOMIC_RELAXED);
        return ZEIMPORTTASK_WALK_STOP;
    }
    beginFile(url.get(), size);
    /* From its turn on, the file's progress is the current file's. */
    __atomic_store_n(&curSent_, f.sent, __ATOMIC_RELAXED);
    __atomic_store_n(&progressState_, f.state, __ATOMIC_RELAXED);
    f.req.bytesSent = &curSent_;
    f.req.progressState = &progressState_;
    brlog(TAG, BRLOG_INFO, "    Task[%s] -- [%d/%d] Importing Source '%s'\n", id_,
          getFilesDone() + 1, getTotalFiles(), path);
    recordID_[0] = 0;
    takenBy_.reset();
    int64_t began = brtime__getTicks();
    int rc = f.started < 0 ? f.started : f.file.finish();
    int64_t waited = brtime__getTicks() - began;
    if (f.file.removedRecord()) /* its name is free again for the files asked after it */
        for (auto &a : ahead_)
            a->file.nameMayBeFree();
    __atomic_add_fetch(&filesDone_, 1, __ATOMIC_ACQ_REL);
    int answer = ZEIMPORTTASK_WALK_ON;
    if (rc == BRERR_CANCELED && cancelRequested()) {
        answer = ZEIMPORTTASK_WALK_STOP; /* the run's end, not the file's failure */
    } else if (rc == BRERR_SKIPPED) {
        /* It became a link or a special file since the walk saw it. */
        __atomic_add_fetch(&skipped_, 1, __ATOMIC_ACQ_REL);
    } else if (rc == -VOSVC_ERR_FILE_EXISTS && nameHolder(f)) {
        /* Another local file of the task holds the name: this one's error. */
        answer = addNameTakenError(ZEIMPORTTASK_ERR_FILE, url.get(), takenBy_.get()) < 0
                     ? ZEIMPORTTASK_WALK_STOP
                     : ZEIMPORTTASK_WALK_ON;
        if (f.heldBy)
            __atomic_add_fetch(&settledNames_, 1, __ATOMIC_ACQ_REL);
        else
            nameTaken(f);
    } else if (rc < 0) {
        brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Import Failed: %d Source '%s'\n", id_, rc, path);
        answer = recordFailure(rc, size, url.get(), ZEIMPORTTASK_WALK_ON, f.req.failedAt);
    } else {
        resetConsecutiveErrors();
        noteName(f);
        int kept = shouldTransfer(ZEIMPORTTASK_RECORD, f.key, f.mime, f.st.lastWriteTime, size);
        if (kept < 0) /* sent but not recorded: the run stops (see shouldTransfer) */
            answer = recordFailure(kept, size, url.get(), ZEIMPORTTASK_WALK_STOP);
        else if (!goEarly_) {
            slowTurns_ = waited >= ZEIMPORTTASK_EARLY_WAIT_MS ? slowTurns_ + 1 : 0;
            goEarly_ = slowTurns_ >= ZEIMPORTTASK_EARLY_SLOW_TURNS;
        }
    }
    takenBy_.reset();
    endFile(size);
    return answer;
}

/* The key of a file's service name in madeNames_: its parent and name. */
static bool nameKey(const std::string &path, const std::string &parent, std::string *key)
{
    const char *slash = strrchr(path.c_str(), '/');
    char name[ZEIMPORT_NAME_MAX];
    if (zeimport__serviceFileName(slash ? slash + 1 : path.c_str(), name, sizeof name) < 0)
        return false;
    *key = parent + "/" + name;
    return true;
}

void ZeClientImportTask::noteName(const AheadFile &f)
{
    std::string key;
    if (madeNames_.size() < ZEIMPORTTASK_NAMES_MAX && nameKey(f.path, f.parent, &key))
        madeNames_.emplace(std::move(key), f.path);
}

bool ZeClientImportTask::nameHolder(const AheadFile &f)
{
    if (f.heldBy)
        takenBy_ = VoRef<IVoURI>::retain(f.heldBy.get());
    std::string key;
    if (takenBy_ || !nameKey(f.path, f.parent, &key))
        return takenBy_.get() != nullptr;
    auto held = madeNames_.find(key);
    VoRef<IVoURL> u;
    if (held != madeNames_.end() && held->second != f.path &&
        VoURL__newFromPath(u.out(), held->second.c_str()) == 0)
        takenBy_ = VoRef<IVoURI>::retain(u.get());
    return takenBy_.get() != nullptr;
}

int ZeClientImportTask::mirrorFolder(const char *path, brfs_stat_s *st, brfs_walker *w)
{
    (void)st;
    const char *base = path + w->nameOffset;
    char label[VOLUME_LABEL_MAX], name[ZEIMPORT_NAME_MAX];
    if (!*base) { /* the root of a volume */
        zeimporttask__volumeLabel(path, "/proc/self/mountinfo", LABEL_DIR, label, sizeof label);
        base = label;
    }
    VoRef<IVoURL> url;
    VoURL__newFromPath(url.out(), path);
    int rc = BRERR_NAMETOOLONG;
    int64_t waited = 0;
    if (zeimport__serviceFileName(base, name, sizeof name) >= 0) {
        char key[ZEIMPORT_MAPID_MAX];
        zeimport__fileMapID(path, key, sizeof key);
        int64_t began = brtime__getTicks();
        rc = createFolder(w->depth, key, name, 0, birthTimeMs(path));
        waited = brtime__getTicks() - began;
    }
    if (rc >= 0) {
        resetConsecutiveErrors();
        /* A folder's answer tells how far the service is as a file's turn
         * does; files still go early only from a stored file's turn on. */
        if (!goEarly_)
            slowTurns_ = waited >= ZEIMPORTTASK_EARLY_WAIT_MS ? slowTurns_ + 1 : 0;
        return ZEIMPORTTASK_WALK_ON;
    }
    return recordFailure(rc, 0, url.get(), ZEIMPORTTASK_WALK_SKIP, ZEIMPORTFAILURE_FOLDER);
}

int ZeClientImportTask::pathTooLong(int pass, const char *folder, const char *name)
{
    if (isSkippedName(name) || pass != ZEIMPORTTASK_PERFORM)
        return ZEIMPORTTASK_WALK_ON;
    std::string full = std::string(folder) + "/" + name;
    brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Path too long, not sent: '%s'\n", id_, full.c_str());
    VoRef<IVoURL> u;
    VoURL__newFromPath(u.out(), full.c_str());
    return addError(ZEIMPORTTASK_ERR_FILE, u.get()) < 0 ? ZEIMPORTTASK_WALK_STOP
                                                         : ZEIMPORTTASK_WALK_ON;
}
