/* Iterators over typed values: the IVoIter interface, VoListIterator (a list
 * read through an iterator, optionally named) and VoObjIter (an iterator over
 * one value or a copied list). An iteration ends with BRERR_RANGE.
 *
 * Not locked: one thread reads an iterator at a time. Counts are
 * interlocked. */
#ifndef CORE_VOITER_H
#define CORE_VOITER_H

#include "core/brlist.h"
#include "core/voobj.h"

struct IVoIter : IVoObj {
    /* The next element. *votype -1 asks for it whatever its type (and
     * receives the type); an object element is handed out with a new
     * reference. BRERR_RANGE at the end. */
    virtual int next(int *votype, void **out) = 0;
    /* Up to `count` elements: the number taken, or the first failing code
     * when none was. */
    virtual int nextN(int *votypes, void **outs, int count) = 0;
};

/* nextN over `next`: elements 0, 1, ... (NULL arrays give NULL pointers)
 * until count are taken or a call fails; BRERR_RANGE for count <= 0. */
int VoIter__nextEach(IVoIter *it, int *votypes, void **outs, int count);

/* Offered by maps and lists that carry a name. */
struct IVoNamedArgument : IVoObj {
    virtual const char *name() = 0;
};

/* VoListIterator flags. */
#define VOLIST_OWNLIST   0x1u /* the iterator owns (and frees) the list */
#define VOLIST_FREEPLAIN 0x2u /* plain elements are heap blocks to free */
#define VOLIST_COPY      0x4u /* at construction: copy the given list of objects */

class VoListIterator final : public IVoIter, public IVoNamedArgument {
public:
    /* Made by vo__make(&out, list, votype, flags, name) or
     * VoListIterator__new. */
    VoListIterator() = default;
    /* With VOLIST_COPY the elements of `list` (objects only) are copied into
     * a new owned list, each referenced; otherwise `list` is used as it is
     * and owned only with VOLIST_OWNLIST (from here on, even when init
     * fails); a NULL list makes a new empty owned one. BRERR_NOMEM when the
     * name, the new list or the copy cannot be made; a given list without
     * a name cannot fail. */
    int init(brlist_s *list, int votype, unsigned flags, const char *name);

    VOOBJ_REFCOUNT_IMPL();
    /* IVoObj, IVoIter and the concrete list id give the iterator; the named
     * interface is offered only when there is a name. */
    int getifc(unsigned iid, void **out) override;
    int next(int *votype, void **out) override;
    int nextN(int *votypes, void **outs, int count) override;
    /* Back to the first element: 0. */
    virtual int reset();
    const char *name() override { return name_; }
    ~VoListIterator();

    /* Appends an object (referenced) to an owned list: BRERR_INVAL for a borrowed
     * list. An iterator that stood at the end now stands on it. */
    int append(IVoObj *obj);
    int count() { return list_ ? list_->count : 0; }
    int elementType() { return votype_; }
    brlist_s *list() { return list_; }

private:
    brlist_s *list_ = nullptr;
    char *name_ = nullptr;
    brlist_node_s *cur_ = nullptr;
    int votype_ = 0;
    unsigned flags_ = 0;
};

/* 0, or BRERR_NOMEM when memory runs out (nothing is made). */
int VoListIterator__new(VoListIterator **out, brlist_s *list, int votype, unsigned flags,
                        const char *name);

#define VOOBJITER_TAKE 0x1u /* take over the caller's reference or list */

class VoObjIter final : public IVoIter {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override;
    /* A requested type other than -1 that differs from the element type
     * answers BRERR_INVAL without moving on; with `out` NULL the element is skipped
     * and BRERR_RANGE returned. */
    int next(int *votype, void **out) override;
    /* Takes one element whatever `count`: 1, or BRERR_UNSPECIFIED. */
    int nextN(int *votypes, void **outs, int count) override;
    ~VoObjIter();

private:
    friend int VoObjIter__newSingle(IVoObj **out, int votype, void *value, unsigned flags);
    friend int VoObjIter__new(IVoObj **out, int votype, brlist_s *list, unsigned flags);
    VoObjIter(int votype) : votype_(votype) {}

    int votype_;
    brlist_s *list_ = nullptr;
    brlist_node_s *cur_ = nullptr;
};

/* Over one value: an object is referenced (VOOBJITER_TAKE: the caller's
 * reference is taken over), a string copied; another plain type leaves the
 * iterator empty. 0, or BRERR_NOMEM. */
int VoObjIter__newSingle(IVoObj **out, int votype, void *value, unsigned flags);
/* Over a list: VOOBJITER_TAKE takes the list (and its references) over as
 * it is; otherwise objects are referenced and strings copied into a new
 * list. 0, or BRERR_NOMEM. */
int VoObjIter__new(IVoObj **out, int votype, brlist_s *list, unsigned flags);

#endif
