/* The drive program's file callbacks: opening and creating files and
 * folders, reading, writing, flushing, cleanup and close, and a file's
 * information. */
#include "client/win32/qbfs/qbfs_fsops_impl.h"

using namespace qbfsfsops;

int QBFSCreateFile(const char *path, uint32_t access, uint32_t share, uint32_t disposition,
                   uint32_t flags, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] QBFSCreateFile: %s\n\tdisposition %u\n    ShareMode = 0x%x\n"
          "    AccessMode = 0x%x\n    FlagsAndAttributes = 0x%x\n",
          (unsigned long long)info->Context, path, disposition, share, access, flags);
    VoRef<IZeFSApp> core = currentCore();
    VoRef<IZeFSNode> node, parent;
    char name[QBFS_NAME_BUF];
    // Looked up with the parent so that a missing file can be created in it. A lookup that failed
    // outright hands out neither node nor parent, so it ends at the `return rc` below and nothing
    // is created under a name that could not be seen.
    int rc = QBFSLookupPath(path, node.out(), parent.out(), name, sizeof name);
    // Checked after the lookup. Without a core the lookup has already answered
    // DOKAN_ERR_PATH_NOT_FOUND, because a parent was asked for.
    if (!core)
        return DOKAN_ERR_PATH_NOT_FOUND;
    if (!node) {
        if (!parent)
            return rc;
        // Only CREATE_NEW, CREATE_ALWAYS and OPEN_ALWAYS may make a missing file; the open-only
        // dispositions report it missing.
        if (disposition == DOKAN_OPEN_EXISTING || disposition == DOKAN_TRUNCATE_EXISTING)
            return DOKAN_ERR_FILE_NOT_FOUND;
        if (disposition != DOKAN_CREATE_NEW && disposition != DOKAN_CREATE_ALWAYS &&
            disposition != DOKAN_OPEN_ALWAYS)
            return DOKAN_ERR_INVALID_PARAMETER;
        // QBFSCreateDirectory passes 1 as the third argument where this passes 0. nameError turns
        // a name the service refuses (BRERR_INVAL) into DOKAN_ERR_INVALID_NAME.
        int cr = core->tryCreateNode(parent.get(), name, 0, node.out());
        if (cr < 0)
            return nameError(cr);
    } else {
        if (disposition == DOKAN_CREATE_NEW)
            return DOKAN_ERR_ALREADY_EXISTS;
        // Write or append access to a node whose "perms" deny changes is refused here, before any
        // stream is opened; read-only opens still succeed.
        if ((access & (DOKAN_FILE_WRITE_DATA | DOKAN_FILE_APPEND_DATA)) && !writable(node.get()))
            return DOKAN_ERR_ACCESS_DENIED;
        // Emptying applies only to a node that already existed. A freshly created one skips this
        // branch.
        if (disposition == DOKAN_CREATE_ALWAYS || disposition == DOKAN_TRUNCATE_EXISTING) {
            /* An emptying that did not happen must not look like one. */
            if (node->isDirectory())
                return DOKAN_ERR_ACCESS_DENIED;
            int sr = node->setSize(0);
            if (sr < 0)
                return winError(sr);
        }
    }
    // Only files opened for data get a stream. Folders and opens for attributes alone leave
    // Context as the binding gave it, which read, write and flush treat as "no data handle".
    if (!node->isDirectory() &&
        (access & (DOKAN_FILE_READ_DATA | DOKAN_FILE_WRITE_DATA | DOKAN_FILE_APPEND_DATA))) {
        unsigned mode = ((access & DOKAN_FILE_READ_DATA) ? VOSTREAM_READ : 0u) |
                        ((access & DOKAN_FILE_WRITE_DATA) ? VOSTREAM_WRITE : 0u);
        VoRef<IZeFSOpenFile> f;
        int orc = core->tryOpenFile(node.get(), mode, f.out());
        if (orc < 0)
            return winError(orc);
        // The handle alone is kept; the local reference drops on return. Later callbacks fetch the
        // open file again with getOpenFile on the low 32 bits of Context.
        info->Context = f->getHandle();
        TRACE("    fd: %llx\n", (unsigned long long)info->Context);
    }
    return 0;
}

// Only answers whether the path resolves. Nothing is opened and Context is not set; a listing's
// handle is set up by the find callbacks.
int QBFSOpenDirectory(const char *path, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] OpenDirectory: %s\n", (unsigned long long)info->Context, path);
    VoRef<IZeFSNode> node;
    return QBFSLookupPath(path, node.out(), nullptr, nullptr, 0);
}

int QBFSCreateDirectory(const char *path, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] QBFSCreateDirectory: %s\n", (unsigned long long)info->Context, path);
    VoRef<IZeFSApp> core = currentCore();
    VoRef<IZeFSNode> node, parent;
    char name[QBFS_NAME_BUF];
    int rc = QBFSLookupPath(path, node.out(), parent.out(), name, sizeof name);
    // Any existing node answers "already exists", folder or file alike.
    if (node)
        return DOKAN_ERR_ALREADY_EXISTS;
    // A missing parent or a failed lookup passes the lookup's own error on.
    if (!parent || !core)
        return rc;
    VoRef<IZeFSNode> made;
    int cr = core->tryCreateNode(parent.get(), name, 1, made.out());
    if (cr < 0)
        return nameError(cr);
    return 0;
}

// Deleting is left to QBFSCloseFile, which checks DeleteOnClose.
int QBFSCleanup(const char *path, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] Cleanup: %s\n", (unsigned long long)info->Context, path);
    return 0;
}

int QBFSCloseFile(const char *path, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] CloseFile: %s\n", (unsigned long long)info->Context, path);
    VoRef<IZeFSApp> core = currentCore();
    VoRef<IZeFSNode> node;
    // The node is looked up before the handle is closed, so the delete below still has it in hand.
    int found = info->DeleteOnClose ? QBFSLookupPath(path, node.out(), nullptr, nullptr, 0) : 0;
    if (info->DeleteOnClose && found == 0) {
        char name[QBFS_NAME_BUF];
        node->getName(name, sizeof name);
        brlog(TAG, BRLOG_VERBOSE, "  DELETE_ON_CLOSE: %s\n", name);
    }
    if (info->Context) {
        // The low 32 bits are the core's handle; the high bits may hold a listing's next index.
        uint64_t h = low32(info->Context);
        info->Context = 0;
        /* The caller's close already waited for the file's bytes (flush);
         * a failure here has no one left to tell but the log. */
        int rc = core ? core->closeFile(h) : 0;
        // BRERR_NOENT means the handle names no open file, so it is closed as a directory handle
        // instead. BRERR_BADSTATE is not logged.
        if (rc == BRERR_NOENT)
            core->closeDirectory(h);
        else if (rc < 0 && rc != BRERR_BADSTATE)
            brlog(TAG, BRLOG_WARNING, "CloseFile failed %d '%s': %s\n", rc, brstrerror(rc), path);
    }
    /* The delete's failure is the caller's to report (an unlink waits for
     * it), a name that could not be looked up for it too (nothing was
     * deleted); the close itself has nothing to report. */
    if (info->DeleteOnClose && found < 0)
        return found;
    // The delete follows the close, so no stream of this context is still open on the node.
    if (info->DeleteOnClose && node && core)
        return winError(core->deleteNode(node.get()));
    return 0;
}

int QBFSReadFile(const char *path, void *buffer, uint32_t length, uint32_t *read, int64_t offset,
                 DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] ReadFile: %s %u @ %lld\n", (unsigned long long)info->Context, path, length,
          (long long)offset);
    *read = 0;
    VoRef<IZeFSApp> core = currentCore();
    if (!info->Context || !core)
        return DOKAN_ERR_INVALID_HANDLE;
    uint64_t h = low32(info->Context);
    VoRef<IZeFSOpenFile> f(core->getOpenFile(h));
    if (!f)
        return DOKAN_ERR_INVALID_HANDLE;
    TRACE("    fd: %llx\n", (unsigned long long)h);
    int64_t start = brtime__getTicks();
    char *p = static_cast<char *>(buffer);
    uint32_t left = length;
    int64_t off = offset;
    int retries = 0, rc = 0;
    // Loops until the whole length is read, the end of the file is reached (pread gives 0) or a
    // failure occurs. For example, 8192 asked, pread gives 4096 then 0: *read is 4096 and the
    // result 0.
    while (left > 0) {
        int n = f->pread(p, left, off);
        if (n > 0) {
            // Clamps a count larger than asked, so `left` cannot wrap below zero.
            n = (uint32_t)n > left ? (int)left : n;
            p += n;
            off += n;
            left -= (uint32_t)n;
            *read += (uint32_t)n;
            continue;
        }
        if (n == 0)
            break;
        // The retry count covers the whole call and is not reset after progress, so at most 64
        // immediate retries happen in all.
        if ((n == BRERR_AGAIN || n == BRERR_INPROGRESS) && ++retries <= QBFS_READ_RETRIES)
            continue;
        /* A time-out, a retry storm or an error: reported as a failure, since
         * a short success reads as the end of the file to the caller. */
        rc = DOKAN_ERR_GEN_FAILURE;
        break;
    }
    f.reset();
    int64_t took = brtime__getTicks() - start;
    // `off` here is the offset reached, not the one asked for.
    if (took > QBFS_SLOW_CALL_MS)
        brlog(TAG, BRLOG_WARNING, "[%llx] ACK: READ %lu/%lu @ %lld TOOK %lldms (%d): %s\n",
              (unsigned long long)h, (unsigned long)*read, (unsigned long)length, (long long)off,
              (long long)took, 3, path);
    return rc;
}

int QBFSWriteFile(const char *path, const void *buffer, uint32_t length, uint32_t *written,
                  int64_t offset, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] WriteFile: %s %u @ %lld\n", (unsigned long long)info->Context, path, length,
          (long long)offset);
    *written = 0;
    VoRef<IZeFSApp> core = currentCore();
    if (!info->Context || !core)
        return DOKAN_ERR_INVALID_HANDLE;
    uint64_t h = low32(info->Context);
    VoRef<IZeFSOpenFile> f(core->getOpenFile(h));
    if (!f)
        return DOKAN_ERR_INVALID_HANDLE;
    TRACE("    fd: %llx\n", (unsigned long long)h);
    int64_t start = brtime__getTicks();
    const char *p = static_cast<const char *>(buffer);
    uint32_t left = length;
    int64_t off = offset;
    // Zero-length results, BRERR_AGAIN, BRERR_TIMEDOUT and BRERR_INPROGRESS all count as stalls.
    // With 3, the first two stalls retry and the third ends the loop.
    int stalls = QBFS_WRITE_STALLS, rc = 0;
    while (left > 0) {
        int n = f->pwrite(p, left, off);
        if (n > 0) {
            n = (uint32_t)n > left ? (int)left : n;
            p += n;
            off += n;
            left -= (uint32_t)n;
            *written += (uint32_t)n;
            continue;
        }
        if (n == 0 || n == BRERR_AGAIN || n == BRERR_TIMEDOUT || n == BRERR_INPROGRESS) {
            if (--stalls > 0)
                continue;
            brlog(TAG, BRLOG_WARNING, "Timeout on write -- This may not be handled correctly!\n");
            /* Nothing stored is a failure, not an empty success. */
            if (*written == 0)
                rc = DOKAN_ERR_GEN_FAILURE;
            // Bytes already stored stand. For example, 10000 asked, 4096 stored, then three
            // stalls: *written is 4096 and the result 0, leaving the caller to write the rest.
            break;
        }
        // Any other error fails the call even after partial progress, though *written still counts
        // what was stored.
        rc = DOKAN_ERR_GEN_FAILURE;
        break;
    }
    f.reset();
    int64_t took = brtime__getTicks() - start;
    if (took > QBFS_SLOW_CALL_MS)
        brlog(TAG, BRLOG_WARNING, "[%llx] ACK: WRITE %lu/%lu @ %lld TOOK %lldms (%d): %s\n",
              (unsigned long long)h, (unsigned long)*written, (unsigned long)length,
              (long long)off, (long long)took, stalls, path);
    return rc;
}

int QBFSFlushFileBuffers(const char *path, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] FlushFileBuffers: %s\n", (unsigned long long)info->Context, path);
    /* Folders and opens without data access hold nothing to send. */
    if (!info->Context)
        return 0;
    VoRef<IZeFSApp> core = currentCore();
    if (!core)
        return DOKAN_ERR_INVALID_HANDLE;
    VoRef<IZeFSOpenFile> f(core->getOpenFile(low32(info->Context)));
    if (!f)
        return DOKAN_ERR_INVALID_HANDLE;
    /* Returns once the service holds every byte written to the file. A
     * file whose stream never opened wrote nothing (its writes failed). */
    int rc = f->sync();
    f.reset();
    if (rc == BRERR_BADSTATE)
        return 0;
    if (rc < 0) {
        brlog(TAG, BRLOG_WARNING, "FlushFileBuffers failed %d '%s': %s\n", rc, brstrerror(rc), path);
        // winError keeps the core's meaning (no space, not found ...); any other failure becomes
        // DOKAN_ERR_GEN_FAILURE.
        return winError(rc);
    }
    return 0;
}

int QBFSGetFileInformation(const char *path, BY_HANDLE_FILE_INFORMATION *out,
                           DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] GetFileInfo: %s\n", (unsigned long long)info->Context, path);
    VoRef<IZeFSNode> node;
    // Found by path, not by the handle in Context, so it works for folders and for opens without
    // data access.
    int rc = QBFSLookupPath(path, node.out(), nullptr, nullptr, 0);
    if (rc < 0)
        return rc;
    TRACE("    nid: %u fd: %llx\n", (unsigned)node->getId(), (unsigned long long)info->Context);
    char name[QBFS_NAME_BUF];
    ZeFSNodeShown shown;
    // A failed read leaves the name empty, so the entry is not marked hidden.
    readShown(node.get(), name, sizeof name, &shown);
    memset(out, 0, sizeof *out);
    out->dwFileAttributes = attributesOf(node.get(), name, shown.dir);
    // Milliseconds are cut to whole seconds. For example, 999 ms gives 0 (no time), while 1000 ms
    // gives (1 + 11644473600) × 10^7.
    out->ftCreationTime = qbfsfsops__fileTime(shown.ctime);
    out->ftLastWriteTime = qbfsfsops__fileTime(shown.mtime);
    out->dwVolumeSerialNumber = QBFS_VOLUME_SERIAL;
    uint64_t size = (uint64_t)shown.size;
    out->nFileSizeHigh = (uint32_t)(size >> 32);
    out->nFileSizeLow = (uint32_t)size;
    // Each node has exactly one name, so the link count is always 1.
    out->nNumberOfLinks = 1;
    out->nFileIndexHigh = 0;
    // Only the low 32 bits of the node id form the file index; the high part stays 0.
    out->nFileIndexLow = low32(node->getId());
    return 0;
}
