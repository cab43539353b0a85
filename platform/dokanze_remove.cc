/* Files removed while open, for the drive binding (see dokanze_ops.h).
 *
 * On a local file system a name removed while its file is open is free at
 * once, listed nowhere, and its folder can go; the open descriptors keep
 * the file until the last close. libfuse's path API cannot answer a
 * request on an inode without a path: removed at once ("hard_remove"),
 * the inode's stat (fstat of a descriptor, which the kernel sends without
 * the handle) fails with ESTALE. So libfuse keeps the inode under a hidden
 * name of the same folder (".fuse_hidden" and digits, made unique by
 * libfuse) and removes that name at the last release; that name is a
 * rename through us. The rename is where the file leaves the callbacks'
 * file system: its bytes (with whatever the handles wrote and did not send
 * yet, which the read sends first) are copied into a private unlinked file
 * of the user's cache folder and the handles' records of the callbacks are
 * closed. From then on the handles work on the copy alone, and the hidden
 * name is answered from it (stat), so it is in no listing and in nobody
 * else's view; the folder can be removed. A process that dies leaves no
 * copy behind (it has no name).
 *
 * libfuse hides an open file for two requests, told apart by the request
 * being served (requestOpcode):
 * - unlink (removeOpenFile): the name is deleted through the callbacks
 *   before the unlink is answered, and the unlink answers the delete's
 *   result. A delete the callbacks refuse (or whose outcome stays unknown
 *   with the name still there) fails the unlink with its reason and puts
 *   the handles back onto the file, which keeps its name; libfuse then
 *   does not hide it. A handle that cannot be opened again then (the
 *   service unreachable) reads a copy of the file as it was until its next
 *   change, which opens it again first (reattach) or fails.
 * - rename(a, b) with b open (hideTarget): the hiding of b, then the move
 *   of a onto b, one after the other on the same worker within the same
 *   request. b is not deleted at its hiding (a move the callbacks then
 *   refuse would lose it): the move claims the hiding (claimHidden) and is
 *   a replacing move of the callbacks, which set the target aside and put
 *   it back when the move fails. On success the old file is gone and its
 *   handles keep the copy; on failure the handles go back onto the file,
 *   which was never touched (restoreRemoved), but for one that wrote to
 *   the copy in between (it keeps the copy). libfuse has by then renamed
 *   its node to the hidden name and leaves it so: that hidden name stands
 *   for the file's name from then on (aliasOf), and libfuse's unlink of it
 *   at the last release deletes nothing (dropAlias). A hiding whose move
 *   never comes (libfuse failed the request in between) is put back the
 *   same way by the worker's next request (dropStaleHide). An unlink of
 *   the name while the file is open makes that hidden name the copy's too
 *   (the node's stat comes by it). libfuse finds
 *   no node by the file's name then, so it takes a later unlink of that
 *   name for one of a closed file and asks a plain delete: that unlink is
 *   served as above, the copy kept under the hidden name libfuse already
 *   gave the node, which no longer stands for the name (unlinkAliased).
 *   A plain rename onto that name, likewise, would replace the file under
 *   its handles: it is served as a rename over an open file, the file
 *   hidden under that hidden name for the move to claim
 *   (hideAliasedTarget).
 * libfuse picks the hidden name by asking the stat of candidates until
 * one is absent, and fails the request with EBUSY when a stat fails
 * otherwise: a candidate the binding holds nothing under (unheldHidden) is
 * answered absent within those requests without asking the callbacks.
 * When the copy cannot be made the removal fails with the reason (ENOSPC,
 * EIO) and nothing changes. A file larger than kRemovedCopyMax is not
 * copied (the removal would wait for its whole download): once the
 * callbacks would delete it, it is renamed to the hidden name through the
 * callbacks, left out of listings, and deleted at the last close.
 *
 * Once the folder that held the hidden name is itself removed, libfuse has
 * no path for the inode and would fail a stat of it without a handle
 * (fstat) with ESTALE; the binding answers those itself from the copy
 * (removedCopyOfNode, dokanze_ops.cc). Reads, writes, truncation and close
 * on the descriptors come with the handle.
 *
 * Threads: removeOpenFile and hideTarget run on the worker serving the
 * unlink or the rename; the kernel holds the folder's lock, so no other
 * removal of the same name runs. They pin the file's records (recMu),
 * so that a release waits for them, and hold each record's `io` exclusive
 * while they move the records, so that no request uses a record half
 * moved. Lock order: recMu is never held while waiting for `io`. */
#include "platform/dokanze_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/brthread.h"

namespace dokanze {

const char kHiddenPrefix[] = ".fuse_hidden";

LocalCopy::~LocalCopy()
{
    if (fd >= 0)
        close(fd);
}

namespace {

const size_t kCopyChunk = 1 << 20; /* bytes read from the callbacks at a time */

const char *lastPart(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

bool hiddenName(const char *path)
{
    return strncmp(lastPart(path), kHiddenPrefix, sizeof kHiddenPrefix - 1) == 0;
}

/* The folder the copies go to: $XDG_CACHE_HOME/Quillbox, else
 * $HOME/.cache/Quillbox (made 0700 when missing); empty when neither
 * variable holds an absolute path. */
std::string copyFolder()
{
    const char *xdg = getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/Quillbox";
    const char *home = getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.cache/Quillbox";
    return std::string();
}

/* An unlinked 0600 file of the copy folder: its descriptor, or -errno. */
int openCopyFile()
{
    std::string dir = copyFolder();
    if (dir.empty())
        return -ENOENT;
    if (makePrivateDirs(dir) != 0)
        return -errno;
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return -errno;
    /* A file system without unnamed files: a named one, unlinked at once. */
    std::string tmpl = dir + "/removed-XXXXXX";
    fd = mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0)
        return -errno;
    unlink(tmpl.c_str());
    return fd;
}

/* A failure of the copy as the removal answers it: no room is said as
 * such, anything else is an I/O failure. */
int copyError(int err)
{
    return err == ENOSPC || err == EDQUOT || err == EFBIG ? -ENOSPC : -EIO;
}

/* Copies the file at `path`, read through a handle of its own, into a new
 * copy: 0 and *out, or -errno. The read sends first what other handles of
 * the file hold unsent, so the copy holds every byte written. */
int makeCopy(DokanZEInstance *inst, const char *path, const struct stat &st,
             std::shared_ptr<LocalCopy> *out)
{
    if (!inst->ops.ReadFile)
        return -ENOSYS;
    auto copy = std::make_shared<LocalCopy>();
    copy->fd = openCopyFile();
    if (copy->fd < 0) {
        int e = -copy->fd;
        copy->fd = -1;
        dbgText("dokanze: no copy of the removed %s: %s\n", path, strerror(e));
        return copyError(e);
    }
    DOKAN_FILE_INFO info;
    int r = openTemp(inst, path, DOKAN_FILE_READ_DATA | DOKAN_FILE_READ_ATTRIBUTES, false, &info);
    if (r)
        return r;
    std::vector<char> buf(kCopyChunk);
    /* Up to the size the file has (the kernel asks no further either: the
     * callbacks may refuse a read past the end). */
    int64_t off = 0;
    while (off < (int64_t)st.st_size) {
        uint32_t n = 0;
        uint32_t want = (uint32_t)std::min<int64_t>((int64_t)buf.size(), st.st_size - off);
        int rr = inst->ops.ReadFile(path, buf.data(), want, &n, off, &info);
        if (rr < 0) {
            r = toErrno(rr) == -ENOSPC ? -ENOSPC : -EIO;
            break;
        }
        if (n == 0)
            break;
        if (n > want) {
            r = -EIO; /* more than asked: not a copy to trust */
            break;
        }
        for (uint32_t done = 0; done < n;) {
            ssize_t w = pwrite(copy->fd, buf.data() + done, n - done, off + done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                r = copyError(w < 0 ? errno : ENOSPC);
                break;
            }
            done += (uint32_t)w;
        }
        if (r)
            break;
        off += n;
    }
    if (inst->ops.Cleanup)
        inst->ops.Cleanup(path, &info);
    if (inst->ops.CloseFile)
        inst->ops.CloseFile(path, &info);
    if (r) {
        dbgText("dokanze: copy of the removed %s failed: %s\n", path, strerror(-r));
        return r;
    }
    /* The copy shows the file's times as they were. */
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(copy->fd, times);
    *out = std::move(copy);
    return 0;
}

/* The records of the file at `path`, pinned; released by unpin. */
std::vector<OpenRec *> pinRecords(DokanZEInstance *inst, const std::string &path)
{
    std::vector<OpenRec *> out;
    BrMutexGuard lk(inst->recMu);
    for (OpenRec *rec : inst->live)
        if (!rec->dir && rec->path == path) {
            rec->pins++;
            out.push_back(rec);
        }
    return out;
}

void unpin(DokanZEInstance *inst, const std::vector<OpenRec *> &recs)
{
    {
        BrMutexGuard lk(inst->recMu);
        for (OpenRec *rec : recs)
            rec->pins--;
    }
    brcond__broadcast(&inst->recCv);
}

/* The old way: the file keeps the hidden name in the callbacks' file
 * system until its last close (unlinkHidden), out of listings. */
int keepUnderHiddenName(DokanZEInstance *inst, const char *from, const char *to)
{
    DOKAN_FILE_INFO info;
    int r = openTemp(inst, from, DOKAN_DELETE, false, &info);
    if (r)
        return r;
    int mr = inst->ops.MoveFile ? inst->ops.MoveFile(from, to, 0, &info)
                                : DOKAN_ERR_CALL_NOT_IMPLEMENTED;
    if (inst->ops.Cleanup)
        inst->ops.Cleanup(mr >= 0 ? to : from, &info);
    if (inst->ops.CloseFile)
        inst->ops.CloseFile(mr >= 0 ? to : from, &info);
    if (mr < 0)
        return toErrno(mr);
    renamedInRecords(inst, from, to);
    {
        BrMutexGuard lk(inst->recMu);
        if (inst->removedKept.insert(lastPart(to)).second)
            inst->kept++;
    }
    return 0;
}

/* Whether the callbacks would delete `path` (asked before a copy is made
 * for nothing): 0 or -errno. */
int mayDelete(DokanZEInstance *inst, const char *path)
{
    if (!inst->ops.DeleteFile)
        return -ENOSYS;
    DOKAN_FILE_INFO info;
    int r = openTemp(inst, path, DOKAN_DELETE, false, &info);
    if (r)
        return r;
    int cr = inst->ops.DeleteFile(path, &info);
    closeInfo(inst, path, &info);
    return toErrno(cr);
}

/* Opens the callbacks' record of `rec` again (a move onto the removed file
 * failed after the records were closed); the copy serves it when that
 * fails too. */
void reopen(DokanZEInstance *inst, const char *path, OpenRec *rec,
            const std::shared_ptr<LocalCopy> &copy)
{
    uint8_t append = rec->info.WriteToEndOfFile;
    initInfo(inst, &rec->info, false);
    rec->info.WriteToEndOfFile = append;
    int r = inst->ops.CreateFile(path, rec->access,
                                 DOKAN_FILE_SHARE_READ | DOKAN_FILE_SHARE_WRITE |
                                     DOKAN_FILE_SHARE_DELETE,
                                 DOKAN_OPEN_EXISTING, DOKAN_FILE_ATTRIBUTE_NORMAL, &rec->info);
    if (r < 0) {
        dbgText("dokanze: %s could not be opened again (%d); its handle reads a copy until "
                "a change\n", path, r);
        rec->info.Context = 0;
        rec->copy = copy;
        rec->detached = true;
    }
}

} // namespace

namespace {

/* The hiding of a rename's open target this worker made, waiting for the
 * move of the same request (`unique`); empty path when none. */
thread_local HiddenTarget t_hidden;

/* Moves the open file at `from` onto a private copy under the hidden name
 * `to`. With `deleteName` (an unlink) the name is deleted through the
 * callbacks too, and a failed delete puts everything back. */
int takeOpenFile(DokanZEInstance *inst, const char *from, const char *to, bool deleteName)
{
    std::vector<OpenRec *> recs = pinRecords(inst, from);
    struct Unpin {
        DokanZEInstance *inst;
        std::vector<OpenRec *> &recs;
        ~Unpin() { unpin(inst, recs); }
    } unpinAtEnd{inst, recs};

    DOKAN_FILE_INFO probe;
    initInfo(inst, &probe, false);
    struct stat st;
    int r = statPath(inst, from, &probe, &st);
    if (r)
        return r;
    if (S_ISDIR(st.st_mode))
        return -EISDIR;
    /* Asked first: neither a copy nor a hidden name for nothing. */
    if (deleteName) {
        r = mayDelete(inst, from);
        if (r)
            return r;
    }
    /* No record of ours (libfuse counts the file open, but it was opened
     * under a path we did not follow), or too large to copy. */
    if (recs.empty() || st.st_size > kRemovedCopyMax)
        return keepUnderHiddenName(inst, from, to);

    std::vector<BrRwLockGuard> held;
    held.reserve(recs.size());
    for (OpenRec *rec : recs)
        held.emplace_back(rec->io, BRRWLOCK_EXCLUSIVE);

    std::shared_ptr<LocalCopy> copy;
    r = makeCopy(inst, from, st, &copy);
    if (r)
        return r;
    /* The records are closed before the delete, so that their close
     * (which may send times) still finds the file. */
    for (OpenRec *rec : recs)
        if (!rec->copy)
            closeInfo(inst, from, &rec->info);
    for (OpenRec *rec : recs) {
        rec->info.Context = 0;
        rec->copy = copy;
        rec->detached = false;
    }
    if (deleteName) {
        r = removeCommon(inst, from, false);
        if (r) {
            dbgText("dokanze: %s, removed while open, was not deleted: %s\n", from,
                    strerror(-r));
            /* Nobody wrote to the copy meanwhile (`io` is held). */
            for (OpenRec *rec : recs) {
                rec->copy.reset();
                reopen(inst, from, rec, copy);
            }
            return r;
        }
    }
    BrMutexGuard lk(inst->recMu);
    /* The records follow the file to its hidden name: a new file that
     * takes the old name is another file. */
    for (OpenRec *rec : recs)
        rec->path = to;
    inst->removedCopies[lastPart(to)] = copy;
    /* A hidden name that stood for the deleted name (a failed move onto the
     * file left a node of libfuse there, whose stat comes by that name) is
     * the copy's too from now on. */
    if (deleteName)
        for (auto it = inst->aliases.begin(); it != inst->aliases.end();) {
            if (it->second != from) {
                ++it;
                continue;
            }
            inst->removedCopies[it->first] = copy;
            it = inst->aliases.erase(it);
            inst->aliasCount--;
        }
    /* Names whose copy is gone (their folder was removed, so libfuse had
     * no path to unlink them by) are dropped here. */
    for (auto it = inst->removedCopies.begin(); it != inst->removedCopies.end();)
        it = it->second.expired() ? inst->removedCopies.erase(it) : std::next(it);
    return 0;
}

} // namespace

int removeOpenFile(DokanZEInstance *inst, const char *from, const char *to)
{
    return takeOpenFile(inst, from, to, true);
}

int hideTarget(DokanZEInstance *inst, const char *from, const char *to)
{
    int r = takeOpenFile(inst, from, to, false);
    if (r == 0)
        t_hidden = HiddenTarget{from, to, requestUnique()};
    return r;
}

bool claimHidden(const char *to, HiddenTarget *out)
{
    if (t_hidden.path.empty() || t_hidden.unique != requestUnique() || t_hidden.path != to)
        return false;
    *out = std::move(t_hidden);
    t_hidden = HiddenTarget();
    return true;
}

void dropStaleHide(DokanZEInstance *inst)
{
    if (t_hidden.path.empty() || t_hidden.unique == requestUnique())
        return;
    HiddenTarget stale = std::move(t_hidden);
    t_hidden = HiddenTarget();
    restoreRemoved(inst, stale);
}

namespace {

/* restoreRemoved of a target kept in the callbacks' file system under the
 * hidden name (keepUnderHiddenName): it is moved back to its name. Should
 * that move fail, the file keeps the hidden name, listed again and not
 * deleted at the last release. Either way libfuse's node keeps the hidden
 * name, which stands for the file's name from then on. */
void restoreKept(DokanZEInstance *inst, const HiddenTarget &p)
{
    const char *hidden = p.hidden.c_str(), *path = p.path.c_str();
    DOKAN_FILE_INFO info;
    int r = openTemp(inst, hidden, DOKAN_DELETE, false, &info);
    if (r == 0) {
        int mr = inst->ops.MoveFile ? inst->ops.MoveFile(hidden, path, 0, &info)
                                    : DOKAN_ERR_CALL_NOT_IMPLEMENTED;
        closeInfo(inst, mr >= 0 ? path : hidden, &info);
        r = toErrno(mr);
    }
    if (r == 0)
        renamedInRecords(inst, p.hidden, p.path);
    else
        dbgText("dokanze: %s did not take its name %s back (%s); it keeps the hidden one\n",
                hidden, path, strerror(-r));
    std::string name = lastPart(hidden);
    BrMutexGuard lk(inst->recMu);
    if (inst->removedKept.erase(name))
        inst->kept--;
    if (inst->aliases.emplace(name, r == 0 ? p.path : p.hidden).second)
        inst->aliasCount++;
}

} // namespace

void restoreRemoved(DokanZEInstance *inst, const HiddenTarget &p)
{
    bool kept;
    {
        BrMutexGuard lk(inst->recMu);
        kept = inst->removedKept.count(lastPart(p.hidden.c_str())) != 0;
    }
    if (kept) {
        restoreKept(inst, p);
        return;
    }
    std::vector<OpenRec *> recs = pinRecords(inst, p.hidden);
    struct Unpin {
        DokanZEInstance *inst;
        std::vector<OpenRec *> &recs;
        ~Unpin() { unpin(inst, recs); }
    } unpinAtEnd{inst, recs};
    std::vector<BrRwLockGuard> held;
    held.reserve(recs.size());
    for (OpenRec *rec : recs)
        held.emplace_back(rec->io, BRRWLOCK_EXCLUSIVE);
    for (OpenRec *rec : recs) {
        std::shared_ptr<LocalCopy> copy = rec->copy;
        if (!copy || copy->written.load())
            continue;
        rec->copy.reset();
        reopen(inst, p.path.c_str(), rec, copy);
    }
    BrMutexGuard lk(inst->recMu);
    for (OpenRec *rec : recs)
        if (!rec->copy || rec->detached)
            rec->path = p.path;
    /* The hidden name is the file's again, not the copy's. */
    inst->removedCopies.erase(lastPart(p.hidden.c_str()));
    if (inst->aliases.emplace(lastPart(p.hidden.c_str()), p.path).second)
        inst->aliasCount++;
}

namespace {

/* The hidden name (a path of the same folder) that stands for `path`
 * after restoreRemoved, or empty. */
std::string hiddenStandingFor(DokanZEInstance *inst, const char *path)
{
    if (inst->aliasCount.load() == 0)
        return std::string();
    std::string hidden;
    {
        BrMutexGuard lk(inst->recMu);
        for (const auto &alias : inst->aliases)
            if (alias.second == path) {
                hidden = alias.first;
                break;
            }
    }
    if (hidden.empty())
        return hidden;
    const char *last = strrchr(path, '/');
    return last ? std::string(path, last + 1 - path) + hidden : hidden;
}

void dropAliasOf(DokanZEInstance *inst, const std::string &hidden)
{
    BrMutexGuard lk(inst->recMu);
    if (inst->aliases.erase(lastPart(hidden.c_str())))
        inst->aliasCount--;
}

} // namespace

int unlinkAliased(DokanZEInstance *inst, const char *path, int *rc)
{
    std::string to = hiddenStandingFor(inst, path);
    if (to.empty())
        return 0;
    *rc = takeOpenFile(inst, path, to.c_str(), true);
    if (*rc == 0)
        dropAliasOf(inst, to);
    return 1;
}

int hideAliasedTarget(DokanZEInstance *inst, const char *to, HiddenTarget *out, int *rc)
{
    std::string hidden = hiddenStandingFor(inst, to);
    if (hidden.empty())
        return 0;
    *rc = takeOpenFile(inst, to, hidden.c_str(), false);
    if (*rc == 0) {
        /* The hidden name is the copy's now; a failed move makes it the
         * name's again (restoreRemoved). */
        dropAliasOf(inst, hidden);
        *out = HiddenTarget{to, hidden, requestUnique()};
    }
    return 1;
}

std::string aliasOf(DokanZEInstance *inst, const char *path)
{
    if (inst->aliasCount.load() == 0 || !path || !hiddenName(path))
        return std::string();
    BrMutexGuard lk(inst->recMu);
    auto it = inst->aliases.find(lastPart(path));
    return it == inst->aliases.end() ? std::string() : it->second;
}

bool dropAlias(DokanZEInstance *inst, const char *path)
{
    if (inst->aliasCount.load() == 0 || !path || !hiddenName(path))
        return false;
    BrMutexGuard lk(inst->recMu);
    if (!inst->aliases.erase(lastPart(path)))
        return false;
    inst->aliasCount--;
    return true;
}

std::shared_ptr<LocalCopy> removedCopy(DokanZEInstance *inst, const char *path)
{
    if (!path || !hiddenName(path))
        return nullptr;
    BrMutexGuard lk(inst->recMu);
    auto it = inst->removedCopies.find(lastPart(path));
    return it == inst->removedCopies.end() ? nullptr : it->second.lock();
}

std::shared_ptr<LocalCopy> removedCopyOfNode(DokanZEInstance *inst, uint64_t nodeid)
{
    /* libfuse's hidden names are the prefix, the node's number (eight hex
     * digits) and a counter (eight more). */
    if (nodeid > UINT32_MAX)
        return nullptr;
    char prefix[sizeof kHiddenPrefix + 8];
    snprintf(prefix, sizeof prefix, "%s%08x", kHiddenPrefix, (unsigned)nodeid);
    BrMutexGuard lk(inst->recMu);
    for (auto it = inst->removedCopies.lower_bound(prefix);
         it != inst->removedCopies.end() && it->first.compare(0, strlen(prefix), prefix) == 0;
         ++it)
        if (std::shared_ptr<LocalCopy> copy = it->second.lock())
            return copy;
    return nullptr;
}

bool unheldHidden(DokanZEInstance *inst, const char *path)
{
    if (!path || !hiddenName(path))
        return false;
    std::string name = lastPart(path);
    BrMutexGuard lk(inst->recMu);
    return !inst->removedCopies.count(name) && !inst->removedKept.count(name) &&
           !inst->aliases.count(name);
}

bool isKeptHidden(DokanZEInstance *inst, const char *name)
{
    if (inst->kept.load() == 0 || strncmp(name, kHiddenPrefix, sizeof kHiddenPrefix - 1) != 0)
        return false;
    BrMutexGuard lk(inst->recMu);
    return inst->removedKept.count(name) != 0;
}

int unlinkHidden(DokanZEInstance *inst, const char *path, int *rc)
{
    if (!hiddenName(path))
        return 0;
    std::string name = lastPart(path);
    bool kept;
    {
        BrMutexGuard lk(inst->recMu);
        if (inst->removedCopies.erase(name)) {
            *rc = 0; /* nothing left on the callbacks' side */
            return 1;
        }
        kept = inst->removedKept.erase(name) != 0;
        if (kept)
            inst->kept--;
    }
    if (!kept)
        return 0;
    *rc = removeCommon(inst, path, false);
    /* libfuse makes this unlink at the last release: nobody waits for it. */
    if (*rc)
        dbgText("dokanze: %s, removed while open, was not deleted at its last close: %s\n",
                path, strerror(-*rc));
    return 1;
}

int statCopy(const LocalCopy &c, struct stat *st)
{
    struct stat sb;
    if (fstat(c.fd, &sb) != 0)
        return -errno;
    fillStat(st, DOKAN_FILE_ATTRIBUTE_NORMAL, 0, toFileTime(sb.st_atim), toFileTime(sb.st_mtim),
             (uint64_t)sb.st_size);
    return 0;
}

int reattach(DokanZEInstance *inst, OpenRec *rec)
{
    if (!rec->detached.load())
        return 0;
    BrRwLockGuard held(rec->io, BRRWLOCK_EXCLUSIVE);
    if (!rec->detached.load())
        return 0;
    std::string path;
    {
        BrMutexGuard lk(inst->recMu);
        path = rec->path;
    }
    DOKAN_FILE_INFO info;
    initInfo(inst, &info, false);
    info.WriteToEndOfFile = rec->info.WriteToEndOfFile;
    int r = inst->ops.CreateFile(path.c_str(), rec->access,
                                 DOKAN_FILE_SHARE_READ | DOKAN_FILE_SHARE_WRITE |
                                     DOKAN_FILE_SHARE_DELETE,
                                 DOKAN_OPEN_EXISTING, DOKAN_FILE_ATTRIBUTE_NORMAL, &info);
    r = toErrno(r);
    if (r == -ENOENT) {
        rec->detached = false; /* removed meanwhile: the copy is the file now */
        return 0;
    }
    if (r)
        return r;
    rec->info = info;
    rec->copy.reset();
    rec->detached = false;
    return 0;
}

void renamedInRecords(DokanZEInstance *inst, const std::string &from, const std::string &to)
{
    auto follow = [&](std::string &p) {
        if (p == from)
            p = to;
        else if (p.size() > from.size() && p.compare(0, from.size(), from) == 0 &&
                 p[from.size()] == '/')
            p = to + p.substr(from.size());
    };
    BrMutexGuard lk(inst->recMu);
    for (OpenRec *rec : inst->live)
        follow(rec->path);
    for (auto &alias : inst->aliases)
        follow(alias.second);
}

} // namespace dokanze
