/*
 * Stores typed values under string keys. Each entry, and unless VOMAP_SET_NOCOPY is given its key
 * and text, is carved from a string arena that the map either owns or shares with others. Entries
 * are found through a sorted tree, while a second list keeps insertion order for walks when
 * VOMAP_ORDERED is set. Object values are counted references: set takes one, and unlinkEntry,
 * clear and the destructor give it back. Key walks go through VoMapIterator, which keeps the map
 * alive and stops once clear has bumped the generation; VoMap__iterateValues turns such a walk
 * into a list iterator of values, and the dump functions log an object tree through brlog,
 * indented by depth.
 */
#include "core/vomap.h"

#include <new>
#include <stdlib.h>
#include <string.h>

#include "core/brlog.h"
#include "core/vostr.h"

#define TAG "VOMAP"

// Object-typed values are stored as IVoObj pointers that carry a reference of the map's own; every
// other type is stored as the pointer itself.
static inline bool isObject(int t) { return votype__isObject((uint32_t)t); }

/* A NULL is refused for objects and for pointer types other than the opaque
 * pointer; numbers hold 0 fine. */
static inline bool nullRefused(int t)
{
    uint32_t u = (uint32_t)t;
    return isObject(t) || (u < VOTYPE_NUMBER && u != VOTYPE_PTR);
}

/* ---- key iterator ---- */

namespace {

// Yields the keys as VOTYPE_CSTR pointers into the entries themselves, not copies, in the order
// firstEntry/nextEntry walk. The reference to the map keeps the entries' arena alive while the
// iterator lives.
class VoMapIterator final : public IVoIter {
public:
    explicit VoMapIterator(VoMap *map) : map_(VoRef<VoMap>::retain(map)), gen_(map->generation())
    {
        // cur_ is the entry the next call returns; pos_ is the list or tree node nextEntry
        // continues from.
        cur_ = map_->firstEntry(&pos_);
    }

    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOITER, IVoIter>>(this, iid, out);
    }
    int next(int *votype, void **out) override
    {
        /* After clear or reset the position may lie in reused memory. */
        if (!cur_ || gen_ != map_->generation())
            return BRERR_RANGE;
        VoMapEntry *e = cur_;
        // The position moves on before the key is handed out, so each call returns one key whether
        // or not the caller asked for it.
        cur_ = map_->nextEntry(&pos_);
        if (votype && *votype == -1)
            *votype = (int)VOTYPE_CSTR;
        // With out null the call only reports the type and still consumes a key;
        // VoMap__iterateValues counts keys this way.
        if (!out)
            return 0;
        if (votype && (uint32_t)*votype != VOTYPE_CSTR)
            return BRERR_UNSUPPORTED;
        *out = const_cast<char *>(e->key);
        return 0;
    }
    int nextN(int *votypes, void **outs, int count) override
    {
        return VoIter__nextEach(this, votypes, outs, count);
    }

private:
    VoRef<VoMap> map_;
    // Compared with generation() on each call; clear increments it, so a walk started before a
    // clear ends with BRERR_RANGE.
    unsigned gen_;
    void *pos_ = nullptr;
    VoMapEntry *cur_ = nullptr;
};

} // namespace

/* ---- VoMap ---- */

int VoMap::setName(const char *name)
{
    // A null name leaves name_ null, and getifc then refuses IVoNamedArgument for this map.
    if (!name)
        return 0;
    name_ = strdup(name);
    return name_ ? 0 : BRERR_NOMEM;
}

int VoMap::init(const char *name, int arenaInitial, int arenaGrowth, IVoObj *parent)
{
    // The arena sizes are kept so that reset can build a fresh arena of the same shape.
    flags_ = VOMAP_OWNARENA;
    arenaInitial_ = arenaInitial;
    arenaGrowth_ = arenaGrowth;
    parent_ = VoRef<IVoObj>::retain(parent);
    if (setName(name) < 0)
        return BRERR_NOMEM;
    arena_ = new (std::nothrow) VoStringAllocator(arenaInitial, arenaGrowth);
    if (!arena_ || !makeContainers())
        return BRERR_NOMEM;
    return 0;
}

// Shares an existing arena: saupref takes a reference, which the destructor gives back with
// sadnref. This init does not set VOMAP_OWNARENA, so reset only empties such a map.
int VoMap::init(const char *name, VoStringAllocator *arena, IVoObj *parent)
{
    if (!arena)
        return BRERR_INVAL;
    parent_ = VoRef<IVoObj>::retain(parent);
    arena_ = arena;
    arena_->saupref();
    if (setName(name) < 0 || !makeContainers())
        return BRERR_NOMEM;
    return 0;
}

// Values are released through clear before the arena reference goes, because the entries they are
// found through live in that arena.
VoMap::~VoMap()
{
    parent_.reset();
    if (tree_)
        clear();
    if (arena_)
        arena_->sadnref();
    free(name_);
}

// Both containers come from the arena. tree_ stays null unless both were made, and every method
// reads a null tree_ as a map that could not be built.
bool VoMap::makeContainers()
{
    tree_ = VoStringAllocator__newTree(arena_, brcmp__str);
    order_ = tree_ ? VoStringAllocator__newList(arena_) : nullptr;
    if (!order_)
        tree_ = nullptr;
    return tree_ != nullptr;
}

int VoMap__new(VoMap **out, const char *name, int arenaInitial, int arenaGrowth, IVoObj *parent)
{
    return vo__make(out, name, arenaInitial, arenaGrowth, parent);
}

int VoMap__newOnArena(VoMap **out, const char *name, VoStringAllocator *arena, IVoObj *parent)
{
    return vo__make(out, name, arena, parent);
}

int VoMap::getifc(unsigned iid, void **out)
{
    /* Only a named map is a named argument. */
    if (iid == VOTYPE_IID_IVONAMEDARGUMENT && !name_)
        return BRERR_NOENT;
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IVoMap>, VoIfc<VOTYPE_IID_IVOMAP, IVoMap>,
                      VoIfc<VOTYPE_IID_VOMAP, VoMap>, VoIfc<VOTYPE_IID_IVONAMEDARGUMENT, IVoNamedArgument>>(
        this, iid, out);
}

// A null key or an unbuilt map finds nothing.
VoMapEntry *VoMap::findEntry(const char *key)
{
    if (!tree_ || !key)
        return nullptr;
    brtree_node_s *n = brtree__find(tree_, key);
    return n ? static_cast<VoMapEntry *>(n->value) : nullptr;
}

int VoMap::count() { return tree_ ? tree_->count : 0; }

// A null votype only checks that the key exists, and a votype of -1 learns the stored type. Plain
// values must match their type exactly: a VOTYPE_CSTR entry asked for as VOTYPE_INT32 gives
// BRERR_UNSUPPORTED. For objects *votype is the interface id passed to getifc, and a null object
// gives *out null with success.
int VoMap::get(const char *key, int *votype, void **out)
{
    VoMapEntry *e = findEntry(key);
    if (!e)
        return BRERR_NOENT;
    if (!votype)
        return 0;
    if (*votype == -1)
        *votype = e->votype;
    if (!out)
        return 0;
    if (!isObject(e->votype)) {
        if (*votype != e->votype)
            return BRERR_UNSUPPORTED;
        *out = e->value;
        return 0;
    }
    if (!e->value) {
        *out = nullptr;
        return 0;
    }
    return static_cast<IVoObj *>(e->value)->getifc((unsigned)*votype, out);
}

// Plain text is returned straight from the arena. An object answering IVoStr returns its text,
// which stays valid as long as the map keeps the object. Any other type gives null.
const char *VoMap::getString(const char *key)
{
    VoMapEntry *e = findEntry(key);
    if (!e)
        return nullptr;
    if ((uint32_t)e->votype == VOTYPE_CSTR)
        return static_cast<const char *>(e->value);
    if (!isObject(e->votype) || !e->value)
        return nullptr;
    VoRef<IVoStr> s;
    if (s.query(static_cast<IVoObj *>(e->value), VOTYPE_IID_IVOSTR) != 0)
        return nullptr;
    return s->text(); /* the map's own reference keeps the text alive */
}

// Like get, but with an interface id: a plain value matches only when that id equals its stored
// votype. A missing out also gives BRERR_NOENT.
int VoMap::getAs(const char *key, unsigned iid, void **out)
{
    VoMapEntry *e = findEntry(key);
    if (!e || !out)
        return BRERR_NOENT;
    if (isObject(e->votype))
        return e->value ? static_cast<IVoObj *>(e->value)->getifc(iid, out) : BRERR_NOENT;
    if ((unsigned)e->votype != iid)
        return BRERR_NOENT;
    *out = e->value;
    return 0;
}

int VoMap::iterate(IVoIter **keys)
{
    if (!keys)
        return BRERR_INVAL;
    *keys = nullptr;
    // An unbuilt map gives BRERR_NOMEM, with *keys left null.
    if (!tree_)
        return BRERR_NOMEM;
    auto *it = new (std::nothrow) VoMapIterator(this);
    if (!it)
        return BRERR_NOMEM;
    *keys = it;
    return 0;
}

VoMapEntry *VoMap::firstEntry(void **pos)
{
    *pos = nullptr;
    if (!tree_)
        return nullptr;
    // pos holds a list node in ordered maps and a tree node otherwise. setFlags forbids toggling
    // VOMAP_ORDERED while entries exist, so a walk over a non-empty map never mixes the two kinds.
    if (flags_ & VOMAP_ORDERED) {
        brlist_node_s *n = order_->head;
        *pos = n;
        return n ? static_cast<VoMapEntry *>(n->value) : nullptr;
    }
    brtree_node_s *n = brtree__first(tree_);
    *pos = n;
    return n ? static_cast<VoMapEntry *>(n->value) : nullptr;
}

VoMapEntry *VoMap::nextEntry(void **pos)
{
    if (!*pos)
        return nullptr;
    if (flags_ & VOMAP_ORDERED) {
        brlist_node_s *n = static_cast<brlist_node_s *>(*pos)->next;
        *pos = n;
        return n ? static_cast<VoMapEntry *>(n->value) : nullptr;
    }
    brtree_node_s *n = brtree__next(static_cast<brtree_node_s *>(*pos));
    *pos = n;
    return n ? static_cast<VoMapEntry *>(n->value) : nullptr;
}

int VoMap::set(const char *key, int votype, void *value, int flags)
{
    if (!key)
        return BRERR_INVAL;
    if (!tree_)
        return BRERR_NOMEM;
    // Objects and pointer types other than the opaque pointer may not be NULL, so a NULL for them
    // is refused before anything is allocated.
    if (!value && nullRefused(votype))
        return BRERR_NULLOBJ;
    brtree_node_s *old = brtree__find(tree_, key);
    // With VOMAP_SET_NOREPLACE an existing key is logged and refused. Without it, the entry is
    // replaced.
    if (old && (flags & VOMAP_SET_NOREPLACE)) {
        brlog(TAG, BRLOG_ERROR, "Collision in Map: '%s'\n", key);
        return BRERR_EXISTS;
    }
    /* Everything is taken before the old entry goes, so a failure leaves the
     * map as it was. */
    auto *e = static_cast<VoMapEntry *>(arena_->alloc(sizeof(VoMapEntry)));
    const char *k = key;
    if (e && !(flags & VOMAP_SET_NOCOPY))
        k = arena_->allocString(key, -1);
    void *v = value;
    if (e && k && (uint32_t)votype == VOTYPE_CSTR && !(flags & VOMAP_SET_NOCOPY))
        v = arena_->allocString(static_cast<const char *>(value), -1);
    // !v != !value catches a text copy that failed: a non-null value whose copy came back null.
    if (!e || !k || !v != !value) {
        brlog(TAG, BRLOG_ERROR, "OOM in Map allocator: '%s'\n", key);
        return BRERR_NOMEM;
    }
    e->key = k;
    e->votype = votype;
    e->value = v;
    e->order = nullptr;
    // The new node goes in while the old one is still in the tree. The old entry is later removed
    // by its own node pointer, not by key.
    brtree_node_s *node = brtree__insert(tree_, const_cast<char *>(k), e);
    // In an ordered map a replaced key is appended anew and its old list node removed, so
    // replacing a key moves it to the end of the walk order. If the append fails, the new tree
    // node is taken out again.
    if (node && (flags_ & VOMAP_ORDERED)) {
        e->order = brlist__append(order_, e);
        if (!e->order) {
            brtree__removeNode(tree_, node);
            node = nullptr;
        }
    }
    if (!node) {
        brlog(TAG, BRLOG_ERROR, "OOM in Map allocator: '%s'\n", key);
        return BRERR_NOMEM;
    }
    // The map's own reference to the stored object, given back in unlinkEntry or releaseEntry.
    if (isObject(votype) && v)
        static_cast<IVoObj *>(v)->upref();
    /* Upref before release: the new value may be the old one. */
    if (old)
        unlinkEntry(old, static_cast<VoMapEntry *>(old->value));
    return 0;
}

int VoMap::setString(const char *key, const char *text, int flags)
{
    // A null text is refused here with the same error set gives for refused NULLs, before any copy
    // is tried.
    if (!text)
        return BRERR_NULLOBJ;
    return set(key, (int)VOTYPE_CSTR, const_cast<char *>(text), flags);
}

/* An entry's value is text or an object by its votype, so an object's
 * reference is given back by hand here and in releaseEntry. */
void VoMap::unlinkEntry(brtree_node_s *node, VoMapEntry *e)
{
    // Only the links and the object reference go; the entry's memory stays in the arena until
    // reset flushes or replaces it.
    brtree__removeNode(tree_, node);
    if (e->order)
        brlist__removeNode(order_, e->order);
    e->order = nullptr;
    if (isObject(e->votype) && e->value) {
        auto *o = static_cast<IVoObj *>(e->value);
        // The entry stops pointing at the object before dnref, which may destroy it.
        e->value = nullptr;
        o->dnref();
    }
}

int VoMap::remove(const char *key)
{
    if (!tree_ || !key)
        return BRERR_NOENT;
    // lowerBound gives the first node not below key, and only an exact match is removed. For
    // example, "b" in a map of "a" and "c" lands on "c" and gives BRERR_NOENT.
    brtree_node_s *n = brtree__lowerBound(tree_, key);
    if (!n || brcmp__str(n->key, key) != 0)
        return BRERR_NOENT;
    unlinkEntry(n, static_cast<VoMapEntry *>(n->value));
    return 0;
}

int VoMap::removeValue(int votype, IVoObj *value)
{
    if (!tree_)
        return BRERR_NOENT;
    // A linear walk in key order that removes only the first entry holding this pointer; a votype
    // of -1 matches any type. The walk stops right after the unlink, so it never advances from a
    // removed node.
    for (brtree_node_s *n = brtree__first(tree_); n; n = brtree__next(n)) {
        auto *e = static_cast<VoMapEntry *>(n->value);
        if (e->value == static_cast<void *>(value) && (votype == -1 || e->votype == votype)) {
            unlinkEntry(n, e);
            return 0;
        }
    }
    return BRERR_NOENT;
}

// Runs for each node during clear's walk and drops only the object reference, leaving the node in
// place for brtree__clear.
static int releaseEntry(brtree_s *, brtree_node_s *n, void *)
{
    auto *e = static_cast<VoMapEntry *>(n->value);
    if (isObject(e->votype) && e->value) {
        auto *o = static_cast<IVoObj *>(e->value);
        e->value = nullptr;
        o->dnref();
    }
    return 0;
}

int VoMap::clear()
{
    // Bumped even for an unbuilt map, so every iterator made before this call ends.
    generation_++;
    if (!tree_)
        return 0;
    /* Values are released before the tree is emptied: a released object may
     * not reach back into this map, but a walk over a stable tree is the one
     * that cannot go wrong. */
    brtree__walk(tree_, BRTREE_ASCENDING, releaseEntry, nullptr);
    brtree__clear(tree_);
    brlist__clear(order_);
    return 0;
}

int VoMap::reset()
{
    clear();
    if (!(flags_ & VOMAP_OWNARENA) || !arena_)
        return 0;
    // The arena is still referenced elsewhere, so this map moves to a fresh arena and the others
    // keep the old one.
    if (arena_->refCount() > 1) {
        /* Other maps or strings still read the arena: leave it to them. */
        auto *fresh = new (std::nothrow) VoStringAllocator(arenaInitial_, arenaGrowth_);
        if (!fresh)
            return 0; /* keep the old arena; the map is empty and usable */
        arena_->sadnref();
        arena_ = fresh;
    } else {
        // No one else uses the arena, so it is emptied in place, together with the old tree and
        // list.
        arena_->flush();
    }
    // The old containers lived in the flushed or released arena, so new ones are made.
    return makeContainers() ? 0 : BRERR_NOMEM;
}

int VoMap::setFlags(unsigned flags)
{
    // Only the 0xff00 bits come from the caller; the other bits of flags_ are kept whatever is
    // passed.
    unsigned nf = (flags_ & ~0xff00u) | (flags & 0xff00u);
    BRASSERT(count() == 0 || ((nf ^ flags_) & VOMAP_ORDERED) == 0);
    flags_ = nf;
    return 0;
}

void VoMap::setParent(IVoObj *parent) { parent_ = VoRef<IVoObj>::retain(parent); }

// The child shares this map's arena, has no parent and copies the caller-settable flags, such as
// ordering.
VoMap *VoMap::createChild(const char *name)
{
    if (!arena_)
        return nullptr;
    VoMap *m = nullptr;
    if (vo__make(&m, name, arena_, nullptr) < 0)
        return nullptr;
    m->setFlags(flags_ & 0xff00u);
    return m;
}

/* ---- free functions ---- */

const char *VoMap__getString(IVoObj *obj, const char *key)
{
    if (!obj)
        return nullptr;
    VoRef<IVoMap> map;
    // A VoMap is read directly. Any other IVoMap is asked for plain text first and then for an
    // IVoStr object.
    if (map.query(obj, VOTYPE_IID_VOMAP) == 0)
        return static_cast<VoMap *>(map.get())->getString(key);
    if (map.query(obj, VOTYPE_IID_IVOMAP) != 0)
        return nullptr;
    int t = (int)VOTYPE_CSTR;
    void *v = nullptr;
    if (map->get(key, &t, &v) == 0)
        return static_cast<const char *>(v);
    t = (int)VOTYPE_IID_IVOSTR;
    if (map->get(key, &t, &v) != 0 || !v)
        return nullptr;
    VoRef<IVoStr> s(static_cast<IVoStr *>(v));
    return s->text(); /* the map keeps its own reference */
}

int VoMap__iterateValues(IVoMap *map, int *votype, IVoIter **values)
{
    if (!map) {
        brlog("VERIFY", BRLOG_ERROR, "%s:%d VERIFY(%s) failed!\n", "vomap", 666,
              "inMap != ((brptrint_t)0)");
        return BRERR_INVAL;
    }
    VoRef<IVoIter> keys;
    int rc = map->iterate(keys.out());
    if (rc < 0 || !keys)
        return rc < 0 ? rc : BRERR_NOMEM;
    // Without values, only the keys are counted, for example 3 for a map of three entries.
    if (!values) {
        int n = 0;
        while (keys->next(nullptr, nullptr) == 0)
            n++;
        return n;
    }
    *values = nullptr;
    int want = votype ? *votype : -1;
    brlist_s *list = nullptr;
    if (brlist__new(&list) < 0)
        return BRERR_NOMEM;
    int collected = 0;
    int kt = -1;
    void *kp = nullptr;
    rc = 0;
    // kt is reset to -1 before each next call so that next reports the key's type.
    while (rc == 0 && (kt = -1, keys->next(&kt, &kp)) == 0) {
        const char *key = static_cast<const char *>(kp);
        int t = want;
        void *v = nullptr;
        if (map->get(key, &t, &v) != 0) {
            brlog(TAG, BRLOG_WARNING,
                  "VoMap__iterateValues couldn't find value at key: %s. Check for "
                  "synchronization issues!\n",
                  key);
            continue;
        }
        // The first value found fixes the element type. If it is VOTYPE_INT32, a later text entry
        // fails get with BRERR_UNSUPPORTED and is logged and skipped.
        if (want == -1)
            want = t; /* the first value fixes the element type */
        /* Strings are copied: the list must not point into the map's arena,
         * which may die before the iterator. */
        void *stored = v;
        if ((uint32_t)t == VOTYPE_CSTR && v && !(stored = strdup(static_cast<char *>(v))))
            rc = BRERR_NOMEM;
        else if (!brlist__append(list, stored))
            rc = BRERR_NOMEM;
        if (rc < 0) {
            if ((uint32_t)t == VOTYPE_CSTR)
                free(stored);
            else if (isObject(t) && v) /* get's reference, handed over as a void * */
                static_cast<IVoObj *>(v)->dnref();
            break;
        }
        collected++;
    }
    keys.reset();
    if (votype)
        *votype = want;
    // The iterator takes over the list, and for text also frees the copied strings.
    unsigned flags = VOLIST_OWNLIST | ((uint32_t)want == VOTYPE_CSTR ? VOLIST_FREEPLAIN : 0);
    VoRef<VoListIterator> it(new (std::nothrow) VoListIterator);
    if (!it) {
        /* Nobody owns the list yet: release it the way the iterator would. */
        VoListIterator orphan;
        // The stack iterator owns the list and releases it, values included, when it goes out of
        // scope.
        orphan.init(list, want, flags, nullptr);
        return BRERR_NOMEM;
    }
    it->init(list, want, flags, nullptr); /* a given list without a name: cannot fail */
    // After a failed collection the built iterator is dropped with `it`, releasing what was
    // collected.
    if (rc < 0)
        return rc;
    *values = it.release();
    return collected;
}

// A null votype or -1 hands out obj itself with a new reference and reports objType. Any other
// value is an interface id passed to getifc.
int VoObj__getTyped(int *votype, void **out, IVoObj *obj, int objType)
{
    if (!obj)
        return BRERR_NOENT;
    if (!out)
        return 0;
    if (!votype || *votype == -1) {
        obj->upref();
        *out = obj;
        if (votype)
            *votype = objType;
        return 0;
    }
    return obj->getifc((unsigned)*votype, out);
}

/* ---- object dump ---- */

namespace {

struct Dump {
    const char *tag;
    int level;
};

// Three spaces per level, capped at 255 so that the 256-byte buffers hold the terminator; depth 2
// gives 6 spaces.
const char *indent(char *buf, int depth)
{
    int n = depth * 3;
    if (n > 255)
        n = 255;
    memset(buf, ' ', (size_t)n);
    buf[n] = 0;
    return buf;
}

inline const char *orNullText(const char *s) { return s ? s : "(null)"; }

void dumpObj(const Dump &d, IVoObj *obj, int depth);

// Walks the entries directly, in list or tree order. Text and int32 values are printed inline;
// others print type and pointer, and objects are dumped one level deeper.
void dumpMap(const Dump &d, VoMap *map, int depth)
{
    char ind[256];
    indent(ind, depth);
    void *pos = nullptr;
    for (VoMapEntry *e = map->firstEntry(&pos); e; e = map->nextEntry(&pos)) {
        uint32_t t = (uint32_t)e->votype;
        if (t == VOTYPE_CSTR) {
            brlog(d.tag, d.level, "%s  -- [%s] -> [%s]\n", ind, e->key,
                  orNullText(static_cast<const char *>(e->value)));
        } else if (t == VOTYPE_INT32) {
            // An int32 is stored in the pointer itself, so it is read back through intptr_t.
            brlog(d.tag, d.level, "%s  -- [%s] -> [%d]\n", ind, e->key,
                  (int)(intptr_t)e->value);
        } else {
            brlog(d.tag, d.level, "%s  -- [%s] -> {0x%x} %p\n", ind, e->key, t, e->value);
            if (isObject(e->votype))
                dumpObj(d, static_cast<IVoObj *>(e->value), depth + 1);
        }
    }
}

// Walks the list's nodes directly. Text elements are printed at the deeper indent; other elements
// are printed with their index and type, and objects recurse.
void dumpList(const Dump &d, VoListIterator *list, int depth)
{
    char ind[256], deeper[256];
    indent(ind, depth);
    indent(deeper, depth + 1);
    const char *name = list->name();
    int t = list->elementType();
    int index = 0;
    brlist_s *l = list->list();
    for (brlist_node_s *n = l ? l->head : nullptr; n; n = n->next, index++) {
        if ((uint32_t)t == VOTYPE_CSTR) {
            const char *text = orNullText(static_cast<const char *>(n->value));
            if (name)
                brlog(d.tag, d.level, "%s  -- Str(%s) -> [%s]\n", deeper, name, text);
            else
                brlog(d.tag, d.level, "%s  -- Str -> [%s]\n", deeper, text);
            continue;
        }
        if (name)
            brlog(d.tag, d.level, "%s  -- (%s)[%d] -> {0x%x} %p\n", ind, name, index,
                  (unsigned)t, n->value);
        else
            brlog(d.tag, d.level, "%s  -- [%d] -> {0x%x} %p\n", ind, index, (unsigned)t,
                  n->value);
        if (isObject(t))
            dumpObj(d, static_cast<IVoObj *>(n->value), depth + 1);
    }
    list->reset();
}

void dumpOtherMap(const Dump &d, IVoMap *map, int depth)
{
    char ind[256];
    indent(ind, depth);
    VoRef<IVoIter> keys;
    // A map that is not a VoMap can only be read through its key iterator and get.
    if (map->iterate(keys.out()) < 0 || !keys)
        return;
    int kt = -1;
    void *kp = nullptr;
    while ((kt = -1, keys->next(&kt, &kp)) == 0) {
        const char *key = static_cast<const char *>(kp);
        int t = -1;
        void *v = nullptr;
        if (map->get(key, &t, &v) != 0)
            continue;
        if (isObject(t)) {
            brlog(d.tag, d.level, "%s  -- [%s] -> {0x%x} %p\n", ind, key, (unsigned)t, v);
            VoRef<IVoObj> value(static_cast<IVoObj *>(v));
            dumpObj(d, value.get(), depth + 1);
        } else if ((uint32_t)t == VOTYPE_CSTR) {
            brlog(d.tag, d.level, "%s  -- [%s] -> [%s]\n", ind, key,
                  orNullText(static_cast<const char *>(v)));
        } else {
            brlog(d.tag, d.level, "%s  -- [%s] -> {0x%x} %p\n", ind, key, (unsigned)t, v);
        }
    }
}

void dumpObj(const Dump &d, IVoObj *obj, int depth)
{
    if (!obj)
        return;
    char ind[256];
    if (depth >= VOOBJ_DUMP_MAX_DEPTH) {
        /* Bounds the recursion for deep trees and for trees holding
         * themselves. */
        brlog(d.tag, d.level, "%s  ---> {TOO DEEP} %p\n", indent(ind, depth), (void *)obj);
        return;
    }
    VoRef<IVoMap> map;
    VoRef<IVoIter> list;
    VoRef<IVoStr> str;
    // The order of the queries decides how an object is shown: a VoMap is walked directly first,
    // then a list iterator, a string, any other IVoMap, and otherwise only its pointer.
    if (map.query(obj, VOTYPE_IID_VOMAP) == 0) {
        dumpMap(d, static_cast<VoMap *>(map.get()), depth);
    } else if (list.query(obj, VOTYPE_IID_VOLISTITERATOR) == 0) {
        dumpList(d, static_cast<VoListIterator *>(list.get()), depth);
    } else if (str.query(obj, VOTYPE_IID_IVOSTR) == 0) {
        brlog(d.tag, d.level, "%s  -- Str -> [%s]\n", indent(ind, depth), orNullText(str->text()));
    } else if (map.query(obj, VOTYPE_IID_IVOMAP) == 0) {
        dumpOtherMap(d, map.get(), depth);
    } else {
        brlog(d.tag, d.level, "%s  ---> {UNKNOWN-IVOOBJ} %p\n", indent(ind, depth), (void *)obj);
    }
}

} // namespace

void VoObj__dump(const char *tag, int level, IVoObj *obj)
{
    // Checks the level once, so a tree is not walked when none of its lines would be logged.
    if (!obj || !brlog__wouldLog(level))
        return;
    dumpObj(Dump{tag, level}, obj, 0);
}

void VoObj__dumpMap(const char *tag, int level, VoMap *map)
{
    // The cast picks the IVoObj base through IVoMap. The list variant below does the same through
    // IVoIter.
    VoObj__dump(tag, level, static_cast<IVoMap *>(map));
}

void VoObj__dumpList(const char *tag, int level, VoListIterator *list)
{
    VoObj__dump(tag, level, static_cast<IVoIter *>(list));
}
