/* First-generation file systems: the IVoVFS interface and VoVFSGeneric, the
 * abstract base that supplies the type text, the lookup wrapper, deletion
 * through the file, and the stream copies into and out of a file with
 * progress and cancellation (log tag "VFSGEN").
 *
 * A file system is shared by many threads; the base keeps no state besides
 * its provider, and the copies run on the calling thread. */
#ifndef VFS_VOVFSGENERIC_H
#define VFS_VOVFSGENERIC_H

#include <stdint.h>

#include "core/vomap.h"
#include "core/vostream.h"
#include "vfs/vofilecopytracker.h"
#include "vfs/vovfsmetadata.h"

/* Progress trackers and their cancellers (IVoVFSProgressTracker,
 * IVoVFSOpCanceller) come with the copy tracker. */

/* Open flags of the file streams. */
#define VOVFS_OPEN_READ 0x1u
#define VOVFS_OPEN_WRITE 0x2u
#define VOVFS_OPEN_CREATE 0x1000u
#define VOVFS_OPEN_TRUNC 0x2000u
#define VOVFS_OPEN_NOSHARE 0x4000u
#define VOVFS_OPEN_RETRY 0x8000u
/* A small file's bytes may wait for its sync or close and then go in one
 * request (VOHTTPSTREAM_MODE_SMALLPUT): a refusal shows there, not at the
 * write. */
#define VOVFS_OPEN_SMALLPUT 0x10000u

/* Buffer of the copies that report progress. */
#define VOVFS_COPY_CHUNK 131072

/* lookup's request: the out parent and file carry a reference each when
 * set. */
struct VoVFSLookupRequest {
    void *reserved;
    const char *name;
    IVoMetadataFile *parent;
    IVoMetadataFile *file;
};

struct VoVFSPushRequest {
    IVoMetadataFile *file;
    const char *mimeType;
};

struct VoVFSPullRequest {
    IVoMetadataFile *file;
};

/* Volume statistics, fields in this order. */
struct VoVFSStatFS {
    uint32_t blockSize;
    uint32_t nameLength;
    uint64_t blocks;
    uint64_t blocksFree;
    uint64_t reserved0;
    uint64_t files;
    uint64_t filesFree;
    uint8_t reserved1[8];
    uint8_t volumeID[16];
    uint8_t typeTag[8];
};

struct IVoVFS : IVoObj {
    virtual const char *getType() = 0;
    virtual const char *getID() = 0;
    virtual int lookup(VoVFSLookupRequest *req) = 0;
    virtual int lookupFile(void *reserved, const char *name, int flags, IVoMetadataFile **parent,
                           IVoMetadataFile **file) = 0;
    virtual int getFileByID(void *reserved, const char *id, int flags,
                            IVoMetadataFile **out) = 0;
    virtual int createFile(void *reserved, IVoMetadataFile *parent, const char *name, int type,
                           int flags, IVoMap *props, IVoMetadataFile **out) = 0;
    virtual int deleteFile(void *reserved, IVoMetadataFile *parent, IVoMetadataFile *file,
                           int flags) = 0;
    virtual int pushStream(VoVFSPushRequest *req, IVoStream *src, int64_t offset, int64_t size,
                           void *reserved, IVoVFSProgressTracker *tracker) = 0;
    virtual int push(IVoMetadataFile *file, const char *mimeType, IVoStream *src,
                     int64_t offset, int64_t size, void *reserved,
                     IVoVFSProgressTracker *tracker) = 0;
    virtual int pullStream(VoVFSPullRequest *req, IVoStream *dst, int64_t offset,
                           int64_t size) = 0;
    virtual int pull(IVoMetadataFile *file, IVoStream *dst, int64_t offset, int64_t size) = 0;
    virtual int reserved14() = 0;
    virtual int moveFile(void *reserved, IVoMetadataFile *file, IVoMetadataFile *newParent,
                         const char *newName, int flags, IVoMetadataFile **out) = 0;
    virtual int openFileStream(IVoMetadataFile *file, unsigned openFlags, IVoStream **out) = 0;
    virtual int statFS(VoVFSStatFS *out) = 0;
    virtual int reserved18() = 0;
};

class VoVFSGeneric : public IVoVFS {
public:
    /* The provider (may be NULL) is referenced. */
    explicit VoVFSGeneric(IVoObj *provider);
    const char *getType() override { return "FS"; }
    int lookupFile(void *reserved, const char *name, int flags, IVoMetadataFile **parent,
                   IVoMetadataFile **file) override;
    /* The file's deleteMetadata(flags). */
    int deleteFile(void *reserved, IVoMetadataFile *parent, IVoMetadataFile *file,
                   int flags) override;
    int pushStream(VoVFSPushRequest *req, IVoStream *src, int64_t offset, int64_t size,
                   void *reserved, IVoVFSProgressTracker *tracker) override;
    int push(IVoMetadataFile *file, const char *mimeType, IVoStream *src, int64_t offset,
             int64_t size, void *reserved, IVoVFSProgressTracker *tracker) override;
    int pullStream(VoVFSPullRequest *req, IVoStream *dst, int64_t offset, int64_t size) override;
    int pull(IVoMetadataFile *file, IVoStream *dst, int64_t offset, int64_t size) override;
    virtual ~VoVFSGeneric();

protected:
    VoRef<IVoObj> provider_;
};

#endif
