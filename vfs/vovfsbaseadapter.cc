/* First-to-second-generation adapters. */
#include "vfs/vovfsbaseadapter.h"

#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/brlog.h"
#include "core/brstr.h"
#include "core/vomap.h"
#include "net/vorpc.h"

#define TAG_ITER "BIADAPT"
#define TAG_RES "BRADAPT"

/* Buffer for one property text of a record. */
#define PROPERTY_TEXT_MAX 1024

// The two generations share the numbers 0-5, so this only range-checks the type and answers -1
// outside it.
int vovfsbaseadapter__mapResourceType(int type)
{
    return type >= 0 && type < VOVFS2_RES_COUNT ? type : -1;
}

/* ---- VoVFSBaseMetadataFileStreamInfo ------------------------------------ */

VoVFSBaseMetadataFileStreamInfo::VoVFSBaseMetadataFileStreamInfo(int type) : type_(type) {}

// Answering its own IID lets the resource adapter's ownInfo tell this writable info apart from one
// supplied by the first-generation record. A miss is not logged.
int VoVFSBaseMetadataFileStreamInfo::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>,
                      VoIfc<VOTYPE_IID_VOVFSBASEMETADATAFILESTREAMINFO, VoVFSBaseMetadataFileStreamInfo>>(this, iid, out);
}

// The text goes into the fixed `mime_` buffer through a bounded copy; NULL stores the empty text.
void VoVFSBaseMetadataFileStreamInfo::setMimeType(const char *mime)
{
    brstr__copy(mime_, sizeof mime_, mime ? mime : "", -1);
}

/* ---- VoVFSBaseRevAdapter ------------------------------------------------ */

VoVFSBaseRevAdapter::VoVFSBaseRevAdapter(IVoObj *context, IVoVFS *vfs)
    : VoVFSBase(vfs ? vfs->getID() : nullptr, vfs ? vfs->getType() : nullptr, "UNKNOWN", 0),
      context_(VoRef<IVoObj>::retain(context)), vfs_(VoRef<IVoVFS>::retain(vfs))
{
}

// Only the name copy is freed by hand; the context and file-system references are VoRefs and
// release themselves.
VoVFSBaseRevAdapter::~VoVFSBaseRevAdapter() { free(rootName_); }

// The adapter retains both `context` and `vfs`, and the caller receives the creation reference.
int vovfsbaseadapter__createVFS(IVoVFS2 **out, IVoObj *context, IVoVFS *vfs)
{
    if (!out)
        return BRERR_INVAL;
    VoVFSBaseRevAdapter *a = new (std::nothrow) VoVFSBaseRevAdapter(context, vfs);
    if (!a)
        return BRERR_NOMEM;
    *out = a;
    return 0;
}

// The name comes from the context's name source keyed by this file system's id if there is one,
// otherwise from the root record's name, and otherwise from "UNKNOWN" given to the base
// constructor. Each call replaces `rootName_`, so text returned by an earlier call is freed.
const char *VoVFSBaseRevAdapter::getName()
{
    if (!vfs_)
        return nullptr;
    const char *name = nullptr;
    VoRef<IVoVFSNameSource> names;
    VoRef<IVoMetadataFile> root;
    // When the name source exists but has no name for the id, NULL is returned; the root record is
    // not consulted.
    if (context_ && names.query(context_.get(), VOTYPE_IID_IVOVFSNAMESOURCE) == 0 && names) {
        name = names->getNameForID(getID());
        char *copy = name ? strdup(name) : nullptr;
        free(rootName_);
        rootName_ = copy;
        return rootName_;
    }
    /* The root record may go with its last reference: keep a copy. */
    if (vfs_->getFileByID((void *)"xxx", "0", 0, root.out()) == 0 && root) {
        name = root->getName();
        char *copy = name ? strdup(name) : nullptr;
        free(rootName_);
        rootName_ = copy;
        return rootName_;
    }
    return VoVFSBase::getName();
}

// The record reference held here goes when `rec` leaves scope; the new file adapter keeps its own.
int VoVFSBaseRevAdapter::getFile(const char *id, IVoVFSFile **out)
{
    if (!vfs_ || !out)
        return BRERR_INVAL;
    VoRef<IVoMetadataFile> rec;
    int rc = vfs_->getFileByID(nullptr, id, 0, rec.out());
    if (rc < 0)
        return rc;
    return vovfsbaseadapter__createFile(out, vfs_.get(), rec.get());
}

int VoVFSBaseRevAdapter::createFile(IVoVFSFile *parent, const char *name, int type,
                                    IVoMap *properties, IVoVFSFile **out)
{
    if (!vfs_)
        return BRERR_INVAL;
    // Only a parent made by this adapter layer can hand its record on. Any other kind of parent,
    // or NULL, reaches the first-generation createFile as a NULL parent.
    VoVFSBaseFileRevAdapter *p = dynamic_cast<VoVFSBaseFileRevAdapter *>(parent);
    VoRef<IVoMetadataFile> rec;
    int rc = vfs_->createFile(nullptr, p ? p->record() : nullptr, name, type, 0, properties,
                              rec.out());
    // A wrapping failure is reported as BRERR_NOMEM only when the create itself succeeded;
    // otherwise createFile's own error is kept.
    if (rec && out && vovfsbaseadapter__createFile(out, vfs_.get(), rec.get()) < 0 && rc >= 0)
        rc = BRERR_NOMEM;
    return rc;
}

/* ---- VoVFSBaseFileRevAdapter -------------------------------------------- */

VoVFSBaseFileRevAdapter::VoVFSBaseFileRevAdapter(IVoVFS *vfs, IVoMetadataFile *record)
    : VoVFSBaseFile(record->getID(), record->getParentID(), record->getName(),
                    record->getFileType(), nullptr, 0),
      vfs_(VoRef<IVoVFS>::retain(vfs)), record_(VoRef<IVoMetadataFile>::retain(record))
{
    // The resource slots are filled here, once, when the file adapter is built; later changes to
    // the record do not refill them.
    probeResources();
}

VoVFSBaseFileRevAdapter::~VoVFSBaseFileRevAdapter() = default;

int vovfsbaseadapter__createFile(IVoVFSFile **out, IVoVFS *vfs, IVoMetadataFile *record)
{
    if (!out || !record)
        return BRERR_INVAL;
    VoVFSBaseFileRevAdapter *f = new (std::nothrow) VoVFSBaseFileRevAdapter(vfs, record);
    if (!f)
        return BRERR_NOMEM;
    *out = f;
    return 0;
}

/* Whether the record names a resource of the type: renditions exist only
 * where the record lists them. A stream open cannot tell, since it asks the
 * service nothing until the first read. */
static bool recordHas(IVoMetadataFile *record, int type)
{
    // A non-negative answer from getResourceID is what counts as the record listing the resource.
    char id[VOVFS_TEXT_MAX + 16];
    return record->getResourceID(type, id, (int)sizeof id) >= 0;
}

// Only primary, tn, pv and st are probed; hd and ts are never given slots here. For each type the
// record lists, a read stream is opened to obtain the stream info and is closed at once.
void VoVFSBaseFileRevAdapter::probeResources()
{
    static const int kProbed[] = {VOVFS2_RES_PRIMARY, VOVFS2_RES_TN, VOVFS2_RES_PV, VOVFS2_RES_ST};
    for (int type : kProbed) {
        if (!recordHas(record_.get(), type))
            continue;
        VoRef<IVoStream> s;
        /* The stream info comes back through the untyped last argument. */
        IVoMetadataFileStreamInfo *given = nullptr;
        // The answer of the open is not checked; the outcome is judged by whether a stream and an
        // info came back.
        record_->openMetadataFileStream(type, VOVFS_OPEN_READ, s.out(), nullptr, nullptr, &given);
        VoRef<IVoMetadataFileStreamInfo> info(given);
        // If the stream opened but no info came with it, an own info is made. For the primary type
        // it takes the record's size and modified time; the other types keep unset values.
        if (s) {
            s->close();
            s.reset();
            if (!info) {
                VoVFSBaseMetadataFileStreamInfo *made =
                    new (std::nothrow) VoVFSBaseMetadataFileStreamInfo(type);
                if (made && type == VOVFS2_RES_PRIMARY) {
                    made->setSize(record_->getFileSize());
                    made->setModifiedTime(record_->getModifiedTime());
                }
                // A failed allocation leaves `info` empty, and the type is skipped below.
                info.reset(made);
            }
        }
        if (!info)
            continue;
        VoVFSBaseResourceRevAdapter *r =
            new (std::nothrow) VoVFSBaseResourceRevAdapter(record_.get(), info.get(), vfs_.get());
        // The resource adapter retains the info itself, so the local reference is dropped before
        // the slot takes the adapter.
        info.reset();
        if (r)
            setResourceSlot(type, r);
    }
}

// Answers -1 when there is no primary resource.
static int64_t primaryValue(VoVFSBaseFile *f, bool modified)
{
    VoRef<IVoVFSResource> r;
    if (f->getResource(VOVFS2_RES_PRIMARY, r.out()) != 0 || !r)
        return -1;
    return modified ? r->getModifiedTime() : r->getCreationTime();
}

// A positive stored time wins. Without one, the primary resource's time is used, and with no
// primary the stored value (0 as constructed) is returned.
int64_t VoVFSBaseFileRevAdapter::getModifiedTime()
{
    if (mtime_ > 0 || !resources_[VOVFS2_RES_PRIMARY])
        return mtime_;
    return primaryValue(this, true);
}

int64_t VoVFSBaseFileRevAdapter::getCreationTime()
{
    if (ctime_ > 0 || !resources_[VOVFS2_RES_PRIMARY])
        return ctime_;
    return primaryValue(this, false);
}

// The map is filled in two passes with VOMAP_SET_NOREPLACE. The record's own properties go in
// first, then the texts of its serializable record table. When a key appears in both, the
// property's value is kept.
int VoVFSBaseFileRevAdapter::getProperties(IVoMap **out)
{
    if (!out)
        return BRERR_INVAL;
    VoMap *map = nullptr;
    int rc = VoMap__new(&map, "PROPMAP", 256, 256, nullptr);
    if (rc < 0)
        return rc;
    VoRef<IVoIter> keys;
    if (record_->iteratePropKeys(keys.out()) >= 0 && keys) {
        for (;;) {
            int vt = (int)VOTYPE_CSTR;
            void *k = nullptr;
            if (keys->next(&vt, &k) < 0)
                break;
            if (!k)
                continue;
            int t = (int)VOTYPE_CSTR;
            void *v = nullptr;
            // Each value is asked for as a C string, and only non-NULL answers are stored.
            if (record_->getProperty((const char *)k, &t, &v) == 0 && v)
                map->setString((const char *)k, (const char *)v, VOMAP_SET_NOREPLACE);
        }
    }
    VoRef<IVoRPCSerializable> ser;
    if (ser.query(record_.get(), VOTYPE_IID_IVORPCSERIALIZABLE) == 0 && ser) {
        // The table ends at an entry with a NULL name; entries whose text cannot be read are left
        // out of the map.
        const VoRPCProperty *table = ser->getProperties((IVoRPCPath *)nullptr);
        char buf[PROPERTY_TEXT_MAX];
        for (int i = 0; table && table[i].name; i++) {
            if (ser->getPropertyString(i, buf, sizeof buf) >= 0)
                map->setString(table[i].name, buf, VOMAP_SET_NOREPLACE);
        }
    }
    *out = map;
    return 0;
}

int VoVFSBaseFileRevAdapter::findChild(const char *name, IVoVFSFile **out)
{
    if (!name || !vfs_)
        return BRERR_INVAL;
    VoVFSLookupRequest req = {nullptr, name, record_.get(), nullptr};
    int rc = vfs_->lookup(&req);
    /* The parent goes in borrowed; one handed back in its place and the
     * file carry a reference each. */
    VoRef<IVoMetadataFile> parent(req.parent != record_.get() ? req.parent : nullptr);
    VoRef<IVoMetadataFile> file(req.file);
    // The references above are taken before the error check, so they are released on a failed
    // lookup as well.
    if (rc < 0)
        return rc;
    if (!file)
        return BRERR_NOENT;
    if (!out)
        return 0;
    return vovfsbaseadapter__createFile(out, vfs_.get(), file.get());
}

// Only `flags` and `sort` are handed to the record's iteration. Each record the inner iterator
// yields is wrapped as a file by VoVFSBaseFileRevAdapterIter.
int VoVFSBaseFileRevAdapter::iterateChildren(IVoIter **out, unsigned flags, const char *filter,
                                             const char *sort, int start, int count)
{
    if (!out)
        return BRERR_INVAL;
    VoRef<IVoIter> inner;
    int rc = record_->iterateChildren(inner.out(), (int)flags, sort, nullptr);
    if (rc < 0)
        return rc;
    // A success that brings back no iterator is treated as having no children.
    if (!inner)
        return BRERR_NOENT;
    VoVFSBaseFileRevAdapterIter *it =
        new (std::nothrow) VoVFSBaseFileRevAdapterIter(vfs_.get(), inner.get());
    if (!it)
        return BRERR_NOMEM;
    *out = it;
    return 0;
}

int VoVFSBaseFileRevAdapter::deleteFile(int flags)
{
    return record_->deleteMetadata(flags);
}

// A type that already has a slot returns that resource. Otherwise only primary, tn, pv and st can
// be made, each with a fresh own info, which is why the setters work on resources created here.
int VoVFSBaseFileRevAdapter::createResource(int type, IVoVFSResource **out)
{
    if (type >= 0 && type < VOVFS2_RES_COUNT && resources_[type])
        return getResource(type, out);
    if (type != VOVFS2_RES_PRIMARY && type != VOVFS2_RES_TN && type != VOVFS2_RES_PV &&
        type != VOVFS2_RES_ST)
        return BRERR_NOENT;
    VoRef<VoVFSBaseMetadataFileStreamInfo> info(new (std::nothrow)
                                                    VoVFSBaseMetadataFileStreamInfo(type));
    if (!info)
        return BRERR_NOMEM;
    VoVFSBaseResourceRevAdapter *r =
        new (std::nothrow) VoVFSBaseResourceRevAdapter(record_.get(), info.get(), vfs_.get());
    // The resource adapter retains the info, so this reference goes before the slot adopts the
    // adapter.
    info.reset();
    if (!r)
        return BRERR_NOMEM;
    setResourceSlot(type, r);
    return getResource(type, out);
}

/* ---- VoVFSBaseFileRevAdapterIter ---------------------------------------- */

VoVFSBaseFileRevAdapterIter::VoVFSBaseFileRevAdapterIter(IVoVFS *vfs, IVoIter *inner)
    : vfs_(VoRef<IVoVFS>::retain(vfs)), inner_(VoRef<IVoIter>::retain(inner))
{
}

VoVFSBaseFileRevAdapterIter::~VoVFSBaseFileRevAdapterIter() = default;

int VoVFSBaseFileRevAdapterIter::getifc(unsigned iid, void **out)
{
    int rc = vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOITER, IVoIter>>(this, iid, out);
    if (rc == BRERR_NOENT)
        brlog(TAG_ITER, BRLOG_WARNING, "*** Asked for interface 0x%x that we don't support!\n", iid);
    return rc;
}

// A requested votype other than a file, or -1 for any, is passed straight to the inner iterator.
// Otherwise the inner iterator is asked for a metadata record, and the record is wrapped as a
// file.
int VoVFSBaseFileRevAdapterIter::next(int *votype, void **value)
{
    if (votype && *votype != (int)VOTYPE_IID_IVOVFSFILE && *votype != -1)
        return inner_->next(votype, value);
    int t = (int)VOTYPE_IID_IVOMETADATAFILE;
    // With no value wanted, the item is still consumed from the inner iterator, so skipping
    // advances the iteration.
    if (!value)
        return inner_->next(&t, nullptr);
    void *rec = nullptr;
    int rc = inner_->next(&t, &rec);
    if (rc < 0)
        return rc;
    if (!rec) {
        *value = nullptr;
        return rc;
    }
    // This takes over the inner iterator's reference. The wrapper retains its own, so the record
    // is released here either way, and a wrapping failure still consumes the item.
    VoRef<IVoMetadataFile> record(static_cast<IVoMetadataFile *>(rec));
    IVoVFSFile *f = nullptr;
    int made = vovfsbaseadapter__createFile(&f, vfs_.get(), record.get());
    if (made < 0)
        return made;
    *value = f;
    return rc;
}

// Items are read one at a time, stopping at the first failure. Example: with a count of 5 and a
// failure on the third item, the answer is 2; a failure on the first item returns that item's
// error.
int VoVFSBaseFileRevAdapterIter::nextN(int *votypes, void **values, int count)
{
    if (count <= 0)
        return BRERR_RANGE;
    for (int i = 0; i < count; i++) {
        int rc = next(votypes ? &votypes[i] : nullptr, values ? &values[i] : nullptr);
        if (rc < 0)
            return i ? i : rc;
    }
    return count;
}

/* ---- VoVFSBaseResourceRevAdapter ---------------------------------------- */

static int mappedOr255(int type)
{
    // A type outside 0-5 is stored in the base as 255 rather than -1.
    int t = vovfsbaseadapter__mapResourceType(type);
    return t < 0 ? 255 : t;
}

// With an info, every value comes from the info; without one, from the record, with type 0
// (primary).
VoVFSBaseResourceRevAdapter::VoVFSBaseResourceRevAdapter(IVoMetadataFile *record,
                                                         IVoMetadataFileStreamInfo *info,
                                                         IVoVFS *vfs)
    : VoVFSBaseResource(info ? mappedOr255(info->getType()) : 0,
                        info ? info->getMimeType() : record->getMimeType(),
                        info ? info->getSize() : record->getFileSize(),
                        info ? info->getModifiedTime() : record->getModifiedTime(),
                        info ? info->getCreationTime() : record->getCreationTime()),
      record_(VoRef<IVoMetadataFile>::retain(record)), vfs_(VoRef<IVoVFS>::retain(vfs)),
      info_(VoRef<IVoMetadataFileStreamInfo>::retain(info))
{
}

VoVFSBaseResourceRevAdapter::~VoVFSBaseResourceRevAdapter() = default;

int VoVFSBaseResourceRevAdapter::getifc(unsigned iid, void **out)
{
    int rc = vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOVFSRESOURCE, IVoVFSResource>>(
        this, iid, out);
    if (rc == BRERR_NOENT)
        brlog(TAG_RES, BRLOG_WARNING, "*** Asked for interface 0x%x that we don't support!\n", iid);
    return rc;
}

// This answers -1 for an unknown type, while the stored base type holds 255.
int VoVFSBaseResourceRevAdapter::getType()
{
    return info_ ? vovfsbaseadapter__mapResourceType(info_->getType()) : 0;
}

const char *VoVFSBaseResourceRevAdapter::getMimeType()
{
    // The getters read the info or the record on every call, so changes made through the setters
    // on an own info show at once.
    return info_ ? info_->getMimeType() : record_->getMimeType();
}

int64_t VoVFSBaseResourceRevAdapter::getSize()
{
    return info_ ? info_->getSize() : record_->getFileSize();
}

int64_t VoVFSBaseResourceRevAdapter::getCreationTime()
{
    return info_ ? info_->getCreationTime() : record_->getCreationTime();
}

int64_t VoVFSBaseResourceRevAdapter::getModifiedTime()
{
    return info_ ? info_->getModifiedTime() : record_->getModifiedTime();
}

VoVFSBaseMetadataFileStreamInfo *VoVFSBaseResourceRevAdapter::ownInfo()
{
    VoRef<VoVFSBaseMetadataFileStreamInfo> own;
    if (own.query(info_.get(), VOTYPE_IID_VOVFSBASEMETADATAFILESTREAMINFO) != 0)
        return nullptr;
    /* The record stays alive through info_: the query's reference goes back
     * on return. */
    return own.get();
}

// Only an info this layer made itself can be edited. An info handed over by the first-generation
// record answers BRERR_READONLY, as do all four setters.
int VoVFSBaseResourceRevAdapter::setMimeType(const char *mime)
{
    VoVFSBaseMetadataFileStreamInfo *own = ownInfo();
    if (!own)
        return BRERR_READONLY;
    own->setMimeType(mime);
    return 0;
}

int VoVFSBaseResourceRevAdapter::setSize(int64_t size)
{
    VoVFSBaseMetadataFileStreamInfo *own = ownInfo();
    if (!own)
        return BRERR_READONLY;
    own->setSize(size);
    return 0;
}

int VoVFSBaseResourceRevAdapter::setCreationTime(int64_t ms)
{
    VoVFSBaseMetadataFileStreamInfo *own = ownInfo();
    if (!own)
        return BRERR_READONLY;
    own->setCreationTime(ms);
    return 0;
}

int VoVFSBaseResourceRevAdapter::setModifiedTime(int64_t ms)
{
    VoVFSBaseMetadataFileStreamInfo *own = ownInfo();
    if (!own)
        return BRERR_READONLY;
    own->setModifiedTime(ms);
    return 0;
}

int VoVFSBaseResourceRevAdapter::openStream(int mode, const char *options, IVoStream **out)
{
    if (!out)
        return BRERR_INVAL;
    int64_t size = getSize();
    char *built = nullptr;
    const char *passed = options;
    // A known positive size is added as "fsize=" unless the options already carry one. Example:
    // "purpose=import" with size 1234 becomes "purpose=import;fsize=1234". The extra 32 bytes
    // cover ";fsize=", up to 20 digits and the terminator.
    if (size > 0 && !(options && strstr(options, "fsize="))) {
        size_t n = (options ? strlen(options) : 0) + 32;
        built = (char *)malloc(n);
        if (!built)
            return BRERR_NOMEM;
        snprintf(built, n, "%s%sfsize=%lld", options ? options : "", options ? ";" : "",
                 (long long)size);
        passed = built;
    }
    int type = info_ ? info_->getType() : 0;
    VoRef<IVoStream> s;
    // The mime type travels through the untyped fourth argument, and the stream type is the info's
    // own unmapped type, or 0 without an info.
    int rc = record_->openMetadataFileStream(type, (unsigned)mode, s.out(), (void *)getMimeType(),
                                             passed, nullptr);
    if (rc >= 0 && s) {
        /* The adapter adopts the stream's reference. */
        VoVFSBaseStreamRevAdapter *a = new (std::nothrow) VoVFSBaseStreamRevAdapter(s.get(), this);
        // The reference is released only once the adapter exists. On an allocation failure `s`
        // still owns the stream, which is closed and then released.
        if (a)
            s.release();
        if (!a) {
            s->close();
            rc = BRERR_NOMEM;
        } else {
            *out = a;
            rc = 0;
        }
    } else if (rc >= 0) {
        // A success that brings back no stream is reported as BRERR_NOENT.
        rc = BRERR_NOENT;
    }
    free(built);
    return rc;
}

/* ---- VoVFSBaseStreamRevAdapter ------------------------------------------ */

VoVFSBaseStreamRevAdapter::VoVFSBaseStreamRevAdapter(IVoStream *inner, IVoVFSResource *resource)
    : inner_(inner), resource_(VoRef<IVoVFSResource>::retain(resource))
{
}

VoVFSBaseStreamRevAdapter::~VoVFSBaseStreamRevAdapter() = default;

int VoVFSBaseStreamRevAdapter::getifc(unsigned iid, void **out)
{
    // Only IVoObj and IVoStream are served, and a miss is not logged.
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>>(this, iid, out);
}
