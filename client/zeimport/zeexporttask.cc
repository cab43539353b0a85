/* The export task; see zeexporttask.h. Lock order: the task lock is a leaf
 * (nothing else is taken under it, and no call leaves the task while it is
 * held). */
#include "client/zeimport/zeexporttask.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "client/zeimport/zeimportfailure.h"
#include "client/zeimport/zesvccache.h"
#include "core/brfs.h"
#include "core/brlog.h"
#include "core/brstr.h"
#include "core/brthread.h"
#include "net/voqburi.h"

#define TAG "EXPORT"

namespace {

// True when the URI answers the product-URI interface query (0); any other URI, such as a plain
// URL, is passed over by both passes.
bool isProductURI(IVoURI *uri)
{
    VoRef<IVoQBURI> qb;
    return qb.query(uri, VOTYPE_IID_IVOQBURI) == 0;
}

// Reads the listing's "size" text as a decimal number, so "1048576" gives 1048576; with no record
// or no size it gives -1, and callers add bytes only for sizes above 0.
int64_t recordSize(IVoMap *file)
{
    const char *s = file ? file->getString("size") : nullptr;
    return s ? brstrtoll(s, nullptr, 10) : -1;
}

/* Entries below a source whose names begin with "." are not exported. */
bool hidden(const ZeRpcFtwWalker *w, int nameOffset)
{
    // Depth 0 is the source itself, so a source named ".cfg" is still walked, while "src/.cache"
    // at depth 1 is skipped with all it holds.
    return w->depth > 0 && w->path[nameOffset] == '.';
}

std::string uriText(IVoURI *uri)
{
    // The text is copied into s before free, and a NULL text becomes the empty string.
    char *t = zeclienttask__uriText(uri);
    std::string s = t ? t : "";
    free(t);
    return s;
}

} // namespace

/* ---- the open folders ---------------------------------------------------- */

ZeExportFolders::ZeExportFolders()
{
    // -1 marks an empty slot; closeFrom closes only slots at 0 or above.
    for (auto &f : fd)
        f = -1;
}

// Whatever the walk left open is closed when the holder goes, even after a run that stopped early.
ZeExportFolders::~ZeExportFolders() { closeFrom(0); }

void ZeExportFolders::set(int depth, int f)
{
    // The old folder at `depth` and every deeper one belonged to the previous subtree: set(1, fd)
    // after walking a/b closes a at 1 and b at 2 first.
    closeFrom(depth);
    fd[depth] = f;
}

void ZeExportFolders::closeFrom(int depth)
{
    // A negative depth counts as 0, and each slot goes back to -1 after its close, so a second
    // call never closes a descriptor number that has since been reused.
    for (int d = depth < 0 ? 0 : depth; d < ZEEXPORTTASK_DEPTHS; d++) {
        if (fd[d] >= 0)
            close(fd[d]);
        fd[d] = -1;
    }
}

/* ---- construction -------------------------------------------------------- */

int ZeClientExportTask__new(ZeClientTask **out, const char *id, IZeClientTaskReference *source,
                            IVoURI *dest)
{
    ZeClientExportTask *t = nullptr;
    int rc = vo__make(&t, id, source, dest);
    *out = t;
    return rc;
}

int ZeClientExportTask::init(const char *id, IZeClientTaskReference *source, IVoURI *dest)
{
    // Every export task has the export type, the user class and flags 0; only the ID, source and
    // destination vary.
    return ZeClientTask::init(id, ZECLIENTTASK_TYPE_EXPORT, ZECLIENTTASK_CLASS_USER, 0, source,
                              dest);
}

/* ---- errors and progress ------------------------------------------------- */

/* The verdict on a failure of the export's download or walk. */
static ZeImportVerdict judgeDownload(int code)
{
    // Walk failures and download failures are both judged as the download stage, so one code gets
    // the same verdict in either place.
    return zeimportfailure__judge(ZeImportFailure{ZEIMPORTFAILURE_DOWNLOAD, code, 1, false});
}

int ZeClientExportTask::classifyError(int code, int *mask)
{
    ZeImportVerdict v = judgeDownload(code);
    // A verdict with the plain file mask leaves the caller's *mask as it was; only the more
    // specific masks (space, connection, service) replace it.
    if (v.mask != ZEEXPORTTASK_ERR_FILE)
        *mask = v.mask;
    return v.outcome == ZEIMPORTFAILURE_STOP ? 0 : 1;
}

int ZeClientExportTask::recordFailure(int code, IVoURI *uri)
{
    ZeImportVerdict v = judgeDownload(code);
    /* Listed first, so that a failure that ends the run is listed too. */
    int listed = addError(v.mask, uri);
    if (v.outcome == ZEIMPORTFAILURE_STOP) {
        brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Run ends at %s: %d (%s)\n", id_,
              zeimportfailure__stageName(ZEIMPORTFAILURE_DOWNLOAD), code,
              zeimportfailure__causeName(v.cause));
        // A stop with a reason goes through stopRun; a verdict without one sets refused_, which
        // runEnded also reads, so either way the walk stops before later files.
        if (v.stopReason != ZECLIENTTASK_STOP_NONE)
            stopRun(v.stopReason);
        else
            refused_ = true;
        return 0;
    }
    // A BRERR_BADSTATE from the error list also ends the walk, even when the verdict would go on.
    return listed == BRERR_BADSTATE ? 0 : 1;
}

int ZeClientExportTask::getTaskProgress(IZeClientTaskProgress **out)
{
    int64_t size, got;
    {
        // curSize_ is written under the lock in exportOne, while curReceived_ is written by the
        // transfer without it, so it is read with an atomic load.
        BrMutexGuard g(lock_);
        size = curSize_;
    }
    got = __atomic_load_n(&curReceived_, __ATOMIC_RELAXED);
    double file, all;
    percentages(size, got, &file, &all);
    brlog(TAG, BRLOG_DEBUG, "--- Task[%s] -- Progress Retrieved: %lld/%lld (%.2f%%/%.2f%%)\n", id_,
          (long long)got, (long long)size, file, all);
    withProgress([&](ZeClientTaskProgress *p) {
        // The casts cut off the fraction: 99.9% shows as 99.
        p->setFileProgress((int)file);
        p->setOverallProgress((int)all);
    });
    return ZeClientTask::getTaskProgress(out);
}

/* ---- run ----------------------------------------------------------------- */

int ZeClientExportTask::run(const char *valtoken)
{
    int s = getTaskState();
    // This check comes before the token is taken or the state advanced, so a task canceled while
    // it waited never enters preparing.
    if (s == ZECLIENTTASK_CANCELING || s == ZECLIENTTASK_CANCELED) {
        /* Canceled while it waited: nothing is walked, and it never reads
         * as finished. */
        brlog(TAG, BRLOG_INFO, "--- Task[%s] Canceled\n", id_);
        setState(ZECLIENTTASK_CANCELED);
        return 0;
    }
    if (valtoken) {
        // The token comes from the caller if given, else from the service cache, else it is the
        // empty text.
        valtoken_ = valtoken;
    } else {
        VoRef<IVoStr> t(zesvccache__getValtoken());
        valtoken_ = t && t->text() ? t->text() : "";
    }
    // The previous run's stop and refusal are cleared before prepare, or runEnded would end this
    // run at once.
    clearStop();
    refused_ = false;
    prepare();
    int rc = perform();
    // The timestamp is set after perform whatever it returned.
    int64_t now = brtime__getWallClockMs();
    withProgress([&](ZeClientTaskProgress *p) { p->setTimestamp(now); });
    /* The token is not kept between runs. */
    valtoken_.assign(valtoken_.size(), '\0');
    valtoken_.clear();
    return rc;
}

int ZeClientExportTask::onPrepareWalk(int nameOffset, IVoMap *file, IVoURI *, int kind,
                                      ZeRpcFtwWalker *w, void *user)
{
    auto *t = static_cast<ZeClientExportTask *>(user);
    if (t->cancelRequested())
        return ZEIMPORT_RPCFTW_STOP;
    if (hidden(w, nameOffset)) {
        // Prepare counts hidden entries as skipped here; for a folder, SKIP passes over its whole
        // contents.
        __atomic_add_fetch(&t->skipped_, 1, __ATOMIC_ACQ_REL);
        return ZEIMPORT_RPCFTW_SKIP;
    }
    // Folders are walked into but not counted; only files add to the total.
    if (kind != ZEIMPORT_RPCFTW_FILE)
        return ZEIMPORT_RPCFTW_ON;
    // Every file counts toward the total, even with an unknown size; bytes are added only for a
    // size above 0.
    __atomic_add_fetch(&t->totalFiles_, 1, __ATOMIC_ACQ_REL);
    int64_t size = recordSize(file);
    if (size > 0)
        __atomic_add_fetch(&t->totalBytes_, size, __ATOMIC_RELAXED);
    return ZEIMPORT_RPCFTW_ON;
}

int ZeClientExportTask::prepare()
{
    brlog(TAG, BRLOG_INFO, "+++ Task[%s] Preparing\n", id_);
    advanceState(ZECLIENTTASK_PREPARING);
    // Counters start again on each run, so a rerun's totals do not add to the last run's.
    resetCounters();
    std::vector<VoRef<IVoURI>> uris = takeSourceURIs();
    for (auto &u : uris) {
        if (cancelRequested())
            break;
        /* Folders are seen before their contents, so that a hidden one is
         * skipped whole, as the perform walk skips it. */
        if (isProductURI(u.get()))
            zeimport__rpcftw(valtoken_.c_str(), u.get(), onPrepareWalk, -1, ZEIMPORT_RPCFTW_PRE,
                             this);
    }
    brlog(TAG, BRLOG_INFO, "--- Task[%s] Prepare counted %d to export and %d skipped (%lld bytes)\n",
          id_, getTotalFiles(), getSkippedFiles(),
          (long long)__atomic_load_n(&totalBytes_, __ATOMIC_RELAXED));
    return 0;
}

int ZeClientExportTask::perform()
{
    brlog(TAG, BRLOG_INFO, "+++ Task[%s] Starting\n", id_);
    advanceState(ZECLIENTTASK_RUNNING);
    // A destination that is not a nonempty file URL leaves path_ empty and destLen_ 0, so every
    // source below is listed as a file error.
    path_.clear();
    VoRef<IVoURL> destURL;
    if (dest_ && destURL.query(dest_.get(), VOTYPE_IID_IVOURL) == 0 && destURL->getScheme() &&
        !strcmp(destURL->getScheme(), "file") && destURL->getPath() && *destURL->getPath()) {
        path_ = destURL->getPath();
        // "/home/u/out" becomes "/home/u/out/", and destLen_ is then 12.
        if (path_.back() != '/')
            path_ += '/';
        brlog(TAG, BRLOG_INFO, "    Task[%s] -- Putting Files In Directory: (%d) '%s'\n", id_,
              (int)path_.capacity(), path_.c_str());
    }
    destLen_ = path_.size();
    std::vector<VoRef<IVoURI>> uris;
    {
        // The current source and the URI list are taken under the lock, as other threads read the
        // progress object.
        BrMutexGuard g(lock_);
        progress_->setCurrentSource(dest_.get());
        uris = sourceURIs();
    }
    for (auto &u : uris) {
        // runEnded is checked as well as cancel, so a stop met in one source's walk skips the
        // remaining sources.
        if (cancelRequested() || runEnded())
            break;
        if (!isProductURI(u.get()))
            continue;
        std::string text = uriText(u.get());
        withProgress([&](ZeClientTaskProgress *p) { p->setCurrentFile(u.get()); });
        if (!destLen_) {
            brlog(TAG, BRLOG_WARNING, "    Task[%s] -- No Destination to Export Source '%s'\n", id_,
                  text.c_str());
            addError(ZEEXPORTTASK_ERR_FILE, u.get());
            continue;
        }
        // Each source starts from the bare destination path, with the per-depth lengths cleared
        // and depth 0 set to the destination's length.
        path_.resize(destLen_);
        for (auto &l : depthLen_)
            l = 0;
        depthLen_[0] = destLen_;
        brlog(TAG, BRLOG_INFO, "    Task[%s] -- Exporting Source '%s'\n", id_, text.c_str());
        /* The destination is the user's choice: a link there is followed,
         * none below it. */
        int dest = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dest < 0) {
            brlog(TAG, BRLOG_ERROR, "    Task[%s] -- Failed to open destination '%s': %s\n", id_,
                  path_.c_str(), strerror(errno));
            addError(ZEEXPORTTASK_ERR_FILE, u.get());
            continue;
        }
        // Holding the destination at depth 0 closes any folders an earlier source left open.
        folders_.set(0, dest);
        zeimport__removeDownloadLeftovers(dest, path_.c_str());
        int rc = zeimport__rpcftw(valtoken_.c_str(), u.get(), onExportWalk, -1,
                                  ZEIMPORT_RPCFTW_PRE, this);
        // Closes every held folder, the destination included, before the next source opens it
        // again.
        folders_.closeFrom(0);
        // When the run has ended, the failure was already listed by the file or folder that ended
        // it, so it is not listed twice.
        if (rc < 0 && !runEnded()) {
            /* A look-up or listing of the walk failed (a run that ended
             * at a file listed that failure already). */
            brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Export Failed: %d Source '%s'\n", id_, rc,
                  text.c_str());
            recordFailure(rc, u.get());
        } else if (rc >= 0) {
            resetConsecutiveErrors();
        }
    }
    path_.clear();
    path_.shrink_to_fit();
    // With 10 files counted and 4 done, 6 are reported not fetched; a negative difference counts
    // as 0, and a cancel reports none.
    if (runEnded() && !cancelRequested()) {
        int left = getTotalFiles() - getFilesDone();
        setNotSent(left > 0 ? left : 0);
        brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Stopped (%s): %d not fetched\n", id_,
              zeclienttask__stopReasonName(getStopReason()), getNotSent());
    }
    // endRun sets the final state.
    endRun(TAG);
    return 0;
}

/* ---- the perform walk ---------------------------------------------------- */

int ZeClientExportTask::onExportWalk(int nameOffset, IVoMap *file, IVoURI *uri, int kind,
                                     ZeRpcFtwWalker *w, void *user)
{
    auto *t = static_cast<ZeClientExportTask *>(user);
    const char *name = w->path + nameOffset;
    brlog(TAG, BRLOG_INFO, "WALK: %-3s %2d %s %s %-40s %d %s\n",
          kind == ZEIMPORT_RPCFTW_FILE ? "f" : (w->pre ? "d" : "dp"), w->depth,
          file && file->getString("size") ? file->getString("size") : "-", w->pre ? "[PRE]" : "",
          w->path, nameOffset, name);
    if (t->cancelRequested())
        return ZEIMPORT_RPCFTW_STOP;
    if (hidden(w, nameOffset))
        return ZEIMPORT_RPCFTW_SKIP;
    if (kind == ZEIMPORT_RPCFTW_FOLDER) {
        // On the post-visit of folder "a" at depth 1 (path "/o/src/a/"), path_ goes back to
        // depthLen_[1] ("/o/src/") and closeFrom(2) closes "a" itself.
        if (!w->pre) {
            t->path_.resize(t->depthLen_[w->depth]);
            t->folders_.closeFrom(w->depth + 1);
            return ZEIMPORT_RPCFTW_ON;
        }
        int rc = t->exportFolder(name, w);
        if (rc == 0)
            return ZEIMPORT_RPCFTW_ON;
        // A failed folder has its contents skipped when the run goes on; otherwise the whole walk
        // stops.
        return t->recordFailure(rc, uri) ? ZEIMPORT_RPCFTW_SKIP : ZEIMPORT_RPCFTW_STOP;
    }
    return t->exportOne(file, uri, name, w->depth);
}

/* Makes the local folder of a pre-visited service folder in its parent's
 * folder, holds it open and sets the path of its contents. 0, or the
 * failure (the folder's contents are skipped): BRERR_EXISTS when a link or
 * a file is in the way (never followed). */
int ZeClientExportTask::exportFolder(const char *name, ZeRpcFtwWalker *w)
{
    /* The walk enters no folder at its last depth, so depth + 1 stays
     * within the tables. */
    if (w->depth + 1 >= ZEEXPORTTASK_DEPTHS)
        return BRERR_RANGE;
    char safe[ZEIMPORT_LOCAL_NAME_MAX + 1];
    zeimport__localName(name, safe, sizeof safe);
    // The name is appended to the parent's length, so sibling folders never stack up in path_.
    path_.resize(depthLen_[w->depth]);
    path_ += safe;
    // The limit keeps room for two more characters, the '/' added below among them.
    if (path_.size() + 2 > ZEIMPORT_EXPORT_PATH_MAX) {
        brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Path too long: '%s'\n", id_, path_.c_str());
        path_.resize(depthLen_[w->depth]);
        return BRERR_NAMETOOLONG;
    }
    brlog(TAG, BRLOG_INFO, "    Task[%s] -- Creating Directory '%s'\n", id_, path_.c_str());
    int parent = folders_.fd[w->depth];
    int fd = -1, err = 0;
    // EEXIST is accepted so a folder from an earlier run is reused; the open with O_NOFOLLOW then
    // fails with ELOOP on a link or ENOTDIR on a file.
    if (mkdirat(parent, safe, 0777) != 0 && errno != EEXIST)
        err = errno;
    else if ((fd = openat(parent, safe, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0)
        err = errno;
    if (fd < 0) {
        bool inTheWay = err == ELOOP || err == ENOTDIR;
        brlog(TAG, BRLOG_ERROR, "    Task[%s] -- Failed to create directory '%s': %s\n", id_,
              path_.c_str(),
              inTheWay ? "a link or a file of that name is in the way (not followed)"
                       : strerror(err));
        // path_ goes back to the parent's length on every failure, so the next sibling builds on a
        // correct prefix.
        path_.resize(depthLen_[w->depth]);
        return inTheWay ? BRERR_EXISTS : brfs_errorFromErrno(err);
    }
    // Holding the new folder at depth + 1 also closes anything a previous sibling left open deeper
    // down.
    folders_.set(w->depth + 1, fd);
    /* What a killed run left here goes before this run downloads into it. */
    zeimport__removeDownloadLeftovers(fd, path_.c_str());
    path_ += '/';
    // The next depth's length includes the '/', e.g. "/o/src/" gives 7.
    depthLen_[w->depth + 1] = path_.size();
    return 0;
}

/* Downloads one file into the current local folder: a ZeRpcFtwAnswer. */
int ZeClientExportTask::exportOne(IVoMap *file, IVoURI *uri, const char *name, int depth)
{
    shouldTransfer();
    int64_t size = recordSize(file);
    {
        // The size and the current file change under the lock, and the byte counter is reset
        // before the transfer writes to it.
        BrMutexGuard g(lock_);
        curSize_ = size > 0 ? size : 0;
        __atomic_store_n(&curReceived_, 0, __ATOMIC_RELAXED);
        progress_->setCurrentFile(uri);
    }
    brlog(TAG, BRLOG_INFO, "    Task[%s] -- [%d/%d] Exporting File '%s' '%s'\n", id_,
          getFilesDone() + 1, getTotalFiles(), path_.c_str(), name);
    VoRef<IVoQBURI> qb;
    qb.query(uri, VOTYPE_IID_IVOQBURI);
    ZeTransferRequest req = {};
    req.valtoken = valtoken_.c_str();
    req.deviceID = qb ? qb->getDeviceid() : "";
    req.serviceID = qb ? qb->getServiceid() : "";
    req.localPath = path_.c_str();
    // The transfer reads the task's cancel flag, so a cancel can end a file part way through.
    req.cancel = &cancelRequested_;
    req.flags = (uint32_t)getTaskFlags();
    // The transfer writes its byte count straight into curReceived_, which getTaskProgress reads.
    req.bytesSent = &curReceived_;
    int rc = zeimport__exportFileAt(&req, folders_.fd[depth], qb ? qb->getFileid() : nullptr, file);
    // Every file tried counts as done, whatever its outcome, so total minus done is the number
    // never tried.
    __atomic_add_fetch(&filesDone_, 1, __ATOMIC_ACQ_REL);
    int answer = ZEIMPORT_RPCFTW_ON;
    if (rc == BRERR_CANCELED) {
        answer = ZEIMPORT_RPCFTW_STOP; /* no failure of the file: the run ends */
    } else if (rc == BRERR_EXISTS) {
        /* Kept as it is; the transfer logged why. */
        __atomic_add_fetch(&skipped_, 1, __ATOMIC_ACQ_REL);
    } else if (rc < 0) {
        brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Export Failed: %d Source '%s'\n", id_, rc,
              uriText(uri).c_str());
        if (!recordFailure(rc, uri))
            answer = ZEIMPORT_RPCFTW_STOP;
    } else {
        resetConsecutiveErrors();
    }
    // The listed size is added whatever the outcome, so the overall share moves on by each file
    // tried.
    if (size > 0)
        __atomic_add_fetch(&bytesDone_, size, __ATOMIC_RELAXED);
    {
        // The current-file fields are cleared under the lock once the file is over, so the
        // progress shows no file between files.
        BrMutexGuard g(lock_);
        curSize_ = 0;
        __atomic_store_n(&curReceived_, 0, __ATOMIC_RELAXED);
        progress_->setCurrentFile(nullptr);
    }
    return answer;
}
