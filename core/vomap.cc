#include "core/vomap.h"

#include <new>
#include <stdlib.h>
#include <string.h>

#include "core/brlog.h"
#include "core/vostr.h"

#define TAG "VOMAP"

static inline bool is_object(int t) { return votype__isObject((uint32_t)t); }

/* A NULL is refused for objects and for pointer types other than the opaque
 * pointer; numbers hold 0 fine. */
static inline bool null_refused(int t)
{
    uint32_t u = (uint32_t)t;
    return is_object(t) || (u < VOTYPE_NUMBER && u != VOTYPE_PTR);
}

/* ---- key iterator ---- */

namespace {

class VoMapIterator final : public IVoIter {
public:
    explicit VoMapIterator(VoMap *map) : map_(map), gen_(map->generation())
    {
        map_->upref();
        cur_ = map_->firstEntry(&pos_);
    }
    ~VoMapIterator() { map_->dnref(); }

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
        cur_ = map_->nextEntry(&pos_);
        if (votype && *votype == -1)
            *votype = (int)VOTYPE_CSTR;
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
    VoMap *map_;
    unsigned gen_;
    void *pos_ = nullptr;
    VoMapEntry *cur_ = nullptr;
};

} // namespace

/* ---- VoMap ---- */

VoMap::VoMap(const char *name, int arenaInitial, int arenaGrowth, IVoObj *parent)
    : parent_(parent), flags_(VOMAP_OWNARENA), arenaInitial_(arenaInitial),
      arenaGrowth_(arenaGrowth)
{
    if (parent_)
        parent_->upref();
    if (name) {
        wantName_ = true;
        name_ = strdup(name);
    }
    arena_ = new (std::nothrow) VoStringAllocator(arenaInitial, arenaGrowth);
    if (arena_)
        makeContainers();
}

VoMap::VoMap(const char *name, VoStringAllocator *arena, IVoObj *parent)
    : parent_(parent), arena_(arena)
{
    if (parent_)
        parent_->upref();
    if (name) {
        wantName_ = true;
        name_ = strdup(name);
    }
    if (arena_) {
        arena_->saupref();
        makeContainers();
    }
}

VoMap::~VoMap()
{
    vo__release(parent_);
    if (tree_)
        clear();
    if (arena_)
        arena_->sadnref();
    free(name_);
}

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
    return vo__newValid(out, name, arenaInitial, arenaGrowth, parent);
}

int VoMap__newOnArena(VoMap **out, const char *name, VoStringAllocator *arena, IVoObj *parent)
{
    if (!arena)
        return BRERR_INVAL;
    return vo__newValid(out, name, arena, parent);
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

VoMapEntry *VoMap::findEntry(const char *key)
{
    if (!tree_ || !key)
        return nullptr;
    brtree_node_s *n = brtree__find(tree_, key);
    return n ? static_cast<VoMapEntry *>(n->value) : nullptr;
}

int VoMap::count() { return tree_ ? tree_->count : 0; }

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
    if (!is_object(e->votype)) {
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

const char *VoMap::getString(const char *key)
{
    VoMapEntry *e = findEntry(key);
    if (!e)
        return nullptr;
    if ((uint32_t)e->votype == VOTYPE_CSTR)
        return static_cast<const char *>(e->value);
    if (!is_object(e->votype) || !e->value)
        return nullptr;
    void *p = nullptr;
    if (static_cast<IVoObj *>(e->value)->getifc(VOTYPE_IID_IVOSTR, &p) != 0)
        return nullptr;
    auto *s = static_cast<IVoStr *>(p);
    const char *text = s->text();
    s->dnref(); /* the map's own reference keeps the text alive */
    return text;
}

int VoMap::getAs(const char *key, unsigned iid, void **out)
{
    VoMapEntry *e = findEntry(key);
    if (!e || !out)
        return BRERR_NOENT;
    if (is_object(e->votype))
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
    if (!value && null_refused(votype))
        return BRERR_NULLOBJ;
    brtree_node_s *old = brtree__find(tree_, key);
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
    if (!e || !k || !v != !value) {
        brlog(TAG, BRLOG_ERROR, "OOM in Map allocator: '%s'\n", key);
        return BRERR_NOMEM;
    }
    e->key = k;
    e->votype = votype;
    e->value = v;
    e->order = nullptr;
    brtree_node_s *node = brtree__insert(tree_, const_cast<char *>(k), e);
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
    if (is_object(votype) && v)
        static_cast<IVoObj *>(v)->upref();
    /* Upref before release: the new value may be the old one. */
    if (old)
        unlinkEntry(old, static_cast<VoMapEntry *>(old->value));
    return 0;
}

int VoMap::setString(const char *key, const char *text, int flags)
{
    if (!text)
        return BRERR_NULLOBJ;
    return set(key, (int)VOTYPE_CSTR, const_cast<char *>(text), flags);
}

void VoMap::unlinkEntry(brtree_node_s *node, VoMapEntry *e)
{
    brtree__removeNode(tree_, node);
    if (e->order)
        brlist__removeNode(order_, e->order);
    e->order = nullptr;
    if (is_object(e->votype) && e->value) {
        auto *o = static_cast<IVoObj *>(e->value);
        e->value = nullptr;
        o->dnref();
    }
}

int VoMap::remove(const char *key)
{
    if (!tree_ || !key)
        return BRERR_NOENT;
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
    for (brtree_node_s *n = brtree__first(tree_); n; n = brtree__next(n)) {
        auto *e = static_cast<VoMapEntry *>(n->value);
        if (e->value == static_cast<void *>(value) && (votype == -1 || e->votype == votype)) {
            unlinkEntry(n, e);
            return 0;
        }
    }
    return BRERR_NOENT;
}

static int release_entry(brtree_s *, brtree_node_s *n, void *)
{
    auto *e = static_cast<VoMapEntry *>(n->value);
    if (is_object(e->votype) && e->value) {
        auto *o = static_cast<IVoObj *>(e->value);
        e->value = nullptr;
        o->dnref();
    }
    return 0;
}

int VoMap::clear()
{
    generation_++;
    if (!tree_)
        return 0;
    /* Values are released before the tree is emptied: a released object may
     * not reach back into this map, but a walk over a stable tree is the one
     * that cannot go wrong. */
    brtree__walk(tree_, BRTREE_ASCENDING, release_entry, nullptr);
    brtree__clear(tree_);
    brlist__clear(order_);
    return 0;
}

int VoMap::reset()
{
    clear();
    if (!(flags_ & VOMAP_OWNARENA) || !arena_)
        return 0;
    if (arena_->refCount() > 1) {
        /* Other maps or strings still read the arena: leave it to them. */
        auto *fresh = new (std::nothrow) VoStringAllocator(arenaInitial_, arenaGrowth_);
        if (!fresh)
            return 0; /* keep the old arena; the map is empty and usable */
        arena_->sadnref();
        arena_ = fresh;
    } else {
        arena_->flush();
    }
    return makeContainers() ? 0 : BRERR_NOMEM;
}

int VoMap::setFlags(unsigned flags)
{
    unsigned nf = (flags_ & ~0xff00u) | (flags & 0xff00u);
    BRASSERT(count() == 0 || ((nf ^ flags_) & VOMAP_ORDERED) == 0);
    flags_ = nf;
    return 0;
}

void VoMap::setParent(IVoObj *parent)
{
    if (parent)
        parent->upref();
    IVoObj *old = parent_;
    parent_ = parent;
    if (old)
        old->dnref();
}

VoMap *VoMap::createChild(const char *name)
{
    if (!arena_)
        return nullptr;
    auto *m = new (std::nothrow) VoMap(name, arena_, nullptr);
    if (!m)
        return nullptr;
    if (!m->valid()) {
        m->dnref();
        return nullptr;
    }
    m->setFlags(flags_ & 0xff00u);
    return m;
}

/* ---- free functions ---- */

const char *VoMap__getString(IVoObj *obj, const char *key)
{
    if (!obj)
        return nullptr;
    void *p = nullptr;
    if (obj->getifc(VOTYPE_IID_VOMAP, &p) == 0) {
        auto *m = static_cast<VoMap *>(static_cast<IVoMap *>(p));
        const char *s = m->getString(key);
        m->dnref();
        return s;
    }
    if (obj->getifc(VOTYPE_IID_IVOMAP, &p) != 0)
        return nullptr;
    auto *map = static_cast<IVoMap *>(p);
    const char *text = nullptr;
    int t = (int)VOTYPE_CSTR;
    void *v = nullptr;
    if (map->get(key, &t, &v) == 0) {
        text = static_cast<const char *>(v);
    } else {
        t = (int)VOTYPE_IID_IVOSTR;
        if (map->get(key, &t, &v) == 0 && v) {
            auto *s = static_cast<IVoStr *>(v);
            text = s->text();
            s->dnref(); /* the map keeps its own reference */
        }
    }
    map->dnref();
    return text;
}

int VoMap__iterateValues(IVoMap *map, int *votype, IVoIter **values)
{
    if (!map) {
        brlog("VERIFY", BRLOG_ERROR, "%s:%d VERIFY(%s) failed!\n", "vomap", 666,
              "inMap != ((brptrint_t)0)");
        return BRERR_INVAL;
    }
    IVoIter *keys = nullptr;
    int rc = map->iterate(&keys);
    if (rc < 0 || !keys)
        return rc < 0 ? rc : BRERR_NOMEM;
    if (!values) {
        int n = 0;
        while (keys->next(nullptr, nullptr) == 0)
            n++;
        keys->dnref();
        return n;
    }
    *values = nullptr;
    int want = votype ? *votype : -1;
    brlist_s *list = nullptr;
    if (brlist__new(&list) < 0) {
        keys->dnref();
        return BRERR_NOMEM;
    }
    int collected = 0;
    int kt = -1;
    void *kp = nullptr;
    rc = 0;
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
            else if (is_object(t) && v)
                static_cast<IVoObj *>(v)->dnref();
            break;
        }
        collected++;
    }
    keys->dnref();
    if (votype)
        *votype = want;
    unsigned flags = VOLIST_OWNLIST | ((uint32_t)want == VOTYPE_CSTR ? VOLIST_FREEPLAIN : 0);
    auto *it = new (std::nothrow) VoListIterator(list, want, flags, nullptr);
    if (!it) {
        /* Nobody owns the list yet: release it the way the iterator would. */
        VoListIterator tmp(list, want, flags, nullptr);
        (void)tmp;
        return BRERR_NOMEM;
    }
    if (rc < 0) {
        it->dnref();
        return rc;
    }
    *values = it;
    return collected;
}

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

void dump_obj(const Dump &d, IVoObj *obj, int depth);

void dump_map(const Dump &d, VoMap *map, int depth)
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
            brlog(d.tag, d.level, "%s  -- [%s] -> [%d]\n", ind, e->key,
                  (int)(intptr_t)e->value);
        } else {
            brlog(d.tag, d.level, "%s  -- [%s] -> {0x%x} %p\n", ind, e->key, t, e->value);
            if (is_object(e->votype))
                dump_obj(d, static_cast<IVoObj *>(e->value), depth + 1);
        }
    }
}

void dump_list(const Dump &d, VoListIterator *list, int depth)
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
        if (is_object(t))
            dump_obj(d, static_cast<IVoObj *>(n->value), depth + 1);
    }
    list->reset();
}

void dump_other_map(const Dump &d, IVoMap *map, int depth)
{
    char ind[256];
    indent(ind, depth);
    IVoIter *keys = nullptr;
    if (map->iterate(&keys) < 0 || !keys)
        return;
    int kt = -1;
    void *kp = nullptr;
    while ((kt = -1, keys->next(&kt, &kp)) == 0) {
        const char *key = static_cast<const char *>(kp);
        int t = -1;
        void *v = nullptr;
        if (map->get(key, &t, &v) != 0)
            continue;
        if (is_object(t)) {
            brlog(d.tag, d.level, "%s  -- [%s] -> {0x%x} %p\n", ind, key, (unsigned)t, v);
            if (v) {
                dump_obj(d, static_cast<IVoObj *>(v), depth + 1);
                static_cast<IVoObj *>(v)->dnref();
            }
        } else if ((uint32_t)t == VOTYPE_CSTR) {
            brlog(d.tag, d.level, "%s  -- [%s] -> [%s]\n", ind, key,
                  orNullText(static_cast<const char *>(v)));
        } else {
            brlog(d.tag, d.level, "%s  -- [%s] -> {0x%x} %p\n", ind, key, (unsigned)t, v);
        }
    }
    keys->dnref();
}

void dump_obj(const Dump &d, IVoObj *obj, int depth)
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
    void *p = nullptr;
    if (obj->getifc(VOTYPE_IID_VOMAP, &p) == 0) {
        auto *m = static_cast<VoMap *>(static_cast<IVoMap *>(p));
        dump_map(d, m, depth);
        m->dnref();
    } else if (obj->getifc(VOTYPE_IID_VOLISTITERATOR, &p) == 0) {
        auto *l = static_cast<VoListIterator *>(static_cast<IVoIter *>(p));
        dump_list(d, l, depth);
        l->dnref();
    } else if (obj->getifc(VOTYPE_IID_IVOSTR, &p) == 0) {
        auto *s = static_cast<IVoStr *>(p);
        brlog(d.tag, d.level, "%s  -- Str -> [%s]\n", indent(ind, depth), orNullText(s->text()));
        s->dnref();
    } else if (obj->getifc(VOTYPE_IID_IVOMAP, &p) == 0) {
        auto *m = static_cast<IVoMap *>(p);
        dump_other_map(d, m, depth);
        m->dnref();
    } else {
        brlog(d.tag, d.level, "%s  ---> {UNKNOWN-IVOOBJ} %p\n", indent(ind, depth), (void *)obj);
    }
}

} // namespace

void VoObj__dump(const char *tag, int level, IVoObj *obj)
{
    if (!obj || !brlog__wouldLog(level))
        return;
    dump_obj(Dump{tag, level}, obj, 0);
}

void VoObj__dumpMap(const char *tag, int level, VoMap *map)
{
    VoObj__dump(tag, level, static_cast<IVoMap *>(map));
}

void VoObj__dumpList(const char *tag, int level, VoListIterator *list)
{
    VoObj__dump(tag, level, static_cast<IVoIter *>(list));
}
