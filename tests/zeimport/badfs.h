/* A tiny FUSE file system of the tests' own, for a local disk that fails:
 * one folder of entries held in memory, each listed in the order given,
 * where a file may refuse to open, a folder to be listed, and a file may
 * have a bad stretch, from a chosen offset to its end, whose reads fail
 * with EIO as a failing disk's do. Its reads go straight to the test's
 * server (direct I/O): no cache hides the bad stretch, and a read that
 * reaches it gets the bytes before it, then EIO.
 *
 * Served by a thread of the test's process from mount to unmount. The
 * entries are fixed at mount: the serving thread only reads them. A test
 * unmounts (or destroys the BadFS) once nothing holds a file of it open. */
#ifndef TESTS_ZEIMPORT_BADFS_H
#define TESTS_ZEIMPORT_BADFS_H

#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

class BadFS {
public:
    struct Entry {
        std::string name; /* "a.txt", or "Sub/a.txt" inside a folder listed before it */
        bool folder = false;
        std::string data;
        int openError = 0;   /* open (or a folder's listing) fails with it */
        int64_t badAt = -1;  /* reads from here on fail with EIO; -1: none */
    };

    ~BadFS() { unmount(); }

    /* Mounts `entries` on the folder `at` (its contents are hidden while
     * mounted). 0; -1 with *why when FUSE cannot be used here. */
    int mount(const std::string &at, std::vector<Entry> entries, std::string *why)
    {
        unmount();
        entries_ = std::move(entries);
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            *why = "FUSE is not usable here (/dev/fuse cannot be opened)";
            return -1;
        }
        static struct fuse_operations ops = makeOps();
        char arg0[] = "badfs";
        char *argv[] = {arg0, nullptr};
        struct fuse_args args = FUSE_ARGS_INIT(1, argv);
        fuse_ = fuse_new(&args, &ops, sizeof ops, this);
        fuse_opt_free_args(&args);
        if (!fuse_) {
            *why = "FUSE is not usable here (no file system could be made)";
            return -1;
        }
        if (fuse_mount(fuse_, at.c_str()) != 0) {
            fuse_destroy(fuse_);
            fuse_ = nullptr;
            *why = "FUSE mounts are not permitted here";
            return -1;
        }
        loop_ = std::thread([this] { fuse_loop(fuse_); });
        return 0;
    }

    /* Takes the mount down; the serving thread ends with it. */
    void unmount()
    {
        if (!fuse_)
            return;
        fuse_exit(fuse_);
        fuse_unmount(fuse_);
        if (loop_.joinable())
            loop_.join();
        fuse_destroy(fuse_);
        fuse_ = nullptr;
    }

private:
    static BadFS *self() { return static_cast<BadFS *>(fuse_get_context()->private_data); }

    /* The entry of a path ("/a.txt"), NULL for the root or none. */
    const Entry *find(const char *path, bool *root)
    {
        *root = !strcmp(path, "/");
        for (auto &e : entries_)
            if (path[0] == '/' && e.name == path + 1)
                return &e;
        return nullptr;
    }

    static struct fuse_operations makeOps()
    {
        struct fuse_operations o;
        memset(&o, 0, sizeof o);
        o.getattr = [](const char *path, struct stat *st, struct fuse_file_info *) -> int {
            bool root;
            const Entry *e = self()->find(path, &root);
            if (!e && !root)
                return -ENOENT;
            memset(st, 0, sizeof *st);
            st->st_mode = root || e->folder ? S_IFDIR | 0755 : S_IFREG | 0644;
            st->st_nlink = root || e->folder ? 2 : 1;
            st->st_size = root || e->folder ? 0 : (off_t)e->data.size();
            st->st_mtim.tv_sec = st->st_ctim.tv_sec = st->st_atim.tv_sec = 1500000000;
            st->st_uid = getuid();
            st->st_gid = getgid();
            return 0;
        };
        o.opendir = [](const char *path, struct fuse_file_info *) -> int {
            bool root;
            const Entry *e = self()->find(path, &root);
            if (root)
                return 0;
            if (!e || !e->folder)
                return -ENOTDIR;
            return -e->openError;
        };
        o.readdir = [](const char *path, void *buf, fuse_fill_dir_t fill, off_t,
                       struct fuse_file_info *, enum fuse_readdir_flags) -> int {
            std::string prefix = !strcmp(path, "/") ? "" : std::string(path + 1) + "/";
            fill(buf, ".", nullptr, 0, (enum fuse_fill_dir_flags)0);
            fill(buf, "..", nullptr, 0, (enum fuse_fill_dir_flags)0);
            for (auto &e : self()->entries_) {
                if (e.name.compare(0, prefix.size(), prefix) != 0 ||
                    e.name.find('/', prefix.size()) != std::string::npos)
                    continue;
                fill(buf, e.name.c_str() + prefix.size(), nullptr, 0, (enum fuse_fill_dir_flags)0);
            }
            return 0;
        };
        o.open = [](const char *path, struct fuse_file_info *fi) -> int {
            bool root;
            const Entry *e = self()->find(path, &root);
            if (!e || e->folder)
                return -ENOENT;
            if ((fi->flags & O_ACCMODE) != O_RDONLY)
                return -EROFS;
            fi->direct_io = 1;
            return -e->openError;
        };
        o.read = [](const char *path, char *buf, size_t size, off_t off,
                    struct fuse_file_info *) -> int {
            bool root;
            const Entry *e = self()->find(path, &root);
            if (!e || e->folder)
                return -ENOENT;
            if (e->badAt >= 0 && off >= e->badAt)
                return -EIO;
            int64_t end = (int64_t)e->data.size();
            if (e->badAt >= 0 && e->badAt < end)
                end = e->badAt;
            if (off >= end)
                return 0;
            size_t n = (size_t)(end - off) < size ? (size_t)(end - off) : size;
            memcpy(buf, e->data.data() + off, n);
            return (int)n;
        };
        return o;
    }

    std::vector<Entry> entries_;
    struct fuse *fuse_ = nullptr;
    std::thread loop_;
};

#endif
