/* Adapters that present a first-generation file system (IVoVFS with its
 * IVoMetadataFile records, such as the file system over the service API)
 * through the second-generation interfaces, so that the copy engine and the
 * backup tasks can walk folders, read a file's resources and write new files
 * and renditions: VoVFSBaseRevAdapter (file system), VoVFSBaseFileRevAdapter
 * (file) with its child iterator, VoVFSBaseResourceRevAdapter (resource) and
 * VoVFSBaseStreamRevAdapter (the resource's stream). Each adapter holds the
 * first-generation objects it presents; the objects it hands out are new
 * adapters. Log tags "BIADAPT" (iterator) and "BRADAPT" (resource).
 *
 * No locks of their own: adapters are used by one task at a time and rely
 * on the first-generation objects' own locking. */
#ifndef VFS_VOVFSBASEADAPTER_H
#define VFS_VOVFSBASEADAPTER_H

#include <stdint.h>

#include "vfs/vovfsbase.h"
#include "vfs/vovfsgeneric.h"
#include "vfs/vovfsmetadata.h"

/* Class id of VoVFSBaseMetadataFileStreamInfo. */
#define VOTYPE_IID_VOVFSBASEMETADATAFILESTREAMINFO 0x38031009
/* Asked of the file-system adapter's context object for display names. */
#define VOTYPE_IID_IVOVFSNAMESOURCE (0x10000000 | 0x00c7)

/* A resource's type, MIME type, size and times, as an open of a record's
 * stream may report them. */
struct IVoMetadataFileStreamInfo : IVoObj {
    virtual int getType() = 0;
    virtual const char *getMimeType() = 0;
    virtual int64_t getSize() = 0;
    virtual int64_t getCreationTime() = 0;
    virtual int64_t getModifiedTime() = 0;
};

/* Display names of file systems by id (offered by a host's context). */
struct IVoVFSNameSource : IVoObj {
    virtual const char *getNameForID(const char *id) = 0;
};

#define VOVFS_STREAMINFO_MIME_MAX 128

class VoVFSBaseMetadataFileStreamInfo final : public IVoMetadataFileStreamInfo {
public:
    /* Type 0, no MIME type, -1 in the three numbers. */
    explicit VoVFSBaseMetadataFileStreamInfo(int type);
    VOOBJ_REFCOUNT_IMPL();
    /* IVoObj and the class id. */
    int getifc(unsigned iid, void **out) override;
    int getType() override { return type_; }
    const char *getMimeType() override { return mime_; }
    int64_t getSize() override { return size_; }
    int64_t getCreationTime() override { return ctime_; }
    int64_t getModifiedTime() override { return mtime_; }
    /* Cut to VOVFS_STREAMINFO_MIME_MAX - 1 bytes; NULL empties it. */
    void setMimeType(const char *mime);
    void setSize(int64_t size) { size_ = size; }
    void setModifiedTime(int64_t ms) { mtime_ = ms; }
    void setCreationTime(int64_t ms) { ctime_ = ms; }

private:
    int type_;
    char mime_[VOVFS_STREAMINFO_MIME_MAX] = {};
    int64_t size_ = -1;
    int64_t mtime_ = -1;
    int64_t ctime_ = -1;
};

class VoVFSBaseRevAdapter final : public VoVFSBase {
public:
    /* Both referenced (either may be NULL). */
    VoVFSBaseRevAdapter(IVoObj *context, IVoVFS *vfs);
    /* The context's name for this id when it offers one, else the name of
     * the first-generation root record ("UNKNOWN" when that cannot be had);
     * NULL without a file system. Valid until the next call. */
    const char *getName() override;
    int getFile(const char *id, IVoVFSFile **out) override;
    int createFile(IVoVFSFile *parent, const char *name, int type, IVoMap *properties,
                   IVoVFSFile **out) override;
    IVoVFS *vfs() { return vfs_.get(); }
    ~VoVFSBaseRevAdapter();

private:
    VoRef<IVoObj> context_;
    VoRef<IVoVFS> vfs_;
    char *rootName_ = nullptr;
};

class VoVFSBaseFileRevAdapter final : public VoVFSBaseFile {
public:
    /* Both referenced; the resources are probed here, once. */
    VoVFSBaseFileRevAdapter(IVoVFS *vfs, IVoMetadataFile *record);
    int64_t getModifiedTime() override;
    int64_t getCreationTime() override;
    int getProperties(IVoMap **out) override;
    using VoVFSBaseFile::getProperties;
    int findChild(const char *name, IVoVFSFile **out) override;
    int iterateChildren(IVoIter **out, unsigned flags, const char *filter, const char *sort,
                        int start, int count) override;
    int deleteFile(int flags) override;
    int createResource(int type, IVoVFSResource **out) override;
    IVoMetadataFile *record() { return record_.get(); }
    ~VoVFSBaseFileRevAdapter();

private:
    void probeResources();
    VoRef<IVoVFS> vfs_;
    VoRef<IVoMetadataFile> record_;
};

class VoVFSBaseFileRevAdapterIter final : public IVoIter {
public:
    /* Both referenced. */
    VoVFSBaseFileRevAdapterIter(IVoVFS *vfs, IVoIter *inner);
    VOOBJ_REFCOUNT_IMPL();
    /* IVoObj and IVoIter; anything else is logged and answers BRERR_NOENT. */
    int getifc(unsigned iid, void **out) override;
    /* Asked as a second-generation file (or -1): the next record wrapped in
     * a new file adapter; any other type goes to the first-generation
     * iterator unchanged. */
    int next(int *votype, void **value) override;
    int nextN(int *votypes, void **values, int count) override;
    ~VoVFSBaseFileRevAdapterIter();

private:
    VoRef<IVoVFS> vfs_;
    VoRef<IVoIter> inner_;
};

class VoVFSBaseResourceRevAdapter final : public VoVFSBaseResource {
public:
    /* All referenced; `info` and `vfs` may be NULL. */
    VoVFSBaseResourceRevAdapter(IVoMetadataFile *record, IVoMetadataFileStreamInfo *info,
                                IVoVFS *vfs);
    int getifc(unsigned iid, void **out) override;
    int getType() override;
    const char *getMimeType() override;
    int64_t getSize() override;
    int64_t getCreationTime() override;
    int64_t getModifiedTime() override;
    /* Passes "fsize=<size>" with the options when the size is known. */
    int openStream(int mode, const char *options, IVoStream **out) override;
    /* Only on an information record of this module; else BRERR_READONLY. */
    int setMimeType(const char *mime) override;
    int setSize(int64_t size) override;
    int setCreationTime(int64_t ms) override;
    int setModifiedTime(int64_t ms) override;
    ~VoVFSBaseResourceRevAdapter();

private:
    VoVFSBaseMetadataFileStreamInfo *ownInfo();
    VoRef<IVoMetadataFile> record_;
    VoRef<IVoVFS> vfs_;
    VoRef<IVoMetadataFileStreamInfo> info_;
};

class VoVFSBaseStreamRevAdapter final : public IVoStream {
public:
    /* Takes over the caller's stream reference; references the resource so
     * that it outlives its stream. */
    VoVFSBaseStreamRevAdapter(IVoStream *inner, IVoVFSResource *resource);
    VOOBJ_REFCOUNT_IMPL();
    /* IVoObj and IVoStream; BRERR_UNSUPPORTED for anything else. */
    int getifc(unsigned iid, void **out) override;
    int read(void *buf, unsigned len) override { return inner_->read(buf, len); }
    int write(const void *buf, unsigned len) override { return inner_->write(buf, len); }
    int64_t seek(int64_t offset, int whence) override { return inner_->seek(offset, whence); }
    int sync() override { return inner_->sync(); }
    int close() override { return inner_->close(); }
    int64_t sendTo(IVoStream *dst, int64_t length) override { return inner_->sendTo(dst, length); }
    ~VoVFSBaseStreamRevAdapter();

private:
    VoRef<IVoStream> inner_;
    VoRef<IVoVFSResource> resource_;
};

/* Resource types of both generations: 0-5 unchanged, -1 otherwise. */
int vovfsbaseadapter__mapResourceType(int type);
/* 0 and a new file-system adapter; BRERR_NOMEM when memory runs out. */
int vovfsbaseadapter__createVFS(IVoVFS2 **out, IVoObj *context, IVoVFS *vfs);
/* 0 and a new file adapter over the record; BRERR_INVAL without a record. */
int vovfsbaseadapter__createFile(IVoVFSFile **out, IVoVFS *vfs, IVoMetadataFile *record);

#endif
