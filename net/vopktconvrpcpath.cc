/* RPC values to binary messages and back. */
#include "net/vopktconvrpcpath.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "core/brlist.h"
#include "core/brlog.h"
#include "core/brsecret.h"

#define TAG "PCONV"

// Tells whether a type value names an object interface; callers use it to decide whether a
// returned value carries an object reference to adopt.
static bool isObject(int t) { return votype__isObject((votype)t); }

/* ---- path link ---------------------------------------------------------- */

VoPKTConvRPCPath::VoPKTConvRPCPath(IVoObj *object, IVoRPCPath *parent)
    : object_(VoRef<IVoObj>::retain(object)), parent_(VoRef<IVoRPCPath>::retain(parent))
{
}

// The VoRef members give back the references the constructor took on the object and the parent
// link.
VoPKTConvRPCPath::~VoPKTConvRPCPath() = default;

int VoPKTConvRPCPath::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

// The caller owns the reference vo__retain adds; pathDepth hands it straight to reset.
IVoObj *VoPKTConvRPCPath::getObject() { return vo__retain(object_.get()); }

// As getObject: a null parent ends the chain, so a root link returns null.
IVoRPCPath *VoPKTConvRPCPath::getParent() { return vo__retain(parent_.get()); }

/* Levels above this link (a map that holds itself would never end). */
static int pathDepth(IVoRPCPath *path)
{
    // Counts links up the parent chain, stopping once the count passes VOPKT_MAX_DEPTH, so a cycle
    // still ends; a null path gives 0 and a single link with no parent gives 1.
    int depth = 0;
    VoRef<IVoRPCPath> p = VoRef<IVoRPCPath>::retain(path);
    while (p && depth <= VOPKT_MAX_DEPTH) {
        depth++;
        p.reset(p->getParent());
    }
    return depth;
}

/* ---- writers ------------------------------------------------------------ */

/* Writes a value into `field` and tells whether it is there: a value that
 * failed, or gave nothing, takes its key (at field - 1 when keyed) with it. */
static bool writeKeyed(VoPKTMessage *msg, int keyField, const char *key, int votype, void *value,
                       IVoRPCPath *path)
{
    // Key first, value in the next field; on failure both fields are removed, so the caller, which
    // moves on by two only when this returns true, leaves no gap for readers that stop at the
    // first missing key.
    msg->setStr(keyField, key, -1);
    int rc = VoPKTConvRPCPath__writeValue(votype, value, msg, keyField + 1, path);
    if (rc == 0 && msg->has(keyField + 1))
        return true;
    brlog(TAG, BRLOG_WARNING, "Leaving out '%s': its value could not be written (%d)\n", key, rc);
    msg->remove(keyField);
    msg->remove(keyField + 1);
    return false;
}

int VoPKTConvRPCPath__writeValue(int votype, void *value, VoPKTMessage *msg, int field,
                                 IVoRPCPath *path)
{
    // Types are compared unsigned because interface ids are unsigned constants.
    uint32_t t = (uint32_t)votype;
    if (t == VOTYPE_CSTR)
        return msg->setStr(field, static_cast<const char *>(value), -1) < 0 ? BRERR_NOMEM : 0;
    // Sixteen raw bytes from value, or an empty string when value is null.
    if (t == VOTYPE_BIN16)
        return msg->setStr(field, static_cast<const char *>(value), value ? 16 : 0) < 0
                   ? BRERR_NOMEM
                   : 0;
    // These numbers travel in the pointer itself and are truncated to 32 bits.
    if (t == VOTYPE_NUMBER || t == VOTYPE_INT32)
        return msg->setSInt(field, (int32_t)(intptr_t)value) < 0 ? BRERR_NOMEM : 0;
    if (!isObject(votype))
        return BRERR_UNSUPPORTED;
    // A null object writes nothing and still returns 0, so writeKeyed drops its key and the list
    // writer skips it.
    if (!value)
        return 0;
    // path is the chain of containers above this value; a value under more than VOPKT_MAX_DEPTH of
    // them is refused rather than written.
    if (pathDepth(path) > VOPKT_MAX_DEPTH) {
        brlog(TAG, BRLOG_ERROR, "Value nested deeper than %d; not written\n", VOPKT_MAX_DEPTH);
        return BRERR_TOOMANY;
    }
    int rc = 0;
    VoRef<VoPKTMessage> nested;
    switch (t) {
    case VOTYPE_IID_IVORPCARGUMENTVALUE: {
        int vt = -1;
        void *v = nullptr;
        // A wrapper that yields no value writes nothing; an inner type sharing any bit with the
        // wrapper's id is refused, so the recursive call below never lands in this case again.
        if (static_cast<IVoRPCArgumentValue *>(value)->getValue(&vt, &v) != 0)
            return 0;
        if ((uint32_t)vt & VOTYPE_IID_IVORPCARGUMENTVALUE)
            return BRERR_INVAL;
        return VoPKTConvRPCPath__writeValue(vt, v, msg, field, path);
    }
    case VOTYPE_IID_IVOMAP:
        // The nested message is made with msg as its parent, filled with its kind at field 0 and
        // its entries, then stored at field by setMsg below.
        if (VoPKTMessage__new(nested.out(), msg) < 0)
            return BRERR_NOMEM;
        rc = VoPKTConvRPCPath__mapToMessage(static_cast<IVoMap *>(value), nested.get(), 0, path);
        break;
    case VOTYPE_IID_IVOITER:
        if (VoPKTMessage__new(nested.out(), msg) < 0)
            return BRERR_NOMEM;
        rc = VoPKTConvRPCPath__listToMessage(0, static_cast<IVoIter *>(value), nested.get(), path);
        break;
    case VOTYPE_IID_IVOSTR:
        return msg->setStr(field, static_cast<IVoStr *>(value)->text(), -1) < 0 ? BRERR_NOMEM : 0;
    case VOTYPE_IID_IVORPCSERIALIZABLE:
        /* A record is written as a root of its own. */
        if (VoPKTMessage__new(nested.out(), nullptr) < 0)
            return BRERR_NOMEM;
        rc = VoPKTConvRPCPath__objectToMessage(0, nested.get(),
                                               static_cast<IVoRPCSerializable *>(value), path);
        break;
    default:
        // Any other object is looked up for the interfaces writeObjectValue tries; each of them
        // maps to a case above, so the call does not come back here.
        return VoPKTConvRPCPath__writeObjectValue(path, static_cast<IVoObj *>(value), msg, field);
    }
    // The nested message is stored only when its filler returned 0; the map and list fillers
    // return 0 even when they left items out.
    if (rc == 0 && msg->setMsg(field, nested.get()) < 0)
        rc = BRERR_NOMEM;
    return rc;
}

int VoPKTConvRPCPath__writeObjectValue(IVoRPCPath *path, IVoObj *obj, VoPKTMessage *msg, int field)
{
    // Tried in this order, so an object exposing both a map and an iterator is written as a map;
    // an object exposing none of the four writes nothing and returns 0.
    static const unsigned order[] = {VOTYPE_IID_IVOMAP, VOTYPE_IID_IVOITER,
                                     VOTYPE_IID_IVORPCSERIALIZABLE,
                                     VOTYPE_IID_IVORPCARGUMENTVALUE};
    if (!obj)
        return 0;
    for (unsigned iid : order) {
        /* Holds the interface iid names; writeValue reads it as that type. */
        VoRef<IVoObj> ifc;
        if (ifc.query(obj, iid) == 0)
            return VoPKTConvRPCPath__writeValue((int)iid, ifc.get(), msg, field, path);
    }
    return 0;
}

int VoPKTConvRPCPath__valueToMessage(IVoObj *obj, VoPKTMessage *msg)
{
    // Writes at field 0 with no path, so a map or list ends up as a nested message in field 0 of
    // msg, not as msg's own fields.
    return VoPKTConvRPCPath__writeObjectValue(nullptr, obj, msg, 0);
}

int VoPKTConvRPCPath__mapToMessage(IVoMap *map, VoPKTMessage *msg, int first, IVoRPCPath *path)
{
    // The new link puts this map on top of path, so values inside it see one more level in
    // pathDepth.
    VoRef<VoPKTConvRPCPath> link(new (std::nothrow) VoPKTConvRPCPath(map, path));
    if (!link)
        return BRERR_NOMEM;
    // Layout with first 0: field 0 holds "map", then key/value pairs at 1 and 2, 3 and 4, and so
    // on; a map that cannot be iterated is written as an empty "map".
    msg->setStr(first, "map", 3);
    int next = first + 1;
    VoRef<IVoIter> keys;
    if (map->iterate(keys.out()) == 0) {
        int kt = (int)VOTYPE_CSTR;
        void *k = nullptr;
        while (keys->next(&kt, &k) == 0) {
            const char *key = static_cast<const char *>(k);
            int vt = -1;
            void *v = nullptr;
            if (map->get(key, &vt, &v) == 0) {
                // Adopts one reference to an object value, given back when this round ends;
                // non-object values are not touched.
                VoRef<IVoObj> item(isObject(vt) ? static_cast<IVoObj *>(v) : nullptr);
                if (writeKeyed(msg, next, key, vt, v, link.get()))
                    next += 2;
            }
            kt = (int)VOTYPE_CSTR;
        }
    }
    return 0;
}

int VoPKTConvRPCPath__mapToMessage(IVoMap *map, VoPKTMessage *msg)
{
    return VoPKTConvRPCPath__mapToMessage(map, msg, 0, nullptr);
}

int VoPKTConvRPCPath__listToMessage(int first, IVoIter *list, VoPKTMessage *msg, IVoRPCPath *path)
{
    // As in the map writer, the link adds this list as a level for the items inside it.
    VoRef<VoPKTConvRPCPath> link(new (std::nothrow) VoPKTConvRPCPath(list, path));
    if (!link)
        return BRERR_NOMEM;
    // Items follow one per field from first + 1; the list reader starts at field 1 and takes only
    // items that are nested messages.
    msg->setStr(first, "iter", 4);
    int n = first + 1;
    int t = -1;
    void *v = nullptr;
    while (list->next(&t, &v) == 0) {
        /* The iterator handed the item out with a reference of its own. */
        VoRef<IVoObj> item(isObject(t) ? static_cast<IVoObj *>(v) : nullptr);
        /* An item that cannot be written leaves no gap: readers stop at one. */
        int rc = VoPKTConvRPCPath__writeValue(t, v, msg, n, link.get());
        if (rc == 0 && msg->has(n))
            n++;
        else
            brlog(TAG, BRLOG_WARNING, "Leaving out list item %d (%d)\n", n - first, rc);
        t = -1;
    }
    return 0;
}

int VoPKTConvRPCPath__listToMessage(IVoIter *list, VoPKTMessage *msg)
{
    return VoPKTConvRPCPath__listToMessage(0, list, msg, nullptr);
}

int VoPKTConvRPCPath__objectToMessage(int first, VoPKTMessage *msg, IVoRPCSerializable *obj,
                                      IVoRPCPath *path)
{
    // The link is also passed to getProperties, so the object sees its place in the chain while
    // listing properties.
    VoRef<VoPKTConvRPCPath> link(new (std::nothrow) VoPKTConvRPCPath(obj, path));
    if (!link)
        return BRERR_NOMEM;
    const VoRPCProperty *props = obj->getProperties(link.get());
    msg->setStr(first, "map", 3);
    int next = first + 1;
    // The property table ends at the first entry with a null name.
    for (int i = 0; props && props[i].name; i++) {
        const char *name = props[i].name;
        int t = props[i].votype;
        if ((uint32_t)t == VOTYPE_CSTR) {
            int len = 0;
            // A null text leaves the property out; the text returned is released with free after
            // it has been copied into the message.
            char *text = VoRPCPath__propertyString(obj, i, &len);
            if (text) {
                msg->setStr(next, name, -1);
                msg->setStr(next + 1, text, len);
                next += 2;
                free(text);
            }
        } else if (!isObject(t)) {
            // A property of any other non-object type is kept, with the VORPC_UNSUPPORTED text as
            // its value.
            msg->setStr(next, name, -1);
            msg->setStr(next + 1, VORPC_UNSUPPORTED, -1);
            next += 2;
        } else {
            int vt = -1;
            void *v = nullptr;
            // A property whose value cannot be fetched is left out without moving next.
            if (obj->getPropertyValue(i, &vt, &v) != 0)
                continue;
            VoRef<IVoObj> item(isObject(vt) ? static_cast<IVoObj *>(v) : nullptr);
            if (writeKeyed(msg, next, name, vt, v, link.get()))
                next += 2;
        }
    }
    return 0;
}

int VoPKTConvRPCPath__objectToMessage(VoPKTMessage *msg, IVoRPCSerializable *obj)
{
    return VoPKTConvRPCPath__objectToMessage(0, msg, obj, nullptr);
}

int VoPKTConvRPCPath__pairsToMessage(const VoPKTTextPair *pairs, VoPKTMessage *msg)
{
    msg->setStr(0, "map", 3);
    for (int i = 0; pairs && pairs[i].name; i++) {
        // Fixed places with no skipping: pair i takes fields 1 + 2i and 2 + 2i, so with i = 2 they
        // are fields 5 and 6.
        msg->setStr(1 + 2 * i, pairs[i].name, -1);
        msg->setStr(2 + 2 * i, pairs[i].value, -1);
    }
    return 0;
}

int VoPKTConvRPCPath__argsToMessage(const VoRPCArgument *args, int count, VoPKTMessage *msg)
{
    msg->setStr(0, "map", 3);
    int next = 1;
    for (int i = 0; args && i < count; i++) {
        const VoRPCArgument &a = args[i];
        uint32_t t = (uint32_t)a.type;
        // Type 0 is written as a string, like VOTYPE_CSTR.
        if (t == 0 || t == VOTYPE_CSTR) {
            msg->setStr(next, a.name, -1);
            msg->setStr(next + 1, static_cast<const char *>(a.value), -1);
            next += 2;
        } else if ((t == VOTYPE_IID_IVOMAP || t == VOTYPE_IID_IVOITER) && a.value) {
            if (writeKeyed(msg, next, a.name, a.type, a.value, nullptr))
                next += 2;
        }
    }
    return 0;
}

/* ---- readers ------------------------------------------------------------ */

static int toValue(VoPKTMessage *msg, VoStringAllocator *arena, int *votype, void **value,
                   int depth);
static int toMap(VoPKTMessage *msg, VoMap *map, int first, int depth);
static int toList(VoPKTMessage *msg, VoStringAllocator *arena, IVoIter **out, int depth);

/* The kind named by field 0: "map", "iter", or "" for anything else. */
static const char *kindOf(VoPKTMessage *msg)
{
    const char *s = nullptr;
    // getStr gives a length, so the text is compared by length and bytes; a missing or other field
    // 0 gives "".
    int n = msg->getStr(0, &s);
    if (n == 3 && memcmp(s, "map", 3) == 0)
        return "map";
    if (n == 4 && memcmp(s, "iter", 4) == 0)
        return "iter";
    return "";
}

int VoPKTConvRPCPath__messageToResultMap(VoPKTMessage *msg, VoMap *map)
{
    // Only a message whose field 0 says "map" is read; its pairs start at field 1.
    if (!msg || !map || strcmp(kindOf(msg), "map") != 0)
        return BRERR_INVAL;
    return toMap(msg, map, 1, 0);
}

int VoPKTConvRPCPath__messageToValue(VoPKTMessage *msg, VoStringAllocator *arena, int *votype,
                                     void **value)
{
    return toValue(msg, arena, votype, value, 0);
}

int VoPKTConvRPCPath__messageToMap(VoPKTMessage *msg, VoMap *map, int first)
{
    // Reads from the caller's field with no check of field 0.
    return toMap(msg, map, first, 0);
}

int VoPKTConvRPCPath__messageToList(VoPKTMessage *msg, VoStringAllocator *arena, IVoIter **out)
{
    return toList(msg, arena, out, 0);
}

static int toValue(VoPKTMessage *msg, VoStringAllocator *arena, int *votype, void **value,
                   int depth)
{
    *value = nullptr;
    *votype = 0;
    if (depth > VOPKT_MAX_DEPTH)
        return BRERR_TOOMANY;
    const char *kind = kindOf(msg);
    if (!strcmp(kind, "map")) {
        VoRef<VoMap> m;
        // With an arena the map keeps its strings there; without one it gets its own map.
        int rc = arena ? VoMap__newOnArena(m.out(), nullptr, arena, nullptr)
                       : VoMap__new(m.out(), nullptr, 1024, 1024, nullptr);
        if (rc < 0)
            return rc;
        // On failure m gives back the half-filled map.
        rc = toMap(msg, m.get(), 1, depth);
        if (rc < 0)
            return rc;
        *votype = (int)VOTYPE_IID_IVOMAP;
        *value = static_cast<IVoMap *>(m.release());
    } else if (!strcmp(kind, "iter")) {
        IVoIter *it = nullptr;
        int rc = toList(msg, arena, &it, depth);
        if (rc < 0)
            return rc;
        *votype = (int)VOTYPE_IID_IVOITER;
        *value = it;
    }
    // A message of neither kind returns 0 with a null value and type 0, which both readers take as
    // nothing to store.
    return 0;
}

static int toMap(VoPKTMessage *msg, VoMap *map, int first, int depth)
{
    // Keys and string values are copied into the map's arena and stored with VOMAP_SET_NOCOPY, so
    // they live as long as that arena.
    VoStringAllocator *arena = map->arena();
    // Reading stops at the first missing key field, the gap the writers avoid leaving.
    for (int field = first; field >= 0 && msg->has(field); field += 2) {
        const char *k = nullptr;
        int kl = msg->getStr(field, &k);
        // An empty key or a key field that is not a string fails the whole map.
        if (kl <= 0) {
            brlog(TAG, BRLOG_ERROR,
                  "Supposedly parsing a map-message, but I have not key at field: %d\n", field);
            return BRERR_INVAL;
        }
        char *key = arena->allocString(k, kl);
        if (!key)
            return BRERR_NOMEM;
        // Values under secret-looking names are masked in the trace below.
        bool secret = brsecret__isSecretName(key, strlen(key));
        VoPKTValue *rec = msg->getValueRecord(field + 1);
        if (rec && rec->type == VOPKT_MSG) {
            int t = 0;
            void *v = nullptr;
            // A nested value is read one level deeper with the same arena; one that yields nothing
            // is left out of the map.
            int rc = toValue(rec->v.msg, arena, &t, &v, depth + 1);
            if (rc < 0)
                return rc;
            if (v) {
                // held gives back toValue's reference once set has run, whether or not it
                // succeeded.
                VoRef<IVoObj> held(static_cast<IVoObj *>(v));
                brlog(TAG, BRLOG_VERBOSE2, "Setting map from msg key: %s val: %p\n", key, v);
                rc = map->set(key, t, v, VOMAP_SET_NOCOPY);
                if (rc < 0)
                    return rc;
            }
            continue;
        }
        const char *s = nullptr;
        // A missing value fails the map; an empty one is stored as an empty string, with a
        // warning.
        int sl = msg->getStr(field + 1, &s);
        if (sl < 0) {
            brlog(TAG, BRLOG_WARNING,
                  "Parsing map out of message, no entry specified for field: %d key: %s!!!\n",
                  field + 1, key);
            return BRERR_INVAL;
        }
        if (sl == 0)
            brlog(TAG, BRLOG_WARNING,
                  "Parsing map out of message, no value specified for field: %d key: %s, "
                  "assuming empty string\n",
                  field + 1, key);
        char *value = arena->allocString(sl ? s : "", sl);
        if (!value)
            return BRERR_NOMEM;
        brlog(TAG, BRLOG_VERBOSE2, "Setting map from msg key: %s val: %s\n", key,
              secret ? "********" : value);
        int rc = map->set(key, (int)VOTYPE_CSTR, value, VOMAP_SET_NOCOPY);
        if (rc < 0)
            return rc;
    }
    return 0;
}

static int toList(VoPKTMessage *msg, VoStringAllocator *arena, IVoIter **out, int depth)
{
    *out = nullptr;
    brlist_s *list = nullptr;
    if (brlist__new(&list) < 0)
        return BRERR_NOMEM;
    int elementType = 0;
    int rc = 0;
    // Items are read from field 1 and reading stops at the first missing field or the first item
    // that fails.
    for (int n = 1; rc == 0 && msg->has(n); n++) {
        VoPKTValue *rec = msg->getValueRecord(n);
        // Fields that are not nested messages are skipped, so list items written as strings or
        // numbers are not read back.
        if (!rec || rec->type != VOPKT_MSG)
            continue;
        int t = 0;
        void *v = nullptr;
        rc = toValue(rec->v.msg, arena, &t, &v, depth + 1);
        // A failure ends the loop through the rc test; an item that yields nothing is skipped.
        if (rc < 0 || !v)
            continue;
        VoRef<IVoObj> item(static_cast<IVoObj *>(v));
        if (!brlist__append(list, v)) {
            rc = BRERR_NOMEM;
            break;
        }
        item.release(); /* the list holds it now */
        // The first item's type is kept while all items share it; a map then an iterator gives
        // VOTYPE_IID_IVOOBJ, as does an empty list.
        elementType = elementType == 0 || elementType == t ? t : (int)VOTYPE_IID_IVOOBJ;
    }
    if (rc == 0) {
        if (elementType == 0)
            elementType = (int)VOTYPE_IID_IVOOBJ;
        IVoObj *it = nullptr;
        // On success the iterator takes the list and the references it holds.
        rc = VoObjIter__new(&it, elementType, list, VOOBJITER_TAKE);
        if (rc == 0) {
            *out = static_cast<IVoIter *>(it);
            return 0;
        }
    }
    /* The C list holds bare references: each is given back by hand. */
    for (brlist_node_s *node = list->head; node; node = node->next)
        static_cast<IVoObj *>(node->value)->dnref();
    // Frees the list itself only after each item has been given back with dnref.
    brlist__free(list);
    return rc;
}
