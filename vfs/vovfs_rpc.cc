/* The file system over the service API. */
#include "vfs/vovfs_rpc.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "core/brlog.h"
#include "core/brstr.h"
#include "core/brthread.h"
#include "core/voproperties.h"
#include "core/vosecureurl.h"
#include "vfs/vovfs_rpcstream.h"

#define TAG "VFSRPC"

// The reply fields "services" and "albums" are declared as lists. vovfsrpc__create sets this table
// on the call before "listServices", so that pickService can walk several services. The null entry
// ends the table.
static const VoSoapType kServiceKinds[] = {
    {"services", VOSOAPTYPE_LIST}, {"albums", VOSOAPTYPE_LIST}, {nullptr, 0}};

// The steps run in this order because of what each one needs. The URL lock must exist before
// setURLs and before newCall reads apiURL. The cache must be set before the root fetch, because
// newCall asks it first. The stream lock and the root are made last.
int VoVFSRPC::init(IVoVFSRPCSvcInfoCache *cache, IVoMap *rootRecord, IVoURL *api, IVoURL *files,
                   IVoHTTPConnPool *pool, const char *token, const char *deviceID,
                   const char *serviceID, IVoVFSRPCAlbumInfo *album, int clientType)
{
    // This returns before any lock exists. That is why the destructor checks each lock for NULL.
    if (!pool)
        return BRERR_INVAL;
    pool_ = VoRef<IVoHTTPConnPool>::retain(pool);
    // NULL texts become empty strings, so c_str() can always go into a call's pairs. statFS
    // refuses empty device or service ids with BRERR_FAULT.
    token_ = token ? token : "";
    deviceID_ = deviceID ? deviceID : "";
    serviceID_ = serviceID ? serviceID : "";
    album_ = VoRef<IVoVFSRPCAlbumInfo>::retain(album);
    clientType_ = clientType;
    if (brmutex__new(&urlLock_, BRMUTEX_PLAIN, "vovfs_rpc urls") < 0)
        return BRERR_NOMEM;
    if (cache) {
        cache_ = VoRef<IVoVFSRPCSvcInfoCache>::retain(cache);
    } else {
        /* Without its own cache the file system still works: every call
         * then goes to the file system's API URL. */
        char text[2048] = "";
        // Without an API URL the text stays empty. If vovfsrpcsi__create fails, cache_ stays empty
        // and ownCache_ stays false, so newCall goes straight to the API URL.
        if (api)
            api->format(text, sizeof text);
        if (vovfsrpcsi__create(cache_.out(), pool_.get(), text, token_.c_str()) == 0)
            ownCache_ = true;
    }
    // Both fields are still empty here, so each non-NULL URL is stored. The BRERR_HANDLED answer
    // for "nothing changed" is ignored.
    setURLs(api, files);
    if (brmutex__new(&streamLock_, BRMUTEX_PLAIN, "vovfs_rpc streams") < 0)
        return BRERR_NOMEM;

    root_.reset(new (std::nothrow) VoVFSRPCMetadata(this, true));
    if (!root_)
        return BRERR_NOMEM;
    // rec is empty only when the caller passed no record. Only then is the root fetched by id "0"
    // with this file system's own ids.
    VoRef<IVoMap> rec = VoRef<IVoMap>::retain(rootRecord);
    VoRef<VoRPCGeneric> g;
    if (!rec && newCall(nullptr, nullptr, g.out()) == 0) {
        const char *pairs[] = {"valtoken", token_.c_str(), "deviceid", deviceID_.c_str(),
                               "serviceid", serviceID_.c_str(), "fileid", "0", nullptr};
        if (g->callPairs("getFile", pairs) == 0)
            rec.reset(g->getArgmentMap("file"));
    }
    /* A failed fetch leaves a root without record data, but with its id. */
    if (!rec || root_->load(rec.get(), nullptr) < 0) {
        // The fallback record holds only fileid "0" and type "1". If even this map cannot be made,
        // the root stays without a record, and init still answers 0.
        VoRef<VoMap> m;
        if (VoMap__new(m.out(), nullptr, 256, 256, nullptr) == 0) {
            m->setString("fileid", "0", 0);
            m->setString("type", "1", 0);
            root_->load(m.get(), nullptr);
        }
    }
    return 0;
}

// The root and an own cache are released before the two locks are freed. Whatever their release
// does therefore still finds both locks alive.
VoVFSRPC::~VoVFSRPC()
{
    /* The root record is owned here and holds no reference back. */
    if (root_)
        root_->detach();
    root_.reset();
    // Only a cache that init made itself is cleared. A cache passed in by the caller keeps its
    // entries for its other users.
    if (cache_ && ownCache_)
        cache_->clear();
    if (streamLock_)
        brmutex__free(streamLock_);
    if (urlLock_)
        brmutex__free(urlLock_);
}

// The count is copied before a possible delete, so returning it never touches the freed object.
int VoVFSRPC::dnref()
{
    int n = refs_.down();
    if (n == 0)
        delete this;
    return n;
}

// Asking this object for IVoMap is treated as a programming error and aborts the process. IVoObj
// is answered through the IVoVFS side, so every IVoObj query gives the same pointer despite the
// two interface bases.
int VoVFSRPC::getifc(unsigned iid, void **out)
{
    if (iid == VOTYPE_IID_IVOMAP) {
        brlog("ASSERT", BRLOG_ERROR, "VoVFSRPC::getifc(VOTYPE_IID_IVOMAP)\n");
        brabrt(__func__, __LINE__);
    }
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IVoVFS>, VoIfc<VOTYPE_IID_IVOVFS, IVoVFS>,
                      VoIfc<VOTYPE_IID_IVOVFSRPC, IVoVFSRPC>>(this, iid, out);
}

// Both comparisons and swaps happen under one lock hold, so a reader never sees a half-applied
// pair. Example: same api and a new files URL give 0; two NULLs, or two equal URLs, give
// BRERR_HANDLED.
int VoVFSRPC::setURLs(IVoURL *api, IVoURL *files)
{
    int changed = 0;
    BrMutexGuard guard(urlLock_);
    if (api && (!api_ || VoURL__compare(api, api_.get()) != 0)) {
        api_ = VoRef<IVoURL>::retain(api);
        changed = 1;
    }
    if (files && (!files_ || VoURL__compare(files, files_.get()) != 0)) {
        files_ = VoRef<IVoURL>::retain(files);
        changed = 1;
    }
    return changed ? 0 : BRERR_HANDLED;
}

// The reference is taken under the lock, so a concurrent setURLs dropping its own reference cannot
// free the URL being handed out. The caller releases it.
IVoURL *VoVFSRPC::apiURL()
{
    BrMutexGuard guard(urlLock_);
    return vo__retain(api_.get());
}

IVoURL *VoVFSRPC::fileURL()
{
    BrMutexGuard guard(urlLock_);
    return vo__retain(files_.get());
}

IVoURL *VoVFSRPC::fileURLFor(IVoMetadataFile *file, bool write)
{
    return vovfsrpcstream__fileURLFor(this, file, write);
}

// The service record's "apiurl" is asked for first, with the caller's ids or, for NULL ids, this
// file system's. The file system's API URL is used only when there is no cache entry or the entry
// has no usable address. rc starts as BRERR_NOTAUTH, so having no URL at all fails too.
int VoVFSRPC::newCall(const char *dev, const char *svc, VoRPCGeneric **out)
{
    VoRef<VoRPCGeneric> g;
    int rc = BRERR_NOTAUTH;
    bool fromCache = false; /* the service's own URL, even when it cannot be used */
    if (cache_) {
        VoRef<IVoVFSRPCSvcInfo> info(cache_->lookup(dev ? dev : deviceID_.c_str(),
                                                   svc ? svc : serviceID_.c_str()));
        VoRef<IVoMap> rec;
        if (info && info->getRecord(rec.out()) == 0) {
            /* The service's own address carries the token: moved onto TLS
             * beside ours (core/vosecureurl.h). */
            const char *u = rec->getString("apiurl");
            if (u && *u) {
                // Once set, the fallback below is skipped even when the secure URL or the call
                // object fails. A service with its own address is never reached through another
                // one.
                fromCache = true;
                VoRef<IVoURL> api(apiURL()), own;
                rc = api ? vosecureurl__forSecretText(own.out(), u, api.get()) : BRERR_NOTAUTH;
                if (rc == 0)
                    rc = vo__make(g.out(), own.get(), nullptr, nullptr, pool_.get(), 0);
            }
        }
    }
    if (!fromCache) {
        VoRef<IVoURL> api(apiURL());
        if (api)
            rc = vo__make(g.out(), api.get(), nullptr, nullptr, pool_.get(), 0);
    }
    // Every failure is reported as BRERR_NOTAUTH, whatever code caused it.
    if (rc < 0 || !g)
        return BRERR_NOTAUTH;
    *out = g.release();
    return 0;
}

// Without an album every write is allowed. Only an explicit 0 from isWritable refuses.
int VoVFSRPC::checkWritable()
{
    if (album_ && album_->isWritable() == 0) {
        brlog(TAG, BRLOG_WARNING, "  ALBUM not writable!\n");
        return BRERR_NOTAUTH;
    }
    return 0;
}

// A parent that is a record of this kind takes the current wall-clock time. A NULL or foreign
// parent touches the root instead.
void VoVFSRPC::touchParent(IVoMetadataFile *parent)
{
    VoRef<IVoVFSRPCMetadata> m;
    if (parent && m.query(parent, VOTYPE_IID_IVOVFSRPCMETADATA) == 0) {
        static_cast<VoVFSRPCMetadata *>(m.get())->touch(brtime__getWallClockMs());
        return;
    }
    if (root_)
        root_->touch(brtime__getWallClockMs());
}

/* The ids of the file's service for a call. */
static void idsOf(VoVFSRPC *fs, IVoMetadataFile *file, const char **dev, const char **svc)
{
    // These default to this file system's ids. They are replaced by the file's own ids when it is
    // one of this file system's records, so an operation on a file of another service is addressed
    // to that service.
    VoRef<IVoVFSRPCMetadata> m;
    *dev = fs->getDeviceID();
    *svc = fs->getServiceID();
    /* The texts stay the file's: it outlives the reference taken here. */
    if (file && m.query(file, VOTYPE_IID_IVOVFSRPCMETADATA) == 0) {
        *dev = m->getDeviceID();
        *svc = m->getServiceID();
    }
}

/* A new record from the reply's "file" record: 0, BRERR_NOENT none, BRERR_INVAL
 * no id. */
static int fileFromReply(VoVFSRPC *fs, VoRPCGeneric *g, IVoMetadataFile *templ,
                         IVoMetadataFile **out, const char *what)
{
    // Any failure of vovfsrpcfile__new is reported as BRERR_INVAL, whatever its own code. templ is
    // passed on to it.
    VoRef<IVoMap> rec(g->getArgmentMap("file"));
    if (!rec) {
        brlog(TAG, BRLOG_WARNING, "%s returned error!\n", what);
        return BRERR_NOENT;
    }
    VoVFSRPCMetadata *f = nullptr;
    int rc = vovfsrpcfile__new(&f, fs, rec.get(), templ);
    if (rc < 0) {
        brlog(TAG, BRLOG_WARNING, "%s returned success but no fileid!\n", what);
        return BRERR_INVAL;
    }
    *out = f;
    return 0;
}

// No template is used here, and the constructor's code is passed through unchanged.
int VoVFSRPC::makeMetadata(IVoMap *rec, IVoMetadataFile **out)
{
    VoVFSRPCMetadata *f = nullptr;
    int rc = vovfsrpcfile__new(&f, this, rec, nullptr);
    if (rc < 0)
        return rc;
    *out = f;
    return 0;
}

/* "getFile" by name: the call's code (0 and *out on success) and, for a
 * failed call, the service's fault code (-1 when the call did not fail
 * with a fault or status). */
static int getFileByName(VoVFSRPC *fs, IVoMetadataFile *parent, const char *name,
                         IVoMetadataFile **out, int *fault)
{
    *fault = -1;
    brlog(TAG, BRLOG_VERBOSE, "LOOKUP PATH [%s] '%s'\n", parent ? parent->getID() : "", name);
    const char *dev, *svc;
    idsOf(fs, parent, &dev, &svc);
    VoRef<VoRPCGeneric> g;
    if (fs->newCall(dev, svc, g.out()) < 0)
        return BRERR_NOTAUTH;
    const char *pairs[] = {"valtoken", fs->token(), "deviceid", dev, "serviceid", svc,
                           "parentid", parent ? parent->getID() : "", "filename", name,
                           nullptr};
    // The fault code is read only for BRERR_FAULT. Transport and other failures leave *fault at
    // -1.
    int rc = g->callPairs("getFile", pairs);
    if (rc == 0)
        rc = fileFromReply(fs, g.get(), parent, out, "GETFILE");
    else if (rc == BRERR_FAULT)
        *fault = g->getErrorCode();
    return rc;
}

// The fault code is not used here. req->file is set only on success, and the reference goes to the
// caller.
int VoVFSRPC::lookup(VoVFSLookupRequest *req)
{
    if (!req || !req->name)
        return BRERR_INVAL;
    int fault;
    IVoMetadataFile *f = nullptr;
    int rc = getFileByName(this, req->parent, req->name, &f, &fault);
    if (rc == 0)
        req->file = f;
    return rc;
}

// Only the two "no such file" faults become BRERR_NOENT. A reply without a file record already
// arrives here as BRERR_NOENT from fileFromReply. Every other code passes through, so callers can
// tell "absent" from "could not ask".
int VoVFSRPC::findName(IVoMetadataFile *parent, const char *name, IVoMetadataFile **out)
{
    if (!name || !out)
        return BRERR_INVAL;
    *out = nullptr;
    int fault;
    int rc = getFileByName(this, parent, name, out, &fault);
    if (rc == BRERR_FAULT &&
        (fault == VOSVC_ERR_NO_SUCH_FILE || fault == VOSVC_ERR_NAMED_FILE_MISSING))
        return BRERR_NOENT;
    return rc;
}

// The root's id is answered from the record held here, without a call. Other ids are always asked
// with this file system's own ids, and flags are not used.
int VoVFSRPC::getFileByID(void *, const char *id, int flags, IVoMetadataFile **out)
{
    if (!id || !out)
        return BRERR_INVAL;
    brlog(TAG, BRLOG_VERBOSE, "GET FILE (%s)\n", id);
    if (root_ && !strcmp(root_->getID(), id)) {
        *out = vo__retain(root_.get());
        return 0;
    }
    VoRef<VoRPCGeneric> g;
    if (newCall(nullptr, nullptr, g.out()) < 0)
        return BRERR_NOTAUTH;
    const char *pairs[] = {"valtoken", token(), "deviceid", getDeviceID(), "serviceid",
                           getServiceID(), "fileid", id, nullptr};
    int rc = g->callPairs("getFile", pairs);
    if (rc < 0) {
        int code = g->getErrorCode();
        brlog(TAG, BRLOG_WARNING, "RPC Error on getFile(): %d\n", rc);
        brlog(TAG, BRLOG_WARNING, "  Fault Code:  %d\n", code);
        // A code below 1 is not treated as a service fault, so rc stays what the call returned. Of
        // the service faults, only "not authorized" and "no such service" are remapped; the latter
        // becomes the negated service code.
        if (code >= 1) {
            const char *d = g->getArgmentByName("errorDescription");
            const char *c = g->getArgmentByName("errorContext");
            brlog(TAG, BRLOG_WARNING, "  Description: %s\n", d ? d : "");
            brlog(TAG, BRLOG_WARNING, "  Context:     %s\n", c ? c : "");
            if (code == VOSVC_ERR_NOT_AUTHORIZED)
                rc = BRERR_NOTAUTH;
            else if (code == VOSVC_ERR_NO_SUCH_SERVICE)
                rc = -VOSVC_ERR_NO_SUCH_SERVICE;
        }
    } else {
        VoRef<IVoMap> rec(g->getArgmentMap("file"));
        VoVFSRPCMetadata *f = nullptr;
        if (!rec) {
            brlog(TAG, BRLOG_WARNING, "GETFILE (%s) returned error!\n", id);
            rc = BRERR_NOENT;
        } else {
            rc = vovfsrpcfile__new(&f, this, rec.get(), nullptr);
            if (rc == 0)
                *out = f;
        }
    }
    return rc;
}

int VoVFSRPC::createFile(void *, IVoMetadataFile *parent, const char *name, int type, int flags,
                         IVoMap *props, IVoMetadataFile **out)
{
    if (!name || !out)
        return BRERR_INVAL;
    brlog(TAG, BRLOG_VERBOSE, "CREATE OBJECT [%s][%s] '%s'\n", parent ? parent->getID() : "0",
          parent ? parent->getName() : "/", name);
    int rc = checkWritable();
    if (rc < 0)
        return rc;
    const char *dev, *svc;
    idsOf(this, parent, &dev, &svc);
    VoRef<VoRPCGeneric> g;
    if (newCall(dev, svc, g.out()) < 0)
        return BRERR_NOTAUTH;
    // Both buffers are big enough for any int and any long long in decimal.
    char typeText[16], now[32];
    snprintf(typeText, sizeof typeText, "%d", type);
    snprintf(now, sizeof now, "%lld", (long long)brtime__getWallClockMs());
    // A NULL parent is sent as "0", the id the service gives its root folder.
    const char *pid = parent ? parent->getID() : "0";
    if (!props) {
        const char *pairs[] = {"valtoken", token(), "deviceid", dev, "serviceid", svc,
                               "parentid", pid, "filename", name, "type", typeText,
                               "ctime", now, "mtime", now, nullptr};
        rc = g->callPairs("createFile", pairs);
    } else {
        // rc is preset so that a failure to make the map is reported as BRERR_NOMEM.
        rc = BRERR_NOMEM;
        VoRef<VoMap> m;
        VoRef<IVoIter> keys;
        // The fixed arguments go in first. Entries from props are added with NOREPLACE, so they
        // cannot override them. Only string entries are copied, and "fileid" is dropped. Example:
        // props {filename "x", fileid "9", mtime "5"} sends this call's name, no file id, mtime
        // "5" and ctime now.
        if (VoMap__new(m.out(), "propcopy", 1024, 4096, nullptr) == 0) {
            m->setString("valtoken", token(), 0);
            m->setString("deviceid", dev, 0);
            m->setString("serviceid", svc, 0);
            m->setString("parentid", pid, 0);
            m->setString("filename", name, 0);
            m->setString("type", typeText, 0);
            if (props->iterate(keys.out()) == 0) {
                int t = -1;
                void *k = nullptr;
                while (keys->next(&t, &k) == 0) {
                    const char *key = (const char *)k;
                    const char *v = (t == (int)VOTYPE_CSTR && key) ? props->getString(key)
                                                                  : nullptr;
                    if (v && strcmp(key, "fileid") != 0)
                        m->setString(key, v, VOMAP_SET_NOREPLACE);
                    t = -1;
                }
            }
            m->setString("ctime", now, VOMAP_SET_NOREPLACE);
            m->setString("mtime", now, VOMAP_SET_NOREPLACE);
            /* The map's string entries, in key order, as the arguments. */
            VoRPCArgument args[VORPC_MAX_PAIRS];
            int n = 0;
            void *pos = nullptr;
            for (VoMapEntry *e = m->firstEntry(&pos); e && n < VORPC_MAX_PAIRS;
                 e = m->nextEntry(&pos))
                if (e->votype == (int)VOTYPE_CSTR)
                    args[n++] = {e->key, e->value, (int)VOTYPE_CSTR};
            rc = g->callArgs("createFile", n, args);
        }
    }
    // The new record takes the parent as its template. Only the faults matched below get their own
    // codes; other codes go through vovfsrpc__refusal.
    if (rc == 0) {
        rc = fileFromReply(this, g.get(), parent, out, "CREATEFILE");
        if (rc == 0 && !(flags & VOVFS_CREATE_NOTOUCH))
            touchParent(parent);
    } else if (g->getErrorCode() == VOSVC_ERR_NAME_TOO_LONG) {
        brlog(TAG, BRLOG_WARNING, "CREATEFILE name too long! '%s'\n", name);
        rc = BRERR_NAMETOOLONG;
    } else if (g->getErrorCode() == VOSVC_ERR_INVALID_NAME) {
        brlog(TAG, BRLOG_WARNING, "CREATEFILE invalid name! '%s'\n", name);
        rc = BRERR_INVAL;
    } else if (g->getErrorCode() == VOSVC_ERR_NO_SPACE) {
        brlog(TAG, BRLOG_WARNING, "CREATEFILE insufficient space! '%s'\n", name);
        rc = BRERR_NOSPACE;
    } else {
        rc = vovfsrpc__refusal(g.get(), rc);
    }
    return rc;
}

int VoVFSRPC::moveFile(void *, IVoMetadataFile *file, IVoMetadataFile *newParent,
                       const char *newName, int flags, IVoMetadataFile **out)
{
    if (!file || !newName)
        return BRERR_INVAL;
    brlog(TAG, BRLOG_VERBOSE, "MOVE OBJECT [%s] '%s' -> [%s] '%s' : '%s'\n", file->getID(),
          file->getName(), newParent ? newParent->getID() : "0",
          newParent ? newParent->getName() : "/", newName);
    /* A destination named "0" would be read as a rename in place: the
     * file would stay where it is, and the move be answered as made. */
    if (newParent && !vovfsrpc__canMoveInto(newParent))
        return BRERR_UNSUPPORTED;
    // Writability is checked only after the destination check, so a destination named "0" answers
    // BRERR_UNSUPPORTED even for an album that is not writable.
    int rc = checkWritable();
    if (rc < 0)
        return rc;
    const char *dev, *svc;
    // The call goes to the moved file's service. A NULL newParent is sent as "0", which keeps the
    // file in its folder and only renames it.
    idsOf(this, file, &dev, &svc);
    VoRef<VoRPCGeneric> g;
    if (newCall(dev, svc, g.out()) < 0)
        return BRERR_NOTAUTH;
    const char *pairs[] = {"valtoken", token(), "deviceid", dev, "serviceid", svc,
                           "fileid", file->getID(), "parentid",
                           newParent ? newParent->getID() : "0", "filename", newName, nullptr};
    rc = g->callPairs("moveFile", pairs);
    if (rc == 0) {
        // Only the destination's time is touched; the former parent's time is left as it was. A
        // new record is built only when the caller asked for one, with the moved file as its
        // template.
        touchParent(newParent);
        if (out) {
            VoRef<IVoMap> rec(g->getArgmentMap("file"));
            if (!rec) {
                brlog(TAG, BRLOG_WARNING, "MOVEFILE returned no file!\n");
                rc = BRERR_NOENT;
            } else {
                VoVFSRPCMetadata *f = nullptr;
                rc = vovfsrpcfile__new(&f, this, rec.get(), file);
                if (rc < 0)
                    brlog(TAG, BRLOG_WARNING, "MOVEFILE returned success but no fileid!\n");
                else
                    *out = f;
            }
        }
    } else if (g->getErrorCode() == VOSVC_ERR_FILE_EXISTS) {
        brlog(TAG, BRLOG_WARNING, "MOVEFILE destination file exists!\n");
        rc = BRERR_EXISTS;
    } else {
        rc = vovfsrpc__refusal(g.get(), rc);
    }
    return rc;
}

int VoVFSRPC::deleteFile(void *reserved, IVoMetadataFile *parent, IVoMetadataFile *file,
                         int flags)
{
    // The generic deletion does the work. Only a successful deletion touches the parent, or the
    // root when there is no parent.
    int rc = VoVFSGeneric::deleteFile(reserved, parent, file, flags);
    if (rc == 0)
        touchParent(parent);
    return rc;
}

// Only records of this kind are opened, always on their primary resource.
int VoVFSRPC::openFileStream(IVoMetadataFile *file, unsigned openFlags, IVoStream **out)
{
    VoRef<IVoVFSRPCMetadata> m;
    if (!file || m.query(file, VOTYPE_IID_IVOVFSRPCMETADATA) != 0)
        return BRERR_INVAL; /* not a record of this kind of file system */
    return file->openMetadataFileStream(VOVFS_RES_PRIMARY, openFlags, out, nullptr, nullptr,
                                        nullptr);
}

int VoVFSRPC::statFS(VoVFSStatFS *out)
{
    if (!out)
        return BRERR_INVAL;
    if (deviceID_.empty() || serviceID_.empty())
        return BRERR_FAULT;
    // The volume ID is packed from the service id's hex digits, with non-hex characters skipped
    // and the high nibble first, up to 32 nibbles. Example: "a1-b2" gives bytes 0xa1 and 0xb2, and
    // the rest stay zero.
    memset(out, 0, sizeof *out);
    memcpy(out->typeTag, "QBVFSRPC", 8);
    int nib = 0;
    for (const char *p = serviceID_.c_str(); *p && nib < 32; p++) {
        int v = brstr__hexValue(*p);
        if (v < 0)
            continue;
        out->volumeID[nib / 2] |= (uint8_t)(nib % 2 ? v : v << 4);
        nib++;
    }
    // At this point the type tag and volume ID are already filled in. A failed newCall returns
    // BRERR_NOTAUTH with them in place.
    VoRef<VoRPCGeneric> g;
    if (newCall(nullptr, nullptr, g.out()) < 0)
        return BRERR_NOTAUTH;
    const char *pairs[] = {"valtoken", token(), "deviceid", getDeviceID(), "serviceid",
                           getServiceID(), nullptr};
    int rc = g->callPairs("statFS", pairs);
    // A failed "statFS" call is only logged. The answer is still 0, with every size and count left
    // at zero.
    if (rc < 0) {
        brlog(TAG, BRLOG_WARNING, "STATFS returned error: %d\n", rc);
    } else {
        out->blockSize = g->getArgmentUInt("bsize");
        out->nameLength = g->getArgmentUInt("namelen");
        out->blocks = g->getArgmentUInt("blocks");
        out->blocksFree = g->getArgmentUInt("bfree");
        out->files = g->getArgmentUInt("files");
        out->filesFree = g->getArgmentUInt("ffree");
    }
    return 0;
}

/* ---- factories ------------------------------------------------------------ */

static bool isOnline(const char *v) { return v && (*v == '1' || *v == 't' || *v == 'T'); }

/* The first online service of a "listServices" reply: its ids into dev
 * and svc, which stay as they are when there is none. */
static void pickService(VoRPCGeneric *g, std::string *dev, std::string *svc)
{
    // A reply can take two forms. A "services" record holding a single "service" map is tried
    // alone. Otherwise the "services" list is walked item by item, and items that are not maps are
    // skipped.
    VoRef<IVoMap> rec;
    VoRef<IVoMap> services(g->getArgmentMap("services"));
    if (services) {
        /* A record holding one "service" is taken as it is. */
        IVoMap *one = nullptr;
        int t = (int)VOTYPE_IID_IVOMAP;
        if (services->get("service", &t, (void **)&one) == 0 && one)
            rec.reset(one);
    }
    bool single = (bool)rec;
    VoRef<IVoIter> it(single ? nullptr : g->getArgmentIterator("services"));
    for (;;) {
        if (!rec && it) {
            int t = -1;
            void *v = nullptr;
            if (it->next(&t, &v) < 0)
                break;
            if (votype__isObject((votype)t) && v) {
                VoRef<IVoObj> item(static_cast<IVoObj *>(v));
                rec.query(item.get(), VOTYPE_IID_IVOMAP);
            }
            if (!rec)
                continue;
        }
        if (!rec)
            break;
        const char *name = rec->getString("name");
        // A service is taken only when it is online and has both ids. Example: an offline first
        // entry and an online second one choose the second. When nothing qualifies, dev and svc
        // keep the caller's values.
        if (isOnline(rec->getString("online")) && rec->getString("deviceid") &&
            rec->getString("serviceid")) {
            *dev = rec->getString("deviceid");
            *svc = rec->getString("serviceid");
            brlog(TAG, BRLOG_VERBOSE, "Using Service: [%s][%s] '%s'\n", dev->c_str(), svc->c_str(),
                  name ? name : "");
            return;
        }
        brlog(TAG, BRLOG_VERBOSE, "Skipping Offline Service: '%s'\n", name ? name : "");
        rec.reset();
        if (single)
            break;
    }
}

// The API URL and credentials are required. Without a pool, one is made here with capacity 64. The
// file system takes its own reference in init, so the local reference can end at return.
int vovfsrpc__create(IVoVFS **out, const VoVFSCredentials *cred, IVoVFSRPCSvcInfoCache *cache,
                     IVoMap *rootRecord, const char *deviceID, const char *serviceID,
                     IVoVFSRPCAlbumInfo *album, IVoURL *api, IVoURL *files,
                     IVoHTTPConnPool *pool, int clientType)
{
    if (!out || !cred || !api)
        return BRERR_INVAL;
    VoRef<IVoHTTPConnPool> own;
    std::string token, dev(deviceID ? deviceID : ""), svc(serviceID ? serviceID : "");
    int rc = 0;
    if (!pool) {
        rc = VoHTTPConnPool__new(own.out(), nullptr, -1, 64);
        if (rc < 0)
            return rc;
        pool = own.get();
    }
    // An unknown credential kind answers 0 with *out NULL, so callers must check *out and not only
    // the code.
    if (cred->kind == VOVFS_CRED_TOKEN) {
        token = cred->first ? cred->first : "";
    } else if (cred->kind == VOVFS_CRED_PASSWORD) {
        VoRef<VoRPCGeneric> g;
        rc = vo__make(g.out(), api, nullptr, nullptr, pool, 0);
        if (rc < 0)
            return rc;
        const char *pairs[] = {"email", cred->first ? cred->first : "", "password",
                               cred->second ? cred->second : "", nullptr};
        rc = g->callPairs("loginUser", pairs);
        if (rc < 0)
            return rc;
        const char *t = g->getArgmentByName("valtoken");
        token = t ? t : "";
        /* The token itself stays out of the log. */
        brlog(TAG, BRLOG_VERBOSE, "Logged in as '%s' -> '%s'\n", cred->first ? cred->first : "",
              token.empty() ? "" : "<token>");
    } else {
        *out = nullptr;
        return 0;
    }
    // A token credential with empty text, or a login reply without "valtoken", stops here before
    // any file system is made.
    if (token.empty())
        return BRERR_BADSTATE;
    // A service is looked up only when no device, service or album was named. Afterwards the ids
    // may still be empty when no service was online.
    if (dev.empty() && svc.empty() && !album) {
        VoRef<VoRPCGeneric> g;
        rc = vo__make(g.out(), api, nullptr, nullptr, pool, 0);
        if (rc < 0)
            return rc;
        g->setSoapTypes(kServiceKinds);
        const char *pairs[] = {"valtoken", token.c_str(), nullptr};
        rc = g->callPairs("listServices", pairs);
        if (rc < 0)
            return rc;
        pickService(g.get(), &dev, &svc);
    }
    VoVFSRPC *fs = nullptr;
    rc = vo__make(&fs, cache, rootRecord, api, files, pool, token.c_str(), dev.c_str(), svc.c_str(),
                  album, clientType);
    if (rc < 0)
        return rc;
    *out = fs;
    return 0;
}

int vovfsrpc__createWithURLs(IVoVFS **out, const VoVFSCredentials *cred,
                             IVoVFSRPCSvcInfoCache *cache, IVoMap *rootRecord,
                             const char *deviceID, const char *serviceID,
                             IVoVFSRPCAlbumInfo *album, const char *api, const char *files,
                             IVoHTTPConnPool *pool, int clientType)
{
    VoRef<IVoURL> a, f;
    // NULL texts are parsed as empty URLs, and the files URL is made even when the API URL failed
    // to parse. The first failure's code is returned.
    int rc = VoURL__new(a.out(), api ? api : "");
    if (rc == 0)
        rc = VoURL__new(f.out(), files ? files : "");
    if (rc == 0)
        rc = vovfsrpc__create(out, cred, cache, rootRecord, deviceID, serviceID, album, a.get(),
                              f.get(), pool, clientType);
    return rc;
}

int vovfsrpc__createFromProperties(IVoVFS **out, const char *token, const char *deviceID,
                                   const char *serviceID)
{
    char text[2048] = "";
    // An empty property value counts as missing. Example: "apiurl" set to "" with "svcurl" set
    // falls to "svcurl". Both the API and files URLs are derived from the one chosen text.
    if (VoProperties__getGlobalString("apiurl", text, sizeof text) < 0 || !text[0])
        if (VoProperties__getGlobalString("svcurl", text, sizeof text) < 0 || !text[0])
            snprintf(text, sizeof text, "%s", VOVFSRPC_DEFAULT_APIURL);
    VoRef<IVoURL> a, f;
    int rc = BRERR_INVAL;
    if (VoURL__makeAPIURL(text, a.out()) == 0 && VoURL__makeFilesURL(text, f.out()) == 0) {
        VoVFSCredentials cred = {VOVFS_CRED_TOKEN, token, nullptr};
        rc = vovfsrpc__create(out, &cred, nullptr, nullptr, deviceID, serviceID, nullptr, a.get(),
                              f.get(), nullptr, 512);
    }
    return rc;
}
