/*
 * Keeps recursive inotify watches over folder trees on one nonblocking inotify descriptor that
 * many trees share. Each watched folder stores its parent's watch and its own name instead of a
 * full path, and pathOf rebuilds the path by walking up. brdirwatch__addTree walks a tree and tags
 * each watch with the tree's id. brdirwatch__read drains events, reports which trees changed,
 * watches new subfolders and forgets subtrees that moved out or vanished. A watch shared by
 * several trees goes only when its last tree drops it; one mutex guards all state, the read buffer
 * included.
 */
#include "platform/dirwatch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/brthread.h"
#include "core/voobj.h"

#define DIRWATCH_PATH_MAX 4096 /* bytes of a watched folder's path */
#define DIRWATCH_READ_BUF 65536
#define DIRWATCH_MASK                                                                        \
    (IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |           \
     IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF)

namespace {

/* One watched folder. A tree's root (or a folder whose parent watch went
 * away while it stayed watched for another tree) has parent -1 and keeps
 * its whole path as its name. */
struct Watch {
    // Watch descriptor of the parent folder, or -1 for a folder that keeps its whole path.
    int parent;
    std::string name;
    // Ids of the trees that include this folder; a watch whose list empties is removed.
    std::vector<int> trees;
};

struct Tree {
    std::string root;
    int capped = 0; /* 1 ran over the cap, 2 and that was told */
};

// Linear search; a folder belongs to few trees.
bool hasTree(const Watch &w, int tree)
{
    return std::find(w.trees.begin(), w.trees.end(), tree) != w.trees.end();
}

} // namespace

struct brdirwatch_s {
    brmutex_s mu{BRMUTEX_PLAIN, "dirwatch set"};
    int fd = -1;
    // Cap on watches across the whole set, not per tree.
    int maxWatches = 0;
    // errno of the failure that ended addFolders with an error; callers clear it after use.
    int lastErrno = 0;
    // Tree ids start at 1 and are never reused.
    int nextTree = 1;
    std::unordered_map<int, Watch> watches;
    std::map<int, Tree> trees;
    // Aligned so event records can be read in place from the buffer.
    alignas(inotify_event) char buf[DIRWATCH_READ_BUF]; /* read under mu */

    bool pathOf(int wd, std::string &out);
    int addFolders(const std::string &path, int parent, const std::string &name,
                   const std::vector<int> &owners, bool followRoot);
    void dropTreeFrom(int wd, int tree);
    void dropSubtree(int wd);
    void eraseWatches(const std::vector<int> &gone);
};

/* The folder's path from its parents' names; false when a parent is gone
 * or the path would not fit. */
bool brdirwatch_s::pathOf(int wd, std::string &out)
{
    // Names are gathered from the folder up to its root, then joined in reverse order.
    std::vector<const std::string *> parts;
    size_t len = 0;
    // At most watches.size()+1 steps, so a cycle of parent links ends in false instead of looping.
    for (size_t guard = 0; guard <= watches.size(); guard++) {
        auto it = watches.find(wd);
        if (it == watches.end())
            return false;
        parts.push_back(&it->second.name);
        // Each name counts one byte for its separator; for example root "/home/a" and child "docs"
        // join as "/home/a/docs".
        len += it->second.name.size() + 1;
        if (len >= DIRWATCH_PATH_MAX)
            return false;
        if (it->second.parent < 0) {
            out.clear();
            for (size_t i = parts.size(); i-- > 0;) {
                if (i + 1 != parts.size())
                    out += '/';
                out += *parts[i];
            }
            return true;
        }
        wd = it->second.parent;
    }
    return false;
}

/* Watches `path` and the folders below it for `owners`. The walk keeps its
 * own stack (trees may be deep; the thread stacks are small). 0;
 * BRERR_UNSPECIFIED when the first folder cannot be watched; BRERR_TOOMANY
 * at the cap. Folders below the first that cannot be watched or listed are
 * passed over. */
int brdirwatch_s::addFolders(const std::string &path, int parent, const std::string &name,
                             const std::vector<int> &owners, bool followRoot)
{
    struct Pending {
        std::string path;
        int parent;
        std::string name;
    };
    std::vector<Pending> stack;
    stack.push_back({path, parent, name});
    bool first = true;
    int rc = 0;
    // The walk stops at the first error, leaving the watches already added in place for the caller
    // to keep or drop.
    while (!stack.empty() && rc == 0) {
        Pending p = std::move(stack.back());
        stack.pop_back();
        bool isFirst = first;
        first = false;
        // The cap is checked before each folder, so a tree may end partly watched.
        if ((int)watches.size() >= maxWatches) {
            rc = BRERR_TOOMANY;
            break;
        }
        // Only the root of a new tree may be a symlink; folders below are watched with
        // IN_DONT_FOLLOW so symlinks are never entered.
        uint32_t mask = DIRWATCH_MASK | IN_ONLYDIR | ((isFirst && followRoot) ? 0 : IN_DONT_FOLLOW);
        int wd = inotify_add_watch(fd, p.path.c_str(), mask);
        if (wd < 0) {
            // ENOSPC is the kernel's watch limit and counts as the cap; any other failure is an
            // error only for the first folder, and folders below are passed over.
            if (errno == ENOSPC)
                rc = BRERR_TOOMANY;
            else if (isFirst)
                rc = BRERR_UNSPECIFIED;
            if (rc)
                lastErrno = errno;
            continue;
        }
        // inotify hands back the existing descriptor for an inode already watched, so the map may
        // already hold it.
        auto found = watches.find(wd);
        if (found != watches.end()) {
            /* Seen before: watched for another tree, or met again through a
             * bind mount of one of its own ancestors. */
            bool fresh = false;
            for (int t : owners)
                if (!hasTree(found->second, t)) {
                    found->second.trees.push_back(t);
                    fresh = true;
                }
            // When every owner was already present the folder is not listed again, which ends a
            // loop through a bind mount.
            if (!fresh)
                continue;
        } else {
            watches.emplace(wd, Watch{p.parent, p.name, owners});
        }
        // Opened with the same follow rule as the watch; a folder that cannot be listed stays
        // watched without its children.
        int dfd = open(p.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                            ((isFirst && followRoot) ? 0 : O_NOFOLLOW));
        DIR *d = dfd >= 0 ? fdopendir(dfd) : nullptr;
        if (!d) {
            if (dfd >= 0)
                close(dfd);
            continue;
        }
        while (dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
                continue;
            bool dir = e->d_type == DT_DIR;
            // Some filesystems leave the type unknown; fstatat without following links decides, so
            // a symlink to a folder is not a folder here.
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                dir = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISDIR(st.st_mode);
            }
            if (!dir)
                continue;
            std::string child = p.path + "/" + e->d_name;
            // Children whose path would reach DIRWATCH_PATH_MAX cannot be rebuilt by pathOf, so
            // they are skipped.
            if (child.size() >= DIRWATCH_PATH_MAX)
                continue; /* cannot be named: not watched */
            // Pushed with this folder's descriptor as parent; the stack makes the walk
            // depth-first.
            stack.push_back({std::move(child), wd, e->d_name});
        }
        closedir(d);
    }
    return rc;
}

/* Forgets the watches in `gone` (already out of the kernel or to be taken
 * out): survivors whose parent goes keep their whole path instead. */
void brdirwatch_s::eraseWatches(const std::vector<int> &goneList)
{
    std::unordered_set<int> gone(goneList.begin(), goneList.end());
    for (auto &kv : watches) {
        // A surviving watch whose parent goes takes its full path now, while pathOf can still walk
        // through the parent.
        if (kv.second.parent < 0 || !gone.count(kv.second.parent) || gone.count(kv.first))
            continue;
        std::string full;
        if (pathOf(kv.first, full)) {
            kv.second.name = full;
            kv.second.parent = -1;
        }
    }
    // Only descriptors still in the map are taken out of the kernel, so duplicates are passed
    // over; the result of inotify_rm_watch is not checked.
    for (int wd : goneList)
        if (watches.erase(wd))
            inotify_rm_watch(fd, wd);
}

/* Takes `tree` off every watch; watches left without a tree go. */
void brdirwatch_s::dropTreeFrom(int, int tree)
{
    std::vector<int> gone;
    for (auto &kv : watches) {
        auto &t = kv.second.trees;
        // Removes the tree from every watch, so the first argument is not needed.
        t.erase(std::remove(t.begin(), t.end(), tree), t.end());
        if (t.empty())
            gone.push_back(kv.first);
    }
    eraseWatches(gone);
}

/* The folder `wd` left its parent: it and every folder below it go. */
void brdirwatch_s::dropSubtree(int wd)
{
    // Child lists are built from the parent links, since watches only point upward.
    std::unordered_multimap<int, int> children;
    for (auto &kv : watches)
        if (kv.second.parent >= 0)
            children.emplace(kv.second.parent, kv.first);
    std::vector<int> gone{wd};
    std::unordered_set<int> seen{wd};
    // Breadth-first from `wd`; the seen set stops any cycle, and descendants go whatever trees
    // they belong to.
    for (size_t i = 0; i < gone.size(); i++) {
        auto range = children.equal_range(gone[i]);
        for (auto c = range.first; c != range.second; ++c)
            if (seen.insert(c->second).second)
                gone.push_back(c->second);
    }
    eraseWatches(gone);
}

int brdirwatch__new(brdirwatch_s **out, int maxWatches)
{
    *out = nullptr;
    brdirwatch_s *set = new (std::nothrow) brdirwatch_s;
    if (!set)
        return BRERR_NOMEM;
    // Nonblocking, so brdirwatch__read can drain until EAGAIN.
    set->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (set->fd < 0) {
        // errno is kept across the delete for the caller.
        int e = errno;
        delete set;
        errno = e;
        return BRERR_UNSPECIFIED;
    }
    // Zero or a negative count selects BRDIRWATCH_DEFAULT_MAX.
    set->maxWatches = maxWatches > 0 ? maxWatches : BRDIRWATCH_DEFAULT_MAX;
    *out = set;
    return 0;
}

void brdirwatch__free(brdirwatch_s *set)
{
    if (!set)
        return;
    close(set->fd);
    delete set;
}

int brdirwatch__fd(brdirwatch_s *set) { return set->fd; }

int brdirwatch__addTree(brdirwatch_s *set, const char *path, int *tree, int *syserr)
{
    if (syserr)
        *syserr = 0;
    if (!path || !*path || strlen(path) >= DIRWATCH_PATH_MAX)
        return BRERR_INVAL;
    BrMutexGuard hold(set->mu);
    int id = set->nextTree++;
    std::string root(path);
    // Trailing slashes are trimmed but "/" is kept: "/data//" becomes "/data".
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    set->trees[id].root = root;
    // The root has parent -1, its whole path as name, and may be a symlink.
    int rc = set->addFolders(root, -1, root, std::vector<int>{id}, true);
    if (rc < 0) {
        if (syserr)
            *syserr = rc == BRERR_TOOMANY && !set->lastErrno ? ENOSPC : set->lastErrno;
        set->lastErrno = 0;
        // Rolls back: watches shared with other trees stay, losing only this id.
        set->dropTreeFrom(-1, id);
        set->trees.erase(id);
        return rc;
    }
    *tree = id;
    return 0;
}

int brdirwatch__removeTree(brdirwatch_s *set, int tree)
{
    BrMutexGuard hold(set->mu);
    if (!set->trees.count(tree))
        return BRERR_NOENT;
    set->dropTreeFrom(-1, tree);
    set->trees.erase(tree);
    return 0;
}

static void addChanged(int *trees, int cap, int &n, int tree)
{
    // Each tree is listed once; trees beyond `cap` are dropped from the answer.
    for (int i = 0; i < n; i++)
        if (trees[i] == tree)
            return;
    if (n < cap)
        trees[n++] = tree;
}

int brdirwatch__read(brdirwatch_s *set, int *trees, int cap)
{
    BrMutexGuard hold(set->mu);
    char *buf = set->buf;
    int n = 0;
    for (;;) {
        // Reads until EAGAIN, retrying on EINTR; the answer is the number of distinct trees that
        // changed, at most `cap`.
        ssize_t got = read(set->fd, buf, DIRWATCH_READ_BUF);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                break;
            return BRERR_UNSPECIFIED;
        }
        for (ssize_t at = 0; at + (ssize_t)sizeof(inotify_event) <= got;) {
            inotify_event *ev = (inotify_event *)(buf + at);
            // Each record is the header followed by `len` name bytes; a record running past the
            // bytes read ends this chunk.
            at += (ssize_t)sizeof(inotify_event) + ev->len;
            if (at > got)
                break;
            // Events were lost, so every tree is reported as changed.
            if (ev->mask & IN_Q_OVERFLOW) {
                for (auto &kv : set->trees)
                    addChanged(trees, cap, n, kv.first);
                continue;
            }
            auto it = set->watches.find(ev->wd);
            // Events for watches already forgotten are ignored.
            if (it == set->watches.end())
                continue;
            // The kernel dropped the watch, as when the folder was deleted, so it and everything
            // below it are forgotten.
            if (ev->mask & IN_IGNORED) {
                set->dropSubtree(ev->wd);
                continue;
            }
            // Copied because dropSubtree and addFolders change the map, which can leave `it`
            // dangling.
            std::vector<int> owners = it->second.trees;
            for (int t : owners)
                addChanged(trees, cap, n, t);
            // Only events naming a subfolder change which folders are watched.
            if (!(ev->mask & IN_ISDIR) || !ev->len || !ev->name[0])
                continue;
            std::string name(ev->name);
            // A folder moved out is found by its parent and name and forgotten with its subtree.
            if (ev->mask & IN_MOVED_FROM) {
                for (auto &kv : set->watches)
                    if (kv.second.parent == ev->wd && kv.second.name == name) {
                        set->dropSubtree(kv.first);
                        break;
                    }
            } else if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
                std::string parent;
                if (!set->pathOf(ev->wd, parent) ||
                    parent.size() + name.size() + 1 >= DIRWATCH_PATH_MAX)
                    continue;
                // A new or moved-in folder is watched for the same trees as its parent, without
                // following symlinks.
                int rc = set->addFolders(parent + "/" + name, ev->wd, name, owners, false);
                // Nothing reports errno here, so it is cleared.
                set->lastErrno = 0;
                if (rc == BRERR_TOOMANY)
                    for (int t : owners) {
                        auto tr = set->trees.find(t);
                        // Marked once; a tree already told stays at 2.
                        if (tr != set->trees.end() && tr->second.capped == 0)
                            tr->second.capped = 1;
                    }
            }
        }
    }
    return n;
}

int brdirwatch__watchCount(brdirwatch_s *set)
{
    BrMutexGuard hold(set->mu);
    return (int)set->watches.size();
}

int brdirwatch__takeCapped(brdirwatch_s *set, int *trees, int cap)
{
    BrMutexGuard hold(set->mu);
    int n = 0;
    for (auto &kv : set->trees)
        if (kv.second.capped == 1 && n < cap) {
            kv.second.capped = 2;
            trees[n++] = kv.first;
        }
    return n;
}
