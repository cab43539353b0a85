/* The import task's service walk and copy; see zeimportwalk.h. */
#include "client/zeimport/zeimportwalk.h"

#include <string.h>

#include <string>

#include "client/zeimport/zeimport.h"
#include "client/zeimport/zesvccache.h"
#include "core/brfile.h"
#include "core/brlog.h"
#include "net/voqburi.h"
#include "vfs/vofilecopytracker.h"
#include "vfs/voroot.h"
#include "vfs/vovfs2copy.h"
#include "vfs/vovfsbaseadapter.h"

#define TAG "IMPORT"
#define WTAG "VFSFTW"

namespace {

/* The file-map key of a service file: zeimport__fileMapID of
 * "svc:DEVICE:SERVICE:ID", a key space of its own (a local key is the text
 * of an absolute path, which never begins so), so that an auto-import
 * skips a service file whose time and size the map holds as it skips a
 * local one. "" (nothing to look up) without an ID. */
void serviceMapKey(const ZeServiceWalk &k, IVoVFSFile *f, char *key, int size)
{
    // The key starts out empty, so a file without an ID, or a failed mapping, leaves "" as the
    // key.
    key[0] = '\0';
    const char *id = f->getID();
    if (!id || !*id)
        return;
    // A null device or service becomes empty text: for device "d1", service "s" and ID "42", the
    // text is "svc:d1:s:42".
    std::string text = std::string("svc:") + (k.device ? k.device : "") + ":" +
                       (k.service ? k.service : "") + ":" + id;
    // On failure the key is cleared rather than left half-written.
    if (zeimport__fileMapID(text.c_str(), key, size) < 0)
        key[0] = '\0';
}

/* Follows one file's copy: the engine's bytes go into the task's
 * current-file counter, and a cancelled task cancels the copy. Lives on the
 * task's thread, inside one copyFile call. */
class ImportCopyTracker final : public VoFileCopyTracker {
public:
    // The three pointers are the task's own members (see copyFile), so they outlive the single
    // copy that uses this tracker.
    int init(IZeClientTask *task, volatile int *cancel, int64_t *sent)
    {
        task_ = task;
        cancel_ = cancel;
        sent_ = sent;
        return VoFileCopyTracker::init();
    }
    int progress(const char *name, int64_t done, int64_t total) override
    {
        // The base tracker keeps the totals, and the done count is read back from it and published
        // to the task's counter as one atomic store.
        int rc = VoFileCopyTracker::progress(name, done, total);
        int64_t now = 0;
        getProgress(&now, nullptr);
        __atomic_store_n(sent_, now, __ATOMIC_RELAXED);
        brlog(TAG, BRLOG_VERBOSE3, "--- Task[%s] -- Progress Updated: [%d] %lld/? (?%%)\n",
              task_->getTaskID(), task_->getFilesDone(), (long long)now);
        return rc;
    }
    int isCancelled() override
    {
        // Once the base reports cancelled, that answer stands. Otherwise the task's state or
        // cancel flag latches the cancel into the base tracker through setCancelled.
        int rc = VoFileCopyTracker::isCancelled();
        if (rc)
            return rc;
        int s = task_->getTaskState();
        if (s == ZECLIENTTASK_CANCELING || s == ZECLIENTTASK_CANCELED || *cancel_)
            setCancelled(1);
        return VoFileCopyTracker::isCancelled();
    }

private:
    IZeClientTask *task_ = nullptr;
    volatile int *cancel_ = nullptr;
    int64_t *sent_ = nullptr;
};

} // namespace

int zeimportwalk__serviceVFS(const char *device, const char *service, IVoVFS2 **out)
{
    *out = nullptr;
    VoRef<IVoObj> root;
    VoRef<IVoVFSRoot> vroot;
    VoRef<IVoVFS> vfs;
    int rc;
    // Goes from the root object to its VFS registry and then to the device's service VFS, and
    // returns the first failure. *out stays null on every failure before the adapter is made.
    if ((rc = voroot__get(root.out())) < 0 ||
        (rc = vroot.query(root.get(), VOTYPE_IID_IVOVFSROOT)) < 0 ||
        (rc = vroot->getVFS(device, service, vfs.out())) < 0)
        return rc;
    // A registry that succeeds but gives no VFS counts as a missing one.
    if (!vfs)
        return BRERR_NOENT;
    return vovfsbaseadapter__createVFS(out, nullptr, vfs.get());
}

int ZeClientImportTask::walkService(int pass, IVoQBURI *uri)
{
    const char *dev = uri->getDeviceid(), *svc = uri->getServiceid();
    // A null or empty file ID walks from ID "0".
    const char *fid = uri->getFileid() && *uri->getFileid() ? uri->getFileid() : "0";
    if (!dev || !svc)
        return BRERR_INVAL;
    VoRef<IVoVFS2> vfs;
    int rc = zeimportwalk__serviceVFS(dev, svc, vfs.out());
    if (rc < 0)
        return rc;
    VoRef<IVoVFSFile> top;
    rc = vfs->getFile(fid, top.out());
    if (rc < 0 || !top) {
        brlog(WTAG, BRLOG_ERROR, "Failed to get file: '%s' %d\n", fid, rc);
        return rc < 0 ? rc : BRERR_NOENT;
    }
    // The walk borrows the source VFS pointer, and the local reference keeps it alive until the
    // walk returns. dstVfs starts empty.
    ZeServiceWalk k{pass, vfs.get(), dev, svc, {}};
    std::string path = std::string(dev) + ":" + svc + ":";
    // A stop from the walk ends it, but this call still returns 0 once the top file is found.
    walkServiceLevel(k, top.get(), 0, path);
    return 0;
}

int ZeClientImportTask::walkServiceLevel(ZeServiceWalk &k, IVoVFSFile *f, int depth,
                                         std::string &path)
{
    bool folder = f->getType() == VOVFS2_FILETYPE_FOLDER;
    size_t keep = path.size();
    const char *name = f->getName() ? f->getName() : "";
    // Worked example: at depth 0, "d1:s:" plus "Photos" gives "d1:s:Photos". Its child "a.jpg"
    // gives "d1:s:Photos/a.jpg", and Restore trims the path back on every return.
    path += depth ? "/" : "";
    path += name;
    struct Restore {
        std::string &p;
        size_t n;
        ~Restore() { p.resize(n); }
    } restore{path, keep};
    if (path.size() >= ZEIMPORTWALK_PATH_MAX) {
        brlog(WTAG, BRLOG_ERROR, "%2d +++ PATH TOO LONG BELOW: %s\n", depth, path.c_str());
        // A path that is too long is passed over silently while counting. While sending it is
        // recorded as an error, and a failed addError stops the walk.
        if (k.pass != ZEIMPORTTASK_PERFORM)
            return ZEIMPORTTASK_WALK_ON;
        VoRef<IVoQBURI> u;
        VoQBURI__new3(u.out(), k.device, k.service, f->getID());
        return addError(ZEIMPORTTASK_ERR_FILE, u.get()) < 0 ? ZEIMPORTTASK_WALK_STOP
                                                             : ZEIMPORTTASK_WALK_ON;
    }
    // A file is reported once, with pre false. A folder is reported here with pre true and again
    // after its contents.
    int r = onServiceEntry(k, f, folder, folder, depth, path);
    if (!folder || r != ZEIMPORTTASK_WALK_ON)
        return r == ZEIMPORTTASK_WALK_STOP ? r : ZEIMPORTTASK_WALK_ON;
    brlog(WTAG, BRLOG_VERBOSE2, "[%3d] listFiles(%s:%s:%s)\n", depth, k.device, k.service, f->getID());
    VoRef<IVoIter> it;
    int rc = f->iterateChildren(it.out(), 0, nullptr, nullptr, 0, 0);
    if (rc < 0 || !it) {
        brlog(WTAG, BRLOG_ERROR, "Failed to list children: '%s' %d\n", path.c_str(), rc);
        // A folder whose children cannot be listed still gets its after-contents call below.
        if (k.pass == ZEIMPORTTASK_PERFORM) {
            /* Its files are missing from the copy: say so. */
            VoRef<IVoQBURI> u;
            VoQBURI__new3(u.out(), k.device, k.service, f->getID());
            if (addError(ZEIMPORTTASK_ERR_FILE, u.get()) < 0)
                return ZEIMPORTTASK_WALK_STOP;
        }
    } else {
        for (;;) {
            int vt = (int)VOTYPE_IID_IVOVFSFILE;
            void *v = nullptr;
            if (it->next(&vt, &v) < 0)
                break;
            if (!v)
                continue;
            VoRef<IVoVFSFile> child(static_cast<IVoVFSFile *>(v));
            // A child's SKIP affects only that child's subtree; only STOP ends this loop.
            if (walkServiceLevel(k, child.get(), depth + 1, path) == ZEIMPORTTASK_WALK_STOP)
                return ZEIMPORTTASK_WALK_STOP;
        }
    }
    // The counting pass has no work to do after a folder's contents.
    if (k.pass != ZEIMPORTTASK_PERFORM)
        return ZEIMPORTTASK_WALK_ON;
    return onServiceEntry(k, f, true, false, depth, path) == ZEIMPORTTASK_WALK_STOP
               ? ZEIMPORTTASK_WALK_STOP
               : ZEIMPORTTASK_WALK_ON;
}

int ZeClientImportTask::onServiceEntry(ZeServiceWalk &k, IVoVFSFile *f, bool folder, bool pre,
                                       int depth, const std::string &path)
{
    const char *name = f->getName() ? f->getName() : "";
    // Cancel is checked before any other test, so a cancelled task stops the walk at its next
    // entry, folders included.
    if (cancelRequested() || (k.pass == ZEIMPORTTASK_PERFORM && runEnded()))
        return ZEIMPORTTASK_WALK_STOP;
    // The depth-0 entry is never skipped by name.
    if (depth > 0 && isSkippedName(name))
        return ZEIMPORTTASK_WALK_SKIP;
    // With this flag the depth-0 entry does no work of its own in either call, but its children
    // are still walked.
    if (depth == 0 && (getTaskFlags() & ZECLIENTTASK_FLAG_NO_ROOT_FOLDER))
        return ZEIMPORTTASK_WALK_ON;
    bool mirror = getTaskFlags() & ZECLIENTTASK_FLAG_MIRROR;
    if (!folder) {
        if (k.pass == ZEIMPORTTASK_PERFORM)
            return copyOne(k, f, depth, path);
        char key[ZEIMPORT_MAPID_MAX];
        serviceMapKey(k, f, key, sizeof key);
        // The counting pass asks the same question as the copy, under the same key, so the totals
        // cover only the files the send will copy.
        if (shouldTransfer(ZEIMPORTTASK_ASK, key, f->getMediaType(), f->getModifiedTime(),
                           vovfs2__getPrimarySize(f))) {
            __atomic_add_fetch(&totalFiles_, 1, __ATOMIC_ACQ_REL);
            __atomic_add_fetch(&totalBytes_, vovfs2__getPrimarySize(f), __ATOMIC_RELAXED);
        } else {
            __atomic_add_fetch(&skipped_, 1, __ATOMIC_ACQ_REL);
        }
        return ZEIMPORTTASK_WALK_ON;
    }
    if (!pre) { /* after its contents */
        // With mirror, the folder-ID slot for this depth is cleared once the folder's contents are
        // done.
        if (mirror)
            setFolderID(depth, nullptr);
        return ZEIMPORTTASK_WALK_ON;
    }
    VoRef<IVoQBURI> uri;
    VoQBURI__new3(uri.out(), k.device, k.service, f->getID());
    // A folder at the depth limit is not entered: SKIP passes over its contents, and only the send
    // records the error.
    if (depth >= ZEIMPORTTASK_MAX_DEPTH) {
        brlog(WTAG, BRLOG_VERBOSE, "%2d +++ DEPTH SPECIFIED BY MAXDEPTH EXCEEDED - NOT RECURSING (%s)!\n",
              depth, path.c_str());
        if (k.pass != ZEIMPORTTASK_PERFORM)
            return ZEIMPORTTASK_WALK_SKIP;
        return addError(ZEIMPORTTASK_ERR_FILE, uri.get()) < 0 ? ZEIMPORTTASK_WALK_STOP
                                                               : ZEIMPORTTASK_WALK_SKIP;
    }
    if (!mirror)
        return ZEIMPORTTASK_WALK_ON;
    /* The counts are of files: a folder the run makes is not one. */
    if (k.pass != ZEIMPORTTASK_PERFORM)
        return ZEIMPORTTASK_WALK_ON;
    /* A name from the service is made safe like a local one. */
    char safe[ZEIMPORT_NAME_MAX];
    // The rc is preset so that a name the sanitizer refuses is recorded as a failure with
    // BRERR_NAMETOOLONG.
    int rc = BRERR_NAMETOOLONG;
    if (brpath__sanitizeName(name, safe, sizeof safe) >= 0)
        rc = createFolder(depth, nullptr, safe, 0, f->getCreationTime());
    if (rc >= 0) {
        resetConsecutiveErrors();
        return ZEIMPORTTASK_WALK_ON;
    }
    // WALK_SKIP is passed as the answer to use, so a folder that cannot be made normally has its
    // contents passed over.
    return recordFailure(rc, 0, uri.get(), ZEIMPORTTASK_WALK_SKIP, ZEIMPORTFAILURE_FOLDER);
}

int ZeClientImportTask::copyOne(ZeServiceWalk &k, IVoVFSFile *f, int depth,
                                const std::string &path)
{
    const char *mime = f->getMediaType();
    int64_t mtime = f->getModifiedTime();
    int64_t size = vovfs2__getPrimarySize(f);
    // A negative size counts as 0 for the map and the byte counters.
    if (size < 0)
        size = 0;
    char key[ZEIMPORT_MAPID_MAX];
    serviceMapKey(k, f, key, sizeof key);
    int ask = shouldTransfer(ZEIMPORTTASK_ASK, key, mime, mtime, size);
    // An answer of 0 means the map already holds this file, so it is left alone.
    if (!ask)
        return ZEIMPORTTASK_WALK_ON;
    if (cancelRequested()) /* not started once canceled */
        return ZEIMPORTTASK_WALK_STOP;
    VoRef<IVoQBURI> uri;
    VoQBURI__new3(uri.out(), k.device, k.service, f->getID());
    // With no destination, the file is counted as done, with its bytes, and recorded as an error.
    // The whole walk then stops.
    if (!runDest_ || zesvccache__getFreeSpace(destDevice(), destService()) < 0) {
        brlog(TAG, BRLOG_WARNING, "    Task[%s] -- No Destination to Copy Source '%s'\n", id_,
              path.c_str());
        __atomic_add_fetch(&filesDone_, 1, __ATOMIC_ACQ_REL);
        addError(ZEIMPORTTASK_ERR_FILE, uri.get());
        __atomic_add_fetch(&bytesDone_, size, __ATOMIC_RELAXED);
        return ZEIMPORTTASK_WALK_STOP;
    }
    beginFile(uri.get(), size);
    brlog(TAG, BRLOG_INFO, "    Task[%s] -- [%d/%d] Copying Source '%s'\n", id_, getFilesDone() + 1,
          getTotalFiles(), path.c_str());
    recordID_[0] = 0; /* the copy engine does not say where it went */
    // ZEIMPORTTASK_SEND_REPLACE means the file was sent before, so the copy replaces the
    // destination's file of that name.
    int rc = copyFile(k, f, depth, mtime, size, ask == ZEIMPORTTASK_SEND_REPLACE);
    __atomic_add_fetch(&filesDone_, 1, __ATOMIC_ACQ_REL);
    int answer = ZEIMPORTTASK_WALK_ON;
    // A BRERR_CANCELED with no cancel request is recorded as a failure like any other error.
    if (rc == BRERR_CANCELED && cancelRequested()) {
        answer = ZEIMPORTTASK_WALK_STOP; /* the run's end, not the file's failure */
    } else if (rc < 0) {
        brlog(TAG, BRLOG_WARNING, "    Task[%s] -- Copy Failed: %d Source '%s'\n", id_, rc,
              path.c_str());
        answer = recordFailure(rc, size, uri.get(), ZEIMPORTTASK_WALK_ON);
    } else {
        resetConsecutiveErrors();
        // The time and size are recorded only after a successful copy, so that a later auto-import
        // skips this file.
        int kept = shouldTransfer(ZEIMPORTTASK_RECORD, key, mime, mtime, size);
        if (kept < 0) /* copied but not recorded: the run stops */
            answer = recordFailure(kept, size, uri.get(), ZEIMPORTTASK_WALK_STOP);
    }
    // endFile runs on every path that passed beginFile, whatever the answer.
    endFile(size);
    return answer;
}

int ZeClientImportTask::copyFile(ZeServiceWalk &k, IVoVFSFile *f, int depth, int64_t mtime,
                                 int64_t size, bool replace)
{
    // The destination VFS is looked up at the first copy and kept in k for the rest of the walk.
    if (!k.dstVfs && zeimportwalk__serviceVFS(destDevice(), destService(), k.dstVfs.out()) < 0) {
        brlog__verifyFailed(__FILE__, __LINE__, "dstvfs != ((brptrint_t)0)");
        return BRERR_INVAL;
    }
    VoRef<IVoVFSFile> folder;
    // The destination folder is the one that getParentID gives for this depth.
    if (k.dstVfs->getFile(getParentID(depth).c_str(), folder.out()) < 0 || !folder) {
        brlog__verifyFailed(__FILE__, __LINE__, "dstfile != ((brptrint_t)0)");
        return BRERR_INVAL;
    }
    if (getTaskFlags() & ZECLIENTTASK_FLAG_CHECK_SERVICE) {
        VoRef<IVoVFSFile> same;
        // A destination child with the same name, modified time and size counts as already copied:
        // 0 is returned, and copyOne then records the file in the map.
        if (f->getName() && folder->findChild(f->getName(), same.out()) == 0 && same &&
            same->getModifiedTime() == mtime && vovfs2__getPrimarySize(same.get()) == size) {
            brlog(TAG, BRLOG_VERBOSE2, "Exact match: '%s' --> %s (%llub, %llu)\n", f->getName(),
                  same->getID(), (unsigned long long)size, (unsigned long long)mtime);
            return 0;
        }
    }
    VoRef<ImportCopyTracker> tracker;
    // The tracker gets pointers to the task's cancel flag and current-file byte counter.
    int rc = vo__make(tracker.out(), static_cast<IZeClientTask *>(this), &cancelRequested_,
                      &curSent_);
    VoRef<IVoVFS2Copy> engine;
    if (rc >= 0)
        rc = vovfs2copy__create(engine.out(), tracker.get(),
                                replace ? VOVFS2COPY_FLAG_REPLACE : 0u);
    if (rc >= 0)
        rc = engine->startCopy(nullptr, id_, k.vfs, f, k.dstVfs.get(), folder.get());
    // Any positive result from the engine is reported as 0.
    return rc < 0 ? rc : 0;
}
