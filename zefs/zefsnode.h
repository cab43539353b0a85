/* Nodes of the drive's tree (log tag "ZEFSNO"): the files and folders of a
 * service (ZeFSNode), the folders and the marker file made by the core
 * (ZeFSNodeStatic), one folder per storage service (ZeFSNodeService) and
 * per shared album (ZeFSNodeServiceAlbum); the unique display names of
 * service folders; and the process-wide drive description, the XML document
 * served as the marker file ".QuillboxDrive".
 *
 * A node's name, size and times are not stored in it: they are read from
 * its file record through the core's file cache at each call, so they
 * follow the service. Names are copied into the caller's buffer since a
 * cached record may be dropped by another thread at any time.
 *
 * Threads: nodes are shared by every worker thread. The parent id, listing
 * time and file key change under the app lock; the open counts and the
 * reader/writer lock under the count lock; the name registry and the drive
 * description have process-wide locks of their own ("zefsnode names",
 * "zefsnode description").
 *
 * Prefixes: zefsdesc__. */
#ifndef ZEFS_ZEFSNODE_H
#define ZEFS_ZEFSNODE_H

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "core/brthread.h"
#include "core/vomap.h"
#include "vfs/vovfs_rpc.h"
#include "zefs/zefskey.h"

class ZeFSApp;
class ZeFSNodeService;
struct IZeFSOpenFile;
struct IZeFSOpenDirectory;
class ZeFSOpenDirectory;

#define VOTYPE_IID_IZEFSSERVICENODE (0x30000000 | 0x20000)

/* Fixed node ids. */
#define ZEFS_ID_ROOT 1
#define ZEFS_ID_TEAM 2
#define ZEFS_ID_MARKER 3
#define ZEFS_MARKER_NAME ".QuillboxDrive"
/* Longest node name. */
#define ZEFS_NAME_MAX 255
/* What stands for a character of a service name that cannot be shown in a
 * path component ('/', control bytes; "." and ".." become "_" and "__"):
 * a name holding it may be held by the service in another form. */
#define ZEFS_NAME_REPLACEMENT '_'
/* Size the drive description never exceeds. */
#define ZEFS_DESC_MAX 16384

/* What a listing shows of a node besides its name, as the getters answer
 * it (ZeFSNode::readShown). */
struct ZeFSNodeShown {
    int dir;       /* isDirectory */
    int64_t size;  /* getSize */
    int64_t ctime; /* getCreationTime, ms */
    int64_t mtime; /* getModifiedTime, ms */
};

struct IZeFSNode : IVoObj {
    virtual uint64_t getId() = 0;
    virtual uint64_t getParentId() = 0;
    virtual int isDirectory() = 0;
    /* Copies the name (cut to size-1 bytes); its full length. */
    virtual int getName(char *buf, int size) = 0;
    /* Copies the MIME type; its length, or BRERR_NOENT when there is none. */
    virtual int getMimeType(char *buf, int size) = 0;
    virtual int64_t getSize() = 0;
    virtual int64_t getCreationTime() = 0;
    virtual int64_t getModifiedTime() = 0;
    virtual int setSize(int64_t size) = 0;
    virtual int setMimeType(const char *mime) = 0;
    virtual int setCreationTime(int64_t ms) = 0;
    virtual int setModifiedTime(int64_t ms) = 0;
    /* "perms": *votype VOTYPE_CSTR and a static text "1" or "0". */
    virtual int getAttribute(const char *key, int *votype, void **value) = 0;
    virtual int setAttribute(const char *key, int votype, void *value) = 0;
    virtual int reserved17() = 0;
    /* 0 and *out (one reference), or why the file could not be opened:
     * BRERR_NOTAUTH for a node without contents to open, BRERR_INVAL for a
     * folder, BRERR_IO when the file's record could not be had, else as
     * ZeFSOpenFile__new. */
    virtual int openFile(unsigned mode, IZeFSOpenFile **out) = 0;
    virtual IZeFSOpenDirectory *openDirectory() = 0;
    virtual int rewindDirectory(IZeFSOpenDirectory *dir) = 0;
};

class ZeFSNode : public IZeFSNode {
public:
    /* The record (may be NULL) gives the node its key; whoever puts the
     * node in the app's node table puts the record in the file cache. The
     * service node (may be NULL) and the app are referenced. */
    ZeFSNode(ZeFSApp *app, uint64_t id, uint64_t parentId, IVoMetadataFile *file,
             ZeFSNodeService *svc);
    int upref() override { return refs_.up(); }
    int dnref() override;
    int getifc(unsigned iid, void **out) override;

    uint64_t getId() override { return id_; }
    uint64_t getParentId() override { return parentId_.load(); }
    int isDirectory() override;
    int getName(char *buf, int size) override;
    int getMimeType(char *buf, int size) override;
    int64_t getSize() override;
    int64_t getCreationTime() override;
    int64_t getModifiedTime() override;
    int setSize(int64_t size) override;
    int setMimeType(const char *mime) override;
    int setCreationTime(int64_t ms) override;
    int setModifiedTime(int64_t ms) override;
    int getAttribute(const char *key, int *votype, void **value) override;
    int setAttribute(const char *key, int votype, void *value) override;
    int reserved17() override { return 0; }
    int openFile(unsigned mode, IZeFSOpenFile **out) override;
    IZeFSOpenDirectory *openDirectory() override;
    int rewindDirectory(IZeFSOpenDirectory *dir) override;

    /* The name into buf (as getName: cut to size-1 bytes, its full length
     * answered) and in *out what the other getters answer, from one look-up
     * of the node's record where the getters take one each: what a listing
     * or an attribute query shows. Every IZeFSNode the core hands out is a
     * ZeFSNode. */
    virtual int readShown(char *buf, int size, ZeFSNodeShown *out);

    /* For the core. */
    /* openDirectory, its child iterator made with iterateChildren's flags
     * (VOVFSRPC_ITER_WHOLE for a caller that lists to the end). */
    IZeFSOpenDirectory *openListing(int iterFlags);
    /* The service's child iterator of the folder, as openListing makes it
     * when no fresh listing answers, and the folder's modified time. */
    int serviceListing(IVoIter **out, int64_t *mtime, int iterFlags)
    {
        return iterate(out, mtime, iterFlags);
    }
    ZeFSApp *app() { return app_.get(); }
    /* The references held on the node (1: the node table's alone). */
    int refsHeld() const { return refs_.get(); }
    void setParentId(uint64_t id) { parentId_.store(id); }
    /* The listing rule: a complete listing of the folder, ended at
     * listingTime(), proves a name absent while every child it gave keeps
     * its name-cache entry. Whoever drops such entries calls forgetListing,
     * which also voids a listing under way (one begun at an older epoch).
     * Both under the app lock. */
    int64_t listingTime() const
    {
        const Folder *f = folder_.load(std::memory_order_acquire);
        return f ? f->listed.load() : 0;
    }
    uint64_t listingEpoch() const
    {
        const Folder *f = folder_.load(std::memory_order_acquire);
        return f ? f->epoch.load() : 0;
    }
    void forgetListing()
    {
        Folder &f = folder();
        f.epoch++;
        f.listed.store(0);
        dropChildren();
    }
    /* The children a complete listing gave, in its order (kept when there
     * were no more than the file cache holds records: a longer folder
     * loses records of its own, so its listing is asked of the service
     * again whatever is kept), then kept in step with the
     * drive's own creates, deletes and moves, which also void a listing
     * under way: while the listing is fresh, the folder's children without
     * asking the service. All under the app lock. */
    void setListing(int64_t t, std::vector<uint64_t> &&kids, bool keep)
    {
        Folder &f = folder();
        f.listed.store(t);
        f.kept = keep;
        f.kids = keep ? std::move(kids) : std::vector<uint64_t>();
    }
    bool keptChildren(std::vector<uint64_t> *out) const
    {
        const Folder *f = folder_.load(std::memory_order_acquire);
        if (f && f->kept)
            *out = f->kids;
        return f && f->kept;
    }
    void dropChildren()
    {
        if (Folder *f = folder_.load(std::memory_order_acquire)) {
            f->kept = false;
            std::vector<uint64_t>().swap(f->kids);
        }
    }
    /* A create or move that raced a listing may find its child already
     * listed: the listing ran after the service had it, and ended before
     * this call voided it. A child is kept once. */
    void childAdded(uint64_t id)
    {
        Folder &f = folder();
        f.epoch++;
        if (f.kept && std::find(f.kids.begin(), f.kids.end(), id) == f.kids.end())
            f.kids.push_back(id);
    }
    /* A run of names of this folder that the name cache could not answer
     * (see ZeFSApp::runListing): when the last one was asked about, how
     * many came within ZEFS_MISS_RUN_GAP_MS of each other, whether a
     * listing for such a run is under way, and when the last one ended.
     * All under the app lock. */
    struct MissRun {
        int64_t last = 0;
        int count = 0;
        bool listing = false;
        int64_t listed = 0;
    };
    MissRun &missRun() { return folder().missRun; }
    void childRemoved(uint64_t id)
    {
        Folder &f = folder();
        f.epoch++;
        auto it = std::find(f.kids.begin(), f.kids.end(), id);
        if (it != f.kids.end())
            f.kids.erase(it);
    }
    ZeFSNodeService *serviceNode() { return svc_; }
    /* The file key; read and changed under the app lock. */
    ZeFSFileKey &key() { return key_; }
    const ZeFSFileKey &key() const { return key_; }
    /* The service file system of the node, or NULL (static nodes). */
    virtual IVoVFS *vfs();
    /* The child shown as `name` when the service knows it under another
     * name (one shown with ZEFS_NAME_REPLACEMENT): found by listing the
     * folder, which also refills the name cache. NULL for other names
     * and when none is shown so; referenced. Makes service calls: never
     * under the app lock. */
    ZeFSNode *childShownAs(const char *name);
    /* A static node (no record, no service). */
    virtual bool isStatic() { return false; }
    /* The name without a file record: display name or static name. */
    virtual bool ownName(std::string *out) { return false; }
    /* The node's record in the app's file cache (FLRU, see ZeFSApp),
     * under the app lock: the record (NULL when none is kept), the folder
     * it is kept under, and its neighbours there, the more and the less
     * recently used. A node leaves the cache before the node table gives
     * up its reference, so the cache's lists hold only live nodes. */
    struct Cached {
        VoRef<IVoMetadataFile> rec;
        ZeFSNode *newer = nullptr, *older = nullptr;
        uint64_t folder = 0;
    } cached;
    /* What the node's open files share: made by the first open, freed by
     * the last close (ZeFSOpenFile), both under the app's count lock, as
     * the counts change; an open file of the node reads the lock without
     * it while it is open. Most nodes are never opened, so a node keeps
     * only the pointer. */
    struct Opens {
        int writers = 0, readers = 0;
        brrwlock_s *lock = nullptr;
    };
    Opens *opens = nullptr;
    /* The reader/writer lock of the node's open files, NULL when none is
     * open; open writers (under the count lock). */
    brrwlock_s *rwlock() const { return opens ? opens->lock : nullptr; }
    int openWriters() const { return opens ? opens->writers : 0; }
    /* Open files of the node holding bytes the service may not have yet
     * (written, not synced). A reader flushes them before it reads. */
    std::atomic<int> dirtyFiles{0};

    virtual ~ZeFSNode();

protected:
    /* The child iterator of the folder's record, made with the flags of
     * iterateChildren. */
    virtual int iterate(IVoIter **out, int64_t *mtime, int flags);

    /* What readShown gives besides the name. */
    ZeFSNodeShown shown();

    /* What a folder keeps of its listings (see listingTime). Most nodes
     * are files and never need it, so it is made by the first call that
     * changes it, under the app lock, and published once: a reader without
     * the lock finds either none (no listing, epoch 0) or the whole of it.
     * The epoch only grows, from 0 as before the state was made. */
    struct Folder {
        std::atomic<int64_t> listed{0};
        std::atomic<uint64_t> epoch{0};
        bool kept = false; /* kids holds the children */
        MissRun missRun;
        std::vector<uint64_t> kids;
    };
    Folder &folder()
    {
        Folder *f = folder_.load(std::memory_order_relaxed);
        if (!f) {
            f = new Folder;
            folder_.store(f, std::memory_order_release);
        }
        return *f;
    }

    VoRefCount refs_;
    VoRef<ZeFSApp> app_;
    uint64_t id_;
    std::atomic<uint64_t> parentId_;
    std::atomic<Folder *> folder_{nullptr}; /* made and changed under the app lock */
    /* Referenced, except in a service node, where it is the node itself. */
    ZeFSNodeService *svc_ = nullptr;
    ZeFSFileKey key_;
};

class ZeFSNodeStatic : public ZeFSNode {
public:
    ZeFSNodeStatic(ZeFSApp *app, uint64_t id, uint64_t parentId, bool dir, const char *name);
    int isDirectory() override { return dir_; }
    int getName(char *buf, int size) override;
    int getMimeType(char *buf, int size) override { return BRERR_NOENT; }
    int64_t getSize() override;
    int64_t getCreationTime() override { return ctime_; }
    int64_t getModifiedTime() override { return mtime_.load(); }
    int setSize(int64_t) override { return BRERR_NOTAUTH; }
    int setMimeType(const char *) override { return BRERR_NOTAUTH; }
    int setCreationTime(int64_t) override { return BRERR_NOTAUTH; }
    int setModifiedTime(int64_t ms) override;
    int getAttribute(const char *, int *, void **) override { return BRERR_NOENT; }
    int setAttribute(const char *, int, void *) override { return BRERR_NOTAUTH; }
    int openFile(unsigned mode, IZeFSOpenFile **out) override;
    IZeFSOpenDirectory *openDirectory() override;
    int rewindDirectory(IZeFSOpenDirectory *dir) override;
    bool isStatic() override { return true; }
    bool ownName(std::string *out) override;
    int readShown(char *buf, int size, ZeFSNodeShown *out) override;

    /* Folders only, BRERR_INVAL otherwise; under the app lock. */
    int addChild(uint64_t id);
    int removeChild(uint64_t id);
    /* Snapshot of the children's ids (app lock). */
    std::vector<uint64_t> children();

private:
    bool dir_;
    std::string name_;
    int64_t ctime_;
    std::atomic<int64_t> mtime_;
    std::vector<uint64_t> kids_;
};

class ZeFSNodeService : public ZeFSNode {
public:
    /* The file system is referenced; name and suffix as setName. */
    ZeFSNodeService(ZeFSApp *app, uint64_t id, uint64_t parentId, IVoVFS *fs, const char *name,
                    const char *suffix, IVoMetadataFile *root);
    int getifc(unsigned iid, void **out) override;
    int getName(char *buf, int size) override;
    int getAttribute(const char *key, int *votype, void **value) override { return BRERR_NOENT; }
    IVoVFS *vfs() override { return fs_.get(); }
    bool ownName(std::string *out) override;

    /* Unique display name: "%s (%s)" with a suffix; else the name, or the
     * name followed by " 1", " 2" ... when another folder of the same kind
     * has it. */
    void setName(const char *name, const char *suffix);
    bool hasRegisteredName(const char *name);
    std::string displayName();
    IVoVFSRPC *rpc() { return rpc_; }
    /* Free and total bytes (0 until known). */
    std::atomic<int64_t> freeBytes{0}, totalBytes{0};
    ~ZeFSNodeService();

protected:
    int iterate(IVoIter **out, int64_t *mtime, int flags) override;

    VoRef<IVoVFS> fs_;
    IVoVFSRPC *rpc_ = nullptr; /* kept without a count: fs_ holds it */
    brmutex_s *nameLock_ = nullptr;
    std::string display_;
    bool registered_ = false;
};

/* Writability of a shared album, from its "perms". */
class ZeFSVFSRPCAlbumInfo final : public IVoVFSRPCAlbumInfo {
public:
    /* Made by vo__make(&out, album): 0, or the failure to make its lock. */
    ZeFSVFSRPCAlbumInfo() = default;
    int init(IVoMap *album);
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override;
    int isWritable() override;
    void setAlbum(IVoMap *album);
    ~ZeFSVFSRPCAlbumInfo();

private:
    brmutex_s *lock_ = nullptr;
    VoRef<IVoMap> album_;
};

class ZeFSNodeServiceAlbum final : public ZeFSNodeService {
public:
    ZeFSNodeServiceAlbum(ZeFSApp *app, uint64_t id, uint64_t parentId, IVoVFS *fs,
                         const char *albumId, const char *name, ZeFSVFSRPCAlbumInfo *info,
                         IVoMetadataFile *root);
    int getAttribute(const char *key, int *votype, void **value) override;
    const std::string &albumId() const { return albumId_; }
    ZeFSVFSRPCAlbumInfo *info() { return info_.get(); }
    ~ZeFSNodeServiceAlbum();

private:
    std::string albumId_;
    VoRef<ZeFSVFSRPCAlbumInfo> info_;
};

/* The key of a service file's record: its own device and service ids,
 * else those of `svc` (may be NULL), and its file id; each cut to
 * ZEFS_KEY_MAX bytes. */
void zefsnode__keyOf(IVoMetadataFile *file, ZeFSNodeService *svc, ZeFSFileKey *key);

/* A name from the service made safe for a path component: composed form,
 * '/' and control bytes replaced by ZEFS_NAME_REPLACEMENT, "." and ".."
 * and the empty name refused (false), cut to 255 bytes at a character
 * boundary. */
bool zefsnode__cleanName(const char *in, std::string *out);

/* Drive description. Views: 'S' one service, 'D' one device, 'A' albums
 * only, 'M' all services. Values are XML-escaped. */
void zefsdesc__begin(char view, const char *dev, const char *svc);
void zefsdesc__addService(const char *dev, const char *svc, const char *name);
void zefsdesc__removeService(const char *dev, const char *svc);
std::string zefsdesc__copy();
int zefsdesc__length();

#endif
