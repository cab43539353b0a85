/* First-generation file records: the IVoMetadataFile interface (a file or
 * folder of a file system with its resources), VoVFSResource (one resource:
 * MIME type and id) and VoVFSMetadata, the base of the records: lazy fields
 * filled by an optional provider, resource ids by prefix, the MIME rule by
 * resource, and the "file" record schema for the RPC value writers (log tag
 * "VFSMEM").
 *
 * Records are not locked; their users serialise access (the file-system
 * core through its caches). Counts are interlocked. */
#ifndef VFS_VOVFSMETADATA_H
#define VFS_VOVFSMETADATA_H

#include <stdint.h>

#include <memory>

#include "core/voiter.h"
#include "core/vostream.h"
#include "net/vorpc.h"

/* Resource types of getResourceID and openMetadataFileStream. */
#define VOVFS_RES_PRIMARY 0
#define VOVFS_RES_THUMBNAIL 1
#define VOVFS_RES_PREVIEW 2
#define VOVFS_RES_STREAM 4

/* Texts longer than this (name, ids, MIME type) are cut by the setters. */
#define VOVFS_TEXT_MAX 2047

struct IVoMetadataFile;

/* Fills a record's fields on first use and iterates its children. */
struct IVoVFSMetadataProvider : IVoObj {
    virtual int fill(IVoMetadataFile *file) = 0;
    virtual int iterateChildren(IVoMetadataFile *folder, IVoIter **out, int flags,
                                const char *sort) = 0;
};

struct IVoMetadataFile : IVoObj {
    virtual const char *getID() = 0;
    virtual int commit(int flags) = 0;
    virtual int deleteMetadata(int flags) = 0;
    virtual int copyMetadata(IVoMetadataFile *parent, const char *name, int flags,
                             IVoMetadataFile **out) = 0;
    virtual int moveMetadata(IVoMetadataFile *parent, const char *name, int flags,
                             IVoMetadataFile **out) = 0;
    virtual int getProperty(const char *key, int *votype, void **value) = 0;
    virtual int setProperty(const char *key, int votype, void *value) = 0;
    virtual int addChild(IVoMetadataFile *child) = 0;
    virtual int removeChild(IVoMetadataFile *child) = 0;
    virtual int iterateChildren(IVoIter **out, int flags, const char *sort, void *reserved) = 0;
    virtual const char *getName() = 0;
    virtual const char *getParentID() = 0;
    virtual const char *getMimeType() = 0;
    virtual int getFileType() = 0;
    virtual int64_t getFileSize() = 0;
    virtual int iteratePropKeys(IVoIter **out) = 0;
    virtual int64_t getCreationTime() = 0;
    virtual int64_t getModifiedTime() = 0;
    virtual int setParentID(const char *id) = 0;
    virtual int setMimeType(const char *mime) = 0;
    virtual int setFileType(int type) = 0;
    virtual int setFileSize(int64_t size) = 0;
    virtual int setCreationTime(int64_t ms) = 0;
    virtual int setModifiedTime(int64_t ms) = 0;
    /* The formatted length, or BRERR_NOENT for a type without a resource. */
    virtual int getResourceID(int type, char *buf, int size) = 0;
    virtual int openMetadataFileStream(int type, unsigned openFlags, IVoStream **out,
                                       void *reserved, const char *options,
                                       void *reserved2) = 0;
};

class VoVFSResource final : public IVoObj {
public:
    VoVFSResource(const char *mime, const char *id);
    VOOBJ_REFCOUNT_IMPL();
    /* Only IVoObj. */
    int getifc(unsigned iid, void **out) override;
    virtual const char *getMimeType() { return mime_; }
    virtual const char *getID() { return id_; }
    virtual ~VoVFSResource();

private:
    char *mime_ = nullptr;
    char *id_ = nullptr;
};

class VoVFSMetadata : public IVoMetadataFile, public IVoRPCSerializable {
public:
    /* The provider (may be NULL) is referenced. */
    explicit VoVFSMetadata(IVoVFSMetadataProvider *provider);
    int upref() override { return refs_.up(); }
    int dnref() override;
    /* IVoObj, IVoMetadataFile, IVoRPCSerializable. */
    int getifc(unsigned iid, void **out) override;

    const char *getID() override { return text(TEXT_ID, ""); }
    int commit(int flags) override { return 0; }
    /* Not offered by the base: a call is a programming error. */
    int deleteMetadata(int flags) override;
    int copyMetadata(IVoMetadataFile *, const char *, int, IVoMetadataFile **) override;
    int moveMetadata(IVoMetadataFile *, const char *, int, IVoMetadataFile **) override;
    int getProperty(const char *key, int *votype, void **value) override { return BRERR_NOENT; }
    int setProperty(const char *key, int votype, void *value) override;
    int addChild(IVoMetadataFile *child) override;
    int removeChild(IVoMetadataFile *child) override;
    int iterateChildren(IVoIter **out, int flags, const char *sort, void *reserved) override;
    const char *getName() override;
    const char *getParentID() override;
    const char *getMimeType() override;
    int getFileType() override;
    int64_t getFileSize() override;
    int iteratePropKeys(IVoIter **out) override;
    int64_t getCreationTime() override;
    int64_t getModifiedTime() override;
    int setParentID(const char *id) override;
    /* BRERR_NOTIMPL: the records of the service do not take a MIME type. */
    int setMimeType(const char *mime) override { return BRERR_NOTIMPL; }
    int setFileType(int type) override;
    int setFileSize(int64_t size) override;
    int setCreationTime(int64_t ms) override;
    int setModifiedTime(int64_t ms) override;
    int getResourceID(int type, char *buf, int size) override;
    int openMetadataFileStream(int type, unsigned openFlags, IVoStream **out, void *reserved,
                               const char *options, void *reserved2) override;

    /* IVoRPCSerializable: the "file" record. */
    const char *getTypeName() override { return "file"; }
    const VoRPCProperty *getProperties(IVoRPCPath *path) override;
    int getPropertyValue(int index, int *votype, void **value) override { return BRERR_NOENT; }
    int getPropertyString(int index, char *buf, int bufSize) override;

    virtual ~VoVFSMetadata();

protected:
    /* The record's four texts set at once for subclasses (each may be
     * NULL): copies cut at VOVFS_TEXT_MAX bytes, kept in one allocation
     * (texts_), since a listing keeps a record for every file it lists;
     * 0, or BRERR_NOMEM with the texts as they were. */
    int storeTexts(const char *id, const char *name, const char *parentID, const char *mime);
    void fillLazily();
    /* The texts storeTexts keeps, by their place in its arguments. */
    enum { TEXT_ID, TEXT_NAME, TEXT_PARENT, TEXT_MIME, TEXTS };
    /* A text, or `none` when the record has none. */
    const char *text(int which, const char *none = nullptr) const
    {
        return textAt_[which] == NO_TEXT ? none : texts_ + textAt_[which];
    }

    VoRefCount refs_;
    int type_ = 0;
    VoRef<IVoVFSMetadataProvider> provider_;
    /* The texts, each where textAt_ says in texts_ (four texts of at most
     * VOVFS_TEXT_MAX bytes fit in the offsets), NO_TEXT for none. */
    static constexpr uint16_t NO_TEXT = 0xffff;
    char *texts_ = nullptr;
    uint16_t textAt_[TEXTS] = {NO_TEXT, NO_TEXT, NO_TEXT, NO_TEXT};
    int64_t size_ = -1;
    int64_t ctime_ = 0;
    int64_t mtime_ = 0;
    bool filling_ = false;

    /* The renditions kept of the file: VOVFS_RES_THUMBNAIL,
     * VOVFS_RES_PREVIEW or VOVFS_RES_STREAM, NULL when there is none (and
     * for any other type). setRendition takes a reference on `res` (NULL
     * drops the rendition): 0, or BRERR_NOMEM with the renditions as they
     * were, or BRERR_INVAL for another type. */
    VoVFSResource *rendition(int type) const;
    int setRendition(int type, VoVFSResource *res);

private:
    /* A listing keeps a record for every file and most files have no
     * rendition, so the three are made together, by the first one set. */
    enum { RENDITIONS = 3 };
    struct Renditions {
        VoRef<VoVFSResource> res[RENDITIONS];
    };
    std::unique_ptr<Renditions> renditions_;
};

#endif
