/*
 * Implements two reference-counted iterators over brlist_s lists whose untyped values are all of
 * one kind, fixed per iterator by a votype. VoListIterator wraps a borrowed, owned or copied list,
 * can grow through append and be rewound with reset, and offers the named-argument interface only
 * when it has a name. VoObjIter is built only by VoObjIter__newSingle or VoObjIter__new, and its
 * destructor frees its list, holding objects or copied C strings. Both move a cur_ node pointer
 * forward in next, and each destructor gives back object references or frees strings according to
 * the votype.
 */
#include "core/voiter.h"

#include <new>
#include <stdlib.h>
#include <string.h>

#include "core/brlog.h"

#define OBJITR "OBJITR"

// The object/plain split decides how each element below is referenced, released or copied.
static inline bool isObject(int t) { return votype__isObject((uint32_t)t); }

/* ---- VoListIterator ---- */

int VoListIterator::init(brlist_s *list, int votype, unsigned flags, const char *name)
{
    votype_ = votype;
    // Only the ownership and free flags are kept, because VOLIST_COPY acts during init alone.
    // Example: flags 0x7 keep 0x3, and the copy branch then sets OWNLIST and clears FREEPLAIN,
    // leaving 0x1.
    flags_ = flags & (VOLIST_OWNLIST | VOLIST_FREEPLAIN);
    if (list && (flags & VOLIST_COPY)) {
        BRASSERT(isObject(votype));
        flags_ |= VOLIST_OWNLIST;
        // Copied values are objects held by reference, so the plain-free flag has no meaning for
        // them.
        flags_ &= ~VOLIST_FREEPLAIN;
        if (brlist__new(&list_) < 0)
            return BRERR_NOMEM;
        for (brlist_node_s *n = list->head; n; n = n->next) {
            /* Each element is referenced once it is in the list, so the
             * destructor gives back exactly what was taken. */
            if (!brlist__append(list_, n->value))
                return BRERR_NOMEM;
            if (n->value)
                static_cast<IVoObj *>(n->value)->upref();
        }
    } else if (list) {
        list_ = list;
    } else {
        // With no list given, a new empty list is made and owned, which is what lets append work
        // on it.
        flags_ |= VOLIST_OWNLIST;
        if (brlist__new(&list_) < 0)
            return BRERR_NOMEM;
    }
    // Iteration starts at the head. For an empty list cur_ is NULL, so next reports BRERR_RANGE at
    // once.
    cur_ = list_->head;
    // The name is duplicated, so the caller's string need not outlive the iterator. A NULL name
    // leaves name_ NULL, and getifc then refuses the named interface.
    if (name && !(name_ = strdup(name)))
        return BRERR_NOMEM;
    return 0;
}

/* The list's values are untyped C list entries (objects or plain values by
 * votype_), so an object's reference is given back by hand. */
VoListIterator::~VoListIterator()
{
    // A borrowed list (no VOLIST_OWNLIST) is left untouched, together with its values.
    if (list_ && (flags_ & VOLIST_OWNLIST)) {
        for (brlist_node_s *n = list_->head; n; n = n->next) {
            if (isObject(votype_)) {
                if (n->value)
                    static_cast<IVoObj *>(n->value)->dnref();
            } else if (flags_ & VOLIST_FREEPLAIN) {
                free(n->value);
            }
        }
        brlist__free(list_);
    }
    free(name_);
}

int VoListIterator__new(VoListIterator **out, brlist_s *list, int votype, unsigned flags,
                        const char *name)
{
    return vo__make(out, list, votype, flags, name);
}

int VoListIterator::getifc(unsigned iid, void **out)
{
    /* Only a named list is a named argument. */
    if (iid == VOTYPE_IID_IVONAMEDARGUMENT && !name_)
        return BRERR_NOENT;
    // The IVoObj id names IVoIter as the path, because IVoObj is reached both through IVoIter and
    // through IVoNamedArgument.
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IVoIter>, VoIfc<VOTYPE_IID_IVOITER, IVoIter>,
                      VoIfc<VOTYPE_IID_VOLISTITERATOR, VoListIterator>,
                      VoIfc<VOTYPE_IID_IVONAMEDARGUMENT, IVoNamedArgument>>(this, iid, out);
}

int VoListIterator::next(int *votype, void **out)
{
    if (!cur_)
        return BRERR_RANGE;
    brlist_node_s *n = cur_;
    int rc = 0;
    // There are three modes. With votype NULL the element is only skipped. With -1 the stored
    // value is handed out as it is, and its type is written back. With any other id, the id is
    // checked against a plain type or asked of the object.
    if (!votype) {
        /* skipped */
    } else if (*votype == -1) {
        if (out) {
            *out = n->value;
            if (isObject(votype_) && n->value)
                static_cast<IVoObj *>(n->value)->upref();
        }
        *votype = votype_;
    } else if (out) {
        if (!isObject(votype_)) {
            // A plain element must be asked for by its exact type. A mismatch gives BRERR_INVAL,
            // but the cursor still moves on.
            if (*votype != votype_)
                rc = BRERR_INVAL;
            else
                *out = n->value;
        } else if (n->value) {
            rc = static_cast<IVoObj *>(n->value)->getifc((unsigned)*votype, out);
        } else {
            *out = nullptr;
        }
    }
    // The cursor advances on every path past the end check, so a failed request still consumes its
    // element.
    cur_ = n->next;
    return rc;
}

int VoIter__nextEach(IVoIter *it, int *votypes, void **outs, int count)
{
    if (count <= 0)
        return BRERR_RANGE;
    for (int i = 0; i < count; i++) {
        int rc = it->next(votypes ? &votypes[i] : nullptr, outs ? &outs[i] : nullptr);
        // Example: count 3 with two elements left returns 2, because the third call gives
        // BRERR_RANGE. With none left, BRERR_RANGE itself is returned.
        if (rc < 0)
            return i ? i : rc;
    }
    return count;
}

int VoListIterator::nextN(int *votypes, void **outs, int count)
{
    return VoIter__nextEach(this, votypes, outs, count);
}

int VoListIterator::reset()
{
    // Rewinding lets the list be read again, and it includes anything appended since.
    cur_ = list_ ? list_->head : nullptr;
    return 0;
}

int VoListIterator::append(IVoObj *obj)
{
    // Only an owned list of objects can grow, since the destructor gives back object references
    // only for an owned list.
    if (!list_ || !(flags_ & VOLIST_OWNLIST) || !isObject(votype_))
        return BRERR_INVAL;
    brlist_node_s *n = brlist__append(list_, obj);
    if (!n)
        return BRERR_NOMEM;
    if (obj)
        obj->upref();
    // Appending to an empty list sets cur_ to the new head without a reset.
    if (!cur_)
        cur_ = n;
    return 0;
}

/* ---- VoObjIter ---- */

int VoObjIter::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOITER, IVoIter>>(this, iid, out);
}

/* As ~VoListIterator: the C list holds untyped values. */
VoObjIter::~VoObjIter()
{
    // A NULL list means construction stopped before the list was made, so there is nothing to
    // release.
    if (!list_)
        return;
    for (brlist_node_s *n = list_->head; n; n = n->next) {
        if (isObject(votype_)) {
            if (n->value)
                static_cast<IVoObj *>(n->value)->dnref();
        } else if ((unsigned)votype_ == VOTYPE_CSTR) {
            free(n->value);
        } else {
            brlog(OBJITR, BRLOG_ERROR, "Unsupported object-iterator votype: %d\n", votype_);
        }
    }
    brlist__free(list_);
}

int VoObjIter::next(int *votype, void **out)
{
    if (!cur_)
        return BRERR_RANGE;
    // A NULL votype counts as -1, which accepts any type.
    int want = votype ? *votype : -1;
    if (want != -1 && want != votype_) {
        brlog(OBJITR, BRLOG_WARNING, "Asked for invalid type %d!=%d\n", want, votype_);
        return BRERR_INVAL;
    }
    brlist_node_s *n = cur_;
    // Advancing before the out check is what makes a NULL out skip the element rather than stay on
    // it.
    cur_ = n->next;
    if (!out)
        return BRERR_RANGE;
    if (votype)
        *votype = votype_;
    // A string is handed out as the stored pointer. The list still owns it, and the destructor
    // frees it.
    if (!isObject(votype_) || !n->value) {
        *out = n->value;
        return 0;
    }
    return static_cast<IVoObj *>(n->value)->getifc((unsigned)votype_, out);
}

int VoObjIter::nextN(int *votypes, void **outs, int count)
{
    // Count is ignored: one next call fills only votypes[0] and outs[0].
    return next(votypes, outs) >= 0 ? 1 : -1;
}

/* Adds one value to the iterator's list: objects referenced (or taken),
 * strings copied. BRERR_UNSUPPORTED for a plain type it cannot hold. */
static int addValue(brlist_s *list, int votype, void *value, bool take)
{
    void *stored = value;
    if (isObject(votype)) {
        if (!brlist__append(list, value))
            return BRERR_NOMEM;
        // With take, the caller's reference moves into the list, so no upref is done. The
        // destructor's dnref balances either case.
        if (value && !take)
            static_cast<IVoObj *>(value)->upref();
        return 0;
    }
    if ((unsigned)votype != VOTYPE_CSTR) {
        brlog(OBJITR, BRLOG_ERROR, "Unsupported object-iterator votype: %d\n", votype);
        return BRERR_UNSUPPORTED;
    }
    // A NULL string is stored as NULL, and free in the destructor accepts it.
    if (value) {
        stored = strdup(static_cast<const char *>(value));
        if (!stored)
            return BRERR_NOMEM;
    }
    // The copy is freed here because no list node owns it yet.
    if (!brlist__append(list, stored)) {
        free(stored);
        return BRERR_NOMEM;
    }
    return 0;
}

int VoObjIter__newSingle(IVoObj **out, int votype, void *value, unsigned flags)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    VoRef<VoObjIter> it(new (std::nothrow) VoObjIter(votype));
    if (!it || brlist__new(&it->list_) < 0)
        return BRERR_NOMEM;
    int rc = addValue(it->list_, votype, value, flags & VOOBJITER_TAKE);
    // Only BRERR_NOMEM stops construction. An unsupported plain type falls through with an empty
    // list, and 0 is returned.
    if (rc == BRERR_NOMEM)
        return rc;
    it->cur_ = it->list_->head;
    *out = static_cast<IVoIter *>(it.release());
    return 0;
}

int VoObjIter__new(IVoObj **out, int votype, brlist_s *list, unsigned flags)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    VoRef<VoObjIter> it(new (std::nothrow) VoObjIter(votype));
    if (!it)
        return BRERR_NOMEM;
    // A taken list is used as it is, so its values must already match votype in kind. The
    // destructor will dnref them or free them as strings.
    if (list && (flags & VOOBJITER_TAKE)) {
        it->list_ = list;
    } else {
        if (brlist__new(&it->list_) < 0)
            return BRERR_NOMEM;
        for (brlist_node_s *n = list ? list->head : nullptr; n; n = n->next) {
            int rc = addValue(it->list_, votype, n->value, false);
            if (rc == BRERR_NOMEM)
                return rc;
            if (rc < 0)
                break; /* the copy stops at the first value it cannot hold */
        }
    }
    // cur_ is set only after the list is filled. Setting it earlier on a new empty list would
    // leave it NULL.
    it->cur_ = it->list_->head;
    *out = static_cast<IVoIter *>(it.release());
    return 0;
}
