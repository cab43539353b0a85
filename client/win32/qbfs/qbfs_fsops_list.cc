/* The drive program's listing callbacks: a folder's entries, all, by
 * pattern, or from a position. */
#include "client/win32/qbfs/qbfs_fsops_impl.h"

using namespace qbfsfsops;

// Looks up `path`, opens that folder on the current core and hands every entry to `fill`, then
// closes the listing by its handle. With no current core no listing is opened, so the answer is
// unlistable()'s reason. A failed look-up is returned as it is.
int QBFSFindFiles(const char *path, PFillFindData fill, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] FindFiles: %s\n", (unsigned long long)info->Context, path);
    VoRef<IZeFSApp> core = currentCore();
    VoRef<IZeFSNode> folder;
    int rc = QBFSLookupPath(path, folder.out(), nullptr, nullptr, 0);
    if (rc < 0)
        return rc;
    VoRef<IZeFSOpenDirectory> d(core ? core->openDirectory(folder.get()) : nullptr);
    if (d) {
        VoRef<IZeFSNode> n;
        WIN32_FIND_DATAW fd;
        int nr;
        // The loop ends when next() fails or succeeds without a node (the end of the folder);
        // listStatus() then tells the two apart.
        while ((nr = d->next(n.out())) == 0 && n) {
            fillFind(&fd, n.get(), nullptr);
            // Checked once so the three getters are called only when the verbose lines are
            // written.
            if (brlog__wouldLog(BRLOG_VERBOSE4)) {
                brlog(TAG, BRLOG_VERBOSE4, "    [%llu] %d '%s'\n", (unsigned long long)n->getId(),
                      n->isDirectory(), fd.cFileName);
                brlog(TAG, BRLOG_VERBOSE4, "        ctime: %llu\n",
                      (unsigned long long)n->getCreationTime());
                brlog(TAG, BRLOG_VERBOSE4, "        mtime: %llu\n",
                      (unsigned long long)n->getModifiedTime());
            }
            fill(&fd, info);
            // Drops this entry's reference before the next one is fetched.
            n.reset();
        }
        rc = listStatus(nr);
        // Closed whatever listStatus() said, so a failed listing does not leave the folder open.
        core->closeDirectory(d->getHandle());
    } else {
        rc = unlistable(folder.get());
    }
    return rc;
}

// Answers only a pattern that names one entry: a null pattern or one with '*' or '?' is refused as
// not implemented. Path and pattern are joined with '/' unless the path already ends in a
// separator, e.g. "\docs" and "a.txt" give "\docs/a.txt", "\" gives "\a.txt". Joins over 8192
// bytes are refused; the entry found is given as the only result.
int QBFSFindFilesWithPattern(const char *path, const char *pattern, PFillFindData fill,
                             DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] FindFilesWithPattern: %s %s\n", (unsigned long long)info->Context, path,
          pattern ? pattern : "(null)");
    if (!pattern || strpbrk(pattern, "*?"))
        return DOKAN_ERR_CALL_NOT_IMPLEMENTED;
    std::string joined = path;
    if (joined.empty() || (joined.back() != '\\' && joined.back() != '/'))
        joined.push_back('/');
    joined += pattern;
    if (joined.size() > 8192)
        return DOKAN_ERR_FILENAME_EXCED_RANGE;
    VoRef<IZeFSNode> node;
    int rc = QBFSLookupPath(joined.c_str(), node.out(), nullptr, nullptr, 0);
    if (rc < 0)
        return rc;
    WIN32_FIND_DATAW fd;
    fillFind(&fd, node.get(), nullptr);
    fill(&fd, info);
    return 0;
}

// Lists a folder in pieces across calls. info->Context keeps the state between them: the next
// position in its high 32 bits and the open listing's handle in its low 32. Only a null pattern or
// one with wildcards is taken. Position 0 gives "." and position 1 gives "..". A call must ask for
// the stored position, or 0 to restart. It returns how many entries `fill` took.
int QBFSZeFindFiles(const char *path, const char *pattern, uint32_t fileIndex,
                    PZeFillFindData fill, DOKAN_FILE_INFO *info, void *cbctx)
{
    TRACE("==>[%llx] ZeFindFiles: %s %s %u\n", (unsigned long long)info->Context, path,
          pattern ? pattern : "(null)", fileIndex);
    int64_t start = brtime__getTicks();
    if (pattern && !strpbrk(pattern, "*?"))
        return DOKAN_ERR_CALL_NOT_IMPLEMENTED;
    VoRef<IZeFSApp> core = currentCore();
    if (!core)
        return DOKAN_ERR_CALL_NOT_IMPLEMENTED;
    // For example Context 0x0000000500000007 is handle 7 with next position 5.
    uint32_t handle = low32(info->Context);
    uint32_t next = (uint32_t)(info->Context >> 32);
    if (fileIndex != next) {
        if (fileIndex != 0) {
            brlog(TAG, BRLOG_ERROR, "  FileIndex %lu != NextFileIndex %lu\n", (unsigned long)fileIndex,
                  (unsigned long)next);
            return DOKAN_ERR_CALL_NOT_IMPLEMENTED;
        }
        // A restart closes the listing the earlier calls left open; with Context 0 there is none.
        if (info->Context) {
            info->Context = 0;
            core->closeDirectory(handle);
        }
        handle = 0;
        TRACE("  Restarting iteration!\n");
    }
    VoRef<IZeFSOpenDirectory> d;
    if (handle) {
        // The stored handle must still name an open listing on this core; otherwise the call is
        // refused.
        d.reset(core->getOpenDirectory(handle));
        if (!d)
            return DOKAN_ERR_CALL_NOT_IMPLEMENTED;
    } else {
        VoRef<IZeFSNode> folder;
        int rc = QBFSLookupPath(path, folder.out(), nullptr, nullptr, 0);
        if (rc < 0)
            return rc;
        d.reset(core->openDirectory(folder.get()));
        if (!d)
            return unlistable(folder.get());
        // Cut to 32 bits so it fits the low half of Context.
        handle = low32(d->getHandle());
        /* The handle is the record's from here on: its close frees it. */
        info->Context = ((uint64_t)fileIndex << 32) | handle;
    }

    int count = 0;
    bool more = true;
    WIN32_FIND_DATAW fd;
    // Only the one entry that fileIndex names is given, and only when the look-up yields both the
    // node and its parent.
    if (fileIndex == 0 || fileIndex == 1) {
        VoRef<IZeFSNode> node, parent;
        char name[QBFS_NAME_BUF];
        int rc = QBFSLookupPath(path, node.out(), parent.out(), name, sizeof name);
        // A failed look-up is returned only when it found no parent either.
        if (rc < 0 && !parent)
            return rc;
        if (node && parent) {
            fillFind(&fd, fileIndex == 0 ? node.get() : parent.get(), fileIndex == 0 ? "." : "..");
            // TAKEN counts the entry; TAKEN_FULL counts it and stops; FULL stops without counting
            // it.
            int a = fill(&fd, fileIndex, cbctx);
            if (a == DOKAN_FILL_TAKEN || a == DOKAN_FILL_TAKEN_FULL)
                count++;
            if (a == DOKAN_FILL_TAKEN_FULL || a == DOKAN_FILL_FULL)
                more = false;
        }
    }
    VoRef<IZeFSNode> n;
    int nr = 0;
    while (more && (nr = d->next(n.out())) == 0 && n) {
        fillFind(&fd, n.get(), nullptr);
        brlog(TAG, BRLOG_VERBOSE2, "    [%llu] %d '%s'\n", (unsigned long long)n->getId(),
              (fd.dwFileAttributes & DOKAN_FILE_ATTRIBUTE_DIRECTORY) != 0, fd.cFileName);
        int a = fill(&fd, fileIndex + (uint32_t)count, cbctx);
        if (a == DOKAN_FILL_TAKEN) {
            count++;
        } else if (a == DOKAN_FILL_TAKEN_FULL) {
            count++;
            more = false;
        } else if (a == DOKAN_FILL_FULL) {
            // The entry that did not fit is put back, so the next call gives it first.
            d->putBack(n.get());
            more = false;
        }
        n.reset();
        // Past QBFS_SHORT_LIST_MS since the call began, the call stops with what it has; the next
        // call goes on from the new position.
        int64_t took = brtime__getTicks() - start;
        if (more && took > QBFS_SHORT_LIST_MS) {
            brlog(TAG, BRLOG_WARNING, "  SHORT LIST: FOUND %d IN %llums: %s,%s\n", count,
                  (unsigned long long)took, path, pattern ? pattern : "(null)");
            more = false;
        }
    }
    // Only this reference is dropped: the listing stays open under the handle kept in Context.
    d.reset();
    // The next position moves by what was taken, e.g. fileIndex 0 with three taken stores 3.
    info->Context = ((uint64_t)(fileIndex + (uint32_t)count) << 32) | handle;
    /* Entries taken before a failure are given; the next call meets the
     * failure again (the listing retries where it stopped). */
    if (count > 0)
        return count;
    // With nothing taken, a failed last next() is reported as a general failure, anything else as
    // the end of the listing.
    return listStatus(nr) < 0 ? DOKAN_ERR_GEN_FAILURE : DOKAN_ERR_NO_MORE_FILES;
}
