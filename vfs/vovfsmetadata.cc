/* Base file record of the first-generation file systems. */
#include "vfs/vovfsmetadata.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "core/brfile.h"
#include "core/brlog.h"
#include "core/brstr.h"

// Copies a text, cut at VOVFS_TEXT_MAX bytes, into a new malloc'd NUL-terminated buffer that the
// caller frees. NULL in gives NULL out.
static char *dupText(const char *text)
{
    if (!text)
        return nullptr;
    size_t n = strnlen(text, VOVFS_TEXT_MAX);
    char *p = (char *)malloc(n + 1);
    if (p) {
        memcpy(p, text, n);
        p[n] = '\0';
    }
    return p;
}

/* An operation the base does not offer reached it: a programming error. */
[[noreturn]] static void notOffered(const char *what)
{
    // Logged at error level before the abort, so the log names the operation that was called.
    brlog("VFSMEM", BRLOG_ERROR, "VoVFSMetadata doesn't offer '%s'\n", what);
    brabrt(what, __LINE__);
}

/* ---- VoVFSResource ------------------------------------------------------ */

VoVFSResource::VoVFSResource(const char *mime, const char *id)
    : mime_(dupText(mime)), id_(dupText(id))
{
}

// mime_ and id_ come from dupText and may be NULL, which free accepts.
VoVFSResource::~VoVFSResource()
{
    free(mime_);
    free(id_);
}

// A resource exposes IVoObj alone, so no other iid is matched here.
int VoVFSResource::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

/* ---- VoVFSMetadata ------------------------------------------------------ */

VoVFSMetadata::VoVFSMetadata(IVoVFSMetadataProvider *provider)
    : provider_(VoRef<IVoVFSMetadataProvider>::retain(provider))
{
}

// All four texts share one block, so one free releases them; the renditions block goes with
// renditions_.
VoVFSMetadata::~VoVFSMetadata()
{
    free(texts_);
}

/* The place of a rendition type in Renditions, or -1. */
static int renditionIndex(int type)
{
    // Maps the sparse resource constants (1, 2 and 4) onto the three slots of Renditions.
    // VOVFS_RES_PRIMARY and any other value give -1.
    switch (type) {
    case VOVFS_RES_THUMBNAIL:
        return 0;
    case VOVFS_RES_PREVIEW:
        return 1;
    case VOVFS_RES_STREAM:
        return 2;
    }
    return -1;
}

VoVFSResource *VoVFSMetadata::rendition(int type) const
{
    int i = renditionIndex(type);
    // Until the first setRendition allocates the block, every type answers NULL.
    return i >= 0 && renditions_ ? renditions_->res[i].get() : nullptr;
}

int VoVFSMetadata::setRendition(int type, VoVFSResource *res)
{
    int i = renditionIndex(type);
    if (i < 0)
        return BRERR_INVAL;
    // Clearing a rendition when no block exists allocates nothing: with NULL res the call succeeds
    // as a no-op.
    if (!renditions_) {
        if (!res)
            return 0;
        // nothrow new turns a failed allocation into BRERR_NOMEM instead of an exception, and
        // renditions_ stays NULL as before.
        renditions_.reset(new (std::nothrow) Renditions);
        if (!renditions_)
            return BRERR_NOMEM;
    }
    // The slot takes its own reference on res and replaces whatever it held; NULL empties the
    // slot.
    renditions_->res[i] = VoRef<VoVFSResource>::retain(res);
    return 0;
}

// When down() reaches zero the record deletes itself, so a caller must not touch it after a zero
// return.
int VoVFSMetadata::dnref()
{
    int n = refs_.down();
    if (n == 0)
        delete this;
    return n;
}

// One record answers three interfaces: IVoObj (named through IVoMetadataFile), IVoMetadataFile and
// IVoRPCSerializable.
int VoVFSMetadata::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IVoMetadataFile>,
                      VoIfc<VOTYPE_IID_IVOMETADATAFILE, IVoMetadataFile>,
                      VoIfc<VOTYPE_IID_IVORPCSERIALIZABLE, IVoRPCSerializable>>(this, iid, out);
}

// Measures every text and builds the whole block before touching the record, so a failed malloc
// leaves texts_ and textAt_ as they were. Example: id "ab", name "x", parentID NULL and mime "t/v"
// give lengths 2, 1, 0 and 3, a 9-byte block, and offsets 0, 3, NO_TEXT and 5.
int VoVFSMetadata::storeTexts(const char *id, const char *name, const char *parentID,
                              const char *mime)
{
    const char *in[TEXTS] = {id, name, parentID, mime};
    size_t len[TEXTS], total = 0;
    for (int i = 0; i < TEXTS; i++) {
        // NULL and "" differ here. A NULL text takes no bytes and keeps NO_TEXT, while an empty
        // one takes one byte for its terminator and gets an offset.
        len[i] = in[i] ? strnlen(in[i], VOVFS_TEXT_MAX) : 0;
        total += in[i] ? len[i] + 1 : 0;
    }
    // When all four texts are NULL, total is 0, no block is allocated, and the record ends with no
    // texts at all.
    char *block = total ? (char *)malloc(total) : nullptr;
    if (total && !block)
        return BRERR_NOMEM;
    // At most 4 × 2048 = 8192 bytes, so every offset stays below the NO_TEXT marker of 0xffff.
    static_assert(TEXTS * (VOVFS_TEXT_MAX + 1) < NO_TEXT, "a text's offset fits");
    uint16_t at[TEXTS] = {NO_TEXT, NO_TEXT, NO_TEXT, NO_TEXT};
    size_t used = 0;
    for (int i = 0; i < TEXTS; i++) {
        if (!in[i])
            continue;
        memcpy(block + used, in[i], len[i]);
        block[used + len[i]] = '\0';
        at[i] = (uint16_t)used;
        used += len[i] + 1;
    }
    // The old block is freed only now, so an argument pointing into the current texts, such as the
    // result of getName(), stays readable during the copy.
    free(texts_);
    texts_ = block;
    memcpy(textAt_, at, sizeof textAt_);
    return 0;
}

void VoVFSMetadata::fillLazily()
{
    /* The flag keeps a provider that reads the record's own getters from
     * recursing into itself. */
    if (provider_ && !filling_ && !*text(TEXT_NAME, "")) {
        // A getter reached from inside fill sees filling_ set and returns the fields as they
        // stand. Fill is tried again on later getter calls for as long as the name stays empty.
        filling_ = true;
        provider_->fill(this);
        filling_ = false;
    }
}

int VoVFSMetadata::deleteMetadata(int) { notOffered("deleteMetadata"); }
int VoVFSMetadata::copyMetadata(IVoMetadataFile *, const char *, int, IVoMetadataFile **)
{
    notOffered("copyMetadata");
}
int VoVFSMetadata::moveMetadata(IVoMetadataFile *, const char *, int, IVoMetadataFile **)
{
    notOffered("moveMetadata");
}
int VoVFSMetadata::setProperty(const char *, int, void *) { notOffered("setProperty"); }
int VoVFSMetadata::addChild(IVoMetadataFile *) { notOffered("addChild"); }
int VoVFSMetadata::removeChild(IVoMetadataFile *) { notOffered("removeChild"); }
/* Asked of every record whose properties are gathered (the second-generation
 * file adapter does so for each file it copies): answered, not fatal. */
int VoVFSMetadata::iteratePropKeys(IVoIter **)
{
    // Only a warning, and BRERR_NOTIMPL goes back to the caller, unlike the operations routed to
    // notOffered.
    brlog("VFSMEM", BRLOG_WARNING, "VoVFSMetadata doesn't offer '%s'\n", "iteratePropKeys");
    return BRERR_NOTIMPL;
}
int VoVFSMetadata::setParentID(const char *) { notOffered("setParentID"); }
int VoVFSMetadata::setFileType(int) { notOffered("setFileType"); }
int VoVFSMetadata::setFileSize(int64_t) { notOffered("setFileSize"); }
int VoVFSMetadata::setCreationTime(int64_t) { notOffered("setCreationTime"); }
int VoVFSMetadata::setModifiedTime(int64_t) { notOffered("setModifiedTime"); }
int VoVFSMetadata::openMetadataFileStream(int, unsigned, IVoStream **, void *, const char *,
                                          void *)
{
    notOffered("openMetadataFileStream");
}

int VoVFSMetadata::iterateChildren(IVoIter **out, int flags, const char *sort, void *reserved)
{
    // With no provider the record cannot list children, so it logs its id and name and reports
    // BRERR_NOENT.
    if (!provider_) {
        brlog("VFSMEM", BRLOG_WARNING, "Asked to iterate something we don't support: %s '%s'\n", getID(),
              text(TEXT_NAME, ""));
        return BRERR_NOENT;
    }
    // Passes the record itself as the folder whose children are listed; the reserved argument is
    // not passed on.
    return provider_->iterateChildren(this, out, flags, sort);
}

// Each getter below fills the record first, so a name, parent, type, size or time comes from the
// provider on first use. getID, getResourceID and the id used by getPropertyString do not fill.
const char *VoVFSMetadata::getName()
{
    fillLazily();
    return text(TEXT_NAME, "");
}

const char *VoVFSMetadata::getParentID()
{
    fillLazily();
    return text(TEXT_PARENT, "");
}

int VoVFSMetadata::getFileType()
{
    fillLazily();
    return type_;
}

int64_t VoVFSMetadata::getFileSize()
{
    fillLazily();
    return size_;
}

int64_t VoVFSMetadata::getCreationTime()
{
    fillLazily();
    return ctime_;
}

int64_t VoVFSMetadata::getModifiedTime()
{
    fillLazily();
    return mtime_;
}

const char *VoVFSMetadata::getMimeType()
{
    fillLazily();
    const char *id = getID();
    VoVFSResource *res = nullptr;
    // The id's prefix picks a rendition. "XZETN-" takes the thumbnail, or the preview when there
    // is no thumbnail; "XZEPV-" takes the preview; "XZEST-" takes the stream.
    if (!strncmp(id, "XZETN-", 6))
        res = rendition(VOVFS_RES_THUMBNAIL) ? rendition(VOVFS_RES_THUMBNAIL)
                                             : rendition(VOVFS_RES_PREVIEW);
    else if (!strncmp(id, "XZEPV-", 6))
        res = rendition(VOVFS_RES_PREVIEW);
    else if (!strncmp(id, "XZEST-", 6))
        res = rendition(VOVFS_RES_STREAM);
    // Without that rendition, or when it has no MIME type, the record's own text is returned, or
    // "" when it has none.
    if (res && res->getMimeType())
        return res->getMimeType();
    return text(TEXT_MIME, "");
}

// Prefixes the record id only when the matching rendition exists. A thumbnail id is also given
// when only a preview exists, matching getMimeType's fallback. For id "42", VOVFS_RES_PREVIEW and
// a preview rendition, the buffer gets "XZEPV-42"; other types and missing renditions give
// BRERR_NOENT.
int VoVFSMetadata::getResourceID(int type, char *buf, int size)
{
    const char *id = getID();
    switch (type) {
    case VOVFS_RES_PRIMARY:
        return brstr__format(buf, size, "%s", id);
    case VOVFS_RES_THUMBNAIL:
        if (rendition(VOVFS_RES_THUMBNAIL) || rendition(VOVFS_RES_PREVIEW))
            return brstr__format(buf, size, "XZETN-%s", id);
        break;
    case VOVFS_RES_PREVIEW:
        if (rendition(VOVFS_RES_PREVIEW))
            return brstr__format(buf, size, "XZEPV-%s", id);
        break;
    case VOVFS_RES_STREAM:
        if (rendition(VOVFS_RES_STREAM))
            return brstr__format(buf, size, "XZEST-%s", id);
        break;
    }
    return BRERR_NOENT;
}

// A property's place in this table is the index getPropertyString receives, so entries 0 to 19
// must stay in step with its switch. The last entry has a map type, which neither
// getPropertyString nor getPropertyValue answers.
static const VoRPCProperty kFileProps[] = {
    {"name", VOTYPE_CSTR},      {"fileid", VOTYPE_CSTR},    {"spaceid", VOTYPE_CSTR},
    {"parentid", VOTYPE_CSTR},  {"mimetype", VOTYPE_CSTR},  {"size", VOTYPE_CSTR},
    {"ctime", VOTYPE_CSTR},     {"mtime", VOTYPE_CSTR},     {"type", VOTYPE_CSTR},
    {"thumbnail", VOTYPE_CSTR}, {"preview", VOTYPE_CSTR},   {"stream", VOTYPE_CSTR},
    {"filename", VOTYPE_CSTR},  {"xcstamp", VOTYPE_CSTR},   {"tnstamp", VOTYPE_CSTR},
    {"mdstamp", VOTYPE_CSTR},   {"origtime", VOTYPE_CSTR},  {"streamtype", VOTYPE_CSTR},
    {"livestream", VOTYPE_CSTR}, {"flvstream", VOTYPE_CSTR},
    {"properties", (int)VOTYPE_IID_IVOMAP}, {nullptr, 0},
};
// kFileProps without the final "properties" entry. The shared entries keep the same order, so an
// index means the same in both tables.
static const VoRPCProperty kFilePropsShort[] = {
    {"name", VOTYPE_CSTR},      {"fileid", VOTYPE_CSTR},    {"spaceid", VOTYPE_CSTR},
    {"parentid", VOTYPE_CSTR},  {"mimetype", VOTYPE_CSTR},  {"size", VOTYPE_CSTR},
    {"ctime", VOTYPE_CSTR},     {"mtime", VOTYPE_CSTR},     {"type", VOTYPE_CSTR},
    {"thumbnail", VOTYPE_CSTR}, {"preview", VOTYPE_CSTR},   {"stream", VOTYPE_CSTR},
    {"filename", VOTYPE_CSTR},  {"xcstamp", VOTYPE_CSTR},   {"tnstamp", VOTYPE_CSTR},
    {"mdstamp", VOTYPE_CSTR},   {"origtime", VOTYPE_CSTR},  {"streamtype", VOTYPE_CSTR},
    {"livestream", VOTYPE_CSTR}, {"flvstream", VOTYPE_CSTR}, {nullptr, 0},
};

// Picks the schema per call from the current RPC context. The short table is used only when a
// context exists and its "file.serialize.allprops" text starts with '0'; no context, no property
// or any other text keeps the full table. path is not consulted.
const VoRPCProperty *VoVFSMetadata::getProperties(IVoRPCPath *path)
{
    VoRef<VoRPCContext> ctx;
    const VoRPCProperty *table = kFileProps;
    if (VoRPCContext__getCurrent(ctx.out()) == 0) {
        int t = (int)VOTYPE_CSTR;
        void *v = nullptr;
        if (ctx->getProperty("file.serialize.allprops", &t, &v) == 0 && v &&
            ((const char *)v)[0] == '0')
            table = kFilePropsShort;
    }
    return table;
}

/* The text of a keyed property of the record, else absent. */
static int propText(IVoMetadataFile *f, const char *key, char *buf, int size)
{
    // Asks the record's virtual getProperty for a text. In this base getProperty always answers
    // BRERR_NOENT, so a value comes only from a subclass that overrides it.
    int t = (int)VOTYPE_CSTR;
    void *v = nullptr;
    if (f->getProperty(key, &t, &v) != 0 || !v)
        return BRERR_NOENT;
    // snprintf returns the full length even when the buffer cut the text.
    return snprintf(buf, (size_t)size, "%s", (const char *)v);
}

// Writes schema property `index` as text and returns snprintf's length, or BRERR_NOENT for a
// property the record lacks. Index 0 and index 12 both write the name, and index 2 always writes
// "0".
int VoVFSMetadata::getPropertyString(int index, char *buf, int size)
{
    // The keys of indexes 13 to 17, in order.
    static const char *const kStamps[] = {"xcstamp", "tnstamp", "mdstamp", "origtime",
                                          "streamtype"};
    // Rejects a NULL or non-positive buffer before any getter or provider fill runs.
    if (!buf || size <= 0)
        return BRERR_INVAL;
    const char *id = getID();
    switch (index) {
    case 0:
    case 12:
        return snprintf(buf, (size_t)size, "%s", getName());
    case 1:
        return snprintf(buf, (size_t)size, "%s", id);
    case 2:
        return snprintf(buf, (size_t)size, "0");
    case 3:
        return snprintf(buf, (size_t)size, "%s", getParentID());
    case 4: {
        const char *m = getMimeType();
        // When neither the record nor its renditions give a MIME type, one is derived from the
        // file name.
        if (!*m)
            m = brmime__typeForPath(getName());
        return snprintf(buf, (size_t)size, "%s", m);
    }
    // Sizes and times print as decimal integers; a size never filled prints as -1, the starting
    // value of size_.
    case 5:
        return snprintf(buf, (size_t)size, "%lld", (long long)getFileSize());
    case 6:
        return snprintf(buf, (size_t)size, "%lld", (long long)getCreationTime());
    case 7:
        return snprintf(buf, (size_t)size, "%lld", (long long)getModifiedTime());
    case 8:
        return snprintf(buf, (size_t)size, "%d", getFileType());
    // Indexes 9 to 11 give the same prefixed ids as getResourceID, under the same conditions.
    case 9:
        return rendition(VOVFS_RES_THUMBNAIL) || rendition(VOVFS_RES_PREVIEW)
                   ? snprintf(buf, (size_t)size, "XZETN-%s", id)
                   : BRERR_NOENT;
    case 10:
        return rendition(VOVFS_RES_PREVIEW) ? snprintf(buf, (size_t)size, "XZEPV-%s", id)
                                            : BRERR_NOENT;
    case 11:
        return rendition(VOVFS_RES_STREAM) ? snprintf(buf, (size_t)size, "XZEST-%s", id)
                                           : BRERR_NOENT;
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
        // index - 13 maps 13 to 17 onto kStamps; for example, index 16 reads "origtime".
        return propText(this, kStamps[index - 13], buf, size);
    case 18:
    // Builds a stream path under a fixed leaf. For id "7", index 19 gives "XZEST-7/a.xze.als.flv"
    // when a stream rendition exists. Otherwise a record whose MIME type starts with "video/"
    // gives "7/a.xze.als.flv", and anything else gives BRERR_NOENT.
    case 19: {
        const char *leaf = index == 18 ? "a.xze.als.m3u8" : "a.xze.als.flv";
        if (rendition(VOVFS_RES_STREAM))
            return snprintf(buf, (size_t)size, "XZEST-%s/%s", id, leaf);
        if (!strncmp(getMimeType(), "video/", 6))
            return snprintf(buf, (size_t)size, "%s/%s", id, leaf);
        return BRERR_NOENT;
    }
    }
    // Index 20 ("properties") and any index outside the table end here.
    return BRERR_NOENT;
}
