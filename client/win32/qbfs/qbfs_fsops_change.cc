/* The drive program's change callbacks: attributes and times, the delete
 * checks, moves, a file's size, and locks. */
#include "client/win32/qbfs/qbfs_fsops_impl.h"

using namespace qbfsfsops;

/* The service keeps no attributes: read-only follows the node's "perms",
 * hidden its name. A change of read-only is refused; the rest (archive,
 * hidden, normal) is taken as asked and changes nothing. */
int QBFSSetFileAttributes(const char *path, uint32_t attributes, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] SetFileAttributes: %s 0x%x\n", (unsigned long long)info->Context, path,
          attributes);
    VoRef<IZeFSNode> node;
    int rc = QBFSLookupPath(path, node.out(), nullptr, nullptr, 0);
    if (rc < 0)
        return rc;
    bool readOnly = !writable(node.get());
    node.reset();
    if (attributes && readOnly != ((attributes & DOKAN_FILE_ATTRIBUTE_READONLY) != 0)) {
        TRACE("  ERROR: read-only is the service's!\n");
        return DOKAN_ERR_PRIVILEGE_NOT_HELD;
    }
    return 0;
}

int QBFSSetFileTime(const char *path, const uint64_t *creation, const uint64_t *access,
                    const uint64_t *write, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] SetFileTime: %s\n", (unsigned long long)info->Context, path);
    VoRef<IZeFSNode> node;
    int rc = QBFSLookupPath(path, node.out(), nullptr, nullptr, 0);
    if (rc < 0)
        return rc;
    /* Times are kept from the first second after 1970 on; an earlier one
     * cannot be stored and is refused rather than dropped. The access time
     * is never stored. */
    int64_t ctime = creation ? secondsOf(creation) : 0;
    int64_t mtime = write ? secondsOf(write) : 0;
    if (creation)
        brlog("VOFUSE", BRLOG_VERBOSE2, "    -- SETATTR     --- ctime: %lld\n", (long long)ctime);
    if (access)
        brlog("VOFUSE", BRLOG_VERBOSE2, "    -- SETATTR     --- atime: %lld\n",
              (long long)secondsOf(access));
    if (write)
        brlog("VOFUSE", BRLOG_VERBOSE2, "    -- SETATTR     --- mtime: %lld\n", (long long)mtime);
    if ((creation && ctime <= 0) || (write && mtime <= 0))
        rc = DOKAN_ERR_INVALID_PARAMETER;
    if (rc == 0 && creation)
        rc = winError(node->setCreationTime(ctime * 1000));
    if (rc == 0 && write)
        rc = winError(node->setModifiedTime(mtime * 1000));
    return rc;
}

int QBFSDeleteFileCheck(const char *path, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] QBFSDeleteFileCheck: %s\n", (unsigned long long)info->Context, path);
    VoRef<IZeFSNode> node;
    int rc = QBFSLookupPath(path, node.out(), nullptr, nullptr, 0);
    if (rc < 0)
        return rc;
    if (info->IsDirectory || node->isDirectory()) {
        TRACE("  ERROR: Not a regular file!\n");
        rc = DOKAN_ERR_ACCESS_DENIED;
    } else {
        rc = permsAllow(node.get());
    }
    return rc;
}

int QBFSDeleteDirectoryCheck(const char *path, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] QBFSDeleteDirectoryCheck: %s\n", (unsigned long long)info->Context, path);
    VoRef<IZeFSApp> core = currentCore();
    VoRef<IZeFSNode> node;
    int rc = QBFSLookupPath(path, node.out(), nullptr, nullptr, 0);
    if (rc < 0)
        return rc;
    if (!info->IsDirectory || !node->isDirectory()) {
        TRACE("  ERROR: Not a directory!\n");
        rc = DOKAN_ERR_DIRECTORY;
    }
    VoRef<IZeFSOpenDirectory> d(rc == 0 && core ? core->openDirectory(node.get()) : nullptr);
    if (rc == 0 && !d)
        rc = DOKAN_ERR_GEN_FAILURE; /* unknown contents are not "empty" */
    if (d) {
        int first = d->next(nullptr);
        if (first == 0) {
            TRACE("  ERROR: Not empty!\n");
            rc = DOKAN_ERR_DIR_NOT_EMPTY;
        } else {
            rc = listStatus(first);
        }
        core->closeDirectory(d->getHandle());
    }
    if (rc == 0)
        rc = permsAllow(node.get());
    return rc;
}

int QBFSMoveFile(const char *oldpath, const char *newpath, int replace, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] MoveFile: %s -> %s (%d)\n", (unsigned long long)info->Context, oldpath,
          newpath, replace);
    VoRef<IZeFSApp> core = currentCore();
    VoRef<IZeFSNode> node;
    int rc = QBFSLookupPath(oldpath, node.out(), nullptr, nullptr, 0);
    if (rc < 0)
        return rc;
    VoRef<IZeFSNode> target, folder;
    char name[QBFS_NAME_BUF];
    rc = QBFSLookupPath(newpath, target.out(), folder.out(), name, sizeof name);
    if (folder && core) {
        if (zefsapp__otherService(node.get(), folder.get()))
            rc = DOKAN_ERR_NOT_SAME_DEVICE; /* the caller copies and deletes */
        else
            rc = moveStatus(core->moveNode(node.get(), folder.get(), name, replace));
    } else if (rc == 0) {
        /* The new path is the root itself. */
        rc = DOKAN_ERR_ACCESS_DENIED;
    }
    return rc;
}

int QBFSSetEndOfFile(const char *path, int64_t length, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] SetEndOfFile: %s %lld\n", (unsigned long long)info->Context, path,
          (long long)length);
    VoRef<IZeFSNode> node;
    int rc = QBFSLookupPath(path, node.out(), nullptr, nullptr, 0);
    if (rc < 0)
        return rc;
    /* An end before the start is refused without asking the service. */
    return length < 0 ? DOKAN_ERR_ACCESS_DENIED : winError(node->setSize(length));
}

int QBFSLockFile(const char *path, int64_t offset, int64_t length, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] LockFile: %s\n", (unsigned long long)info->Context, path);
    return 0;
}

int QBFSUnlockFile(const char *path, int64_t offset, int64_t length, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] UnlockFile: %s\n", (unsigned long long)info->Context, path);
    return 0;
}
