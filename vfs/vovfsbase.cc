/* Defaults of the second-generation file-system classes and their helpers. */
#include "vfs/vovfsbase.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "core/brfile.h"
#include "core/brlog.h"
#include "core/brstr.h"

#define TAG_VFS "VFSBASE"
#define TAG_FILE "VFSBFILE"
#define TAG_RES "BASEREZ"

// NULL stays NULL. A failed strdup also gives NULL, so a caller that must tell the two apart
// compares the copy against the input, as setName does; the constructors do not check.
static char *dupText(const char *text)
{
    return text ? strdup(text) : nullptr;
}

// Each default operation below logs through this at its own level and then answers its own error
// code. Operations that would change the file system use BRERR_READONLY; operations that only read
// use BRERR_NOTIMPL.
static void notImplemented(const char *tag, const char *who, const char *what, int level)
{
    brlog(tag, level, "%s doesn't implement '%s'\n", who, what);
}

// Called only after vo__getifc has missed. It turns the miss into a warning and keeps the
// BRERR_NOENT answer.
static int refuseInterface(const char *tag, unsigned iid)
{
    brlog(tag, BRLOG_WARNING, "*** Asked for interface 0x%x that we don't support!\n", iid);
    return BRERR_NOENT;
}

/* ---- VoVFSBase ---------------------------------------------------------- */

VoVFSBase::VoVFSBase(const char *id, const char *type, const char *name, int flags)
    : id_(dupText(id)), type_(dupText(type)), name_(dupText(name)), flags_(flags)
{
}

VoVFSBase::~VoVFSBase()
{
    free(id_);
    free(type_);
    free(name_);
}

// Only IVoObj and IVoVFS2 are served; a subclass that adds interfaces must override this.
int VoVFSBase::getifc(unsigned iid, void **out)
{
    int rc = vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOVFS2, IVoVFS2>>(this, iid, out);
    return rc == BRERR_NOENT ? refuseInterface(TAG_VFS, iid) : rc;
}

int VoVFSBase::getVFSProperties(IVoMap **out)
{
    notImplemented(TAG_VFS, "Base class", "getVFSProperties", BRLOG_WARNING);
    return BRERR_NOTIMPL;
}

int VoVFSBase::moveFile(IVoVFSFile *, IVoVFSFile *, const char *, IVoVFSFile **)
{
    notImplemented(TAG_VFS, "Base class", "moveFile", BRLOG_VERBOSE);
    return BRERR_READONLY;
}

int VoVFSBase::copyFile(IVoVFSFile *, IVoVFSFile *, const char *, int, IVoVFSFile **)
{
    notImplemented(TAG_VFS, "Base class", "copyFile", BRLOG_VERBOSE);
    return BRERR_NOTIMPL;
}

int VoVFSBase::searchFiles(IVoIter **, unsigned, const char *, const char *, int, int)
{
    notImplemented(TAG_VFS, "Base class", "searchFiles", BRLOG_WARNING);
    return BRERR_NOTIMPL;
}

int VoVFSBase::createFile(IVoVFSFile *, const char *, int, IVoMap *, IVoVFSFile **)
{
    notImplemented(TAG_VFS, "Base class", "createFile", BRLOG_WARNING);
    return BRERR_NOTIMPL;
}

// The copy is made before the old name is freed, so an allocation failure leaves the current name
// in place. A NULL name clears it and answers 0.
int VoVFSBase::setName(const char *name)
{
    char *copy = dupText(name);
    if (name && !copy)
        return BRERR_NOMEM;
    free(name_);
    name_ = copy;
    return 0;
}

int64_t VoVFSBase::getMetaVersion()
{
    notImplemented(TAG_VFS, "VFSBase", "getMetaVersion", BRLOG_VERBOSE);
    return 0;
}

/* ---- VoVFSBaseResource -------------------------------------------------- */

VoVFSBaseResource::VoVFSBaseResource(int type, const char *mime, int64_t size, int64_t mtime,
                                     int64_t ctime)
    : type_(type), mime_(dupText(mime)), size_(size), mtime_(mtime), ctime_(ctime)
{
}

VoVFSBaseResource::~VoVFSBaseResource()
{
    free(mime_);
}

int VoVFSBaseResource::getifc(unsigned iid, void **out)
{
    int rc = vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOVFSRESOURCE, IVoVFSResource>>(
        this, iid, out);
    return rc == BRERR_NOENT ? refuseInterface(TAG_RES, iid) : rc;
}

/* ---- VoVFSBaseFile ------------------------------------------------------ */

VoVFSBaseFile::VoVFSBaseFile(const char *id, const char *parentID, const char *name, int type,
                             const char *mediaType, int64_t origTime)
    : id_(dupText(id)), parentID_(dupText(parentID)), name_(dupText(name)), type_(type),
      mediaType_(dupText(mediaType)), origTime_(origTime)
{
}

VoVFSBaseFile::~VoVFSBaseFile()
{
    free(id_);
    free(parentID_);
    free(name_);
    free(mediaType_);
}

int VoVFSBaseFile::getifc(unsigned iid, void **out)
{
    int rc = vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IVoVFSFile>, VoIfc<VOTYPE_IID_IVOVFSFILE, IVoVFSFile>,
                        VoIfc<VOTYPE_IID_IVORPCSERIALIZABLE, IVoRPCSerializable>>(this, iid, out);
    return rc == BRERR_NOENT ? refuseInterface(TAG_FILE, iid) : rc;
}

// The reference is adopted before the range check, so it is released on every path, including
// BRERR_INVAL. The move assignment releases whatever the slot held before.
int VoVFSBaseFile::setResourceSlot(int type, IVoVFSResource *res)
{
    VoRef<IVoVFSResource> adopted(res);
    if (type < 0 || type >= VOVFS2_RES_COUNT)
        return BRERR_INVAL;
    resources_[type] = static_cast<VoRef<IVoVFSResource> &&>(adopted);
    return 0;
}

int VoVFSBaseFile::getProperties(IVoMap **out)
{
    notImplemented(TAG_FILE, "VFSBaseFile", "getProperties", BRLOG_WARNING);
    return BRERR_NOTIMPL;
}

// An empty slot and a type outside 0-5 both answer BRERR_NOENT. With `out` NULL this only tests
// for the resource; otherwise the caller gets its own retained reference.
int VoVFSBaseFile::getResource(int type, IVoVFSResource **out)
{
    if (type < 0 || type >= VOVFS2_RES_COUNT || !resources_[type])
        return BRERR_NOENT;
    if (out)
        *out = vo__retain(resources_[type].get());
    return 0;
}

// The search is linear over every child the subclass's iterateChildren gives, with no filter or
// paging. The first case-insensitive match wins, so "Photo.JPG" is found by "photo.jpg".
int VoVFSBaseFile::findChild(const char *name, IVoVFSFile **out)
{
    if (!name)
        return BRERR_INVAL;
    VoRef<IVoIter> it;
    int rc = iterateChildren(it.out(), 0, nullptr, nullptr, 0, 0);
    if (rc < 0)
        return rc;
    for (;;) {
        int vt = (int)VOTYPE_IID_IVOVFSFILE;
        void *v = nullptr;
        // A negative answer ends the walk, whether it marks the end of the children or an error,
        // and either case gives BRERR_NOENT.
        if (it->next(&vt, &v) < 0)
            break;
        // Wrapping each child in a VoRef releases every child that does not match. A NULL entry is
        // skipped.
        VoRef<IVoVFSFile> child(static_cast<IVoVFSFile *>(v));
        if (!child)
            continue;
        const char *n = child->getName();
        if (n && strcasecmp(n, name) == 0) {
            if (out)
                *out = child.release();
            return 0;
        }
    }
    return BRERR_NOENT;
}

int VoVFSBaseFile::iterateChildren(IVoIter **, unsigned, const char *, const char *, int, int)
{
    notImplemented(TAG_FILE, "VFSBaseFile", "iterateChildren", BRLOG_WARNING);
    return BRERR_NOTIMPL;
}

int VoVFSBaseFile::searchChildren(IVoIter **, unsigned, const char *, const char *, int, int)
{
    notImplemented(TAG_FILE, "VFSBaseFile", "searchChildren", BRLOG_WARNING);
    return BRERR_NOTIMPL;
}

// The call is virtual, so a subclass that overrides only the text form still gets string values
// set through this generic form.
int VoVFSBaseFile::setProperty(const char *key, int votype, void *value)
{
    if ((unsigned)votype == VOTYPE_CSTR)
        return setProperty(key, (const char *)value);
    notImplemented(TAG_FILE, "VFSBaseFile", "setProperty", BRLOG_VERBOSE);
    return BRERR_READONLY;
}

int VoVFSBaseFile::setProperty(const char *key, const char *value)
{
    notImplemented(TAG_FILE, "VFSBaseFile", "setProperty", BRLOG_VERBOSE);
    return BRERR_READONLY;
}

int VoVFSBaseFile::deleteFile(int flags)
{
    notImplemented(TAG_FILE, "VFSBaseFile", "deleteFile", BRLOG_VERBOSE);
    return BRERR_READONLY;
}

int VoVFSBaseFile::removeChild(IVoVFSFile *, int)
{
    notImplemented(TAG_FILE, "VFSBaseFile", "removeChild", BRLOG_VERBOSE);
    return BRERR_READONLY;
}

int VoVFSBaseFile::createChild(const char *, int, IVoMap *, IVoVFSFile **)
{
    notImplemented(TAG_FILE, "VFSBaseFile", "createChild", BRLOG_VERBOSE);
    return BRERR_READONLY;
}

int VoVFSBaseFile::createResource(int, IVoVFSResource **)
{
    notImplemented(TAG_FILE, "VFSBaseFile", "createResource", BRLOG_VERBOSE);
    return BRERR_READONLY;
}

int64_t VoVFSBaseFile::getMetaVersion()
{
    notImplemented(TAG_FILE, "VFSBaseFile", "getMetaVersion", BRLOG_VERBOSE);
    return 0;
}

/* ---- the "file" record -------------------------------------------------- */

static const VoRPCProperty kFileProperties[VOVFS2_FILE_PROPERTY_COUNT + 1] = {
    {"fileid", (int)VOTYPE_CSTR},    {"type", (int)VOTYPE_CSTR},
    {"name", (int)VOTYPE_CSTR},      {"parentid", (int)VOTYPE_CSTR},
    {"mimetype", (int)VOTYPE_CSTR},  {"size", (int)VOTYPE_CSTR},
    {"ctime", (int)VOTYPE_CSTR},     {"mtime", (int)VOTYPE_CSTR},
    {"origtime", (int)VOTYPE_CSTR},  {"xcstamp", (int)VOTYPE_CSTR},
    {"tnstamp", (int)VOTYPE_CSTR},   {"mdstamp", (int)VOTYPE_CSTR},
    {"streamtype", (int)VOTYPE_CSTR}, {"thumbnail", (int)VOTYPE_CSTR},
    {"preview", (int)VOTYPE_CSTR},   {"stream", (int)VOTYPE_CSTR},
    {"livestream", (int)VOTYPE_CSTR}, {"flvstream", (int)VOTYPE_CSTR},
    {"properties", (int)VOTYPE_IID_IVOMAP}, {"metaver", (int)VOTYPE_CSTR},
    {"filename", (int)VOTYPE_CSTR},  {"mediatype", (int)VOTYPE_CSTR},
    {nullptr, 0},
};

// The table is a single static array, shared by every file and terminated by a NULL name.
const VoRPCProperty *vovfs2__fileProperties(void)
{
    return kFileProperties;
}

const VoRPCProperty *VoVFSBaseFile::getProperties(IVoRPCPath *)
{
    return kFileProperties;
}

// Index 18 is "properties", the only map-typed entry in the table, and it is the only entry served
// as a value. Every other index is read as text through getPropertyString. The caller receives the
// map reference from getProperties.
int VoVFSBaseFile::getPropertyValue(int index, int *votype, void **value)
{
    if (index != 18 || !value)
        return BRERR_NOENT;
    IVoMap *map = nullptr;
    int rc = getProperties(&map);
    if (rc < 0 || !map)
        return BRERR_NOENT;
    if (votype)
        *votype = (int)VOTYPE_IID_IVOMAP;
    *value = map;
    return 0;
}

/* Bounded copy answering the full length; a NULL text is absent. */
static int putText(char *buf, int bufSize, const char *text)
{
    if (!text)
        return BRERR_NOENT;
    return brstr__copy(buf, bufSize, text, -1);
}

// The 32-byte buffer holds any int64 in decimal with its sign (at most 20 characters), so only the
// copy into `buf` can truncate.
static int putInt64(char *buf, int bufSize, int64_t v)
{
    char tmp[32];
    brstr__format(tmp, sizeof tmp, "%lld", (long long)v);
    return brstr__copy(buf, bufSize, tmp, -1);
}

// The mime type is chosen in this order. First comes the first resource present among primary, st
// and pv, using its own mime type if it has one. Failing that, a folder has no mime type, and any
// other file gets a type guessed from its name. With none of those resources, the "mime" property
// is used, and failing that the name guess, folder or not.
int VoVFSBaseFile::writeMimeType(char *buf, int bufSize)
{
    static const int kOrder[] = {VOVFS2_RES_PRIMARY, VOVFS2_RES_ST, VOVFS2_RES_PV};
    VoRef<IVoVFSResource> res;
    // getResource fills `res` only on success, so the loop stops at the first type present. If
    // none is present, `res` stays empty.
    for (int t : kOrder)
        if (getResource(t, res.out()) == 0 && res)
            break;
    const char *name = getName();
    if (res) {
        const char *mime = res->getMimeType();
        int rc;
        if (mime && *mime)
            rc = putText(buf, bufSize, mime);
        else if (getType() == VOVFS2_FILETYPE_FOLDER)
            rc = BRERR_NOENT;
        else
            rc = putText(buf, bufSize, brmime__typeForPath(name ? name : ""));
        return rc;
    }
    VoRef<IVoMap> map;
    int rc = -1;
    if (getProperties(map.out()) >= 0 && map) {
        const char *mime = map->getString("mime");
        if (mime)
            rc = putText(buf, bufSize, mime);
    }
    if (rc < 0)
        rc = putText(buf, bufSize, brmime__typeForPath(name ? name : ""));
    return rc;
}

// A missing map or a missing key both answer BRERR_NOENT, the latter through putText's NULL check.
int VoVFSBaseFile::writeStamp(const char *key, char *buf, int bufSize)
{
    VoRef<IVoMap> map;
    if (getProperties(map.out()) < 0 || !map)
        return BRERR_NOENT;
    return putText(buf, bufSize, map->getString(key));
}

// The buffer is emptied first, so any failure leaves empty text rather than stale contents. Each
// case follows the index order of kFileProperties.
int VoVFSBaseFile::getPropertyString(int index, char *buf, int bufSize)
{
    static const int kRenditionType[] = {VOVFS2_RES_TN, VOVFS2_RES_PV, VOVFS2_RES_ST};
    if (!buf || bufSize <= 0)
        return BRERR_INVAL;
    buf[0] = '\0';
    switch (index) {
    case 0:
        return putText(buf, bufSize, getID());
    case 1: {
        char tmp[16];
        brstr__format(tmp, sizeof tmp, "%d", getType());
        return brstr__copy(buf, bufSize, tmp, -1);
    }
    // "name" (2) and "filename" (20) both give the file's name.
    case 2:
    case 20:
        return putText(buf, bufSize, getName());
    case 3:
        return putText(buf, bufSize, getParentID());
    case 4:
        return writeMimeType(buf, bufSize);
    case 5:
        // The size is 0 when there is no primary resource, and it is -1 when the primary resource
        // reports an unknown size.
        return putInt64(buf, bufSize, vovfs2__getPrimarySize(this));
    case 6:
        return putInt64(buf, bufSize, getCreationTime());
    case 7:
        return putInt64(buf, bufSize, getModifiedTime());
    case 8:
        return putInt64(buf, bufSize, getOrigTime());
    case 9:
        return writeStamp("xcstamp", buf, bufSize);
    case 10:
        return writeStamp("tnstamp", buf, bufSize);
    case 11:
        return writeStamp("mdstamp", buf, bufSize);
    // "streamtype" is always "full" here.
    case 12:
        return putText(buf, bufSize, "full");
    // "thumbnail", "preview" and "stream" map to tn, pv and st. "livestream" (16) and "flvstream"
    // (17) have no case and fall to BRERR_NOENT, as does "properties" (18).
    case 13:
    case 14:
    case 15: {
        int t = kRenditionType[index - 13];
        const char *id = getID();
        if (getResource(t, nullptr) != 0 || !id)
            return BRERR_NOENT;
        /* "%s/%s": the file id and the resource name, measured first so that
         * a long id still answers its full length. */
        const char *rn = vovfs2__resourceTypeName(t);
        // Example: an id of "42" with the tn resource gives "42/tn" and answers 2 + 1 + 2 = 5,
        // even when `buf` is too small to hold it all.
        int full = (int)(strlen(id) + 1 + strlen(rn));
        brstr__copy(buf, bufSize, id, -1);
        brstrlcat(buf, bufSize, "/");
        brstrlcat(buf, bufSize, rn);
        return full;
    }
    case 19:
        return putInt64(buf, bufSize, getMetaVersion());
    case 21:
        return putText(buf, bufSize, getMediaType());
    default:
        return BRERR_NOENT;
    }
}

/* ---- helpers ------------------------------------------------------------ */

static const char *const kResourceNames[VOVFS2_RES_COUNT] = {"primary", "tn", "pv",
                                                             "hd",      "st", "ts"};

const char *vovfs2__resourceTypeName(int type)
{
    if (type < 0 || type >= VOVFS2_RES_COUNT)
        return nullptr;
    return kResourceNames[type];
}

// The comparison is exact, so "st" gives 4 and "ST" gives -1.
int vovfs2__resourceTypeByName(const char *name)
{
    if (!name || !*name)
        return 0;
    for (int i = 0; i < VOVFS2_RES_COUNT; i++)
        if (strcmp(kResourceNames[i], name) == 0)
            return i;
    return -1;
}

// The resource's own size is passed through unchanged, so a primary resource of unknown size
// answers -1, not 0.
int64_t vovfs2__getPrimarySize(IVoVFSFile *file)
{
    if (!file)
        return 0;
    VoRef<IVoVFSResource> res;
    if (file->getResource(VOVFS2_RES_PRIMARY, res.out()) != 0 || !res)
        return 0;
    return res->getSize();
}

// Example: "/a/./b" drops the leading '/' and looks up "a". The next segment starts with "./",
// which is skipped, and "b" is looked up as the final segment. A "./" only counts at the start of
// a segment.
int vovfs2__lookupPath(IVoVFS2 *vfs, IVoVFSFile *start, const char *path, IVoVFSFile **out)
{
    if (!out)
        return BRERR_INVAL;
    VoRef<IVoVFSFile> cur;
    // The start is retained so that `cur` owns a reference on both paths and can be released as
    // the walk moves on.
    if (start)
        cur = VoRef<IVoVFSFile>::retain(start);
    else if (!vfs || vfs->getFile("0", cur.out()) < 0 || !cur)
        return BRERR_NOENT;
    const char *p = path ? path : "";
    int rc = 0;
    for (;;) {
        while (*p == '/')
            p++;
        while (p[0] == '.' && p[1] == '/')
            p += 2;
        if (*p == '\0' || (p[0] == '.' && p[1] == '\0'))
            break;
        // Any segment beginning with "..", including a name such as "..x", is refused, so the walk
        // never climbs above its start.
        if (p[0] == '.' && p[1] == '.') {
            rc = BRERR_INVAL;
            break;
        }
        const char *slash = strchr(p, '/');
        VoRef<IVoVFSFile> child;
        // On the last segment `cur` takes the child even when findChild failed. The failure is
        // then returned and `out` is left untouched.
        if (!slash) {
            rc = cur->findChild(p, child.out());
            cur = static_cast<VoRef<IVoVFSFile> &&>(child);
            break;
        }
        size_t n = (size_t)(slash - p);
        char small[512];
        // A segment under 512 bytes is copied to the stack; a longer one gets a heap copy, which
        // is freed right after the lookup.
        char *seg = n < sizeof small ? small : (char *)malloc(n + 1);
        if (!seg) {
            rc = BRERR_NOMEM;
            break;
        }
        memcpy(seg, p, n);
        seg[n] = '\0';
        rc = cur->findChild(seg, child.out());
        if (seg != small)
            free(seg);
        // Moving the child in releases the parent's reference, so only the current file is held at
        // each step.
        cur = static_cast<VoRef<IVoVFSFile> &&>(child);
        if (rc < 0)
            break;
        p = slash + 1;
    }
    if (rc < 0)
        return rc;
    *out = cur.release();
    return 0;
}

// `n` counts bytes before each test, so a name of 1024 bytes passes and the 1025th byte fails.
// Bytes of 0x80 and above pass, so multi-byte UTF-8 names are accepted.
int vovfs2__isSafeName(const char *name)
{
    if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++, n++) {
        if (*p == '/' || *p == '\\' || *p < 0x20 || *p == 0x7f || n >= 1024)
            return 0;
    }
    return 1;
}
