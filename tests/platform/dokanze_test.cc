/*
 * Runs the dokanze binding, which mounts a Dokan-style table of callbacks as a FUSE file system,
 * against an in-memory file system and drives the mount with ordinary system calls and shell
 * tools. MemFs holds the nodes, open handles and paged-listing snapshots behind one mutex. It is a
 * global because the callbacks are plain functions, and they also count calls, concurrent reads
 * and badly formed paths in atomics for the cases to check. Each Drive case reseeds MemFs in
 * SetUp, mounts on letter Q under a private mount root through MOUNT_OR_SKIP, and in TearDown
 * cleans up the instance and detaches any mount left behind. A case that cannot use FUSE on the
 * machine is skipped rather than failed.
 */
#include "platform/dokanze.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/qbfs/mountinfo.h"
#include "tests/testutil.h"

namespace {

/* ---- a small in-memory file system behind the callback table ---- */

struct Node {
    // One file or folder; nodes are shared_ptrs, so a handle keeps its node alive after the name
    // is erased or moved.
    bool dir = false;
    std::string data;
    uint64_t mtime = 0; /* file time */
    // Makes cbCreateFile refuse the node with access denied.
    bool denyOpen = false;
    // Makes the delete checks refuse the node with access denied.
    bool denyDelete = false;
    int failDelete = 0; /* the close's answer to a marked delete, which then fails */
};

// The shared state of the callbacks; mu guards the maps and the plain fields, and the counters are
// atomic so they can be read without it.
struct MemFs {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Node>> nodes; /* by path, "/" is the root */
    // Open file handles by the number stored in DOKAN_FILE_INFO::Context; only opens of a file for
    // data get one.
    std::map<uint64_t, std::shared_ptr<Node>> handles;
    // Name snapshots of paged listings by listing id; ids start at 1, so 0 in a context means no
    // listing yet.
    std::map<uint32_t, std::vector<std::string>> listings;
    uint64_t nextHandle = 64;
    uint32_t nextListing = 1;
    // inRead is the number of reads in progress and maxInRead its peak; pagedCalls counts
    // cbZeFindFiles calls and unmounts counts cbUnmount calls.
    std::atomic<int> inRead{0}, maxInRead{0}, pagedCalls{0}, unmounts{0};
    // Paths handed to callbacks that do not start with '/' or contain a raw backslash.
    std::atomic<int> badPaths{0};
    std::atomic<int> reads{0};
    // The largest length asked of cbReadFile.
    std::atomic<uint32_t> largestRead{0};
    // Set above 0, each read sleeps this long outside mu, so reads overlap.
    int readDelayMs = 0;
    /* While set, the root's attributes are not given (under mu). */
    bool holdRoot = false;
    // Signalled when holdRoot is cleared, releasing a root lookup blocked in cbGetFileInformation.
    std::condition_variable rootHeld;

    // Returns MemFs to an empty root and zeroes every counter and switch, so state from one case
    // cannot leak into the next.
    void reset()
    {
        std::lock_guard<std::mutex> lk(mu);
        nodes.clear();
        handles.clear();
        listings.clear();
        auto root = std::make_shared<Node>();
        root->dir = true;
        nodes["/"] = root;
        inRead = maxInRead = pagedCalls = unmounts = badPaths = reads = 0;
        largestRead = 0;
        readDelayMs = 0;
        holdRoot = false;
    }
    void put(const std::string &p, const std::string &data, bool dir = false)
    {
        std::lock_guard<std::mutex> lk(mu);
        auto n = std::make_shared<Node>();
        n->dir = dir;
        n->data = data;
        // 1700000000 seconds in ticks of 10^7 per second, shifted by the epoch constant, so the
        // mount reports st_mtime 1700000000 for every seeded node.
        n->mtime = (1700000000ULL * 10000000ULL) + DOKAN_FILETIME_UNIX_EPOCH;
        nodes[p] = n;
    }
    std::shared_ptr<Node> get(const std::string &p)
    {
        auto it = nodes.find(p);
        return it == nodes.end() ? nullptr : it->second;
    }
    // "/docs/a.txt" gives "/docs"; "/a", with its only slash at 0, gives "/".
    static std::string parentOf(const std::string &p)
    {
        size_t s = p.rfind('/');
        return s == 0 ? "/" : p.substr(0, s);
    }
    // Direct children only: for "/docs" the prefix "/docs/" matches "/docs/a.txt" as "a.txt" but
    // not "/docs/x/y", which has a '/' after the prefix.
    std::vector<std::string> children(const std::string &dir)
    {
        std::vector<std::string> out;
        std::string pre = dir == "/" ? "/" : dir + "/";
        for (auto &kv : nodes)
            if (kv.first != "/" && kv.first.compare(0, pre.size(), pre) == 0 &&
                kv.first.find('/', pre.size()) == std::string::npos)
                out.push_back(kv.first.substr(pre.size()));
        return out;
    }
    /* DOKAN_ERR_FILE_NOT_FOUND for a missing name in an existing folder,
     * DOKAN_ERR_PATH_NOT_FOUND when the folder is missing. */
    int missing(const std::string &p)
    {
        auto par = get(parentOf(p));
        return par && par->dir ? DOKAN_ERR_FILE_NOT_FOUND : DOKAN_ERR_PATH_NOT_FOUND;
    }
};

MemFs g_fs;

// Normalises a callback's path and counts it as bad unless it starts with '/' and has no
// backslash, because the binding is expected to pass backslashes only in the
// DOKAN_BACKSLASH_IN_NAME form. A trailing slash is stripped except on the root, so "/docs/"
// becomes "/docs".
std::string P(const char *path)
{
    if (!path || path[0] != '/' || strchr(path, '\\'))
        g_fs.badPaths++;
    std::string p = path ? path : "";
    if (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// Folders get the folder bit, and names starting with '.' are also hidden. A plain file with no
// bit set is given the normal attribute, since zero is not sent.
void fillAttrs(const Node &n, const std::string &name, uint32_t *attrs)
{
    *attrs = n.dir ? DOKAN_FILE_ATTRIBUTE_DIRECTORY : 0;
    if (!name.empty() && name[0] == '.')
        *attrs |= DOKAN_FILE_ATTRIBUTE_HIDDEN;
    if (!*attrs)
        *attrs = DOKAN_FILE_ATTRIBUTE_NORMAL;
}

// Only the low 32 bits of the size are filled, and the name is truncated to cFileName's size.
void fillFind(const Node &n, const std::string &name, WIN32_FIND_DATAW *d)
{
    memset(d, 0, sizeof *d);
    fillAttrs(n, name, &d->dwFileAttributes);
    d->ftLastWriteTime = n.mtime;
    d->nFileSizeLow = (uint32_t)n.data.size();
    snprintf(d->cFileName, sizeof d->cFileName, "%s", name.c_str());
}

// A missing name whose folder is also missing fails with path-not-found. Otherwise only the three
// creating dispositions make a new, empty file node; other dispositions fail with file-not-found.
// An existing node is refused for CREATE_NEW or denyOpen, and a file is emptied for CREATE_ALWAYS
// or TRUNCATE_EXISTING.
int cbCreateFile(const char *path, uint32_t access, uint32_t, uint32_t disp, uint32_t,
                 DOKAN_FILE_INFO *info)
{
    std::string p = P(path);
    std::lock_guard<std::mutex> lk(g_fs.mu);
    auto n = g_fs.get(p);
    if (!n) {
        if (g_fs.missing(p) == DOKAN_ERR_PATH_NOT_FOUND)
            return DOKAN_ERR_PATH_NOT_FOUND;
        if (disp != DOKAN_CREATE_NEW && disp != DOKAN_CREATE_ALWAYS && disp != DOKAN_OPEN_ALWAYS)
            return DOKAN_ERR_FILE_NOT_FOUND;
        n = std::make_shared<Node>();
        g_fs.nodes[p] = n;
    } else {
        if (disp == DOKAN_CREATE_NEW)
            return DOKAN_ERR_ALREADY_EXISTS;
        if (n->denyOpen)
            return DOKAN_ERR_ACCESS_DENIED;
        if ((disp == DOKAN_CREATE_ALWAYS || disp == DOKAN_TRUNCATE_EXISTING) && !n->dir)
            n->data.clear();
    }
    // A handle is made only for a file opened to read, write or append; opens of folders or for
    // attributes leave Context untouched.
    if (!n->dir && (access & (DOKAN_FILE_READ_DATA | DOKAN_FILE_WRITE_DATA | DOKAN_FILE_APPEND_DATA))) {
        uint64_t h = g_fs.nextHandle++;
        g_fs.handles[h] = n;
        info->Context = h;
    }
    return 0;
}

int cbOpenDirectory(const char *path, DOKAN_FILE_INFO *)
{
    std::string p = P(path);
    std::lock_guard<std::mutex> lk(g_fs.mu);
    // Succeeds for any existing node, file or folder alike.
    return g_fs.get(p) ? 0 : g_fs.missing(p);
}

int cbCreateDirectory(const char *path, DOKAN_FILE_INFO *)
{
    std::string p = P(path);
    std::lock_guard<std::mutex> lk(g_fs.mu);
    if (g_fs.get(p))
        return DOKAN_ERR_ALREADY_EXISTS;
    if (g_fs.missing(p) == DOKAN_ERR_PATH_NOT_FOUND)
        return DOKAN_ERR_PATH_NOT_FOUND;
    auto n = std::make_shared<Node>();
    n->dir = true;
    g_fs.nodes[p] = n;
    return 0;
}

// Releases the handle and the listing whose id is Context's low half. A marked delete then erases
// just this path, unless failDelete is set, in which case that answer is returned and the node
// stays.
int cbCloseFile(const char *path, DOKAN_FILE_INFO *info)
{
    std::string p = P(path);
    std::lock_guard<std::mutex> lk(g_fs.mu);
    if (info->Context) {
        g_fs.handles.erase(info->Context);
        g_fs.listings.erase((uint32_t)info->Context);
        info->Context = 0;
    }
    if (info->DeleteOnClose) {
        auto n = g_fs.get(p);
        if (n && n->failDelete)
            return n->failDelete;
        g_fs.nodes.erase(p);
    }
    return 0;
}

// Looks up the node behind Context under mu; null when the handle is unknown or already closed.
std::shared_ptr<Node> handleOf(DOKAN_FILE_INFO *info)
{
    std::lock_guard<std::mutex> lk(g_fs.mu);
    auto it = g_fs.handles.find(info->Context);
    return it == g_fs.handles.end() ? nullptr : it->second;
}

// Records concurrency and request sizes before serving, so the cases can check how many reads
// overlapped and how large they were.
int cbReadFile(const char *path, void *buf, uint32_t len, uint32_t *nread, int64_t off,
               DOKAN_FILE_INFO *info)
{
    P(path);
    auto n = handleOf(info);
    if (!n)
        return DOKAN_ERR_INVALID_HANDLE;
    int now = ++g_fs.inRead;
    // Raises maxInRead to now unless another thread already stored more; a failed compare_exchange
    // reloads m and the loop retries.
    for (int m = g_fs.maxInRead; now > m && !g_fs.maxInRead.compare_exchange_weak(m, now);) {
    }
    g_fs.reads++;
    for (uint32_t m = g_fs.largestRead; len > m && !g_fs.largestRead.compare_exchange_weak(m, len);) {
    }
    // The delay runs outside mu, so delayed reads from several workers can overlap.
    if (g_fs.readDelayMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(g_fs.readDelayMs));
    {
        std::lock_guard<std::mutex> lk(g_fs.mu);
        size_t o = (size_t)off;
        // An offset at or past the end reads nothing. For the 14-byte hello.txt, offset 11 with
        // length 10 gives k = min(10, 3) = 3.
        size_t k = o < n->data.size() ? std::min<size_t>(len, n->data.size() - o) : 0;
        memcpy(buf, n->data.data() + (k ? o : 0), k);
        *nread = (uint32_t)k;
    }
    --g_fs.inRead;
    return 0;
}

int cbWriteFile(const char *path, const void *buf, uint32_t len, uint32_t *nw, int64_t off,
                DOKAN_FILE_INFO *info)
{
    std::string p = P(path);
    auto n = handleOf(info);
    if (!n)
        return DOKAN_ERR_INVALID_HANDLE;
    // Writes to any path ending in "/full" fail as a full disk, which the errno cases map to
    // ENOSPC.
    if (p.size() >= 5 && p.compare(p.size() - 5, 5, "/full") == 0)
        return DOKAN_ERR_DISK_FULL;
    std::lock_guard<std::mutex> lk(g_fs.mu);
    // A write past the end grows the data with zero bytes: 6 bytes then 3 at offset 10 leave bytes
    // 6 to 9 zero.
    if (n->data.size() < (size_t)off + len)
        n->data.resize((size_t)off + len);
    memcpy(&n->data[(size_t)off], buf, len);
    *nw = len;
    return 0;
}

int cbGetFileInformation(const char *path, BY_HANDLE_FILE_INFORMATION *bh, DOKAN_FILE_INFO *)
{
    std::string p = P(path);
    // A unique_lock, because the wait below releases mu while the root is held and retakes it when
    // woken.
    std::unique_lock<std::mutex> lk(g_fs.mu);
    if (p == "/")
        g_fs.rootHeld.wait(lk, [] { return !g_fs.holdRoot; });
    auto n = g_fs.get(p);
    if (!n)
        return g_fs.missing(p);
    fillAttrs(*n, p.substr(p.rfind('/') + 1), &bh->dwFileAttributes);
    bh->ftLastWriteTime = n->mtime;
    // Folders report a size of 4096; files report their data length.
    bh->nFileSizeLow = (uint32_t)(n->dir ? 4096 : n->data.size());
    bh->nNumberOfLinks = 1;
    return 0;
}

// Copies the entries under mu but calls fill only after releasing it, so the binding's fill never
// runs under the lock.
int cbFindFiles(const char *path, PFillFindData fill, DOKAN_FILE_INFO *info)
{
    std::string p = P(path);
    std::vector<WIN32_FIND_DATAW> all;
    {
        std::lock_guard<std::mutex> lk(g_fs.mu);
        std::string pre = p == "/" ? "/" : p + "/";
        for (auto &name : g_fs.children(p)) {
            all.emplace_back();
            fillFind(*g_fs.get(pre + name), name, &all.back());
        }
    }
    for (auto &d : all)
        fill(&d, info);
    return 0;
}

/* Paged listing: "." and ".." first below the root, the position in the
 * context's high half, the listing's snapshot id in the low half. */
int cbZeFindFiles(const char *path, const char *pattern, uint32_t index, PZeFillFindData fill,
                  DOKAN_FILE_INFO *info, void *cbctx)
{
    std::string p = P(path);
    g_fs.pagedCalls++;
    std::lock_guard<std::mutex> lk(g_fs.mu);
    // The context's high half is the next index expected from the previous page, and the low half
    // is the snapshot id.
    uint32_t next = (uint32_t)(info->Context >> 32), lid = (uint32_t)info->Context;
    // A call that does not continue the last page may only restart from 0, which drops the old
    // snapshot; any other jump is refused.
    if (index != next) {
        if (index != 0)
            return DOKAN_ERR_CALL_NOT_IMPLEMENTED;
        g_fs.listings.erase(lid);
        lid = 0;
    }
    // A new listing snapshots the current children, so later pages see the same names even if the
    // folder changes in between.
    if (!lid) {
        if (!g_fs.get(p))
            return g_fs.missing(p);
        lid = g_fs.nextListing++;
        g_fs.listings[lid] = g_fs.children(p);
    }
    const std::vector<std::string> &names = g_fs.listings[lid];
    // Below the root, indices 0 and 1 are "." and ".." with the folder's own attributes, and names
    // start at 2. The root has no dot entries, so a docs listing with 402 names runs through
    // indices 0 to 403.
    uint32_t base = p == "/" ? 0 : 2, count = 0, idx = index;
    std::string pre = p == "/" ? "/" : p + "/";
    for (;; idx++) {
        WIN32_FIND_DATAW d;
        if (idx < base) {
            fillFind(*g_fs.get(p), idx == 0 ? "." : "..", &d);
        } else if (idx - base < names.size()) {
            auto n = g_fs.get(pre + names[idx - base]);
            // A name removed since the snapshot is still listed, with a blank node's attributes.
            if (!n)
                n = std::make_shared<Node>();
            fillFind(*n, names[idx - base], &d);
        } else {
            break;
        }
        // TAKEN keeps going, TAKEN_FULL takes the entry and ends the page, and any other answer
        // ends the page without taking it.
        int r = fill(&d, idx, cbctx);
        if (r == DOKAN_FILL_TAKEN) {
            count++;
        } else if (r == DOKAN_FILL_TAKEN_FULL) {
            count++;
            break;
        } else {
            break;
        }
    }
    // Records where the next page should start; a page that took nothing answers no-more-files.
    info->Context = ((uint64_t)(index + count) << 32) | lid;
    return count ? (int)count : DOKAN_ERR_NO_MORE_FILES;
}

int cbSetFileTime(const char *path, const uint64_t *, const uint64_t *, const uint64_t *w,
                  DOKAN_FILE_INFO *)
{
    std::string p = P(path);
    std::lock_guard<std::mutex> lk(g_fs.mu);
    auto n = g_fs.get(p);
    if (!n)
        return g_fs.missing(p);
    // Only the last-write time is applied, and only when given; the other two are ignored.
    if (w)
        n->mtime = *w;
    return 0;
}

// Only checks; the name leaves nodes in cbCloseFile when DeleteOnClose is set.
int cbDeleteFile(const char *path, DOKAN_FILE_INFO *info)
{
    std::string p = P(path);
    std::lock_guard<std::mutex> lk(g_fs.mu);
    auto n = g_fs.get(p);
    if (!n)
        return DOKAN_ERR_FILE_NOT_FOUND;
    if (n->dir || info->IsDirectory || n->denyDelete)
        return DOKAN_ERR_ACCESS_DENIED;
    return 0;
}

int cbDeleteDirectory(const char *path, DOKAN_FILE_INFO *info)
{
    std::string p = P(path);
    std::lock_guard<std::mutex> lk(g_fs.mu);
    auto n = g_fs.get(p);
    if (!n)
        return DOKAN_ERR_FILE_NOT_FOUND;
    // A file, or a folder not opened as a directory, answers DOKAN_ERR_DIRECTORY, which
    // unlink-of-folder and rmdir-of-file cases map to errors.
    if (!n->dir || !info->IsDirectory)
        return DOKAN_ERR_DIRECTORY;
    if (!g_fs.children(p).empty())
        return DOKAN_ERR_DIR_NOT_EMPTY;
    return n->denyDelete ? DOKAN_ERR_ACCESS_DENIED : 0;
}

// The source must exist and the target's folder must exist. An existing target needs replace, and
// a folder target must be empty.
int cbMoveFile(const char *from, const char *to, int replace, DOKAN_FILE_INFO *)
{
    std::string f = P(from), t = P(to);
    std::lock_guard<std::mutex> lk(g_fs.mu);
    if (!g_fs.get(f))
        return g_fs.missing(f);
    if (g_fs.missing(t) == DOKAN_ERR_PATH_NOT_FOUND)
        return DOKAN_ERR_PATH_NOT_FOUND;
    auto old = g_fs.get(t);
    if (old && !replace)
        return DOKAN_ERR_ALREADY_EXISTS;
    if (old && old->dir && !g_fs.children(t).empty())
        return DOKAN_ERR_DIR_NOT_EMPTY;
    std::vector<std::pair<std::string, std::shared_ptr<Node>>> moved;
    // Moves the source and every node below it by rewriting the prefix: "/sub/moved.bin" becomes
    // "/sub2/moved.bin". The f + "/" test keeps "/subx" from matching "/sub". Entries are
    // collected first and inserted afterwards so the loop never meets a renamed entry.
    for (auto it = g_fs.nodes.begin(); it != g_fs.nodes.end();) {
        if (it->first == f || it->first.compare(0, f.size() + 1, f + "/") == 0) {
            moved.emplace_back(t + it->first.substr(f.size()), it->second);
            it = g_fs.nodes.erase(it);
        } else {
            ++it;
        }
    }
    for (auto &m : moved)
        g_fs.nodes[m.first] = m.second;
    return 0;
}

int cbSetEndOfFile(const char *path, int64_t len, DOKAN_FILE_INFO *)
{
    std::string p = P(path);
    std::lock_guard<std::mutex> lk(g_fs.mu);
    auto n = g_fs.get(p);
    if (!n)
        return g_fs.missing(p);
    // Sizes above 64 MiB fail as a full disk; the errno cases truncate to 128 MiB to reach this.
    if (len > (1 << 26))
        return DOKAN_ERR_DISK_FULL;
    n->data.resize((size_t)len);
    return 0;
}

// 1 GiB in total with half free; at 4096-byte blocks the mount should show 262144 blocks with
// 131072 available.
int cbGetDiskFreeSpace(uint64_t *avail, uint64_t *total, uint64_t *tfree, DOKAN_FILE_INFO *)
{
    *total = 1ULL << 30;
    *avail = *tfree = 1ULL << 29;
    return 0;
}

int cbGetVolumeInformation(char *vol, uint32_t vsize, uint32_t *serial, uint32_t *maxc,
                           uint32_t *flags, char *fs, uint32_t fsize, DOKAN_FILE_INFO *)
{
    snprintf(vol, vsize, "MemVol");
    snprintf(fs, fsize, "FAT32");
    *serial = 0x19831116;
    *maxc = 255;
    *flags = 6;
    return 0;
}

// Counted so a case can check the callback ran exactly once per unmount.
int cbUnmount(DOKAN_FILE_INFO *)
{
    g_fs.unmounts++;
    return 0;
}

// Builds a zeroed table so unset callbacks are null. paged chooses whether ZeFindFiles is offered,
// which lets a case compare it with the whole-folder FindFiles path.
DOKAN_OPERATIONS memOps(bool paged)
{
    DOKAN_OPERATIONS o;
    memset(&o, 0, sizeof o);
    o.CreateFile = cbCreateFile;
    o.OpenDirectory = cbOpenDirectory;
    o.CreateDirectory = cbCreateDirectory;
    o.CloseFile = cbCloseFile;
    o.ReadFile = cbReadFile;
    o.WriteFile = cbWriteFile;
    o.GetFileInformation = cbGetFileInformation;
    o.FindFiles = cbFindFiles;
    o.SetFileTime = cbSetFileTime;
    o.DeleteFile = cbDeleteFile;
    o.DeleteDirectory = cbDeleteDirectory;
    o.MoveFile = cbMoveFile;
    o.SetEndOfFile = cbSetEndOfFile;
    o.GetDiskFreeSpace = cbGetDiskFreeSpace;
    o.GetVolumeInformation = cbGetVolumeInformation;
    o.Unmount = cbUnmount;
    if (paged)
        o.ZeFindFiles = cbZeFindFiles;
    return o;
}

/* ---- helpers ---- */

/* Runs a shell command; answers its standard output, *rc its exit status. */
std::string run(const std::string &cmd, int *rc = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        if (rc)
            *rc = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (rc)
        *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Keeps every readdir entry, "." and ".." included; a folder that cannot be opened gives an empty
// set.
std::set<std::string> listDir(const std::string &dir)
{
    std::set<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (struct dirent *e = readdir(d))
        out.insert(e->d_name);
    closedir(d);
    return out;
}

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Drive : public ::testing::Test {
protected:
    // Seeds the tree every case starts from: two plain files, a folder with two files, a hidden
    // file, one file that refuses deletion and one that refuses opening.
    void SetUp() override
    {
        g_fs.reset();
        g_fs.put("/hello.txt", "Hello, world!\n");
        g_fs.put("/docs", "", true);
        g_fs.put("/docs/a.txt", "alpha");
        g_fs.put("/docs/b.txt", "bravo");
        g_fs.put("/.hidden", "h");
        g_fs.put("/locked.txt", "keep");
        g_fs.nodes["/locked.txt"]->denyDelete = true;
        g_fs.put("/denied.txt", "no");
        g_fs.nodes["/denied.txt"]->denyOpen = true;
        DokanZESetMountRoot(mounts_.path().c_str());
    }
    void TearDown() override
    {
        // Ends the instance first; any mount on Q or R left behind is then detached lazily, with
        // fusermount3 as the fallback.
        DokanZECleanup(inst_);
        inst_ = nullptr;
        for (const std::string &mp : {mounts_.path() + "/Q", mounts_.path() + "/R"})
            if (isMounted(mp) && umount2(mp.c_str(), MNT_DETACH) != 0)
                run("fusermount3 -u -z '" + mp + "' 2>/dev/null");
        DokanZESetMountRoot(nullptr);
    }
    /* Mounts on Q; false (after GTEST_SKIP) when FUSE cannot mount here. */
    int mount(bool paged = true, uint16_t threads = 4, uint32_t bits = DOKAN_OPTION_KEEP_ALIVE)
    {
        // The letter names the folder under the mount root, so Q mounts at <root>/Q.
        DOKAN_OPTIONS o = {'Q', threads, bits, 0};
        DOKAN_OPERATIONS ops = memOps(paged);
        int st = DokanZEStart(&inst_, &o, &ops);
        mp_ = mounts_.path() + "/Q";
        return st;
    }
    std::string f(const std::string &name) const { return mp_ + "/" + name; }

    TempDir tmp_;      /* local files */
    MountRoot mounts_; /* the mount points, outside the build tree */
    DokanZEInstance *inst_ = nullptr;
    std::string mp_;
};

/* Why a mount's status says FUSE cannot be used here (the case skips),
 * or NULL. */
const char *fuseUnusable(int st)
{
    if (st == DOKAN_DRIVER_INSTALL_ERROR)
        return "FUSE is not usable here (/dev/fuse cannot be opened)";
    if (st == DOKAN_MOUNT_ERROR)
        return "FUSE mounts are not permitted here";
    return nullptr;
}

#define MOUNT_OR_SKIP(...)                                                                     \
    do {                                                                                       \
        int st_ = mount(__VA_ARGS__);                                                          \
        if (const char *why_ = fuseUnusable(st_))                                              \
            GTEST_SKIP() << why_;                                                              \
        ASSERT_EQ(DOKAN_SUCCESS, st_);                                                         \
    } while (0)

TEST_F(Drive, ListsAndReadsAtOffsets)
{
    MOUNT_OR_SKIP();
    char buf[64];
    // The answer is the mount point's length: the root plus "/Q" is two more characters.
    ASSERT_EQ((int)mounts_.path().size() + 2, DokanZEGetMountPoint(inst_, buf, sizeof buf));
    EXPECT_EQ(mp_, buf);
    EXPECT_TRUE(isMounted(mp_));

    std::set<std::string> want = {".hidden", "denied.txt", "docs", "hello.txt", "locked.txt"};
    // The root listing carries no "." or "..", since cbZeFindFiles adds them only below the root.
    EXPECT_EQ(want, listDir(mp_));
    EXPECT_EQ((std::set<std::string>{".", "..", "a.txt", "b.txt"}), listDir(f("docs")));
    // ls omits the dot entries and sorts the names.
    EXPECT_EQ("a.txt\nb.txt\n", run("ls '" + f("docs") + "'"));
    EXPECT_EQ("Hello, world!\n", run("cat '" + f("hello.txt") + "'"));

    struct stat st;
    ASSERT_EQ(0, stat(f("hello.txt").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(14, st.st_size);
    EXPECT_EQ(1700000000, st.st_mtime);
    ASSERT_EQ(0, stat(f("docs").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    int fd = open(f("hello.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(5, pread(fd, buf, 5, 7));
    EXPECT_EQ("world", std::string(buf, 5));
    // 14 bytes from offset 11 leave 3: "d!\n".
    EXPECT_EQ(3, pread(fd, buf, 10, 11)); /* across the end */
    EXPECT_EQ(0, pread(fd, buf, 10, 100));
    close(fd);

    struct statvfs sv;
    ASSERT_EQ(0, statvfs(mp_.c_str(), &sv));
    // 2^30 / 4096 = 262144 blocks; half of that is available.
    EXPECT_EQ((1ULL << 30) / 4096, sv.f_blocks);
    EXPECT_EQ((1ULL << 29) / 4096, sv.f_bavail);
    // Every path the callbacks saw was in the expected '/' form.
    EXPECT_EQ(0, g_fs.badPaths.load());
}

TEST_F(Drive, LongListingsComeInPagesAndWhole)
{
    // 400 long names plus a.txt and b.txt make 402 entries, too many for one page.
    for (int i = 0; i < 400; i++)
        g_fs.put("/docs/entry-with-a-longish-name-" + std::to_string(i), "x");
    MOUNT_OR_SKIP();
    // 402 names plus "." and ".." make 404, and more than two paged calls show the listing came in
    // several pages.
    EXPECT_EQ(404u, listDir(f("docs")).size()); /* with "." and ".." */
    EXPECT_GT(g_fs.pagedCalls.load(), 2);
    // All 402 entries are files.
    EXPECT_EQ("402\n", run("find '" + f("docs") + "' -type f | wc -l"));
    EXPECT_EQ(0, DokanZECleanup(inst_));
    inst_ = nullptr;

    /* Without the paged listing the whole folder comes from FindFiles. */
    g_fs.pagedCalls = 0;
    // Without ZeFindFiles the count is 402, so no "." or ".." is added on this path, and no paged
    // call is made.
    MOUNT_OR_SKIP(false);
    std::set<std::string> names = listDir(f("docs"));
    EXPECT_EQ(402u, names.size());
    EXPECT_TRUE(names.count("entry-with-a-longish-name-399"));
    EXPECT_EQ(0, g_fs.pagedCalls.load());
}

/* A sequential reader's reads of 1 MiB reach the drive as requests of
 * 1 MiB, not as the kernel's default read-ahead of 128 KiB each: a
 * request costs the drive a round of hand-offs, and the service a range.
 * The mount's read-ahead is raised by the binding, which only the
 * superuser may do. */
TEST_F(Drive, MegabyteReadsReachTheDriveWhole)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only the superuser may raise a mount's read-ahead";
    // 8 MiB of varied bytes, so a misplaced or repeated chunk shows up in the comparison.
    const size_t mib = 1 << 20, size = 8 * mib;
    std::string data(size, 0);
    for (size_t i = 0; i < size; i++)
        data[i] = (char)(i * 7 + i / 4099);
    g_fs.put("/big.bin", data);
    MOUNT_OR_SKIP();
    int fd = open(f("big.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string got;
    std::vector<char> buf(mib);
    for (ssize_t r; (r = read(fd, buf.data(), buf.size())) > 0;)
        got.append(buf.data(), (size_t)r);
    EXPECT_EQ(0, close(fd));
    EXPECT_TRUE(got == data) << got.size();
    // At least one request was a whole MiB.
    EXPECT_EQ(mib, g_fs.largestRead.load());
    /* About one request per MiB: the kernel's default of 128 KiB would
     * make 64. On a loaded machine the kernel may split a window the
     * reader catches up with before it arrived (11 requests were seen),
     * so the bound is twice the MiB count, not the count itself. */
    EXPECT_LE(g_fs.reads.load(), 2 * (int)(size / mib));
}

/* The start asks the drive nothing once the mount answers: a loop that
 * ends at once (a stop just after the start) would leave such a request
 * unanswered and the start waiting for ever. Here the root's attributes
 * are held until the start has returned. */
TEST_F(Drive, TheStartWaitsForNoAnswerOfTheDrive)
{
    {
        // Blocks every attribute lookup of the root until the start has returned.
        std::lock_guard<std::mutex> lk(g_fs.mu);
        g_fs.holdRoot = true;
    }
    const int kNotYet = -1000;
    std::atomic<int> st{kNotYet};
    std::thread starter([&] { st = mount(); });
    // returned records whether the start came back while the root was still held.
    bool returned = waitUntil([&] { return st != kNotYet; });
    {
        std::lock_guard<std::mutex> lk(g_fs.mu);
        g_fs.holdRoot = false;
    }
    // Releases the root before joining, so a start blocked on it can finish either way.
    g_fs.rootHeld.notify_all();
    starter.join();
    if (const char *why = fuseUnusable(st))
        GTEST_SKIP() << why;
    EXPECT_TRUE(returned);
    ASSERT_EQ(DOKAN_SUCCESS, st.load());
    EXPECT_EQ(readAll(f("hello.txt")), "Hello, world!\n");
}

TEST_F(Drive, WritesCreatesTruncatesRenamesDeletes)
{
    MOUNT_OR_SKIP();
    int fd = open(f("new.bin").c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // Writes leave bytes 6 to 9 as zeros, and the truncation to 12 cuts "XYZ" to "XY".
    EXPECT_EQ(6, pwrite(fd, "abcdef", 6, 0));
    EXPECT_EQ(3, pwrite(fd, "XYZ", 3, 10));
    EXPECT_EQ(0, ftruncate(fd, 12));
    EXPECT_EQ(0, close(fd));
    {
        std::lock_guard<std::mutex> lk(g_fs.mu);
        EXPECT_EQ(std::string("abcdef\0\0\0\0XY", 12), g_fs.get("/new.bin")->data);
    }
    EXPECT_EQ(0, truncate(f("new.bin").c_str(), 3));
    EXPECT_EQ("abc", readAll(f("new.bin")));

    fd = open(f("hello.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(2, write(fd, "hi", 2));
    close(fd);
    EXPECT_EQ("hi", readAll(f("hello.txt")));
    fd = open(f("hello.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1, write(fd, "!", 1));
    close(fd);
    EXPECT_EQ("hi!", readAll(f("hello.txt")));

    // Only the modification time is set; the access time is UTIME_OMIT.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
    EXPECT_EQ(0, utimensat(AT_FDCWD, f("new.bin").c_str(), ts, 0));
    struct stat st;
    ASSERT_EQ(0, stat(f("new.bin").c_str(), &st));
    EXPECT_EQ(1600000000, st.st_mtime);

    EXPECT_EQ(0, mkdir(f("sub").c_str(), 0700));
    EXPECT_EQ(0, rename(f("new.bin").c_str(), f("sub/moved.bin").c_str()));
    EXPECT_EQ("abc", readAll(f("sub/moved.bin")));
    EXPECT_EQ(0, rename(f("sub").c_str(), f("sub2").c_str()));
    EXPECT_EQ("abc", readAll(f("sub2/moved.bin")));
    // Renaming over an existing file replaces it.
    EXPECT_EQ(0, rename(f("docs/a.txt").c_str(), f("docs/b.txt").c_str())); /* replaces */
    EXPECT_EQ("alpha", readAll(f("docs/b.txt")));
    // A no-replace rename over an existing name fails with EEXIST.
    EXPECT_EQ(-1, renameat2(AT_FDCWD, f("sub2/moved.bin").c_str(), AT_FDCWD,
                            f("docs/b.txt").c_str(), RENAME_NOREPLACE));
    EXPECT_EQ(EEXIST, errno);

    EXPECT_EQ(0, unlink(f("sub2/moved.bin").c_str()));
    EXPECT_EQ(0, rmdir(f("sub2").c_str()));
    EXPECT_EQ(listDir(mp_).count("sub2"), 0u);

    /* The same through the ordinary tools. */
    std::string local = tmp_.file("local.txt");
    { std::ofstream(local) << "from outside"; }
    int rc = -1;
    run("cp '" + local + "' '" + f("copied.txt") + "'", &rc);
    EXPECT_EQ(0, rc);
    run("mv '" + f("copied.txt") + "' '" + f("docs/renamed.txt") + "'", &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ("from outside", run("cat '" + f("docs/renamed.txt") + "'"));
    run("cp -r '" + f("docs") + "' '" + tmp_.file("back") + "'", &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ("from outside", readAll(tmp_.file("back/renamed.txt")));
    run("rm -r '" + f("docs") + "'", &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0u, listDir(mp_).count("docs"));
    std::lock_guard<std::mutex> lk(g_fs.mu);
    EXPECT_FALSE(g_fs.get("/docs/renamed.txt"));
    // Every open was closed, including those made by the shell tools.
    EXPECT_TRUE(g_fs.handles.empty()); /* every open was closed */
}

TEST_F(Drive, WindowsErrorsBecomeErrno)
{
    g_fs.put("/full", "");
    MOUNT_OR_SKIP();
    struct Case {
        const char *what;
        std::function<int()> call;
        int err;
    };
    // Each call must fail with -1 and the errno given, from the callbacks' answers or from checks
    // on the name.
    std::vector<Case> cases = {
        {"open missing", [&] { return open(f("nope").c_str(), O_RDONLY); }, ENOENT},
        {"open in missing folder", [&] { return open(f("no/such").c_str(), O_RDONLY); }, ENOENT},
        {"create in missing folder",
         [&] { return open(f("no/such").c_str(), O_CREAT | O_WRONLY, 0600); }, ENOENT},
        {"exclusive create of existing",
         [&] { return open(f("hello.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600); }, EEXIST},
        {"open refused", [&] { return open(f("denied.txt").c_str(), O_RDONLY); }, EACCES},
        {"mkdir existing", [&] { return mkdir(f("docs").c_str(), 0700); }, EEXIST},
        {"rmdir not empty", [&] { return rmdir(f("docs").c_str()); }, ENOTEMPTY},
        {"rmdir of a file", [&] { return rmdir(f("hello.txt").c_str()); }, ENOTDIR},
        {"unlink refused", [&] { return unlink(f("locked.txt").c_str()); }, EACCES},
        {"unlink of a folder", [&] { return unlink(f("docs").c_str()); }, EISDIR},
        {"unlink missing", [&] { return unlink(f("nope").c_str()); }, ENOENT},
        {"rename missing", [&] { return rename(f("nope").c_str(), f("x").c_str()); }, ENOENT},
        {"the callbacks' form of a backslash in a name",
         [&] { return open(f("a" DOKAN_BACKSLASH_IN_NAME "b").c_str(), O_CREAT | O_WRONLY, 0600); },
         EINVAL},
        {"not UTF-8", [&] { return mkdir(f("bad\xff").c_str(), 0700); }, EILSEQ},
        {"resize beyond space", [&] { return truncate(f("hello.txt").c_str(), 1 << 27); }, ENOSPC},
        {"write on full", [&] {
             // If the open fails the case answers 0, so the check below reports it.
             int fd = open(f("full").c_str(), O_WRONLY);
             if (fd < 0)
                 return 0;
             int r = (int)write(fd, "x", 1);
             // errno is kept across close, so the close cannot overwrite the write's error.
             int e = errno;
             close(fd);
             errno = e;
             return r;
         }, ENOSPC},
    };
    for (auto &c : cases) {
        errno = 0;
        int r = c.call();
        // An open that wrongly succeeded is closed before its failure is reported.
        if (r >= 0 && strncmp(c.what, "open", 4) == 0)
            close(r);
        EXPECT_EQ(-1, r) << c.what;
        EXPECT_EQ(c.err, errno) << c.what << ": " << strerror(errno);
    }
    EXPECT_EQ("keep", readAll(f("locked.txt")));
    int rc = 0;
    run("rm '" + f("locked.txt") + "' 2>/dev/null", &rc);
    // rm also fails on a file the callbacks refuse to delete.
    EXPECT_NE(0, rc);
}

TEST_F(Drive, BackslashesInNamesTravelInTheCallbacksForm)
{
    // The form a backslash in a name takes inside callback paths; on the mount it appears as a
    // plain backslash.
    const std::string bs = DOKAN_BACKSLASH_IN_NAME;
    g_fs.put("/docs/a" + bs + "b.txt", "slanted");
    MOUNT_OR_SKIP();
    EXPECT_EQ((std::set<std::string>{".", "..", "a.txt", "a\\b.txt", "b.txt"}), listDir(f("docs")));
    EXPECT_EQ("slanted", readAll(f("docs/a\\b.txt")));
    int fd = open(f("docs/new\\one").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // Makes a file named "docs\" at the root, distinct from the folder docs.
    ASSERT_EQ(0, rename(f("docs/new\\one").c_str(), f("docs\\").c_str())) << strerror(errno);
    {
        std::lock_guard<std::mutex> lk(g_fs.mu);
        EXPECT_TRUE(g_fs.get("/docs" + bs));
        EXPECT_FALSE(g_fs.get("/docs/new" + bs + "one"));
    }
    // No backslash reached the callbacks raw.
    EXPECT_EQ(0, g_fs.badPaths.load());
}

TEST_F(Drive, ConcurrentReadersUseSeveralWorkers)
{
    std::string big(256 * 1024, 0);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7 + i / 251);
    g_fs.put("/big.bin", big);
    g_fs.readDelayMs = 2;
    // Four workers serve eight reading threads, and each read sleeps 2 ms.
    MOUNT_OR_SKIP(true, 4);
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&, t] {
            // O_DIRECT is tried first to skip the page cache so the reads reach the drive; without
            // it, a plain open is used.
            int fd = open(f("big.bin").c_str(), O_RDONLY | O_DIRECT);
            if (fd < 0)
                fd = open(f("big.bin").c_str(), O_RDONLY);
            if (fd < 0) {
                bad++;
                return;
            }
            std::vector<char> buf(8192);
            for (int i = 0; i < 20; i++) {
                // The offsets are multiples of 8192 from 0 to 30 * 8192, so every read of 8192
                // fits within the 256 KiB file.
                off_t off = (off_t)(((t * 131 + i * 977) % 31) * 8192);
                if (pread(fd, buf.data(), buf.size(), off) != (ssize_t)buf.size() ||
                    memcmp(buf.data(), big.data() + off, buf.size()) != 0)
                    bad++;
            }
            close(fd);
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(0, bad.load());
    // Reads overlapped, but never more than the four workers.
    EXPECT_GE(g_fs.maxInRead.load(), 2);
    EXPECT_LE(g_fs.maxInRead.load(), 4);
}

/* A name removed while its file is open leaves the callbacks' file system
 * before the unlink returns (a rename over an open file takes its hiding
 * back when the move fails), under no other name; the callbacks' handle is
 * closed at once, and the descriptor keeps a private copy. A removal the
 * callbacks refuse, at the check or at the delete itself, fails with their
 * reason and changes nothing: the descriptor still writes to their file. */
TEST_F(Drive, AFileRemovedWhileOpenLeavesNoNameBehind)
{
    TempDir cache;
    // Points the cache location at a private temp folder for this case; it is unset at the end.
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    MOUNT_OR_SKIP();
    int fd = open(f("docs/a.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, unlink(f("docs/a.txt").c_str()));
    {
        std::lock_guard<std::mutex> lk(g_fs.mu);
        EXPECT_TRUE(g_fs.handles.empty()); /* the callbacks' handle is closed */
    }
    EXPECT_EQ((std::set<std::string>{".", "..", "b.txt"}), listDir(f("docs")));
    {
        std::lock_guard<std::mutex> lk(g_fs.mu);
        EXPECT_EQ(std::vector<std::string>{"b.txt"}, g_fs.children("/docs"));
        EXPECT_TRUE(g_fs.handles.empty()); /* the callbacks' handle is closed */
    }
    // The descriptor still writes after the unlink: "alpha" with "!" at offset 5 becomes 6 bytes.
    EXPECT_EQ(1, pwrite(fd, "!", 1, 5));
    char buf[16] = {0};
    EXPECT_EQ(6, pread(fd, buf, sizeof buf, 0));
    EXPECT_EQ("alpha!", std::string(buf));
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(6, st.st_size);
    EXPECT_EQ((std::set<std::string>{".", "..", "b.txt"}), listDir(f("docs")));
    EXPECT_EQ(0, unlink(f("docs/b.txt").c_str()));
    EXPECT_EQ(0, rmdir(f("docs").c_str()));
    /* Its folder gone too, the descriptor still writes and stats it. */
    EXPECT_EQ(1, pwrite(fd, "?", 1, 6));
    ASSERT_EQ(0, fstat(fd, &st)) << strerror(errno);
    EXPECT_EQ(7, st.st_size);
    // The folder is gone and the file has no links, yet fstat still answers for the descriptor.
    EXPECT_EQ(0u, st.st_nlink);
    EXPECT_EQ(0, close(fd));

    fd = open(f("locked.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(-1, unlink(f("locked.txt").c_str()));
    EXPECT_EQ(EACCES, errno);
    // The unlink was refused, so this write goes to the callbacks' file and turns "keep" into
    // "Keep".
    EXPECT_EQ(1, pwrite(fd, "K", 1, 0)); /* still the callbacks' file */
    EXPECT_EQ(0, close(fd));
    EXPECT_EQ("Keep", readAll(f("locked.txt")));

    // The answers a close with a marked delete gives, and the errno each should become.
    const struct {
        int answer; /* of the close that deletes */
        int err;
    } failed[] = {{DOKAN_ERR_ACCESS_DENIED, EACCES}, {DOKAN_ERR_GEN_FAILURE, EIO}};
    for (const auto &c : failed) {
        {
            std::lock_guard<std::mutex> lk(g_fs.mu);
            g_fs.nodes["/hello.txt"]->failDelete = c.answer;
        }
        fd = open(f("hello.txt").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        errno = 0;
        EXPECT_EQ(-1, unlink(f("hello.txt").c_str()));
        EXPECT_EQ(c.err, errno);
        // After the failed unlink the descriptor still writes the callbacks' file; both rounds
        // give "Jello, world!\n".
        EXPECT_EQ(1, pwrite(fd, "J", 1, 0));
        EXPECT_EQ(0, close(fd));
        EXPECT_EQ("Jello, world!\n", readAll(f("hello.txt")));
        // docs is gone from the earlier part, and hello.txt keeps its name after each failed
        // unlink.
        EXPECT_EQ((std::set<std::string>{".hidden", "denied.txt", "hello.txt", "locked.txt"}),
                  listDir(f("")));
    }
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(0, g_fs.badPaths.load());
}

TEST_F(Drive, UnmountsWhenIdleAfterUseAndWithFilesOpen)
{
    MOUNT_OR_SKIP();
    EXPECT_EQ(0, DokanZECleanup(inst_));
    inst_ = nullptr;
    EXPECT_FALSE(isMounted(mp_));
    // The Unmount callback ran once.
    EXPECT_EQ(1, g_fs.unmounts.load());
    EXPECT_NE(0, access(mp_.c_str(), F_OK)); /* the folder goes with the mount */

    MOUNT_OR_SKIP();
    EXPECT_EQ("alpha", readAll(f("docs/a.txt")));
    int fd = open(f("hello.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Cleanup still unmounts while a file is open; the descriptor's next read fails, and the
    // callbacks' handle is released.
    EXPECT_EQ(0, DokanZECleanup(inst_));
    inst_ = nullptr;
    EXPECT_FALSE(isMounted(mp_));
    char c;
    EXPECT_EQ(-1, read(fd, &c, 1));
    close(fd);
    EXPECT_TRUE(g_fs.handles.empty());
}

TEST_F(Drive, StartRefusesBadAndBusyLetters)
{
    DOKAN_OPERATIONS ops = memOps(true);
    DokanZEInstance *other = nullptr;
    // '1' is not a letter, and the out pointer stays null.
    DOKAN_OPTIONS bad = {'1', 0, 0, 0};
    EXPECT_EQ(DOKAN_DRIVE_LETTER_ERROR, DokanZEStart(&other, &bad, &ops));
    EXPECT_EQ(nullptr, other);
    // A null instance pointer is refused.
    EXPECT_EQ(DOKAN_ERROR, DokanZEStart(nullptr, &bad, &ops));
    MOUNT_OR_SKIP();
    DOKAN_OPTIONS same = {'Q', 0, 0, 0};
    // A second start on the letter already mounted is refused.
    EXPECT_EQ(DOKAN_MOUNT_ERROR, DokanZEStart(&other, &same, &ops));
    EXPECT_EQ(nullptr, other);
    EXPECT_EQ("Hello, world!\n", readAll(f("hello.txt")));
}

std::vector<std::string> g_dbg;
std::mutex g_dbgMu;
// Keeps kind 0 texts as strings; other kinds are ignored.
void dbgSink(int kind, const void *text)
{
    std::lock_guard<std::mutex> lk(g_dbgMu);
    if (kind == 0)
        g_dbg.push_back(static_cast<const char *>(text));
}

TEST_F(Drive, DebugOptionSendsTraceToTheSink)
{
    DokanSetDbgPrintSinkFP(dbgSink);
    MOUNT_OR_SKIP(true, 2, DOKAN_OPTION_DEBUG);
    EXPECT_EQ("alpha", readAll(f("docs/a.txt")));
    DokanSetDbgPrintSinkFP(nullptr);
    std::lock_guard<std::mutex> lk(g_dbgMu);
    bool seen = false;
    // A trace line naming the path that was read is expected.
    for (auto &l : g_dbg)
        seen = seen || l.find("/docs/a.txt") != std::string::npos;
    EXPECT_TRUE(seen);
}

/* Programs the process starts get neither the device nor the mount
 * helper's socket (either would keep the mount, dead, after the process),
 * and the cleanup leaves no process of the mount behind. */
TEST_F(Drive, KeepAliveMountLeavesNothingToOtherPrograms)
{
    MOUNT_OR_SKIP();
    // The listing is of the fds of the ls that run starts, so it shows what a started program
    // inherits.
    std::string fds = run("ls -l /proc/self/fd/");
    EXPECT_NE(fds.find("/proc/"), std::string::npos) << fds; /* ls saw its own */
    EXPECT_EQ(fds.find("/dev/fuse"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(0, DokanZECleanup(inst_));
    inst_ = nullptr;
    EXPECT_FALSE(isMounted(mp_));
    errno = 0;
    // ECHILD means the cleanup left no child process behind.
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

TEST_F(Drive, KeepAliveMountEndsWithTheProcess)
{
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "FUSE is not usable here (/dev/fuse cannot be opened)";
    if (access("/usr/bin/fusermount3", X_OK) != 0 && access("/bin/fusermount3", X_OK) != 0)
        GTEST_SKIP() << "no fusermount3 here to unmount after the process";
    std::string mp = mounts_.path() + "/R";
    int pfd[2];
    ASSERT_EQ(0, pipe(pfd));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child mounts R, reports its status over the pipe and waits until killed, so the mount's
    // only owner dies abruptly.
    if (pid == 0) {
        close(pfd[0]);
        DOKAN_OPTIONS o = {'R', 2, DOKAN_OPTION_KEEP_ALIVE, 0};
        DOKAN_OPERATIONS ops = memOps(true);
        DokanZEInstance *in = nullptr;
        int st = DokanZEStart(&in, &o, &ops);
        if (write(pfd[1], &st, sizeof st) != sizeof st)
            _exit(2);
        pause();
        _exit(0);
    }
    close(pfd[1]);
    int st = -100;
    ASSERT_EQ((ssize_t)sizeof st, read(pfd[0], &st, sizeof st));
    close(pfd[0]);
    // A failed start in the child ends the child and skips or fails the case.
    if (st != DOKAN_SUCCESS) {
        killChild(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (st == DOKAN_MOUNT_ERROR || st == DOKAN_DRIVER_INSTALL_ERROR)
            GTEST_SKIP() << "FUSE mounts are not permitted here";
        FAIL() << "mount failed: " << st;
    }
    EXPECT_EQ("Hello, world!\n", readAll(mp + "/hello.txt"));
    killChild(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    /* The mount helper notices the death and unmounts on its own time; on a
     * loaded machine that can take seconds. Only a hang reaches the end. */
    bool gone = false;
    // Polls up to 3000 times at 20 ms, for 60 seconds in all.
    for (int i = 0; i < 3000 && !gone; i++) {
        gone = !isMounted(mp);
        if (!gone)
            usleep(20000);
    }
    EXPECT_TRUE(gone);
}

} // namespace
