/* Second-generation file systems: the interfaces of a file system (IVoVFS2),
 * its files and folders (IVoVFSFile) and each file's resources
 * (IVoVFSResource: the primary contents and the renditions), the base
 * classes that supply their defaults (VoVFSBase, VoVFSBaseFile,
 * VoVFSBaseResource), the "file" record every file gives the page script,
 * and the helpers over them: resource-type names, the primary size and the
 * path walk from the root.
 *
 * Log tags: "VFSBASE" (file systems), "VFSBFILE" (files), "BASEREZ"
 * (resources). Objects of these classes carry no lock: a file or resource
 * is used by one task at a time; counts are interlocked. */
#ifndef VFS_VOVFSBASE_H
#define VFS_VOVFSBASE_H

#include <stdint.h>

#include "core/voiter.h"
#include "core/vomap.h"
#include "core/voobj.h"
#include "core/vostream.h"
#include "net/vorpc.h"

/* Resource types; the same numbers in both generations of file systems. */
enum IVoVFSResourceType_e : int {
    VOVFS2_RES_PRIMARY = 0, /* "primary": the file's own contents */
    VOVFS2_RES_TN = 1,      /* "tn": thumbnail */
    VOVFS2_RES_PV = 2,      /* "pv": preview */
    VOVFS2_RES_HD = 3,      /* "hd": high-definition rendition */
    VOVFS2_RES_ST = 4,      /* "st": stream, transcoded for playback */
    VOVFS2_RES_TS = 5,      /* "ts": transport-stream rendition */
};
#define VOVFS2_RES_COUNT 6

/* File types: 1 is a folder; other values are those of the first-generation
 * records (0 a plain file). */
enum IVoVFSFileType_e : int {
    VOVFS2_FILETYPE_FILE = 0,
    VOVFS2_FILETYPE_FOLDER = 1,
};

/* Open modes of IVoVFSResource::openStream (the file-stream open flags). */
#define VOVFS2_OPEN_READ 0x1
#define VOVFS2_OPEN_WRITE 0x2
#define VOVFS2_OPEN_CREATE 0x1000

struct IVoVFSFile;

struct IVoVFSResource : IVoObj {
    virtual int getType() = 0;
    virtual const char *getMimeType() = 0;
    /* Bytes, -1 when unknown. */
    virtual int64_t getSize() = 0;
    virtual int64_t getCreationTime() = 0;
    virtual int64_t getModifiedTime() = 0;
    /* A new stream over the resource's contents; `options` is a
     * ';'-separated "key=value" list or NULL. */
    virtual int openStream(int mode, const char *options, IVoStream **out) = 0;
    virtual int setMimeType(const char *mime) = 0;
    virtual int setSize(int64_t size) = 0;
    virtual int setCreationTime(int64_t ms) = 0;
    virtual int setModifiedTime(int64_t ms) = 0;
    virtual int reserved13() = 0;
};

struct IVoVFSFile : IVoObj {
    virtual const char *getID() = 0;
    virtual const char *getParentID() = 0;
    virtual const char *getName() = 0;
    virtual int getType() = 0;
    virtual const char *getMediaType() = 0;
    virtual int64_t getOrigTime() = 0;
    virtual int64_t getModifiedTime() = 0;
    virtual int64_t getCreationTime() = 0;
    /* The file's property map (a new reference). */
    virtual int getProperties(IVoMap **out) = 0;
    /* 0 and the resource (a new reference; `out` may be NULL to test for
     * it); BRERR_NOENT when the file has none of that type or the type is outside
     * 0-5. */
    virtual int getResource(int type, IVoVFSResource **out) = 0;
    /* 0 and the child, BRERR_NOENT when there is none of that name. */
    virtual int findChild(const char *name, IVoVFSFile **out) = 0;
    /* An iterator of the children (votype VOTYPE_IID_IVOVFSFILE). */
    virtual int iterateChildren(IVoIter **out, unsigned flags, const char *filter,
                                const char *sort, int start, int count) = 0;
    virtual int searchChildren(IVoIter **out, unsigned flags, const char *query,
                               const char *sort, int start, int count) = 0;
    virtual int setProperty(const char *key, int votype, void *value) = 0;
    virtual int setProperty(const char *key, const char *value) = 0;
    virtual int deleteFile(int flags) = 0;
    virtual int removeChild(IVoVFSFile *child, int flags) = 0;
    virtual int createChild(const char *name, int type, IVoMap *properties,
                            IVoVFSFile **out) = 0;
    /* Makes (or gives) the resource record of a type; its contents are
     * written through its stream. */
    virtual int createResource(int type, IVoVFSResource **out) = 0;
    virtual int64_t getMetaVersion() = 0;
};

struct IVoVFS2 : IVoObj {
    virtual const char *getID() = 0;
    virtual const char *getType() = 0;
    virtual const char *getName() = 0;
    virtual int getFlags() = 0;
    virtual int getVFSProperties(IVoMap **out) = 0;
    /* A file by id; "0" is the root folder. */
    virtual int getFile(const char *id, IVoVFSFile **out) = 0;
    virtual int moveFile(IVoVFSFile *file, IVoVFSFile *newParent, const char *newName,
                         IVoVFSFile **out) = 0;
    /* A copy made by the file system itself. */
    virtual int copyFile(IVoVFSFile *src, IVoVFSFile *dstFolder, const char *name, int flags,
                         IVoVFSFile **out) = 0;
    virtual int searchFiles(IVoIter **out, unsigned flags, const char *query, const char *sort,
                            int start, int count) = 0;
    virtual int createFile(IVoVFSFile *parent, const char *name, int type, IVoMap *properties,
                           IVoVFSFile **out) = 0;
    /* Replaces the display name (NULL clears it): 0. */
    virtual int setName(const char *name) = 0;
    /* No operation: 0. */
    virtual int reserved14() = 0;
    /* BRERR_NOTIMPL. */
    virtual int reserved15() = 0;
    virtual int64_t getMetaVersion() = 0;
};

/* ---- base classes ------------------------------------------------------- */

class VoVFSBase : public IVoVFS2 {
public:
    /* The texts are copied (NULL stays NULL). */
    VoVFSBase(const char *id, const char *type, const char *name, int flags);
    VOOBJ_REFCOUNT_IMPL();
    /* IVoObj and IVoVFS2; anything else is logged and answers BRERR_NOENT. */
    int getifc(unsigned iid, void **out) override;

    const char *getID() override { return id_; }
    const char *getType() override { return type_; }
    const char *getName() override { return name_; }
    int getFlags() override { return flags_; }
    int getVFSProperties(IVoMap **out) override;
    int moveFile(IVoVFSFile *file, IVoVFSFile *newParent, const char *newName,
                 IVoVFSFile **out) override;
    int copyFile(IVoVFSFile *src, IVoVFSFile *dstFolder, const char *name, int flags,
                 IVoVFSFile **out) override;
    int searchFiles(IVoIter **out, unsigned flags, const char *query, const char *sort,
                    int start, int count) override;
    int createFile(IVoVFSFile *parent, const char *name, int type, IVoMap *properties,
                   IVoVFSFile **out) override;
    int setName(const char *name) override;
    int reserved14() override { return 0; }
    int reserved15() override { return BRERR_NOTIMPL; }
    int64_t getMetaVersion() override;
    virtual ~VoVFSBase();

protected:
    char *id_ = nullptr;
    char *type_ = nullptr;
    char *name_ = nullptr;
    int flags_ = 0;
};

class VoVFSBaseFile : public IVoVFSFile, public IVoRPCSerializable {
public:
    /* The texts are copied; the media type starts as a copy of `mediaType`
     * (NULL: none). */
    VoVFSBaseFile(const char *id, const char *parentID, const char *name, int type,
                  const char *mediaType, int64_t origTime);
    VOOBJ_REFCOUNT_IMPL();
    /* IVoObj and IVoVFSFile give the file, IVoRPCSerializable its second
     * interface; anything else is logged and answers BRERR_NOENT. */
    int getifc(unsigned iid, void **out) override;

    const char *getID() override { return id_; }
    const char *getParentID() override { return parentID_; }
    const char *getName() override { return name_; }
    int getType() override { return type_; }
    const char *getMediaType() override { return mediaType_; }
    int64_t getOrigTime() override { return origTime_; }
    int64_t getModifiedTime() override { return mtime_; }
    int64_t getCreationTime() override { return ctime_; }
    int getProperties(IVoMap **out) override;
    int getResource(int type, IVoVFSResource **out) override;
    /* Walks iterateChildren and compares names without letter case. */
    int findChild(const char *name, IVoVFSFile **out) override;
    int iterateChildren(IVoIter **out, unsigned flags, const char *filter, const char *sort,
                        int start, int count) override;
    int searchChildren(IVoIter **out, unsigned flags, const char *query, const char *sort,
                       int start, int count) override;
    /* A string value goes to setProperty(key, text); others BRERR_READONLY. */
    int setProperty(const char *key, int votype, void *value) override;
    int setProperty(const char *key, const char *value) override;
    int deleteFile(int flags) override;
    int removeChild(IVoVFSFile *child, int flags) override;
    int createChild(const char *name, int type, IVoMap *properties,
                    IVoVFSFile **out) override;
    int createResource(int type, IVoVFSResource **out) override;
    int64_t getMetaVersion() override;

    /* IVoRPCSerializable: the "file" record, read through the IVoVFSFile
     * operations so that subclasses' overrides show. */
    const char *getTypeName() override { return "file"; }
    const VoRPCProperty *getProperties(IVoRPCPath *path) override;
    int getPropertyValue(int index, int *votype, void **value) override;
    int getPropertyString(int index, char *buf, int bufSize) override;

    virtual ~VoVFSBaseFile();

protected:
    /* Stores `res` (the caller's reference is taken over) in the slot of
     * its type, releasing what was there. BRERR_INVAL for a type outside 0-5 (the
     * reference is then dropped). */
    int setResourceSlot(int type, IVoVFSResource *res);

    char *id_ = nullptr;
    char *parentID_ = nullptr;
    char *name_ = nullptr;
    int type_ = 0;
    char *mediaType_ = nullptr;
    int64_t origTime_ = 0;
    int64_t mtime_ = 0;
    int64_t ctime_ = 0;
    VoRef<IVoVFSResource> resources_[VOVFS2_RES_COUNT];

private:
    int writeMimeType(char *buf, int bufSize);
    int writeStamp(const char *key, char *buf, int bufSize);
};

class VoVFSBaseResource : public IVoVFSResource {
public:
    VoVFSBaseResource(int type, const char *mime, int64_t size, int64_t mtime, int64_t ctime);
    VOOBJ_REFCOUNT_IMPL();
    /* IVoObj and IVoVFSResource; anything else is logged and answers BRERR_NOENT. */
    int getifc(unsigned iid, void **out) override;

    int getType() override { return type_; }
    const char *getMimeType() override { return mime_; }
    int64_t getSize() override { return size_; }
    int64_t getCreationTime() override { return ctime_; }
    int64_t getModifiedTime() override { return mtime_; }
    int setMimeType(const char *mime) override { return BRERR_READONLY; }
    int setSize(int64_t size) override { return BRERR_READONLY; }
    int setCreationTime(int64_t ms) override { return BRERR_READONLY; }
    int setModifiedTime(int64_t ms) override { return BRERR_READONLY; }
    int reserved13() override { return BRERR_READONLY; }
    virtual ~VoVFSBaseResource();

protected:
    int type_ = 0;
    char *mime_ = nullptr;
    int64_t size_ = -1;
    int64_t mtime_ = 0;
    int64_t ctime_ = 0;
};

/* ---- helpers ------------------------------------------------------------ */

/* "primary", "tn", "pv", "hd", "st", "ts" for 0-5; NULL otherwise. */
const char *vovfs2__resourceTypeName(int type);
/* The type of a name (exact comparison); 0 for NULL or empty, -1 when
 * unknown. */
int vovfs2__resourceTypeByName(const char *name);
/* The size of the file's primary resource; 0 when the file is NULL or has
 * none. */
int64_t vovfs2__getPrimarySize(IVoVFSFile *file);
/* Walks `path` ('/'-separated) from `start`, or from the file system's root
 * ("0") without one. Leading '/' and "./" pairs are skipped; an empty rest
 * or a lone "." is the current file; a segment beginning with ".." is
 * refused with BRERR_INVAL. 0 and the file (a new reference), or the error of the
 * failing findChild; BRERR_NOENT when there is no start. */
int vovfs2__lookupPath(IVoVFS2 *vfs, IVoVFSFile *start, const char *path, IVoVFSFile **out);
/* The property table of the "file" record (ends with a NULL name). */
const VoRPCProperty *vovfs2__fileProperties(void);
/* Number of entries of that table. */
#define VOVFS2_FILE_PROPERTY_COUNT 22

/* Whether a name taken from another file system may be created as one
 * entry of a folder: not empty, not "." or "..", no '/' or '\\', no control
 * characters, at most 1024 bytes. */
int vovfs2__isSafeName(const char *name);

#endif
