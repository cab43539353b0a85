/* String-keyed maps of typed values and the dump that logs a value tree.
 *
 * A VoMap keeps its keys, string values, entries and tree and list nodes in
 * a string arena shared by all maps of one tree; object values hold one
 * reference each. Keys are ordered byte-wise, or kept in insertion order with
 * VOMAP_ORDERED. Not locked: one tree is built and read by one thread at a
 * time, or handed between threads by reference. Counts are interlocked.
 *
 * Prefixes: VoObj__. */
#ifndef CORE_VOMAP_H
#define CORE_VOMAP_H

#include "core/brlist.h"
#include "core/brtree.h"
#include "core/voiter.h"
#include "core/voobj.h"
#include "core/vostringallocator.h"

struct IVoMap : IVoObj {
    /* Existence test with a NULL votype; *votype -1 asks for the stored value
     * whatever its type. A plain value of another type answers BRERR_UNSUPPORTED; an object
     * value is asked for the interface *votype. BRERR_NOENT for a missing key. */
    virtual int get(const char *key, int *votype, void **out) = 0;
    /* The text of a string value or of an IVoStr value, else NULL. */
    virtual const char *getString(const char *key) = 0;
    /* A new iterator over the keys. */
    virtual int iterate(IVoIter **keys) = 0;
};

/* Map flags. Bits 0xff00 are the caller's. */
#define VOMAP_OWNARENA 0x01u
#define VOMAP_ORDERED  0x100u /* keys iterate in insertion order */

/* set() flags. */
#define VOMAP_SET_NOCOPY    0x1 /* store the key (and a string value) pointer as is */
#define VOMAP_SET_NOREPLACE 0x2 /* refuse an existing key with BRERR_EXISTS */

struct VoMapEntry {
    const char *key;
    int votype;
    void *value;
    brlist_node_s *order; /* node in the insertion-order list, or NULL */
};

class VoMap : public IVoMap, public IVoNamedArgument {
public:
    /* Made by vo__make(&out, ...) with one of the two inits, or by the
     * factories below. */
    VoMap() = default;
    /* A map with its own new arena; the parent (may be NULL) is retained.
     * BRERR_NOMEM when the name, arena or containers cannot be made. */
    int init(const char *name, int arenaInitial, int arenaGrowth, IVoObj *parent);
    /* A map on a shared arena (referenced); BRERR_INVAL for a NULL arena. */
    int init(const char *name, VoStringAllocator *arena, IVoObj *parent);

    VOOBJ_REFCOUNT_IMPL();
    /* IVoObj, IVoMap and the concrete map id give the map; the named
     * interface only when the map has a name. */
    int getifc(unsigned iid, void **out) override;
    int get(const char *key, int *votype, void **out) override;
    const char *getString(const char *key) override;
    int iterate(IVoIter **keys) override;
    /* An object value's interface iid, or a plain value whose type is iid. */
    virtual int getAs(const char *key, unsigned iid, void **out);
    virtual ~VoMap();

    const char *name() override { return name_; }

    /* 0; BRERR_NULLOBJ for a NULL object or pointer value; BRERR_EXISTS for an existing key
     * with VOMAP_SET_NOREPLACE; BRERR_NOMEM when the arena is full. */
    int set(const char *key, int votype, void *value, int flags);
    int setString(const char *key, const char *text, int flags);
    int setInt(const char *key, int value) { return set(key, (int)VOTYPE_INT32, (void *)(intptr_t)value, 0); }
    int remove(const char *key);
    int removeValue(int votype, IVoObj *value);
    int clear();
    /* clear, then flush an arena the map owns. An owned arena that other
     * maps or strings still share is left to them and the map starts a fresh
     * one of the same sizes. */
    int reset();
    VoMapEntry *findEntry(const char *key);
    int count();
    unsigned getFlags() { return flags_; }
    int setFlags(unsigned flags);
    void setParent(IVoObj *parent);
    VoMap *createChild(const char *name);
    VoStringAllocator *arena() { return arena_; }

    /* Walk support for iterators and the dump: the entries in iteration
     * order. `generation` changes whenever clear or reset may have reused
     * arena memory, so an iterator can tell that its position is gone. */
    VoMapEntry *firstEntry(void **pos);
    VoMapEntry *nextEntry(void **pos);
    unsigned generation() { return generation_; }

private:
    bool makeContainers();
    int setName(const char *name);
    void unlinkEntry(brtree_node_s *node, VoMapEntry *e);

    char *name_ = nullptr;
    VoRef<IVoObj> parent_;
    unsigned flags_ = 0;
    VoStringAllocator *arena_ = nullptr;
    brtree_s *tree_ = nullptr;
    brlist_s *order_ = nullptr;
    int arenaInitial_ = 0;
    int arenaGrowth_ = 0;
    unsigned generation_ = 0;
};

/* 0, or BRERR_NOMEM when the map or its arena cannot be made. */
int VoMap__new(VoMap **out, const char *name, int arenaInitial, int arenaGrowth, IVoObj *parent);
int VoMap__newOnArena(VoMap **out, const char *name, VoStringAllocator *arena, IVoObj *parent);

/* Text of a string value from any map object; owned by the map. */
const char *VoMap__getString(IVoObj *map, const char *key);
/* The values, in key order, through a new list iterator; with `values` NULL
 * only the number of keys. Answers the number of values collected. */
int VoMap__iterateValues(IVoMap *map, int *votype, IVoIter **values);
/* The object itself (votype -1) or its interface *votype. */
int VoObj__getTyped(int *votype, void **out, IVoObj *obj, int objType);

/* Logs a value tree line by line, three spaces of indentation per level.
 * Levels below VOOBJ_DUMP_MAX_DEPTH are shown; a deeper value (or a tree
 * that contains itself) is cut with one line saying so. */
#define VOOBJ_DUMP_MAX_DEPTH 32
void VoObj__dump(const char *tag, int level, IVoObj *obj);
void VoObj__dumpMap(const char *tag, int level, VoMap *map);
void VoObj__dumpList(const char *tag, int level, VoListIterator *list);

#endif
