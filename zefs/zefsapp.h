/* The file-system core of the drive (log tag "ZEFSAP"): one ZeFSApp per
 * mount presents the user's storage as a tree of numbered nodes (1 the
 * root, 2 "Team Folders" of the all-services view, 3 the marker file
 * ".QuillboxDrive", 64 and up for services, albums, files and folders),
 * with the caches that answer repeated name queries (the node table, the
 * file index, the name cache NCACHE and the file-record cache FLRU), the
 * tables of open files and directories addressed by 64-bit handles, and the
 * background thread "ZEFSBG" that keeps the service and album folders
 * current and reports new services to the registered event sinks.
 *
 * Threads: every IZeFSApp operation may be called from many threads at
 * once. The app lock ("zefsapp", recursive) guards the tables, the
 * caches, the sink list and the refresh state; service calls are made
 * without it. The count lock ("zefsapp counts") guards the open counts and
 * reader/writer locks of the nodes; it is taken after the app lock. Event
 * sinks are called without any lock held. The session token is never
 * logged. */
#ifndef ZEFS_ZEFSAPP_H
#define ZEFS_ZEFSAPP_H

#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/brthread.h"
#include "core/voproperties.h"
#include "net/vohttpconnpool.h"
#include "vfs/vovfs_rpc.h"
#include "vfs/vovfs_rpcsi.h"
#include "zefs/zefsnode.h"
#include "zefs/zefsopenfile.h"
#include "zefs/zefstable.h"

#define ZEFSAPP_EVENT_SERVICE_ADDED 1
#define ZEFSAPP_EVENT_SERVICE_REMOVED 2
#define ZEFSAPP_EVENT_USER 4

/* Refresh timing (monotonic ms). */
#define ZEFS_REFRESH_PERIOD_MS 180000
#define ZEFS_REFRESH_ONDEMAND_MS 60000
#define ZEFS_NCACHE_TTL_MS 60000
#define ZEFS_LISTING_FRESH_MS 30000
/* Names of one folder that the name cache cannot answer, asked about
 * within ZEFS_MISS_RUN_GAP_MS of each other, are a run: at the
 * ZEFS_MISS_RUN-th, the folder is listed (ZeFSApp::runListing) and the
 * name cache answers the names it gave for ZEFS_NCACHE_TTL_MS, instead of
 * a look-up per name; no other run listing of the folder comes in that
 * time. Such a listing proves no name absent (a name it did not give is
 * still asked about: another client may have made it since), and it stops
 * after ZEFS_MISS_LIST_MAX children.
 *
 * The first name of a run is looked up alone, and once it is answered the
 * listing's first pages are asked for (an early listing, see
 * ZeFSApp::beginEarlyListing) over spare kept connections: they travel
 * while the caller uses that name, so the next name of the run finds them
 * arrived. A single name
 * asked about costs its own look-up only (those pages are never waited
 * for), at most ZEFS_EARLY_LISTINGS_MAX folders have such pages kept, and
 * pages not used within ZEFS_MISS_RUN_GAP_MS are dropped. */
#define ZEFS_MISS_RUN 2
#define ZEFS_EARLY_LISTINGS_MAX 4
/* The pages an early listing asks for (those of VOVFSRPC_ITER_WHOLE); it
 * is begun only while the connection pool keeps one more connection idle
 * than that, for the caller's own next request. */
#define ZEFS_EARLY_PAGES 2
#define ZEFS_MISS_RUN_GAP_MS 2000
#define ZEFS_MISS_LIST_MAX 5000
/* The most times a replacing move tries to put its set-aside target back
 * or to delete it, and the core asks the service whether a change of
 * unknown outcome (a step, a create, a move, a resize) was made. */
#define ZEFS_SETTLE_TRIES 3
/* The most set-aside targets of replacing moves whose delete (the move
 * made) or return (the move failed) is still owed (see
 * ZeFSApp::settleAsides); past it, such a target stays under its set-aside
 * name, logged. */
#define ZEFS_ASIDES_MAX 64
/* The most requests between two tries of an owed delete: after k failed
 * tries the next waits 2^k requests, up to this. */
#define ZEFS_ASIDE_GAP_MAX 1024
/* The file cache (FLRU) and the nodes and names that come with its records
 * are bounded in bytes: "nodecachemb" MiB (ZEFS_DEFAULT_CACHE_MB when unset
 * or below 1, at most ZEFS_MAX_CACHE_MB), each cached entry charged
 * ZEFS_CACHE_ENTRY_COST bytes: what a listed file costs the drive process
 * in resident memory (its record, its node, its file-index and name-cache
 * entries, libfuse's node and the listing's bookkeeping), measured as
 * 730-750 bytes a file: the process's peak after listing a folder of
 * 100,000 entries, less its peak before. The charge keeps a margin for
 * longer names and ids than those of that measure (each text is held in
 * the record and each id in the node, on the heap past 15 bytes). The
 * setting "nodecachesize", set (1 or more), bounds the entries to that
 * number instead; with both set, the smaller bound holds. */
#define ZEFS_DEFAULT_CACHE_MB 256
#define ZEFS_MAX_CACHE_MB 1048576
#define ZEFS_CACHE_ENTRY_COST 1000
/* Where the file cache keeps the records of service and album folders,
 * never evicted (no node has the id 0). */
#define ZEFS_FLRU_SERVICES 0
/* The longest wait for the service in the calls and transfers the core
 * makes (its pool's read and write time-out, ms): the service's next bytes,
 * or room to send, must come within it, else the call fails with
 * BRERR_TIMEDOUT and the file request that needed it fails (EIO on the
 * drive). A transfer that keeps moving is never cut. The setting
 * "svctimeout" (ms) replaces it; it is read when the pool is made. */
#define ZEFS_SERVICE_TIMEOUT_MS 30000

struct IZeFSAppEventSink : IVoObj {
    virtual int notifyZeFSAppEvent(int event, unsigned edatatype, void *edata) = 0;
};

/* The 64-byte record of statfs. */
struct ZeFSStatFS {
    uint8_t volumeId[16];
    uint8_t typeTag[8];
    uint32_t blockSize;
    uint32_t nameLength;
    uint64_t blocks;
    uint64_t freeBlocks;
    uint64_t files;
    uint64_t freeFiles;
};

struct IZeFSApp : IVoObj {
    virtual IZeFSNode *nodeByPath(const char *path) = 0;
    virtual IZeFSNode *getRootNode() = 0;
    virtual IZeFSNode *getNodeById(uint64_t id) = 0;
    virtual IZeFSNode *lookupChild(IZeFSNode *parent, const char *name) = 0;
    virtual IZeFSNode *lookupChildById(uint64_t parentId, const char *name) = 0;
    virtual IZeFSNode *createNode(IZeFSNode *parent, const char *name, int dir) = 0;
    virtual int renameNode(IZeFSNode *node, const char *name) = 0;
    virtual int moveNode(IZeFSNode *node, IZeFSNode *newParent, const char *newName,
                         int replace) = 0;
    virtual int deleteNode(IZeFSNode *node) = 0;
    virtual int statfs(ZeFSStatFS *out) = 0;
    virtual IZeFSOpenFile *openFile(IZeFSNode *node, unsigned mode) = 0;
    virtual IZeFSOpenFile *getOpenFile(uint64_t handle) = 0;
    virtual int closeFile(uint64_t handle) = 0;
    virtual IZeFSOpenDirectory *openDirectory(IZeFSNode *node) = 0;
    virtual IZeFSOpenDirectory *getOpenDirectory(uint64_t handle) = 0;
    virtual int closeDirectory(uint64_t handle) = 0;
    virtual int shutdown() = 0;
    virtual int start() = 0;
    virtual int addEventSink(IZeFSAppEventSink *sink) = 0;
    virtual int removeEventSink(IZeFSAppEventSink *sink) = 0;
    virtual const char *getValtoken() = 0;
    /* createNode with the reason of a refusal: 0 and *out (one reference),
     * or the failure as the service gave it: BRERR_NAMETOOLONG,
     * BRERR_NOSPACE, BRERR_INVAL for a name it refuses, BRERR_NOTAUTH for
     * a read-only album or a parent outside any service. */
    virtual int tryCreateNode(IZeFSNode *parent, const char *name, int dir, IZeFSNode **out) = 0;
    /* openFile with the reason of a failure: 0 and *out (one reference,
     * the handle registered), or the failure as IZeFSNode::openFile gives
     * it (the service's, when the file's record or stream could not be
     * had or a truncating open could not empty the file). */
    virtual int tryOpenFile(IZeFSNode *node, unsigned mode, IZeFSOpenFile **out) = 0;
    /* nodeByPath and lookupChild telling their outcome: 0 and *out (one
     * reference); BRERR_NOENT when the name (or a folder on the way) does
     * not exist, as the service, a recent listing or the name cache says;
     * another negative code when the service could not be asked or gave no
     * answer (BRERR_TIMEDOUT, BRERR_INTR, BRERR_FAULT ...), in which case
     * nothing is remembered about the name. */
    virtual int resolvePath(const char *path, IZeFSNode **out) = 0;
    virtual int findChild(IZeFSNode *parent, const char *name, IZeFSNode **out) = 0;
};

/* Process-wide set-up. The skip text lists device ids whose services are
 * never shown. */
int zefsapp__init(const char *skipDevices, int skipLocal);
int zefsapp__exit(void);
int zefsapp__initWithProperties(VoProperties *props, IVoHTTPConnPool *pool);
int zefsapp__exitWithProperties(void);

int zefsapp__create(const char *token, const char *email, IZeFSApp **out, const char *password,
                    const char *deviceId, const char *serviceId, int sharesOnly,
                    IZeFSAppEventSink *sink);
int zefsapp__createMultiService(IZeFSApp **out, const char *token, IZeFSAppEventSink *sink);
int zefsapp__createForService(IZeFSApp **out, const char *token, const char *dev,
                              const char *svc);
int zefsapp__createForDevice(IZeFSApp **out, const char *token, const char *dev);
int zefsapp__createJustShares(IZeFSApp **out, const char *token);
int zefsapp__loginMultiService(IZeFSApp **out, const char *email, const char *password,
                               IZeFSAppEventSink *sink);
int zefsapp__loginForService(IZeFSApp **out, const char *email, const char *password,
                             const char *dev, const char *svc);
int zefsapp__loginJustShares(IZeFSApp **out, const char *email, const char *password);

/* AES-128 ECB over zero-padded blocks, Base64 text; the key is the
 * property "zefscipherkey" (32 hexadecimal digits), else the built-in one.
 * The output's length, or a negative code. */
int zefsapp__encryptString(const char *in, char *out, int size);
int zefsapp__decryptString(const char *in, char *out, int size);

/* 1 when the node and the folder hold files of two different services, so
 * that a move between them can only be a copy and a delete; 0 otherwise,
 * also for the core's static folders and for a service's own folder, which
 * no move takes. */
int zefsapp__otherService(IZeFSNode *node, IZeFSNode *folder);

/* 1 when a failed service call may have been done all the same: every
 * failure but the refusals that change nothing (BRERR_NOSPACE,
 * BRERR_NAMETOOLONG, BRERR_EXISTS, BRERR_NOTAUTH, BRERR_READONLY,
 * BRERR_INVAL, BRERR_NOTEMPTY, BRERR_UNSUPPORTED, BRERR_NOMEM). A reply
 * lost after the service did the change, a time-out or a service error
 * leave the outcome unknown: the caches then learn the service's state
 * again, and the failure is still reported. */
int zefsapp__outcomeUnknown(int rc);

/* Process-wide values for the core's own units. The API URL is the secure
 * address ("svcurlsecure", else "svcurl" on https and port 443:
 * core/vosecureurl.h), as every call of the core carries the token; the
 * file URL ("svcfileurl", else derived from it) is on TLS too. */
const std::string &zefsapp__apiURL();
const std::string &zefsapp__fileURL();
IVoHTTPConnPool *zefsapp__pool();
const std::string &zefsapp__skipList();
int zefsapp__skipLocal();
std::string zefsapp__setting(const char *name, const char *def);

/* NCACHE: the names of a folder's children, in a flat table of the
 * folder's own, each found by the keyed hash (brhash__keyed) of the name
 * folded to lower case byte by byte in ASCII as names compare
 * (strcasecmp). A table of the folder's own lets a folder's entries go at
 * once, and costs about 50 bytes an entry (a tree node would take 96). A
 * hash proves nothing by itself: a child's entry holds when the child's
 * name, as it reads now, is the name asked for. One entry a hash: a name
 * whose hash meets an entry of another name replaces it (see ncacheAdd).
 *
 * The names found missing are few (ZEFS_NCACHE_MISSING_MAX) and keep
 * their text: they are kept apart, by ZeFSNCKey (the folder, the name's
 * first ZEFS_NCACHE_HEAD bytes, its hash), so that a folder's range of
 * them can go at once. */
#define ZEFS_NCACHE_HEAD 16
struct ZeFSNCKey {
    uint64_t parent;
    uint64_t head[ZEFS_NCACHE_HEAD / 8]; /* big-endian: ordered as the bytes */
    uint64_t hash;
    bool operator<(const ZeFSNCKey &o) const
    {
        if (parent != o.parent)
            return parent < o.parent;
        for (int i = 0; i < ZEFS_NCACHE_HEAD / 8; i++)
            if (head[i] != o.head[i])
                return head[i] < o.head[i];
        return hash < o.hash;
    }
    bool operator==(const ZeFSNCKey &o) const { return !(*this < o) && !(o < *this); }
};
/* A name of a child. */
struct ZeFSNCEntry {
    uint64_t hash; /* of the name, as ZeFSNCKey::hash */
    uint64_t child;
    int64_t added; /* 0: permanent */
    int64_t used;
};
struct ZeFSNCByHash {
    using Key = uint64_t;
    /* The hash is keyed: its low bits are no peer's choice. */
    static size_t hash(const uint64_t &h) { return (size_t)h; }
    static uint64_t keyOf(const ZeFSNCEntry &e) { return e.hash; }
    /* Most folders hold a few names. */
    static constexpr size_t kMinPlaces = 8;
};
using ZeFSNCFolder = ZeFSTable<ZeFSNCEntry, ZeFSNCByHash>;
/* A name the service said does not exist, with its text. It expires
 * ZEFS_NCACHE_TTL_MS after it was found, however often it answers. */
struct ZeFSNCMissing {
    std::string name;
    int64_t added; /* 0: permanent */
};
/* Most missing names kept: a program asking about ever new names that do
 * not exist makes the oldest go, not the process grow. */
#define ZEFS_NCACHE_MISSING_MAX 4096

/* How ZeFSApp::ncacheFind treats what it finds. */
enum ZeFSNCacheFlags {
    ZEFS_NCACHE_DROP_NEGATIVE = 1, /* a kept "no such name" is dropped, not answered */
    ZEFS_NCACHE_FORGET = 2,        /* the entry found is removed; its node is still answered */
    ZEFS_NCACHE_TOUCH = 4,         /* nothing expires; the entry found counts as used now */
};

/* What ZeFSApp::updateFileLRU does with a node's record. */
enum ZeFSFlruMode {
    ZEFS_FLRU_PUT = 0,    /* kept when none is; a kept one only counts as used now */
    ZEFS_FLRU_UPDATE = 1, /* as PUT, and a kept other record takes the given one's times */
    ZEFS_FLRU_REMOVE = 2, /* the kept record goes (the record argument is not used) */
};

class ZeFSApp final : public IZeFSApp {
public:
    /* Made by vo__make in zefsapp__create, after the sign-in: init makes
     * the locks and the view's fixed nodes (a device view asks the service
     * for the device's name). 0, or a lock's failure or BRERR_NOMEM, and
     * then no node is left referencing the app. */
    ZeFSApp();
    int init(const char *token, const char *dev, const char *svc, int sharesOnly,
             IZeFSAppEventSink *sink);
    int upref() override { return refs_.up(); }
    int dnref() override;
    int getifc(unsigned iid, void **out) override;

    IZeFSNode *nodeByPath(const char *path) override;
    IZeFSNode *getRootNode() override { return getNodeById(ZEFS_ID_ROOT); }
    IZeFSNode *getNodeById(uint64_t id) override;
    IZeFSNode *lookupChild(IZeFSNode *parent, const char *name) override;
    IZeFSNode *lookupChildById(uint64_t parentId, const char *name) override;
    IZeFSNode *createNode(IZeFSNode *parent, const char *name, int dir) override;
    int tryCreateNode(IZeFSNode *parent, const char *name, int dir, IZeFSNode **out) override;
    int renameNode(IZeFSNode *node, const char *name) override
    {
        return moveNode(node, nullptr, name, 0);
    }
    int moveNode(IZeFSNode *node, IZeFSNode *newParent, const char *newName,
                 int replace) override;
    int deleteNode(IZeFSNode *node) override;
    int statfs(ZeFSStatFS *out) override;
    IZeFSOpenFile *openFile(IZeFSNode *node, unsigned mode) override;
    int tryOpenFile(IZeFSNode *node, unsigned mode, IZeFSOpenFile **out) override;
    IZeFSOpenFile *getOpenFile(uint64_t handle) override;
    int closeFile(uint64_t handle) override;
    IZeFSOpenDirectory *openDirectory(IZeFSNode *node) override;
    IZeFSOpenDirectory *getOpenDirectory(uint64_t handle) override;
    int closeDirectory(uint64_t handle) override;
    int shutdown() override;
    int start() override;
    int addEventSink(IZeFSAppEventSink *sink) override;
    int removeEventSink(IZeFSAppEventSink *sink) override;
    const char *getValtoken() override { return token_.c_str(); }
    int resolvePath(const char *path, IZeFSNode **out) override;
    int findChild(IZeFSNode *parent, const char *name, IZeFSNode **out) override;

    /* Further operations. */
    IZeFSNode *getParentOrServiceNode(IZeFSNode *node);
    int dropOpenFile(uint64_t handle);

    /* For the nodes and open objects. */
    brmutex_s *appLock() { return lock_; }
    brmutex_s *countLock() { return countLock_; }
    int64_t creationTime() const { return ctime_; }
    uint64_t nextHandle();
    ZeFSNode *nodeRef(uint64_t id);
    /* The app's open files of the node, each referenced, by handle. */
    std::vector<VoRef<ZeFSOpenFile>> openFilesOf(ZeFSNode *node);
    /* Marks every open file of the node but `except` for reopening. */
    void markReopen(ZeFSNode *node, ZeFSOpenFile *except);
    int dispatchEvent(int event, unsigned type, void *data);

    /* Caches (caller holds the app lock unless noted). */
    /* Finds the name's entry under `parent`: 1 and its node (referenced, when
     * `out`), BRERR_UNSPECIFIED for a kept "no such name", 0 for nothing kept.
     * `flags` are ZeFSNCacheFlags. Takes the app lock itself. */
    int ncacheFind(uint64_t parent, const char *name, ZeFSNode **out, int64_t now, int flags);
    int ncacheAdd(uint64_t parent, const char *name, uint64_t child, int64_t now);
    void ncacheRemoveChildren(uint64_t id);
    /* `mode` is a ZeFSFlruMode. */
    void updateFileLRU(ZeFSNode *node, IVoMetadataFile *file, int mode);
    /* Take the app lock themselves; the service call runs without it. */
    IVoMetadataFile *getNodeMetadata(ZeFSNode *node);
    IVoMetadataFile *peekNodeMetadata(ZeFSNode *node);
    /* The node of a service file, made when the file index has none: 0 and
     * *out (one reference; out may be NULL), or BRERR_NOMEM with *out NULL. */
    int nodeForFile(ZeFSNode **out, IVoMetadataFile *file, uint64_t parent, int64_t now,
                    ZeFSNodeService *svc);
    int registerNode(ZeFSNode *node, uint64_t parent, int64_t now);
    ZeFSNode *lookupChildCore(uint64_t parentId, ZeFSNode *parent, const char *name);
    /* While the folder's last complete listing is fresh (the listing rule
     * of ZeFSNode), the children it gave as the drive's own changes since
     * left them: true and their ids. A child may have gone or moved to
     * another folder since without the listing knowing: whoever hands the
     * ids out checks each node's parent then (ZeFSOpenDirectoryStatic).
     * False when the listing is not fresh or kept no children; the folder
     * is then listed again. Takes the app lock. */
    bool freshChildren(ZeFSNode *folder, std::vector<uint64_t> *out);
    /* After a call of unknown outcome on the node's record (a resize, a
     * time): the record as the service has it now; its size and times go
     * into the cached record, or, when it cannot be had, the cached one
     * leaves the cache so that the next use asks: 0 when refreshed, else
     * the failure. Takes the app lock itself; the service call runs
     * without it. */
    int refreshRecord(ZeFSNode *node);
    /* After a call of unknown outcome that may have made, moved or removed
     * `name` in the folder: the name cache's entries for it and the
     * folder's listing go, so that the next lookup asks the service. Takes
     * the app lock. */
    void forgetName(uint64_t folder, const char *name);
    /* After a create of unknown outcome in folder p (record pf): true and
     * *out (referenced) when the service holds the name as the kind asked
     * for, the create's doing; false otherwise, the name forgotten when
     * the service could not say. Makes a service call: never under the
     * app lock. */
    bool createdAnyway(ZeFSNode *p, IVoMetadataFile *pf, const char *name, int dir,
                       IVoMetadataFile **out);
    /* Counts a name of folder p that the name cache could not answer into
     * the folder's run of such names; when the run has come to
     * ZEFS_MISS_RUN, lists the folder through to its end, so that the
     * name cache answers the names it gave: true when it did. False, with
     * nothing listed, for a short run, while another thread lists the
     * folder for its run, or within ZEFS_NCACHE_TTL_MS of the last run
     * listing; false too when this listing fails or proves too long
     * (logged; the names are then asked about as before). Makes service
     * calls: never under the app lock. */
    bool runListing(ZeFSNode *p, int64_t now, bool *first);
    /* After the look-up of the first name of a run (runListing's *first)
     * was answered: asks for the first pages of folder p's listing, kept
     * for the run's next name, unless the folder's record is not at hand
     * (fetching it would cost a round trip of its own) or a run listing
     * of it is under way or recent. Starts service calls on threads of
     * their own and waits for none; never under the app lock. */
    void beginEarlyListing(ZeFSNode *p);
    /* The early listing of folder p begun within ZEFS_MISS_RUN_GAP_MS and
     * since which the drive changed none of p's children (its listing
     * epoch stands: pages asked before a create, delete or move would
     * bring back what it changed), taken out; NULL when there is none.
     * Other listings of p, and all older than that, go to `gone`, to be
     * dropped once the app lock is released (dropping waits for their
     * calls). Under the app lock. */
    IVoIter *takeEarlyListing(ZeFSNode *p, int64_t now, int64_t *mtime,
                              std::vector<VoRef<IVoIter>> *gone);
    /* The child lookup with its outcome, as findChild. */
    int findChildCore(uint64_t parentId, ZeFSNode *parent, const char *name, ZeFSNode **out);
    size_t ncacheSize();
    size_t flruSize();
    /* The file cache's charge (entries times ZEFS_CACHE_ENTRY_COST) and
     * its bound in entries; under the app lock or taking it. */
    size_t flruBytes();
    size_t flruLimit();
    /* A folder being listed is pinned: its entries are never evicted for
     * another folder's sake, while folders are evicted whole, least
     * recently used first (see flruTrim). Each pin is undone once;
     * unpinning trims the cache back to its bound. Take the app lock. */
    void pinFolder(uint64_t folder);
    void unpinFolder(uint64_t folder);

    /* Refresh (ZEFSBG). */
    int onUpdateServicesTimer();
    int refreshServices();
    int syncServices(std::vector<VoRef<IVoMap>> &list);
    bool acceptService(IVoMap *rec);
    int addService(IVoMap *rec);
    int updateService(IVoMap *rec, ZeFSNodeService *folder);
    int refreshDirectService();
    int refreshAlbums(uint64_t parentId);
    int syncAlbums(std::vector<VoRef<IVoMap>> &list, uint64_t parentId);
    int addAlbum(IVoMap *rec, ZeFSNodeStatic *parent);
    void updateStatfs();
    /* Completed refreshes, and a bounded wait for one beyond `seen`. */
    uint64_t refreshCount();
    int waitRefresh(uint64_t seen, int ms);
    /* Whether a refresh timer is pending, and its due tick. */
    int64_t timerDue();
    /* Asks the work thread to refresh at its next pass (a running refresh
     * is not repeated). 0; BRERR_BADSTATE when the thread does not run. */
    int refreshSoon();

private:
    ~ZeFSApp();
    static void *workThread(void *arg);
    void workLoop();
    void armTimerLocked(int64_t delay);
    void waitRefreshLocked(uint64_t seen);
    int makeTree(const char *dev, const char *svc);
    void removeFolder(ZeFSNodeStatic *parent, ZeFSNode *child, bool service);
    int addAlbumNode(ZeFSNodeStatic *parent, IVoVFS *fs, const std::string &aid,
                     const std::string &name, ZeFSVFSRPCAlbumInfo *info, IVoMetadataFile *rootFile);
    int serviceMove(ZeFSNode *n, ZeFSNode *np, const char *name);
    bool movedAnyway(ZeFSNode *n, IVoMetadataFile *f, ZeFSNode *np, const char *name,
                     IVoMetadataFile **moved);
    int replaceNode(ZeFSNode *n, ZeFSNode *np, const char *name, ZeFSNode *t);
    bool hasName(ZeFSNode *n, uint64_t folder, const char *name);
    int restoreName(ZeFSNode *t, const char *name, const char *aside);
    int returnAside(ZeFSNode *t, const char *name, const char *aside);
    void owe(ZeFSNode *t, bool dir, const char *name, const char *aside);
    void dropAside(ZeFSNode *t, bool dir, const char *name, const char *aside);
    int deleteAside(ZeFSNode *t, bool dir, const char *aside, bool ask);
    int emptyFolder(ZeFSNode *d);
    void settleAsides(bool last);
    int askHolds(ZeFSNode *folder, const char *name, ZeFSNode *n);
    bool noteDeleted(ZeFSNode *n, bool dir);
    void reportRemoved(const std::string &dev, const std::string &sid, const std::string &name);
    std::string serviceBaseName(IVoMap *rec);
    void flruRemoveCallback(ZeFSNode *node, VoRef<IVoMetadataFile> file, bool evicted);
    /* The node's record counts as used now: first of its folder (the
     * node's parent, which it follows when the node moved), and its folder
     * first of the folders. */
    void flruTouch(ZeFSNode *node, uint64_t folder);
    /* The folder a node's record is kept under: its parent, or
     * ZEFS_FLRU_SERVICES for a service or album folder. */
    uint64_t flruFolderOf(ZeFSNode *node);
    /* Evicts until the charge is within the bound: whole folders, least
     * recently used first, but neither a pinned one nor `keep` (the folder
     * an entry was just put in); then, when `keep` alone is over the bound
     * and not pinned, its least recently used entries but the newest. */
    void flruTrim(uint64_t keep);
    void flruEvict(ZeFSNode *node);
    void flruEvictFolder(uint64_t folder);
    /* The node's record taken out of the cache (the node keeps none). */
    VoRef<IVoMetadataFile> flruTake(ZeFSNode *node);
    /* Drops from the node table and file index a node whose record left
     * the cache, when nothing but the table holds it and it is neither a
     * service nor a static node nor a folder with cached children: the
     * memory of the evicted entry goes with it. A later use makes a new
     * node. */
    void dropUnusedNode(ZeFSNode *node);
    /* NCACHE's halves (app lock held): the kept missing name `name` under
     * `key` as ncacheFind answers it (BRERR_UNSPECIFIED, or 0 when none is
     * kept or it went: expired, or dropped by ZEFS_NCACHE_DROP_NEGATIVE);
     * a missing name kept, the expired and then the oldest making room past
     * ZEFS_NCACHE_MISSING_MAX; and the name a child reads now, by which its
     * entries are told apart (false when it has none to read: a service
     * file whose record left FLRU). */
    int ncacheFindMissing(const ZeFSNCKey &key, const char *name, int64_t now, int flags);
    /* A child's name entry of `folder`'s table (an answer of its find)
     * taken out, and the table with its last entry. */
    void ncacheErase(std::unordered_map<uint64_t, ZeFSNCFolder>::iterator folder,
                     ZeFSNCEntry *at);
    void ncacheKeepMissing(const ZeFSNCKey &key, const char *name, int64_t now);
    bool ncacheNameOf(ZeFSNode *node, std::string *out);
    /* The key as the text of a log line at `level`: built only when that
     * level is logged (the cache's lines come at every look-up). */
    std::string keyText(const ZeFSFileKey &k, int level);
    /* The file index (index_): the node of a key, or NULL; a node put in
     * (in place of another of its key); a node taken out, when it is the
     * one indexed under its key. A node's key changes only while it is
     * out. Under the app lock. */
    ZeFSNode *indexFind(const ZeFSFileKey &key);
    void indexPut(ZeFSNode *n);
    void indexDrop(ZeFSNode *n);

    VoRefCount refs_;
    brmutex_s *lock_ = nullptr;
    brmutex_s *countLock_ = nullptr;
    brcond_s *refreshCond_ = nullptr;
    int64_t ctime_;
    std::string token_;
    VoVFSCredentials cred_;
    uint64_t nextId_ = 63;
    uint64_t nextHandle_ = 63;
    VoRef<ZeFSNodeService> direct_;
    VoRef<ZeFSNodeStatic> root_;
    int sharesOnly_;
    std::string deviceId_;
    ZeFSStatFS stat_;
    /* The file cache's bound in entries (see ZEFS_CACHE_ENTRY_COST). */
    size_t cacheSize_ = 0;
    /* Every node by id, each entry holding one reference. A node-based
     * table with the ids as their own hash: a listing looks its children
     * up in the order they were made, which then walks the buckets and the
     * entries in the order they lie in memory (a flat table spreading the
     * ids made a warm listing of 100,000 entries take 0.52 s, not 0.45). */
    std::unordered_map<uint64_t, VoRef<ZeFSNode>> nodes_;
    /* The nodes by file key, each found by the key it holds. */
    static const ZeFSFileKey &nodeKey(ZeFSNode *const &n) { return n->key(); }
    using NodeByKey = ZeFSByKey<ZeFSNode *, nodeKey>;
    ZeFSTable<ZeFSNode *, NodeByKey> index_;
    /* NCACHE's names of children, by folder; a folder without any has no
     * table. ncacheCount_ counts them all. */
    std::unordered_map<uint64_t, ZeFSNCFolder> ncache_;
    size_t ncacheCount_ = 0;
    std::multimap<ZeFSNCKey, ZeFSNCMissing> ncacheMissing_;
    /* FLRU: the records by folder (the node's parent id), each folder's
     * most recently used first, the folders most recently used first;
     * each record is held by its node (ZeFSNode::cached), linked into its
     * folder's list. */
    struct FlruFolder {
        ZeFSNode *newest = nullptr, *oldest = nullptr;
        size_t count = 0;
        int pins = 0;
        std::list<uint64_t>::iterator lru;
    };
    std::unordered_map<uint64_t, FlruFolder> flruFolders_;
    std::list<uint64_t> flruLru_;
    size_t flruCount_ = 0;
    FlruFolder &flruFolder(uint64_t folder);
    void flruForgetFolder(uint64_t folder); /* an empty, unpinned folder's record */
    /* A node put first in a folder's list, and taken out of it. */
    static void flruLink(FlruFolder &f, ZeFSNode *n);
    static void flruUnlink(FlruFolder &f, ZeFSNode *n);
    /* Open files and directories by handle, each entry holding one reference. */
    std::unordered_map<uint64_t, VoRef<ZeFSOpenFile>> openFiles_;
    std::unordered_map<uint64_t, VoRef<IZeFSOpenDirectory>> openDirs_;
    std::vector<VoRef<IZeFSAppEventSink>> sinks_;
    VoRef<IVoVFSRPCSvcInfoCache> siCache_;
    int unnamed_ = 0;
    /* Early listings (beginEarlyListing), oldest first, at most
     * ZEFS_EARLY_LISTINGS_MAX; under the app lock. An iterator holds no
     * reference on the app or its nodes. */
    struct EarlyListing {
        uint64_t folder;
        uint64_t epoch; /* the folder's listing epoch before its pages were asked */
        int64_t begun;
        int64_t mtime;
        VoRef<IVoIter> it;
    };
    std::vector<EarlyListing> early_;
    /* Work thread and refresh state, under the app lock. */
    brthread_s *thread_ = nullptr;
    bool quit_ = false;
    int64_t due_ = 0; /* pending timer's tick; 0: none */
    int64_t lastRefresh_ = 0;
    uint64_t refreshes_ = 0;
    bool refreshing_ = false;
    brcond_s *wake_ = nullptr;
    /* Set-aside targets of replacing moves whose last step failed, tried
     * again by settleAsides: the delete of a made move's target, or (name
     * set) the return of a failed move's target to `name`. Under the app
     * lock, at most ZEFS_ASIDES_MAX. */
    struct OwedDrop {
        VoRef<ZeFSNode> node;
        bool dir;
        std::string aside;
        unsigned fails;
        uint64_t due; /* the request count from which it is tried again */
        std::string name;
    };
    std::vector<OwedDrop> owed_;
    uint64_t requests_ = 0; /* resolvePath calls, the owed deletes' clock */
    bool settling_ = false; /* a thread is trying the owed deletes */
};

#endif
