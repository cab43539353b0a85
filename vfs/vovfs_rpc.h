/* The first-generation file system over the service API for one device and
 * one storage service (log tag "VFSRPC"): lookups, listings, creations,
 * moves, deletions and attribute changes become service operations through
 * a new call object each (VoRPCGeneric), file contents become HTTP streams
 * (vovfs_rpcstream). Its file records are VoVFSRPCMetadata (vovfs_rpcfile).
 *
 * Which endpoint an operation uses: the "apiurl" of the file's service in
 * the service-info cache, else the file system's API URL. A shared album
 * without write permission refuses every write with BRERR_NOTAUTH before any traffic.
 * Service faults become codes as the operations below say; others answer
 * the call object's code (BRERR_FAULT for a fault).
 *
 * Threads: one file system serves many threads at once (the drive's
 * workers): each operation uses its own call object over the shared pool;
 * only the open-stream lists of its records need the stream lock
 * ("vovfs_rpc:1273"). The URLs may be replaced by setURLs while operations
 * run: they are swapped under the URL lock and each operation takes its own
 * reference. The session token and passwords are never logged. */
#ifndef VFS_VOVFS_RPC_H
#define VFS_VOVFS_RPC_H

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <string>

#include "core/brthread.h"
#include "core/vourl.h"
#include "net/vohttpconnpool.h"
#include "net/vorpcgeneric.h"
#include "vfs/vovfs_rpcfile.h"
#include "vfs/vovfs_rpcsi.h"
#include "vfs/vovfsgeneric.h"

/* Interface of the albums shared with the user. */
struct IVoVFSRPCAlbumInfo : IVoObj {
    virtual int isWritable() = 0;
};

struct IVoVFSRPC : IVoObj {
    virtual const char *getDeviceID() = 0;
    virtual const char *getServiceID() = 0;
    /* Replaces each URL (NULL: kept) that differs from the stored one: 0
     * when one changed, else BRERR_HANDLED. */
    virtual int setURLs(IVoURL *api, IVoURL *files) = 0;
    /* A new record of this file system from a service "file" record; BRERR_INVAL
     * without "fileid". */
    virtual int makeMetadata(IVoMap *rec, IVoMetadataFile **out) = 0;
    /* The lookup of `lookup` told apart by what it learnt: 0 and the file
     * (referenced); BRERR_NOENT when the service says that no file of that
     * name is there (faults 804 and 809, or a reply without a file record);
     * any other negative code when the service could not be asked or gave
     * no answer about the name: the call's code (a transport code such as
     * BRERR_TIMEDOUT, BRERR_FAULT for another fault or a bad HTTP status). */
    virtual int findName(IVoMetadataFile *parent, const char *name, IVoMetadataFile **out) = 0;
};

/* Sign-in: kind 1 the session token (first), kind 2 e-mail and password. */
struct VoVFSCredentials {
    int kind;
    const char *first;
    const char *second;
};
#define VOVFS_CRED_TOKEN 1
#define VOVFS_CRED_PASSWORD 2

/* Flags. */
#define VOVFS_CREATE_NOTOUCH 0x10000000 /* createFile leaves the parent's time */
#define VOVFS_DELETE_RECURSE 0x1000000
#define VOVFS_COMMIT_FORCE 0x20000000

/* Service version state. */
#define VOVFSRPC_VERSION_UNREAD -1
#define VOVFSRPC_VERSION_READ 0
#define VOVFSRPC_VERSION_OLD 1

/* The built-in service API URL. */
#define VOVFSRPC_DEFAULT_APIURL "https://svc.quillbox.com/svc/api"

class VoVFSRPC final : public VoVFSGeneric, public IVoVFSRPC {
public:
    /* Made by the factories (vo__make): init takes the references, the
     * locks and the root record (fetched with "getFile" when rootRecord is
     * NULL; a failed fetch leaves a root with only its id). 0, BRERR_INVAL
     * without a pool, BRERR_NOMEM. */
    VoVFSRPC() : VoVFSGeneric(nullptr) {}
    int init(IVoVFSRPCSvcInfoCache *cache, IVoMap *rootRecord, IVoURL *api, IVoURL *files,
             IVoHTTPConnPool *pool, const char *token, const char *deviceID,
             const char *serviceID, IVoVFSRPCAlbumInfo *album, int clientType);
    int upref() override { return refs_.up(); }
    int dnref() override;
    int getifc(unsigned iid, void **out) override;

    /* IVoVFS */
    const char *getID() override { return serviceID_.c_str(); }
    int lookup(VoVFSLookupRequest *req) override;
    int getFileByID(void *reserved, const char *id, int flags, IVoMetadataFile **out) override;
    int createFile(void *reserved, IVoMetadataFile *parent, const char *name, int type,
                   int flags, IVoMap *props, IVoMetadataFile **out) override;
    /* The file's deleteMetadata; success makes now the parent's (or the
     * root's) modified time. */
    int deleteFile(void *reserved, IVoMetadataFile *parent, IVoMetadataFile *file,
                   int flags) override;
    int reserved14() override { return BRERR_UNSUPPORTED; }
    int moveFile(void *reserved, IVoMetadataFile *file, IVoMetadataFile *newParent,
                 const char *newName, int flags, IVoMetadataFile **out) override;
    int openFileStream(IVoMetadataFile *file, unsigned openFlags, IVoStream **out) override;
    int statFS(VoVFSStatFS *out) override;
    int reserved18() override { return 0; }

    /* IVoVFSRPC */
    const char *getDeviceID() override { return deviceID_.c_str(); }
    const char *getServiceID() override { return serviceID_.c_str(); }
    int setURLs(IVoURL *api, IVoURL *files) override;
    int makeMetadata(IVoMap *rec, IVoMetadataFile **out) override;
    int findName(IVoMetadataFile *parent, const char *name, IVoMetadataFile **out) override;

    ~VoVFSRPC();

    /* For the records and streams of this file system. */
    /* A call object for the file's service (NULL ids: this file system's):
     * 0, or BRERR_NOTAUTH when none can be made. */
    int newCall(const char *deviceID, const char *serviceID, VoRPCGeneric **out);
    /* 0, or BRERR_NOTAUTH (logged) for an album that is not writable. */
    int checkWritable();
    const char *token() const { return token_.c_str(); }
    IVoHTTPConnPool *pool() { return pool_.get(); }
    IVoVFSRPCSvcInfoCache *cache() { return cache_.get(); }
    int clientType() const { return clientType_; }
    std::atomic<int> &versionState() { return versionState_; }
    brmutex_s *streamLock() { return streamLock_; }
    /* Referenced, or NULL. */
    IVoURL *apiURL();
    IVoURL *fileURL();
    /* The record whose modified time an operation under parent changes. */
    void touchParent(IVoMetadataFile *parent);
    /* The file URL for a file's contents (referenced) or NULL. */
    IVoURL *fileURLFor(IVoMetadataFile *file, bool write);

private:
    VoRefCount refs_;
    VoRef<IVoHTTPConnPool> pool_;
    VoRef<IVoVFSRPCSvcInfoCache> cache_;
    bool ownCache_ = false;
    VoRef<IVoURL> api_; /* under urlLock_ */
    VoRef<IVoURL> files_;
    std::string token_, deviceID_, serviceID_;
    VoRef<IVoVFSRPCAlbumInfo> album_;
    std::atomic<int> versionState_{VOVFSRPC_VERSION_UNREAD};
    int clientType_ = 0;
    brmutex_s *streamLock_ = nullptr;
    brmutex_s *urlLock_ = nullptr;
    VoRef<VoVFSRPCMetadata> root_;
};

/* A failed change call's code, with a refusal on permission grounds (the
 * service's "Permission denied" or "Not authorized") as BRERR_NOTAUTH;
 * any other code as it is (a service error stays BRERR_FAULT). */
static inline int vovfsrpc__refusal(VoRPCGeneric *g, int rc)
{
    int code = rc == BRERR_FAULT ? g->getErrorCode() : -1;
    return code == VOSVC_ERR_PERMISSION_DENIED || code == VOSVC_ERR_NOT_AUTHORIZED ? BRERR_NOTAUTH
                                                                                   : rc;
}

/* Whether a move can name `folder` as its destination: non-zero for a
 * folder with an id of its own. The service reads the parent id "0" as
 * "keep the file's folder", and "0" is also how its root folder is named
 * unless its record gives another id, so a move into a root so named
 * cannot be asked for. */
static inline int vovfsrpc__canMoveInto(IVoMetadataFile *folder)
{
    const char *id = folder ? folder->getID() : nullptr;
    return id && id[0] && strcmp(id, "0") != 0;
}

int vovfsrpc__create(IVoVFS **out, const VoVFSCredentials *cred, IVoVFSRPCSvcInfoCache *cache,
                     IVoMap *rootRecord, const char *deviceID, const char *serviceID,
                     IVoVFSRPCAlbumInfo *album, IVoURL *api, IVoURL *files,
                     IVoHTTPConnPool *pool, int clientType);
int vovfsrpc__createWithURLs(IVoVFS **out, const VoVFSCredentials *cred,
                             IVoVFSRPCSvcInfoCache *cache, IVoMap *rootRecord,
                             const char *deviceID, const char *serviceID,
                             IVoVFSRPCAlbumInfo *album, const char *api, const char *files,
                             IVoHTTPConnPool *pool, int clientType);
/* API URL from the property "apiurl", else "svcurl", else the built-in one;
 * client type 512. */
int vovfsrpc__createFromProperties(IVoVFS **out, const char *token, const char *deviceID,
                                   const char *serviceID);

#endif
