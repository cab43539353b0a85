/* The file records of the file system over the service API: a
 * VoVFSRPCMetadata is one file or folder of one storage service, made from a
 * service "file" record, with its attribute changes ("updateFile"), its
 * deletion ("removeFile"), its children ("listFiles", page by page through
 * a VoVFSRPCIterator) and its contents (vovfs_rpcstream). Log tag "VFSRPC".
 *
 * Record fields come from the service and are untrusted: names are brought
 * to composed form and cleaned of path separators and control bytes, ids and
 * numbers are checked where they are read.
 *
 * Records are not locked: their users serialise them (the file-system core
 * through its caches). The list of a record's open streams is guarded by
 * the file system's stream lock. */
#ifndef VFS_VOVFS_RPCFILE_H
#define VFS_VOVFS_RPCFILE_H

#include <stdint.h>

#include <memory>
#include <vector>

#include "core/vomap.h"
#include "net/vorpcgeneric.h"
#include "vfs/vovfsmetadata.h"

class VoVFSRPC;
struct IVoVFSRPC;

struct IVoVFSRPCMetadata : IVoObj {
    /* The file's own ids, else the file system's. */
    virtual const char *getDeviceID() = 0;
    virtual const char *getServiceID() = 0;
    /* Copies creation time, modified time, pending modified time and size. */
    virtual int copyTimes(IVoVFSRPCMetadata *from) = 0;
};

/* Largest page a listing asks for, and the most records one listing hands
 * out before it ends (a service that never marks its last page). */
#define VOVFSRPC_PAGE 50
#define VOVFSRPC_MAX_LISTED 1000000
/* The largest page the service gives ("maxcount"), which a long listing
 * with VOVFSRPC_ITER_BIG asks for after its first page. */
#define VOVFSRPC_PAGE_BIG 500
/* iterateChildren flag: the caller reads the listing through to its end,
 * so the first two pages are asked for together when the iterator is made,
 * before its first next() (a folder of one page costs a request answered
 * empty, a longer one a round trip less). */
#define VOVFSRPC_ITER_WHOLE 0x1
/* iterateChildren flag: when the first page's count tells of more records
 * left than VOVFSRPC_PAGES_AHEAD pages hold, the pages asked after it hold
 * VOVFSRPC_PAGE_BIG records, so that a long folder takes a tenth of the
 * requests (the records in flight stay bounded: VOVFSRPC_AHEAD_RECORDS).
 * Shorter folders, and the first page, are asked as without it. */
#define VOVFSRPC_ITER_BIG 0x2

/* A commit of a record's modified time sent ahead of its reply, so that the
 * "updateFile" travels beside other work (a file's bytes) over a
 * connection of its own: made by VoVFSRPCMetadata::commitSend, ended by
 * commitFinish, which answers as commit would have. Dropped unfinished,
 * the reply is not waited for (its connection is closed) and the time
 * stays pending. */
struct VoVFSRPCSentCommit {
    VoRef<VoRPCGeneric> call; /* the update on the wire, or none */
    int64_t ms = -1;          /* the time it sends */
    int rc = 0;               /* the commit's answer when none is on the wire */
};

class VoVFSRPCMetadata final : public VoVFSMetadata, public IVoVFSRPCMetadata {
public:
    /* Use vovfsrpcfile__new. */
    VoVFSRPCMetadata(VoVFSRPC *fs, bool isRoot);
    int upref() override { return refs_.up(); }
    int dnref() override;
    int getifc(unsigned iid, void **out) override;

    int commit(int flags) override;
    int deleteMetadata(int flags) override;
    int iterateChildren(IVoIter **out, int flags, const char *sort, void *reserved) override;
    int64_t getModifiedTime() override;
    int setFileSize(int64_t size) override;
    int setCreationTime(int64_t ms) override;
    int setModifiedTime(int64_t ms) override;
    int openMetadataFileStream(int type, unsigned openFlags, IVoStream **out, void *reserved,
                               const char *options, void *reserved2) override;

    const char *getDeviceID() override;
    const char *getServiceID() override;
    int copyTimes(IVoVFSRPCMetadata *from) override;

    /* Fills the record from a service "file" record; the template (may be
     * NULL) gives the ids the record lacks. 0, or BRERR_INVAL without "fileid",
     * or BRERR_NOMEM (the record then holds a part of the fields). */
    int load(IVoMap *rec, IVoVFSRPCMetadata *templ);
    /* The owning file system, or NULL once it is gone (root record only). */
    VoVFSRPC *fs() { return fs_; }
    void detach() { fs_ = nullptr; }
    void touch(int64_t ms) { mtime_ = ms; }
    void setSize(int64_t size) { size_ = size; }
    int64_t size() const { return size_; }
    /* commit in two halves (see VoVFSRPCSentCommit): commitSend puts the
     * update on the wire, or answers at once what commit would (0 when
     * nothing is pending; a failure before anything was sent); commitFinish
     * waits for the reply and answers as commit. A time set after the send
     * stays pending for the next commit. */
    int commitSend(int flags, VoVFSRPCSentCommit *out);
    int commitFinish(VoVFSRPCSentCommit *sent);
    /* Under the file system's stream lock. */
    std::vector<IVoStream *> &openStreams()
    {
        if (!streams_)
            streams_ = std::make_unique<std::vector<IVoStream *>>();
        return *streams_;
    }

    ~VoVFSRPCMetadata();

private:
    int update(const char *field, int64_t value);
    /* update in two halves: the call on the wire in *out, or the failure
     * update would answer; then its reply. */
    int sendUpdate(const char *field, int64_t value, VoRef<VoRPCGeneric> *out);
    int finishUpdate(const char *field, VoRPCGeneric *g);

    /* NULL once detached (the root only). A record other than the root
     * holds a reference on its file system; the root is owned by it. */
    VoVFSRPC *fs_;
    bool root_;
    /* The device and service ids the record keeps of its own (others than
     * its file system's), in one allocation: whether it keeps each
     * (IDS_HAS_DEV, IDS_HAS_SVC), then from IDS_TEXT the device id and the
     * service id, each ended by a NUL (empty when not kept). NULL when it
     * keeps neither. */
    enum { IDS_HAS_DEV, IDS_HAS_SVC, IDS_TEXT };
    char *ids_ = nullptr;
    int64_t pendingMtime_ = -1;
    /* Made when the first stream opens: most records never open one. */
    std::unique_ptr<std::vector<IVoStream *>> streams_;
};

/* 0 and a new record of fs from the service record (the template may be
 * NULL); BRERR_INVAL without "fileid" or with an unusable one, BRERR_NOMEM. */
int vovfsrpcfile__new(VoVFSRPCMetadata **out, VoVFSRPC *fs, IVoMap *rec,
                      IVoMetadataFile *templ);

/* Parses a decimal int64 text of the service: digits with an optional '-'
 * and no overflow; else def. */
int64_t vovfsrpc__parseI64(const char *text, int64_t def);

#endif
