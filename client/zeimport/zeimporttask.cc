/* The import task; see zeimporttask.h. Lock order: the task lock is a leaf
 * (nothing else is taken under it, and no call leaves the task while it is
 * held). */
#include "client/zeimport/zeimporttask.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client/zeimport/zeimport.h"
#include "client/zeimport/zeimportwalk.h"
#include "client/zeimport/zesvccache.h"
#include "core/brlog.h"
#include "core/brthread.h"
#include "core/voproperties.h"
#include "net/vorpcgeneric.h"

// Log tag shared by every brlog call in this file, so the task's lines can be found together with
// those of the local walk.
#define TAG "IMPORT"

/* Settings read once at construction. */
#define SETTING_MAX_NOSPACE "import.max_out_of_space_errors"
// A no-space failure lets the run go on only while the failed file is at least this size and the
// service still reports at least this much free space (see classifyFailure).
#define SETTING_RETRY_SIZE "import.min_out_of_space_file_size_to_retry"
#define SETTING_RETRY_FREE "import.min_out_of_space_free_space_to_retry"

namespace {

/* A setting as a number (base prefixes honoured), else `fallback`. */
int64_t readSetting(const char *name, int64_t fallback)
{
    // Setting values longer than this buffer are not read whole; a failed read falls back to the
    // compiled default.
    char text[64];
    if (VoProperties__getGlobalString(name, text, sizeof text) < 0)
        return fallback;
    char *end = nullptr;
    // Base 0 accepts "0x10" as 16 and "010" as 8; trailing text is ignored, so "5MB" reads as 5,
    // while text with no leading digits leaves end at text and gives the fallback.
    long long v = strtoll(text, &end, 0);
    return end != text ? (int64_t)v : fallback;
}

} // namespace

/* ---- construction -------------------------------------------------------- */

int ZeClientImportTask__new(ZeClientTask **out, const char *id, int cls, int flags,
                            IZeClientTaskReference *source, IVoURI *dest)
{
    ZeClientImportTask *t = nullptr;
    // *out is set even when vo__make fails and t stays null; the journal is switched on with the
    // default folder only for a task that was made.
    int rc = vo__make(&t, id, cls, flags, source, dest);
    if (t)
        t->setJournalFolder(nullptr);
    *out = t;
    return rc;
}

void ZeClientImportTask::setJournalFolder(const char *folder)
{
    journalOn_ = true;
    // A null folder is kept as an empty string, which clearLeftovers turns back into a null
    // argument for journal_.open.
    journalFolder_ = folder ? folder : "";
}

void ZeClientImportTask::clearLeftovers()
{
    // Without a journal or a destination nothing is opened, so queueFile later finds the journal
    // closed and passes no journal to the transfers.
    if (!journalOn_ || !runDest_)
        return;
    int opened = journal_.open(journalFolder_.empty() ? nullptr : journalFolder_.c_str());
    if (opened == BRERR_NOTAUTH) {
        /* Rows another user could write would pick the records removed
         * and filled: the run sends nothing, as when the task's own data
         * cannot be written. */
        brlog(TAG, BRLOG_ERROR,
              "    Task[%s] -- Import journal not the user's alone: nothing sent\n", id_);
        stopRun(ZECLIENTTASK_STOP_DATAFAILED);
        addError(ZEIMPORTTASK_ERR_DATAFULL, nullptr);
        return;
    }
    // Any other open failure leaves the run to go on without a journal instead of stopping it.
    if (opened < 0)
        return;
    ZeTransferRequest req = {};
    req.valtoken = valtoken_.c_str();
    req.deviceID = destDevice();
    req.serviceID = destService();
    req.cancel = &cancelRequested_;
    req.journal = &journal_;
    req.serviceGone = &serviceGone_;
    // A nonzero answer is only logged; the run goes on whatever it reports.
    int rc = zeimport__clearLeftoverRecords(&req);
    if (rc != 0)
        brlog(TAG, BRLOG_INFO, "    Task[%s] -- Records left by runs before: %d\n", id_, rc);
}

int ZeClientImportTask::init(const char *id, int cls, int flags, IZeClientTaskReference *source,
                             IVoURI *dest)
{
    return initImport(id, ZECLIENTTASK_TYPE_IMPORT, cls, flags, source, dest);
}

int ZeClientImportTask::initImport(const char *id, int type, int cls, int flags,
                                   IZeClientTaskReference *source, IVoURI *dest)
{
    VoRef<IVoStr> clsText(source ? source->getTaskRefClass() : nullptr);
    // Flags are narrowed by the source's class text before the base init stores them, so every
    // later getTaskFlags sees the narrowed set.
    flags = zeclienttask__narrowFlags(flags, clsText ? clsText->text() : nullptr);
    int rc = ZeClientTask::init(id, type, cls, flags, source, dest);
    if (rc < 0)
        return rc;
    if (dest)
        runDest_.query(dest, VOTYPE_IID_IVOQBURI);
    // Settings are read once here; a change only reaches a task made after it.
    maxNoSpace_ = (int)readSetting(SETTING_MAX_NOSPACE, ZEIMPORTTASK_MAX_NOSPACE_ERRORS);
    minRetrySize_ = readSetting(SETTING_RETRY_SIZE, ZEIMPORTTASK_MIN_RETRY_FILE_SIZE);
    /* Kept 64-bit, like every free-space figure here. */
    minRetryFree_ = readSetting(SETTING_RETRY_FREE, ZEIMPORTTASK_MIN_RETRY_FREE_SPACE);
    return 0;
}

/* ---- state --------------------------------------------------------------- */


int ZeClientImportTask::run(const char *valtoken)
{
    int s = getTaskState();
    // An unnamed task returns 0 without preparing or performing anything.
    if (s == ZECLIENTTASK_UNNAMED)
        return 0;
    if (s == ZECLIENTTASK_CANCELING || s == ZECLIENTTASK_CANCELED) {
        brlog(TAG, BRLOG_INFO, "--- Task[%s] Already Canceled\n", id_);
        /* Only from the state seen: a task resumed meanwhile (an auto-import
         * task's pause(0)) has its own run posted and stays resumed. */
        __atomic_compare_exchange_n(&state_, &s, ZECLIENTTASK_CANCELED, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
        return 0;
    }
    clearStop();
    tick(ZECLIENTTASK_TICK_BEFORE_RUN);
    {
        BrMutexGuard g(lock_);
        // The destination is looked up again for every run, under the task lock, because dest_ may
        // have changed since init.
        runDest_.reset();
        if (dest_)
            runDest_.query(dest_.get(), VOTYPE_IID_IVOQBURI);
    }
    haveValtoken_ = valtoken != nullptr;
    valtoken_ = valtoken ? valtoken : "";
    if (!valtoken) {
        VoRef<IVoStr> t(zesvccache__getValtoken());
        // haveValtoken_ is true only when the cache returned a token with non-null text; prepare
        // and perform then skip every walk and perform records a not-authorized error.
        haveValtoken_ = t && t->text();
        valtoken_ = haveValtoken_ ? t->text() : "";
    }
    /* A destination the service cache does not know yet (a restored task
     * runs at the sign-in, before the cache's first update is in) is asked
     * about once, as a transfer asks about a space it does not know;
     * otherwise every file would fail with "No Destination" until the
     * retry a minute later. */
    if (runDest_ && haveValtoken_ && zesvccache__getFreeSpace(destDevice(), destService()) < 0)
        zesvccache__updateService(destDevice(), destService());
    int rc = prepare();
    if (rc == 0)
        rc = perform();
    tick(ZECLIENTTASK_TICK_AFTER_RUN);
    int64_t now = brtime__getWallClockMs();
    withProgress([&](ZeClientTaskProgress *p) { p->setTimestamp(now); });
    /* The token is not kept between runs. */
    valtoken_.assign(valtoken_.size(), '\0');
    valtoken_.clear();
    haveValtoken_ = false;
    return rc;
}

const char *ZeClientImportTask::destDevice() const
{
    const char *d = runDest_ ? runDest_->getDeviceid() : nullptr;
    // Never null, so callers can hand the result straight to the service cache, RPC arguments and
    // logs.
    return d ? d : "";
}

const char *ZeClientImportTask::destService() const
{
    const char *s = runDest_ ? runDest_->getServiceid() : nullptr;
    return s ? s : "";
}


int ZeClientImportTask::prepare()
{
    // A false answer means the task was canceled meanwhile; the pass still runs, and each walk
    // stops at its first cancel check.
    if (advanceState(ZECLIENTTASK_PREPARING))
        brlog(TAG, BRLOG_INFO, "+++ Task[%s] Preparing\n", id_);
    else
        brlog(TAG, BRLOG_INFO, "+++ [CANCEL] Task[%s] Preparing\n", id_);
    // Totals, skipped counts and the no-space count start from zero each run, so totals from an
    // earlier run do not carry over into this run's counts.
    resetCounters();
    noSpaceCount_ = 0;
    refused_ = false;
    findOwnFolders();
    if (!haveValtoken_) {
        brlog(TAG, BRLOG_WARNING, "    Task[%s] -- No valtoken!\n", id_);
    } else {
        std::vector<VoRef<IVoURI>> uris = takeSourceURIs();
        /* Counted even in a run stopped before its first file, so that
         * the files it does not send are counted too. */
        for (auto &u : uris) {
            if (cancelRequested())
                break;
            walkSource(ZEIMPORTTASK_PREPARE, u.get());
        }
    }
    brlog(TAG, BRLOG_INFO, "--- Task[%s] Prepare counted %d to import and %d skipped (%lld bytes)\n",
          id_, getTotalFiles(), getSkippedFiles(),
          (long long)__atomic_load_n(&totalBytes_, __ATOMIC_RELAXED));
    return 0;
}

int ZeClientImportTask::perform()
{
    if (advanceState(ZECLIENTTASK_RUNNING))
        brlog(TAG, BRLOG_INFO, "+++ Task[%s] Starting\n", id_);
    else
        brlog(TAG, BRLOG_INFO, "+++ [CANCEL] Task[%s] Starting\n", id_);
    withProgress([&](ZeClientTaskProgress *p) { p->setCurrentSource(dest_.get()); });
    // Each run starts with files going at their turn; importOne and mirrorFolder count slow turns
    // until goEarly_ is set again.
    goEarly_ = false;
    slowTurns_ = 0;
    serviceGone_ = 0;
    madeNames_.clear();
    __atomic_store_n(&settledNames_, 0, __ATOMIC_RELEASE);
    if (!haveValtoken_) {
        brlog(TAG, BRLOG_WARNING, "    Task[%s] -- No valtoken!\n", id_);
        addError(ZEIMPORTTASK_ERR_NOTAUTH, nullptr);
    } else {
        std::vector<VoRef<IVoURI>> uris = takeSourceURIs();
        // The error mask is cleared only here, after the valtoken check, so a run without a token
        // keeps its not-authorized error.
        store(errorMask_, 0);
        if (runStopped()) /* before the first file (the task's own data) */
            addError(getStopReason() == ZECLIENTTASK_STOP_UNREACHABLE ||
                             getStopReason() == ZECLIENTTASK_STOP_UNTRUSTED
                         ? ZEIMPORTTASK_ERR_NOCONN
                         : ZEIMPORTTASK_ERR_DATAFULL,
                     nullptr);
        else
            clearLeftovers();
        for (auto &u : uris) {
            if (cancelRequested() || runEnded())
                break;
            walkSource(ZEIMPORTTASK_PERFORM, u.get());
        }
    }
    journal_.close(); /* its rows are a run's that is over now */
    // Assigning an empty map drops the names of the run that ended along with their storage.
    madeNames_ = {};
    if (runEnded() && !cancelRequested()) {
        // Clamped at zero: if perform found more files than prepare counted (say 10 counted, 12
        // done), the difference is negative and 0 is reported.
        int left = getTotalFiles() - getFilesDone();
        setNotSent(left > 0 ? left : 0);
        brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Stopped (%s): %d not sent\n", id_,
              zeclienttask__stopReasonName(getStopReason()), getNotSent());
    }
    endRun(TAG);
    return 0;
}

/* One source URI for a pass: product URIs through the service walk, file
 * URLs through the directory walk; other schemes are passed over. The
 * service walk's failure (BRERR_NOENT without a file system) is answered;
 * a local failure is recorded here. */
int ZeClientImportTask::walkSource(int pass, IVoURI *uri)
{
    VoRef<IVoQBURI> qb;
    if (qb.query(uri, VOTYPE_IID_IVOQBURI) == 0) {
        if (pass == ZEIMPORTTASK_PERFORM) {
            char *text = zeclienttask__uriText(uri);
            brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Walking path for perform... '%s'\n", id_,
                  text ? text : "");
            free(text);
        }
        int rc = walkService(pass, qb.get());
        if (rc < 0) {
            /* Nothing of this source was sent: a failure of the whole run. */
            brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Failed to iterate source: %d\n", id_, rc);
            // Errors are added only in the perform pass, so a source that fails in both passes is
            // reported once.
            if (pass == ZEIMPORTTASK_PERFORM)
                addError(ZEIMPORTTASK_ERR_SOURCE, nullptr);
        }
        return rc;
    }
    VoRef<IVoURL> url;
    if (url.query(uri, VOTYPE_IID_IVOURL) != 0 || !url->getScheme() ||
        strcmp(url->getScheme(), "file") != 0)
        return 0;
    const char *path = url->getPath() ? url->getPath() : "";
    brfs_stat_s st;
    if (brfs_stat(path, &st) != 0) {
        brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Failed statting path '%s' %d\n", id_, path,
              BRERR_NOENT);
        if (pass == ZEIMPORTTASK_PERFORM)
            addError(ZEIMPORTTASK_ERR_SOURCE, uri);
        // Returning 0 lets the caller go on with the remaining sources.
        return 0;
    }
    if (pass == ZEIMPORTTASK_PERFORM)
        brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Walking path for perform... '%s'\n", id_, path);
    return walkLocal(pass, path);
}

void ZeClientImportTask::beginFile(IVoURI *uri, int64_t size)
{
    // Size, sent bytes and state are reset together with the current file inside one progress
    // update, so a progress read does not pair the new file with the old file's figures.
    withProgress([&](ZeClientTaskProgress *p) {
        __atomic_store_n(&curSize_, size, __ATOMIC_RELAXED);
        __atomic_store_n(&curSent_, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&progressState_, ZECLIENTTASK_PROGRESS_PARSING, __ATOMIC_RELAXED);
        p->setCurrentFile(uri);
    });
}

void ZeClientImportTask::endFile(int64_t size)
{
    withProgress([&](ZeClientTaskProgress *p) {
        __atomic_store_n(&curSize_, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&curSent_, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&progressState_, ZECLIENTTASK_PROGRESS_PARSING, __ATOMIC_RELAXED);
        p->setCurrentFile(nullptr);
    });
    // Added whether the file succeeded or failed, so overall progress moves past every file that
    // had its turn.
    __atomic_add_fetch(&bytesDone_, size, __ATOMIC_RELAXED);
}

int ZeClientImportTask::recordFailure(int rc, int64_t size, IVoURI *uri, int goOn, int stage)
{
    int mask = ZEIMPORTTASK_ERR_FILE;
    // The mask starts as a file error and classifyFailure may widen it; the caller's goOn answer
    // is kept only when the failure does not end the run and addError succeeds.
    int answer = classifyFailure(stage, rc, size, &mask) ? goOn : ZEIMPORTTASK_WALK_STOP;
    if (addError(mask, uri) < 0)
        answer = ZEIMPORTTASK_WALK_STOP;
    return answer;
}

/* ---- folders ------------------------------------------------------------- */

void ZeClientImportTask::setFolderID(int depth, const char *id)
{
    // A depth outside the table is ignored, so a folder there keeps no ID and its children fall
    // back to the destination in getParentID.
    if (depth < 0 || depth >= ZEIMPORTTASK_DEPTHS)
        return;
    haveFolderID_[depth] = id != nullptr;
    folderIDs_[depth] = id ? id : "";
}

std::string ZeClientImportTask::getParentID(int depth)
{
    const char *f = runDest_ ? runDest_->getFileid() : nullptr;
    // A destination with no file ID, or an empty one, is taken as the service's top folder "0".
    std::string dest = f && *f ? f : "0";
    // Depth 0 is the walked root itself; with no root folder made, depth-1 entries go straight
    // into the destination as well.
    if (depth <= 0 || (depth == 1 && (getTaskFlags() & ZECLIENTTASK_FLAG_NO_ROOT_FOLDER)))
        return dest;
    // A file at depth 3 takes slot 2, the ID that createFolder stored for its parent folder at
    // depth 2; a slot cleared after its folder's contents, or never filled, falls back to the
    // destination.
    int slot = depth - 1;
    if (slot >= ZEIMPORTTASK_DEPTHS || !haveFolderID_[slot])
        return dest;
    // A folder recorded with an empty ID maps to "0" rather than to the destination.
    return folderIDs_[slot].empty() ? "0" : folderIDs_[slot];
}

int ZeClientImportTask::createFolder(int depth, const char *fileID, const char *name,
                                     int64_t mtime, int64_t ctime)
{
    (void)fileID;
    (void)mtime;
    brlog(TAG, BRLOG_INFO, "    Task[%s] -- [%d/%d] Creating Folder @ %d: '%s'\n", id_,
          getFilesDone() + 1, getTotalFiles(), depth, name);
    if (depth < 0 || depth >= ZEIMPORTTASK_DEPTHS)
        return BRERR_RANGE;
    VoRef<IVoURL> api(zesvccache__getApiURL(destDevice(), destService()));
    int rc = api ? 0 : VoURL__new(api.out(), ZESVCCACHE_DEFAULT_APIURL);
    VoRef<VoRPCGeneric> g;
    if (rc >= 0)
        rc = VoRPCGeneric__new(api.get(), g.out());
    if (rc < 0)
        return rc;
    /* A folder a second try finds made by the first is looked up below. */
    g->setResendUnanswered(true);
    std::string parent = getParentID(depth);
    char ctimeText[24];
    snprintf(ctimeText, sizeof ctimeText, "%lld", (long long)ctime);
    const char *args[] = {"valtoken", valtoken_.c_str(), "deviceid", destDevice(),
                          "serviceid", destService(), "parentid", parent.c_str(),
                          "filename", name, "type", "1",
                          ctime > 0 ? "ctime" : nullptr, ctimeText, nullptr};
    rc = g->callPairs("createFile", args);
    // Each fault is judged with its try count, so the judge decides how many retries a fault code
    // earns; a cancel ends the retries and the last fault is reported.
    for (int tries = 1; rc == BRERR_FAULT && !cancelRequested(); tries++) {
        /* A temporary fault: the folder, and everything below it, is worth
         * another try within this run. */
        ZeImportFailure f{ZEIMPORTFAILURE_FOLDER, -g->getErrorCode(), tries, false};
        if (zeimportfailure__judge(f).outcome != ZEIMPORTFAILURE_TRY_AGAIN)
            break;
        brlog(TAG, BRLOG_WARNING, "Temporary fault %d creating folder '%s', trying again\n",
              g->getErrorCode(), name);
        brtime__sleep(ZEIMPORTTASK_FOLDER_RETRY_MS);
        rc = g->callPairs("createFile", args);
    }
    if (rc == BRERR_FAULT && g->getErrorCode() == VOSVC_ERR_FILE_EXISTS) {
        brlog(TAG, BRLOG_WARNING, "File Exists, looking up: '%s'\n", name);
        // Dropping "type" and everything after it turns the call into a lookup of the existing
        // entry by parent and name.
        args[10] = nullptr; /* the first five arguments */
        rc = g->callPairs("getFile", args);
    }
    if (rc == BRERR_FAULT) {
        int code = g->getErrorCode();
        brlog(TAG, BRLOG_WARNING, "Failed to create file via RPC: '%s'\n", name);
        brlog(TAG, BRLOG_WARNING, "   RPC Error Code: %d '%s'\n", code, VoRPC__errorString(code));
        // A positive service code is returned negated (code 7 gives -7); anything else becomes
        // BRERR_FAULT.
        return code > 0 ? -code : BRERR_FAULT;
    }
    if (rc < 0) {
        brlog(TAG, BRLOG_ERROR, "   RPC Local Error: %d '%s'\n", rc, VoRPC__errorString(rc));
        return rc;
    }
    VoRef<IVoMap> file(g->getArgmentMap("file"));
    const char *id = file ? file->getString("fileid") : nullptr;
    if (!id || !*id)
        return BRERR_NOENT;
    // Too long an ID is refused before setFolderID, so the folder's children fall back to another
    // parent instead of storing it.
    if (strlen(id) >= ZEIMPORT_ID_MAX) /* a service answer is checked against its cap */
        return BRERR_RANGE;
    // The children walked at depth + 1 read this slot through getParentID.
    setFolderID(depth, id);
    return 0;
}

/* ---- decisions ----------------------------------------------------------- */

int ZeClientImportTask::mayReplace(const char *path, const char *key, const char *recordID)
{
    (void)path;
    (void)key;
    (void)recordID;
    // Answers 0 for every record without looking at its arguments.
    return 0;
}

int ZeClientImportTask::shouldTransfer(int kind, const char *fileID, const char *mime,
                                       int64_t mtime, int64_t size)
{
    (void)fileID;
    (void)mtime;
    (void)size;
    // Every kind but a question, such as the record made after a stored file, answers 1.
    if (kind != ZEIMPORTTASK_ASK)
        return 1;
    int flags = getTaskFlags();
    if (!(flags & (ZECLIENTTASK_FLAG_AUDIO | ZECLIENTTASK_FLAG_IMAGE | ZECLIENTTASK_FLAG_VIDEO)) ||
        !mime)
        return 1;
    // The prefix alone decides: with only the image flag set, "image/jpeg" answers 1 and
    // "video/mp4" answers 0, which the prepare pass counts as skipped.
    return (!strncmp(mime, "audio", 5) && (flags & ZECLIENTTASK_FLAG_AUDIO)) ||
           (!strncmp(mime, "image", 5) && (flags & ZECLIENTTASK_FLAG_IMAGE)) ||
           (!strncmp(mime, "video", 5) && (flags & ZECLIENTTASK_FLAG_VIDEO));
}

int ZeClientImportTask::classifyError(int code, int64_t size, int *mask)
{
    // The same judgment as a failure at the record stage.
    return classifyFailure(ZEIMPORTFAILURE_RECORD, code, size, mask);
}

int ZeClientImportTask::classifyFailure(int stage, int code, int64_t size, int *mask)
{
    int stop = getStopReason();
    // Once the task's own data is full or failed, every later failure is reported as that and ends
    // the run, whatever its code.
    if (stop == ZECLIENTTASK_STOP_DATAFULL || stop == ZECLIENTTASK_STOP_DATAFAILED) {
        *mask = ZEIMPORTTASK_ERR_DATAFULL;
        return 0;
    }
    ZeImportVerdict v = zeimportfailure__judge(ZeImportFailure{stage, code, 1, false});
    // A plain file verdict leaves the caller's preset mask untouched.
    if (v.mask != ZEIMPORTTASK_ERR_FILE)
        *mask = v.mask;
    if (v.countsNoSpace) {
        // A no-space failure of an empty file is not counted and never ends the run.
        if (size <= 0)
            return 1;
        noSpaceCount_++;
        int64_t free = zesvccache__getFreeSpace(destDevice(), destService());
        // With a maximum of 3, the first two counted failures go on and the third stops; an
        // unknown free space (negative) or a file below minRetrySize_ stops at once.
        if (noSpaceCount_ < maxNoSpace_ && size >= minRetrySize_ && free >= minRetryFree_)
            return 1;
        v.outcome = ZEIMPORTFAILURE_STOP;
    }
    if (v.outcome != ZEIMPORTFAILURE_STOP)
        return 1;
    brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Run ends at %s: %d (%s)\n", id_,
          zeimportfailure__stageName(stage), code, zeimportfailure__causeName(v.cause));
    // A verdict with no stop reason does not stop the run through stopRun; it only marks the run
    // as refused.
    if (v.stopReason != ZECLIENTTASK_STOP_NONE)
        stopRun(v.stopReason);
    else
        refused_ = true;
    return 0;
}

/* ---- progress ------------------------------------------------------------ */

int ZeClientImportTask::getTaskProgress(IZeClientTaskProgress **out)
{
    int64_t size = __atomic_load_n(&curSize_, __ATOMIC_RELAXED);
    int64_t sent = __atomic_load_n(&curSent_, __ATOMIC_RELAXED);
    double file, all;
    // Both percentages come from the same size and sent figures read just above, and are cut to
    // whole numbers when stored.
    percentages(size, sent, &file, &all);
    brlog(TAG, BRLOG_DEBUG, "--- Task[%s] -- Progress Retrieved: [%d] %lld/%lld (%.2f%%/%.2f%%)\n",
          id_, getFilesDone(), (long long)sent, (long long)size, file, all);
    int state = __atomic_load_n(&progressState_, __ATOMIC_RELAXED);
    withProgress([&](ZeClientTaskProgress *p) {
        p->setFileProgress((int)file);
        p->setOverallProgress((int)all);
        p->setProgressState(state);
    });
    return ZeClientTask::getTaskProgress(out);
}
