/*
 * Implements the string objects. VoStr supplies the reference count, the interface lookup and the
 * argument view, and each subclass only decides how the text pointer is obtained and let go. Heap
 * strings copy with strdup or adopt a buffer and free it on destroy. Arena strings copy into the
 * arena and hold one arena reference while they live.
 */
#include "core/vostr.h"

#include <new>
#include <stdlib.h>
#include <string.h>

int VoStr::upref() { return refs_.up(); }

/* The class's own count: the last release deletes. */
int VoStr::dnref()
{
    int n = refs_.down();
    if (n == 0)
        delete this;
    return n;
}

int VoStr::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IVoStr>, VoIfc<VOTYPE_IID_IVOSTR, IVoStr>,
                      VoIfc<VOTYPE_IID_IVORPCARGUMENTVALUE, IVoRPCArgumentValue>>(this, iid, out);
}

const char *VoStr::text() { return text_; }

// Passing -1 asks for the stored type; out may be NULL to check the type only.
int VoStr::getValue(int *votype, void **out)
{
    if (!votype)
        return BRERR_INVAL;
    if (*votype == -1)
        *votype = (int)VOTYPE_CSTR;
    if (*votype != (int)VOTYPE_CSTR)
        return BRERR_INVAL;
    if (out)
        *out = const_cast<char *>(text_);
    return 0;
}

VoStrHeap::VoStrHeap(const char *text) : VoStr(text ? strdup(text) : nullptr) {}

VoStrHeap::~VoStrHeap()
{
    free(const_cast<char *>(text_));
    text_ = nullptr;
}

int VoStrHeap__new(VoStrHeap **out, const char *text)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    VoRef<VoStrHeap> s(new (std::nothrow) VoStrHeap(text));
    // A non-NULL text that ended up NULL means the copy failed; the VoRef then drops the half-made
    // object.
    if (!s || (text && !s->text()))
        return BRERR_NOMEM;
    *out = s.release();
    return 0;
}

VoStrHeap *VoStrHeap__adopt(char *text)
{
    return new (std::nothrow) VoStrHeap(text, VoStrHeap::Adopt{});
}

VoStrSA::VoStrSA(VoStringAllocator *arena, const char *text, int length)
{
    if (!arena || !text)
        return;
    text_ = arena->allocString(text, length);
    // The arena reference is taken only when a copy was made, which is why the destructor releases
    // it only when arena_ is set.
    if (text_) {
        arena_ = arena;
        arena_->saupref();
    }
}

VoStrSA::~VoStrSA()
{
    text_ = nullptr;
    if (arena_)
        arena_->sadnref();
}

int VoStrSA__new(VoStrSA **out, VoStringAllocator *arena, const char *text, int length)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    VoRef<VoStrSA> s(new (std::nothrow) VoStrSA(arena, text, length));
    if (!s || (text && !s->text()))
        return BRERR_NOMEM;
    *out = s.release();
    return 0;
}
